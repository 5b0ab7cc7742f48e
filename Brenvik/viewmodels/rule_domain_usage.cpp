/*
 * Looks up app names for a set of domains, one background job per new set. requestLookup remembers
 * the set, marks the job before it as cancelled and queues a new one, whose result goes back to
 * the main queue to be published. The job works on shared or copied data, and the object's own
 * members are read and written only outside it.
 */
#include "viewmodels/rule_domain_usage.h"

#include <QPointer>

#include <atomic>

#include "database/database_service.h"
#include "flow/rules.h"
#include "foundation/wildcard_regex.h"

namespace brenvik::viewmodels {

struct RuleDomainUsage::Load {
    std::atomic<bool> cancelled{false};
};

RuleDomainUsage::RuleDomainUsage(QObject* parent)
    : RuleDomainUsage(
          [](const std::vector<std::string>& domains) {
              return cg::DatabaseService::shared()->fetchAppNames(domains, namesPerDomain, recentFlowCount);
          },
          std::make_shared<cg::platform::SerialQueue>("com.corvane.brenvik.rule-domain-usage"), parent) {}

RuleDomainUsage::RuleDomainUsage(Lookup lookup, std::shared_ptr<cg::platform::Queue> queue, QObject* parent)
    : QObject(parent), lookup_(std::move(lookup)), queue_(std::move(queue)) {}

RuleDomainUsage::~RuleDomainUsage() {
    if (loadTask_) loadTask_->cancelled = true;
}

std::set<std::string> RuleDomainUsage::lookupDomains(const std::vector<std::string>& domains) {
    // Spellings that normalise alike collapse into one entry, and requestLookup can compare whole
    // sets.
    std::set<std::string> wanted;
    for (const auto& domain : domains) {
        auto normalized = cg::RuleDomainNormalizer::normalized(domain);
        if (!cg::WildcardRegex::isWildcard(normalized)) wanted.insert(std::move(normalized));
    }
    return wanted;
}

void RuleDomainUsage::requestLookup(std::set<std::string> wanted) {
    if (requestedDomains_ && *requestedDomains_ == wanted) return;
    // Shared with the lookup: a list of many thousand domains is not copied on the main thread.
    auto requested = std::make_shared<const std::set<std::string>>(std::move(wanted));
    requestedDomains_ = requested;
    if (loadTask_) loadTask_->cancelled = true;
    auto load = std::make_shared<Load>();
    loadTask_ = load;

    QPointer<RuleDomainUsage> weak(this);
    queue_->async([weak, load, lookup = lookup_, requested] {
        // Stays empty if the lookup throws, which keeps a failure apart from a lookup that found
        // no names.
        std::optional<AppNames> result;
        try {
            result = lookup(std::vector<std::string>(requested->begin(), requested->end()));
        } catch (...) {
        }
        cg::platform::mainQueue()->async([weak, load, result = std::move(result)]() mutable {
            // Cancelling does not stop a lookup that is already running, so its result is dropped
            // here. The check also keeps an old failure from clearing the set of a newer request.
            if (!weak || load->cancelled) return;
            if (result) {
                weak->appNamesByDomain_ = std::make_shared<const AppNames>(std::move(*result));
                emit weak->appNamesByDomainChanged();
            } else {
                // Forgetting the set lets the same domains be requested again; names published
                // earlier stay.
                weak->requestedDomains_.reset();
            }
        });
    });
}

}  // namespace brenvik::viewmodels
