/*
 * Builds the panel that shows an app's internet access policy, and the shield button that opens
 * it. A click on the badge runs present(), which passes its stored policy and its rectangle on
 * screen to presentInternetAccessPolicy(); that puts the panel in a popup window. The panel's
 * constructor does all the building once, from header to cards, so a later change of policy leaves
 * an open panel as it was. The popup deletes itself on closing, and the badge follows its life
 * through the destroyed signal.
 */
#include "views/settings/internet_access_policy_views.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

#include "viewmodels/internet_access_policy_presentation.h"
#include "views/common/symbol_icons.h"
#include "views/settings/settings_widgets.h"

namespace brenvik::views {

using namespace settings_ui;
using P = viewmodels::InternetAccessPolicyPresentation;

namespace {

constexpr int kPanelWidth = 520;
constexpr int kContentInset = 16;

QString plain(const std::string& text) { return QString::fromStdString(text); }

// maxLines of 0 means no limit. Above that the label's height is capped, so longer text is clipped
// at the bottom edge without an ellipsis.
QLabel* markdown(const std::string& text, TextStyle style, int maxLines, QWidget* parent) {
    auto* l = new QLabel(parent);
    l->setTextFormat(Qt::RichText);
    l->setText(P::markdownToRichText(text));
    l->setFont(font(style));
    l->setWordWrap(true);
    l->setOpenExternalLinks(true);
    l->setTextInteractionFlags(Qt::TextBrowserInteraction);
    // Must come after setFont, since the cap is measured in the label's own font. With a line
    // spacing of 15 and two lines the cap is 15 * 2 + 2 = 32 pixels.
    if (maxLines > 0) l->setMaximumHeight(QFontMetrics(l->font()).lineSpacing() * maxLines + 2);
    return l;
}

QLabel* chip(const viewmodels::PolicyChip& c, QWidget* parent) {
    auto* l = label(c.text, TextStyle::caption2, QFont::Normal, parent);
    // The colours are looked up inside the function, so each run takes the current ones. The
    // importance flag is copied because the chip is only a reference to the caller's data.
    followAppearance(*l, [l, important = c.isImportant] {
        QColor fg = systemColor(important ? SystemColor::orange : SystemColor::secondaryLabel);
        QColor bg = fg;
        bg.setAlphaF(important ? 0.12 : 0.10);
        // The background needs the HexArgb form: the plain name() drops the alpha and would give a
        // solid block in the text's own colour.
        l->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border-radius: 7px; padding: 2px 6px; }")
                             .arg(fg.name(), bg.name(QColor::HexArgb)));
    });
    // Keeps the chip at its size hint, the width connectionCard() adds up when it decides how many
    // rows it needs.
    l->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return l;
}

// Hands back two things: the box as the result and, through column, the layout the caller fills.
// The box owns that layout.
QWidget* card(int spacing, int inset, int radius, QWidget* parent, QVBoxLayout*& column) {
    auto* box = new QWidget(parent);
    // The style sheet selects by this name, so the border and background apply to the box and are
    // not inherited by the labels inside it.
    box->setObjectName(QStringLiteral("policyCard"));
    box->setAttribute(Qt::WA_StyledBackground);
    followAppearance(*box, [box, radius] {
        box->setStyleSheet(QStringLiteral("#policyCard { background: %1; border: 1px solid %2; border-radius: %3px; }")
                               .arg(systemColor(SystemColor::controlBackground).name(),
                                    systemColor(SystemColor::separator).name(QColor::HexArgb))
                               .arg(radius));
    });
    column = new QVBoxLayout(box);
    column->setContentsMargins(inset, inset, inset, inset);
    column->setSpacing(spacing);
    return box;
}

QWidget* connectionCard(const cg::InternetAccessPolicyConnection& connection, int width, QWidget* parent) {
    QVBoxLayout* column = nullptr;
    auto* box = card(6, 10, 8, parent, column);
    auto* title = new QHBoxLayout;
    title->setSpacing(6);
    title->addWidget(symbol(QStringLiteral("network"), 14, SystemColor::green, box));
    QFont mono = settings_ui::font(TextStyle::callout, QFont::Medium);
    mono.setFamily(QStringLiteral("DejaVu Sans Mono"));
    mono.setStyleHint(QFont::Monospace);
    auto* host = new QLabel(box);
    host->setTextFormat(Qt::PlainText);
    host->setFont(mono);
    host->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // One line, cut at its end when too long.
    const int hostWidth = width - 2 * 10 - 20;
    // A card width of 474 leaves 474 - 20 - 20 = 434 pixels: the insets of 10 on both sides, then
    // 14 for the icon and 6 for the gap. Measuring must use the font the label draws with.
    host->setText(QFontMetrics(mono).elidedText(plain(connection.host), Qt::ElideRight, hostWidth));
    // Holds the whole host, as the label may show a shortened one. It is escaped because a tool
    // tip renders text that looks like markup as rich text.
    host->setToolTip(plain(connection.host).toHtmlEscaped());
    title->addWidget(host, 1);
    column->addLayout(title);

    // One row of chips when they fit, else direction and protocol above port and relevance.
    const auto chips = P::chips(connection);
    std::vector<QLabel*> labels;
    int total = 0;
    for (const auto& c : chips) {
        labels.push_back(chip(c, box));
        // Every chip brings a gap of 6, the last one too, so the sum is 6 more than the row really
        // takes. At a card width of 474 the limit is 454: four chips of 100 make 424 and share a
        // row, four of 110 make 464 and are split.
        total += labels.back()->sizeHint().width() + 6;
    }
    const bool oneRow = total <= width - 2 * 10;
    auto* rows = new QVBoxLayout;
    rows->setSpacing(6);
    QHBoxLayout* row = nullptr;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        // The first pass always opens a row; the split comes before the third chip. One or two
        // chips therefore stay on a single row even when they are too wide.
        if (!row || (!oneRow && i == 2)) {
            row = new QHBoxLayout;
            row->setSpacing(6);
            rows->addLayout(row);
        }
        row->addWidget(labels[i]);
    }
    // The cast holds because only QHBoxLayouts are added to rows. The stretch takes the spare
    // width and keeps the chips at the left; with no chips the loop does nothing.
    for (int i = 0; i < rows->count(); ++i) static_cast<QHBoxLayout*>(rows->itemAt(i)->layout())->addStretch(1);
    column->addLayout(rows);

    column->addWidget(markdown(connection.purpose, TextStyle::caption, 2, box));
    // A text that is present but empty counts as none, so no warning icon stands alone.
    if (connection.denyConsequences && !connection.denyConsequences->empty()) {
        auto* warn = new QHBoxLayout;
        warn->setSpacing(6);
        auto* icon = symbol(QStringLiteral("exclamationmark.triangle.fill"), 12, SystemColor::orange, box);
        warn->addWidget(icon, 0, Qt::AlignTop);
        auto* text = markdown(*connection.denyConsequences, TextStyle::caption, 2, box);
        setTextColor(text, SystemColor::secondaryLabel);
        warn->addWidget(text, 1);
        column->addLayout(warn);
    }
    return box;
}

QWidget* serviceCard(const cg::InternetAccessPolicyServiceDescription& service, QWidget* parent) {
    QVBoxLayout* column = nullptr;
    auto* box = card(7, 12, 10, parent, column);
    auto* title = new QHBoxLayout;
    title->setSpacing(6);
    title->addWidget(symbol(QStringLiteral("gearshape.2.fill"), 14, SystemColor::label, box));
    // Created without a parent; it becomes a child of the box when title is added to column, the
    // box's layout.
    title->addWidget(label(plain(service.name), TextStyle::callout, QFont::Medium), 1);
    column->addLayout(title);
    if (service.identifier && !service.identifier->empty()) {
        auto* id = label(plain(*service.identifier), TextStyle::caption);
        QFont mono = id->font();
        mono.setFamily(QStringLiteral("DejaVu Sans Mono"));
        id->setFont(mono);
        id->setTextInteractionFlags(Qt::TextSelectableByMouse);
        setTextColor(id, SystemColor::secondaryLabel);
        column->addWidget(id);
    }
    // Unlike a connection's purpose, which is cut at two lines, a service's is shown in full.
    column->addWidget(markdown(service.purpose, TextStyle::callout, 0, box));
    return box;
}

}  // namespace

InternetAccessPolicyPopoverView::InternetAccessPolicyPopoverView(cg::InternetAccessPolicy policy, QWidget* parent)
    : QWidget(parent), policy_(std::move(policy)) {
    setFixedWidth(kPanelWidth);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(18, 18, 18, 18);
    header->setSpacing(12);
    header->addWidget(symbol(QStringLiteral("checkmark.shield.fill"), 27, SystemColor::green, this));
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    titles->addWidget(label(tr("Internet Access Policy"), TextStyle::title3, QFont::DemiBold));
    auto* subtitle = label(P::subtitle(policy_.developerName), TextStyle::callout);
    setTextColor(subtitle, SystemColor::secondaryLabel);
    titles->addWidget(subtitle);
    header->addLayout(titles, 1);
    layout->addLayout(header);
    layout->addWidget(divider(this));

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget(scroll);
    auto* v = new QVBoxLayout(content);
    v->setContentsMargins(kContentInset, kContentInset, kContentInset, kContentInset);
    v->setSpacing(14);
    // Gives 520 - 32 - 14 = 474. The figure sets no widget's size; connectionCard() uses it to
    // shorten the host and to choose between one and two rows of chips.
    const int cardWidth = kPanelWidth - 2 * kContentInset - 14;

    auto* overview = new QVBoxLayout;
    overview->setSpacing(10);
    overview->addWidget(label(tr("About This App"), TextStyle::headline));
    auto* description = label(plain(policy_.applicationDescription), TextStyle::body);
    description->setWordWrap(true);
    description->setTextInteractionFlags(Qt::TextSelectableByMouse);
    overview->addWidget(description);
    // Three outcomes: a usable address becomes a link, other non-empty text is shown as it stands
    // for copying, and otherwise nothing is added.
    if (auto url = P::websiteURL(policy_.website)) {
        auto* link = new QLabel(content);
        link->setTextFormat(Qt::RichText);
        // Both values go into one arg() call, which replaces in a single pass. With chained calls
        // a "%2F" in the address would have its "%2" replaced by the link's title. Escaping keeps
        // a quote from ending the href early.
        link->setText(QStringLiteral("<a href=\"%1\">%2 \u2197</a>").arg(url->toHtmlEscaped(), tr("Developer Website")));
        link->setOpenExternalLinks(true);
        link->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
        // Qualified because inside a QWidget's member a plain font would find QWidget::font(),
        // which takes no style.
        link->setFont(settings_ui::font(TextStyle::callout));
        link->setObjectName(QStringLiteral("developerWebsite"));
        overview->addWidget(link);
    } else if (policy_.website && !policy_.website->empty()) {
        auto* site = label(plain(*policy_.website), TextStyle::callout);
        site->setTextInteractionFlags(Qt::TextSelectableByMouse);
        setTextColor(site, SystemColor::secondaryLabel);
        overview->addWidget(site);
    }
    v->addLayout(overview);

    if (!policy_.connections.empty()) {
        auto* section = new QVBoxLayout;
        section->setSpacing(7);
        section->addWidget(label(tr("Connections"), TextStyle::headline));
        for (const auto& c : policy_.connections) section->addWidget(connectionCard(c, cardWidth, content));
        v->addLayout(section);
    }
    if (!policy_.services.empty()) {
        auto* section = new QVBoxLayout;
        section->setSpacing(10);
        auto* heading = new QHBoxLayout;
        heading->addWidget(label(tr("Services"), TextStyle::headline));
        heading->addStretch(1);
        auto* count = label(P::servicesCount(policy_.services.size()), TextStyle::caption);
        setTextColor(count, SystemColor::secondaryLabel);
        heading->addWidget(count);
        section->addLayout(heading);
        for (const auto& s : policy_.services) section->addWidget(serviceCard(s, content));
        v->addLayout(section);
    }
    if (policy_.connections.empty() && policy_.services.empty()) {
        auto* row = new QHBoxLayout;
        row->addWidget(symbol(QStringLiteral("info.circle"), 14, SystemColor::secondaryLabel, content), 0, Qt::AlignTop);
        auto* note = label(tr("This policy does not declare individual connections or services."), TextStyle::callout);
        note->setWordWrap(true);
        setTextColor(note, SystemColor::secondaryLabel);
        row->addWidget(note, 1);
        v->addLayout(row);
    }
    // Takes up the spare height when the content is shorter than the panel, so the sections stay
    // at the top and are not spread out.
    v->addStretch(1);
    // The content's layout must already be in place here, as QScrollArea requires. The scroll area
    // owns the content from now on.
    scroll->setWidget(content);
    layout->addWidget(scroll, 1);

    // 280 to 560 high; what does not fit scrolls.
    content->setFixedWidth(kPanelWidth - 2);
    // The 1 allows for the divider. A header of 80 and content of 700 want 781 and get 560,
    // leaving the rest to scrolling; 80 and 100 want 181 and get 280.
    const int wanted = header->sizeHint().height() + 1 + content->sizeHint().height();
    setFixedHeight(std::clamp(wanted, 280, 560));
}

// Collects labels at any depth, in the order of the object tree. Rich text labels give their HTML
// source, and a long host appears in its shortened form.
QStringList InternetAccessPolicyPopoverView::texts() const {
    QStringList all;
    for (auto* l : findChildren<QLabel*>()) {
        if (!l->text().isEmpty()) all << l->text();
    }
    return all;
}

InternetAccessPolicyBadge::InternetAccessPolicyBadge(cg::InternetAccessPolicy policy, bool displaysTitle, QWidget* parent)
    : QToolButton(parent), policy_(std::move(policy)) {
    setAutoRaise(true);
    setCursor(Qt::PointingHandCursor);
    setToolTip(tr("View Internet Access Policy"));
    // The icon-only form has no text, so assistive tools need this name.
    setAccessibleName(tr("Internet Access Policy"));
    setIcon(symbolIcon(QStringLiteral("checkmark.shield.fill"), SystemColor::green));
    if (displaysTitle) {
        setText(tr("Internet Access Policy"));
        setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        setFont(settings_ui::font(TextStyle::callout));
        setTextColor(this, SystemColor::green);
        setIconSize(QSize(14, 14));
    } else {
        setToolButtonStyle(Qt::ToolButtonIconOnly);
        setIconSize(QSize(15, 15));
    }
    connect(this, &QToolButton::clicked, this, [this] { present(); });
}

// Takes effect at the next present(); a popup that is already open keeps the policy it was built
// from.
void InternetAccessPolicyBadge::setPolicy(cg::InternetAccessPolicy policy) { policy_ = std::move(policy); }

// Null while no popup is open, so callers must check the result.
InternetAccessPolicyPopoverView* InternetAccessPolicyBadge::popover() const {
    return popup_ ? popup_->findChild<InternetAccessPolicyPopoverView*>() : nullptr;
}

// The anchor must be in screen coordinates, because the popup is a top-level window. The returned
// pointer is valid only until the popup closes, since closing deletes it.
QWidget* presentInternetAccessPolicy(const cg::InternetAccessPolicy& policy, const QRect& anchor, QWidget* parent) {
    auto* popup = new QWidget(parent, Qt::Popup);
    popup->setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(popup);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new InternetAccessPolicyPopoverView(policy, popup));
    // Gives the popup its final width, which the centring below depends on.
    popup->adjustSize();
    // An anchor at x 600, 41 wide, has its centre at 620, so a popup 520 wide starts at 360.
    // bottom() is the anchor's last row of pixels; adding 1 puts the popup directly beneath it.
    popup->move(anchor.center().x() - popup->width() / 2, anchor.bottom() + 1);
    popup->show();
    return popup;
}

void InternetAccessPolicyBadge::present() {
    // An earlier popup is only queued for deletion here and may still exist when the new one is
    // stored.
    if (popup_) popup_->deleteLater();
    auto* popup = presentInternetAccessPolicy(policy_, QRect(mapToGlobal(QPoint(0, 0)), size()), this);
    QPointer<InternetAccessPolicyBadge> self(this);
    // The comparison protects the newer popup. If A is replaced by B, A's destroyed signal arrives
    // after popup_ already holds B; A differs from B, so B is kept. The captured popup is only
    // compared, never dereferenced.
    connect(popup, &QObject::destroyed, this, [self, popup] {
        if (self && self->popup_ == popup) self->popup_ = nullptr;
    });
    popup_ = popup;
}

}  // namespace brenvik::views
