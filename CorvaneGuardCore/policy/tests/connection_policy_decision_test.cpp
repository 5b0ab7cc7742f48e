// The verdict in every mode: one table over the rule kinds of both lists, the subscribed
// blocklists, the destination being on the Allow List, system programs and DNS traffic.

#include <gtest/gtest.h>

#include "policy_fixture.h"

namespace cg {
namespace {

using D = ConnectionPolicyDecision;
using M = ConnectionHandlingMode;

// The kinds differ in what a rule names: the host for any program, the program for any host, or
// both at once. The scoped kinds come as an exact host and as a wildcard because the more specific
// of two scoped rules wins.
enum class BlockKind { none, domain, app, scopedExact, scopedWildcard };
// There is no plain host kind here. It is a flag of its own in Row, so that a row can combine it
// with an app rule.
enum class AllowKind { none, app, scopedExact, scopedWildcard };
// What the flow carries and whether the caller passes its remote port.
enum class Net { tcp443, udpOut53, udpOut53WithoutPort, tcpOut53, udpIn53, udpOut443 };

// Filled by position, so the field order is part of the table's format. The first eight values are
// given in each row and the last two default to true. A ninth value of false turns the Block List
// off; turning the exemptions off takes both, as in "true, false".
struct Row {
    M mode;
    BlockKind block;
    AllowKind allow;
    bool destinationAllowed;  // an Allow List rule, without app scope, for the destination
    bool listHit;             // a subscribed blocklist holds the host name
    bool systemProgram;       // the program is classified as a system program
    Net net;
    D expected;
    bool blockListOn = true;
    bool exemptionsOn = true;  // both exemption switches
};

// Serves as the flow's host, the domain of the exact rules and the entry of the subscribed list,
// so each of them matches. It also falls under the wildcard "*.example.com".
constexpr const char* kHost = "api.example.com";
// No rule and no list entry in these tests names this address, so a match can come only from the
// host name.
constexpr const char* kIP = "203.0.113.7";

class ConnectionPolicyDecisionTable : public testing::PolicyFixture {
protected:
    // Turns one row into the state of the services. Rules, listed hosts, mode and switches are all
    // replaced, so nothing from an earlier row carries over and the order of rows has no effect on
    // their settings. The path must be that of the process judged afterwards, or the app and
    // scoped rules would not match it.
    void apply(const Row& row, const std::string& path) {
        // One scope serves both lists, so a scoped block and a scoped allow in the same row
        // compete for the same program.
        const RuleAppScope scope(path, std::nullopt);
        std::vector<BlockRule> blocks;
        switch (row.block) {
            case BlockKind::none: break;
            case BlockKind::domain: blocks.emplace_back(kHost); break;
            // An app rule has no domain and carries the program's path as second argument, while a
            // scoped rule has a domain and no such path, and brings the program in its scope.
            case BlockKind::app: blocks.emplace_back(std::nullopt, path); break;
            case BlockKind::scopedExact: blocks.emplace_back(kHost, std::nullopt, std::nullopt, scope); break;
            case BlockKind::scopedWildcard: blocks.emplace_back("*.example.com", std::nullopt, std::nullopt, scope); break;
        }
        std::vector<AllowRule> allows;
        switch (row.allow) {
            case AllowKind::none: break;
            case AllowKind::app: allows.emplace_back(std::nullopt, path); break;
            case AllowKind::scopedExact: allows.emplace_back(kHost, std::nullopt, std::nullopt, scope); break;
            case AllowKind::scopedWildcard: allows.emplace_back("*.example.com", std::nullopt, std::nullopt, scope); break;
        }
        // Added beside the rule of row.allow, not in place of it. Blocking mode with an app rule,
        // a subscribed list hit and this flag gives allowed, while the same row without the flag
        // is blocked by the subscribed list.
        if (row.destinationAllowed) allows.emplace_back(kHost);
        // The switch travels with the rules. When it is off the rules are still stored but no
        // longer block, and the expected verdicts show that the subscribed lists fall silent with
        // them.
        blockRules->replaceRules(std::move(blocks), row.blockListOn);
        allowRules->replaceRules(std::move(allows));
        blocklist->listed.clear();
        if (row.listHit) blocklist->listed.insert(kHost);
        // Sets mode and switches in memory without writing the settings. The one row value feeds
        // both switches, so the table never has just one exemption on.
        policy->applyImportedPolicy(row.mode, row.exemptionsOn, row.exemptionsOn);
    }
};

// Runs each row through the waiting, the cached and the unconfirmed-host form of the verdict,
// which all have to agree on it. A new rule for the order of precedence belongs in the table
// first, as a row for each mode it touches.
TEST_F(ConnectionPolicyDecisionTable, VerdictForEveryCombination) {
    using B = BlockKind;
    using A = AllowKind;
    // Scoped rules are settled before everything else, in all three modes: an exact host beats a
    // wildcard, and on a tie the block wins. So a wildcard block with an exact allow gives
    // allowed, the reverse gives blockedByBlockList, and so do two exact rules. A scoped exact
    // allow also overrides a plain domain block and a subscribed list hit. Unscoped rules come
    // next, in the order of the mode. An unscoped allow for the host lifts a subscribed list hit;
    // one for the app does not.
    const Row rows[] = {
        // Allow All: the Block List, then the subscribed lists; exemptions play no part.
        {M::allowAll, B::none, A::none, false, false, false, Net::tcp443, D::allowed},
        {M::allowAll, B::domain, A::none, false, false, false, Net::tcp443, D::blockedByBlockList},
        {M::allowAll, B::app, A::none, false, false, false, Net::tcp443, D::blockedByBlockList},
        {M::allowAll, B::domain, A::none, true, false, false, Net::tcp443, D::blockedByBlockList},
        {M::allowAll, B::app, A::app, false, false, false, Net::tcp443, D::blockedByBlockList},
        {M::allowAll, B::none, A::none, false, true, false, Net::tcp443, D::blockedBySubscribedBlocklist},
        {M::allowAll, B::none, A::app, false, true, false, Net::tcp443, D::blockedBySubscribedBlocklist},
        {M::allowAll, B::none, A::none, true, true, false, Net::tcp443, D::allowed},
        {M::allowAll, B::none, A::none, false, false, true, Net::tcp443, D::allowed},
        {M::allowAll, B::domain, A::none, false, false, true, Net::udpOut53, D::blockedByBlockList},
        {M::allowAll, B::none, A::none, false, true, false, Net::udpOut53, D::blockedBySubscribedBlocklist},
        {M::allowAll, B::scopedExact, A::none, false, false, false, Net::tcp443, D::blockedByBlockList},
        {M::allowAll, B::scopedWildcard, A::none, false, false, false, Net::tcp443, D::blockedByBlockList},
        {M::allowAll, B::none, A::scopedExact, false, true, false, Net::tcp443, D::allowed},
        {M::allowAll, B::domain, A::scopedExact, false, false, false, Net::tcp443, D::allowed},
        {M::allowAll, B::scopedWildcard, A::scopedExact, false, false, false, Net::tcp443, D::allowed},
        {M::allowAll, B::scopedExact, A::scopedWildcard, false, false, false, Net::tcp443, D::blockedByBlockList},
        {M::allowAll, B::scopedWildcard, A::scopedWildcard, false, false, false, Net::tcp443, D::blockedByBlockList},
        {M::allowAll, B::scopedExact, A::scopedExact, false, false, false, Net::tcp443, D::blockedByBlockList},

        // Block All: the Allow List wins over the Block List; then lists, exemptions, Block All.
        {M::blockAll, B::none, A::none, false, false, false, Net::tcp443, D::blockedByBlockAll},
        {M::blockAll, B::domain, A::none, true, false, false, Net::tcp443, D::allowed},
        {M::blockAll, B::domain, A::none, false, false, false, Net::tcp443, D::blockedByBlockList},
        {M::blockAll, B::app, A::none, false, false, false, Net::tcp443, D::blockedByBlockList},
        {M::blockAll, B::app, A::app, false, false, false, Net::tcp443, D::allowed},
        {M::blockAll, B::none, A::app, false, false, false, Net::tcp443, D::allowed},
        {M::blockAll, B::none, A::app, false, true, false, Net::tcp443, D::blockedBySubscribedBlocklist},
        {M::blockAll, B::none, A::app, true, true, false, Net::tcp443, D::allowed},
        {M::blockAll, B::none, A::none, true, false, false, Net::tcp443, D::allowed},
        {M::blockAll, B::none, A::none, false, true, false, Net::tcp443, D::blockedBySubscribedBlocklist},
        {M::blockAll, B::none, A::none, false, false, true, Net::tcp443, D::allowed},
        {M::blockAll, B::app, A::none, false, false, true, Net::tcp443, D::blockedByBlockList},
        {M::blockAll, B::none, A::none, false, true, true, Net::tcp443, D::blockedBySubscribedBlocklist},
        {M::blockAll, B::none, A::none, false, false, false, Net::udpOut53, D::allowed},
        {M::blockAll, B::none, A::none, false, false, false, Net::udpOut53WithoutPort, D::blockedByBlockAll},
        {M::blockAll, B::none, A::none, false, false, false, Net::tcpOut53, D::blockedByBlockAll},
        {M::blockAll, B::none, A::none, false, false, false, Net::udpIn53, D::blockedByBlockAll},
        {M::blockAll, B::none, A::none, false, false, false, Net::udpOut443, D::blockedByBlockAll},
        {M::blockAll, B::domain, A::none, false, false, false, Net::udpOut53, D::blockedByBlockList},
        {M::blockAll, B::none, A::none, false, true, false, Net::udpOut53, D::blockedBySubscribedBlocklist},
        {M::blockAll, B::scopedExact, A::app, false, false, false, Net::tcp443, D::blockedByBlockList},
        {M::blockAll, B::none, A::scopedExact, false, false, false, Net::tcp443, D::allowed},
        {M::blockAll, B::none, A::scopedWildcard, false, false, false, Net::tcp443, D::allowed},
        {M::blockAll, B::none, A::scopedExact, false, true, false, Net::tcp443, D::allowed},
        {M::blockAll, B::scopedWildcard, A::scopedExact, false, false, false, Net::tcp443, D::allowed},
        {M::blockAll, B::scopedExact, A::scopedWildcard, false, false, false, Net::tcp443, D::blockedByBlockList},
        {M::blockAll, B::scopedWildcard, A::scopedWildcard, false, false, false, Net::tcp443, D::blockedByBlockList},
        {M::blockAll, B::scopedExact, A::scopedExact, false, false, false, Net::tcp443, D::blockedByBlockList},
        {M::blockAll, B::scopedWildcard, A::none, false, false, true, Net::udpOut53, D::blockedByBlockList},

        // Require Approval: the Block List wins over the Allow List; then lists, exemptions, ask.
        {M::askUnknown, B::none, A::none, false, false, false, Net::tcp443, D::askUser},
        {M::askUnknown, B::domain, A::none, true, false, false, Net::tcp443, D::blockedByBlockList},
        {M::askUnknown, B::app, A::app, false, false, false, Net::tcp443, D::blockedByBlockList},
        {M::askUnknown, B::none, A::app, false, false, false, Net::tcp443, D::allowed},
        {M::askUnknown, B::none, A::app, false, true, false, Net::tcp443, D::blockedBySubscribedBlocklist},
        {M::askUnknown, B::none, A::none, true, true, false, Net::tcp443, D::allowed},
        {M::askUnknown, B::none, A::none, false, true, false, Net::tcp443, D::blockedBySubscribedBlocklist},
        {M::askUnknown, B::none, A::none, false, false, true, Net::tcp443, D::allowed},
        {M::askUnknown, B::none, A::none, false, true, true, Net::tcp443, D::blockedBySubscribedBlocklist},
        {M::askUnknown, B::none, A::none, false, false, false, Net::udpOut53, D::allowed},
        {M::askUnknown, B::none, A::none, false, false, false, Net::tcpOut53, D::askUser},
        {M::askUnknown, B::none, A::none, false, false, false, Net::udpOut53WithoutPort, D::askUser},
        {M::askUnknown, B::none, A::none, false, false, false, Net::udpIn53, D::askUser},
        {M::askUnknown, B::scopedWildcard, A::scopedExact, false, false, false, Net::tcp443, D::allowed},
        {M::askUnknown, B::scopedExact, A::scopedWildcard, false, false, false, Net::tcp443, D::blockedByBlockList},
        {M::askUnknown, B::scopedWildcard, A::scopedWildcard, false, false, false, Net::tcp443, D::blockedByBlockList},
        {M::askUnknown, B::scopedExact, A::scopedExact, false, false, false, Net::tcp443, D::blockedByBlockList},
        {M::askUnknown, B::domain, A::scopedExact, false, false, false, Net::tcp443, D::allowed},
        {M::askUnknown, B::scopedExact, A::app, false, false, true, Net::udpOut53, D::blockedByBlockList},

        // Exemption switches off.
        {M::blockAll, B::none, A::none, false, false, true, Net::udpOut53, D::blockedByBlockAll, true, false},
        {M::askUnknown, B::none, A::none, false, false, true, Net::udpOut53, D::askUser, true, false},

        // Block List switch off: neither Block List rules nor subscribed lists block; the Allow
        // List, app-scoped rules included, still allows.
        {M::blockAll, B::domain, A::none, false, false, false, Net::tcp443, D::blockedByBlockAll, false},
        {M::blockAll, B::scopedExact, A::none, false, false, false, Net::tcp443, D::blockedByBlockAll, false},
        {M::blockAll, B::none, A::none, false, true, false, Net::tcp443, D::blockedByBlockAll, false},
        {M::blockAll, B::scopedExact, A::scopedWildcard, false, false, false, Net::tcp443, D::allowed, false},
        {M::blockAll, B::none, A::app, false, true, false, Net::tcp443, D::allowed, false},
        {M::blockAll, B::domain, A::none, false, true, true, Net::tcp443, D::allowed, false},
        {M::allowAll, B::domain, A::none, false, true, false, Net::tcp443, D::allowed, false},
        {M::allowAll, B::scopedExact, A::none, false, false, false, Net::tcp443, D::allowed, false},
        {M::askUnknown, B::scopedExact, A::none, false, true, false, Net::tcp443, D::askUser, false},
    };

    // Counts from zero over the rows alone, so "row 0" is the first Allow All row; comments and
    // blank lines in the table are not counted.
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE("row " + std::to_string(index++));
        // The path decides the class: only the first one is in the inspector's list of system
        // programs set on the next line, which must be in place before the program is classified.
        const std::string path = row.systemProgram ? "/usr/bin/tool" : "/opt/vendor/tool";
        inspector->systemPaths = {"/usr/bin/tool"};
        // Classified ahead of the verdicts because cachedDecision() relies on what is already
        // known and starts no classification. Without this, a system-program row could get a
        // different cached verdict.
        classifier->classifyAppleProgram(path);
        apply(row, path);

        // Net is split into three independent facts: the protocol here, the direction in the flow,
        // and the port in the context. The DNS exemption needs all three to fit.
        const bool udp = row.net == Net::udpOut53 || row.net == Net::udpOut53WithoutPort || row.net == Net::udpIn53 ||
                         row.net == Net::udpOut443;
        const auto flow = makeFlow(kHost, kIP, udp ? Flow::SocketProtocol::udp : Flow::SocketProtocol::tcp,
                                   row.net == Net::udpIn53 ? Flow::Direction::inbound : Flow::Direction::outbound);
        const auto process = makeProcess(path);
        // Traced for Block All with no rules: udpOut53 gives port 53 on an outgoing UDP flow and
        // is allowed. udpOut53WithoutPort builds the same flow but passes no port, so it ends in
        // blockedByBlockAll. tcpOut53 and udpIn53 also carry 53, and fail on protocol and
        // direction. The empty optional is spelled out to give the expression its type.
        const std::optional<std::int64_t> port = row.net == Net::tcp443 || row.net == Net::udpOut443 ? 443
                                                 : row.net == Net::udpOut53WithoutPort                  ? std::optional<std::int64_t>()
                                                                                                        : 53;
        const ConnectionPolicyContext context(port);

        // Asked with the same inputs as the cached form below; as the program is already
        // classified, the two may not differ.
        EXPECT_EQ(policy->decision(flow.get(), process.get(), context), row.expected);
        EXPECT_EQ(policy->cachedDecision(flow.get(), process.get(), context), row.expected);
        // Only these two verdicts may end a flow early while its host name is a guess. For a row
        // expecting blockedByBlockAll, askUser or allowed the early form must answer nothing,
        // since the confirmed name could still change the outcome.
        const bool byList = row.expected == D::blockedByBlockList || row.expected == D::blockedBySubscribedBlocklist;
        EXPECT_EQ(policy->blockDecisionForUnconfirmedHostname(*flow, process.get(), context),
                  byList ? std::optional<D>(row.expected) : std::nullopt);
        // The forms without a context know no port, so they can be compared only where the row
        // passes none. With port 53 given, the context form would apply the DNS exemption and the
        // plain one would not.
        if (!port) {
            EXPECT_EQ(policy->decision(flow.get(), process.get()), row.expected);
            EXPECT_EQ(policy->cachedDecision(flow.get(), process.get()), row.expected);
            // A run of verdicts created on the spot must match the service's own cached answer,
            // although it pins the lists first and the service does not.
            EXPECT_EQ(ConnectionPolicyService::Verdicts(*policy).cachedDecision(flow.get(), process.get()), row.expected);
        }
    }
}

// Without a flow nothing about the destination can hold; without a process no app rule and no
// system program; with either missing the app-scoped rules are not consulted.
TEST_F(ConnectionPolicyDecisionTable, AbsentFlowOrProcess) {
    const std::string path = "/usr/bin/tool";
    inspector->systemPaths = {path};
    // The name goes into the trace and so identifies a failing case. The two flags choose which
    // argument is replaced by null.
    struct Case {
        const char* name;
        M mode;
        std::vector<BlockRule> blocks;
        std::vector<AllowRule> allows;
        bool withFlow;
        bool withProcess;
        D expected;
    };
    // Names the same program as the process below, so in the "no process" cases the scoped rule
    // fails to apply only because the process is missing.
    const RuleAppScope scope(path, std::nullopt);
    // The cases pair up to isolate one missing input. Under Block All a system program without a
    // flow is exempt, while a flow without a process falls through to blockedByBlockAll. The last
    // two show the fallbacks with both missing: the host rule can't match, so askUnknown asks and
    // allowAll allows.
    const std::vector<Case> cases = {
        {"no flow, system program exempt", M::blockAll, {}, {}, false, true, D::allowed},
        {"no flow, app blocked", M::askUnknown, {BlockRule(std::nullopt, path)}, {}, false, true, D::blockedByBlockList},
        {"no flow, app allowed", M::blockAll, {}, {AllowRule(std::nullopt, path)}, false, true, D::allowed},
        {"no process, destination blocked", M::blockAll, {BlockRule(kHost)}, {}, true, false, D::blockedByBlockList},
        {"no process, no exemption", M::blockAll, {}, {}, true, false, D::blockedByBlockAll},
        {"no process, scoped allow not asked", M::blockAll, {}, {AllowRule(kHost, std::nullopt, std::nullopt, scope)}, true, false,
         D::blockedByBlockAll},
        {"no process, scoped block not asked", M::askUnknown, {BlockRule(kHost, std::nullopt, std::nullopt, scope)}, {}, true, false,
         D::askUser},
        {"neither", M::askUnknown, {BlockRule(kHost)}, {}, false, false, D::askUser},
        {"neither, allow all", M::allowAll, {}, {}, false, false, D::allowed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rules and mode are set anew for each case, and the exemptions stay on throughout, so a
        // refused exemption is due to the missing input and not to a switch.
        blockRules->replaceRules(c.blocks, true);
        allowRules->replaceRules(c.allows);
        policy->applyImportedPolicy(c.mode, true, true);
        // Flow and process are built in each case, and the flags only decide whether their
        // pointers are passed on.
        const auto flow = makeFlow(kHost, kIP);
        const auto process = makeProcess(path);
        // Must come before the run of verdicts below. No program is classified ahead in this test,
        // so it is this waiting form that classifies it when the exemption is reached; the
        // cache-only form then finds the answer.
        EXPECT_EQ(policy->decision(c.withFlow ? flow.get() : nullptr, c.withProcess ? process.get() : nullptr), c.expected);
        EXPECT_EQ(ConnectionPolicyService::Verdicts(*policy).cachedDecision(c.withFlow ? flow.get() : nullptr,
                                                                            c.withProcess ? process.get() : nullptr),
                  c.expected);
    }
}

// A run of verdicts answers against the mode, rules and lists as it first needed them, so one
// listing is consistent even while they change; the next run sees the change.
TEST_F(ConnectionPolicyDecisionTable, ARunOfVerdictsKeepsWhatItTook) {
    const auto process = makeProcess("/opt/vendor/tool");
    // The two hosts separate the sources: one is known only to the subscribed list, the other will
    // be named only by a Block List rule added later.
    const auto listed = makeFlow("listed.example", kIP);
    const auto ruled = makeFlow("ruled.example", kIP);
    blockRules->replaceRules({}, true);
    allowRules->replaceRules({});
    blocklist->listed = {"listed.example"};
    policy->applyImportedPolicy(M::allowAll, true, true);

    // The mode is fixed here, on construction, whereas rules and lists are taken when a verdict
    // first needs them.
    const ConnectionPolicyService::Verdicts run(*policy);
    // This first verdict makes the run take its rules and lists: Allow All checks the Block List,
    // finds nothing, and goes on to the subscribed list. It has to come before the changes below,
    // or the run would take the new state.
    EXPECT_EQ(run.cachedDecision(listed.get(), process.get()), D::blockedBySubscribedBlocklist);
    EXPECT_EQ(run.cachedDecision(ruled.get(), process.get()), D::allowed);
    // Changes all three inputs at once: the list loses its host, the Block List gains a rule, and
    // the mode becomes Block All. Any of them leaking into the run would alter one of the next two
    // answers.
    blocklist->listed.clear();
    blockRules->replaceRules({BlockRule("ruled.example")}, true);
    policy->applyImportedPolicy(M::blockAll, true, true);
    // Still blocked by a list that is now empty, because the run asks the matcher it pinned and
    // not the live one.
    EXPECT_EQ(run.cachedDecision(listed.get(), process.get()), D::blockedBySubscribedBlocklist);
    EXPECT_EQ(run.cachedDecision(ruled.get(), process.get()), D::allowed);

    // A new run takes the present state. The formerly listed host is now matched by nothing and
    // falls to Block All, and the other one is caught by the new rule.
    const ConnectionPolicyService::Verdicts next(*policy);
    EXPECT_EQ(next.cachedDecision(listed.get(), process.get()), D::blockedByBlockAll);
    EXPECT_EQ(next.cachedDecision(ruled.get(), process.get()), D::blockedByBlockList);
    // Compares with the service itself, which takes its rules afresh for this verdict, to confirm
    // that a new run is not behind it.
    EXPECT_EQ(next.cachedDecision(ruled.get(), process.get()), policy->cachedDecision(ruled.get(), process.get()));
}

}  // namespace
}  // namespace cg
