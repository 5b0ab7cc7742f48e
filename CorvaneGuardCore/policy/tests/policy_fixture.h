/*
 * Gives each test a fresh policy whose outside inputs the test controls. SetUp builds the rule
 * services on the base fixture's settings, then the fakes and the classifier, and lets makePolicy
 * wire them together. Tests script answers through the inspector and the blocklist, run warming
 * work by hand through the manual queue, and read back the recorded checks and snapshot reasons.
 * The policy gets plain pointers to several of these objects, so the order of building and tearing
 * down matters.
 */
#pragma once
// A connection policy over real rule services on a private settings file, a fake blocklist and
// a classifier whose inspections are scripted.

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "flow/allow_rule_service.h"
#include "flow/block_rule_service.h"
#include "policy/apple_program_classifier.h"
#include "policy/connection_policy_service.h"
#include "settings_fixture.h"

namespace cg::testing {

// Says yes for the listed paths and counts what it was asked.
class ScriptedInspector final : public AppleProgramInspector {
public:
    bool isAppleLocationCandidate(const std::string& path) override {
        std::lock_guard<std::mutex> guard(mutex);
        // Noted before the answer is known, so refused paths are counted too.
        locationChecks.push_back(path);
        return systemPaths.count(path) != 0;
    }
    bool hasValidAppleSignature(const std::string& path) override {
        std::lock_guard<std::mutex> guard(mutex);
        signatureChecks.push_back(path);
        // Both questions use the same set: a listed path is in an Apple location and validly
        // signed, an unlisted one is neither.
        return systemPaths.count(path) != 0;
    }

    // Public so that a test can hold it while reading the lists, should checks still run on
    // another thread.
    std::mutex mutex;
    std::set<std::string> systemPaths;
    std::vector<std::string> locationChecks;
    std::vector<std::string> signatureChecks;
};

// Holds the listed host names and addresses, and, like the real service, nothing while the
// Block List switch is off.
class FakeBlocklist final : public SubscribedBlocklistMatcher {
public:
    // Keeps a reference, so the rule service must live as long as this list and its pinned copies
    // are asked.
    explicit FakeBlocklist(const BlockRuleService& blockRules) : blockRules_(blockRules) {}
    bool matches(std::optional<std::string_view> hostname, std::string_view ip) const override {
        // The switch is read on each call. A pinned copy keeps its names but still follows the
        // switch.
        if (!blockRules_.isBlockListEnabled()) return false;
        return (hostname && listed.count(std::string(*hostname))) || listed.count(std::string(ip));
    }
    // A copy of the list as it is now, as the real service pins its lists.
    std::shared_ptr<const SubscribedBlocklistMatcher> pinned() const override {
        // The names are copied, so later changes to the original's list do not reach the pinned
        // one.
        auto copy = std::make_shared<FakeBlocklist>(blockRules_);
        copy->listed = listed;
        return copy;
    }
    std::set<std::string> listed;

private:
    const BlockRuleService& blockRules_;
};

class PolicyFixture : public SettingsFixture {
protected:
    // The base must come first, as it provides the settings. The policy comes last, because
    // makePolicy takes pointers to the objects built before it.
    void SetUp() override {
        SettingsFixture::SetUp();
        blockRules = std::make_unique<BlockRuleService>(*settings, center, distributed);
        allowRules = std::make_unique<AllowRuleService>(*settings, center, distributed);
        blocklist = std::make_shared<FakeBlocklist>(*blockRules);
        inspector = std::make_shared<ScriptedInspector>();
        // Every path names an existing file whose identity is fixed per path.
        classifier = std::make_unique<AppleProgramClassifier>(inspector, [](const std::filesystem::path& path) {
            platform::FileIdentity identity;
            // The hash is the same for equal paths within a run, so the inode alone tells the fake
            // files apart.
            identity.inode = static_cast<ino_t>(std::hash<std::string>{}(path.string()));
            return std::optional<platform::FileIdentity>(identity);
        });
        warmingQueue = std::make_shared<platform::ManualQueue>("warming");
        policy = makePolicy();
    }

    // Runs in the opposite order: the policy goes before the rule services it points to, and the
    // settings go last.
    void TearDown() override {
        policy.reset();
        allowRules.reset();
        blockRules.reset();
        SettingsFixture::TearDown();
    }

    // Can be called again for a second policy over the same settings and services. It must not
    // outlive the fixture, since it holds raw pointers and a callback into it.
    std::unique_ptr<ConnectionPolicyService> makePolicy() {
        ConnectionPolicyService::Dependencies deps;
        deps.settings = settings.get();
        deps.blockRules = blockRules.get();
        deps.allowRules = allowRules.get();
        deps.blocklists = blocklist;
        deps.classifier = classifier.get();
        deps.center = center;
        deps.distributedCenter = distributed;
        deps.warmingQueue = warmingQueue;
        // Records the reason in place of writing the log, so a test can check when a snapshot was
        // asked for and why.
        deps.logSnapshot = [this](const ConnectionPolicyService&, const std::string& reason) { snapshotReasons.push_back(reason); };
        return std::make_unique<ConnectionPolicyService>(std::move(deps));
    }

    // Host name, address, protocol and direction are the caller's choice; the remaining values are
    // fixed, so two flows differ just in what the test names.
    static std::shared_ptr<Flow> makeFlow(std::optional<std::string> hostname, std::string ip,
                                          Flow::SocketProtocol protocol = Flow::SocketProtocol::tcp,
                                          Flow::Direction direction = Flow::Direction::outbound) {
        return std::make_shared<Flow>(0, 0, 0, std::move(hostname), std::nullopt, std::move(ip), protocol, direction, 0, 0,
                                      std::nullopt);
    }
    static std::shared_ptr<Process> makeProcess(std::string executablePath) {
        return std::make_shared<Process>(0, "tool", std::move(executablePath), 1000, 0, 0, 0);
    }

    std::unique_ptr<BlockRuleService> blockRules;
    std::unique_ptr<AllowRuleService> allowRules;
    std::shared_ptr<FakeBlocklist> blocklist;
    std::shared_ptr<ScriptedInspector> inspector;
    std::unique_ptr<AppleProgramClassifier> classifier;
    std::shared_ptr<platform::ManualQueue> warmingQueue;
    std::unique_ptr<ConnectionPolicyService> policy;
    std::vector<std::string> snapshotReasons;
};

}  // namespace cg::testing
