/*
 * Builds the settings window: a tool bar of tab buttons over a stack of pages, each page in its
 * own scroll area. The window model holds the chosen tab; a button only sets it there, and the
 * model's signal leads through selectTab to the stack, the checked button and the window's size.
 * The General and Privacy pages go the same way round, writing each choice to their model and
 * refilling their controls from it with signals blocked. The page of further apps has no model and
 * draws its cards from two fixed lists.
 */
#include "views/settings/settings_window.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QStyleOption>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "views/common/symbol_icons.h"
#include "views/common/truncation.h"
#include "views/settings/connection_mode_controls.h"
#include "views/settings/settings_widgets.h"
#include "views/traffic/status_bar_indicator.h"

namespace brenvik::views {

using namespace settings_ui;
using viewmodels::SettingsTab;
using viewmodels::SettingsTabs;

namespace {

// The free area of the screen has to hold the window's frame as well, while setFixedSize counts
// only its inside, so fitToTab takes this off first: 1080 px of free height leave 1040 for the
// content.
constexpr int kTitleBarAllowance = 40;

// Gives each page an opener it can call without a check. An opener passed in is returned as it is,
// so handing the result on to another page's orDesktop changes nothing; the desktop fallback skips
// an empty address.
std::function<void(const QString&)> orDesktop(std::function<void(const QString&)> open) {
    if (open) return open;
    return [](const QString& url) {
        if (!url.isEmpty()) QDesktopServices::openUrl(QUrl(url));
    };
}

QVBoxLayout* pageLayout(QWidget* page, int inset, int spacing) {
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(inset, inset, inset, inset);
    layout->setSpacing(spacing);
    return layout;
}

// A flat button whose label is a text and a trailing symbol, in the accent colour.
QToolButton* linkButton(const QString& text, const QString& symbolName, TextStyle style, QWidget* parent) {
    // The symbol trails the text; the arrow glyph stands in for it inside the one label.
    auto* button = new QToolButton(parent);
    button->setText(symbolName == QStringLiteral("arrow.up.right") ? text + QStringLiteral(" \u2197") : text);
    button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    button->setAutoRaise(true);
    button->setFont(font(style, QFont::Medium));
    button->setCursor(Qt::PointingHandCursor);
    setTextColor(button, SystemColor::accent);
    return button;
}

}  // namespace

// MARK: - Display mode tile

DisplayModeTile::DisplayModeTile(std::int64_t mode, QWidget* parent) : QWidget(parent), mode_(mode) {
    // paintEvent places its parts for this size of 100 by 35, so the two change together.
    setFixedSize(100, 35);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    // The mode is the index into these names; a mode outside 0 to 2 gets an empty name instead of
    // an access past the end.
    const QStringList names{tr("Bars"), tr("Rates and bars"), tr("Rates")};
    setAccessibleName(mode >= 0 && mode < names.size() ? names[static_cast<int>(mode)] : QString());
}

// refreshControls calls this for every tile on each change of the model, so an unchanged state
// returns before a repaint. The tile never selects itself: a click is only reported, and the
// selection comes back through here.
void DisplayModeTile::setState(bool selected, bool dimmed, bool showArrows) {
    if (selected == selected_ && dimmed == dimmed_ && showArrows == showArrows_) return;
    selected_ = selected;
    dimmed_ = dimmed;
    showArrows_ = showArrows;
    update();
}

StatusIndicatorState DisplayModeTile::indicatorState() const {
    StatusIndicatorState state;
    state.displayMode = mode_;
    state.showArrows = showArrows_;
    // A new preview model each time the tile is drawn.
    setBandwidth(state, *viewmodels::GeneralSettingsModel::previewBandwidth());
    return state;
}

// Paints from the back to the front: strip, band and icon inside a rounded clip, then the border
// and the focus ring after restore has lifted the clip, which would otherwise cut the wide
// selection stroke at its outer edge.
void DisplayModeTile::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF frame = QRectF(rect()).adjusted(1, 1, -1, -1);
    QPainterPath clip;
    clip.addRoundedRect(frame, 8, 8);
    p.save();
    p.setClipPath(clip);
    // The strip is the menu bar (30 high), the band the desktop under it; the 45 of content
    // overflow the 35 of the tile by 5 at the top and bottom.
    // The strip stands for the desktop's panel: white under a light palette, dark under a dark one,
    // where the light rates of the preview on white could not be read.
    const QColor strip = dimmed_ ? QColor(128, 128, 128, 77) : (isDarkAppearance() ? QColor(30, 30, 30) : QColor(Qt::white));
    QColor band = dimmed_ ? QColor(128, 128, 128, 153) : QColor(0, 122, 255, 204);
    p.fillRect(QRectF(0, -5, width(), 30), strip);
    p.fillRect(QRectF(0, 25, width(), 15), band);
    // The position is worked out for an icon of 20 px: it starts at x 74 and y 3, which leaves 6
    // px to the right edge and 2 px between its foot and the band at 25.
    const QImage icon = paintStatusIndicator(indicatorState(), 20);
    p.drawImage(QPointF(width() - 6 - 20, 25 - 2 - 20), icon);
    p.restore();
    if (selected_) {
        p.setPen(QPen(systemColor(SystemColor::accent), 4));
        // Half of a stroke lies on each side of its path, so an inset of 2 keeps the 4 px stroke
        // just inside the tile.
        p.drawRoundedRect(QRectF(rect()).adjusted(2, 2, -2, -2), 8, 8);
    } else {
        p.setPen(QPen(QColor(128, 128, 128, 102), 1));
        p.drawRoundedRect(frame, 8, 8);
    }
    if (hasFocus()) {
        // The style's focus ring, as every other control shows it.
        QStyleOptionFocusRect ring;
        ring.initFrom(this);
        // Fusion draws the focus rectangle only with this flag, which initFrom does not set in
        // every case.
        ring.state |= QStyle::State_KeyboardFocusChange;
        // Inside the selection's stroke with a gap, so the two read apart.
        const int inset = selected_ ? 6 : 2;
        // The selection's stroke ends 4 px in, so an inset of 6 leaves a gap of 2.
        ring.rect = rect().adjusted(inset, inset, -inset, -inset);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &ring, &p, this);
    }
}

void DisplayModeTile::mouseReleaseEvent(QMouseEvent* event) {
    // A press that is dragged off the tile and released outside it does nothing, as on a normal
    // button.
    if (rect().contains(event->position().toPoint())) emit clicked(mode_);
}

// The keyboard's way to the same signal. Other keys go to the base class, which lets them travel
// on to the parent.
void DisplayModeTile::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        emit clicked(mode_);
        return;
    }
    QWidget::keyPressEvent(event);
}

// MARK: - General

GeneralSettingsView::GeneralSettingsView(std::shared_ptr<viewmodels::GeneralSettingsModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
    // A caller may pass no model; the code below uses model_ without a check, so one is made
    // first.
    if (!model_) model_ = std::make_shared<viewmodels::GeneralSettingsModel>();
    auto* layout = pageLayout(this, 24, 20);

    auto* graph = new QVBoxLayout;
    graph->setSpacing(12);
    graph->addWidget(label(tr("Tray Graph Style:"), TextStyle::headline));
    auto* tiles = new QHBoxLayout;
    tiles->setSpacing(12);
    // tiles_ and displayModes run in step, so they need the same length. Each tile carries its own
    // mode, and it is this mode, not the tile's position, that clicked reports and refreshControls
    // compares.
    for (std::size_t i = 0; i < tiles_.size(); ++i) {
        const auto mode = viewmodels::GeneralSettingsModel::displayModes[i];
        tiles_[i] = new DisplayModeTile(mode, this);
        connect(tiles_[i], &DisplayModeTile::clicked, this, [this](std::int64_t m) { model_->setStatusBarDisplayMode(m); });
        tiles->addWidget(tiles_[i]);
    }
    tiles->addStretch(1);
    graph->addLayout(tiles);
    arrows_ = new QCheckBox(tr("Use arrows for indicators"), this);
    // toggled also follows a setChecked from code, unlike clicked; that is why refreshControls
    // blocks the signals of this checkbox and the four below it.
    connect(arrows_, &QCheckBox::toggled, this, [this](bool on) { model_->setShowArrowsInMenuBar(on); });
    graph->addWidget(arrows_);
    layout->addLayout(graph);
    layout->addWidget(divider(this));

    launch_ = new QCheckBox(tr("Launch at login"), this);
    connect(launch_, &QCheckBox::toggled, this, [this](bool on) { model_->setLaunchAtLogin(on); });
    layout->addWidget(launch_);

    auto dock = checkboxWithCaption(tr("No taskbar entry"),
                                    // Without a system tray the entry is the only way back to the app, so it stays: the
                                    // caption says so instead of promising it never shows.
                                    tr("Hide Brenvik from the taskbar. The app stays reachable from the tray and any "
                                       "open windows. On a desktop without a system tray the taskbar entry stays."),
                                    6, this);
    dock_ = dock.checkbox;
    connect(dock_, &QCheckBox::toggled, this, [this](bool on) { model_->setHideDockIcon(on); });
    layout->addWidget(dock.widget);

    status_ = new QCheckBox(tr("Display status in the tray"), this);
    connect(status_, &QCheckBox::toggled, this, [this](bool on) { model_->setShowStatusInMenuBar(on); });
    layout->addWidget(status_);

    auto background = checkboxWithCaption(
        tr("Allow running in background"),
        tr("Keep the app running when the window is closed to continue monitoring network activity."), 6, this);
    background_ = background.checkbox;
    connect(background_, &QCheckBox::toggled, this, [this](bool on) { model_->setBackgroundModeEnabled(on); });
    layout->addWidget(background.widget);
    layout->addStretch(1);

    connect(model_.get(), &viewmodels::GeneralSettingsModel::changed, this, [this] { refreshControls(); });
    refreshControls();
}

// Returns null for a mode that none of the tiles carries.
DisplayModeTile* GeneralSettingsView::tile(std::int64_t mode) const {
    for (auto* t : tiles_) {
        if (t->mode() == mode) return t;
    }
    return nullptr;
}

// Runs each time the page comes into view, on a switch to its tab as well as when the window
// opens. The reload comes before the base class call, so the controls can be up to date by the
// time the page is drawn.
void GeneralSettingsView::showEvent(QShowEvent* event) {
    model_->reload();
    QWidget::showEvent(event);
}

void GeneralSettingsView::refreshControls() {
    // The blockers last until the method returns. Without them setChecked would emit toggled, and
    // the value just read would be written back to the model in the middle of the refresh,
    // possibly starting another one.
    const QSignalBlocker b1(arrows_), b2(launch_), b3(dock_), b4(status_), b5(background_);
    for (auto* t : tiles_) {
        t->setState(t->mode() == model_->statusBarDisplayMode(), model_->tilesDimmed(), model_->showArrowsInMenuBar());
    }
    arrows_->setChecked(model_->showArrowsInMenuBar());
    arrows_->setEnabled(model_->arrowsEnabled());
    launch_->setChecked(model_->launchAtLogin());
    dock_->setChecked(model_->hideDockIcon());
    status_->setChecked(model_->showStatusInMenuBar());
    background_->setChecked(model_->backgroundModeEnabled());
}

// MARK: - Privacy

PrivacySettingsView::PrivacySettingsView(std::shared_ptr<viewmodels::PrivacySettingsModel> model,
                                         std::function<void(const QString&)> openURL, QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
    if (!model_) model_ = std::make_shared<viewmodels::PrivacySettingsModel>();
    auto open = orDesktop(std::move(openURL));
    auto* layout = pageLayout(this, 24, 20);

    auto* crash = new QVBoxLayout;
    crash->setSpacing(12);
    checkbox_ = new QCheckBox(viewmodels::PrivacySettingsModel::crashReportTitle(), this);
    connect(checkbox_, &QCheckBox::toggled, this, [this](bool on) { model_->setCrashReportEnabled(on); });
    crash->addWidget(checkbox_);
    crash->addWidget(caption(viewmodels::PrivacySettingsModel::crashReportCaption(), this));
    note_ = new QWidget(this);
    note_->setObjectName(QStringLiteral("restartNote"));
    // The tint is set as a palette colour, which a plain QWidget paints only with this on.
    note_->setAutoFillBackground(true);
    {
        setPaletteColor(*note_, QPalette::Window, SystemColor::orange, 0.1f);
        auto* h = new QHBoxLayout(note_);
        h->setContentsMargins(12, 8, 12, 8);
        h->setSpacing(8);
        h->addWidget(symbol(QStringLiteral("info.circle.fill"), 14, SystemColor::orange, note_));
        auto* text = label(tr("Changes will take effect on the next app launch."), TextStyle::caption);
        text->setWordWrap(true);
        setTextColor(text, SystemColor::orange);
        h->addWidget(text, 1);
    }
    crash->addWidget(note_);
    layout->addLayout(crash);
    layout->addWidget(divider(this));

    auto* policy = new QVBoxLayout;
    policy->setSpacing(8);
    policy->addWidget(label(tr("Privacy Policy"), TextStyle::headline, QFont::Medium));
    policy->addWidget(caption(tr("Learn more about how we handle your data and protect your privacy."), this));
    auto* link = linkButton(tr("View Privacy Policy"), QStringLiteral("arrow.up.right"), TextStyle::callout, this);
    connect(link, &QToolButton::clicked, this, [open] { open(viewmodels::ProductPages::privacyPolicy()); });
    policy->addWidget(link, 0, Qt::AlignLeft);
    layout->addLayout(policy);
    layout->addStretch(1);

    connect(model_.get(), &viewmodels::PrivacySettingsModel::changed, this, [this] { refreshControls(); });
    refreshControls();
}

void PrivacySettingsView::refreshControls() {
    // Keeps the stored choice, when it is shown, from being sent back to the model as if the user
    // had made it.
    const QSignalBlocker blocker(checkbox_);
    checkbox_->setChecked(model_->crashReportEnabled());
    note_->setVisible(model_->showRestartNote());
}

// MARK: - More apps

namespace {

enum class Glyph { apple, windows, linux, android };

// One tile of the platform row: name stands under the glyph, storeName with an arrow below it,
// title serves as tool tip and accessible name, and isNew adds the corner badge.
struct Platform {
    QString name;
    QString title;
    QString storeName;
    Glyph glyph;
    bool isNew;
    QString url;
};

// One card of the app list. isCurrentApp puts the installed mark where the Open capsule would be,
// though a click on the card opens url either way.
struct CorvaneApp {
    QString name;
    QString detail;
    QString symbol;
    bool isNew;
    bool isCurrentApp;
    QString url;
};

// Built on the first call and kept until the program ends, so the returned reference stays valid;
// apps below works the same way.
const std::vector<Platform>& platforms() {
    static const std::vector<Platform> list{
        {"macOS", "Brenvik for macOS", "Download", Glyph::apple, false, "https://www.corvane.com/brenvik/macos"},
        {"iOS", "Brenvik for iOS", "App Store", Glyph::apple, false, "https://apps.apple.com/app/brenvik"},
        {"Android", "Brenvik for Android", "Google Play", Glyph::android, true,
         "https://play.google.com/store/apps/details?id=com.corvane.brenvik"},
        {"Windows", "Brenvik for Windows", "Download", Glyph::windows, false, "https://www.corvane.com/brenvik/windows"},
        {"Linux", "Brenvik for Linux", "Download", Glyph::linux, false, "https://www.corvane.com/brenvik/linux"},
    };
    return list;
}

const std::vector<CorvaneApp>& apps() {
    static const std::vector<CorvaneApp> list{
        {"Corvane Tidy", "Finds large and forgotten files and clears caches that build up over time.", "folder", true,
         false, "https://www.corvane.com/tidy"},
        {"Corvane Lens", "Shows what each program on your computer does with its disk, memory and processor.",
         "waveform.path.ecg", false, false, "https://www.corvane.com/lens"},
        {"Brenvik", "Sees every connection your apps open and lets you decide which may go out.", "shield.lefthalf.filled",
         false, true, "https://www.corvane.com/brenvik"},
    };
    return list;
}

// A card: control background, a 1 pt border (accent at 50 % while hovered), a 9 pt radius.
class Card : public QWidget {
public:
    Card(QString url, std::function<void(const QString&)> open, QWidget* parent)
        : QWidget(parent), url_(std::move(url)), open_(std::move(open)) {
        // WA_Hover makes Qt send the HoverEnter and HoverLeave events that event() waits for.
        // open_ is called without a check, so the caller has to pass a working function, which
        // orDesktop provides.
        setAttribute(Qt::WA_Hover);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
    }
    bool hovering() const { return hovering_; }
    std::function<void(bool)> onHover;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor border = hovering_ || hasFocus() ? systemColor(SystemColor::accent) : systemColor(SystemColor::secondaryLabel);
        border.setAlphaF(hovering_ || hasFocus() ? 0.5 : 0.18);
        p.setPen(QPen(border, 1));
        p.setBrush(systemColor(SystemColor::controlBackground));
        // The inset of half a pixel puts the 1 px line on whole pixels.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 9, 9);
    }
    // onHover runs first so that the owner can restyle a part of the card, then the border is
    // repainted. The event still goes on to the base class.
    bool event(QEvent* e) override {
        if (e->type() == QEvent::HoverEnter || e->type() == QEvent::HoverLeave) {
            hovering_ = e->type() == QEvent::HoverEnter;
            if (onHover) onHover(hovering_);
            update();
        }
        return QWidget::event(e);
    }
    void mouseReleaseEvent(QMouseEvent* e) override {
        if (rect().contains(e->position().toPoint())) open_(url_);
    }
    void keyPressEvent(QKeyEvent* e) override {
        if (e->key() == Qt::Key_Space || e->key() == Qt::Key_Return) {
            open_(url_);
            return;
        }
        QWidget::keyPressEvent(e);
    }

private:
    QString url_;
    std::function<void(const QString&)> open_;
    bool hovering_ = false;
};

QPixmap glyphPixmap(Glyph glyph) {
    QPixmap pixmap(22, 22);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    switch (glyph) {
        case Glyph::apple: p.drawPixmap(2, 2, symbolPixmap(QStringLiteral("apple.logo"), 18)); break;
        case Glyph::windows: {
            // Four squares, 7 % of the side apart, centred in the 20 x 20 box inside a 1 pt inset.
            const double s = 20, gap = 0.07 * s, side = (s - gap) * 0.5;
            const QColor blue = QColor::fromRgbF(0, 0.47f, 0.83f);
            // With a gap of 1.4 each square has a side of (20 - 1.4) / 2 = 9.3; the second one
            // starts at 1 + 10.7 = 11.7 and ends at 21, 1 px before the edge.
            for (int r = 0; r < 2; ++r) {
                for (int c = 0; c < 2; ++c) p.fillRect(QRectF(1 + c * (side + gap), 1 + r * (side + gap), side, side), blue);
            }
            break;
        }
        case Glyph::linux: p.drawPixmap(2, 2, symbolPixmap(QStringLiteral("terminal"), 18)); break;
        case Glyph::android: p.drawPixmap(2, 2, symbolPixmap(QStringLiteral("iphone"), 18)); break;
    }
    return pixmap;
}

// One line that shrinks its font down to 80 % of its size before it ends in an ellipsis. Its
// size hint and its least size are the width it needs at 80 %: a row of tiles gives each line
// that much, beside a scroll bar too, and only a row too narrow for all of them truncates.
class ShrinkingLabel : public QLabel {
public:
    static constexpr double kLeastScale = 0.8;
    using QLabel::QLabel;
    // The width is that of the smallest allowed size, rounded up: a text of 100 px at full size
    // asks for about 80. The height stays that of the full font, so the row keeps its height when
    // the text shrinks.
    QSize sizeHint() const override {
        const QFontMetricsF metrics(scaled(kLeastScale));
        return {static_cast<int>(std::ceil(metrics.horizontalAdvance(text()))), fontMetrics().height()};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(palette().color(foregroundRole()));
        // Shrinks at paint time, in steps of 2 %, until the text fits: with 100 px of text and 90
        // px of room the loop stops near 0.9. Painting leaves font() alone, since setting it would
        // change the size hint and ask for a new layout.
        const int room = contentsRect().width();
        double scale = 1.0;
        while (scale > kLeastScale && QFontMetricsF(scaled(scale)).horizontalAdvance(text()) > room) scale -= 0.02;
        // Repeated subtraction of 0.02 may end a hair under the limit, so the scale is raised back
        // to it. A text still too wide then gets the ellipsis below.
        const QFont shown = scaled(std::max(scale, kLeastScale));
        painter.setFont(shown);
        painter.drawText(contentsRect(), static_cast<int>(alignment()) | Qt::TextSingleLine,
                         QFontMetrics(shown).elidedText(text(), Qt::ElideRight, room));
    }

private:
    QFont scaled(double scale) const {
        QFont f = font();
        f.setPointSizeF(f.pointSizeF() * scale);
        return f;
    }
};

QLabel* newBadge(QWidget* parent) {
    auto* badge = new QLabel(QObject::tr("NEW"), parent);
    badge->setTextFormat(Qt::PlainText);
    badge->setFont(font(TextStyle::caption2, QFont::Bold));
    followAppearance(*badge, [badge] {
        badge->setStyleSheet(QStringLiteral("QLabel { color: white; background: %1; border-radius: 6px; padding: 1px 5px; }")
                                 .arg(systemColor(SystemColor::red).name()));
    });
    badge->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return badge;
}

}  // namespace

MoreAppsSettingsView::MoreAppsSettingsView(std::function<void(const QString&)> openURL, QWidget* parent)
    : QWidget(parent) {
    auto open = orDesktop(std::move(openURL));
    auto* layout = pageLayout(this, 20, 22);

    auto header = [this](const QString& title, const QString& detail) {
        auto* box = new QVBoxLayout;
        box->setSpacing(2);
        box->addWidget(label(title, TextStyle::body, QFont::DemiBold));
        box->addWidget(caption(detail, this));
        return box;
    };

    auto* platformSection = new QVBoxLayout;
    platformSection->setSpacing(10);
    platformSection->addLayout(header(tr("Corvane on Every Platform"), tr("Brenvik on your desktop and on your phone.")));
    auto* tiles = new QHBoxLayout;
    tiles->setSpacing(6);
    for (const auto& platform : platforms()) {
        auto* card = new Card(platform.url, open, this);
        card->setToolTip(platform.title.toHtmlEscaped());
        card->setAccessibleName(platform.title);
        auto* v = new QVBoxLayout(card);
        v->setContentsMargins(3, 11, 3, 9);
        v->setSpacing(0);
        auto* glyph = new QLabel(card);
        followAppearance(*glyph, [glyph, which = platform.glyph] { glyph->setPixmap(glyphPixmap(which)); });
        glyph->setFixedSize(36, 36);
        glyph->setAlignment(Qt::AlignCenter);
        v->addWidget(glyph, 0, Qt::AlignHCenter);
        v->addSpacing(7);
        auto* name = label(platform.name, TextStyle::callout, QFont::DemiBold);
        name->setAlignment(Qt::AlignHCenter);
        v->addWidget(name);
        v->addSpacing(2);
        auto* store = new ShrinkingLabel(platform.storeName + QStringLiteral(" \u2197"), card);
        store->setTextFormat(Qt::PlainText);
        store->setFont(settings_ui::font(TextStyle::caption2));
        store->setAlignment(Qt::AlignHCenter);
        setTextColor(store, SystemColor::secondaryLabel);
        v->addWidget(store);
        if (platform.isNew) {
            // The badge is a child of the card but not in its layout, so it lies over the other
            // contents and takes no room. Without a layout it also needs adjustSize to get its own
            // size, which Corner uses to place it.
            auto* badge = newBadge(card);
            badge->adjustSize();
            badge->move(0, 4);
            badge->setObjectName(QStringLiteral("newBadge"));
            card->onHover = nullptr;
            // Kept at the top-trailing corner as the card resizes.
            struct Corner : QObject {
                QLabel* badge;
                // Owned by the badge, so it goes away together with it, and Qt drops a deleted
                // event filter by itself.
                explicit Corner(QLabel* b) : QObject(b), badge(b) {}
                bool eventFilter(QObject* watched, QEvent* e) override {
                    // The card already has its new width when the resize event comes: 90 px of
                    // card and 34 px of badge give an x of 52, which leaves 4 px to the right
                    // edge.
                    if (e->type() == QEvent::Resize) {
                        auto* w = static_cast<QWidget*>(watched);
                        badge->move(w->width() - badge->width() - 4, 4);
                    }
                    // False lets the card handle the event as well.
                    return false;
                }
            };
            card->installEventFilter(new Corner(badge));
        }
        tiles->addWidget(card, 1);
    }
    platformSection->addLayout(tiles);
    layout->addLayout(platformSection);

    auto* appSection = new QVBoxLayout;
    appSection->setSpacing(10);
    appSection->addLayout(header(tr("Apps from Corvane"), tr("Small tools from the makers of Brenvik.")));
    for (const auto& app : apps()) {
        auto* card = new Card(app.url, open, this);
        card->setToolTip(app.url.toHtmlEscaped());
        card->setAccessibleName(app.name);
        auto* h = new QHBoxLayout(card);
        h->setContentsMargins(12, 10, 12, 10);
        h->setSpacing(12);
        auto* icon = new QLabel(card);
        setSymbolPixmap(*icon, app.symbol, 32, SystemColor::accent);
        icon->setFixedSize(40, 40);
        icon->setAlignment(Qt::AlignCenter);
        h->addWidget(icon);
        auto* text = new QVBoxLayout;
        text->setSpacing(2);
        auto* nameLine = new QHBoxLayout;
        nameLine->setSpacing(6);
        nameLine->addWidget(label(app.name, TextStyle::body, QFont::DemiBold));
        if (app.isNew) nameLine->addWidget(newBadge(card));
        nameLine->addStretch(1);
        text->addLayout(nameLine);
        text->addWidget(caption(app.detail, card));
        h->addLayout(text, 1);
        if (app.isCurrentApp) {
            auto* installed = new QHBoxLayout;
            installed->setSpacing(3);
            installed->addWidget(symbol(QStringLiteral("checkmark.circle.fill"), 12, SystemColor::green, card));
            auto* word = label(tr("Installed"), TextStyle::caption, QFont::Medium);
            word->setObjectName(QStringLiteral("installedLabel"));
            setTextColor(word, SystemColor::secondaryLabel);
            installed->addWidget(word);
            h->addLayout(installed);
            installed->setAlignment(Qt::AlignVCenter);
        } else {
            // The capsule only looks like a button: it has no click handler of its own, and a
            // click on it reaches the card, which opens the address.
            auto* capsule = label(tr("Open") + QStringLiteral(" \u2197"), TextStyle::caption, QFont::Medium);
            capsule->setObjectName(QStringLiteral("openCapsule"));
            // Called once for the resting look and then on each hover change of the card. hovered
            // is copied into the style handler, so a style set again later keeps the state it was
            // made for.
            auto paint = [capsule](bool hovered) {
                followAppearance(
                    *capsule,
                    [capsule, hovered] {
                        QColor fill = systemColor(SystemColor::accent);
                        fill.setAlphaF(hovered ? 0.16 : 0.10);
                        capsule->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border-radius: 8px; padding: 3px 8px; }")
                                                   .arg(systemColor(SystemColor::accent).name(), fill.name(QColor::HexArgb)));
                    },
                    QStringLiteral("capsule"));
            };
            paint(false);
            card->onHover = paint;
            h->addWidget(capsule, 0, Qt::AlignVCenter);
        }
        appSection->addWidget(card);
    }
    layout->addLayout(appSection);
    layout->addStretch(1);
}

// MARK: - Window

SettingsWindow::SettingsWindow(Tabs tabs, QWidget* parent) : QWidget(parent), tabs_(std::move(tabs)) {
    if (!tabs_.window) tabs_.window = std::make_shared<viewmodels::SettingsWindowModel>();
    setWindowTitle(tr("Settings"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The tabs as a toolbar of symbols over their labels, as settings windows have them.
    toolbar_ = new QWidget(this);
    auto* bar = new QHBoxLayout(toolbar_);
    bar->setContentsMargins(6, 6, 6, 4);
    bar->setSpacing(2);
    bar->addStretch(1);
    stack_ = new QStackedWidget(this);
    auto open = orDesktop(tabs_.openURL);
    // Pages and buttons are stored under the tab's enum value, while the stack counts in the order
    // of allCases. selectTab uses the value as the stack position too, so allCases has to list the
    // tabs in the order of their values, starting at 0.
    for (const auto tab : SettingsTabs::allCases) {
        QWidget* content = nullptr;
        switch (tab) {
            case SettingsTab::general: content = new GeneralSettingsView(tabs_.general); break;
            case SettingsTab::connectionMode: content = new ConnectionModeSettingsView(tabs_.connectionMode); break;
            case SettingsTab::privacy: content = new PrivacySettingsView(tabs_.privacy, open); break;
            case SettingsTab::mcp:
                // This page comes from a function the caller may leave out. A note then takes its
                // place, so the tab keeps its slot in contents_ and in the stack, and the
                // positions of the tabs after it do not shift.
                if (tabs_.makeMcpTab) {
                    content = tabs_.makeMcpTab();
                } else {
                    content = new QWidget;
                    auto* v = pageLayout(content, 24, 8);
                    v->addWidget(caption(tr("The automation server is not available."), content));
                    v->addStretch(1);
                }
                break;
            case SettingsTab::moreApps: content = new MoreAppsSettingsView(open); break;
        }
        const auto index = static_cast<std::size_t>(tab);
        contents_[index] = content;
        // A tab taller than the screen scrolls inside a window that fits.
        auto* scroll = new QScrollArea(stack_);
        scroll->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Ignored);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidgetResizable(true);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // The scroll area takes ownership of the page. contents_ keeps a plain pointer to the page
        // itself, which fitToTab measures instead of the scroll area.
        scroll->setWidget(content);
        stack_->addWidget(scroll);
        auto* button = new QToolButton(toolbar_);
        button->setText(SettingsTabs::label(tab));
        button->setIcon(symbolIcon(SettingsTabs::symbol(tab)));
        button->setIconSize(QSize(20, 20));
        button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        button->setCheckable(true);
        button->setAutoRaise(true);
        button->setFocusPolicy(Qt::TabFocus);
        button->setFont(settings_ui::font(TextStyle::caption));
        button->setMinimumWidth(72);
        // The button tells only the model. The page is switched by selectTab when the model
        // reports the change, so a tab chosen through the model by other code takes the same way.
        connect(button, &QToolButton::clicked, this, [this, tab] { tabs_.window->setSelectedTab(tab); });
        buttons_[index] = button;
        bar->addWidget(button);
    }
    bar->addStretch(1);
    layout->addWidget(toolbar_);
    divider_ = divider(this);
    layout->addWidget(divider_);
    layout->addWidget(stack_);

    connect(tabs_.window.get(), &viewmodels::SettingsWindowModel::selectedTabChanged, this, [this] { selectTab(); });
    // Only the pages are switched off; the tool bar stays usable, so the user can still look
    // through the tabs.
    auto applyEnabled = [this] {
        for (auto* content : contents_) content->setEnabled(tabs_.window->isContentEnabled());
    };
    connect(tabs_.window.get(), &viewmodels::SettingsWindowModel::contentEnabledChanged, this, applyEnabled);
    // Both run once by hand, since the signals tell only of later changes. contents_ and buttons_
    // have to be filled by then.
    applyEnabled();
    selectTab();
}

QWidget* SettingsWindow::tabContent(SettingsTab tab) const { return contents_[static_cast<std::size_t>(tab)]; }

int SettingsWindow::currentIndex() const { return stack_->currentIndex(); }

void SettingsWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A tab refreshes its model when shown, which may change its height.
    fitToTab();
}

void SettingsWindow::selectTab() {
    const auto index = static_cast<int>(tabs_.window->selectedTab());
    stack_->setCurrentIndex(index);
    // Sets every button, so that only the chosen one stays checked; the buttons are in no group
    // that would do it.
    for (std::size_t i = 0; i < buttons_.size(); ++i) buttons_[i]->setChecked(static_cast<int>(i) == index);
    fitToTab();
}

void SettingsWindow::fitToTab() {
    // 420 wide; as high as the tab shown wants, up to the height of the screen's free area
    // (less room for the title bar).
    const int index = stack_->currentIndex();
    // An empty stack answers -1; there is nothing to measure then.
    if (index < 0 || index >= static_cast<int>(contents_.size())) return;
    QWidget* current = contents_[static_cast<std::size_t>(index)];
    // Wider only when the tab bar needs it at a larger font.
    const int width = std::max(viewmodels::SettingsWindowModel::kWidth, toolbar_->sizeHint().width());
    // A page with wrapping text needs its height at this very width, since its size hint may be
    // made for another one. -1 marks a page without that dependence, for which the size hint is
    // used; the least height is kept in both cases.
    const int forWidth = current->hasHeightForWidth() ? current->heightForWidth(width) : -1;
    const int contentHeight = std::max(forWidth > 0 ? forWidth : current->sizeHint().height(), current->minimumSizeHint().height());
    // The divider's line is drawn in the middle of its 3 px; counting 1 px left the tab 2 px
    // short, and it scrolled, its scroll bar taking width from the tab.
    const int chrome = toolbar_->sizeHint().height() + divider_->sizeHint().height();
    // A tool bar of 60, a divider of 3 and a page of 500 want 563 px. With 800 px of free height
    // most is 760, so the window gets its 563 and no scroll bar; a page of 900 would want 963 and
    // gets 760 with one.
    int height = chrome + contentHeight;
    // The window's own screen comes first, then the primary one; without either, most is the
    // wanted height itself.
    const QScreen* shown = screen() ? screen() : QGuiApplication::primaryScreen();
    const int most = shown ? shown->availableGeometry().height() - kTitleBarAllowance : height;
    // A tab given all the height it wants shows no scroll bar. Left to itself, the scroll area
    // showed one whenever a line of the tab wrapped 1 px narrower than the tab's width (it tries
    // narrower widths only), and the bar then took the width the tab needed to fit.
    auto* scroll = qobject_cast<QScrollArea*>(stack_->currentWidget());
    const auto fit = [&](int wanted) {
        setFixedSize(width, std::min(wanted, most));
        if (scroll) scroll->setVerticalScrollBarPolicy(wanted > most ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    };
    fit(height);
    // The tab's wrapped lines may want a little more at the width it really got.
    layout()->activate();
    // activate has just applied the new size to the page, so this compares real numbers: a page
    // that got 500 px and needs 512 lacks 12, and the window is fitted a second time with 12 px
    // more. The test of forWidth leaves out pages whose height does not depend on their width.
    const int lacking = current->heightForWidth(current->width()) - current->height();
    if (forWidth > 0 && lacking > 0) fit(height + lacking);
}

}  // namespace brenvik::views
