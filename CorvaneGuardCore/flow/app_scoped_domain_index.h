#pragma once
// The domains of a rule list's app-scoped rules, filed under the executable path and the app
// path of their scope, so a lookup for a flow of one program costs two map look-ups and the
// patterns filed under that program. A value: owners build a new index and swap it in whole.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "flow/flow.h"
#include "flow/process.h"
#include "flow/rules.h"
#include "flow/wildcard_pattern_list.h"

namespace cg {

using StringSet = std::unordered_set<std::string, TransparentStringHash, std::equal_to<>>;

// The IPv4 text inside an IPv4-mapped IPv6 text ("::ffff:a.b.c.d"), so a rule for the IPv4
// address matches the mapped form too; nothing for any other text.
std::optional<std::string_view> mappedIPv4Address(std::string_view ip);

class AppScopedDomainIndex {
public:
    class Domains {
    public:
        // A wildcard domain becomes a case-insensitive pattern compiled from its normal form;
        // any other domain (or one whose pattern cannot be built) its normal form.
        void insert(std::string_view domain);
        // The flow's host name or IP text for an exact hit, the rule's domain for a pattern hit.
        std::optional<std::string> matchingDomain(const Flow& flow) const;

        const StringSet& exact() const { return exact_; }
        const WildcardPatternList& patterns() const { return patterns_; }

    private:
        StringSet exact_;
        WildcardPatternList patterns_;
    };

    AppScopedDomainIndex() = default;
    explicit AppScopedDomainIndex(const std::vector<std::pair<std::string, RuleAppScope>>& entries);

    // Files the domain under the scope's executable path (when not empty) and its app path.
    void insert(std::string_view domain, const RuleAppScope& scope);
    // The executable-path entry first, then the app-path entry.
    std::optional<std::string> matchingDomain(const Flow& flow, const Process& process) const;

    bool empty() const { return byExecutablePath_.empty() && byAppPath_.empty(); }

private:
    using Table = std::unordered_map<std::string, Domains, TransparentStringHash, std::equal_to<>>;
    Table byExecutablePath_;
    Table byAppPath_;
};

}  // namespace cg
