/*
 * Turns the bytes of a LuLu export into block or allow rules and hands them to ImportService for
 * saving. Decoding comes first and is all or nothing: one unreadable rule rejects the file with a
 * message naming its position. The two converters then choose by action, address and port, and
 * what they cannot express is reported or counted instead of stopping the import. Field values are
 * kept as text throughout, so the converters compare strings such as "0", "1" and "*".
 */
#include "transfer/lulu_rule_import.h"

#include <cmath>
#include <cstdint>
#include <unordered_set>

#include "flow/process.h"
#include "hostname/detail/text.h"
#include "hostname/dns_normalizers.h"
#include "hostname/domain_entry.h"
#include "transfer/rule_file_import.h"

namespace cg {

using nlohmann::json;
using hostname_detail::trimWhitespaceAndNewlines;

namespace {

// Callers may pass a null error when they only need to know that decoding failed.
void fail(std::string* error, std::string message) {
    if (error) *error = std::move(message);
}

// A text field: a string, or a number as its text (a whole number in decimal digits, so the
// number 1 reads as "1").
std::optional<std::string> textValue(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    // Tested before the signed case because nlohmann's is_number_integer is also true for unsigned
    // values. Read as signed, 18446744073709551615 would not keep its value.
    if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
    if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // A float that is whole loses its fraction: 1.0 reads as "1", while 1.5 falls through to
        // dump and stays "1.5". The bound keeps the cast inside int64 and below 2^53, up to which
        // a double holds every whole number exactly.
        if (std::trunc(number) == number && std::fabs(number) < 9.0e15) {
            return std::to_string(static_cast<std::int64_t>(number));
        }
        return value.dump();
    }
    // Booleans, null, arrays and objects have no text form here, so "action": true is refused and
    // not taken as 1.
    return std::nullopt;
}

bool readString(const json& object, const char* key, std::string& out, std::string* error) {
    const auto it = object.find(key);
    // A missing key and a value of the wrong type both end as an empty optional and share one
    // message. On failure out keeps its former value.
    std::optional<std::string> text = it == object.end() ? std::nullopt : textValue(*it);
    if (!text) {
        fail(error, std::string("\"") + key + "\" is missing or not a string or whole number");
        return false;
    }
    out = std::move(*text);
    return true;
}


}  // namespace

// MARK: Records

json LuLuCodeSignInfo::toJSON() const {
    return json{{"signatureIdentifier", signatureIdentifier},
                {"signatureStatus", signatureStatus},
                {"signatureSigner", signatureSigner},
                {"signatureAuthorities", signatureAuthorities}};
}

std::optional<LuLuCodeSignInfo> LuLuCodeSignInfo::fromJSON(const json& object, std::string* error) {
    if (!object.is_object()) {
        fail(error, "\"csInfo\" is not an object");
        return std::nullopt;
    }
    LuLuCodeSignInfo info;
    // The || chain stops at the first bad field, so error describes that one and is not
    // overwritten by a later failure.
    if (!readString(object, "signatureIdentifier", info.signatureIdentifier, error) ||
        !readString(object, "signatureStatus", info.signatureStatus, error) ||
        !readString(object, "signatureSigner", info.signatureSigner, error)) {
        return std::nullopt;
    }
    const auto authorities = object.find("signatureAuthorities");
    if (authorities == object.end() || !authorities->is_array()) {
        fail(error, "\"signatureAuthorities\" is missing or not an array");
        return std::nullopt;
    }
    for (const auto& authority : *authorities) {
        // Stricter than the text fields above: a number in this array is refused, not converted.
        if (!authority.is_string()) {
            fail(error, "\"signatureAuthorities\" holds a value that is not a string");
            return std::nullopt;
        }
        info.signatureAuthorities.push_back(authority.get<std::string>());
    }
    return info;
}

// Fields go out as strings whatever shape they were read in: a rule read with the number 1 as its
// action is written with "1", and reading that back gives an equal rule.
json LuLuRule::toJSON() const {
    json out{{"key", key},
                {"uuid", uuid},
                {"path", path},
                {"name", name},
                {"endpointAddr", endpointAddr},
                {"creation", creation},
                {"endpointPort", endpointPort},
                {"isEndpointAddrRegex", isEndpointAddrRegex},
                {"type", type},
                {"scope", scope},
                {"action", action}};
    // The key is left out, not written as null, because fromJSON takes only a missing key to mean
    // there is no signature.
    if (csInfo) out["csInfo"] = csInfo->toJSON();
    return out;
}

std::optional<LuLuRule> LuLuRule::fromJSON(const json& object, std::string* error) {
    if (!object.is_object()) {
        fail(error, "a rule is not an object");
        return std::nullopt;
    }
    LuLuRule rule;
    // Pairs each required key with the member it fills. The order decides which key is named when
    // several are missing.
    const std::pair<const char*, std::string*> fields[] = {
        {"key", &rule.key},
        {"uuid", &rule.uuid},
        {"path", &rule.path},
        {"name", &rule.name},
        {"endpointAddr", &rule.endpointAddr},
        {"creation", &rule.creation},
        {"endpointPort", &rule.endpointPort},
        {"isEndpointAddrRegex", &rule.isEndpointAddrRegex},
        {"type", &rule.type},
        {"scope", &rule.scope},
        {"action", &rule.action},
    };
    for (const auto& [key, field] : fields) {
        if (!readString(object, key, *field, error)) return std::nullopt;
    }
    // LuLu leaves it out for a program that is not signed.
    const auto info = object.find("csInfo");
    // Only an absent key passes here. A csInfo of null goes on to the decoder, which refuses it as
    // no object, and the whole rule fails.
    if (info == object.end()) return rule;
    auto decoded = LuLuCodeSignInfo::fromJSON(*info, error);
    if (!decoded) return std::nullopt;
    rule.csInfo = std::move(*decoded);
    return rule;
}

json LuLuBlockList::toJSON() const {
    // Starts as an object on purpose: a default json is null, so an empty list would be written as
    // null, which decode rejects.
    json out = json::object();
    for (const auto& [key, list] : rules) {
        json array = json::array();
        for (const auto& rule : list) array.push_back(rule.toJSON());
        out[key] = std::move(array);
    }
    return out;
}

LuLuBlockList LuLuBlockList::decode(std::string_view bytes) {
    // Comes back discarded for malformed text and also for brackets nested beyond the importer's
    // limit; both give the message below.
    const json document = parseImportedJSON(bytes);
    if (document.is_discarded()) throw ImportError::fileReadFailed("The file is not valid JSON.");
    if (!document.is_object()) throw ImportError::fileReadFailed("The file does not hold a JSON object of LuLu rules.");
    LuLuBlockList list;
    for (const auto& [key, value] : document.items()) {
        if (!value.is_array()) {
            throw ImportError::fileReadFailed("The rules under \"" + key + "\" are not an array.");
        }
        // Creates the entry even when the array is empty, so a key without rules survives decoding
        // and encoding.
        auto& rules = list.rules[key];
        for (std::size_t index = 0; index < value.size(); ++index) {
            std::string error;
            auto rule = LuLuRule::fromJSON(value[index], &error);
            if (!rule) {
                // Positions are counted from 1 for the reader: the first element of the array is
                // reported as "Rule 1".
                throw ImportError::fileReadFailed("Rule " + std::to_string(index + 1) + " under \"" + key +
                                                  "\" cannot be read: " + error + ".");
            }
            rules.push_back(std::move(*rule));
        }
    }
    return list;
}

// MARK: Conversion

LuLuBlockListConversion convertLuLuBlockList(const LuLuBlockList& list) {
    // Holds the rules that converted beside messages for those that did not, so one bad path does
    // not cost the others.
    LuLuBlockListConversion conversion;
    std::unordered_set<std::string> seenPaths;
    for (const auto& [key, rules] : list.rules) {
        for (const auto& rule : rules) {
            // Rules outside this scope are passed over without a failure: a block rule for port
            // "443" at address "*" is neither converted nor reported.
            if (rule.action != "0" || rule.endpointAddr != "*" || rule.endpointPort != "*") continue;
            // A blank path, or "*" for every program, names no program a rule can hold.
            const std::string_view trimmed = trimWhitespaceAndNewlines(rule.path);
            if (trimmed.empty() || trimmed == "*") {
                conversion.failures.push_back("Failed to convert rule: " + rule.name + " (" + rule.path + ")");
                continue;
            }
            // A path seen before is no failure either; the first rule for it stands and later ones
            // are dropped.
            if (!seenPaths.insert(rule.path).second) continue;
            conversion.rules.emplace_back(std::nullopt, rule.path);
        }
    }
    return conversion;
}

// Each allow rule either becomes one rule or adds one to a single reason, the first test that
// matches. A rule for every program on port "443" therefore counts under everyApp and not under
// specificPorts.
LuLuAllowImportResult convertLuLuAllowRules(const LuLuBlockList& list) {
    LuLuAllowImportResult result;
    for (const auto& [key, rules] : list.rules) {
        for (const auto& rule : rules) {
            // Block rules and other actions are left out of the skip counts, so the summary speaks
            // of allow rules alone.
            if (rule.action != "1") continue;
            const std::string path(trimWhitespaceAndNewlines(rule.path));
            const std::string_view address = trimWhitespaceAndNewlines(rule.endpointAddr);
            if (path.empty() || path == "*") {
                recordSkip(result.skippedReasons, lulu_reasons::everyApp);
            } else if (rule.endpointPort != "*") {
                recordSkip(result.skippedReasons, lulu_reasons::specificPorts);
            } else if (rule.isEndpointAddrRegex == "1") {
                // Tested before the address is looked at, since a regular expression must not be
                // read as a host name or a wildcard.
                recordSkip(result.skippedReasons, lulu_reasons::regularExpression);
            } else if (address == "*") {
                // Any address on any port: the program is allowed as a whole, with no destination.
                result.rules.emplace_back(std::nullopt, path);
            } else if (address.empty()) {
                recordSkip(result.skippedReasons, lulu_reasons::noDestination);
            } else if (DomainEntry::Rejection rejection{}; auto destination = DomainEntry::normalized(address, &rejection)) {
                // One destination for one program: the normalised address becomes the domain, and
                // the scope limits the rule to the path and its app bundle. When normalising
                // fails, the rejection declared in the condition is still in scope below and picks
                // the reason.
                result.rules.emplace_back(std::move(*destination), std::nullopt, std::nullopt,
                                          RuleAppScope(path, Process::getAppBundlePath(path)));
            } else {
                // Counted as every other import counts it; the rule is for one program.
                recordSkip(result.skippedReasons,
                           refusedDomainSkipReason(rejection == DomainEntry::Rejection::matchesEverything, true, false));
            }
        }
    }
    return result;
}

// MARK: Service

void ImportService::handleImportLuLu(ImportFilePanel& panel) {
    const auto file = panel.chooseFile(luLuPanelRequest());
    // No file chosen means the panel was dismissed, which ends the import without an error.
    if (!file) return;
    importLuLuBlockList(*file);
}

// Throws for unconvertible rules only when nothing at all converted. With one good rule and two
// failures the good one is added and the call returns normally; a file without whole-program block
// rules changes nothing and raises no error.
void ImportService::importLuLuBlockList(const std::filesystem::path& file) {
    // decode takes a view of the string readFile returns. That temporary lives until the end of
    // this statement, and the decoded list holds its own copies.
    auto conversion = convertLuLuBlockList(LuLuBlockList::decode(readFile(file)));
    if (!conversion.rules.empty()) {
        // The false keeps the Block List's switch as it is: importing rules does not turn blocking
        // on.
        addRules(std::move(conversion.rules), {}, false);
        return;
    }
    if (conversion.failures.empty()) return;
    std::string message;
    for (const auto& failure : conversion.failures) {
        if (!message.empty()) message += "; ";
        message += failure;
    }
    throw ImportError::conversionFailed(std::move(message));
}

LuLuAllowImportResult ImportService::importLuLuAllowRules(const std::filesystem::path& file) {
    auto result = parseLuLuAllowRules(readFile(file));
    // The rules are copied, not moved, because result is still returned with them. With none to
    // add, addRules returns at once; if saving fails it throws and the caller gets no result.
    addRules({}, result.rules, false);
    return result;
}

// Decodes and converts without storing anything, so a caller can look at the rules and skip counts
// first.
LuLuAllowImportResult ImportService::parseLuLuAllowRules(std::string_view bytes) {
    return convertLuLuAllowRules(LuLuBlockList::decode(bytes));
}

}  // namespace cg
