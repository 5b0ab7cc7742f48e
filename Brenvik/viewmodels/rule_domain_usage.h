#pragma once
// Which apps recently connected to the domains of a list's every-app rules ("Used by ..."),
// looked up in the activity database off the main thread. Only the newest request publishes.

#include <QObject>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/dispatch.h"

namespace brenvik::viewmodels {

class RuleDomainUsage : public QObject {
    Q_OBJECT

public:
    using AppNames = std::map<std::string, std::vector<std::string>>;
    // Domains (host names or addresses) to at most 3 app names each; throws when the database
    // cannot be read.
    using Lookup = std::function<AppNames(const std::vector<std::string>& domains)>;

    // The activity database and a background queue of its own.
    explicit RuleDomainUsage(QObject* parent = nullptr);
    RuleDomainUsage(Lookup lookup, std::shared_ptr<cg::platform::Queue> queue, QObject* parent = nullptr);
    ~RuleDomainUsage() override;

    // Normalised domain to app names, most recent first.
    const AppNames& appNamesByDomain() const { return *appNamesByDomain_; }
    // The same names as unchanging data, for rows made off the main thread.
    const std::shared_ptr<const AppNames>& sharedAppNamesByDomain() const { return appNamesByDomain_; }
    // None until a request, and again after a lookup failed.
    const std::set<std::string>* requestedDomains() const { return requestedDomains_.get(); }

    // What request looks up of the domains: normalised, wildcard patterns dropped.
    static std::set<std::string> lookupDomains(const std::vector<std::string>& domains);
    // Looks the domains up unless the same set is already loaded or loading.
    void request(const std::vector<std::string>& domains) { requestLookup(lookupDomains(domains)); }
    // The same, with domains already made by lookupDomains (off the main thread for a long list).
    void requestLookup(std::set<std::string> wanted);

    static constexpr std::int64_t namesPerDomain = 3;
    static constexpr std::int64_t recentFlowCount = 100'000;

signals:
    void appNamesByDomainChanged();

private:
    struct Load;
    Lookup lookup_;
    std::shared_ptr<cg::platform::Queue> queue_;
    std::shared_ptr<const AppNames> appNamesByDomain_ = std::make_shared<const AppNames>();
    std::shared_ptr<const std::set<std::string>> requestedDomains_;
    std::shared_ptr<Load> loadTask_;
};

}  // namespace brenvik::viewmodels
