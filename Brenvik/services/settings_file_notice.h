#pragma once
// Tells the user, in a window, that the settings file could not be read and was moved aside (the
// settings started again from their defaults), once per moved file: at launch for copies beside
// the settings file nobody was told of yet, and whenever a change moves the file aside. The copies
// already told of are remembered in the app's preferences.

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "foundation/notification_center.h"
#include "platform/defaults.h"
#include "platform/dispatch.h"
#include "services/file_manager.h"

namespace brenvik::services {

struct SettingsFileAlert {
    std::string title;
    std::string message;
    std::string keptCopy;
};

// Shows the alert; the app with a window, tests with a recorder.
class SettingsFileAlertPresenter {
public:
    virtual ~SettingsFileAlertPresenter() = default;
    // showInFileManager: the user asked to see the copy. closed: the alert went away (after
    // either button).
    virtual void showSettingsFileAlert(const SettingsFileAlert& alert, std::function<void()> showInFileManager,
                                       std::function<void()> closed) = 0;
};

class SettingsFileNotice : public std::enable_shared_from_this<SettingsFileNotice> {
public:
    struct Environment {
        std::shared_ptr<SettingsFileAlertPresenter> presenter;
        // Null: FileManager::shared() when asked.
        std::shared_ptr<FileManager> fileManager;
        // Null: the process's settings file.
        std::function<std::filesystem::path()> settingsPath;
        // Null: the app's standard preferences.
        std::shared_ptr<cg::platform::DefaultsStore> defaults;
        // Null: the process's default center and main queue.
        std::shared_ptr<cg::NotificationCenter> center;
        std::shared_ptr<cg::platform::Queue> mainQueue;
    };

    static constexpr const char* kToldCopiesKey = "settingsFileCopiesShown";
    static constexpr const char* kShowInFileManager = "Show in File Manager";

    static std::shared_ptr<SettingsFileNotice> create(Environment environment);

    // Looks for copies nobody was told of and listens for new ones. Main thread.
    void start();
    // A copy was made; told unless it was already. Main thread.
    void report(const std::filesystem::path& keptCopy);

    static SettingsFileAlert alertFor(const std::filesystem::path& keptCopy);

private:
    explicit SettingsFileNotice(Environment environment);
    bool wasTold(const std::string& copy);
    void remember(const std::string& copy);
    void presentNext();

    Environment env_;
    cg::ObserverToken observer_;
    std::deque<std::string> waiting_;
    bool showing_ = false;
};

}  // namespace brenvik::services
