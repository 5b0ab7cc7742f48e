/*
 * Checks that preferences read their defaults, are stored under their keys in a fixed form, and
 * fall back when the stored value is of the wrong kind. Tables drive several of the tests: a case
 * writes through AppConfig or plants a value straight in the store, then reads it back as JSON.
 * AppConfigTest gives each test its own folder, store and config. UserDefaultNotificationTest adds
 * a manual main queue, so queued notifications arrive only when the test drains it. The last test
 * covers the wrapper that marks stored bytes as data.
 */
#include "foundation/app_config.h"

#include <gtest/gtest.h>

#include "foundation/notification_center.h"
#include "platform/bundles.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "temp_dir.h"

using namespace cg;
using nlohmann::json;

namespace {
// Traffic accounting defines the cases; the preferences rely on their order.
const auto kDay = static_cast<TrafficTimeframe>(2);
// The number fixes the position in the enum: were the cases reordered, kWeek would name another
// one and the "week" row below would fail.
const auto kWeek = static_cast<TrafficTimeframe>(3);
}  // namespace

namespace {

// The members depend on their order: the store's file lies in dir and config takes the store, so
// each must be declared after the one it uses.
class AppConfigTest : public ::testing::Test {
protected:
    cg::testing::TempDir dir;
    std::shared_ptr<platform::DefaultsStore> store = std::make_shared<platform::DefaultsStore>(dir / "defaults.json");
    AppConfig config{store};
};

// Each preference read as JSON, so one table can hold every type; null is nothing.
struct Reader {
    const char* key;
    // Takes the config as an argument, so the same row can read through the fixture's instance or
    // through a second one.
    std::function<json(AppConfig&)> read;
    json defaultValue;
};

// Optional preferences turn an empty value into JSON null and the timeframe becomes its integer,
// so one EXPECT_EQ can compare a row of any type.
std::vector<Reader> readers() {
    return {
        {"selectedTimeInterval", [](AppConfig& c) { return json(c.selectedTimeInterval()); }, "last15Minutes"},
        {"trafficPopoverTimeframe",
         [](AppConfig& c) { auto v = c.trafficPopoverTimeframe(); return v ? json(static_cast<int>(*v)) : json(); }, nullptr},
        {"isUseCrashReport", [](AppConfig& c) { auto v = c.isUseCrashReport(); return v ? json(*v) : json(); }, nullptr},
        {"isSortedAlphabetically", [](AppConfig& c) { return json(c.isSortedAlphabetically()); }, false},
        {"backgroundModeEnabled", [](AppConfig& c) { auto v = c.backgroundModeEnabled(); return v ? json(*v) : json(); }, nullptr},
        {"launchAtLogin", [](AppConfig& c) { return json(c.launchAtLogin()); }, false},
        {"hideDockIcon", [](AppConfig& c) { return json(c.hideDockIcon()); }, false},
        {"isAutomationServerEnabled", [](AppConfig& c) { return json(c.isAutomationServerEnabled()); }, false},
        {"showStatusInMenuBar", [](AppConfig& c) { return json(c.showStatusInMenuBar()); }, true},
        {"statusBarDisplayMode", [](AppConfig& c) { return json(c.statusBarDisplayMode()); }, 0},
        {"showArrowsInMenuBar", [](AppConfig& c) { return json(c.showArrowsInMenuBar()); }, false},
        {"mapViewIsOpen", [](AppConfig& c) { return json(c.mapViewIsOpen()); }, false},
        {"verboseRuntimeLogging", [](AppConfig& c) { return json(c.verboseRuntimeLogging()); }, false},
        {"maxInMemoryFlowsPerProcess", [](AppConfig& c) { return json(c.maxInMemoryFlowsPerProcess()); }, 2000},
        {"dnsCacheMaxEntries", [](AppConfig& c) { return json(c.dnsCacheMaxEntries()); }, 50000},
        {"dnsCacheTTLSeconds", [](AppConfig& c) { return json(c.dnsCacheTTLSeconds()); }, 3600},
    };
}

json readerFor(AppConfig& c, const std::string& key) {
    for (const auto& r : readers()) {
        if (key == r.key) return r.read(c);
    }
    // Without this failure a mistyped key would return null and pass wherever null is the expected
    // value.
    ADD_FAILURE() << "no reader for " << key;
    return {};
}

}  // namespace

TEST_F(AppConfigTest, EmptyDefaultsReadTheDefaultOfEveryPreference) {
    for (const auto& r : readers()) EXPECT_EQ(r.read(config), r.defaultValue) << r.key;
}

// Each case writes through a setter, checks the raw JSON in the store, then reads it back. Every
// written value differs from that preference's default, so a lost write cannot pass unnoticed.
TEST_F(AppConfigTest, WritesStoreTheNativeFormUnderTheKeyAndReadBack) {
    struct Case {
        const char* key;
        std::function<void(AppConfig&)> write;
        // Differs from readBack for the timeframe only: the store holds "week" and the reader
        // gives 3.
        json stored;
        json readBack;
    };
    const std::vector<Case> cases = {
        {"trafficPopoverTimeframe", [](AppConfig& c) { c.setTrafficPopoverTimeframe(kWeek); }, "week", 3},
        {"isUseCrashReport", [](AppConfig& c) { c.setIsUseCrashReport(true); }, true, true},
        {"isSortedAlphabetically", [](AppConfig& c) { c.setIsSortedAlphabetically(true); }, true, true},
        {"backgroundModeEnabled", [](AppConfig& c) { c.setBackgroundModeEnabled(false); }, false, false},
        {"launchAtLogin", [](AppConfig& c) { c.setLaunchAtLogin(true); }, true, true},
        {"hideDockIcon", [](AppConfig& c) { c.setHideDockIcon(true); }, true, true},
        {"isAutomationServerEnabled", [](AppConfig& c) { c.setIsAutomationServerEnabled(true); }, true, true},
        {"showStatusInMenuBar", [](AppConfig& c) { c.setShowStatusInMenuBar(false); }, false, false},
        {"statusBarDisplayMode", [](AppConfig& c) { c.setStatusBarDisplayMode(2); }, 2, 2},
        {"showArrowsInMenuBar", [](AppConfig& c) { c.setShowArrowsInMenuBar(true); }, true, true},
        {"mapViewIsOpen", [](AppConfig& c) { c.setMapViewIsOpen(true); }, true, true},
        {"verboseRuntimeLogging", [](AppConfig& c) { c.setVerboseRuntimeLogging(true); }, true, true},
        {"maxInMemoryFlowsPerProcess", [](AppConfig& c) { c.setMaxInMemoryFlowsPerProcess(10); }, 10, 10},
        {"dnsCacheMaxEntries", [](AppConfig& c) { c.setDnsCacheMaxEntries(7); }, 7, 7},
        {"dnsCacheTTLSeconds", [](AppConfig& c) { c.setDnsCacheTTLSeconds(60); }, 60, 60},
    };
    for (const auto& c : cases) {
        c.write(config);
        // A missing key fails here too, since an empty optional never equals one that holds a
        // value.
        EXPECT_EQ(store->value(c.key), std::optional<json>(c.stored)) << c.key;
        // A second instance on the same store sees it: nothing is cached.
        AppConfig other(store);
        EXPECT_EQ(readerFor(other, c.key), c.readBack) << c.key;
    }
}

// Values go straight into the store, past the setters, so kinds that no setter writes can be
// tried. Rows for the same key overwrite one another, and each is read before the next is set.
TEST_F(AppConfigTest, StoredValuesOfTheWrongKindReadAsTheDefault) {
    struct Case {
        const char* key;
        json stored;
        json expected;
    };
    // Kinds are not converted: "2" is not read as 2, nor 1 as true. Timeframe names match exactly,
    // so "Week" and the number 3 give nothing, while "fiveMinutes" and "month" are accepted as 0
    // and 4. Wrapped texts get as far as JSON decoding, where "last5Minutes" maps to
    // last15Minutes; the unknown name, the broken JSON and the 7 fail there and leave the default.
    const std::vector<Case> cases = {
        {"statusBarDisplayMode", "2", 0},
        {"statusBarDisplayMode", 1.5, 0},
        {"showStatusInMenuBar", "false", true},
        {"hideDockIcon", 1, false},
        {"isUseCrashReport", 1, nullptr},
        {"backgroundModeEnabled", "yes", nullptr},
        {"trafficPopoverTimeframe", "yearly", nullptr},
        {"trafficPopoverTimeframe", 3, nullptr},
        {"trafficPopoverTimeframe", "Week", nullptr},
        {"trafficPopoverTimeframe", "fiveMinutes", 0},
        {"trafficPopoverTimeframe", "month", 4},
        // A plain text is not data.
        {"selectedTimeInterval", "lastHour", "last15Minutes"},
        {"selectedTimeInterval", defaults_data::wrap("\"last5Minutes\""), "last15Minutes"},
        {"selectedTimeInterval", defaults_data::wrap("\"lastFortnight\""), "last15Minutes"},
        {"selectedTimeInterval", defaults_data::wrap("not json"), "last15Minutes"},
        {"selectedTimeInterval", defaults_data::wrap("7"), "last15Minutes"},
        // Numbers are returned as stored; consumers bound them.
        {"dnsCacheMaxEntries", -5, -5},
        {"dnsCacheTTLSeconds", 0, 0},
    };
    for (const auto& c : cases) {
        store->set(c.key, c.stored);
        EXPECT_EQ(readerFor(config, c.key), c.expected) << c.key << " = " << c.stored.dump();
    }
}

TEST_F(AppConfigTest, SelectedTimeIntervalIsStoredAsTheJsonStringOfItsRawValue) {
    config.setSelectedTimeInterval(RecentFlowsTimeInterval::lastHour);
    auto stored = store->value("selectedTimeInterval");
    // Ends the test on a missing value, because the next line dereferences it.
    ASSERT_TRUE(stored);
    // The unwrapped bytes are a JSON document, so the quote marks belong to the expected text.
    EXPECT_EQ(defaults_data::unwrap(*stored), std::optional<std::string>("\"lastHour\""));
    for (auto v : kAllRecentFlowsTimeIntervals) {
        config.setSelectedTimeInterval(v);
        EXPECT_EQ(config.selectedTimeInterval(), v);
    }
}

// The ranges had no display names in the core; the app made up its own.
TEST(RecentFlowsTimeIntervalTest, DisplayNames) {
    struct Case {
        RecentFlowsTimeInterval interval;
        std::string_view name;
        std::string_view shortName;
    } cases[] = {
        {RecentFlowsTimeInterval::last15Minutes, "Last 15 minutes", "15m"},
        {RecentFlowsTimeInterval::lastHour, "Last hour", "1h"},
        {RecentFlowsTimeInterval::last24Hours, "Last 24 hours", "24h"},
        {RecentFlowsTimeInterval::last7Days, "Last 7 days", "7d"},
        {RecentFlowsTimeInterval::last30Days, "Last 30 days", "30d"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(displayName(c.interval), c.name);
        EXPECT_EQ(displayNameShort(c.interval), c.shortName);
    }
}

// Both keys are set first, so their absence afterwards shows a removal and not keys that were
// never written.
TEST_F(AppConfigTest, WritingNothingRemovesTheKey) {
    config.setTrafficPopoverTimeframe(kDay);
    config.setIsUseCrashReport(true);
    config.setTrafficPopoverTimeframe(std::nullopt);
    config.setIsUseCrashReport(std::nullopt);
    EXPECT_FALSE(store->value("trafficPopoverTimeframe"));
    EXPECT_FALSE(store->value("isUseCrashReport"));
    EXPECT_EQ(config.trafficPopoverTimeframe(), std::nullopt);
}

// An empty callback still leaves a stored false, where an untouched preference would have no key.
// The second call starts from the default 0, so adding 3 stores 3.
TEST_F(AppConfigTest, ModifyWritesBackEvenWhenNothingChanged) {
    config.modify(&AppConfig::hideDockIcon, &AppConfig::setHideDockIcon, [](bool&) {});
    EXPECT_EQ(store->value("hideDockIcon"), std::optional<json>(false));
    config.modify(&AppConfig::statusBarDisplayMode, &AppConfig::setStatusBarDisplayMode, [](std::int64_t& v) { v += 3; });
    EXPECT_EQ(config.statusBarDisplayMode(), 3);
}

TEST_F(AppConfigTest, ClearAllSettingsEmptiesTheWholeDomain) {
    platform::setMainBundleIdentifier("com.corvane.CorvaneGuard");
    config.setShowStatusInMenuBar(false);
    // A key outside the readers table, to show that clearing covers the whole store and not just
    // the known preferences.
    store->set("someoneElsesKey", 1);
    config.clearAllSettings();
    // The default is true and false was written above, so reading true means the stored value is
    // gone.
    EXPECT_TRUE(config.showStatusInMenuBar());
    EXPECT_EQ(store->snapshot(), json::object());
    // The identifier is process-wide; emptying it keeps this one from reaching later tests.
    platform::setMainBundleIdentifier("");
}

TEST_F(AppConfigTest, ClearAllSettingsWithoutBundleIdentifierLogsAndKeepsEverything) {
    platform::setMainBundleIdentifier("");
    config.setShowStatusInMenuBar(false);
    // Must be in place before the call whose log line it is to catch.
    platform::ScopedLogCapture capture;
    config.clearAllSettings();
    EXPECT_TRUE(capture.contains("❌ Unable to get bundle identifier for clearing settings"));
    // Still the written false; the default true would mean that the store had been cleared.
    EXPECT_FALSE(config.showStatusInMenuBar());
}

// The generic wrappers announce writes when given a name; AppConfig's never do.
class UserDefaultNotificationTest : public AppConfigTest {
protected:
    // The main queue is process-wide. TearDown takes it out again before the fixture lets go of
    // its queue, so later tests do not post to this one.
    void SetUp() override { platform::setMainQueue(mainQueue); }
    void TearDown() override { platform::setMainQueue(nullptr); }
    std::shared_ptr<platform::ManualQueue> mainQueue = std::make_shared<platform::ManualQueue>("main");
};

TEST_F(UserDefaultNotificationTest, WritesPostTheNewValueOnTheMainThread) {
    std::vector<std::any> seen;
    auto token = NotificationCenter::defaultCenter()->addObserver("PrefChanged", [&](const Notification& n) {
        EXPECT_TRUE(platform::isMainThread());
        seen.push_back(n.object);
    });
    UserDefault<bool> flag{"flag", false, store, "PrefChanged"};
    flag.set(true);
    EXPECT_TRUE(seen.empty());  // not on the main thread: queued
    mainQueue->runAll();
    // Stops here on a wrong count, since seen[0] is read next.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(std::any_cast<bool>(seen[0]));

    // Posted immediately from the main thread, or one hop later with the delay.
    CodableUserDefault<RecentFlowsTimeInterval> now{"a", RecentFlowsTimeInterval::last15Minutes, store, "PrefChanged", false};
    CodableUserDefault<RecentFlowsTimeInterval> later{"b", RecentFlowsTimeInterval::last15Minutes, store, "PrefChanged", true};
    std::size_t seenInsideWrite = 0;
    // Running the writes as a queue item makes them count as main-thread writes. The first posts
    // at once, so with the earlier flag there are two entries inside the item. The second queues
    // its post, which the same runAll then delivers as the third.
    mainQueue->async([&] {
        now.set(RecentFlowsTimeInterval::lastHour);
        later.set(RecentFlowsTimeInterval::last7Days);
        seenInsideWrite = seen.size();
    });
    mainQueue->runAll();
    EXPECT_EQ(seenInsideWrite, 2u);
    ASSERT_EQ(seen.size(), 3u);
    // The notification carries the enum value itself and not its JSON text; any_cast to another
    // type would throw.
    EXPECT_EQ(std::any_cast<RecentFlowsTimeInterval>(seen[2]), RecentFlowsTimeInterval::last7Days);

    // AppConfig's preferences post nothing.
    config.setHideDockIcon(true);
    // Drains the queue before counting, so that a post still waiting there would show up.
    mainQueue->runAll();
    EXPECT_EQ(seen.size(), 3u);
}

namespace {
// Its to_json throws, which forces the encoding failure. The JSON library finds these overloads
// through the type's namespace, so they must stay in the same one.
struct Unencodable {
    int n = 0;
};
void to_json(json&, const Unencodable&) { throw std::runtime_error("cannot encode"); }
void from_json(const json& j, Unencodable& u) { u.n = j.get<int>(); }
}  // namespace

TEST_F(UserDefaultNotificationTest, AValueThatFailsToEncodeIsNeitherStoredNorAnnounced) {
    int posts = 0;
    auto token = NotificationCenter::defaultCenter()->addObserver("PrefChanged", [&](const Notification&) { ++posts; });
    CodableUserDefault<Unencodable> pref{"u", Unencodable{4}, store, "PrefChanged", false};
    pref.set(Unencodable{9});
    // Runs whatever the write may have queued, so a count of zero means that nothing was posted.
    mainQueue->runAll();
    EXPECT_EQ(posts, 0);
    EXPECT_FALSE(store->value("u"));
    // The default's 4 and not the 9 that was set, as nothing reached the store.
    EXPECT_EQ(pref.get().n, 4);
}

TEST(DefaultsData, RoundTripsBytesAndRefusesOtherValues) {
    // The explicit length 4 keeps the leading NUL, where a plain C string would end at once. The
    // 0xff byte is not valid UTF-8, so these bytes could not be dumped as an ordinary JSON string.
    for (std::string bytes : {std::string(), std::string("a"), std::string("ab"), std::string("abc"), std::string("\0\xff\"x", 4)}) {
        EXPECT_EQ(defaults_data::unwrap(defaults_data::wrap(bytes)), std::optional<std::string>(bytes));
    }
    // Refused are a plain text, a number, an object without "$data", and a "$data" holding a
    // number or the bare text "abc". The bytes abc pass above because wrap encodes them first.
    for (const json& other : {json("abc"), json(1), json::object(), json{{"$data", 3}}, json{{"$data", "abc"}}}) {
        EXPECT_EQ(defaults_data::unwrap(other), std::nullopt) << other.dump();
    }
}
