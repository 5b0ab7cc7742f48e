#pragma once
// The bandwidth behind the tray: the last 40 one-second samples as bar heights for the
// activity chart and the tray icon's bars, and the current rates and totals as texts.

#include <QObject>
#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch.h"
#include "services/network_monitor_service.h"

namespace brenvik::viewmodels {

// A rolling window of samples, newest last. Heights are in bytes per second on a scale whose
// top (`displayMaxValue`) is the largest sample rounded up to 1, 2 or 5 times a power of ten,
// and never below `minimumScale`.
class NetworkGraphHistory {
public:
    NetworkGraphHistory(int maxDataPoints, std::int64_t minimumScale);

    void append(std::int64_t upload, std::int64_t download);

    const std::vector<std::int64_t>& uploadHeights() const { return uploads_; }
    const std::vector<std::int64_t>& downloadHeights() const { return downloads_; }
    std::vector<std::int64_t> combinedHeights() const;
    const std::vector<std::int64_t>& rawUploads() const { return rawUploads_; }
    const std::vector<std::int64_t>& rawDownloads() const { return rawDownloads_; }
    std::int64_t displayMaxValue() const;

private:
    int maxDataPoints_;
    std::int64_t minimumScale_;
    std::vector<std::int64_t> uploads_, downloads_, rawUploads_, rawDownloads_;
};

// Byte count as a number and a unit joined by one blank ("0 B", "1.2 MB").
QString bandwidthText(std::int64_t bytes);

class NetworkMonitorViewModel : public QObject {
    Q_OBJECT

public:
    static constexpr int kMaxDataPoints = 40;
    static constexpr std::int64_t kMinimumScale = 50000;

    struct Dependencies {
        // Hook the model up as the monitor's delegate and start it; null: the shared monitor.
        std::function<void(services::NetworkMonitorService::Delegate)> setDelegate;
        std::function<void()> startService;
        // Null: the system's steady clock.
        std::shared_ptr<cg::platform::Clock> clock;
    };

    static NetworkMonitorViewModel& shared();
    NetworkMonitorViewModel();
    explicit NetworkMonitorViewModel(Dependencies dependencies, QObject* parent = nullptr);
    // The settings previews: fixed heights and no measurement.
    static std::unique_ptr<NetworkMonitorViewModel> preview(std::optional<std::vector<std::int64_t>> uploadHeights,
                                                            std::optional<std::vector<std::int64_t>> downloadHeights,
                                                            std::optional<services::NetworkUsage> usage = std::nullopt);

    void start();
    bool isStarted() const { return started_; }
    // The monitor's callback; any thread. Hops to the main queue.
    void networkMonitorDidUpdate(const services::NetworkUsage& usage);
    // Main thread: stores the measurement and adds a sample, at most one per second.
    void receive(const services::NetworkUsage& usage);
    void update(std::int64_t upload, std::int64_t download);

    const std::vector<std::int64_t>& uploadHeights() const { return uploadHeights_; }
    const std::vector<std::int64_t>& downloadHeights() const { return downloadHeights_; }
    const std::vector<std::int64_t>& statusBarActivityHeights() const { return statusBarHeights_; }
    const std::vector<std::int64_t>& rawUploads() const { return rawUploads_; }
    const std::vector<std::int64_t>& rawDownloads() const { return rawDownloads_; }
    std::int64_t chartMaxDisplayValue() const { return chartMax_; }
    // How long ago the sample at an index of the raw values (oldest first) was taken, in whole
    // seconds; none for a sample the model did not measure (previews).
    std::optional<std::int64_t> sampleAgeSeconds(std::size_t index) const;
    const std::optional<services::NetworkUsage>& networkUsage() const { return usage_; }

    QString uploadText() const;
    QString downloadText() const;
    QString totalUploadText() const;
    QString totalDownloadText() const;

signals:
    void historyChanged();
    void networkUsageChanged();

private:
    void copyFromHistory();

    Dependencies deps_;
    NetworkGraphHistory history_{kMaxDataPoints, kMinimumScale};
    std::vector<std::int64_t> uploadHeights_, downloadHeights_, statusBarHeights_, rawUploads_, rawDownloads_;
    std::int64_t chartMax_ = 0;
    std::optional<services::NetworkUsage> usage_;
    std::optional<cg::platform::TimePoint> lastUpdate_;
    // When each sample of the history was taken, oldest first.
    std::deque<cg::platform::TimePoint> sampleTimes_;
    bool started_ = false;
};

}  // namespace brenvik::viewmodels
