/*
 * Builds the app icon, the about panel, the permission screen, the step-by-step install guide and
 * the alert shown when the app sits outside its installed location. Constructors lay out the
 * widgets once, and each class's refreshControls then fills in whatever depends on state. The two
 * setup screens keep no copy of the status: they ask the callbacks in ExtensionSetup again on each
 * refresh and click. Control runs from the permission screen's button to the guide, which gets its
 * own copy of the setup, and from the guide's button to either the alert or the install callback.
 * Callbacks in the setup may be empty, so they are tested before use.
 */
#include "views/settings/info_windows.h"

#include "views/common/alert_box.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QSvgRenderer>
#include <QToolButton>
#include <QVBoxLayout>

#include "foundation/notification_names.h"
#include "views/common/symbol_icons.h"
#include "views/settings/settings_widgets.h"

// Stays outside the namespace because Q_INIT_RESOURCE declares an external function, which would
// otherwise be looked up inside brenvik::views and fail to link.
static void initAppIconResources() { Q_INIT_RESOURCE(app_icon); }

namespace brenvik::views {

using namespace settings_ui;
using Case = cg::NetworkExtensionStatus::Case;

// Renders the SVG afresh at the requested size on each call, so a 120 pixel icon is drawn from
// vectors and not scaled up from a smaller bitmap. The result is a square of `size` by `size`
// pixels.
QPixmap appIconPixmap(int size) {
    // The static initialiser registers the resources on the first call only. The comma expression
    // exists to give the function call a value to store, and it must run before the renderer opens
    // the ":/" path below.
    static const bool ready = (initAppIconResources(), true);
    (void)ready;
    QPixmap pixmap(size, size);
    // A new pixmap has undefined contents, so without this fill the corners around the icon could
    // show garbage.
    pixmap.fill(Qt::transparent);
    QSvgRenderer renderer(QStringLiteral(":/brenvik/AppIcon.svg"));
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    if (renderer.isValid()) {
        renderer.render(&painter, QRectF(0, 0, size, size));
    } else {
        // Drawn when the SVG can't be loaded or parsed, so callers still get a pixmap with a
        // picture in it.
        painter.drawPixmap(0, 0, symbolPixmap(QStringLiteral("shield.lefthalf.filled"), size));
    }
    return pixmap;
}

namespace {

// Swallows Escape: a message box with one button would otherwise press it.
class IgnoreEscape : public QObject {
public:
    using QObject::QObject;
    // Returning true ends the event here, before the box sees it. Only the key press that matches
    // the platform's Cancel shortcut is held back; other keys and events pass through.
    bool eventFilter(QObject*, QEvent* event) override {
        return event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->matches(QKeySequence::Cancel);
    }
};

}  // namespace

// Returns the box without showing it: the caller opens it, as stepOneClicked does. An empty `quit`
// is allowed, and the button then just closes the box.
QMessageBox* makeApplicationsFolderAlert(std::function<void()> quit, QWidget* parent) {
    auto* box = makeTitledAlert(QMessageBox::Warning, QObject::tr("Move Brenvik to the installed location"),
                                QObject::tr("Brenvik only works when the app is in /usr or /opt. Please quit Brenvik, move "
                                            "it to the installed location (/usr or /opt), and reopen it again!"),
                                parent);
    box->setObjectName(QStringLiteral("applicationsFolderAlert"));
    // The box deletes itself once closed, so a caller must not use a plain pointer to it after
    // that.
    box->setAttribute(Qt::WA_DeleteOnClose);
    // The ampersand is part of the text, not a mnemonic.
    auto* button = box->addButton(QObject::tr("I understand & quit app").replace(QLatin1Char('&'), QStringLiteral("&&")),
                                  QMessageBox::AcceptRole);
    // Return still presses the button, since the filter installed below holds back only Cancel.
    box->setDefaultButton(button);
    // The filter is a child of the box and is destroyed with it, so nobody has to remove it.
    box->installEventFilter(new IgnoreEscape(box));
    // The box is the connection's context object, so the callback is dropped together with the
    // box.
    QObject::connect(button, &QPushButton::clicked, box, [quit = std::move(quit)] {
        if (quit) quit();
    });
    return box;
}

namespace {

// The pixmap is set inside the callback given to followAppearance, not once here, so the icon can
// be rendered again. The fixed size matches the pixmap, so a layout neither stretches nor crops
// it.
QLabel* iconLabel(int size, QWidget* parent) {
    auto* icon = new QLabel(parent);
    followAppearance(*icon, [icon, size] { icon->setPixmap(appIconPixmap(size)); });
    icon->setFixedSize(size, size);
    return icon;
}

// The focus ring is drawn on a border that is always there, so focusing the button never
// takes room from its caption.
QString filledButtonStyle(SystemColor fill) {
    // The fill goes in as text, so the sheet holds the colour as it was when this ran. That is why
    // callers build the sheet inside a followAppearance callback and don't store it.
    return QStringLiteral("QPushButton { color: white; background: %1; border: 2px solid transparent; border-radius: 8px; "
                          "padding: 8px 22px; } QPushButton:focus { border-color: palette(highlight); }")
        .arg(systemColor(fill).name());
}

// A filled, rounded button with white text (the permission screen's and the guide's look).
QPushButton* filledButton(const QString& text, SystemColor fill, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setCursor(Qt::PointingHandCursor);
    button->setFont(settings_ui::font(TextStyle::body, QFont::Medium));
    // The permission screen's refreshControls passes the same "fill" name for its button when the
    // colour changes. Keep the two strings equal.
    followAppearance(*button, [button, fill] { button->setStyleSheet(filledButtonStyle(fill)); }, QStringLiteral("fill"));
    return button;
}

// The radius of 16 is half the fixed side of 32, which turns the square into a circle. Change both
// together.
QLabel* numberBadge(const QString& number, QWidget* parent) {
    auto* badge = new QLabel(number, parent);
    badge->setAlignment(Qt::AlignCenter);
    badge->setFixedSize(32, 32);
    badge->setFont(settings_ui::font(TextStyle::title3, QFont::Bold));
    followAppearance(*badge, [badge] {
        badge->setStyleSheet(QStringLiteral("QLabel { color: white; background: %1; border-radius: 16px; }")
                                 .arg(systemColor(SystemColor::accent).name()));
    });
    return badge;
}

// A null center stands for the shared default one, so callers can use the result without a test of
// their own.
std::shared_ptr<cg::NotificationCenter> orDefault(const std::shared_ptr<cg::NotificationCenter>& center) {
    return center ? center : cg::NotificationCenter::defaultCenter();
}

}  // namespace

// MARK: - About

AboutView::AboutView(std::shared_ptr<viewmodels::AboutModel> model, std::function<void(const QString&)> openURL,
                     std::function<void(const QString&)> copyText, QWidget* parent)
    : QWidget(parent), model_(model ? std::move(model) : std::make_shared<viewmodels::AboutModel>()) {
    setWindowTitle(tr("About Brenvik"));
    setFixedWidth(400);
    auto* layout = new QVBoxLayout(this);
    // The top margin is 32 + 24 = 56, against 32 on the other three sides.
    layout->setContentsMargins(32, 32 + 24, 32, 32);
    layout->setSpacing(24);
    layout->addWidget(iconLabel(120, this), 0, Qt::AlignHCenter);
    auto* name = label(QStringLiteral("Brenvik"), TextStyle::title, QFont::Bold);
    name->setAlignment(Qt::AlignHCenter);
    layout->addWidget(name);

    auto* versionBox = new QWidget(this);
    // The name is what the "#versionBox" selector below matches. A bare declaration would also be
    // inherited by the label and button inside, giving each its own grey background.
    versionBox->setObjectName(QStringLiteral("versionBox"));
    versionBox->setAttribute(Qt::WA_StyledBackground);
    versionBox->setStyleSheet(QStringLiteral("#versionBox { background: rgba(128,128,128,26); border-radius: 8px; }"));
    auto* row = new QHBoxLayout(versionBox);
    row->setContentsMargins(16, 12, 16, 12);
    row->setSpacing(12);
    version_ = label(model_->versionText(), TextStyle::body);
    version_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setTextColor(version_, SystemColor::secondaryLabel);
    row->addWidget(version_);
    copy_ = new QToolButton(versionBox);
    copy_->setAutoRaise(true);
    copy_->setIconSize(QSize(16, 16));
    copy_->setToolTip(tr("Copy version information"));
    copy_->setAccessibleName(tr("Copy version information"));
    // The text goes out through the callback if there is one, and the model is told in either
    // case. The icon isn't touched here: it changes when the model emits `changed`, which runs
    // refreshControls.
    connect(copy_, &QToolButton::clicked, this, [this, copyText] {
        if (copyText) copyText(model_->copyText());
        model_->didCopy();
    });
    row->addWidget(copy_);
    layout->addWidget(versionBox, 0, Qt::AlignHCenter);

    auto* links = new QHBoxLayout;
    links->setSpacing(16);
    struct Link {
        QString text, symbol, tooltip, url;
    };
    const Link list[] = {
        {tr("GitHub"), QStringLiteral("chevron.left.forwardslash.chevron.right"), tr("Open GitHub repository"),
         viewmodels::ProductPages::issueTracker()},
        {tr("Website"), QStringLiteral("globe"), tr("Open website"), viewmodels::ProductPages::website()},
    };
    // This stretch and the one after the loop share the spare width, which centres the links.
    links->addStretch(1);
    for (const auto& link : list) {
        auto* button = new QToolButton(this);
        button->setText(link.text);
        button->setIcon(symbolIcon(link.symbol));
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        button->setToolTip(link.tooltip);
        button->setCursor(Qt::PointingHandCursor);
        button->setStyleSheet(QStringLiteral("QToolButton { background: rgba(128,128,128,26); border: none; border-radius: 8px; "
                                             "padding: 8px 16px; }"));
        // `link` refers into an array local to this constructor, so the click handler needs a copy
        // of its own. A link with an empty address keeps its button, but clicking it does nothing.
        const QString url = link.url;
        connect(button, &QToolButton::clicked, this, [openURL, url] {
            if (openURL && !url.isEmpty()) openURL(url);
        });
        links->addWidget(button);
    }
    links->addStretch(1);
    layout->addLayout(links);
    // The signal reports later changes only, so the direct call after it gives the copy button its
    // first icon.
    connect(model_.get(), &viewmodels::AboutModel::changed, this, [this] { refreshControls(); });
    refreshControls();
}

// A green checkmark stands for "copied", the blue documents symbol for "ready to copy". The choice
// comes from the model alone, so the view needs no timer or flag.
void AboutView::refreshControls() {
    const bool copied = model_->isButtonCopied();
    copy_->setIcon(symbolIcon(copied ? QStringLiteral("checkmark") : QStringLiteral("doc.on.doc"), copied ? SystemColor::green : SystemColor::blue));
}

// MARK: - Guide

UserApprovalGuideView::Group UserApprovalGuideView::group(const cg::NetworkExtensionStatus& status) {
    // Sorts the kinds into the two states the guide's button can show. Kinds not named here, such
    // as `error` and `notInstalled`, fall to `install`, and so would a newly added kind. The group
    // decides the caption, both icons and whether stepOneClicked checks the app's location, so
    // moving a kind changes all of these.
    switch (status.kind()) {
        case Case::isCheckingStatus:
        case Case::installed:
        case Case::installing:
        case Case::needsUserApproval: return Group::waiting;
        default: return Group::install;
    }
}

QString UserApprovalGuideView::buttonCaption(const cg::NetworkExtensionStatus& status) {
    // There is no settings pane to send the user to: waiting means the filter service is not
    // running yet, and starting it again brings the authorisation prompt back.
    return group(status) == Group::waiting ? tr("Start Filter Service") : tr("Install Filter Service");
}

// Chosen by kind and not by group, because the install group needs different lines. With `error`,
// for instance, the button reads "Install Filter Service" and the icon is red, while this line
// carries the error's own message.
QString UserApprovalGuideView::statusText(const cg::NetworkExtensionStatus& status) {
    switch (status.kind()) {
        // The package installs the unit; what is missing is that it is enabled and running.
        case Case::notInstalled: return tr("Filter service not running");
        // Why the last request failed and what to do, in place of a wait with no end.
        case Case::error: return QString::fromStdString(status.message());
        default: return tr("Waiting for user approval...");
    }
}

UserApprovalGuideView::UserApprovalGuideView(ExtensionSetup setup, QWidget* parent)
    : QDialog(parent), setup_(std::move(setup)) {
    setWindowTitle(tr("How to install the Brenvik filter service"));
    setFixedWidth(800);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 20, 0, 24);
    layout->setSpacing(18);

    auto* headerRow = new QHBoxLayout;
    headerRow->setContentsMargins(20, 0, 20, 0);
    auto* back = new QToolButton(this);
    back->setIcon(symbolIcon(QStringLiteral("chevron.left.circle.fill"), SystemColor::secondaryLabel));
    back->setIconSize(QSize(26, 26));
    back->setAutoRaise(true);
    back->setAccessibleName(tr("Back"));
    // Going back is a reject, the same way out that the permission screen uses when it closes the
    // guide.
    connect(back, &QToolButton::clicked, this, &QDialog::reject);
    headerRow->addWidget(back);
    headerRow->addWidget(label(tr("How to install the Brenvik filter service"), TextStyle::title3, QFont::DemiBold));
    headerRow->addStretch(1);
    layout->addLayout(headerRow);

    // Step 1: the one button and the status line.
    auto* step1 = new QHBoxLayout;
    step1->setSpacing(32);
    step1->addStretch(1);
    step1->addWidget(numberBadge(QStringLiteral("1"), this));
    auto* buttonColumn = new QVBoxLayout;
    buttonColumn->setSpacing(12);
    // Created without text: refreshControls, called at the end of the constructor, supplies the
    // caption and icon.
    button_ = filledButton(QString(), SystemColor::accent, this);
    button_->setIconSize(QSize(16, 16));
    connect(button_, &QPushButton::clicked, this, [this] { stepOneClicked(); });
    buttonColumn->addWidget(button_, 0, Qt::AlignHCenter);
    auto* statusRow = new QHBoxLayout;
    statusRow->setSpacing(8);
    statusRow->addStretch(1);
    statusIcon_ = new QLabel(this);
    statusRow->addWidget(statusIcon_);
    statusText_ = label(QString(), TextStyle::subheadline);
    // Error messages land in this label. As plain text, any angle brackets in them are shown as
    // written and not read as markup.
    statusText_->setTextFormat(Qt::PlainText);
    statusText_->setWordWrap(true);
    // Lets the user select and copy a command out of an error message.
    statusText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setTextColor(statusText_, SystemColor::secondaryLabel);
    statusRow->addWidget(statusText_);
    statusRow->addStretch(1);
    buttonColumn->addLayout(statusRow);
    step1->addLayout(buttonColumn);
    step1->addStretch(1);
    layout->addLayout(step1);

    // Step 2: what happens after the click, in place of the way through the settings panes.
    auto* step2 = new QHBoxLayout;
    step2->setContentsMargins(40, 0, 40, 0);
    step2->setSpacing(30);
    auto* step2Column = new QVBoxLayout;
    step2Column->setSpacing(12);
    step2Column->addWidget(numberBadge(QStringLiteral("2"), this), 0, Qt::AlignHCenter);
    auto* instructions = label(tr("Enter your password \n→ systemd enables the filter service \n→ the filter service starts \n→ "
                                  "Brenvik asks to turn the filter on \n→ Enter your password again"),
                               TextStyle::title3, QFont::DemiBold);
    // One step a line, as the text breaks it: wrapping left the label the height of fewer lines.
    instructions->setWordWrap(false);
    step2Column->addWidget(instructions);
    auto* step2Box = new QWidget(this);
    step2Box->setLayout(step2Column);
    step2Box->setMinimumWidth(420);
    step2->addStretch(1);
    step2->addWidget(step2Box);
    step2->addStretch(1);
    layout->addLayout(step2);

    // Steps 3 and 4 as cards, without pictures.
    auto* cards = new QHBoxLayout;
    cards->setContentsMargins(40, 0, 40, 0);
    cards->setSpacing(20);
    struct Card {
        QString number, title, description;
    };
    const Card list[] = {
        {QStringLiteral("3"), tr("Authenticate in the prompt for the filter service"),
         tr("Your system asks once for an administrator's password to set up the Brenvik filter service.")},
        {QStringLiteral("4"), tr("Click 'Authenticate' to turn the Brenvik connection filter on"),
         tr("Brenvik starts filtering as soon as the filter service reports it is running.")},
    };
    for (const auto& card : list) {
        auto* column = new QVBoxLayout;
        column->setSpacing(12);
        column->addWidget(numberBadge(card.number, this), 0, Qt::AlignHCenter);
        auto* title = label(card.title, TextStyle::headline, QFont::DemiBold);
        title->setAlignment(Qt::AlignHCenter);
        title->setWordWrap(true);
        column->addWidget(title);
        auto* description = label(card.description, TextStyle::body);
        description->setAlignment(Qt::AlignHCenter);
        description->setWordWrap(true);
        setTextColor(description, SystemColor::secondaryLabel);
        column->addWidget(description);
        // Takes up the height left over in the shorter card, so both cards start at the same top
        // edge.
        column->addStretch(1);
        // The equal stretch factor asks for the same share of the width for both cards, whatever
        // the length of their texts.
        cards->addLayout(column, 1);
    }
    layout->addLayout(cards);
    layout->addStretch(1);

    if (setup_.observe) {
        // The callback holds a guarded pointer, which turns null when the dialog is destroyed. A
        // late notification then does nothing instead of reaching a dead object.
        QPointer<UserApprovalGuideView> self(this);
        removeObserver_ = setup_.observe([self] {
            if (self) self->refreshControls();
        });
    }
    // Needed even with an observer: the caption, icons and status line are empty until this first
    // run.
    refreshControls();
}

// Unregisters the status observer. `removeObserver_` stays empty when the setup had no `observe`,
// hence the test.
UserApprovalGuideView::~UserApprovalGuideView() {
    if (removeObserver_) removeObserver_();
}

// Reads the status once and derives every control from that one value, so caption, icons and text
// can't disagree within a refresh. Without a status callback it works from `unknown()`.
void UserApprovalGuideView::refreshControls() {
    const auto status = setup_.status ? setup_.status() : cg::NetworkExtensionStatus::unknown();
    const bool waiting = group(status) == Group::waiting;
    button_->setText(buttonCaption(status));
    button_->setIcon(symbolIcon(waiting ? QStringLiteral("gear") : QStringLiteral("plus.circle"), Qt::white));
    const bool clock = waiting;
    // The clock follows the group, not the text: orange while waiting, red with an exclamation
    // mark for everything in the install group.
    setSymbolPixmap(*statusIcon_, clock ? QStringLiteral("clock.fill") : QStringLiteral("exclamationmark.circle.fill"), 14, clock ? SystemColor::orange : SystemColor::red);
    const QString line = statusText(status);
    statusText_->setText(line);
    // A reason with its command is a paragraph of its own width; a short state stays centred.
    const int natural = statusText_->fontMetrics().horizontalAdvance(line);
    // The label wraps, so its width has to be steered by hand. A line measuring 800 pixels is
    // fixed at 520 and wraps; one measuring 300 gets a minimum of 302 and stays on one line.
    // Exactly 520 still counts as short.
    if (natural > 520) {
        statusText_->setFixedWidth(520);
    } else {
        // The 2 extra pixels leave a little slack, so a line that just fits isn't wrapped.
        statusText_->setMinimumWidth(natural + 2);
        // Undoes setFixedWidth, which sets the maximum as well. Without this, a short state
        // following a long error would still be capped at 520.
        statusText_->setMaximumWidth(QWIDGETSIZE_MAX);
    }
}

// The location check applies to the install group only, and only if the setup provides it. In the
// waiting group the click goes straight to the same `install` callback, so one callback serves
// both captions of the button.
void UserApprovalGuideView::stepOneClicked() {
    const auto status = setup_.status ? setup_.status() : cg::NetworkExtensionStatus::unknown();
    if (group(status) == Group::install && setup_.isInstalledInsideApplicationsFolder &&
        !setup_.isInstalledInsideApplicationsFolder()) {
        auto* box = makeApplicationsFolderAlert(setup_.quitAppImmediately, this);
        alert_ = box;
        // open() returns at once and doesn't wait for an answer. The early return keeps `install`
        // from being called while the app is in the wrong place.
        box->open();
        return;
    }
    if (setup_.install) setup_.install();
    // Shows the status as it stands right after the request, without waiting for an observer call,
    // which may not be set up at all.
    refreshControls();
}

// MARK: - Permission screen

QString NetworkExtensionPermissionView::actionCaption(const cg::NetworkExtensionStatus& status) {
    // Only two kinds have a caption of their own. The rest, errors included, read "Get Started",
    // and clicking opens the same guide as for `needsUserApproval`.
    switch (status.kind()) {
        case Case::needsUserApproval: return tr("Show me step-by-step guide");
        case Case::installed: return tr("Setup Complete");
        default: return tr("Get Started");
    }
}

NetworkExtensionPermissionView::NetworkExtensionPermissionView(ExtensionSetup setup, QWidget* parent)
    : QWidget(parent), setup_(std::move(setup)) {
    setWindowTitle(tr("Filter Service Permission"));
    setMinimumSize(800, 600);
    setMaximumSize(1000, 800);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(40, 40, 40, 40);
    layout->setSpacing(24);
    layout->addStretch(1);
    layout->addWidget(iconLabel(120, this), 0, Qt::AlignHCenter);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(16);
    auto* title = label(tr("Filter Service Permission!"), TextStyle::title, QFont::Bold);
    title->setAlignment(Qt::AlignHCenter);
    texts->addWidget(title);
    auto* explanation = new QWidget(this);
    // A fixed width centred between stretches: a widget placed with an alignment flag gets the
    // height of its size hint, not the height its wrapped sentences need at the width it gets.
    explanation->setFixedWidth(500);
    // The rows take the fixed 500 pixel width from their parent, and the sentences wrap within it.
    auto* rows = new QVBoxLayout(explanation);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(16);
    const std::pair<QString, QString> sentences[] = {
        {QStringLiteral("wifi"), tr("Brenvik needs to install its filter service on your computer to monitor all network traffic.")},
        {QStringLiteral("shield.checkered"),
         tr("Your data stays private - everything is stored only on your computer, never sent to any servers.")},
    };
    for (const auto& [symbolName, sentence] : sentences) {
        auto* row = new QHBoxLayout;
        row->setSpacing(12);
        auto* glyph = symbol(symbolName, 22, SystemColor::green, explanation);
        // A fixed column of 24 for the glyphs makes both sentences start at the same position,
        // even if the symbols differ in width.
        glyph->setFixedWidth(24);
        row->addWidget(glyph);
        auto* text = label(sentence, TextStyle::body);
        text->setWordWrap(true);
        setTextColor(text, SystemColor::secondaryLabel);
        row->addWidget(text, 1);
        rows->addLayout(row);
    }
    auto* centred = new QHBoxLayout;
    centred->addStretch(1);
    centred->addWidget(explanation);
    centred->addStretch(1);
    texts->addLayout(centred);
    layout->addLayout(texts);

    auto* buttons = new QVBoxLayout;
    buttons->setSpacing(12);
    // As in the guide, the caption is left empty for refreshControls to fill in.
    action_ = filledButton(QString(), SystemColor::accent, this);
    connect(action_, &QPushButton::clicked, this, [this] { toggleGuide(); });
    buttons->addWidget(action_, 0, Qt::AlignHCenter);
    auto* privacy = new QToolButton(this);
    // The arrow is appended after translation, so translators don't have to carry it in their
    // text.
    privacy->setText(tr("Privacy Policy") + QStringLiteral(" \u2197"));
    privacy->setAutoRaise(true);
    privacy->setFont(settings_ui::font(TextStyle::caption, QFont::Medium));
    setTextColor(privacy, SystemColor::secondaryLabel);
    // A copy of the callback is captured, so the handler doesn't depend on `setup_`. With no
    // callback or an empty address the click does nothing.
    auto open = setup_.openURL;
    connect(privacy, &QToolButton::clicked, this, [open] {
        const auto url = viewmodels::ProductPages::privacyPolicy();
        if (open && !url.isEmpty()) open(url);
    });
    buttons->addWidget(privacy, 0, Qt::AlignHCenter);
    layout->addLayout(buttons);
    layout->addStretch(1);

    // One guarded pointer serves both callbacks below, each of which holds its own copy. It reads
    // null once the screen has been destroyed.
    QPointer<NetworkExtensionPermissionView> self(this);
    if (setup_.observe) {
        removeObserver_ = setup_.observe([self] {
            if (self) self->refreshControls();
        });
    }
    // Lets any code that posts the close-all-sheets notification dismiss the guide without knowing
    // this screen. It listens on the setup's center or, failing that, on the default one, so a
    // sender has to post to the same center.
    closeSheets_ = orDefault(setup_.center)->addObserver(cg::notifications::closeAllSheetsNotification,
                                                         [self](const cg::Notification&) {
                                                             if (self && self->guide_) self->guide_->reject();
                                                         });
    refreshControls();
}

// Stops status updates for this screen; empty if the setup offered no way to observe.
NetworkExtensionPermissionView::~NetworkExtensionPermissionView() {
    if (removeObserver_) removeObserver_();
}

void NetworkExtensionPermissionView::refreshControls() {
    const auto status = setup_.status ? setup_.status() : cg::NetworkExtensionStatus::unknown();
    const bool done = status.kind() == Case::installed;
    action_->setText(actionCaption(status));
    // The empty icon matters as much as the checkmark: it clears the mark if the status moves away
    // from `installed` again.
    action_->setIcon(done ? symbolIcon(QStringLiteral("checkmark.circle.fill"), Qt::white) : QIcon());
    // The sheet given in filledButton has the accent colour built in, so a change to green needs a
    // new callback with the new fill. It uses the same "fill" name as the first one.
    followAppearance(*action_, [this, fill = done ? SystemColor::green : SystemColor::accent] { action_->setStyleSheet(filledButtonStyle(fill)); },
                     QStringLiteral("fill"));
}

// Opens the guide, or closes it if it is already there. The status is read at the moment of the
// click, so the result doesn't depend on what the button last showed.
void NetworkExtensionPermissionView::toggleGuide() {
    const auto status = setup_.status ? setup_.status() : cg::NetworkExtensionStatus::unknown();
    if (status.kind() == Case::installed) return;  // "Setup Complete" does nothing
    // Relies on `guide_` reading null once a closed guide has deleted itself. Otherwise the next
    // click would call into a destroyed dialog instead of opening a new one.
    if (guide_) {
        guide_->reject();
        return;
    }
    // The guide receives a copy of `setup_` and registers its own observer, so it refreshes
    // independently of this screen.
    auto* guide = new UserApprovalGuideView(setup_, this);
    guide->setAttribute(Qt::WA_DeleteOnClose);
    guide->setWindowModality(Qt::WindowModal);
    // Stored before opening, so a close-all-sheets notification can already reach the guide while
    // it is being shown.
    guide_ = guide;
    guide->open();
}

}  // namespace brenvik::views
