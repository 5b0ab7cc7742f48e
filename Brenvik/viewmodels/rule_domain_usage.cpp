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

void RuleDomainUsage::request(const std::vector<std::string>& domains) {
    std::set<std::string> wanted;
    for (const auto& domain : domains) {
        auto normalized = cg::RuleDomainNormalizer::normalized(domain);
        if (!cg::WildcardRegex::isWildcard(normalized)) wanted.insert(std::move(normalized));
    }
    if (requestedDomains_ && *requestedDomains_ == wanted) return;
    requestedDomains_ = wanted;
    if (loadTask_) loadTask_->cancelled = true;
    auto load = std::make_shared<Load>();
    loadTask_ = load;

    QPointer<RuleDomainUsage> weak(this);
    queue_->async([weak, load, lookup = lookup_, list = std::vector<std::string>(wanted.begin(), wanted.end())] {
        std::optional<AppNames> result;
        try {
            result = lookup(list);
        } catch (...) {
        }
        cg::platform::mainQueue()->async([weak, load, result = std::move(result)]() mutable {
            if (!weak || load->cancelled) return;
            if (result) {
                weak->appNamesByDomain_ = std::move(*result);
                emit weak->appNamesByDomainChanged();
            } else {
                weak->requestedDomains_.reset();
            }
        });
    });
}

}  // namespace brenvik::viewmodels
