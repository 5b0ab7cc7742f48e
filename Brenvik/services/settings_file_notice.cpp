/*
 * Queues an alert for a settings or decisions file that was set aside, and shows the queue one
 * alert at a time. start() subscribes to the notifications and scans the folders; both ways lead
 * to report(), which drops known copies, and on to presentNext(). The closed callback of one alert
 * starts the next, so a presenter has to call it or the rest keep waiting. The queue and the
 * showing flag have no lock and rely on the main thread.
 */
#include "services/settings_file_notice.h"

#include <algorithm>
#include <vector>

#include "foundation/encryption_service.h"
#include "foundation/file_service.h"
#include "foundation/logger.h"
#include "foundation/notification_names.h"

namespace brenvik::services {

namespace fs = std::filesystem;

std::shared_ptr<SettingsFileNotice> SettingsFileNotice::create(Environment environment) {
    // The constructor is private, out of reach of make_shared. Shared ownership is required,
    // because the callbacks are built on weak_from_this().
    return std::shared_ptr<SettingsFileNotice>(new SettingsFileNotice(std::move(environment)));
}

// A null fileManager or defaults is left as it is here and resolved at each use.
SettingsFileNotice::SettingsFileNotice(Environment environment) : env_(std::move(environment)) {
    if (!env_.settingsPath) env_.settingsPath = [] { return cg::EncryptionService::shared().settingsPath(); };
    if (!env_.decisionsPath) env_.decisionsPath = [] { return cg::FileService::shared()->interactiveConnectionDecisionsURL(); };
    if (!env_.center) env_.center = cg::NotificationCenter::defaultCenter();
    if (!env_.mainQueue) env_.mainQueue = cg::platform::mainQueue();
}

SettingsFileAlert SettingsFileNotice::alertFor(const fs::path& keptCopy, MovedFile file) {
    if (file == MovedFile::decisions) {
        return {"Your Decisions Could Not Be Read",
                "Brenvik could not read its file of remembered connection decisions, so it set the file aside and "
                "started again with no decisions. The decisions from that file are no longer listed; the Allow List "
                "and Block List rules they made are unchanged.\n\n"
                "The file is kept here:\n" +
                    keptCopy.string(),
                keptCopy.string()};
    }
    return {"Your Settings Could Not Be Read",
            "Brenvik could not read its settings file, so it set the file aside and started again with the default "
            "settings. Your connection mode, Block List and rules from that file are no longer in effect.\n\n"
            "The file is kept here:\n" +
                keptCopy.string(),
            keptCopy.string()};
}

cg::ObserverToken SettingsFileNotice::observe(std::string_view notification, MovedFile file) {
    // This object holds the center through env_, so a strong pointer in the callback could keep
    // both alive for good.
    std::weak_ptr<SettingsFileNotice> weak = weak_from_this();
    auto queue = env_.mainQueue;
    // Files are moved aside on any thread; the alert is the main thread's.
    return env_.center->addObserver(notification, [weak, queue, file](const cg::Notification& notification) {
        const auto copy = notification.userInfo.value("path", std::string());
        if (copy.empty()) return;
        queue->async([weak, copy, file] {
            if (auto self = weak.lock()) self->report(copy, file);
        });
    });
}

std::vector<std::string> SettingsFileNotice::copiesBeside(const fs::path& file) {
    // For a file named a.json, "a.json.unreadable-1" is a copy, while "a.json.unreadable-" with
    // nothing after it is not.
    const std::string prefix = file.filename().string() + ".unreadable-";
    std::vector<std::string> copies;
    // With the error code a missing or unreadable folder ends the loop instead of throwing, and
    // the result is empty or partial.
    std::error_code ec;
    for (fs::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) copies.push_back(it->path().string());
    }
    // Oldest first: the names carry the time of the move.
    std::sort(copies.begin(), copies.end());
    return copies;
}

void SettingsFileNotice::start() {
    // Observing comes before the scan, so a copy made in between is not missed; one found both
    // ways is dropped by report().
    settingsObserver_ = observe(cg::notifications::SettingsFileMovedAsideNotification, MovedFile::settings);
    decisionsObserver_ = observe(cg::notifications::DecisionsFileMovedAsideNotification, MovedFile::decisions);
    for (const auto& copy : copiesBeside(env_.settingsPath())) report(copy, MovedFile::settings);
    for (const auto& copy : copiesBeside(env_.decisionsPath())) report(copy, MovedFile::decisions);
}

void SettingsFileNotice::report(const fs::path& keptCopy, MovedFile file) {
    const std::string copy = keptCopy.string();
    // A queued copy is not yet in the preferences, as remember() runs when its alert comes up, so
    // the queue has to be searched too.
    const bool waiting =
        std::find_if(waiting_.begin(), waiting_.end(), [&](const auto& entry) { return entry.first == copy; }) != waiting_.end();
    if (wasTold(copy) || waiting) return;
    waiting_.emplace_back(copy, file);
    presentNext();
}

bool SettingsFileNotice::wasTold(const std::string& copy) {
    auto store = env_.defaults ? env_.defaults : cg::platform::DefaultsStore::standard();
    auto told = store ? store->value(kToldCopiesKey) : std::nullopt;
    if (!told || !told->is_array()) return false;
    return std::find(told->begin(), told->end(), nlohmann::json(copy)) != told->end();
}

void SettingsFileNotice::remember(const std::string& copy) {
    auto store = env_.defaults ? env_.defaults : cg::platform::DefaultsStore::standard();
    if (!store) return;
    auto stored = store->value(kToldCopiesKey);
    nlohmann::json told = nlohmann::json::array();
    // Copies the user has since removed need no remembering.
    if (stored && stored->is_array()) {
        for (const auto& entry : *stored) {
            std::error_code ec;
            // symlink_status looks at the name itself, so a link whose target is gone still counts
            // as present.
            if (entry.is_string() && fs::exists(fs::symlink_status(entry.get<std::string>(), ec))) told.push_back(entry);
        }
    }
    told.push_back(copy);
    // A failed save does not hold back the alert; the copy may then be told of again.
    if (!store->set(kToldCopiesKey, told)) cg::Logger::error("Cannot remember the settings copy shown: " + copy);
}

void SettingsFileNotice::presentNext() {
    if (showing_ || waiting_.empty()) return;
    if (!env_.presenter) {
        // Dropped without remember(), so these copies are still untold at the next start.
        waiting_.clear();
        return;
    }
    const std::string copy = waiting_.front().first;
    const MovedFile file = waiting_.front().second;
    waiting_.pop_front();
    // Set before the presenter is called: if it calls closed at once, presentNext() is entered
    // again from inside, and setting the flag afterwards would leave it stuck at true.
    showing_ = true;
    remember(copy);
    std::weak_ptr<SettingsFileNotice> weak = weak_from_this();
    env_.presenter->showSettingsFileAlert(
        alertFor(copy, file),
        [weak, copy] {
            auto self = weak.lock();
            if (!self) return;
            auto files = self->env_.fileManager ? self->env_.fileManager : FileManager::shared();
            if (files) files->selectFiles({copy});
        },
        [weak] {
            auto self = weak.lock();
            if (!self) return;
            self->showing_ = false;
            self->presentNext();
        });
}

}  // namespace brenvik::services
