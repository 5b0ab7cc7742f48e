#pragma once
// LuLu's rule export: a JSON object whose values are arrays of rule objects. The block-list
// import takes the rules that block a program outright; the allow import takes the allow rules
// and counts, by reason, those it cannot express.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "flow/rules.h"
#include "transfer/rule_file_import_error.h"

namespace cg {

struct LuLuCodeSignInfo {
    std::string signatureIdentifier;
    std::string signatureStatus;
    std::string signatureSigner;
    std::vector<std::string> signatureAuthorities;

    bool operator==(const LuLuCodeSignInfo&) const = default;
    nlohmann::json toJSON() const;
    // Every key is required; error says which one is missing or of another type.
    static std::optional<LuLuCodeSignInfo> fromJSON(const nlohmann::json& json, std::string* error = nullptr);
};

// Every field but csInfo is required. LuLu's own exports write some fields as JSON numbers: a
// whole number reads as its decimal text, so both shapes give the same rule.
struct LuLuRule {
    std::string key;
    std::string uuid;
    std::string path;
    std::string name;
    std::string endpointAddr;
    std::string creation;
    std::string endpointPort;
    std::string isEndpointAddrRegex;
    std::string type;
    std::string scope;
    std::string action;  // "0" block, "1" allow
    // Absent for a program that is not signed.
    std::optional<LuLuCodeSignInfo> csInfo;

    bool operator==(const LuLuRule&) const = default;
    nlohmann::json toJSON() const;
    static std::optional<LuLuRule> fromJSON(const nlohmann::json& json, std::string* error = nullptr);
};

// The whole file, coded as the bare object.
struct LuLuBlockList {
    std::map<std::string, std::vector<LuLuRule>> rules;

    bool operator==(const LuLuBlockList&) const = default;
    nlohmann::json toJSON() const;
    // Throws ImportError::fileReadFailed saying what does not decode.
    static LuLuBlockList decode(std::string_view bytes);
};

struct LuLuAllowImportResult {
    std::vector<AllowRule> rules;
    ImportSkipCounts skippedReasons;

    std::size_t skippedCount() const { return cg::skippedCount(skippedReasons); }
    std::vector<std::string> skippedSummary() const { return cg::skippedSummary(skippedReasons); }
    bool operator==(const LuLuAllowImportResult&) const = default;
};

struct LuLuBlockListConversion {
    std::vector<BlockRule> rules;
    std::vector<std::string> failures;  // "Failed to convert rule: <name> (<path>)"
};

namespace lulu_reasons {
inline constexpr const char* everyApp = "Rules for every app";
inline constexpr const char* specificPorts = "Rules for specific ports";
inline constexpr const char* regularExpression = "Rules with a regular expression";
// An allow rule whose address is blank would become a rule the configuration file rejects. An
// address that is no host name, or a pattern of every name, counts under the shared reasons.
inline constexpr const char* noDestination = "Rules without a destination";
}  // namespace lulu_reasons

// Whole-program block rules of the candidates (block, any address, any port), one per path.
LuLuBlockListConversion convertLuLuBlockList(const LuLuBlockList& list);
// Allow rules by ascending key, then array order.
LuLuAllowImportResult convertLuLuAllowRules(const LuLuBlockList& list);

}  // namespace cg
