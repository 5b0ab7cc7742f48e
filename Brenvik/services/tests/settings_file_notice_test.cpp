/*
 * Drives the notice that tells the user a damaged settings or decisions file was moved aside, with
 * recorders standing in for the alert window and the file manager. Copies reach the notice in two
 * ways: found on disk when it starts, or reported through the notification center while it runs.
 * Alerts found at start are recorded before start returns, while a report waits for the virtual
 * main queue to run. An alert stays open until the test calls its closed callback, and that call
 * brings up the next one. Both launches in a test share one defaults store, which is how a second
 * launch knows what was already told.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "approval/decision_store.h"
#include "foundation/encryption_service.h"
#include "foundation/notification_names.h"
#include "qt_test_support.h"
#include "services/settings_file_notice.h"
#include "temp_dir.h"

namespace brenvik::services {
namespace {

namespace fs = std::filesystem;

// Runs neither callback on its own, so a test decides when the user reveals the copy or closes the
// alert.
struct RecordingAlerts : SettingsFileAlertPresenter {
    struct Shown {
        SettingsFileAlert alert;
        std::function<void()> showInFileManager;
        std::function<void()> closed;
    };
    std::vector<Shown> shown;
    void showSettingsFileAlert(const SettingsFileAlert& alert, std::function<void()> showInFileManager,
                               std::function<void()> closed) override {
        shown.push_back({alert, std::move(showInFileManager), std::move(closed)});
    }
    std::vector<std::string> copies() const {
        std::vector<std::string> out;
        for (const auto& s : shown) out.push_back(s.alert.keptCopy);
        return out;
    }
};

struct RecordingFileManager : FileManager {
    std::vector<std::vector<std::string>> selected;
    void selectFiles(const std::vector<std::string>& paths) override { selected.push_back(paths); }
};

// The queue is declared first and so destroyed last, after the center, the store and the
// recorders.
struct Notice {
    testing::VirtualMainQueue main;
    cg::testing::TempDir dir;
    std::shared_ptr<cg::NotificationCenter> center = cg::NotificationCenter::create();
    // Kept in its own subdirectory, away from the folder where copies are looked for. Every launch
    // from one fixture gets this same object.
    std::shared_ptr<cg::platform::DefaultsStore> defaults =
        std::make_shared<cg::platform::DefaultsStore>(dir.path() / "prefs" / "defaults.json");
    std::shared_ptr<RecordingAlerts> alerts = std::make_shared<RecordingAlerts>();
    std::shared_ptr<RecordingFileManager> files = std::make_shared<RecordingFileManager>();

    fs::path settings() const { return dir.path() / "appsettings"; }
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // when this returns.
    void plant(const std::string& name) { std::ofstream(dir.path() / name) << "x"; }
    // The path functions capture this fixture, so the notice must not outlive it. Calling it twice
    // on one fixture plays two launches over the same folder and the same defaults.
    std::shared_ptr<SettingsFileNotice> launch() {
        auto notice = SettingsFileNotice::create({alerts, files, [this] { return settings(); }, defaults, center, nullptr,
                                                  [this] { return dir.path() / "interactive_connection_decisions.json"; }});
        notice->start();
        return notice;
    }
};

TEST(SettingsFileNoticeTest, AtLaunchEachCopyNobodyWasToldOfIsShownOnceOneAlertAtATime) {
    Notice n;
    n.plant("appsettings");
    n.plant("appsettings.lock");
    // The newer copy is planted first, so the expected order has to come from the stamp in the
    // name and not from the order of creation.
    n.plant("appsettings.unreadable-20260102T000000Z");
    n.plant("appsettings.unreadable-20260101T000000Z");
    // Neither watched file has this name, since the decisions file is
    // interactive_connection_decisions.json, so this copy must be passed over along with the
    // settings file and its lock.
    n.plant("decisions.json.unreadable-20260101T000000Z");
    const std::string older = (n.dir.path() / "appsettings.unreadable-20260101T000000Z").string();
    const std::string newer = (n.dir.path() / "appsettings.unreadable-20260102T000000Z").string();
    {
        // The block lets go of the first notice before the second launch begins.
        auto notice = n.launch();
        ASSERT_EQ(n.alerts->copies(), std::vector<std::string>{older});
        const auto& alert = n.alerts->shown[0].alert;
        EXPECT_EQ(alert.title, "Your Settings Could Not Be Read");
        EXPECT_NE(alert.message.find("default settings"), std::string::npos);
        EXPECT_NE(alert.message.find(older), std::string::npos);

        n.alerts->shown[0].showInFileManager();
        EXPECT_EQ(n.files->selected, std::vector<std::vector<std::string>>{{older}});
        // The next one only when the first is gone.
        n.alerts->shown[0].closed();
        // The second alert appears within the closed call itself; the main queue is not run in
        // between.
        EXPECT_EQ(n.alerts->copies(), (std::vector<std::string>{older, newer}));
        n.alerts->shown[1].closed();
    }
    // The next launch tells nothing again.
    n.alerts->shown.clear();
    // Both copies still lie in the folder, so the silence can only come from what was remembered,
    // not from missing files.
    auto again = n.launch();
    EXPECT_TRUE(n.alerts->shown.empty());
}

TEST(SettingsFileNoticeTest, AChangeThatMovesTheFileAsideIsToldOnce) {
    Notice n;
    auto notice = n.launch();
    EXPECT_TRUE(n.alerts->shown.empty());

    // A damaged file meets a setter: the core moves it aside and reports it, on the setter's thread.
    std::ofstream(n.settings()) << std::string(40, 'd');
    cg::EncryptionService::Options options;
    // The service must post to the center the notice observes, or its report would never arrive.
    options.center = n.center;
    cg::EncryptionService service(std::string(32, 'k'), [&] { return n.settings(); }, options);
    cg::SettingsFileError error;
    // The damaged content does not fail the update: it returns true, and the error object carries
    // the path of the copy that was kept.
    EXPECT_TRUE(service.updateSettings([](nlohmann::json&) { return true; }, error));
    ASSERT_FALSE(error.movedAsideTo.empty());
    EXPECT_TRUE(n.alerts->shown.empty()) << "shown on the main thread";
    n.main.runAll();
    ASSERT_EQ(n.alerts->copies(), std::vector<std::string>{error.movedAsideTo.string()});

    // The same copy reported again, or found at the next launch, is not shown again.
    n.center->post(cg::notifications::SettingsFileMovedAsideNotification, {},
                   nlohmann::json{{"path", error.movedAsideTo.string()}});
    n.main.runAll();
    // The first alert was still open when the repeat came in. Closing it would bring up a queued
    // duplicate, so this step proves that none was waiting.
    n.alerts->shown[0].closed();
    // This launch meets the same copy by scanning the folder, the other way in, and the count must
    // stay at one.
    auto next = n.launch();
    EXPECT_EQ(n.alerts->shown.size(), 1u);
}

// The remembered decisions file moved aside, as the store's read or its next save finds it
// damaged, is told as the settings file is, in its own words.
TEST(SettingsFileNoticeTest, ADecisionsFileMovedAsideIsTold) {
    struct Case {
        const char* name;
        // Damages the file and has the store meet it; the store's kept copy.
        std::function<fs::path(const fs::path& file)> meet;
    };
    // A JSON array cut off inside a string, which cannot be parsed.
    const auto damage = [](const fs::path& file) { std::ofstream(file) << "[{\"cut short"; };
    const std::vector<Case> cases{
        {"read", [&](const fs::path& file) {
             // The damage is in place before the store exists, so loading meets it.
             damage(file);
             cg::InteractiveConnectionDecisionStore store(file);
             return store.movedAsideTo();
         }},
        {"save", [&](const fs::path& file) {
             // The store opens while there is no file, and the damage is written behind its back.
             // The removal is then the first to meet it, even though the fresh ID matches no
             // decision.
             cg::InteractiveConnectionDecisionStore store(file);
             damage(file);
             EXPECT_EQ(store.removeDecisionIDs({cg::UUID()}), cg::DecisionStoreError::movedAside);
             return store.movedAsideTo();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder and new defaults for each case, so the copy told in one is unknown in the
        // next.
        Notice n;
        // The store tells the process's own center.
        n.center = cg::NotificationCenter::defaultCenter();
        const fs::path file = n.dir.path() / "interactive_connection_decisions.json";
        auto notice = SettingsFileNotice::create(
            {n.alerts, n.files, [&] { return n.settings(); }, n.defaults, n.center, nullptr, [&] { return file; }});
        notice->start();
        const fs::path kept = c.meet(file);
        ASSERT_FALSE(kept.empty());
        n.main.runAll();
        ASSERT_EQ(n.alerts->copies(), std::vector<std::string>{kept.string()});
        const auto& alert = n.alerts->shown[0].alert;
        EXPECT_EQ(alert.title, "Your Decisions Could Not Be Read");
        EXPECT_NE(alert.message.find("no decisions"), std::string::npos);
        EXPECT_NE(alert.message.find(kept.string()), std::string::npos);
        n.alerts->shown[0].showInFileManager();
        EXPECT_EQ(n.files->selected, std::vector<std::vector<std::string>>{{kept.string()}});
        n.alerts->shown[0].closed();

        // Found again at the next launch, it is not told twice; a copy nobody was told of is.
        const fs::path older = file.string() + ".unreadable-20200101T000000Z";
        std::ofstream(older) << "x";
        n.alerts->shown.clear();
        auto next = SettingsFileNotice::create(
            {n.alerts, n.files, [&] { return n.settings(); }, n.defaults, n.center, nullptr, [&] { return file; }});
        next->start();
        // Two copies are on disk now, the one told above and the planted one, and just the planted
        // one is shown.
        ASSERT_EQ(n.alerts->copies(), std::vector<std::string>{older.string()});
        EXPECT_EQ(n.alerts->shown[0].alert.title, "Your Decisions Could Not Be Read");
    }
}

}  // namespace
}  // namespace brenvik::services
