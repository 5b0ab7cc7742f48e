/*
 * Drains the traffic meter about once a second, posts the result as a live batch and adds it to
 * per-minute buckets that are written to the database at longer intervals. Each tick schedules the
 * next one. The timer, the running flag and pending_ are handled on the serial queue, which is
 * what keeps ticks, stopping and deletions from interleaving; the two replaceable provider
 * functions are guarded by providersMutex_ instead. Buckets stay in pending_ until a write
 * succeeds.
 */
#include "traffic/recorder.h"

#include <cmath>

#include "foundation/logger.h"
#include "foundation/notification_names.h"
#include "traffic/live_codec.h"

namespace cg {

TrafficRecorder::TrafficRecorder(Dependencies dependencies) : deps_(std::move(dependencies)) {}

// Shared ownership is required: start and the timer use weak_from_this, which gives an empty
// pointer, and so no ticks, for an object no shared_ptr owns.
std::shared_ptr<TrafficRecorder> TrafficRecorder::create(Dependencies dependencies) {
    return std::shared_ptr<TrafficRecorder>(new TrafficRecorder(std::move(dependencies)));
}

std::shared_ptr<TrafficRecorder> TrafficRecorder::shared() {
    // The last two entries, the pool and the poster, start empty. Until their setters are called,
    // counts gather in memory and nothing is posted.
    static auto recorder = create(Dependencies{
        &TrafficMeter::shared(),
        std::make_shared<platform::SerialQueue>("com.corvane.Brenvik.traffic"),
        platform::WallClock::system(),
        platform::SystemClock::shared(),
        [] { return Calendar::current(); },
        {},
        {},
    });
    return recorder;
}

void TrafficRecorder::setWritablePoolProvider(std::function<std::shared_ptr<DatabasePool>()> provider) {
    std::lock_guard lock(providersMutex_);
    deps_.writablePool = std::move(provider);
}

void TrafficRecorder::setDistributedPoster(std::function<void(std::string_view, const nlohmann::json&)> poster) {
    std::lock_guard lock(providersMutex_);
    deps_.postDistributed = std::move(poster);
}

double TrafficRecorder::uptimeSeconds() const {
    return std::chrono::duration<double>(deps_.uptime->now().time_since_epoch()).count();
}

void TrafficRecorder::start() {
    std::weak_ptr<TrafficRecorder> weak = weak_from_this();
    deps_.queue->async([weak] {
        auto self = weak.lock();
        // A second start while running does nothing, so there is one chain of ticks at a time.
        if (!self || self->running_) return;
        self->running_ = true;
        // Makes the first write wait a full interval instead of happening on the first tick.
        self->lastPersist_ = self->uptimeSeconds();
        self->scheduleNextTick();
    });
}

void TrafficRecorder::scheduleNextTick() {
    if (!running_) return;
    double t = deps_.wallClock->secondsSince1970();
    // Aims for the middle of the next second: at 1000.3 the delay is 1.2 and the tick is due at
    // 1001.5. A timer that is a little early or late then still lands in the intended second, so
    // batches don't share or skip one.
    double delay = std::floor(t) + 1.5 - t;
    std::weak_ptr<TrafficRecorder> weak = weak_from_this();
    timer_ = deps_.queue->asyncAfter(std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(delay)),
                                     [weak] {
                                         if (auto self = weak.lock()) self->tick();
                                     });
}

void TrafficRecorder::tick() {
    if (!running_) return;
    double now = deps_.wallClock->secondsSince1970();
    recordSecond(now, true);
    double u = uptimeSeconds();
    if (u - lastPersist_ >= writeInterval) {
        // Set before the write, so a failed attempt waits for the next interval rather than
        // repeating every second.
        lastPersist_ = u;
        writeBuckets();
    }
    if (u - lastPrune_ >= pruneInterval) {
        lastPrune_ = u;
        pruneHistory(now);
    }
    scheduleNextTick();
}

void TrafficRecorder::recordSecond(double now, bool publish) {
    auto counters = deps_.meter->drain(now);
    if (counters.empty()) return;
    if (publish) {
        std::function<void(std::string_view, const nlohmann::json&)> post;
        {
            std::lock_guard lock(providersMutex_);
            // Copied under the lock and called after it is released, so a slow poster doesn't hold
            // up the setters.
            post = deps_.postDistributed;
        }
        if (post) {
            TrafficLiveBatch batch{static_cast<std::int64_t>(std::floor(now)), counters};
            post(notifications::TrafficLiveUpdateNotification, TrafficLiveCodec::userInfo(batch, maxDestinations));
        }
    }
    // Rounds down to the start of the minute: 125.4 becomes 120.
    auto minuteStart = static_cast<std::int64_t>(std::floor(now / 60) * 60);
    for (auto& [subject, counter] : counters) pending_[TrafficMinuteKey{subject, minuteStart}] += counter;
    // Bounds memory while writes keep failing or no pool is available, at the price of losing all
    // the unsaved buckets together.
    if (pending_.size() > maxPendingBuckets) {
        NELogger::error("[Traffic] Dropping " + std::to_string(pending_.size()) +
                        " unsaved traffic buckets because the database is unavailable");
        pending_.clear();
    }
}

void TrafficRecorder::writeBuckets() {
    if (pending_.empty()) return;
    std::shared_ptr<DatabasePool> pool;
    {
        std::lock_guard lock(providersMutex_);
        // The provider runs with providersMutex_ held, so it must not wait for a thread that is
        // calling one of the setters.
        if (deps_.writablePool) pool = deps_.writablePool();
    }
    if (!pool) return;
    try {
        auto calendar = deps_.calendar();
        pool->write([&](DatabaseConnection& db) { TrafficHistoryStore::persist(pending_, calendar, db); });
        // Reached only if the write didn't throw; otherwise the buckets stay and are tried again
        // with the next write.
        pending_.clear();
    } catch (const std::exception& e) {
        NELogger::error(std::string("[Traffic] Failed to save traffic history: ") + e.what());
    }
}

void TrafficRecorder::pruneHistory(double now) {
    std::shared_ptr<DatabasePool> pool;
    {
        std::lock_guard lock(providersMutex_);
        if (deps_.writablePool) pool = deps_.writablePool();
    }
    if (!pool) return;
    try {
        pool->write([&](DatabaseConnection& db) { TrafficHistoryStore::prune(now, db); });
    } catch (const std::exception& e) {
        NELogger::error(std::string("[Traffic] Failed to prune traffic history: ") + e.what());
    }
}

void TrafficRecorder::stop() {
    deps_.queue->sync([this] {
        if (timer_) timer_->cancel();
        timer_.reset();
        // Cleared so that a tick already waiting on the queue returns without doing anything. The
        // last partial second is then counted and saved, but not posted.
        running_ = false;
        recordSecond(deps_.wallClock->secondsSince1970(), false);
        writeBuckets();
    });
}

void TrafficRecorder::deleteHistory(const std::function<TrafficSubjectPredicate()>& fn) {
    deps_.queue->sync([&] {
        // fn deletes the stored rows first, then the same subjects are dropped from the meter and
        // from pending_. All of it is one block on the queue, so no tick can write deleted traffic
        // back in between. If fn throws, the unsaved counts are kept.
        auto matching = fn();
        deps_.meter->discardPending(matching);
        std::erase_if(pending_, [&](const auto& entry) { return matching(entry.first.subject); });
    });
}

void TrafficRecorder::deleteProcessesAndFlows(DatabasePool& pool, const std::vector<std::int64_t>& processIDs,
                                              const std::vector<std::int64_t>& flowIDs,
                                              const std::function<void(DatabaseConnection&)>& deleteRows) {
    deleteHistory([&]() -> TrafficSubjectPredicate {
        auto keys = pool.write([&](DatabaseConnection& db) {
            // The keys are looked up before anything is deleted, while the rows behind the ids can
            // still be read. They are also returned, because the unsaved counts must be matched
            // against them afterwards.
            auto found = TrafficHistoryStore::fetchProcessKeys(processIDs, flowIDs, db);
            TrafficHistoryStore::deleteProcessHistory(found.processKeys, db);
            TrafficHistoryStore::deleteDestinationHistory(found.destinations, db);
            deleteRows(db);
            return found;
        });
        return [keys = std::move(keys)](const TrafficSubject& s) {
            // A matching process key covers the app and its destinations; otherwise only the exact
            // destination subject matches.
            return keys.processKeys.contains(s.processKey) || keys.destinations.contains(s);
        };
    });
}

void TrafficRecorder::clearAll(DatabasePool& pool, const std::function<void(DatabaseConnection&)>& clearRows) {
    deleteHistory([&]() -> TrafficSubjectPredicate {
        // No history function is called here, so clearRows alone decides which stored rows go,
        // while every unsaved count is dropped.
        pool.write([&](DatabaseConnection& db) { clearRows(db); });
        return [](const TrafficSubject&) { return true; };
    });
}

TrafficMinuteMap TrafficRecorder::pendingBuckets() {
    TrafficMinuteMap copy;
    // Copied on the queue, so the caller gets a consistent snapshot that later ticks don't change.
    deps_.queue->sync([&] { copy = pending_; });
    return copy;
}

}  // namespace cg
