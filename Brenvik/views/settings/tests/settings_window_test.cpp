// The settings window over private stores: every change reaches its store (the settings file
// shared with the filter host, the preferences, the autostart entry) and is still there for a
// fresh service over the same files, as after a restart; tabs follow the menu's notifications;
// every tab grabbed in both appearances.

#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>

#include <QCheckBox>
#include <QLabel>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <functional>

#include "foundation/app_config.h"
#include "foundation/app_utility_service.h"
#include "foundation/notification_names.h"
#include "platform/defaults.h"
#include "qt_test_support.h"
#include "render_for_review.h"
#include "rule_services_fixture.h"
#include "temp_dir.h"
#include "views/settings/connection_mode_controls.h"
#include "views/settings/settings_window.h"

namespace brenvik::views {
namespace {

namespace n = cg::notifications;
using Mode = cg::ConnectionHandlingMode;
using viewmodels::SettingsTab;

class SettingsWindowTest : public ::testing::Test {
protected:
    SettingsWindowTest() {
        store = std::make_shared<cg::platform::DefaultsStore>(rules.dir / "defaults.json");
        config = std::make_unique<cg::AppConfig>(store);
        cg::AppUtilityService::Dependencies deps;
        deps.setLaunchAtLoginPreference = [this](bool on) { config->setLaunchAtLogin(on); };
        deps.local = rules.center;
        utility = std::make_unique<cg::AppUtilityService>(deps);
        utility->configureLaunchAtLogin(false);
    }

    std::shared_ptr<viewmodels::ConnectionModeSettingsModel> modeModel() {
        return std::make_shared<viewmodels::ConnectionModeSettingsModel>(
            viewmodels::ConnectionModeSettingsModel::Services{rules.settings.get(), rules.policy.get(), rules.center});
    }
    std::shared_ptr<viewmodels::GeneralSettingsModel> generalModel() {
        viewmodels::GeneralSettingsModel::Services s;
        s.config = config.get();
        s.utility = utility.get();
        s.setHideDockIcon = [this](bool on) {
            config->setHideDockIcon(on);
            dockCalls.push_back(on);
            rules.center->post(n::GeneralSettingsDidChangeNotification);
        };
        s.setShowStatusInMenuBar = [this](bool on) {
            config->setShowStatusInMenuBar(on);
            rules.center->post(n::GeneralSettingsDidChangeNotification);
        };
        s.center = rules.center;
        return std::make_shared<viewmodels::GeneralSettingsModel>(std::move(s));
    }
    std::shared_ptr<viewmodels::PrivacySettingsModel> privacyModel() {
        return std::make_shared<viewmodels::PrivacySettingsModel>(
            viewmodels::PrivacySettingsModel::Services{config.get(), rules.center});
    }
    SettingsWindow* window(bool filterReady = true) {
        SettingsWindow::Tabs tabs;
        tabs.window = std::make_shared<viewmodels::SettingsWindowModel>(viewmodels::SettingsWindowModel::Services{
            rules.center, [filterReady] { return filterReady; }, {}});
        tabs.general = generalModel();
        tabs.connectionMode = modeModel();
        tabs.privacy = privacyModel();
        tabs.openURL = [this](const QString& url) { opened.push_back(url); };
        return new SettingsWindow(std::move(tabs));
    }
    // The settings file read by a service that starts afresh, as the app or the filter host
    // does after a restart.
    std::unique_ptr<cg::AppSettingService> restartedSettings() {
        return std::make_unique<cg::AppSettingService>(*rules.encryption, cg::NotificationCenter::create(), nullptr);
    }

    testing::VirtualMainQueue time;
    testing::RuleServicesFixture rules;
    std::shared_ptr<cg::platform::DefaultsStore> store;
    std::unique_ptr<cg::AppConfig> config;
    std::unique_ptr<cg::AppUtilityService> utility;
    std::vector<bool> dockCalls;
    std::vector<QString> opened;
};

// A Tab press could not be followed: Fusion marks the focus with a faint wash of the highlight
// colour, invisible on the light palette, and on the dark one the focused tab looked selected.
TEST_F(SettingsWindowTest, KeyboardFocusShowsAsARingNotAFill) {
    for (const auto appearance : {testing::Appearance::light, testing::Appearance::dark}) {
        SCOPED_TRACE(appearance == testing::Appearance::dark ? "dark" : "light");
        testing::setAppearance(appearance);
        std::unique_ptr<SettingsWindow> w(window());
        w->show();
        QApplication::setActiveWindow(w.get());
        QToolButton* focused = w->tabButton(SettingsTab::privacy);
        QToolButton* plain = w->tabButton(SettingsTab::mcp);
        QToolButton* selected = w->tabButton(SettingsTab::general);
        w->tabButton(SettingsTab::connectionMode)->setFocus();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        ASSERT_EQ(QApplication::focusWidget(), focused);
        const QImage shot = w->grab().toImage();
        const QColor ring = QApplication::palette().color(QPalette::Highlight);
        auto at = [&](QToolButton* b, QPoint p) { return QColor(shot.pixel(b->mapTo(w.get(), p))); };
        auto distance = [](const QColor& a, const QColor& b) {
            return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
        };
        // The ring: highlight-coloured pixels along the focused tab's edge, none on the others'.
        auto ringPixels = [&](QToolButton* b) {
            int count = 0;
            for (int x = 0; x < b->width(); ++x) {
                for (int y : {1, 2, 3, b->height() - 4, b->height() - 3, b->height() - 2}) {
                    if (distance(at(b, QPoint(x, y)), ring) < 60) ++count;
                }
            }
            return count;
        };
        EXPECT_GE(ringPixels(focused), focused->width());
        EXPECT_EQ(ringPixels(plain), 0);
        // Inside the ring the focused tab is filled as an unselected one, unlike the selected tab.
        const QPoint inside(6, focused->height() / 2);
        EXPECT_LT(distance(at(focused, inside), at(plain, inside)), 12);
        EXPECT_GT(distance(at(selected, inside), at(focused, inside)), 12);
    }
    testing::setAppearance(testing::Appearance::light);
}

TEST_F(SettingsWindowTest, EveryTabRendersAndTheMenuNotificationsPickTheirTab) {
    for (const auto tab : viewmodels::SettingsTabs::allCases) {
        const auto name = QStringLiteral("settings-") + viewmodels::SettingsTabs::label(tab).toLower().replace(' ', '-');
        testing::renderInBothAppearances(
            name,
            [&]() -> QWidget* {
                auto* w = window();
                w->model().setSelectedTab(tab);
                return w;
            },
            [&](QWidget& widget) {
                auto& w = static_cast<SettingsWindow&>(widget);
                EXPECT_EQ(w.currentIndex(), static_cast<int>(tab));
                EXPECT_TRUE(w.tabButton(tab)->isChecked());
                // 420 wide; at a larger font the tab bar's titles were cut, and it widens for them.
                if (QApplication::font().pointSizeF() <= 10) { EXPECT_EQ(w.width(), 420); }
                EXPECT_EQ(w.tabButton(tab)->text(), viewmodels::SettingsTabs::label(tab));
                // A tall tab made the window taller than the screen; it scrolls inside it now.
                const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
                EXPECT_LE(w.height(), area.height() - 40);
                const QWidget* content = w.tabContent(tab);
                EXPECT_GE(content->height(), content->minimumSizeHint().height()) << "squeezed instead of scrolled";
            });
    }

    std::unique_ptr<SettingsWindow> w(window());
    EXPECT_EQ(w->model().selectedTab(), SettingsTab::general) << "the first opening shows General";
    w->tabButton(SettingsTab::privacy)->click();
    EXPECT_EQ(w->currentIndex(), static_cast<int>(SettingsTab::privacy));
    rules.center->post(n::ShowConnectionModeSettingsFromMenuNotification);
    EXPECT_EQ(w->currentIndex(), static_cast<int>(SettingsTab::connectionMode));
    rules.center->post(n::ShowMCPSettingsNotification);
    EXPECT_EQ(w->model().selectedTab(), SettingsTab::mcp);

    // The window follows the height of the tab shown; its width stays.
    w->model().setSelectedTab(SettingsTab::mcp);
    const int shortHeight = w->height();
    w->model().setSelectedTab(SettingsTab::general);
    EXPECT_GT(w->height(), shortHeight);
    EXPECT_EQ(w->width(), 420);
}

// More Apps on a screen with room for it shows whole: the window left the tab 2 px short (the
// divider under the tab bar counted as 1 px of its 3), so it scrolled, and its scroll bar took
// the width "Google Play" needed, which ended in an ellipsis. At a font too large for the
// screen the tab scrolls, and each store name still shows whole, shrunk to no less than 80 %.
TEST_F(SettingsWindowTest, MoreAppsStoreNamesShowWholeWithAndWithoutAScrollBar) {
    const QFont standard = QApplication::font();
    for (const double points : {10.0, 20.0}) {
        SCOPED_TRACE(points);
        QFont font = standard;
        font.setPointSizeF(points);
        QApplication::setFont(font);
        std::unique_ptr<SettingsWindow> w(window());
        w->model().setSelectedTab(SettingsTab::moreApps);
        w->show();
        QApplication::processEvents();
        QWidget* page = w->tabContent(SettingsTab::moreApps);
        const auto* scroll = qobject_cast<const QScrollArea*>(page->parentWidget()->parentWidget());
        ASSERT_TRUE(scroll);
        EXPECT_EQ(scroll->verticalScrollBar()->isVisible(), points > 10);
        int stores = 0;
        for (const auto* label : page->findChildren<QLabel*>()) {
            if (!label->text().endsWith(QStringLiteral("\u2197")) || label->text().startsWith(QStringLiteral("Open"))) continue;
            ++stores;
            SCOPED_TRACE(label->text().toStdString());
            EXPECT_GE(label->width(), label->sizeHint().width()) << "narrower than its text at 80 %";
        }
        EXPECT_EQ(stores, 5);
        testing::expectTextsFit(*w, QStringLiteral("settings-more-apps"));
    }
    QApplication::setFont(standard);
}

// A tab the screen has room for shows without a scroll bar at any font size. The scroll area
// showed one whenever a line of the tab wrapped at 1 px less than the tab's width, and the bar
// then took the width that made the tab fit.
TEST_F(SettingsWindowTest, TabsTheScreenHasRoomForShowNoScrollBarAtAnyFontSize) {
    const QFont standard = QApplication::font();
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    for (double points = 9; points <= 12.5; points += 0.25) {
        QFont font = standard;
        font.setPointSizeF(points);
        QApplication::setFont(font);
        for (const auto tab : viewmodels::SettingsTabs::allCases) {
            SCOPED_TRACE(QStringLiteral("%1 at %2 pt").arg(viewmodels::SettingsTabs::label(tab)).arg(points).toStdString());
            std::unique_ptr<SettingsWindow> w(window());
            w->model().setSelectedTab(tab);
            w->show();
            QApplication::processEvents();
            if (w->height() >= area.height() - 40) continue;  // as high as the screen allows: it may scroll
            const auto* scroll = qobject_cast<const QScrollArea*>(w->tabContent(tab)->parentWidget()->parentWidget());
            ASSERT_TRUE(scroll);
            EXPECT_FALSE(scroll->verticalScrollBar()->isVisible());
        }
    }
    QApplication::setFont(standard);
}

TEST_F(SettingsWindowTest, WithoutAReadyFilterHostEveryControlIsDisabledButShown) {
    std::unique_ptr<SettingsWindow> w(window(false));
    for (const auto tab : viewmodels::SettingsTabs::allCases) {
        SCOPED_TRACE(viewmodels::SettingsTabs::label(tab).toStdString());
        EXPECT_FALSE(w->tabContent(tab)->isEnabled());
    }
    auto* general = static_cast<GeneralSettingsView*>(w->tabContent(SettingsTab::general));
    EXPECT_FALSE(general->launchAtLoginCheckbox()->isEnabled());
    EXPECT_TRUE(w->tabButton(SettingsTab::privacy)->isEnabled()) << "tabs can still be looked at";
}

TEST_F(SettingsWindowTest, ConnectionModeChangesReachTheSettingsFileAndSurviveARestart) {
    auto model = modeModel();
    ConnectionModeSettingsView tab(model);
    tab.resize(420, tab.sizeHint().height());
    tab.show();
    ASSERT_EQ(model->mode(), Mode::allowAll);
    EXPECT_FALSE(tab.dnsTrafficCheckbox()->isEnabled()) << "exemptions do not apply in Allow All";
    EXPECT_TRUE(tab.exemptionsSection()->isVisible()) << "the tab always shows them";
    EXPECT_EQ(tab.appleProgramsCaption()->text(), "Applies to Require Approval and Block All modes.");

    // A click on the row's caption selects the mode, as one on its button does.
    auto* captionOfBlockAll = tab.modeRow(Mode::blockAll)->findChildren<QLabel*>().last();
    QTest::mouseClick(captionOfBlockAll, Qt::LeftButton);
    EXPECT_EQ(rules.policy->mode(), Mode::blockAll);
    EXPECT_TRUE(tab.modeButton(Mode::blockAll)->isChecked());
    EXPECT_TRUE(tab.dnsTrafficCheckbox()->isEnabled());
    EXPECT_EQ(tab.dnsTrafficCaption()->text(), "Allow outbound UDP port 53 DNS traffic even when Block All is enabled.");

    tab.dnsTrafficCheckbox()->click();
    EXPECT_FALSE(rules.policy->allowDNSTraffic());
    QTest::mouseClick(tab.modeButton(Mode::askUnknown), Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(tab.dnsTrafficCaption()->text(), "Allow outbound UDP port 53 DNS traffic without asking for approval.");
    EXPECT_FALSE(tab.dnsTrafficCheckbox()->isChecked()) << "switching modes leaves the exemptions as they were";

    auto restarted = restartedSettings();
    EXPECT_EQ(restarted->connectionHandlingMode(), Mode::askUnknown);
    EXPECT_FALSE(restarted->allowDNSTraffic());
    EXPECT_TRUE(restarted->allowApplePrograms());

    tab.appleProgramsCheckbox()->click();
    EXPECT_FALSE(rules.policy->allowApplePrograms());
    EXPECT_FALSE(restartedSettings()->allowApplePrograms());
}

TEST_F(SettingsWindowTest, PopoverHidesExemptionsInAllowAllAndFollowsChangesMadeElsewhere) {
    testing::renderInBothAppearances("connection-mode-popover", [&]() -> QWidget* { return new ConnectionModePopoverView(modeModel()); },
                                     [](QWidget& w) {
                                         // 360 wide; a larger font widens it for its longest check box title.
                                         if (QApplication::font().pointSizeF() <= 10) { EXPECT_EQ(w.width(), 360); }
                                     });
    ConnectionModePopoverView popover(modeModel());
    popover.show();
    EXPECT_FALSE(popover.exemptionsSection()->isVisible());
    rules.policy->setMode(Mode::blockAll);  // as an automation tool would
    time.runAll();
    EXPECT_TRUE(popover.modeButton(Mode::blockAll)->isChecked());
    EXPECT_TRUE(popover.exemptionsSection()->isVisible());
    EXPECT_TRUE(popover.appleProgramsCheckbox()->isEnabled());
    testing::renderInBothAppearances("connection-mode-popover-block-all", [&]() -> QWidget* { return new ConnectionModePopoverView(modeModel()); });
}

// Once Require Approval was chosen in the open popover, its two check boxes appeared and the
// popup kept its height: every mode description lost its last line.
TEST_F(SettingsWindowTest, TheToolbarPopoverShowsEveryTextWholeInEachModeAndAfterSwitching) {
    QWidget toolbar;
    toolbar.resize(400, 40);
    toolbar.show();
    const struct {
        const char* name;
        Mode mode;
    } modes[] = {{"allow-all", Mode::allowAll}, {"block-all", Mode::blockAll}, {"require-approval", Mode::askUnknown}};
    for (const auto& m : modes) {
        SCOPED_TRACE(m.name);
        rules.policy->setMode(m.mode);
        time.runAll();
        testing::renderInBothAppearances(QStringLiteral("connection-mode-popup-%1").arg(m.name), [&]() -> QWidget* {
            return ConnectionModePopoverView::present(toolbar, modeModel());
        });
    }
    for (const auto& to : modes) {
        SCOPED_TRACE(to.name);
        rules.policy->setMode(Mode::allowAll);
        time.runAll();
        std::unique_ptr<QWidget> popup(ConnectionModePopoverView::present(toolbar, modeModel()));
        QApplication::processEvents();
        auto* view = popup->findChild<ConnectionModePopoverView*>();
        ASSERT_TRUE(view);
        QTest::mouseClick(view->modeButton(to.mode), Qt::LeftButton, {}, QPoint(5, 5));
        for (int turn = 0; turn < 3; ++turn) {
            time.runAll();
            QApplication::processEvents();
        }
        EXPECT_EQ(view->exemptionsSection()->isVisible(), to.mode != Mode::allowAll);
        testing::expectTextsFit(*popup, QStringLiteral("connection-mode-popup-switched-to-%1").arg(to.name));
    }
}

// The capsule ends the main window's toolbar: in a window at the screen's right edge the popover,
// centred under it, ran past the screen and cut "Allow Programs from System Packages" (at 12 pt
// most, where the popover is widest for its font).
TEST_F(SettingsWindowTest, TheToolbarPopoverStaysOnTheScreen) {
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    const struct {
        const char* name;
        double points;
        Mode mode;
        QPoint capsule;  // top left of a 150 x 30 capsule on the screen
    } cases[] = {
        {"12 pt, capsule at the right edge", 12, Mode::blockAll, {area.right() + 1 - 150, area.top() + 40}},
        {"12 pt, capsule at the left edge", 12, Mode::blockAll, {area.left(), area.top() + 40}},
        {"standard font, capsule at the right edge", 10, Mode::allowAll, {area.right() + 1 - 150, area.top() + 40}},
        {"12 pt, capsule at the bottom right", 12, Mode::askUnknown, {area.right() + 1 - 150, area.bottom() + 1 - 30}},
    };
    const QFont standard = QApplication::font();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFont font = standard;
        font.setPointSizeF(c.points);
        QApplication::setFont(font);
        rules.policy->setMode(c.mode);
        time.runAll();
        QWidget capsule;
        capsule.setGeometry(QRect(c.capsule, QSize(150, 30)));
        capsule.show();
        std::unique_ptr<QWidget> popup(ConnectionModePopoverView::present(capsule, modeModel()));
        QApplication::processEvents();
        EXPECT_TRUE(area.contains(popup->frameGeometry()))
            << popup->frameGeometry().x() << "," << popup->frameGeometry().y() << " " << popup->width() << "x" << popup->height();
        testing::expectTextsFit(*popup, QStringLiteral("connection-mode-popup-on-screen"));
    }
    QApplication::setFont(standard);
}

TEST_F(SettingsWindowTest, GeneralSettingsReachThePreferencesAndTheAutostartEntry) {
    auto model = generalModel();
    GeneralSettingsView tab(model);
    tab.show();
    EXPECT_TRUE(tab.tile(0)->isSelected());
    EXPECT_FALSE(tab.arrowsCheckbox()->isEnabled()) << "arrows mean nothing for bars only";

    QTest::mouseClick(tab.tile(2), Qt::LeftButton);
    EXPECT_EQ(config->statusBarDisplayMode(), 2);
    EXPECT_TRUE(tab.tile(2)->isSelected());
    EXPECT_TRUE(tab.arrowsCheckbox()->isEnabled());
    tab.arrowsCheckbox()->click();
    tab.launchAtLoginCheckbox()->click();
    tab.hideDockIconCheckbox()->click();
    tab.backgroundCheckbox()->click();
    EXPECT_EQ(dockCalls, std::vector<bool>{true});

    const auto autostart = cg::AppUtilityService::autostartEntryPath();
    ASSERT_TRUE(std::filesystem::exists(autostart));
    std::ifstream entry(autostart);
    const std::string text((std::istreambuf_iterator<char>(entry)), {});
    EXPECT_NE(text.find("--launched-at-login"), std::string::npos);

    // A fresh store over the same file, as after a restart.
    cg::AppConfig restarted(std::make_shared<cg::platform::DefaultsStore>(rules.dir / "defaults.json"));
    EXPECT_EQ(restarted.statusBarDisplayMode(), 2);
    EXPECT_TRUE(restarted.showArrowsInMenuBar());
    EXPECT_TRUE(restarted.hideDockIcon());
    EXPECT_EQ(restarted.backgroundModeEnabled(), std::optional<bool>(true));
    EXPECT_TRUE(restarted.launchAtLogin());

    // The login item removed outside the app shows unchecked at the next reload.
    std::filesystem::remove(autostart);
    rules.center->post(n::GeneralSettingsDidChangeNotification);
    EXPECT_FALSE(tab.launchAtLoginCheckbox()->isChecked());

    // Off: tiles dimmed, still clickable.
    tab.showStatusCheckbox()->setChecked(true);
    tab.showStatusCheckbox()->click();
    EXPECT_FALSE(config->showStatusInMenuBar());
    QTest::mouseClick(tab.tile(1), Qt::LeftButton);
    EXPECT_EQ(config->statusBarDisplayMode(), 1);

    // A stored style outside 0…2 selects no tile and leaves the arrows enabled.
    config->setStatusBarDisplayMode(7);
    rules.center->post(n::ConfigurationDidImportNotification);
    for (const auto mode : viewmodels::GeneralSettingsModel::displayModes) EXPECT_FALSE(tab.tile(mode)->isSelected());
    EXPECT_TRUE(tab.arrowsCheckbox()->isEnabled());
}

// Mends: with the preferences file read-only a click showed the choice as made, while the
// file kept the old one and the next launch brought it back: each control shows the file.
TEST_F(SettingsWindowTest, ChoicesThePreferencesFileDoesNotTakeShowWhatItHolds) {
    const auto file = rules.dir / "defaults.json";
    const std::string stored = R"({"statusBarDisplayMode": 2, "showArrowsInMenuBar": false, "hideDockIcon": false, )"
                               R"("showStatusInMenuBar": true, "backgroundModeEnabled": true, "isUseCrashReport": true})";
    cg::testing::writeFile(file, stored);
    store = std::make_shared<cg::platform::DefaultsStore>(
        file, [](const std::filesystem::path&, std::string_view) { return std::make_error_code(std::errc::read_only_file_system); });
    config = std::make_unique<cg::AppConfig>(store);
    GeneralSettingsView general(generalModel());
    PrivacySettingsView privacy(privacyModel());
    general.show();
    privacy.show();

    struct Case {
        const char* control;
        std::function<void()> press;
        std::function<bool()> showsTheFile;
    };
    const std::vector<Case> cases{
        {"graph style", [&] { QTest::mouseClick(general.tile(1), Qt::LeftButton); },
         [&] { return general.tile(2)->isSelected() && !general.tile(1)->isSelected(); }},
        {"arrows", [&] { general.arrowsCheckbox()->click(); }, [&] { return !general.arrowsCheckbox()->isChecked(); }},
        {"taskbar entry", [&] { general.hideDockIconCheckbox()->click(); }, [&] { return !general.hideDockIconCheckbox()->isChecked(); }},
        {"tray status", [&] { general.showStatusCheckbox()->click(); }, [&] { return general.showStatusCheckbox()->isChecked(); }},
        {"background", [&] { general.backgroundCheckbox()->click(); }, [&] { return general.backgroundCheckbox()->isChecked(); }},
        {"crash reports", [&] { privacy.crashReportCheckbox()->click(); }, [&] { return privacy.crashReportCheckbox()->isChecked(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.control);
        ASSERT_TRUE(c.showsTheFile()) << "before";
        c.press();
        time.runAll();
        EXPECT_TRUE(c.showsTheFile());
        EXPECT_EQ(cg::testing::readFile(file), stored);
    }
}

// The tiles drew bars and rates made up inside the view; they draw the preview bandwidth model:
// the fixed lists on its scale, and no measured rates.
TEST_F(SettingsWindowTest, DisplayModeTilesDrawThePreviewBandwidthModel) {
    GeneralSettingsView tab(generalModel());
    const auto preview = viewmodels::GeneralSettingsModel::previewBandwidth();
    ASSERT_EQ(preview->statusBarActivityHeights().size(), 40u);
    EXPECT_EQ(preview->statusBarActivityHeights().back(), 10) << "the larger of the two lists' last heights";
    EXPECT_FALSE(preview->networkUsage());
    for (const auto mode : viewmodels::GeneralSettingsModel::displayModes) {
        SCOPED_TRACE(mode);
        const auto state = tab.tile(mode)->indicatorState();
        EXPECT_EQ(state.displayMode, mode);
        EXPECT_EQ(state.heights, preview->statusBarActivityHeights());
        EXPECT_EQ(state.maxValue, preview->chartMaxDisplayValue());
        EXPECT_EQ(state.upload, 0);
        EXPECT_EQ(state.download, 0);
    }
}

TEST_F(SettingsWindowTest, PrivacyChoiceIsStoredAtOnceWithTheRestartNote) {
    config->setIsUseCrashReport(true);
    auto model = privacyModel();
    PrivacySettingsView tab(model, [this](const QString& url) { opened.push_back(url); });
    tab.show();
    EXPECT_TRUE(tab.crashReportCheckbox()->isChecked());
    EXPECT_FALSE(tab.restartNote()->isVisible());

    tab.crashReportCheckbox()->click();
    EXPECT_EQ(config->isUseCrashReport(), std::optional<bool>(false));
    EXPECT_TRUE(tab.restartNote()->isVisible());
    tab.crashReportCheckbox()->click();
    EXPECT_EQ(config->isUseCrashReport(), std::optional<bool>(true));
    EXPECT_TRUE(tab.restartNote()->isVisible()) << "switching back keeps the note";

    // An import with the same value hides the note; one that changes it shows it again.
    rules.center->post(n::ConfigurationDidImportNotification);
    EXPECT_FALSE(tab.restartNote()->isVisible());
    config->setIsUseCrashReport(false);
    rules.center->post(n::ConfigurationDidImportNotification);
    EXPECT_FALSE(tab.crashReportCheckbox()->isChecked());
    EXPECT_TRUE(tab.restartNote()->isVisible());

    testing::renderInBothAppearances("settings-privacy-restart-note", [&]() -> QWidget* {
        auto* view = new PrivacySettingsView(privacyModel());
        view->model().setCrashReportEnabled(true);
        view->resize(420, view->sizeHint().height());
        return view;
    });
}

// The tab promised crash reports and usage analytics sent automatically; the app keeps crash
// reports on this computer and has no analytics, and the texts now say that.
TEST_F(SettingsWindowTest, PrivacyTextsSayReportsStayOnThisComputer) {
    PrivacySettingsView tab(privacyModel());
    QStringList texts{tab.crashReportCheckbox()->text()};
    for (auto* label : tab.findChildren<QLabel*>()) texts << label->text();
    const QString all = texts.join(QLatin1Char('\n'));
    EXPECT_FALSE(tab.crashReportCheckbox()->text().startsWith(QStringLiteral("Send"))) << tab.crashReportCheckbox()->text().toStdString();
    EXPECT_FALSE(all.contains(QStringLiteral("sending"), Qt::CaseInsensitive)) << all.toStdString();
    EXPECT_FALSE(all.contains(QStringLiteral("and usage analytics"))) << all.toStdString();
    EXPECT_TRUE(all.contains(QStringLiteral("on your computer"))) << all.toStdString();
    EXPECT_TRUE(all.contains(QStringLiteral("Nothing is sent anywhere"))) << all.toStdString();
}

// "No taskbar entry" promised the entry never shows, which is false on a desktop without a system
// tray (the box stays ticked and the entry stays): the caption says what happens there.
TEST_F(SettingsWindowTest, TheTaskbarEntryCaptionSaysWhatHappensWithoutATray) {
    GeneralSettingsView tab(generalModel());
    QStringList captions;
    for (auto* label : tab.hideDockIconCheckbox()->parentWidget()->findChildren<QLabel*>()) captions << label->text();
    const QString caption = captions.join(QLatin1Char(' '));
    EXPECT_TRUE(caption.contains(QStringLiteral("without a system tray the taskbar entry stays"))) << caption.toStdString();
    EXPECT_FALSE(caption.contains(QStringLiteral("never shows"))) << caption.toStdString();
}

// A graph-style tile with the keyboard on it drew a dashed rectangle, not the ring every other
// control shows; and its strip stayed white in the dark appearance, under light preview rates.
TEST_F(SettingsWindowTest, GraphStyleTilesShowTheFocusRingAndFollowTheAppearance) {
    for (auto appearance : {testing::Appearance::light, testing::Appearance::dark}) {
        SCOPED_TRACE(appearance == testing::Appearance::dark ? "dark" : "light");
        testing::setAppearance(appearance);
        GeneralSettingsView tab(generalModel());
        tab.show();
        QApplication::setActiveWindow(&tab);
        DisplayModeTile* tile = tab.tile(1);  // not the selected one
        const QImage plain = tile->grab().toImage();
        tab.tile(0)->setFocus(Qt::TabFocusReason);
        QTest::keyClick(tab.tile(0), Qt::Key_Tab);
        ASSERT_EQ(QApplication::focusWidget(), tile);
        const QImage focused = tile->grab().toImage();
        // Along the ring's top edge every pixel changed: a dashed line leaves every other run as it was.
        const QColor ring = QApplication::palette().color(QPalette::Highlight);
        int changed = 0, span = 0;
        for (int x = 14; x < tile->width() - 14; ++x, ++span) {
            bool near = false;
            for (int y = 2; y <= 5 && !near; ++y) {
                const QColor c(focused.pixel(x, y));
                near = c != QColor(plain.pixel(x, y)) && std::abs(c.hue() - ring.hue()) < 25 && c.saturation() > 60;
            }
            changed += near;
        }
        EXPECT_EQ(changed, span) << "a broken ring";
        // The strip (the panel the preview stands on) follows the appearance.
        const QColor strip(plain.pixel(6, 8));
        EXPECT_EQ(strip.lightness() < 128, appearance == testing::Appearance::dark) << strip.name().toStdString();
    }
    testing::setAppearance(testing::Appearance::light);
}

// A switch between light and dark while the settings window is open, on each tab.
TEST_F(SettingsWindowTest, EveryTabFollowsASwitchOfAppearance) {
    for (const auto tab : viewmodels::SettingsTabs::allCases) {
        const auto name = QStringLiteral("settings-switch-") + viewmodels::SettingsTabs::label(tab).toLower().replace(' ', '-');
        testing::expectFollowsAppearanceChange(name, [&]() -> QWidget* {
            auto* w = window();
            w->model().setSelectedTab(tab);
            return w;
        });
    }
}

}  // namespace
}  // namespace brenvik::views
