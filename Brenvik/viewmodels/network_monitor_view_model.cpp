/*
 * Turns bandwidth measurements into a rolling history for bar charts and into display texts. After
 * start(), a measurement comes in through the delegate, hops to the main queue and reaches
 * receive(), which stores it for the texts and passes its rates to update(). That step lets at
 * most one sample per second into the history, so the texts can be newer than the bars.
 * copyFromHistory() then refreshes the model's own copies and signals if one of them differs.
 */
#include "viewmodels/network_monitor_view_model.h"

#include <QPointer>

#include <algorithm>
#include <unicode/locid.h>

#include "foundation/logger.h"
#include "traffic/formatters.h"

namespace brenvik::viewmodels {

// Both limits are raised to at least 1, which keeps displayMaxValue() positive even for an empty
// history.
NetworkGraphHistory::NetworkGraphHistory(int maxDataPoints, std::int64_t minimumScale)
    : maxDataPoints_(std::max(1, maxDataPoints)), minimumScale_(std::max<std::int64_t>(1, minimumScale)) {}

void NetworkGraphHistory::append(std::int64_t upload, std::int64_t download) {
    rawUploads_.push_back(upload);
    rawDownloads_.push_back(download);
    // Heights are cut off at zero so that no bar is negative; the raw lists keep the values as
    // given.
    uploads_.push_back(std::max<std::int64_t>(0, upload));
    downloads_.push_back(std::max<std::int64_t>(0, download));
    // All four lists are trimmed alike, so one index means the same sample in each. One value is
    // added per call, so erasing one is enough.
    for (auto* list : {&uploads_, &downloads_, &rawUploads_, &rawDownloads_}) {
        if (static_cast<int>(list->size()) > maxDataPoints_) list->erase(list->begin());
    }
}

std::vector<std::int64_t> NetworkGraphHistory::combinedHeights() const {
    std::vector<std::int64_t> out(uploads_.size());
    // The taller of the two rates, not their sum, so these bars fit the same scale as the separate
    // ones.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::max(uploads_[i], downloads_[i]);
    return out;
}

std::int64_t NetworkGraphHistory::displayMaxValue() const {
    std::int64_t m = minimumScale_;
    for (auto v : uploads_) m = std::max(m, v);
    for (auto v : downloads_) m = std::max(m, v);
    // The floor is returned as it is, without rounding.
    if (m == minimumScale_) return m;
    // Becomes the largest power of ten not above `m`. Comparing with m / 10 avoids the overflow
    // that p * 10 could cause. For 73400 it stops at 10000; the steps 10000, 20000 and 50000 are
    // too small, so the result is 100000.
    std::int64_t p = 1;
    while (p <= m / 10) p *= 10;
    for (std::int64_t step : {1, 2, 5, 10}) {
        // Near the top of the 64-bit range the rounded value would not fit, so the exact maximum
        // serves as the scale.
        if (p > INT64_MAX / step) return m;
        if (m <= p * step) return p * step;
    }
    return m;
}

QString bandwidthText(std::int64_t bytes) {
    // Negative counts become 0 before the cast, which would otherwise turn -1 into a huge unsigned
    // number.
    return QString::fromStdString(cg::TrafficByteFormatter::stringFromBytes(
        static_cast<std::uint64_t>(std::max<std::int64_t>(0, bytes)), icu::Locale::getDefault().getName()));
}

NetworkMonitorViewModel& NetworkMonitorViewModel::shared() {
    // Created at the first call and not deleted here, so no destructor runs during static teardown
    // at exit.
    static auto* instance = new NetworkMonitorViewModel();
    return *instance;
}

NetworkMonitorViewModel::NetworkMonitorViewModel() : NetworkMonitorViewModel(Dependencies{}) {}

NetworkMonitorViewModel::NetworkMonitorViewModel(Dependencies dependencies, QObject* parent)
    : QObject(parent), deps_(std::move(dependencies)) {
    if (!deps_.setDelegate) {
        deps_.setDelegate = [](services::NetworkMonitorService::Delegate d) {
            services::NetworkMonitorService::shared().setDelegate(std::move(d));
        };
    }
    if (!deps_.startService) deps_.startService = [] { services::NetworkMonitorService::shared().start(); };
    if (!deps_.clock) deps_.clock = cg::platform::SystemClock::shared();
    // Gives `chartMax_` the minimum scale in place of 0 before a first sample arrives.
    copyFromHistory();
}

std::unique_ptr<NetworkMonitorViewModel> NetworkMonitorViewModel::preview(
    std::optional<std::vector<std::int64_t>> uploadHeights, std::optional<std::vector<std::int64_t>> downloadHeights,
    std::optional<services::NetworkUsage> usage) {
    // The callbacks do nothing but are not empty: the constructor would replace empty ones with
    // the shared monitor.
    auto model = std::make_unique<NetworkMonitorViewModel>(
        Dependencies{[](services::NetworkMonitorService::Delegate) {}, [] {}, nullptr});
    if (uploadHeights) model->uploadHeights_ = *uploadHeights;
    if (downloadHeights) model->downloadHeights_ = *downloadHeights;
    // Lists of unequal length are combined only as far as the shorter one reaches.
    const auto n = std::min(model->uploadHeights_.size(), model->downloadHeights_.size());
    model->statusBarHeights_.assign(n, 0);
    std::int64_t largest = 0;
    for (std::size_t i = 0; i < n; ++i) {
        model->statusBarHeights_[i] = std::max(model->uploadHeights_[i], model->downloadHeights_[i]);
        largest = std::max(largest, model->statusBarHeights_[i]);
    }
    // A fixed height above the minimum scale becomes the top unrounded: 70000 stays 70000.
    // `history_` itself stays empty.
    model->chartMax_ = std::max(model->history_.displayMaxValue(), largest);
    model->usage_ = usage;
    return model;
}

void NetworkMonitorViewModel::start() {
    if (started_) {
        cg::Logger::debug("NetworkMonitorViewModel: Already started, ignoring duplicate start call");
        return;
    }
    started_ = true;
    QPointer<NetworkMonitorViewModel> self(this);
    // The delegate is set before the service starts, so the first measurement has a receiver. The
    // usage is captured by value because the queued block runs after the callback's reference may
    // have ended.
    deps_.setDelegate([self](const services::NetworkUsage& usage) {
        cg::platform::mainQueue()->async([self, usage] {
            if (self) self->receive(usage);
        });
    });
    deps_.startService();
}

void NetworkMonitorViewModel::networkMonitorDidUpdate(const services::NetworkUsage& usage) {
    QPointer<NetworkMonitorViewModel> self(this);
    cg::platform::mainQueue()->async([self, usage] {
        if (self) self->receive(usage);
    });
}

void NetworkMonitorViewModel::receive(const services::NetworkUsage& usage) {
    usage_ = usage;
    emit networkUsageChanged();
    update(usage.bandwidth.upload, usage.bandwidth.download);
}

void NetworkMonitorViewModel::update(std::int64_t upload, std::int64_t download) {
    const auto now = deps_.clock->now();
    // Time is measured from the last accepted sample, not the last received: of calls at 0, 0.6
    // and 1.2 seconds, the first and third count.
    if (lastUpdate_ && now - *lastUpdate_ < std::chrono::seconds(1)) return;
    lastUpdate_ = now;
    history_.append(upload, download);
    // Kept to the same length as the history, so an index here matches the same index in the raw
    // lists.
    sampleTimes_.push_back(now);
    while (sampleTimes_.size() > static_cast<std::size_t>(kMaxDataPoints)) sampleTimes_.pop_front();
    copyFromHistory();
}

std::optional<std::int64_t> NetworkMonitorViewModel::sampleAgeSeconds(std::size_t index) const {
    if (index >= sampleTimes_.size() || sampleTimes_.size() != rawUploads_.size()) return std::nullopt;
    // Rounds down to whole seconds: 2.9 seconds gives 2.
    return std::chrono::duration_cast<std::chrono::seconds>(deps_.clock->now() - sampleTimes_[index]).count();
}

void NetworkMonitorViewModel::copyFromHistory() {
    bool changed = false;
    auto assign = [&changed](auto& field, auto value) {
        // Equal values are skipped, and the one signal goes out after all the fields are set, so a
        // listener sees them in step.
        if (field == value) return;
        field = std::move(value);
        changed = true;
    };
    assign(uploadHeights_, history_.uploadHeights());
    assign(downloadHeights_, history_.downloadHeights());
    assign(statusBarHeights_, history_.combinedHeights());
    assign(rawUploads_, history_.rawUploads());
    assign(rawDownloads_, history_.rawDownloads());
    assign(chartMax_, history_.displayMaxValue());
    if (changed) emit historyChanged();
}

// Until a measurement arrives, this and the three texts below show zero bytes.
QString NetworkMonitorViewModel::uploadText() const { return bandwidthText(usage_ ? usage_->bandwidth.upload : 0); }
QString NetworkMonitorViewModel::downloadText() const { return bandwidthText(usage_ ? usage_->bandwidth.download : 0); }
QString NetworkMonitorViewModel::totalUploadText() const { return bandwidthText(usage_ ? usage_->total.upload : 0); }
QString NetworkMonitorViewModel::totalDownloadText() const {
    return bandwidthText(usage_ ? usage_->total.download : 0);
}

}  // namespace brenvik::viewmodels
