#include "database/recent_blocked_service.h"

#include <algorithm>
#include <unordered_set>

#include "foundation/logger.h"
#include "foundation/notification_names.h"
#include "platform/files.h"

namespace cg {

namespace names = notifications;

namespace {
// The file holds at most 20 small entries; anything far larger is not ours.
constexpr std::uint64_t kMaximumFileBytes = 4 * 1024 * 1024;
}  // namespace

// ---- file store ----

std::vector<RecentBlockedEntry> RecentBlockedFileStore::load() {
    auto read = platform::readRegularFile(fileURL_, kMaximumFileBytes);
    if (!read) return {};
    nlohmann::json json = nlohmann::json::parse(*read.bytes, nullptr, /*allow_exceptions=*/false);
    auto entries = RecentBlockedEntry::arrayFromJSON(json);
    return entries ? std::move(*entries) : std::vector<RecentBlockedEntry>{};
}

bool RecentBlockedFileStore::save(const std::vector<RecentBlockedEntry>& entries) {
    std::error_code ec;
    const auto folder = fileURL_.parent_path();
    if (!folder.empty() && !std::filesystem::exists(folder, ec)) {
        std::filesystem::create_directories(folder, ec);
    }
    if (!ec) {
        const std::string bytes =
            RecentBlockedEntry::arrayToJSON(entries).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        ec = platform::writeFileAtomically(fileURL_, bytes, 0644);
    }
    if (ec) {
        NELogger::error("Recent blocked: failed to persist shared history: " + ec.message());
        return false;
    }
    return true;
}

// ---- service ----

std::vector<RecentBlockedEntry> RecentBlockedService::cleaned(std::vector<RecentBlockedEntry> entries, std::size_t capacity) {
    std::vector<RecentBlockedEntry> valid;
    valid.reserve(entries.size());
    for (auto& entry : entries) {
        if (!entry.isValid()) continue;
        valid.push_back(RecentBlockedEntry::make(std::move(entry.process), std::move(entry.destination), entry.scope,
                                                 std::move(entry.blocklistName), entry.firstBlockedAt, entry.lastBlockedAt,
                                                 entry.occurrenceCount));
    }
    std::stable_sort(valid.begin(), valid.end(), [](const auto& a, const auto& b) { return a.lastBlockedAt > b.lastBlockedAt; });
    std::vector<RecentBlockedEntry> out;
    std::unordered_set<RecentBlockedEntry::ID> taken;
    for (auto& entry : valid) {
        if (out.size() >= capacity) break;
        if (!taken.insert(entry.id()).second) continue;
        out.push_back(std::move(entry));
    }
    return out;
}

RecentBlockedService::RecentBlockedService(Dependencies dependencies) : deps_(std::move(dependencies)) {
    if (!deps_.notificationCenter) deps_.notificationCenter = NotificationCenter::defaultCenter();
    if (!deps_.persistedChangesHandler) deps_.persistedChangesHandler = [] {};
    if (!deps_.clearRequestHandler) deps_.clearRequestHandler = [] {};
    if (!deps_.observeDistributed) {
        deps_.observeDistributed = [](std::string_view, NotificationCenter::Callback) { return database_bus::Observation(); };
    }
    stateQueue_ = deps_.stateQueue ? deps_.stateQueue : std::make_shared<platform::SerialQueue>("com.corvane.Brenvik.recent-blocked");
    elements_ = cleaned(deps_.store->load(), capacity_);
}

RecentBlockedService::~RecentBlockedService() { observers_.clear(); }

std::shared_ptr<RecentBlockedService> RecentBlockedService::create(Dependencies dependencies) {
    return std::shared_ptr<RecentBlockedService>(new RecentBlockedService(std::move(dependencies)));
}

void RecentBlockedService::postLocalChange() {
    auto queue = deps_.mainQueue ? deps_.mainQueue : platform::mainQueue();
    std::weak_ptr<NotificationCenter> center = deps_.notificationCenter;
    auto post = [center] {
        if (auto c = center.lock()) c->post(names::RecentBlockedHistoryDidChangeNotification);
    };
    if (queue->isCurrent()) {
        post();
    } else {
        queue->async(post);
    }
}

std::vector<RecentBlockedEntry> RecentBlockedService::entries() {
    std::vector<RecentBlockedEntry> copy;
    stateQueue_->sync([&] { copy = elements_; });
    return copy;
}

std::size_t RecentBlockedService::badgeCount() {
    std::size_t count = 0;
    stateQueue_->sync([&] { count = elements_.size(); });
    return count;
}

std::vector<RecentBlockedMenuGroup> RecentBlockedService::menuGroups() { return RecentBlockedMenuGroup::makeGroups(entries()); }

bool RecentBlockedService::record(const RecentBlockedEntry& incoming) {
    if (!incoming.isValid()) return false;
    RecentBlockedEntry entry = RecentBlockedEntry::make(incoming.process, incoming.destination, incoming.scope,
                                                        incoming.blocklistName, incoming.firstBlockedAt,
                                                        incoming.lastBlockedAt, incoming.occurrenceCount);
    bool recorded = false;
    stateQueue_->sync([&] {
        if (!isRecordingEnabled_) return;
        const auto id = entry.id();
        auto stored = std::find_if(elements_.begin(), elements_.end(), [&](const auto& e) { return e.id() == id; });
        RecentBlockedEntry element = entry;
        if (stored != elements_.end()) {
            element = stored->merging(entry);
            elements_.erase(stored);
        }
        elements_.insert(elements_.begin(), std::move(element));
        if (elements_.size() > capacity_) elements_.resize(capacity_);
        hasUnpersistedChanges_ = true;
        scheduleSave();
        recorded = true;
    });
    return recorded;
}

void RecentBlockedService::scheduleSave() {
    if (pendingPersistence_) return;
    if (deps_.persistenceDelay > 0) {
        std::weak_ptr<RecentBlockedService> weak = weak_from_this();
        auto delay = std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(deps_.persistenceDelay));
        pendingPersistence_ = stateQueue_->asyncAfter(delay, [weak] {
            if (auto self = weak.lock()) self->performDelayedSave();
        });
    } else {
        performDelayedSave();
    }
}

void RecentBlockedService::performDelayedSave() {
    pendingPersistence_.reset();
    if (!isRecordingEnabled_ || !hasUnpersistedChanges_) return;
    if (deps_.store->save(elements_)) {
        hasUnpersistedChanges_ = false;
        deps_.persistedChangesHandler();
    }
}

void RecentBlockedService::flush() {
    stateQueue_->sync([&] {
        if (pendingPersistence_) pendingPersistence_->cancel();
        performDelayedSave();
    });
}

void RecentBlockedService::requestClear() {
    bool removed = false;
    stateQueue_->sync([&] {
        if (pendingPersistence_) pendingPersistence_->cancel();
        pendingPersistence_.reset();
        hasUnpersistedChanges_ = false;
        if (!elements_.empty()) {
            elements_.clear();
            removed = true;
        }
    });
    if (removed) postLocalChange();
    deps_.clearRequestHandler();
}

bool RecentBlockedService::clear() {
    bool hadEntries = false;
    bool saved = false;
    stateQueue_->sync([&] {
        if (pendingPersistence_) pendingPersistence_->cancel();
        pendingPersistence_.reset();
        hadEntries = !elements_.empty();
        elements_.clear();
        hasUnpersistedChanges_ = true;
        saved = deps_.store->save(elements_);
        if (saved) hasUnpersistedChanges_ = false;
    });
    if (saved) deps_.persistedChangesHandler();
    if (hadEntries) postLocalChange();
    return saved;
}

void RecentBlockedService::handleDistributedClearRequest() { clear(); }

void RecentBlockedService::prepareForRemoval() {
    stateQueue_->sync([&] {
        if (pendingPersistence_) pendingPersistence_->cancel();
        pendingPersistence_.reset();
        hasUnpersistedChanges_ = false;
        isRecordingEnabled_ = false;
        elements_.clear();
    });
}

void RecentBlockedService::resumeRecordingAfterRemovalRequest() {
    stateQueue_->sync([&] { isRecordingEnabled_ = true; });
}

bool RecentBlockedService::reload() {
    auto loaded = cleaned(deps_.store->load(), capacity_);
    if (loaded == elements_) return false;
    elements_ = std::move(loaded);
    return true;
}

void RecentBlockedService::handleDistributedStoreChange() {
    bool changed = false;
    stateQueue_->sync([&] { changed = reload(); });
    if (changed) postLocalChange();
}

void RecentBlockedService::startReceivingDistributedEvents() {
    bool start = false;
    stateQueue_->sync([&] {
        if (isReceivingDistributedEvents_) return;
        isReceivingDistributedEvents_ = true;
        start = true;
    });
    if (!start) return;
    std::weak_ptr<RecentBlockedService> weak = weak_from_this();
    auto token = deps_.observeDistributed(names::RecentBlockedHistoryStoreDidChangeNotification, [weak](const Notification&) {
        if (auto self = weak.lock()) self->handleDistributedStoreChange();
    });
    bool changed = false;
    stateQueue_->sync([&] {
        observers_.push_back(std::move(token));
        changed = reload();
    });
    if (changed) postLocalChange();
}

void RecentBlockedService::startReceivingClearRequests() {
    bool start = false;
    stateQueue_->sync([&] {
        if (isReceivingClearRequests_) return;
        isReceivingClearRequests_ = true;
        start = true;
    });
    if (!start) return;
    std::weak_ptr<RecentBlockedService> weak = weak_from_this();
    auto token = deps_.observeDistributed(names::RecentBlockedHistoryClearRequestedNotification, [weak](const Notification&) {
        if (auto self = weak.lock()) self->handleDistributedClearRequest();
    });
    stateQueue_->sync([&] { observers_.push_back(std::move(token)); });
}

void RecentBlockedEventReporter::report(const RecentBlockedEntry& entry) {
    if (!entry.isValid()) {
        NELogger::error("Recent blocked: rejected invalid blocked connection");
        return;
    }
    RecentBlockedService::shared()->record(entry);
}

}  // namespace cg
