#pragma once
// The user's rules: Allow List and Block List entries, the one app a domain rule may be limited
// to, the normal form in which rule domains are compared, and the target by which two rules are
// the same rule. Rules keep the texts they were given; normal forms exist only where rules are
// compared and indexed.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "flow/flow.h"
#include "flow/process.h"
#include "flow/uuid.h"
#include "foundation/boxed_optional.h"
#include "foundation/optional_text.h"
#include "foundation/system_utility.h"

namespace cg {

class RuleDomainNormalizer {
public:
    RuleDomainNormalizer() = delete;
    // Trimmed; an IP address in its canonical text; a name beyond ASCII in the ASCII form flows
    // carry (DomainEntry::normalForm); otherwise lower-cased with one trailing "." removed (when
    // at least two characters are left before it is removed).
    static std::string normalized(std::string_view domain);
};

// The one app that a domain rule is limited to.
struct RuleAppScope {
    std::string executablePath;
    std::optional<std::string> appPath;

    RuleAppScope() = default;
    // The executable path as given; the app path trimmed and kept only when something is left.
    RuleAppScope(std::string executablePath, std::optional<std::string> appPath);
    explicit RuleAppScope(const Process& process);
    // From the process part of an approval payload: its executable path trimmed, or its id when
    // that leaves nothing, and its app path.
    static RuleAppScope fromSnapshot(std::string_view snapshotID, std::string_view snapshotExecutablePath,
                                     const std::optional<std::string>& snapshotAppPath);

    bool isSameApp(const RuleAppScope& other) const;
    bool matches(const Process& process) const;
    std::string appName() const;
    std::string groupingKey() const { return appPath ? *appPath : executablePath; }
    IconReference appIconImage() const;

    bool operator==(const RuleAppScope&) const = default;

    nlohmann::json toJSON() const;
    // Nothing when "executablePath" is missing or a key has the wrong type; error says why.
    static std::optional<RuleAppScope> fromJSON(const nlohmann::json& json, std::string* error = nullptr);
};

// What a rule acts on: its domain in normal form and its paths and scope as stored.
struct RuleTarget {
    std::optional<std::string> domain;
    std::optional<std::string> executablePath;
    std::optional<std::string> appPath;
    std::optional<RuleAppScope> appScope;

    bool operator==(const RuleTarget&) const = default;
};

namespace detail {

// What a rule holds beside its id and domain. Lists imported from files hold domain rules by the
// hundred thousand, which leave all of it empty: it is kept behind one pointer, and only while
// something is in it.
struct RuleDetails {
    std::optional<std::string> executablePath;
    std::optional<std::string> appPath;
    std::optional<RuleAppScope> appScope;
    // Block rules only: present on a "Block Until Quit" rule, when it was made, in seconds since 1970.
    std::optional<double> untilQuitSince;

    bool empty() const { return !executablePath && !appPath && !appScope && !untilQuitSince; }
    bool operator==(const RuleDetails&) const = default;
};

// The five fields both rule records share, and their common initialisers. A record is its id,
// its domain (one pointer to the text) and one pointer to its details.
struct RuleFields {
    UUID id = UUID::random();
    OptionalText domain;

    RuleFields() = default;
    // appPath, when not given, comes from the executable path's app bundle; a scope is kept
    // only on a rule with a domain.
    RuleFields(std::optional<std::string> domain, std::optional<std::string> executablePath = std::nullopt,
               std::optional<std::string> appPath = std::nullopt, std::optional<RuleAppScope> appScope = std::nullopt);
    // A domain rule for the flow's destination (host name, else IP), scoped to the process when given.
    RuleFields(const Flow& flow, const Process* limitedTo);
    // An app rule for the program.
    explicit RuleFields(const Process& process);

    const std::optional<std::string>& executablePath() const { return details().executablePath; }
    const std::optional<std::string>& appPath() const { return details().appPath; }
    const std::optional<RuleAppScope>& appScope() const { return details().appScope; }
    void setExecutablePath(std::optional<std::string> path) {
        changeDetails([&](RuleDetails& details) { details.executablePath = std::move(path); });
    }
    void setAppPath(std::optional<std::string> path) {
        changeDetails([&](RuleDetails& details) { details.appPath = std::move(path); });
    }
    void setAppScope(std::optional<RuleAppScope> scope) {
        changeDetails([&](RuleDetails& details) { details.appScope = std::move(scope); });
    }

    bool isDomain() const { return domain.has_value(); }
    bool isAppScopedDomain() const { return domain.has_value() && appScope().has_value(); }
    bool isWildcardDomain() const;
    RuleTarget target() const;
    // std::hash of target(), without making it.
    std::size_t targetHash() const;

    bool operator==(const RuleFields&) const = default;

protected:
    const RuleDetails& details() const {
        static const RuleDetails none;
        return details_ ? *details_ : none;
    }
    template <typename Change>
    void changeDetails(Change&& change) {
        if (!details_) details_.emplace();
        change(*details_);
        if (details_->empty()) details_.reset();
    }

    nlohmann::json fieldsToJSON() const;
    bool fieldsFromJSON(const nlohmann::json& json, std::string* error);

private:
    BoxedOptional<RuleDetails> details_;
};

}  // namespace detail

struct AllowRule : detail::RuleFields {
    using RuleFields::RuleFields;

    // An executable path or an app path is present.
    bool isApp() const { return executablePath().has_value() || appPath().has_value(); }
    std::string appName() const;
    std::optional<std::string> displayExecutablePath() const { return executablePath() ? executablePath() : appPath(); }
    IconReference appIconImage() const;

    bool operator==(const AllowRule&) const = default;

    nlohmann::json toJSON() const;
    static std::optional<AllowRule> fromJSON(const nlohmann::json& json, std::string* error = nullptr);
};

struct BlockRule : detail::RuleFields {
    using RuleFields::RuleFields;

    // Present on a "Block Until Quit" rule: when it was made, in seconds since 1970.
    const std::optional<double>& untilQuitSince() const { return details().untilQuitSince; }
    void setUntilQuitSince(std::optional<double> since) {
        changeDetails([&](detail::RuleDetails& details) { details.untilQuitSince = since; });
    }

    // An executable path is present; an app path alone does not count.
    bool isApp() const { return executablePath().has_value(); }
    bool isWildcardExecutablePath() const;
    bool isWildcardAppPath() const;
    bool isUntilQuit() const { return untilQuitSince().has_value(); }
    bool isSystemNetworkProcessRule() const;
    std::string appName() const;
    std::optional<std::string> displayExecutablePath() const;
    IconReference appIconImage() const;
    // Whether the rule matches a search of the activity table.
    bool matchesSearch(std::string_view text) const;

    bool operator==(const BlockRule&) const = default;

    nlohmann::json toJSON() const;
    static std::optional<BlockRule> fromJSON(const nlohmann::json& json, std::string* error = nullptr);
};

}  // namespace cg

template <>
struct std::hash<cg::RuleAppScope> {
    std::size_t operator()(const cg::RuleAppScope& scope) const noexcept;
};

template <>
struct std::hash<cg::RuleTarget> {
    std::size_t operator()(const cg::RuleTarget& target) const noexcept;
};
