/*
 * Starts a flash for a row, measures its brightness over time and ends it. observe stamps a row's
 * flashStart when that row's trigger fires, and intensity feeds the time since the stamp into the
 * curve. One delayed work item serves all rows: onFrame drops finished flashes, schedules the next
 * frame while one still runs, and tells listeners to redraw.
 */
#include "viewmodels/row_traffic_flashes.h"

#include <QPointer>

#include <algorithm>

namespace brenvik::viewmodels {

namespace {
constexpr auto kTotal = RowTrafficFlashes::kRise + RowTrafficFlashes::kHold + RowTrafficFlashes::kFall;
}

RowTrafficFlashes::RowTrafficFlashes(std::shared_ptr<cg::platform::Clock> clock, QObject* parent)
    : QObject(parent), clock_(clock ? std::move(clock) : cg::platform::SystemClock::shared()) {
    lastSweep_ = clock_->now();
}

RowTrafficFlashes::~RowTrafficFlashes() {
    if (frame_) frame_->cancel();
}

double RowTrafficFlashes::intensityAt(cg::platform::Duration t) {
    using Seconds = std::chrono::duration<double>;
    if (t < cg::platform::Duration::zero() || t >= kTotal) return 0;
    if (t < kRise) return Seconds(t).count() / Seconds(kRise).count();
    if (t < kRise + kHold) return 1;
    // Eased back to 0: starts and ends slowly.
    const double u = Seconds(t - kRise - kHold).count() / Seconds(kFall).count();
    // Halfway down, at 490 ms, u is 300 / 600 = 0.5 and the result is 1 - 0.25 * 2 = 0.5.
    return 1 - u * u * (3 - 2 * u);
}

bool RowTrafficFlashes::observe(const RowID& id, std::optional<std::int64_t> lastActiveSecond) {
    const auto now = clock_->now();
    // Sweeps before the lookup, so a row dropped here is created again below with a fresh trigger.
    forgetStaleRows(now);
    Row& row = rows_[id];
    row.lastSeen = now;
    if (!row.trigger.observe(lastActiveSecond)) return false;
    row.flashStart = now;
    ++row.flashCount;
    scheduleFrame();
    return true;
}

double RowTrafficFlashes::intensity(const RowID& id) const {
    auto it = rows_.find(id);
    if (it == rows_.end() || !it->second.flashStart) return 0;
    return intensityAt(clock_->now() - *it->second.flashStart);
}

int RowTrafficFlashes::flashCount(const RowID& id) const {
    auto it = rows_.find(id);
    return it == rows_.end() ? 0 : it->second.flashCount;
}

void RowTrafficFlashes::scheduleFrame() {
    if (frame_) return;
    QPointer<RowTrafficFlashes> self(this);
    frame_ = cg::platform::mainQueue()->asyncAfter(kFrameInterval, [self] {
        if (self) self->onFrame();
    });
}

void RowTrafficFlashes::onFrame() {
    // Cleared first, because scheduleFrame does nothing while frame_ is set. It also makes
    // isAnimating false by the time the last frameChanged goes out.
    frame_.reset();
    const auto now = clock_->now();
    bool running = false;
    for (auto& [id, row] : rows_) {
        if (!row.flashStart) continue;
        if (now - *row.flashStart >= kTotal) {
            row.flashStart.reset();
        } else {
            running = true;
        }
    }
    if (running) scheduleFrame();
    emit frameChanged();
}

void RowTrafficFlashes::forgetStaleRows(cg::platform::TimePoint now) {
    if (now - lastSweep_ < kForgetAfter) return;
    lastSweep_ = now;
    // A row with a flashStart stays until onFrame clears the stamp, however long ago it was drawn.
    std::erase_if(rows_, [&](const auto& entry) { return !entry.second.flashStart && now - entry.second.lastSeen >= kForgetAfter; });
}

}  // namespace brenvik::viewmodels
