/*
 * Turns the result of a package check into what the user reads: a one-line verdict painted by
 * hand, and a panel of label and value rows built from child widgets. Both get an optional result
 * and a loading flag through setState and look up nothing themselves. The verdict's wording and
 * symbol and the list of facts come from viewmodels::approval_list, while the panel's headline is
 * chosen here. The verdict stores its finished text and repaints; the panel stores its inputs,
 * discards its rows and builds them again. Both start without a result, so they can be shown
 * before the first setState.
 */
#include "views/approval/trust_views.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>

#include "viewmodels/approval_list.h"
#include "views/common/symbol_icons.h"
#include "views/common/theme.h"

namespace brenvik::views {

namespace list = viewmodels::approval_list;

namespace {

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // QLabel guesses the format by default and would render text that looks like HTML. Paths and
    // authority names come from outside, so they are shown character by character.
    label->setTextFormat(Qt::PlainText);
    return label;
}

void setSecondary(QLabel* label) {
    setPaletteColor(*label, QPalette::WindowText, SystemColor::secondaryLabel);
}

QLabel* iconLabel(const QString& symbol, SystemColor color, int size, QWidget* parent) {
    auto* label = new QLabel(parent);
    setSymbolPixmap(*label, symbol, size, color);
    label->setFixedSize(size, size);
    return label;
}

void clear(QLayout* layout) {
    // takeAt hands the item over to the caller and shortens the layout, so index 0 is the next
    // item until none is left.
    while (auto* item = layout->takeAt(0)) {
        // Detached at once (a button may be inside its own click), deleted later.
        if (auto* w = item->widget()) {
            w->hide();
            w->setParent(nullptr);
            w->deleteLater();
        }
        // For a nested layout the item and the layout are the same object, so its content is
        // cleared first and the delete below then frees the layout itself. Deleting an item does
        // not delete its widget, which is why widgets are handled above.
        if (auto* l = item->layout()) clear(l);
        delete item;
    }
}

// A small indeterminate progress arc.
class BusyIndicator : public QWidget {
public:
    explicit BusyIndicator(QWidget* parent) : QWidget(parent) { setFixedSize(16, 16); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(systemColor(SystemColor::secondaryLabel), 2, Qt::SolidLine, Qt::RoundCap));
        // Qt counts angles in sixteenths of a degree, with 0 at three o'clock and negative spans
        // running clockwise. The arc starts at the top and covers three quarters of the circle;
        // the 2 px inset keeps the round pen inside the widget.
        painter.drawArc(rect().adjusted(2, 2, -2, -2), 90 * 16, -270 * 16);
    }
};

}  // namespace

DetailLine::DetailLine(const QString& label, const QString& value, QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    label_ = plainLabel(label, this);
    QFont labelFont = label_->font();
    labelFont.setWeight(QFont::Medium);
    label_->setFont(labelFont);
    setSecondary(label_);
    // 94 wide, or as wide as its longest word at a larger font; a word is never cut.
    int longest = 0;
    // The label wraps between words, so its longest word sets the least width that cuts nothing.
    // With a longest word of 70 px the width stays 94, with one of 120 px it becomes 120.
    for (const auto& word : label.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        longest = std::max(longest, label_->fontMetrics().horizontalAdvance(word) + 1);
    }
    label_->setFixedWidth(std::max(94, longest));
    label_->setWordWrap(true);
    label_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Paths, addresses and e-mail addresses wrap inside the word rather than being cut.
    value_ = new WrappingText(value.isEmpty() ? QStringLiteral("Not available") : value, this);
    // Read aloud on its own, the value would not say what it is, so it carries the label as its
    // accessible name.
    value_->setAccessibleName(label);
    row->addWidget(label_, 0, Qt::AlignTop);
    row->addWidget(value_, 1);
}

QString DetailLine::label() const { return label_->text(); }
// This returns the text on display, so a row built with an empty value answers "Not available" and
// not an empty string.
QString DetailLine::value() const { return value_->text(); }

namespace {
// Works on its own copy of the font. Measuring and painting both go through here, so the size hint
// fits the text that is drawn.
QFont captionFont(QFont font) {
    font.setPointSizeF(font.pointSizeF() * 0.85);
    return font;
}
}  // namespace

TrustSummary::TrustSummary(QWidget* parent) : QWidget(parent) {
    // Layouts may narrow it below its whole text (it then elides in the middle); its least size
    // still says what the whole text needs, so a screen that cuts it is seen.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setState(std::nullopt, false);
}

// The loading flag is taken from the state that list::trustSummary settles on and not straight
// from isLoading, so the arc and the text cannot disagree.
void TrustSummary::setState(const std::optional<cg::CodeSignatureInfo>& info, bool isLoading) {
    const auto summary = list::trustSummary(info, isLoading);
    symbol_ = summary.symbol;
    loading_ = summary.state == list::TrustState::checking;
    text_ = summary.text;
    if (summary.detail) text_ += QStringLiteral(" \u00b7 ") + *summary.detail;
    setAccessibleName(text_);
    setToolTip(text_.toHtmlEscaped());
    update();
}

QSize TrustSummary::sizeHint() const {
    const QFontMetrics m(captionFont(font()));
    // The parts are a square for the icon, a gap of 5 and the text. With a font height of 15 and a
    // text of 100 px this gives 120 by 17; painting then uses 18 px up to the text and has 102
    // left for it.
    return {m.height() + 5 + m.horizontalAdvance(text_), m.height() + 2};
}

QSize TrustSummary::minimumSizeHint() const { return sizeHint(); }

void TrustSummary::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QFont f = captionFont(font());
    const QFontMetrics m(f);
    const int icon = m.height() - 2;
    const QRect iconRect(0, (height() - icon) / 2, icon, icon);
    if (loading_) {
        QPen pen(systemColor(SystemColor::secondaryLabel), 1.5);
        painter.setPen(pen);
        painter.drawArc(iconRect.adjusted(1, 1, -1, -1), 90 * 16, -270 * 16);
    } else {
        // Green is kept for the one symbol that stands for a valid result; any other symbol is
        // drawn in orange.
        const auto color = symbol_ == QLatin1String("checkmark.seal.fill") ? SystemColor::green : SystemColor::orange;
        symbolIcon(symbol_, color).paint(&painter, iconRect);
    }
    painter.setFont(f);
    painter.setPen(systemColor(SystemColor::secondaryLabel));
    // QRect::right is the last pixel inside the rectangle, so adding 6 leaves a gap of 5 px after
    // the icon.
    const QRect textRect(iconRect.right() + 6, 0, width() - iconRect.right() - 6, height());
    painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft, m.elidedText(text_, Qt::ElideMiddle, textRect.width()));
}

SignaturePopoverContent::SignaturePopoverContent(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("signaturePopover"));
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
    // The layout installs itself on the frame. rebuild casts layout() to this type without a
    // check, so it has to exist before the first rebuild.
    new QVBoxLayout(this);
    setFixedWidth(420);
    rebuild();
}

void SignaturePopoverContent::setState(const QString& path, bool isLoading, const std::optional<cg::CodeSignatureInfo>& info) {
    path_ = path;
    loading_ = isLoading;
    info_ = info;
    rebuild();
}

void SignaturePopoverContent::rebuild() {
    auto* column = static_cast<QVBoxLayout*>(layout());
    // Starting from an empty layout lets setState be called any number of times, with rows from an
    // earlier state never mixed into the new one.
    clear(column);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);
    auto* head = new QHBoxLayout;
    head->setSpacing(8);
    QFont headline = font();
    headline.setWeight(QFont::DemiBold);
    // A known result wins over the loading flag, so facts stay visible even if a check is reported
    // as running.
    if (info_) {
        headline_ = info_->isValid ? QStringLiteral("Valid Signature") : QStringLiteral("Invalid Signature");
        head->addWidget(info_->isValid ? iconLabel("checkmark.seal.fill", SystemColor::green, 16, this)
                                       : iconLabel("exclamationmark.triangle.fill", SystemColor::orange, 16, this));
    } else if (loading_) {
        headline_ = QStringLiteral("Loading Signature");
        head->addWidget(new BusyIndicator(this));
    } else {
        headline_ = QStringLiteral("Signature Not Available");
        head->addWidget(iconLabel("exclamationmark.triangle.fill", SystemColor::orange, 16, this));
    }
    auto* title = plainLabel(headline_, this);
    title->setFont(headline);
    head->addWidget(title, 1);
    column->addLayout(head);
    // Without a result there are no facts to list, so the path is the one thing that tells which
    // program the panel is about.
    if (!info_) {
        column->addWidget(new DetailLine(QStringLiteral("Path"), path_, this));
        setMinimumHeight(120);
        return;
    }
    auto* facts = new QVBoxLayout;
    facts->setSpacing(7);
    // The rows appear in the order signatureFacts returns them.
    for (const auto& [label, value] : list::signatureFacts(*info_)) facts->addWidget(new DetailLine(label, value, this));
    column->addLayout(facts);
    // An empty list ends the panel here, so no separator or heading is left with nothing under it.
    if (info_->authorities.empty()) return;
    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    setPaletteColor(*line, QPalette::WindowText, SystemColor::separator);
    column->addWidget(line);
    auto* authorities = new QVBoxLayout;
    authorities->setSpacing(5);
    auto* heading = plainLabel(QStringLiteral("Authorities"), this);
    QFont medium = heading->font();
    medium.setWeight(QFont::Medium);
    heading->setFont(medium);
    setSecondary(heading);
    authorities->addWidget(heading);
    for (const auto& authority : info_->authorities) {
        auto* label = plainLabel(QString::fromStdString(authority), this);
        // Authority names can be selected so that they can be copied and compared elsewhere.
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        authorities->addWidget(label);
    }
    column->addLayout(authorities);
}

}  // namespace brenvik::views
