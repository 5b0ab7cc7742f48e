/*
 * Lets a test drive the flow engine packet by packet and read back what it did. The engine asks
 * these fakes for owners and decisions and hands them its verdicts; the answers come from public
 * members that the test sets. Records are written under each fake's mutex because queue threads
 * and workers may call at once. Apart from the packet queue's, the records are public and read
 * without that lock, so a test reads them when no engine call is running.
 */
#pragma once
// Fakes around the flow engine: a packet queue that records verdicts and resets, a fixed owner
// that records the sockets it was asked to abort, a decider that answers from a rule the test
// sets and records what it was asked, and a DNS sink.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "netfilter/connection_decider.h"
#include "netfilter/dns_answer_sink.h"
#include "netfilter/packet_queue.h"
#include "netfilter/socket_owner_resolver.h"

namespace brenvik::extension::testing {

// start() drops its handler: tests hand packets to the engine directly, and this side catches what
// comes back.
class FakePacketQueue final : public PacketQueue {
public:
    bool start(Handler) override { return true; }
    void stop() override {}
    // The first verdict for an id is kept; a second is counted and discarded. Two for packet 4
    // give a verdictCount of 2, one duplicate, and the first as verdict(4).
    void setVerdict(PacketID id, const Verdict& verdict) override {
        std::lock_guard lock(mutex_);
        ++verdictCount_;
        if (!verdicts_.emplace(id, verdict).second) ++duplicateVerdicts_;
    }
    // Collects resets sent on their own; one that travels with a verdict stays in that verdict's
    // resetTowardDestination.
    void sendReset(const std::vector<std::uint8_t>& packet) override {
        std::lock_guard lock(mutex_);
        resets_.push_back(packet);
    }
    std::vector<std::vector<std::uint8_t>> resets() const {
        std::lock_guard lock(mutex_);
        return resets_;
    }
    // Empty while the packet still waits, which is how tests tell held from decided.
    std::optional<Verdict> verdict(PacketID id) const {
        std::lock_guard lock(mutex_);
        auto it = verdicts_.find(id);
        return it == verdicts_.end() ? std::nullopt : std::optional<Verdict>(it->second);
    }
    std::size_t verdictCount() const {
        std::lock_guard lock(mutex_);
        return verdictCount_;
    }
    std::size_t duplicateVerdicts() const {
        std::lock_guard lock(mutex_);
        return duplicateVerdicts_;
    }
    // Lets the next case reuse packet ids. The two counters are kept, so a duplicate check at a
    // test's end covers all its cases.
    void clear() {
        std::lock_guard lock(mutex_);
        verdicts_.clear();
        resets_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::map<PacketID, Verdict> verdicts_;
    std::vector<std::vector<std::uint8_t>> resets_;
    std::size_t verdictCount_ = 0;
    std::size_t duplicateVerdicts_ = 0;
};

class FakeOwnerResolver final : public SocketOwnerResolver {
public:
    std::optional<cg::platform::AuditToken> token = cg::platform::AuditToken{4242, 777, 1000, 1000};
    std::vector<std::pair<FiveTuple, cg::Flow::Direction>> asked;
    // Plays the slow search of /proc; `asked` grows here and not in the quick lookup, so its size
    // counts the searches.
    std::optional<cg::platform::AuditToken> owner(const FiveTuple& tuple, cg::Flow::Direction direction) override {
        std::lock_guard lock(mutex_);
        asked.emplace_back(tuple, direction);
        return token;
    }
    // Whether the kernel's records name the owner (else only the search of /proc could).
    bool recorded = false;
    QuickAnswer ownerWithoutSearch(const FiveTuple&, cg::Flow::Direction) override {
        if (!recorded) return {};
        // Answered even with an empty token: that means there is no owner, not that a search is
        // needed.
        return {true, token};
    }
    std::vector<std::pair<FiveTuple, cg::Flow::Direction>> aborted;
    bool abortLocalSocket(const FiveTuple& tuple, cg::Flow::Direction direction) override {
        std::lock_guard lock(mutex_);
        aborted.emplace_back(tuple, direction);
        return true;
    }

private:
    std::mutex mutex_;
};

class FakeDecider final : public ConnectionDecider {
public:
    // The flow is a copy, so a record keeps the state it had when the decider was asked.
    struct Call {
        cg::SocketFlow flow;
        std::optional<std::string> overrideName;
        bool allowInspection;
    };
    std::function<ConnectionDecision(const Call&)> answer = [](const Call&) { return ConnectionDecision{}; };
    // The answer without waiting; none (or nothing from it) leaves the decision to decide().
    std::function<std::optional<ConnectionDecision>(const Call&)> answerWithoutWaiting;
    std::function<std::optional<cg::RecentBlockedEntry>(std::string_view)> echAnswer = [](std::string_view) {
        return std::optional<cg::RecentBlockedEntry>();
    };
    // The id comes from the process alone, so connections of one program share an alert:
    // /usr/bin/curl gives alert-/usr/bin/curl. An empty result plays a decider that cannot take
    // the request.
    std::function<std::optional<std::string>(const cg::InteractiveConnectionRequest&)> alertFor =
        [](const cg::InteractiveConnectionRequest& r) { return std::optional<std::string>("alert-" + r.process.id); };

    std::vector<Call> calls;
    std::vector<Call> callsWithoutWaiting;
    std::vector<std::string> echNames;
    std::vector<cg::RecentBlockedEntry> reported;
    std::vector<cg::InteractiveConnectionRequest> interactiveRequests;
    std::vector<std::string> expiredAlerts;
    std::vector<std::pair<cg::InteractiveConnectionRequest, cg::SocketFlow>> recordedAllowed;

    ConnectionDecision decide(const cg::SocketFlow& flow, const std::optional<std::string>& overrideName,
                              bool allowInspection) override {
        Call call{flow, overrideName, allowInspection};
        {
            std::lock_guard lock(mutex_);
            calls.push_back(call);
        }
        // Called after the lock is released, so a slow rule does not hold up other calls; a rule
        // may therefore run on several threads at once.
        return answer(call);
    }
    std::optional<ConnectionDecision> decideWithoutWaiting(const cg::SocketFlow& flow,
                                                           const std::optional<std::string>& overrideName,
                                                           bool allowInspection) override {
        // With no rule set the question goes unrecorded, so callsWithoutWaiting lists just those a
        // rule was asked.
        if (!answerWithoutWaiting) return std::nullopt;
        Call call{flow, overrideName, allowInspection};
        {
            std::lock_guard lock(mutex_);
            callsWithoutWaiting.push_back(call);
        }
        return answerWithoutWaiting(call);
    }
    std::optional<cg::RecentBlockedEntry> blockedEntryForECHOuterName(const cg::SocketFlow&, std::string_view outerName) override {
        {
            std::lock_guard lock(mutex_);
            echNames.emplace_back(outerName);
        }
        return echAnswer(outerName);
    }
    void reportBlocked(const cg::RecentBlockedEntry& entry) override {
        std::lock_guard lock(mutex_);
        reported.push_back(entry);
    }
    // The request is recorded before the rule answers, so a refused one is listed too.
    std::optional<std::string> requestInteractiveDecision(const cg::InteractiveConnectionRequest& request,
                                                          const cg::SocketFlow&) override {
        {
            std::lock_guard lock(mutex_);
            interactiveRequests.push_back(request);
        }
        return alertFor(request);
    }
    void interactiveHoldExpired(const std::string& alertID) override {
        std::lock_guard lock(mutex_);
        expiredAlerts.push_back(alertID);
    }
    void recordAllowedInteractiveFlow(const cg::InteractiveConnectionRequest& request, const cg::SocketFlow& flow) override {
        std::lock_guard lock(mutex_);
        recordedAllowed.emplace_back(request, flow);
    }

private:
    std::mutex mutex_;
};

class FakeDNSSink final : public DNSAnswerSink {
public:
    std::vector<std::vector<std::uint8_t>> messages;
    void dnsMessage(std::span<const std::uint8_t> message) override {
        std::lock_guard lock(mutex_);
        // A span owns no memory, so the bytes are copied to outlast the call.
        messages.emplace_back(message.begin(), message.end());
    }

private:
    std::mutex mutex_;
};

}  // namespace brenvik::extension::testing
