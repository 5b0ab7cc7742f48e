#include "automation/timer.h"

#include <algorithm>

namespace automation {

std::function<void()> ManualTimerScheduler::schedule(Duration delay, std::function<void()> action) {
    std::lock_guard lock(mutex_);
    const std::size_t id = nextID_++;
    entries_.push_back({id, now_ + delay, std::move(action)});
    changed_.notify_all();
    return [this, id] {
        std::lock_guard lock(mutex_);
        std::erase_if(entries_, [id](const Entry& entry) { return entry.id == id; });
    };
}

void ManualTimerScheduler::advance(Duration by) {
    std::vector<Entry> due;
    {
        std::lock_guard lock(mutex_);
        now_ += by;
        auto split = std::stable_partition(entries_.begin(), entries_.end(),
                                           [this](const Entry& entry) { return entry.due > now_; });
        due.assign(std::make_move_iterator(split), std::make_move_iterator(entries_.end()));
        entries_.erase(split, entries_.end());
    }
    std::sort(due.begin(), due.end(), [](const Entry& a, const Entry& b) { return a.due < b.due; });
    for (auto& entry : due) entry.action();
}

std::size_t ManualTimerScheduler::pendingCount() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

bool ManualTimerScheduler::waitForPending(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return entries_.size() >= count; });
}

}  // namespace automation
