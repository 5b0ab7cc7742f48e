/*
 * Runs a FilterManagerObject on a private bus and calls it from a separate client process, so that
 * the object sees a real caller with its own user id. A fake polkit on the same bus gives a fixed
 * answer and records what it was asked, while a callback records each switch of the rules. Tests
 * prepare the store and the fake polkit first, then call start(), then call(), and compare the
 * client's JSON result with the stored file, the recorded switches and the questions. The
 * remaining tests cover damaged configuration files, the limit on log lines for refused saves and
 * the length limit of the description. Bus handlers run on other threads than the test body, so
 * the recorded data is guarded by mutexes.
 */
#include "filter_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sdbus-c++/sdbus-c++.h>
#include <vector>

#include "platform/log.h"
#include "private_bus.h"
#include "temp_dir.h"

namespace brenvik::extension {
namespace {

namespace fs = std::filesystem;

// polkit's authority as the test wants it to answer.
class FakePolkit {
public:
    // What one CheckAuthorization call carried. busName stays empty when the subject has no "name"
    // detail.
    struct Question {
        std::string subjectKind;
        std::string busName;
        std::string action;
        std::uint32_t flags;
    };

    // challenge: not authorised because nobody could be asked (no authentication agent).
    explicit FakePolkit(bool answer, bool challenge = false) : answer_(answer), challenge_(challenge) {
        connection_ = sdbus::createSystemBusConnection("org.freedesktop.PolicyKit1");
        object_ = sdbus::createObject(*connection_, "/org/freedesktop/PolicyKit1/Authority");
        // The lambda's parameter and return types make up the D-Bus signature, so they have to
        // match polkit's interface even where a parameter is ignored.
        object_->registerMethod("CheckAuthorization")
            .onInterface("org.freedesktop.PolicyKit1.Authority")
            .implementedAs([this](const sdbus::Struct<std::string, std::map<std::string, sdbus::Variant>>& subject,
                                  const std::string& action, const std::map<std::string, std::string>&, std::uint32_t flags,
                                  const std::string&) {
                Question q{std::get<0>(subject), "", action, flags};
                if (auto it = std::get<1>(subject).find("name"); it != std::get<1>(subject).end()) q.busName = it->second.get<std::string>();
                // This runs on the connection's event loop thread while the test reads questions()
                // on its own.
                std::lock_guard lock(mutex_);
                questions_.push_back(q);
                return sdbus::Struct<bool, bool, std::map<std::string, std::string>>{answer_, challenge_, {}};
            });
        object_->finishRegistration();
        connection_->enterEventLoopAsync();
    }
    // The loop has to stop before the members go: mutex_ and questions_ are declared after
    // connection_ and so are destroyed before it, and a late call would use them.
    ~FakePolkit() { connection_->leaveEventLoop(); }

    std::vector<Question> questions() {
        std::lock_guard lock(mutex_);
        return questions_;
    }

private:
    bool answer_;
    bool challenge_;
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> object_;
    std::mutex mutex_;
    std::vector<Question> questions_;
};

enum class Caller { root, user };
// How the fake answers as (authorised, challenge): allows is (true, false), denies is (false,
// false), hasNoAgent is (false, true). With absent no fake is created, so nobody owns polkit's bus
// name.
enum class Polkit { allows, denies, hasNoAgent, absent };

struct Case {
    const char* name;
    Caller caller;
    Polkit polkit;
    // Passed to the client as its interactive flag, and expected again in the flags of the polkit
    // question.
    bool interactive;
    nlohmann::json request;
    // What the applyFiltering callback returns; false plays a host whose rules cannot be
    // installed.
    bool rulesWork;
    std::string expectedError;  // empty: success
    bool expectPolkitQuestion;
};

// Holds the bus, the host's connection, the store and the work queue. The manager itself is only
// created by start(), so a test can first write a configuration or put a fake polkit on the bus.
class FilterManagerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        try {
            bus_ = std::make_unique<cg::testing::PrivateBus>();
        } catch (const std::exception& e) {
            // A skip in SetUp leaves out the test body but TearDown still runs, which is why host_
            // and work_ are checked for null there.
            GTEST_SKIP() << "no dbus-daemon: " << e.what();
        }
        ::chmod(temp_.path().c_str(), 0777);
        host_ = sdbus::createSystemBusConnection();
        host_->enterEventLoopAsync();
        store_ = std::make_shared<FilterConfigurationStore>(temp_.path() / FilterConfigurationStore::kFileName);
        work_ = std::make_shared<cg::platform::SerialQueue>("filter-manager-test");
    }

    void TearDown() override {
        // No new calls, then let a save still replying on the work queue finish: its reply must
        // not outlive the connection it was sent on.
        if (host_) host_->leaveEventLoop();
        // The queue is serial, so an empty synchronous job returns only after the work queued
        // before it has finished.
        if (work_) work_->sync([] {});
        // Destroyed here while mutex_ and switches_ still exist. They are declared after manager_,
        // so ordinary member destruction would remove them first, although the applyFiltering
        // callback refers to them.
        manager_.reset();
    }

    void start(bool rulesWork = true) {
        FilterManagerObject::Options options;
        options.connection = host_.get();
        options.store = store_;
        options.authority = makePolkitAuthority(*host_);
        options.applyFiltering = [this, rulesWork](bool enabled) {
            std::lock_guard lock(mutex_);
            // Recorded before the result is returned, so a failed attempt counts as a switch too.
            // The RulesCannotBeInstalled case therefore expects {true}.
            switches_.push_back(enabled);
            return rulesWork;
        };
        options.workQueue = work_;
        options.buildNumber = "77";
        options.shortVersion = "1.0.0";
        // A manual clock moves only when a test advances it, so however slow the run is, no log
        // interval passes by itself.
        options.clock = clock_;
        manager_ = std::make_unique<FilterManagerObject>(std::move(options));
    }

    // Runs the client as root or as a plain user; nothing when that user cannot be had.
    std::optional<nlohmann::json> call(Caller caller, bool interactive, const std::string& command,
                                       const nlohmann::json& request = nullptr) {
        uid_t uid = ::geteuid();
        // An ordinary user cannot become root, so the cases with a root caller are skipped in such
        // a run. A user caller is always possible: uid 1000 calls as itself, and root calls as
        // 65534.
        if (caller == Caller::root && uid != 0) return std::nullopt;
        if (caller == Caller::user && uid == 0) uid = 65534;  // nobody: the bus daemon knows it
        // The client writes this file after changing its user, which is why SetUp opens the
        // directory to everybody. The counter gives result-0.json, result-1.json and so on, so no
        // call reads an earlier result.
        auto result = temp_.path() / ("result-" + std::to_string(calls_++) + ".json");
        // The unique name of the host's connection serves as destination, so the tests need no
        // well-known name for the service.
        std::vector<std::string> args = {BRENVIK_FILTER_MANAGER_CLIENT, std::to_string(uid), host_->getUniqueName(),
                                         interactive ? "1" : "0", result.string(), command};
        // A load has no request and leaves the argument out. With it, a save reaches the seven
        // arguments, program name included, that the client asks for.
        if (!request.is_null()) args.push_back(request.dump());
        // Any other exit status means that there is no usable result file. The made-up error then
        // fails the caller's comparison instead of a parse error ending the test.
        if (cg::testing::runProgram(args) != 0) return nlohmann::json{{"error", "client failed"}};
        std::ifstream in(result);
        return nlohmann::json::parse(in);
    }

    // Gives a copy taken under the lock, so a test can compare it while the callback may still add
    // to the vector.
    std::vector<bool> switches() {
        std::lock_guard lock(mutex_);
        return switches_;
    }

    cg::testing::TempDir temp_;
    std::unique_ptr<cg::testing::PrivateBus> bus_;
    std::unique_ptr<sdbus::IConnection> host_;
    std::shared_ptr<FilterConfigurationStore> store_;
    std::shared_ptr<cg::platform::SerialQueue> work_;
    std::unique_ptr<FilterManagerObject> manager_;
    std::shared_ptr<cg::platform::ManualClock> clock_ = std::make_shared<cg::platform::ManualClock>();
    std::mutex mutex_;
    std::vector<bool> switches_;
    int calls_ = 0;
};

class FilterManagerTest : public FilterManagerFixture, public ::testing::WithParamInterface<Case> {};

// Has all five keys, so that a load can be compared with it as a whole. The disabling test leaves
// out FilterSockets and FilterPackets to cover the other form.
const nlohmann::json kEnable = {{"Enabled", true},
                                {"LocalizedDescription", "Brenvik filter service"},
                                {"DisableEncryptedDNSSettings", true},
                                {"FilterSockets", true},
                                {"FilterPackets", false}};

// Follows one save through authorisation, the store and the rules. On success all three must agree
// with the request; on an error the manager and the store must both still hold the default
// configuration.
TEST_P(FilterManagerTest, SaveIsAuthorisedStoredAndSwitchesTheRules) {
    const Case& c = GetParam();
    std::unique_ptr<FakePolkit> polkit;
    if (c.polkit != Polkit::absent) {
        // The second argument is true only for hasNoAgent, which is what separates
        // InteractiveAuthorizationRequired from AccessDenied in the expected errors.
        polkit = std::make_unique<FakePolkit>(c.polkit == Polkit::allows, c.polkit == Polkit::hasNoAgent);
    }
    start(c.rulesWork);

    auto reply = call(c.caller, c.interactive, "save", c.request);
    if (!reply) GTEST_SKIP() << "the caller's user cannot be had in this run";

    if (c.expectedError.empty()) {
        ASSERT_TRUE(reply->value("ok", false)) << reply->dump();
        EXPECT_TRUE(reply->value("signal", false));
        // Read from the file itself and not through the store, so this also checks what is on
        // disk.
        auto stored = FilterConfiguration::fromJSON(nlohmann::json::parse(cg::testing::readFile(store_->file())));
        ASSERT_TRUE(stored);
        EXPECT_EQ(*stored, *FilterConfiguration::fromJSON(c.request));
        EXPECT_EQ(manager_->configuration(), *stored);
        struct stat st {};
        ASSERT_EQ(::stat(store_->file().c_str(), &st), 0);
        // Only the owner may read or write the stored file.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(switches(), std::vector<bool>{true});
    } else {
        EXPECT_EQ(reply->value("error", ""), c.expectedError) << reply->dump();
        EXPECT_EQ(manager_->configuration(), FilterConfiguration{});
        EXPECT_EQ(store_->load(), FilterConfiguration{});
        // Failing rules are noticed only by trying them, so one switch is recorded although
        // nothing is stored. The other errors must come before the rules are touched.
        if (!c.rulesWork) {
            EXPECT_EQ(switches(), std::vector<bool>{true});
        } else {
            EXPECT_TRUE(switches().empty());
        }
    }
    if (polkit) {
        auto questions = polkit->questions();
        // An assertion and not an expectation, because questions[0] is read next. Zero is expected
        // for root, and for a wrong value type, which must be refused before polkit is asked.
        ASSERT_EQ(questions.size(), c.expectPolkitQuestion ? 1u : 0u);
        if (c.expectPolkitQuestion) {
            EXPECT_EQ(questions[0].subjectKind, "system-bus-name");
            // Unique bus names start with a colon, as in ":1.5". The question must name the
            // calling connection, not a name that somebody could own.
            EXPECT_EQ(questions[0].busName.rfind(":", 0), 0u);
            EXPECT_EQ(questions[0].action, "com.corvane.CorvaneGuard.manage-filter");
            // Bit 1 is polkit's AllowUserInteraction, which must be set only if the caller allowed
            // interaction in its message.
            EXPECT_EQ(questions[0].flags, c.interactive ? 1u : 0u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Callers, FilterManagerTest,
    ::testing::Values(
        Case{"RootNeedsNoPolkit", Caller::root, Polkit::denies, true, kEnable, true, "", false},
        Case{"UserAllowedByPolkit", Caller::user, Polkit::allows, true, kEnable, true, "", true},
        Case{"UserAllowedWithoutInteraction", Caller::user, Polkit::allows, false, kEnable, true, "", true},
        Case{"UserDeniedByPolkit", Caller::user, Polkit::denies, true, kEnable, true,
             "org.freedesktop.DBus.Error.AccessDenied", true},
        // The app could not say that no authentication agent answered: both came as a refusal.
        Case{"UserWithoutAnAuthenticationAgent", Caller::user, Polkit::hasNoAgent, true, kEnable, true,
             "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired", true},
        Case{"UserWithoutPolkit", Caller::user, Polkit::absent, true, kEnable, true,
             "org.freedesktop.DBus.Error.AccessDenied", false},
        Case{"WrongValueType", Caller::user, Polkit::allows, true, {{"Enabled", 1}}, true,
             "org.freedesktop.DBus.Error.InvalidArgs", false},
        Case{"RulesCannotBeInstalled", Caller::user, Polkit::allows, true, kEnable, false,
             "org.freedesktop.DBus.Error.Failed", true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });


using FilterManagerObjectTest = FilterManagerFixture;

TEST_F(FilterManagerObjectTest, LoadGivesTheStoredConfigurationAndStartAppliesIt) {
    auto stored = *FilterConfiguration::fromJSON(kEnable);
    ASSERT_TRUE(store_->save(stored));
    start();
    // Applies the configuration from the store with no save involved, so the single true below
    // comes from this call alone.
    EXPECT_TRUE(manager_->applyStoredConfiguration());
    EXPECT_EQ(switches(), std::vector<bool>{true});

    // Picks whichever caller the current user can provide, so this test needs no skip. There is no
    // fake polkit here, so the load has to succeed without one.
    auto reply = call(::geteuid() == 0 ? Caller::root : Caller::user, false, "load");
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->value("ok", false)) << reply->dump();
    // Compares the JSON as a whole: a missing key, an extra one or a boolean sent as a number
    // would fail.
    EXPECT_EQ((*reply)["configuration"], kEnable);

    auto proxy = sdbus::createProxy(*host_, host_->getUniqueName(), kFilterManagerPath);
    EXPECT_EQ(proxy->getProperty("BuildNumber").onInterface(kFilterManagerInterface).get<std::string>(), "77");
    EXPECT_EQ(proxy->getProperty("ShortVersion").onInterface(kFilterManagerInterface).get<std::string>(), "1.0.0");
}

TEST_F(FilterManagerObjectTest, DisablingRemovesTheRulesAndWithoutProviderTheKeysAreLeftOut) {
    ASSERT_TRUE(store_->save(*FilterConfiguration::fromJSON(kEnable)));
    FakePolkit polkit(true);
    start();
    manager_->applyStoredConfiguration();
    // Without the FilterSockets and FilterPackets keys. The load below must return exactly these
    // three, not the missing ones filled in as false.
    nlohmann::json disable = {{"Enabled", false}, {"LocalizedDescription", "x"}, {"DisableEncryptedDNSSettings", false}};
    auto reply = call(Caller::user, true, "save", disable);
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->value("ok", false)) << reply->dump();
    // The first entry comes from applyStoredConfiguration, the second from the save.
    EXPECT_EQ(switches(), (std::vector<bool>{true, false}));
    auto loaded = call(Caller::user, false, "load");
    EXPECT_EQ((*loaded)["configuration"], disable);
}

// A damaged file never turns filtering off: the last good configuration stands in for it, and
// without one filtering is on. Either is said in the status notes until a save replaces it.
TEST_F(FilterManagerObjectTest, UnreadableConfigurationFallsBackToTheLastGoodOneOrFilteringOn) {
    const std::vector<std::string> damaged = {
        std::string(R"({"Enabled":tr)"),                     // truncated
        R"({"Enabled":"yes"})", R"({"FilterSockets":1})", "[]",  // wrong types
        "",                                                 // empty
        std::string("\x00\xff\xfe\x01binary", 10),
    };
    // Nothing stored yet: off, nothing to say.
    EXPECT_EQ(store_->loadReportingProblems().configuration, FilterConfiguration{});
    // A missing file is not a damaged one: it gives the default configuration without a problem to
    // report, while each text below turns filtering on.
    EXPECT_FALSE(store_->loadReportingProblems().problem);

    for (const auto& text : damaged) {
        // Without a last good copy there is nothing to fall back to. Removing a file that does not
        // exist is no error, so the first round passes as well.
        std::filesystem::remove(store_->lastGoodFile());
        cg::testing::writeFile(store_->file(), text);
        auto loaded = store_->loadReportingProblems();
        EXPECT_TRUE(loaded.configuration.enabled) << text;
        EXPECT_EQ(loaded.problem.value_or(""), FilterConfigurationStore::kFilteringOnWithoutConfiguration) << text;
    }

    FilterConfiguration good = *FilterConfiguration::fromJSON(kEnable);
    // Differs from the description in kEnable, so the comparisons below show that the
    // configuration really came from the saved copy.
    good.localizedDescription = "kept";
    ASSERT_TRUE(store_->save(good));
    // The last good copy is not renewed between rounds, so this also checks that loading a damaged
    // file leaves that copy usable.
    for (const auto& text : damaged) {
        cg::testing::writeFile(store_->file(), text);
        auto loaded = store_->loadReportingProblems();
        EXPECT_EQ(loaded.configuration, good) << text;
        EXPECT_EQ(loaded.problem.value_or(""), FilterConfigurationStore::kUsingLastGood) << text;
    }

    // The host starts with it, says so, and a save clears the note.
    FakePolkit polkit(true);
    start();
    // The main file still holds the last damaged text from the loop, so the configuration applied
    // here is the last good one, which has filtering enabled.
    EXPECT_TRUE(manager_->applyStoredConfiguration());
    EXPECT_EQ(switches(), std::vector<bool>{true});
    auto proxy = sdbus::createProxy(*host_, host_->getUniqueName(), kFilterManagerPath);
    // Asks over the bus on each call, so the same lambda shows the notes before and after the
    // save.
    auto notes = [&] { return proxy->getProperty("StatusNotes").onInterface(kFilterManagerInterface).get<std::vector<std::string>>(); };
    EXPECT_EQ(notes(), std::vector<std::string>{FilterConfigurationStore::kUsingLastGood});
    auto reply = call(Caller::user, true, "save", kEnable);
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->value("ok", false)) << reply->dump();
    EXPECT_TRUE(notes().empty());
    // A save has to renew the last good copy too. It now carries the description from kEnable and
    // no longer "kept"; otherwise later damage would bring back an outdated configuration.
    EXPECT_EQ(*FilterConfiguration::fromJSON(nlohmann::json::parse(cg::testing::readFile(store_->lastGoodFile()))),
              *FilterConfiguration::fromJSON(kEnable));
}

// A stranger asking again and again wrote one error line per call (hundreds a second); now one
// per interval, carrying how many were held back.
TEST_F(FilterManagerObjectTest, RefusedSavesAreLoggedAtMostOncePerInterval) {
    FakePolkit polkit(false);
    start();
    // Collects the messages logged from here on, for refusedLines to search.
    cg::platform::ScopedLogCapture log;
    auto refusedLines = [&] {
        std::vector<std::string> lines;
        for (const auto& m : log.messages()) {
            // Only the refusal lines are counted, so other messages logged during the calls do not
            // matter.
            if (m.find("Refused a filter configuration change") != std::string::npos) lines.push_back(m);
        }
        return lines;
    };
    // The manual clock stands still, so all three refusals fall into one interval: the first is
    // logged and the other two are only counted.
    for (int i = 0; i < 3; ++i) {
        auto reply = call(Caller::user, false, "save", kEnable);
        if (!reply) GTEST_SKIP() << "the caller's user cannot be had in this run";
        EXPECT_EQ(reply->value("error", ""), "org.freedesktop.DBus.Error.AccessDenied") << reply->dump();
    }
    EXPECT_EQ(refusedLines().size(), 1u);

    // The test relies on the interval being no longer than 11 seconds. The fourth refusal then
    // gets a line of its own, which reports the two held back before it.
    clock_->advance(std::chrono::seconds(11));
    call(Caller::user, false, "save", kEnable);
    const auto lines = refusedLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find(" (2 more like it since)"), std::string::npos) << lines[1];
    // Refused saves must not reach the rules, however often they are repeated.
    EXPECT_TRUE(switches().empty());
}

// One byte above the limit is the smallest length that must be refused. The JSON comes from
// toJSON, so apart from the length it has the form that fromJSON reads.
TEST(FilterConfigurationTest, TooLongDescriptionIsRefused) {
    FilterConfiguration tooLong;
    tooLong.localizedDescription.assign(FilterConfiguration::kMaxDescriptionBytes + 1, 'x');
    EXPECT_FALSE(FilterConfiguration::fromJSON(tooLong.toJSON()));
}

}  // namespace
}  // namespace brenvik::extension
