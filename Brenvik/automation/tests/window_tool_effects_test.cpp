// What open_window does besides its text: the window it asks for, the search it puts in the
// main table and the request it then posts to the main window.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "activity_world.h"
#include "approval_records.h"
#include "automation/command_router.h"
#include "foundation/app_config.h"
#include "foundation/notification_center.h"
#include "foundation/notification_names.h"
#include "services/advance_service.h"
#include "services/interactive_connection_alert_center.h"

namespace brenvik::automation {
namespace {

namespace names = cg::notifications;

// Each case clears the two recorders, sets the map and approval state, runs the tool, lets the
// main queue and its clock move on, and then compares the opened windows, the table's search and
// the posted notifications. The openers and observers are in place before the first call, since a
// notification reaches only those already registered.
TEST(WindowToolEffectsTest, OpenWindowOpensSearchesAndPostsTheRequest) {
    brenvik::testing::ActivityWorld world;
    AutomationCommandRouter::Environment environment;
    // The router shares the world's clock, so work it delays comes due when the test advances that
    // clock.
    environment.clock = world.main.clock();
    environment.flowList = [&world] { return world.model.get(); };
    AutomationCommandRouter router(environment);

    std::vector<std::string> opened, posted;
    auto& advance = services::AdvanceService::shared();
    advance.setWindowOpener([&opened](const QString& id) { opened.push_back(id.toStdString()); });
    // Settings open without an id, so a fixed word is recorded. Both openers write to one list,
    // and a case thus also shows that the other one was not used.
    advance.setSettingsOpener([&opened] { opened.emplace_back("settings"); });
    auto center = cg::NotificationCenter::defaultCenter();
    std::vector<cg::ObserverToken> tokens;
    // Only these seven names are watched: an empty expected list means that none of them was
    // posted.
    for (const auto name : {names::ShowBlockListFromMenuNotification, names::ShowAllowListFromMenuNotification,
                            names::ShowInteractiveConnectionDecisionsFromMenuNotification, names::ToggleMapViewFromMenuNotification,
                            names::ShowConnectionModeSettingsFromMenuNotification, names::ShowMCPSettingsNotification,
                            names::InteractiveConnectionAlertsShouldOpenNotification}) {
        // The name is captured by value because the callback outlives the loop's iteration.
        tokens.push_back(center->addObserver(name, [&posted, name](const cg::Notification&) { posted.emplace_back(name); }));
    }

    // The search carries over from case to case: the first one sets "firefox" and the others pass
    // none, so they expect it to be left alone.
    struct Case {
        std::string arguments;
        std::string search;  // the main table's search afterwards
        std::vector<std::string> posted;
        std::vector<std::string> opened = {"mainWindow"};
        // Whether the map was open before.
        bool mapOpen = false;
        // An app waits for approval.
        bool waiting = false;
    };
    auto& config = cg::AppConfig::shared();
    const bool mapWasOpen = config.mapViewIsOpen();
    auto& approvals = services::InteractiveConnectionAlertCenter::shared();
    const Case cases[] = {
        {R"({"window": "main", "search": "firefox"})", "firefox", {}},
        {R"({"window": "block_list"})", "firefox", {std::string(names::ShowBlockListFromMenuNotification)}},
        {R"({"window": "allow_list"})", "firefox", {std::string(names::ShowAllowListFromMenuNotification)}},
        {R"({"window": "decisions"})", "firefox", {std::string(names::ShowInteractiveConnectionDecisionsFromMenuNotification)}},
        // The map is shown, never closed when already open.
        {R"({"window": "map"})", "firefox", {std::string(names::ToggleMapViewFromMenuNotification)}},
        {R"({"window": "map"})", "firefox", {}, {"mainWindow"}, true},
        {R"({"window": "connection_mode_settings"})", "firefox", {std::string(names::ShowConnectionModeSettingsFromMenuNotification)},
         {"settings"}},
        {R"({"window": "mcp_settings"})", "firefox", {std::string(names::ShowMCPSettingsNotification)}, {"settings"}},
        // No approval window registered here: the centre asks for one by its notice.
        {R"({"window": "pending_approvals"})", "firefox", {std::string(names::InteractiveConnectionAlertsShouldOpenNotification)}, {},
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        opened.clear();
        posted.clear();
        // Set for each case because the request is a toggle: it is expected with the map closed,
        // and must stay out when the map is already open.
        config.setMapViewIsOpen(c.mapOpen);
        approvals.applySnapshot(c.waiting ? std::vector{brenvik::testing::waitingAlert("curl")} : std::vector<cg::InteractiveConnectionAlert>{},
                                c.waiting ? 1 : 0);
        // Stays false both when no answer comes and when the answer is a failure, so one check
        // covers the two.
        bool answered = false;
        router.execute("open_window", JSON::fromNlohmann(nlohmann::json::parse(c.arguments)),
                       ::automation::AutomationCaller(std::optional<std::string>("cli")),
                       [&answered](AutomationCallResponse made) { answered = made.materialized().ok; });
        world.main.runAll();
        // Moves the manual clock without real waiting, so that work due within 200 ms has run
        // before the comparisons.
        world.main.advance(std::chrono::milliseconds(200));
        EXPECT_TRUE(answered);
        EXPECT_EQ(opened, c.opened);
        EXPECT_EQ(world.model->searchText(), c.search);
        EXPECT_EQ(posted, c.posted);
    }
    approvals.applySnapshot({}, 0);
    config.setMapViewIsOpen(mapWasOpen);
    tokens.clear();
    // The openers refer to the local list of opened windows, while the service holding them is
    // shared, so they must be taken out before this function ends.
    advance.setWindowOpener(nullptr);
    advance.setSettingsOpener(nullptr);
}

}  // namespace
}  // namespace brenvik::automation
