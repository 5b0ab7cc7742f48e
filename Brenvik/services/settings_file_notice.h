#pragma once
// Tells the user, in a window, that the settings file or the remembered decisions file could not
// be read and was moved aside (the settings started again from their defaults, the decisions from
// none), once per moved file: at launch for copies beside either file nobody was told of yet, and
// whenever a read or a change moves one aside. The copies already told of are remembered in the
// app's preferences.

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
        // Null: the process's remembered decisions file.
        std::function<std::filesystem::path()> decisionsPath;
    };

    static constexpr const char* kToldCopiesKey = "settingsFileCopiesShown";
    static constexpr const char* kShowInFileManager = "Show in File Manager";

    static std::shared_ptr<SettingsFileNotice> create(Environment environment);

    enum class MovedFile { settings, decisions };

    // Looks for copies nobody was told of and listens for new ones. Main thread.
    void start();
    // A copy was made; told unless it was already. Main thread.
    void report(const std::filesystem::path& keptCopy, MovedFile file = MovedFile::settings);

    static SettingsFileAlert alertFor(const std::filesystem::path& keptCopy, MovedFile file = MovedFile::settings);

private:
    explicit SettingsFileNotice(Environment environment);
    cg::ObserverToken observe(std::string_view notification, MovedFile file);
    // The copies of the file beside it, oldest first.
    static std::vector<std::string> copiesBeside(const std::filesystem::path& file);
    bool wasTold(const std::string& copy);
    void remember(const std::string& copy);
    void presentNext();

    Environment env_;
    cg::ObserverToken settingsObserver_;
    cg::ObserverToken decisionsObserver_;
    std::deque<std::pair<std::string, MovedFile>> waiting_;
    bool showing_ = false;
};

}  // namespace brenvik::services
