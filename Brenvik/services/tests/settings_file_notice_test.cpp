#include <gtest/gtest.h>

#include <fstream>

#include "foundation/encryption_service.h"
#include "foundation/notification_names.h"
#include "qt_test_support.h"
#include "services/settings_file_notice.h"
#include "temp_dir.h"

namespace brenvik::services {
namespace {

namespace fs = std::filesystem;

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

struct Notice {
    testing::VirtualMainQueue main;
    cg::testing::TempDir dir;
    std::shared_ptr<cg::NotificationCenter> center = cg::NotificationCenter::create();
    std::shared_ptr<cg::platform::DefaultsStore> defaults =
        std::make_shared<cg::platform::DefaultsStore>(dir.path() / "prefs" / "defaults.json");
    std::shared_ptr<RecordingAlerts> alerts = std::make_shared<RecordingAlerts>();
    std::shared_ptr<RecordingFileManager> files = std::make_shared<RecordingFileManager>();

    fs::path settings() const { return dir.path() / "appsettings"; }
    void plant(const std::string& name) { std::ofstream(dir.path() / name) << "x"; }
    std::shared_ptr<SettingsFileNotice> launch() {
        auto notice = SettingsFileNotice::create({alerts, files, [this] { return settings(); }, defaults, center, nullptr});
        notice->start();
        return notice;
    }
};

TEST(SettingsFileNoticeTest, AtLaunchEachCopyNobodyWasToldOfIsShownOnceOneAlertAtATime) {
    Notice n;
    n.plant("appsettings");
    n.plant("appsettings.lock");
    n.plant("appsettings.unreadable-20260102T000000Z");
    n.plant("appsettings.unreadable-20260101T000000Z");
    n.plant("decisions.json.unreadable-20260101T000000Z");
    const std::string older = (n.dir.path() / "appsettings.unreadable-20260101T000000Z").string();
    const std::string newer = (n.dir.path() / "appsettings.unreadable-20260102T000000Z").string();
    {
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
        EXPECT_EQ(n.alerts->copies(), (std::vector<std::string>{older, newer}));
        n.alerts->shown[1].closed();
    }
    // The next launch tells nothing again.
    n.alerts->shown.clear();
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
    options.center = n.center;
    cg::EncryptionService service(std::string(32, 'k'), [&] { return n.settings(); }, options);
    cg::SettingsFileError error;
    EXPECT_TRUE(service.updateSettings([](nlohmann::json&) { return true; }, error));
    ASSERT_FALSE(error.movedAsideTo.empty());
    EXPECT_TRUE(n.alerts->shown.empty()) << "shown on the main thread";
    n.main.runAll();
    ASSERT_EQ(n.alerts->copies(), std::vector<std::string>{error.movedAsideTo.string()});

    // The same copy reported again, or found at the next launch, is not shown again.
    n.center->post(cg::notifications::SettingsFileMovedAsideNotification, {},
                   nlohmann::json{{"path", error.movedAsideTo.string()}});
    n.main.runAll();
    n.alerts->shown[0].closed();
    auto next = n.launch();
    EXPECT_EQ(n.alerts->shown.size(), 1u);
}

}  // namespace
}  // namespace brenvik::services
