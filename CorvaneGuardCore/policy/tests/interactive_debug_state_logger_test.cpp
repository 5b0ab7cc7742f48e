/*
 * Pins the exact wording of the interactive debug log. The first three tests call the logger's
 * static formatters directly and compare the returned strings, so they need no services. The last
 * two run on the policy fixture and capture what is really logged: one hands logAppSnapshot its
 * sources, the other lets a mode switch trigger it. Emoji, spacing and field order are part of the
 * comparison, so a wording change in the logger has to be made here too.
 */
#include "policy/interactive_debug_state_logger.h"

#include <gtest/gtest.h>

#include "approval/decision_store.h"
#include "platform/log.h"
#include "policy_fixture.h"

namespace cg {
namespace {

// The id is the app path when there is one, else the executable path: "/opt/Mail.app" for Mail,
// "/usr/bin/curl" for curl. It has to be set first, because the lines below move both strings
// away.
InteractiveConnectionProcessSnapshot snapshot(std::string name, std::optional<std::string> appPath, std::string executablePath) {
    InteractiveConnectionProcessSnapshot process;
    process.id = appPath ? *appPath : executablePath;
    process.name = std::move(name);
    process.appPath = std::move(appPath);
    process.executablePath = std::move(executablePath);
    process.uid = 501;
    return process;
}

// The address is a fixed one from the documentation range. The expected lines print the host name
// with the port, so the address must not show up in them.
InteractiveConnectionDestination destination(std::string hostname, std::int64_t port) {
    return InteractiveConnectionDestination::make(hostname, "192.0.2.1", std::nullopt, port, "tcp", 1, 0, 0);
}

// The two cases differ in whether the process has an app path. Mail prints its app path although
// its executable lies deeper, and curl falls back to the executable. The isNew flag changes just
// the word "new" or "updated".
TEST(InteractiveDebugStateLoggerLines, WaitingLineShowsTheDisplayPath) {
    struct Case {
        InteractiveConnectionProcessSnapshot process;
        bool isNew;
        std::string expected;
    };
    const Case cases[] = {
        {snapshot("Mail", "/opt/Mail.app", "/opt/Mail.app/bin/mail"), true,
         "🟡 [InteractiveAsk] new waiting decision app=Mail path=/opt/Mail.app destination=imap.example.com:993 protocol=tcp "
         "alertRequests=3 alertDestinations=2"},
        {snapshot("curl", std::nullopt, "/usr/bin/curl"), false,
         "🟡 [InteractiveAsk] updated waiting decision app=curl path=/usr/bin/curl destination=imap.example.com:993 protocol=tcp "
         "alertRequests=3 alertDestinations=2"},
    };
    for (const auto& c : cases) {
        const InteractiveConnectionRequest request{c.process, destination("imap.example.com", 993)};
        auto alert = InteractiveConnectionAlert::fromRequest(request);
        // The alert already holds the request's destination, so this one makes
        // alertDestinations=2. With requestCount at 3 the two numbers differ, and a swap would be
        // noticed. The printed destination must stay that of the request, imap and not smtp.
        alert.destinations.push_back(destination("smtp.example.com", 465));
        alert.requestCount = 3;
        EXPECT_EQ(InteractiveDebugStateLogger::waitingLine(request, alert, c.isNew), c.expected);
    }
}

// The action selects the circle and the word, and application scope prints no destination. For
// destination scope the cases walk the fallbacks: the full destination wins over the id, the id
// alone is printed unchanged with its protocol, and with neither the text is <unknown>.
TEST(InteractiveDebugStateLoggerLines, DecisionLines) {
    const auto app = snapshot("Mail", "/opt/Mail.app", "/opt/Mail.app/bin/mail");
    const auto bare = snapshot("curl", std::nullopt, "/usr/bin/curl");
    struct Case {
        InteractiveConnectionDecisionAction action;
        InteractiveConnectionDecisionScope scope;
        InteractiveConnectionProcessSnapshot process;
        std::optional<InteractiveConnectionDestination> destination;
        // Holds "ignored:443:tcp" in the case that also has a full destination, which shows that
        // the id is not used there.
        std::optional<std::string> destinationID;
        std::string expected;
    };
    using A = InteractiveConnectionDecisionAction;
    using S = InteractiveConnectionDecisionScope;
    const Case cases[] = {
        {A::block, S::application, app, std::nullopt, std::nullopt,
         "🔴 [InteractiveAsk] disallowed action=block scope=application app=Mail path=/opt/Mail.app"},
        {A::allow, S::application, bare, std::nullopt, std::nullopt,
         "🟢 [InteractiveAsk] allowed action=allow scope=application app=curl path=/usr/bin/curl"},
        {A::allow, S::destination, bare, destination("api.example.com", 443), "ignored:443:tcp",
         "🟢 [InteractiveAsk] allowed action=allow scope=destination destination=api.example.com:443 app=curl path=/usr/bin/curl"},
        {A::block, S::destination, app, std::nullopt, "api.example.com:443:tcp",
         "🔴 [InteractiveAsk] disallowed action=block scope=destination destination=api.example.com:443:tcp app=Mail path=/opt/Mail.app"},
        {A::block, S::destination, app, std::nullopt, std::nullopt,
         "🔴 [InteractiveAsk] disallowed action=block scope=destination destination=<unknown> app=Mail path=/opt/Mail.app"},
    };
    for (const auto& c : cases) {
        InteractiveConnectionDecision decision;
        decision.action = c.action;
        decision.scope = c.scope;
        decision.process = c.process;
        decision.destination = c.destination;
        decision.destinationID = c.destinationID;
        EXPECT_EQ(InteractiveDebugStateLogger::resolvedLine(decision), c.expected);
    }
}

// Covers the forms a rule can take: domain with app scope, app alone, domain alone, and no
// criteria at all. The last falls back to the rule's id, so that even an empty rule can be told
// apart in the log.
TEST(InteractiveDebugStateLoggerLines, RuleDescriptions) {
    // Both paths are given in the scope, and the app path is the one expected in the text. The
    // next rule lacks it and shows the executable path.
    BlockRule scoped("ads.example.com", std::nullopt, std::nullopt, RuleAppScope("/opt/Mail.app/bin/mail", "/opt/Mail.app"));
    BlockRule scopedNoApp("ads.example.com", std::nullopt, std::nullopt, RuleAppScope("/usr/bin/curl", std::nullopt));
    // This identifier is no file path, so the same text is expected as name and as path.
    BlockRule network(std::nullopt, std::string(Process::systemNetworkProcessBlockIdentifier));
    BlockRule appOnly(std::nullopt, std::nullopt, "/opt/Mail.app");
    BlockRule nothing;
    AllowRule allowNothing;
    AllowRule allowApp(std::nullopt, "/usr/bin/curl");
    AllowRule allowDomain("api.example.com");
    EXPECT_EQ(InteractiveDebugStateLogger::blockRuleDescription(scoped), "domain:ads.example.com app:/opt/Mail.app");
    EXPECT_EQ(InteractiveDebugStateLogger::blockRuleDescription(scopedNoApp), "domain:ads.example.com app:/usr/bin/curl");
    EXPECT_EQ(InteractiveDebugStateLogger::blockRuleDescription(network), "app:System Network Process path:System Network Process");
    // Searching backwards from position 0 can match just at the start, so this is a prefix test.
    // The name between "app:" and " path:" is left open.
    EXPECT_EQ(InteractiveDebugStateLogger::blockRuleDescription(appOnly).rfind("app:", 0), 0u);
    EXPECT_NE(InteractiveDebugStateLogger::blockRuleDescription(appOnly).find(" path:/opt/Mail.app"), std::string::npos);
    EXPECT_EQ(InteractiveDebugStateLogger::blockRuleDescription(nothing), "unknown-rule:" + nothing.id.uuidString());
    EXPECT_EQ(InteractiveDebugStateLogger::allowRuleDescription(allowNothing), "unknown-rule:" + allowNothing.id.uuidString());
    EXPECT_NE(allowNothing.id.uuidString().find_first_of("ABCDEF0123456789"), std::string::npos);
    // Together with the line above, this holds the id text to upper-case hex letters. The line
    // above alone would also pass on digits.
    EXPECT_EQ(allowNothing.id.uuidString().find_first_of("abcdef"), std::string::npos);
    EXPECT_EQ(InteractiveDebugStateLogger::allowRuleDescription(allowDomain), "domain:api.example.com");
    EXPECT_NE(InteractiveDebugStateLogger::allowRuleDescription(allowApp).find(" path:/usr/bin/curl"), std::string::npos);
}

class InteractiveDebugSnapshotTest : public testing::PolicyFixture {};

TEST_F(InteractiveDebugSnapshotTest, PictureOfTheApprovalState) {
    // The two flags differ on purpose: they come back as allowApplePrograms=true and
    // allowDNSTraffic=false, so mixing them up would fail the test.
    policy->applyImportedPolicy(ConnectionHandlingMode::askUnknown, true, false);
    allowRules->replaceRules({AllowRule("api.example.com")});
    InteractiveConnectionDecisionStore store(dir / "decisions.json");
    InteractiveConnectionDecision decision;
    // The scope is left at its default, which the expected entry shows to be application.
    decision.action = InteractiveConnectionDecisionAction::block;
    decision.process = snapshot("curl", std::nullopt, "/usr/bin/curl");
    // Stops the test if the decision is not recorded, since the decisionList entry below depends
    // on it.
    ASSERT_FALSE(store.record(decision));
    // Runs what the steps above have queued before the capture starts, so that nothing logged by
    // it can end up in the exact list below.
    mainQueue->runAll();

    // The decisions come from a callback that opens a second store on the same file. The entry in
    // the log therefore proves that the decision reached the file, not just the memory of the
    // first store. The callback refers to that store, which must outlive the sources.
    const InteractiveDebugStateLogger::Sources sources{policy.get(), blockRules.get(), allowRules.get(), [&] {
                                                           InteractiveConnectionDecisionStore reader(store.fileURL());
                                                           return reader.decisions();
                                                       }};
    platform::ScopedLogCapture capture;
    InteractiveDebugStateLogger::logAppSnapshot("🔁 switched mode to askUnknown", sources);
    // Compares the whole list, so an extra, missing or reordered message fails. An empty list
    // still gets its own line with count=0 and the <empty> entry.
    EXPECT_EQ(capture.messages(),
              (std::vector<std::string>{
                  "ℹ️ 📋 [InteractiveDebug] 🔁 switched mode to askUnknown mode=askUnknown, allowApplePrograms=true, allowDNSTraffic=false",
                  "ℹ️ 📋 [InteractiveDebug] blockList enabled=false count=0 entries:\n  - <empty>",
                  "ℹ️ 📋 [InteractiveDebug] allowList count=1 entries:\n  - domain:api.example.com",
                  "ℹ️ 📋 [InteractiveDebug] decisionList count=1 entries:\n  - action=block scope=application app=curl path=/usr/bin/curl",
              }));
}

// Switching the mode writes the picture with the new mode, through the service's own sources.
TEST_F(InteractiveDebugSnapshotTest, ModeSwitchWritesThePicture) {
    // Builds its own service because the fixture's policy replaces logSnapshot with a recorder of
    // reasons. Here it stays unset, so the service's default writes the log.
    ConnectionPolicyService::Dependencies deps;
    deps.settings = settings.get();
    deps.blockRules = blockRules.get();
    deps.allowRules = allowRules.get();
    deps.classifier = classifier.get();
    ConnectionPolicyService service(std::move(deps));
    // The second argument turns the Block List on, seen below as enabled=true. It is done ahead of
    // the capture.
    blockRules->replaceRules({BlockRule("ads.example.com")}, true);
    platform::ScopedLogCapture capture;
    service.setMode(ConnectionHandlingMode::blockAll);
    std::vector<std::string> messages;
    // A mode switch may log other things as well, so the messages are filtered by their tag.
    for (const auto& message : capture.messages()) {
        if (message.find("[InteractiveDebug]") != std::string::npos) messages.push_back(message);
    }
    // Must stop the test on a wrong count, because messages[3] is read below.
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0],
              "ℹ️ 📋 [InteractiveDebug] 🔁 switched mode to blockAll mode=blockAll, allowApplePrograms=true, allowDNSTraffic=true");
    EXPECT_EQ(messages[1], "ℹ️ 📋 [InteractiveDebug] blockList enabled=true count=1 entries:\n  - domain:ads.example.com");
    // The test sets up no decisions of its own, so the number after count= is left open.
    EXPECT_EQ(messages[3].rfind("ℹ️ 📋 [InteractiveDebug] decisionList count=", 0), 0u);
}

}  // namespace
}  // namespace cg
