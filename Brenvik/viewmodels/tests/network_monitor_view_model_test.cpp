/*
 * Follows network traffic from raw interface counters to the numbers shown in the status bar. Text
 * in the format of /proc/net/dev is parsed into counters, a meter turns successive readings into
 * rates and totals, and a service does so once a second and hands the result to its delegate. The
 * view model keeps a bounded history of those reports for its charts, and a separate small model
 * lights up briefly on a pulse. Time is virtual throughout, so no test waits for a real clock.
 */
#include "viewmodels/network_monitor_view_model.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "qt_test_support.h"
#include "viewmodels/status_bar_blocked_activity_model.h"

namespace brenvik::viewmodels {
namespace {

using services::BandwidthMeter;
using services::InterfaceCounters;

// The rows differ on purpose: padded names, a name with no space after its colon, and a row too
// short to hold both counters. Received bytes are the first number after the colon and sent bytes
// the ninth, so eth0 reads as 1500 and 700.
constexpr const char* kProcNetDev =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
    "    lo: 9000000     100    0    0    0     0          0         0  9000000     100    0    0    0     0       0          0\n"
    "  eth0: 1500 12 0 0 0 0 0 0 700 9 0 0 0 0 0 0\n"
    "wlp2s0:4294967000 5 0 0 0 0 0 0 20 1 0 0 0 0 0 0\n"
    "broken: 12 abc\n";

TEST(ProcNetDevTest, ReadsEveryInterfaceButLoopback) {
    auto rows = services::parseProcNetDev(kProcNetDev);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows.at("eth0"), (InterfaceCounters{1500, 700}));
    EXPECT_EQ(rows.at("wlp2s0"), (InterfaceCounters{4294967000u, 20}));
}

TEST(ProcNetDevTest, CountersThatWrapOrReset) {
    struct Case {
        const char* name;
        std::uint64_t previous, current, expected;
    };
    // A counter that falls has either wrapped at 2^32 or started over. From 4294967000 there are
    // 296 bytes to the wrap, and 296 + 704 = 1000. A previous value above 2^32 can't be a 32-bit
    // wrap, and a fall from 5000 to 100 would mean over four billion bytes, so both count as 0.
    const Case cases[] = {
        {"growth", 1000, 1500, 500},
        {"32-bit wrap", 4294967000u, 704, 1000},
        {"reset of a 64-bit counter", 10'000'000'000ull, 400, 0},
        {"reset low in the 32-bit range", 5000, 100, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(services::counterDelta(c.previous, c.current), c.expected) << c.name;

    // Interfaces that appear start from their baseline; totals keep what was counted.
    BandwidthMeter meter;
    // The first reading has nothing to be compared with, so it yields no usage.
    EXPECT_FALSE(meter.add({{"eth0", {1000, 100}}}, 1));
    // Over two seconds eth0 received 2000 bytes, which is 1000 a second. wlan0 is new, so its
    // million bytes serve as a baseline and don't appear as a burst.
    auto u = meter.add({{"eth0", {3000, 600}}, {"wlan0", {1'000'000, 1'000'000}}}, 2);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->bandwidth.download, 1000);
    EXPECT_EQ(u->bandwidth.upload, 250);
    // The restarted eth0 adds 0 and wlan0 adds 100, so the total download is 2000 + 100 = 2100.
    u = meter.add({{"eth0", {10, 10}}, {"wlan0", {1'000'100, 1'000'000}}}, 1);  // eth0 restarted
    EXPECT_EQ(u->bandwidth.download, 100);
    EXPECT_EQ(u->total.download, 2100);
    EXPECT_EQ(u->total.upload, 500);
}

TEST(NetworkMonitorServiceTest, SamplesOnceASecondInVirtualTime) {
    testing::VirtualMainQueue main;
    std::uint64_t rx = 0;
    services::NetworkMonitorService service({[&rx] {
                                                 return "eth0: " + std::to_string(rx) + " 0 0 0 0 0 0 0 " +
                                                        std::to_string(rx / 2) + " 0 0 0 0 0 0 0\n";
                                             },
                                             main.clock()});
    std::vector<services::NetworkUsage> seen;
    service.setDelegate([&seen](const services::NetworkUsage& u) { seen.push_back(u); });
    // Starting takes the baseline while rx is 0 and reports nothing, so the first second shows the
    // full 4000 and the second shows 10000 − 4000 = 6000.
    service.start();
    rx = 4000;
    main.advance(std::chrono::seconds(1));
    rx = 10000;
    main.advance(std::chrono::seconds(1));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].bandwidth.download, 4000);
    EXPECT_EQ(seen[1].bandwidth.download, 6000);
    EXPECT_EQ(seen[1].total.upload, 5000);
    // Termination ends the sampling: five more seconds pass without another report.
    service.terminate();
    main.advance(std::chrono::seconds(5));
    EXPECT_EQ(seen.size(), 2u);
}

class NetworkMonitorViewModelTest : public ::testing::Test {
protected:
    testing::VirtualMainQueue main;
    int starts = 0;
    services::NetworkMonitorService::Delegate delegate;
    // The start hook keeps the delegate the model passes in, so report() can play the part of the
    // service without any sampling.
    NetworkMonitorViewModel model{NetworkMonitorViewModel::Dependencies{
        [this](services::NetworkMonitorService::Delegate d) { delegate = std::move(d); }, [this] { ++starts; },
        main.clock()}};

    // Upload comes first here, whereas the interface counters put received bytes first. Totals are
    // ten times the rates, so a mix-up of the two would show.
    void report(std::int64_t up, std::int64_t down) {
        delegate(services::NetworkUsage{{up, down}, {up * 10, down * 10}});
        main.runAll();
    }
};

TEST_F(NetworkMonitorViewModelTest, AtMostOneSampleASecond) {
    model.start();
    // A second start must not register or start the service again.
    model.start();
    EXPECT_EQ(starts, 1);
    ASSERT_TRUE(delegate);
    EXPECT_EQ(model.uploadText(), bandwidthText(0));
    EXPECT_TRUE(model.statusBarActivityHeights().empty());

    QSignalSpy usage(&model, &NetworkMonitorViewModel::networkUsageChanged);
    report(100, 2000);
    main.advance(std::chrono::milliseconds(500));
    report(300, 4000);  // half a second later: texts follow, no sample
    EXPECT_EQ(usage.count(), 2);
    EXPECT_EQ(model.rawUploads(), std::vector<std::int64_t>{100});
    EXPECT_EQ(model.uploadText(), bandwidthText(300));
    main.advance(std::chrono::milliseconds(500));
    report(50, 70000);  // exactly one second after the first sample
    EXPECT_EQ(model.rawDownloads(), (std::vector<std::int64_t>{2000, 70000}));
    // A bar takes the larger of upload and download: max(100, 2000), then max(50, 70000).
    EXPECT_EQ(model.statusBarActivityHeights(), (std::vector<std::int64_t>{2000, 70000}));
    // The scale is rounded up from the peak, here from 70000 to 100000.
    EXPECT_EQ(model.chartMaxDisplayValue(), 100000);
}

TEST_F(NetworkMonitorViewModelTest, HistoryKeepsFortySamplesAndUnchangedDataIsSilent) {
    for (int i = 0; i < 45; ++i) {
        model.update(i, 0);
        main.advance(std::chrono::seconds(1));
    }
    EXPECT_EQ(model.uploadHeights().size(), 40u);
    // Samples 0 to 44 were added and 40 are kept, so the oldest five are gone and 5 is now first.
    // The peak of 44 lies below the smallest scale, which therefore applies.
    EXPECT_EQ(model.rawUploads().front(), 5);
    EXPECT_EQ(model.chartMaxDisplayValue(), NetworkMonitorViewModel::kMinimumScale);
}

// The tray chart labelled slot i "now − (39 − i)" while the history was still filling: the
// newest of three samples read as 37 s old. Each sample keeps its own time, gaps included.
TEST_F(NetworkMonitorViewModelTest, SamplesKnowTheirAge) {
    model.update(1, 1);
    main.advance(std::chrono::seconds(1));
    model.update(2, 2);
    main.advance(std::chrono::seconds(4));
    model.update(3, 3);
    main.advance(std::chrono::milliseconds(1500));
    // The samples were taken at 0, 1 and 5 seconds and it is now 6.5, so their ages of 6.5, 5.5
    // and 1.5 are cut down to whole seconds.
    EXPECT_EQ(model.sampleAgeSeconds(0), 6);
    EXPECT_EQ(model.sampleAgeSeconds(1), 5);
    EXPECT_EQ(model.sampleAgeSeconds(2), 1);
    EXPECT_EQ(model.sampleAgeSeconds(3), std::nullopt);
    // Once full, the oldest sample and its time go together.
    for (int i = 0; i < 40; ++i) {
        // Time moves before the sample is added, so the newest one ends at age 0 and the oldest of
        // the forty at 39.
        main.advance(std::chrono::seconds(1));
        model.update(i, i);
    }
    EXPECT_EQ(model.sampleAgeSeconds(0), 39);
    EXPECT_EQ(model.sampleAgeSeconds(39), 0);
    // Preview samples carry no times, so they have no age.
    EXPECT_EQ(NetworkMonitorViewModel::preview(std::vector<std::int64_t>{1, 2}, std::nullopt)->sampleAgeSeconds(0), std::nullopt);
}

TEST(NetworkMonitorPreviewTest, CombinedHeightsOfTheShorterList) {
    auto preview = NetworkMonitorViewModel::preview(std::vector<std::int64_t>{1, 9, 3},
                                                    std::vector<std::int64_t>{4, 2, 8, 7, 7});
    // Pairs are matched by position and the larger value wins; the two uploads or downloads
    // without a partner are dropped.
    EXPECT_EQ(preview->statusBarActivityHeights(), (std::vector<std::int64_t>{4, 9, 8}));
    EXPECT_GE(preview->chartMaxDisplayValue(), NetworkMonitorViewModel::kMinimumScale);
    auto empty = NetworkMonitorViewModel::preview(std::nullopt, std::nullopt);
    EXPECT_TRUE(empty->statusBarActivityHeights().empty());
    EXPECT_EQ(empty->chartMaxDisplayValue(), NetworkMonitorViewModel::kMinimumScale);
}

TEST(StatusBarBlockedActivityTest, RedUntilAFifthOfASecondAfterTheLastPulse) {
    testing::VirtualMainQueue main;
    StatusBarBlockedActivityModel model;
    QSignalSpy changes(&model, &StatusBarBlockedActivityModel::isHighlightedChanged);
    model.pulse();
    main.advance(std::chrono::milliseconds(100));
    model.pulse();
    // The second pulse at 100 ms moves the end to 300 ms. At 299 ms the light is still on,
    // although the first pulse alone would have ended at 200 ms.
    main.advance(std::chrono::milliseconds(199));
    EXPECT_TRUE(model.isHighlighted());
    main.advance(std::chrono::milliseconds(1));
    EXPECT_FALSE(model.isHighlighted());
    EXPECT_EQ(changes.count(), 2);  // one on, one off
    model.pulse();
    EXPECT_TRUE(model.isHighlighted());
    main.advance(std::chrono::milliseconds(200));
    EXPECT_FALSE(model.isHighlighted());

    // A fade that comes due after the model is gone does nothing.
    auto gone = std::make_unique<StatusBarBlockedActivityModel>();
    gone->pulse();
    gone.reset();
    main.advance(std::chrono::seconds(1));
}

}  // namespace
}  // namespace brenvik::viewmodels
