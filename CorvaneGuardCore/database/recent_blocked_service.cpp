/*
 * Keeps the bounded, newest-first history of blocked connections in memory and in a JSON file.
 * record() only puts an entry on a pending list under pendingMutex_ and schedules a save; work on
 * the state queue later folds that list into elements_ and writes it. The mutex guards the pending
 * list, the save token, the drop counter and the recording switch, while elements_ and the unsaved
 * flag belong to the state queue once construction is over. Where both are needed, the mutex is
 * taken briefly inside queue work. Distributed notifications lead to a reload or a clear.
 */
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

// Puts item first in a newest-first list of distinct pairs, merged with the one of its pair it
// takes the place of, and keeps the list to capacity; true when an older one fell off the end.
template <typename List, typename Item, typename IDOf, typename EntryOf>
bool putFirst(List& list, Item item, std::size_t capacity, const IDOf& idOf, const EntryOf& entryOf) {
    // With capacity 3 and the list A, B, C, putting B gives B, A, C and returns false; putting D
    // into A, B, C gives D, A, B and returns true.
    const auto id = idOf(item);
    auto stored = std::find_if(list.begin(), list.end(), [&](const auto& other) { return idOf(other) == id; });
    if (stored != list.end()) {
        // The stored entry is the receiver, so the new item's details win while counts and times
        // are combined.
        entryOf(item) = entryOf(*stored).merging(entryOf(item));
        list.erase(stored);
    }
    list.insert(list.begin(), std::move(item));
    if (list.size() <= capacity) return false;
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(capacity), list.end());
    return true;
}
}  // namespace

// ---- file store ----

std::vector<RecentBlockedEntry> RecentBlockedFileStore::load() {
    auto read = platform::readRegularFile(fileURL_, kMaximumFileBytes);
    if (!read) return {};
    // With exceptions off, broken text gives a discarded value. That is not an array, so it ends
    // as an empty history, like a file that cannot be read.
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
        // Invalid UTF-8 in a name or path is replaced; by default dump() would throw on it.
        const std::string bytes =
            RecentBlockedEntry::arrayToJSON(entries).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        // Its readers come from the folder's default (the filter host sets it): others read nothing.
        ec = platform::writeFileAtomically(fileURL_, bytes, 0640);
    }
    if (ec) {
        NELogger::error("Recent blocked: failed to persist shared history: " + ec.message());
        return false;
    }
    return true;
}

// ---- service ----

std::vector<RecentBlockedEntry> RecentBlockedService::cleaned(std::vector<RecentBlockedEntry> entries, std::size_t capacity) {
    // The order of steps matters: invalid entries go first so that no NaN reaches the sort, and
    // sorting comes before the duplicate check so that the newest entry of each identifier is the
    // one kept.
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
        // Older duplicates are dropped, not merged, so their counts are not added. The identifier
        // is read before the entry is moved away.
        if (!taken.insert(entry.id()).second) continue;
        out.push_back(std::move(entry));
    }
    return out;
}

RecentBlockedService::RecentBlockedService(Dependencies dependencies) : deps_(std::move(dependencies)) {
    if (!deps_.notificationCenter) deps_.notificationCenter = NotificationCenter::defaultCenter();
    // Empty handlers get a default that does nothing, because calling an empty std::function
    // throws. The store has no default and must be supplied.
    if (!deps_.persistedChangesHandler) deps_.persistedChangesHandler = [] {};
    if (!deps_.clearRequestHandler) deps_.clearRequestHandler = [] {};
    if (!deps_.observeDistributed) {
        deps_.observeDistributed = [](std::string_view, NotificationCenter::Callback) { return database_bus::Observation(); };
    }
    stateQueue_ = deps_.stateQueue ? deps_.stateQueue : std::make_shared<platform::SerialQueue>("com.corvane.Brenvik.recent-blocked");
    // Loads without the state queue, which is possible because no other thread can hold the object
    // yet.
    elements_ = cleaned(deps_.store->load(), capacity_);
}

// Drops the observation tokens before the members are destroyed. Nothing is saved here: entries
// still waiting for the delayed save need a flush() beforehand.
RecentBlockedService::~RecentBlockedService() { observers_.clear(); }

std::shared_ptr<RecentBlockedService> RecentBlockedService::create(Dependencies dependencies) {
    // Scheduling and observing use weak_from_this(), which works only on an object owned by a
    // shared_ptr.
    return std::shared_ptr<RecentBlockedService>(new RecentBlockedService(std::move(dependencies)));
}

// Callers use it after leaving the state queue. The post may run at once on this thread, and an
// observer calling entries() would otherwise enter that queue from within a block already running
// on it.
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
    stateQueue_->sync([&] {
        // Folding first makes entries recorded a moment ago visible without waiting for the
        // delayed save.
        foldPending();
        copy = elements_;
    });
    return copy;
}

std::size_t RecentBlockedService::badgeCount() {
    std::size_t count = 0;
    stateQueue_->sync([&] {
        foldPending();
        count = elements_.size();
    });
    return count;
}

std::vector<RecentBlockedMenuGroup> RecentBlockedService::menuGroups() { return RecentBlockedMenuGroup::makeGroups(entries()); }

void RecentBlockedService::moveToFront(RecentBlockedEntry entry) {
    putFirst(elements_, std::move(entry), capacity_, [](const RecentBlockedEntry& e) { return e.id(); },
             [](auto& e) -> auto& { return e; });
}

// True means the entry was taken into memory, not that it is saved. The caller does not wait for
// file access or for queued work; normalising is done before the lock to keep the locked part
// short.
bool RecentBlockedService::record(const RecentBlockedEntry& incoming) {
    if (!incoming.isValid()) return false;
    RecentBlockedEntry entry = RecentBlockedEntry::make(incoming.process, incoming.destination, incoming.scope,
                                                        incoming.blocklistName, incoming.firstBlockedAt,
                                                        incoming.lastBlockedAt, incoming.occurrenceCount);
    // Braced initialisation runs left to right, so the identifier is computed before the entry is
    // moved from.
    PendingEntry pending{entry.id(), std::move(entry)};
    std::lock_guard lock(pendingMutex_);
    if (!isRecordingEnabled_) return false;
    // Pairs pushed out here would have been pushed out of the history by the same newer ones.
    if (putFirst(pending_, std::move(pending), capacity_, [](const PendingEntry& p) { return p.id; },
                 [](auto& p) -> auto& { return p.entry; })) {
        ++droppedEntries_;
    }
    // One scheduled save serves a whole burst. The delay runs from the first entry, so a steady
    // stream cannot keep pushing the save back.
    if (!pendingPersistence_) scheduleSaveLocked();
    return true;
}

std::uint64_t RecentBlockedService::droppedEntryCount() {
    std::lock_guard lock(pendingMutex_);
    return droppedEntries_;
}

void RecentBlockedService::scheduleSaveLocked() {
    // The task holds a weak pointer, so a waiting save does not keep the service alive. The caller
    // must hold pendingMutex_; a negative delay counts as zero.
    std::weak_ptr<RecentBlockedService> weak = weak_from_this();
    const auto delay = std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(std::max(0.0, deps_.persistenceDelay)));
    pendingPersistence_ = stateQueue_->asyncAfter(delay, [weak] {
        if (auto self = weak.lock()) self->performDelayedSave();
    });
}

void RecentBlockedService::cancelSaveLocked() {
    if (pendingPersistence_) pendingPersistence_->cancel();
    // An empty token is what lets the next record() schedule a new save.
    pendingPersistence_.reset();
}

// On the state queue: the entries recorded since, oldest first, as record() used to merge them.
void RecentBlockedService::foldPending() {
    std::vector<PendingEntry> recorded;
    {
        std::lock_guard lock(pendingMutex_);
        // Swapping keeps the lock short; the merging below no longer holds up record().
        recorded.swap(pending_);
    }
    if (recorded.empty()) return;
    // The pending list is newest first, so it is walked backwards: pending C, B over stored A puts
    // B in front, then C, giving C, B, A.
    for (auto it = recorded.rbegin(); it != recorded.rend(); ++it) moveToFront(std::move(it->entry));
    hasUnpersistedChanges_ = true;
}

void RecentBlockedService::performDelayedSave() {
    {
        std::lock_guard lock(pendingMutex_);
        // Cleared before saving, so an entry recorded while the file is being written schedules a
        // save of its own.
        pendingPersistence_.reset();
    }
    save();
}

// Must run on the state queue. Once prepareForRemoval() has switched recording off, it returns
// without writing.
void RecentBlockedService::save() {
    foldPending();
    std::uint64_t dropped = 0;
    {
        std::lock_guard lock(pendingMutex_);
        if (!isRecordingEnabled_) return;
        dropped = droppedEntries_;
    }
    if (dropped > droppedEntriesLogged_) {
        // Only the increase is reported: with 7 dropped and 5 already logged, the message says 2,
        // and 7 so far.
        NELogger::error("Recent blocked: " + std::to_string(dropped - droppedEntriesLogged_) +
                        " blocked connections came too fast to be kept in the history (" + std::to_string(dropped) + " so far)");
        droppedEntriesLogged_ = dropped;
    }
    if (!hasUnpersistedChanges_) return;
    if (deps_.store->save(elements_)) {
        // The flag falls only after a successful write, so a failed one is tried again at the next
        // save, set off by a new entry or flush(). The handler runs on the state queue here,
        // whereas clear() calls it after leaving the queue.
        hasUnpersistedChanges_ = false;
        deps_.persistedChangesHandler();
    }
}

void RecentBlockedService::flush() {
    stateQueue_->sync([&] {
        {
            std::lock_guard lock(pendingMutex_);
            // The save follows at once, so the scheduled one is no longer needed. When flush()
            // returns, the write has been attempted.
            cancelSaveLocked();
        }
        save();
    });
}

// Empties the memory but does not write the file; that is left to whoever answers the clear
// request.
void RecentBlockedService::requestClear() {
    bool removed = false;
    stateQueue_->sync([&] {
        {
            std::lock_guard lock(pendingMutex_);
            cancelSaveLocked();
            removed = !pending_.empty();
            pending_.clear();
        }
        // Keeps a later save from writing the emptied list unless something new was recorded.
        hasUnpersistedChanges_ = false;
        if (!elements_.empty()) {
            elements_.clear();
            removed = true;
        }
    });
    if (removed) postLocalChange();
    // Called even if nothing was held here, since the file may still contain entries.
    deps_.clearRequestHandler();
}

bool RecentBlockedService::clear() {
    bool hadEntries = false;
    bool saved = false;
    stateQueue_->sync([&] {
        {
            std::lock_guard lock(pendingMutex_);
            cancelSaveLocked();
            hadEntries = !pending_.empty();
            pending_.clear();
        }
        hadEntries = hadEntries || !elements_.empty();
        elements_.clear();
        // Set before the write so that a failed one leaves the empty list due for the next save.
        // The file is written even when the history was already empty.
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
        {
            std::lock_guard lock(pendingMutex_);
            cancelSaveLocked();
            pending_.clear();
            // Switched off under the same lock that empties the pending list, so no record() can
            // slip an entry in between. Neither the file nor any observer is touched.
            isRecordingEnabled_ = false;
        }
        hasUnpersistedChanges_ = false;
        elements_.clear();
    });
}

void RecentBlockedService::resumeRecordingAfterRemovalRequest() {
    std::lock_guard lock(pendingMutex_);
    // Only lets record() accept entries again; what prepareForRemoval() dropped is not brought
    // back here.
    isRecordingEnabled_ = true;
}

// Must run on the state queue. The file's content replaces elements_ and is not merged with it;
// pending entries stay put and are folded on top later. Cleaning before the comparison means that
// mere differences in order or form do not count as a change.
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
        // The flag is tested and set on the queue, so of several concurrent calls only one goes on
        // to register.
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
        // Reloading after the observer is in place catches a change made between the first load
        // and the registration.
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
    // No reload is needed here, as a clear request carries no stored state to catch up with.
    stateQueue_->sync([&] { observers_.push_back(std::move(token)); });
}

void RecentBlockedEventReporter::report(const RecentBlockedEntry& entry) {
    // Checked here so that a rejection is logged; record() would only return false.
    if (!entry.isValid()) {
        NELogger::error("Recent blocked: rejected invalid blocked connection");
        return;
    }
    RecentBlockedService::shared()->record(entry);
}

}  // namespace cg
