/*
 * Builds the main window, with the activity panel and an optional map side by side in a splitter,
 * and keeps its toolbar, content page, alerts and width in step with the view models and callbacks
 * passed in the Environment. A map change runs from setShowingMap through the transition, a first
 * layoutSplit, applyWindowSizing and the timed animationFrame calls, and ends with the transition
 * finished and a last layoutSplit. While that runs, layoutSplit takes its width from the
 * transition instead of directly from the host, so the transition must begin before the split is
 * laid out. Menu notifications, table signals and the health observer lead to the same refresh and
 * toggle methods as the buttons. The clear-all alerts follow flags of the table's view model and
 * reset them on closing.
 */
#include "views/activity/main_window.h"

#include <QEasingCurve>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSplitter>
#include <QShortcut>
#include <QStackedWidget>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <set>

#include "foundation/notification_names.h"
#include "platform/dispatch.h"
#include "views/activity/activity_fonts.h"
#include "views/activity/activity_panel.h"
#include "views/activity/activity_table_view.h"
#include "views/common/alert_box.h"
#include "views/common/symbol_icons.h"
#include "views/common/theme.h"
#include "views/map/map_view.h"

namespace brenvik::views {

namespace layout = viewmodels::main_window_layout;

namespace {

// Reports its size changes through a callback, because without a layout nothing else would fit the
// splitter to it.
class SplitHost final : public QWidget {
public:
    using QWidget::QWidget;
    std::function<void()> onResize;

protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        if (onResize) onResize();
    }
};

// A window-modal alert on the main window: the title in bold, the message under it.
QMessageBox* makeAlert(const QString& title, const QString& message, QWidget* parent) {
    // WA_DeleteOnClose frees the box once it is closed, so callers open it without blocking and
    // don't delete it themselves.
    auto* box = makeTitledAlert(QMessageBox::Warning, title, message, parent);
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    return box;
}

}  // namespace

// ---- connection-mode capsule ----

ConnectionModeButton::ConnectionModeButton(QWidget* parent) : QAbstractButton(parent) {
    setText(QStringLiteral("Connection Mode"));
    setToolTip(QStringLiteral("Change Connection Mode"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setMode(cg::ConnectionHandlingMode::allowAll);
}

// The width hint depends on the mode's word, so the toolbar is told to ask for it again before the
// repaint.
void ConnectionModeButton::setMode(cg::ConnectionHandlingMode mode) {
    mode_ = mode;
    setAccessibleName(QStringLiteral("Connection Mode: ") + viewmodels::connectionModeLook(mode).accessibleName);
    updateGeometry();
    update();
}

// The sum mirrors the steps of paintEvent: margin 10, symbol 16, gap 6, word, gap 6, chevron 10,
// margin 10. A word 50 pixels wide gives 108. Change a width here and there together, and keep the
// font the same in both, or the word and the chevron no longer fit the capsule.
QSize ConnectionModeButton::sizeHint() const {
    const auto look = viewmodels::connectionModeLook(mode_);
    const QFont font = activity_fonts::sized(this->font(), 13, QFont::DemiBold);
    const int word = QFontMetrics(font).horizontalAdvance(look.word);
    return {10 + 16 + 6 + word + 6 + 10 + 10, 32};
}

void ConnectionModeButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const auto look = viewmodels::connectionModeLook(mode_);
    const QColor color = tintColor(look.tint);
    // The outline is 1.5 pixels wide and centred on the path, so 0.75 of it lies outside; the
    // inset of 1 keeps it from being cut off at the widget's edge.
    const QRectF r = QRectF(rect()).adjusted(1, 1, -1, -1);
    QColor fill = color;
    fill.setAlphaF(0.16f);
    p.setBrush(fill);
    p.setPen(QPen(color, 1.5));
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    // From here x is the left edge of the next part. With a word 50 pixels wide the symbol starts
    // at 10, the word at 32 and the chevron at 88, which ends at 98 and leaves the right margin of
    // 10.
    int x = 10;
    const int cy = height() / 2;
    p.drawPixmap(x, cy - 8, symbolPixmap(look.symbol, 16, color));
    x += 16 + 6;
    const QFont font = activity_fonts::sized(this->font(), 13, QFont::DemiBold);
    p.setFont(font);
    p.setPen(systemColor(SystemColor::label));
    const int word = QFontMetrics(font).horizontalAdvance(look.word);
    p.drawText(QRect(x, 0, word + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, look.word);
    x += word + 6;
    p.drawPixmap(x, cy - 5, symbolPixmap(QStringLiteral("chevron.down"), 10, systemColor(SystemColor::secondaryLabel)));
}

// ---- window ----

MainWindow::MainWindow(Environment environment, QWidget* parent) : QMainWindow(parent), env_(std::move(environment)) {
    setWindowTitle(QStringLiteral("Brenvik"));
    setObjectName(QStringLiteral("mainWindow"));
    // A missing notification centre or clock falls back to the shared one here, before the panel
    // environment copies both, so the window and its panel use the same instances.
    if (!env_.center) env_.center = cg::NotificationCenter::defaultCenter();
    if (!env_.clock) env_.clock = cg::platform::SystemClock::shared();
    // The table, like the block list and allow list used below, has to be set in the environment:
    // all three are dereferenced during construction.
    auto& table = *env_.table;

    viewmodels::ActivityTableActions::Hooks hooks;
    hooks.copyText = env_.copyText;
    hooks.revealInFileManager = env_.revealInFileManager;
    // This hook and the next two reach members that are created further down, which works because
    // they look them up when called, not when they are made.
    hooks.showInMap = [this](const std::vector<std::string>& codes) { showInMap(codes); };
    hooks.showTrafficPopover = [this](const viewmodels::HierarchicalTableItem& row) { panel_->showTrafficPopover(row); };
    hooks.showAppDetails = [this](const viewmodels::ProcessPtr& process) {
        if (!env_.showAppDetails || !process) return;
        // The menu acts on the current row; the popover opens beside it.
        auto* view = panel_->tableView();
        // visualRect answers in viewport coordinates, hence the mapping to global ones. With no
        // visible current row the rectangle is invalid, and a strip of zero height along the top
        // of the viewport serves as the anchor.
        const QRect row = view->visualRect(view->currentIndex());
        const QRect global = row.isValid() ? QRect(view->viewport()->mapToGlobal(row.topLeft()), row.size())
                                           : QRect(view->viewport()->mapToGlobal(QPoint(0, 0)), QSize(view->viewport()->width(), 0));
        // What the callback returns for the opened details goes to the panel, which holds the row
        // order for as long as they are open, so the row beside them doesn't move away.
        panel_->holdRowOrderWhileOpen(env_.showAppDetails(process, global, this));
    };
    hooks.showChangeNotSaved = [this](const QString& message) { showChangeNotSaved(message); };
    actions_ = std::make_unique<viewmodels::ActivityTableActions>(table, *env_.blockList, *env_.allowList, env_.sources, std::move(hooks));

    // Content: "Loading…" until the filter host is ready or rows exist, then the split.
    content_ = new QStackedWidget(this);
    loading_ = new QWidget(content_);
    {
        auto* column = new QVBoxLayout(loading_);
        column->setSpacing(16);
        column->addStretch();
        auto* busy = new QProgressBar(loading_);
        // An empty range from 0 to 0 makes the bar show endless activity instead of a percentage.
        busy->setRange(0, 0);
        busy->setTextVisible(false);
        busy->setFixedWidth(120);
        column->addWidget(busy, 0, Qt::AlignHCenter);
        auto* label = new QLabel(QStringLiteral("Loading\u2026"), loading_);
        label->setFont(activity_fonts::headline(font()));
        setPaletteColor(*label, QPalette::WindowText, SystemColor::secondaryLabel);
        column->addWidget(label, 0, Qt::AlignHCenter);
        column->addStretch();
    }
    content_->addWidget(loading_);

    // The split lies in a host without a layout, so a map transition can pin its width: wider
    // than the window, the trailing side is cut off instead of the table and map re-laid out.
    auto* host = new SplitHost(content_);
    host->onResize = [this] { layoutSplit(); };
    splitHost_ = host;
    splitter_ = new QSplitter(Qt::Horizontal, splitHost_);
    splitter_->setHandleWidth(1);
    splitter_->setChildrenCollapsible(false);
    ActivityPanel::Environment panelEnv;
    panelEnv.health = env_.health;
    panelEnv.turnOnFilter = env_.turnOnFilter;
    panelEnv.startFilterService = env_.startFilterService;
    panelEnv.filterFailure = env_.filterFailure;
    panelEnv.rulesNotTaken = env_.rulesNotTaken;
    panelEnv.center = env_.center;
    panelEnv.trafficMonitor = env_.trafficMonitor;
    panelEnv.clock = env_.clock;
    // The panel gets a plain pointer; the window's environment keeps its own hold on the store.
    panelEnv.policies = env_.policies.get();
    panelEnv.runningPrograms = env_.runningPrograms;
    panel_ = new ActivityPanel(*actions_, std::move(panelEnv), splitter_);
    panel_->setMinimumWidth(static_cast<int>(layout::leftPanelWithMapWidth));
    splitter_->addWidget(panel_);
    map_ = nullptr;
    if (env_.map) {
        // The map calls this function later, so it watches the table's model through a QPointer
        // and answers with an empty list once the model is gone.
        QPointer<viewmodels::FlowListViewModel> flows(&table);
        map_ = new MapView(env_.map, [flows] {
            return flows ? viewmodels::listedRegionCodes(flows->filteredTableItems()) : std::vector<std::string>{};
        });
        map_->setMinimumWidth(static_cast<int>(layout::mapViewMinWidth));
        splitter_->addWidget(map_);
        connect(map_, &MapView::mapActivated, this, [this] { env_.table->setMapViewModel(env_.map); });
        // The table's map model is cleared only while it is still this window's, so a model that
        // was set in the meantime by someone else stays.
        connect(map_, &MapView::mapDeactivated, this, [this] {
            if (env_.table->mapViewModel() == env_.map) env_.table->setMapViewModel(nullptr);
        });
        // Stays hidden until layoutSplit finds that the map is presented and there is room for
        // both sides.
        map_->hide();
        // QSplitter emits this when the handle is moved, not for setSizes, so the remembered width
        // is the one the user dragged to, and layoutSplit can apply it without feeding back into
        // it.
        connect(splitter_, &QSplitter::splitterMoved, this, [this](int pos) {
            mapSplitLeftWidth_ = layout::clampedMapSplitLeftWidth(splitter_->width(), pos);
        });
    }
    content_->addWidget(splitHost_);
    setCentralWidget(content_);

    // Toolbar.
    auto* toolbar = addToolBar(QStringLiteral("Toolbar"));
    toolbar->setObjectName(QStringLiteral("mainToolbar"));
    toolbar->setMovable(false);
    toolbar->setFloatable(false);
    toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // Hides the toolbar's entry in the window's context menu, through which the user could
    // otherwise switch the toolbar off.
    toolbar->toggleViewAction()->setVisible(false);
    auto* spacer = new QWidget(toolbar);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar->addWidget(spacer);
    rules_ = new QToolButton(toolbar);
    rules_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    rules_->setAutoRaise(true);
    toolbar->addWidget(rules_);
    connect(rules_, &QToolButton::clicked, this, [this] {
        // The mode is read again at the click, so the tab that opens belongs to the current mode
        // even if no notification announced a change.
        refreshConnectionMode();
        if (env_.openRulesWindow) env_.openRulesWindow(viewmodels::rulesButtonLook(modeButton_->mode()).tab);
    });
    mapButton_ = new QToolButton(toolbar);
    mapButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    mapButton_->setAutoRaise(true);
    mapButton_->setCheckable(true);
    mapButton_->setText(QStringLiteral("Map"));
    mapButton_->setIcon(symbolIcon(QStringLiteral("map.fill")));
    mapButton_->setToolTip(QStringLiteral("Toggle map view"));
    toolbar->addWidget(mapButton_);
    // A checkable button has already flipped its check mark when clicked arrives; setShowingMap
    // then sets it again from what is really shown.
    connect(mapButton_, &QToolButton::clicked, this, [this] { toggleMapView(); });
    auto* gap = new QWidget(toolbar);
    gap->setFixedWidth(8);
    toolbar->addWidget(gap);
    modeButton_ = new ConnectionModeButton(toolbar);
    toolbar->addWidget(modeButton_);
    connect(modeButton_, &QAbstractButton::clicked, this, [this] {
        refreshConnectionMode();
        if (env_.showConnectionModePopover) env_.showConnectionModePopover(modeButton_);
    });
    auto* trailing = new QWidget(toolbar);
    trailing->setFixedWidth(6);
    toolbar->addWidget(trailing);

    // The View menu, including its Map entry, exists only when a traffic panel can be opened.
    // Without it the menu bar may be empty, which the F10 handler below allows for.
    if (env_.showTrafficPanel) {
        QMenu* view = menuBar()->addMenu(QStringLiteral("&View"));
        view->addAction(QStringLiteral("Traffic"), this, [this] { env_.showTrafficPanel(); });
        view->addAction(QStringLiteral("Map"), this, [this] { toggleMapView(); });
    }

    // F10 opens the menu bar, as on other desktops' programs.
    connect(new QShortcut(QKeySequence(Qt::Key_F10), this), &QShortcut::activated, this, [this] {
        const auto menus = menuBar()->actions();
        if (menus.isEmpty()) return;
        menuBar()->setFocus(Qt::MenuBarFocusReason);
        menuBar()->setActiveAction(menus.first());
    });

    // Clear all.
    connect(&table, &viewmodels::FlowListViewModel::showingClearAllConfirmationChanged, this, [this] {
        if (env_.table->showingClearAllConfirmation()) showClearAllConfirmation();
    });
    connect(&table, &viewmodels::FlowListViewModel::showingClearAllErrorChanged, this, [this] {
        if (env_.table->showingClearAllError()) showClearAllError();
    });
    connect(&table, &viewmodels::FlowListViewModel::tableItemsChanged, this, &MainWindow::refreshContent);

    // Menus and settings.
    QPointer<MainWindow> self(this);
    // The callbacks hold the window through a QPointer and do nothing once it is destroyed, so a
    // late notification can't reach a dead object. The handlers get the window as a parameter and
    // need no capture of their own.
    auto observe = [this, self](std::string_view name, std::function<void(MainWindow&)> fn) {
        observers_.push_back(env_.center->addObserver(name, [self, fn](const cg::Notification&) {
            if (self) fn(*self);
        }));
    };
    observe(cg::notifications::ShowBlockListFromMenuNotification, [](MainWindow& w) {
        if (w.env_.openRulesWindow) w.env_.openRulesWindow(viewmodels::RuleListTab::blockList);
    });
    observe(cg::notifications::ShowAllowListFromMenuNotification, [](MainWindow& w) {
        if (w.env_.openRulesWindow) w.env_.openRulesWindow(viewmodels::RuleListTab::allowList);
    });
    observe(cg::notifications::ShowInteractiveConnectionDecisionsFromMenuNotification, [](MainWindow& w) {
        if (w.env_.openRulesWindow) w.env_.openRulesWindow(viewmodels::RuleListTab::decisions);
    });
    observe(cg::notifications::ToggleMapViewFromMenuNotification, [](MainWindow& w) { w.toggleMapView(); });
    observe(cg::notifications::ConnectionPolicyDataIsUpdatedFromMainApp, [](MainWindow& w) { w.refreshConnectionMode(); });
    // An import can replace settings the window has already read, so the mode, the map state and
    // the table's settings are all fetched afresh.
    observe(cg::notifications::ConfigurationDidImportNotification, [](MainWindow& w) {
        w.refreshConnectionMode();
        if (w.env_.mapViewIsOpenNow) w.setShowingMap(w.env_.mapViewIsOpenNow());
        w.env_.table->reloadSettings();
    });
    // Policies are read again when the application becomes active, and for a single app when it
    // launches; without a policy store neither connection is made.
    if (env_.policies) {
        connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive && env_.policies) env_.policies->refreshAll();
        });
        if (env_.runningPrograms) {
            connect(env_.runningPrograms, &services::RunningProcessMonitor::appLaunched, this, [this](const QString& appPath) {
                if (env_.policies) env_.policies->refresh(appPath.toStdString());
            });
        }
    }
    if (env_.observeHealth) {
        // The returned function ends the observation; the destructor calls it.
        stopHealthObservation_ = env_.observeHealth([self] {
            if (self) self->refreshHealth();
        });
    }

    refreshConnectionMode();
    // The window isn't visible yet, so the stored map state takes the branch without animation. It
    // must come before the minimum and the initial size, as both depend on whether the map shows.
    setShowingMap(env_.mapViewIsOpen);
    refreshContent();
    setMinimumSize(minimumWidthFor(isShowingMap()), 450);
    // A larger desktop font widens the rows' texts; the window opens as much wider.
    const double grown = std::max(1.0, activity_fonts::desktopScale());
    resize(static_cast<int>(isShowingMap() ? layout::defaultMapWindowWidth : 570 * grown), 680);
}

// Stops what could still call into the window, then takes its map model out of the table, unless
// another one has been set there.
MainWindow::~MainWindow() {
    if (animationFrame_) animationFrame_->cancel();
    if (stopHealthObservation_) stopHealthObservation_();
    if (env_.table && env_.table->mapViewModel() == env_.map) env_.table->setMapViewModel(nullptr);
}

// Reads the mode once and updates both buttons from it, so they can't disagree. Without a mode
// source it counts as allowAll.
void MainWindow::refreshConnectionMode() {
    const auto mode = env_.mode ? env_.mode() : cg::ConnectionHandlingMode::allowAll;
    modeButton_->setMode(mode);
    const auto look = viewmodels::rulesButtonLook(mode);
    rules_->setText(look.title);
    rules_->setIcon(symbolIcon(look.symbol));
    rules_->setToolTip(look.help);
}

// A change of health can come with a change of readiness, so the choice between the loading page
// and the split is made again too.
void MainWindow::refreshHealth() {
    panel_->setHealth(env_.health ? env_.health() : cg::NetworkExtensionHealth::notApplicable);
    refreshContent();
}

void MainWindow::refreshContent() {
    // Without a readiness callback the filter counts as ready, and the loading page never appears.
    const bool ready = !env_.isExtensionReady || env_.isExtensionReady();
    content_->setCurrentWidget(ready || !env_.table->tableItems().empty() ? splitHost_ : loading_);
}

void MainWindow::toggleMapView() { setShowingMap(!isShowingMap()); }

// The wish and what can be shown are kept apart: without a map the button is unchecked and
// disabled, yet a changed wish is still stored. A call that alters nothing on screen returns
// before the transition is touched.
void MainWindow::setShowingMap(bool on) {
    const bool changed = on != isShowingMap();
    const bool showing = on && map_ != nullptr;
    mapButton_->setChecked(showing);
    mapButton_->setEnabled(map_ != nullptr);
    if (changed && env_.storeMapViewIsOpen) env_.storeMapViewIsOpen(on);
    if (!map_ || showing == isShowingMap()) return;
    // Each opening starts from the default division, not from the width dragged to last time.
    if (showing) mapSplitLeftWidth_.reset();
    const QRect area = screenArea();
    const double target = layout::targetWindowWidth(showing, area.isValid() ? std::optional<double>(area.width()) : std::nullopt);
    const auto id = transition_.begin(showing, isVisible() ? std::optional<double>(width()) : std::nullopt, target);
    // Applies the layout width of the transition just begun, before the window itself starts to
    // change size.
    layoutSplit();
    if (!id) {
        // No window on screen yet: the layout switches at once, without animation.
        setMinimumWidth(minimumWidthFor(showing));
        resize(static_cast<int>(showing ? std::max<double>(width(), target) : width()), height());
        return;
    }
    QPointer<MainWindow> self(this);
    const int transition = *id;
    // Resizing waits for the next turn of the main queue, so the window may be gone by then; the
    // guard is checked there and again when the sizing is done. The id travels along so that
    // finish is told which transition ended.
    cg::platform::mainQueue()->async([self, transition] {
        if (!self) return;
        self->applyWindowSizing([self, transition] {
            if (!self) return;
            self->transition_.finish(transition);
            self->layoutSplit();
        });
    });
}

// Brings the window to the width its layout wants and then calls done: at once if the width is
// already right, otherwise after the last animation frame. Callers must cope with both.
void MainWindow::applyWindowSizing(std::function<void()> done) {
    const bool showing = isShowingMap();
    const QRect available = screenArea();
    int target = static_cast<int>(
        layout::targetWindowWidth(showing, available.isValid() ? std::optional<double>(available.width()) : std::nullopt));
    // The map is room added beside the table: a window already wider keeps its width.
    if (showing) target = std::max(target, width());
    const int minimum = minimumWidthFor(showing);
    // A larger minimum would resize the window at once; it is set when the window has grown.
    setMinimumWidth(std::min(minimum, width()));
    const QRect from = geometry();
    if (std::abs(target - from.width()) <= 1) {
        setMinimumWidth(minimum);
        if (done) done();
        return;
    }
    int x = from.x();
    // Moves the window left as far as its new right edge would pass the screen's. On a screen from
    // 0 to 1920, a window at 1200 that grows to 1000 moves to 920.
    if (available.isValid() && x + target > available.x() + available.width()) x = available.x() + available.width() - target;
    // A new animation replaces the running one and starts from the geometry reached so far, so the
    // window doesn't jump; the replaced animation's done isn't called.
    if (animationFrame_) animationFrame_->cancel();
    animation_ = WidthAnimation{from.x(), from.width(), x, target, env_.clock->now(), std::move(done)};
    animationFrame();
}

int MainWindow::minimumWidthFor(bool showingMap) const {
    const QRect area = screenArea();
    return static_cast<int>(layout::minimumWindowWidth(showingMap, area.isValid() ? std::optional<double>(area.width()) : std::nullopt));
}

QRect MainWindow::screenArea() const {
    if (env_.availableScreenArea) return env_.availableScreenArea();
    return screen() ? screen()->availableGeometry() : QRect();
}

// Sets the geometry for the present moment and schedules the next frame until 250 ms have passed.
// Progress comes from the clock, not from a count of frames, so late frames make the motion
// coarser but not longer. From 600 to 1000 pixels, a quarter of the time gives an eased 0.125 and
// a width of 650, and half the time gives 800.
void MainWindow::animationFrame() {
    animationFrame_.reset();
    if (!animation_) return;
    constexpr auto kDuration = std::chrono::milliseconds(250);
    const double t = std::clamp(std::chrono::duration<double>(env_.clock->now() - animation_->start) / kDuration, 0.0, 1.0);
    const double eased = QEasingCurve(QEasingCurve::InOutQuad).valueForProgress(t);
    const auto mix = [eased](int a, int b) { return static_cast<int>(std::lround(a + (b - a) * eased)); };
    // The vertical position and the height are taken from the window as it is now, so the
    // animation doesn't undo a change to them.
    setGeometry(mix(animation_->fromX, animation_->toX), geometry().y(), mix(animation_->fromWidth, animation_->toWidth), height());
    if (t < 1) {
        QPointer<MainWindow> self(this);
        animationFrame_ = cg::platform::mainQueue()->asyncAfter(std::chrono::milliseconds(16), [self] {
            if (self) self->animationFrame();
        });
        return;
    }
    // The callback is moved out and the animation cleared before it runs, so done finds no
    // animation in progress and may start another.
    auto done = std::move(animation_->done);
    animation_.reset();
    setMinimumWidth(minimumWidthFor(isShowingMap()));
    if (done) done();
}

// Places the splitter by hand and decides whether the map has room. It can be called at any time,
// and runs on resizing, on showing and at both ends of a map transition.
void MainWindow::layoutSplit() {
    if (!map_) {
        splitter_->setGeometry(splitHost_->rect());
        return;
    }
    // During a transition this can differ from the host's width; what reaches past the host is cut
    // off.
    const double w = transition_.layoutWidth(splitHost_->width());
    splitter_->setGeometry(0, 0, static_cast<int>(w), splitHost_->height());
    const bool split = layout::showsSplit(transition_.isMapPresented(), w, splitHost_->height());
    map_->setVisible(split);
    if (!split) return;
    const int left = static_cast<int>(layout::clampedMapSplitLeftWidth(w, mapSplitLeftWidth_));
    // One pixel goes to the splitter handle: with a width of 1200 and a left side of 500, the map
    // gets 699. The lower bound of 0 keeps a very narrow window from yielding a negative size.
    splitter_->setSizes({left, std::max(0, static_cast<int>(w) - left - 1)});
}

// The map is opened before the selection is posted, so the regions are announced to a map that is
// already being shown.
void MainWindow::showInMap(const std::vector<std::string>& regionCodes) {
    if (!isShowingMap()) setShowingMap(true);
    nlohmann::json codes = nlohmann::json::array();
    for (const auto& code : regionCodes) codes.push_back(code);
    env_.center->post(cg::notifications::MapSelectionChangedNotification, {}, {{"selectedRegionCodes", codes}});
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    layoutSplit();
}

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    layoutSplit();
    // Being shown again without a hideEvent that counted, as after minimizing, stops here, so
    // onAppear and onDisappear stay paired.
    if (appeared_) return;
    appeared_ = true;
    // Shown: the window takes its minimum and the width of its layout, unless a map change is
    // already resizing it.
    if (!transition_.pinnedContentWidth() && !animation_) applyWindowSizing(nullptr);
    refreshConnectionMode();
    if (env_.onAppear) env_.onAppear();
    // A request that failed while no main window was open set the flag with nobody to see it;
    // left set, every later failure of the run was an equal value and said nothing either.
    if (env_.table->showingClearAllError()) showClearAllError();
}

void MainWindow::hideEvent(QHideEvent* event) {
    QMainWindow::hideEvent(event);
    // A minimized window still counts as present, so neither the flag nor the callback changes.
    if (!appeared_ || isMinimized()) return;
    appeared_ = false;
    if (env_.onDisappear) env_.onDisappear();
}

// Does nothing while another clear-all alert is open. Cancel is both the default and the escape
// button, so Return or Escape on the fresh alert deletes nothing.
void MainWindow::showClearAllConfirmation() {
    if (alert_) return;
    auto* box = makeAlert(QStringLiteral("Clear All Network Activity?"),
                          QStringLiteral("Permanently delete all recorded activity? Your rules and settings will be kept."), this);
    QPushButton* cancel = box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    QPushButton* clear = box->addButton(QStringLiteral("Clear All"), QMessageBox::DestructiveRole);
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    QPointer<viewmodels::FlowListViewModel> table(env_.table);
    connect(clear, &QPushButton::clicked, this, [table] {
        if (table) table->clearAllActivity();
    });
    // However the box is closed, the flag goes back to false; otherwise the next request would set
    // an equal value and no signal would open the alert.
    connect(box, &QMessageBox::finished, this, [table] {
        if (table) table->setShowingClearAllConfirmation(false);
    });
    alert_ = box;
    box->open();
}

// Kept in a pointer of its own, apart from the clear-all alerts, so it is shown even while one of
// those is open.
void MainWindow::showChangeNotSaved(const QString& message) {
    auto* box = makeAlert(QStringLiteral("Couldn't Save the Change"), message, this);
    box->setObjectName(QStringLiteral("changeNotSaved"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setDefaultButton(box->addButton(QMessageBox::Ok));
    notSavedAlert_ = box;
    box->open();
}

void MainWindow::showClearAllError() {
    // Only an error box already open holds back a second one. An open confirmation doesn't, so the
    // failure is still reported; the object name tells the two apart.
    if (alert_ && alert_->objectName() == QLatin1String("clearAllError")) return;
    auto* box = makeAlert(QStringLiteral("Couldn't Clear Network Activity"),
                          QStringLiteral("The filter service couldn't confirm that the activity was cleared. Make sure "
                                         "Brenvik's filter service is running and up to date, then try again."),
                          this);
    box->setObjectName(QStringLiteral("clearAllError"));
    QPushButton* ok = box->addButton(QStringLiteral("OK"), QMessageBox::RejectRole);
    box->setDefaultButton(ok);
    box->setEscapeButton(ok);
    QPointer<viewmodels::FlowListViewModel> table(env_.table);
    connect(box, &QMessageBox::finished, this, [table] {
        if (table) table->setShowingClearAllError(false);
    });
    alert_ = box;
    box->open();
}

}  // namespace brenvik::views
