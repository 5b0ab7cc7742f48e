#pragma once
// The brief flash of a table row's traffic sparkline when new traffic arrives for it. The table
// paints rows without widgets, so the flash state of every visible row lives here, keyed by the
// row's id: the delegate reports the latest active second it draws and asks for the intensity.
// Frames are scheduled on the main queue and measured on an injectable clock.
//
// Main thread only.

#include <QObject>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

#include "platform/dispatch.h"
#include "viewmodels/hierarchical_table_item.h"
#include "viewmodels/traffic_presentation.h"

namespace brenvik::viewmodels {

class RowTrafficFlashes : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kRise{70};
    static constexpr std::chrono::milliseconds kHold{120};
    static constexpr std::chrono::milliseconds kFall{600};
    static constexpr std::chrono::milliseconds kFrameInterval{16};
    // A row not drawn for this long is forgotten: when it shows again it counts as new.
    static constexpr std::chrono::seconds kForgetAfter{5};

    // Null clock: the system's steady clock.
    explicit RowTrafficFlashes(std::shared_ptr<cg::platform::Clock> clock = nullptr, QObject* parent = nullptr);
    ~RowTrafficFlashes() override;

    // The latest active second the row's sparkline shows now; true when this starts a flash.
    bool observe(const RowID& row, std::optional<std::int64_t> lastActiveSecond);
    // The row's flash intensity now, 0 … 1.
    double intensity(const RowID& row) const;
    int flashCount(const RowID& row) const;
    bool isAnimating() const { return frame_ != nullptr; }
    std::size_t rowCount() const { return rows_.size(); }

    // The flash's curve: up in 0.07 s, held 0.12 s, down over 0.6 s; 0 outside.
    static double intensityAt(cg::platform::Duration sinceStart);

signals:
    // Once per frame while a flash runs, and once after the last one ended.
    void frameChanged();

private:
    struct Row {
        traffic_presentation::SparklineFlashTrigger trigger;
        std::optional<cg::platform::TimePoint> flashStart;
        cg::platform::TimePoint lastSeen;
        int flashCount = 0;
    };
    void scheduleFrame();
    void onFrame();
    void forgetStaleRows(cg::platform::TimePoint now);

    std::shared_ptr<cg::platform::Clock> clock_;
    std::unordered_map<RowID, Row> rows_;
    std::shared_ptr<cg::platform::WorkItem> frame_;
    cg::platform::TimePoint lastSweep_{};
};

}  // namespace brenvik::viewmodels
