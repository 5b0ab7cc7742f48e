#pragma once
// What the rule importers share: the error an import fails with, the counts of rules left out
// by reason, and the one test every imported rule must pass so that an exported configuration
// always imports again.

#include <cstddef>
#include <exception>
#include <map>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "flow/rules.h"

namespace cg {

// An import that could not run; its description is the message, shown to the user as it stands.
class ImportError : public std::exception {
public:
    enum class Kind { fileReadFailed, conversionFailed, saveFailed };

    static ImportError fileReadFailed(std::string message) { return ImportError(Kind::fileReadFailed, std::move(message)); }
    static ImportError conversionFailed(std::string message) { return ImportError(Kind::conversionFailed, std::move(message)); }
    // The settings file could not be written, so no rule was added: rules that are not saved
    // would be gone at the next start.
    static ImportError saveFailed(const std::string& reason = {}) {
        return ImportError(Kind::saveFailed, std::string(notSavedMessage) + (reason.empty() ? "" : " (" + reason + ")") + ".");
    }
    static constexpr const char* notSavedMessage = "The imported rules could not be saved, so none were added";
    // For rules kept in a list whose save failed.
    static constexpr const char* saveFailedMessage =
        "The imported rules could not be saved. They apply until Brenvik quits; try the import again.";

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    const std::string& description() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

    bool operator==(const ImportError& other) const { return kind_ == other.kind_ && message_ == other.message_; }

private:
    ImportError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
};

// Rules an importer left out, counted by their reason text.
using ImportSkipCounts = std::map<std::string, std::size_t>;

// Reasons every importer counts under the same text: an entry that is no host name or address,
// and a name of every host, for every app or for one.
inline constexpr const char* invalidHostNameSkipReason = "Names that aren't valid host names";
inline constexpr const char* blockEveryConnectionSkipReason = "Rules that block every connection";
inline constexpr const char* allowEveryConnectionSkipReason = "Rules that allow every connection";
inline constexpr const char* everyHostOfOneAppSkipReason = "Rules for every host of one app";

// The reason a rule whose domain fails the host-name check is left out (matchesEverything:
// its pattern matches every name); forOneApp: the rule is limited to an app.
const char* refusedDomainSkipReason(bool matchesEverything, bool forOneApp, bool blocks);
// For a rule of the app's own configuration file: puts its domain in the normal form the rule
// indexes match and gives nothing, or gives the reason the rule is left out. The line is what a
// rule can hold and a flow can carry (DomainEntry::normalizedRuleDomain), not what a person
// would type: rules the app made from names it saw import again, "*" and control characters
// do not.
std::optional<std::string> normalizeImportedDomain(detail::RuleFields& rule, bool blocks);

// Adds one to the reason's count.
void recordSkip(ImportSkipCounts& counts, const std::string& reason);
std::size_t skippedCount(const ImportSkipCounts& counts);
// "<reason>: <count>", highest count first, equal counts by reason text.
std::vector<std::string> skippedSummary(const ImportSkipCounts& counts);

// The deepest nesting an imported JSON file may have; real ones nest a few levels, and every
// level more costs memory while the file is read.
inline constexpr std::size_t maxImportedJSONDepth = 64;
// An imported JSON text; a discarded value when it is not JSON or nests deeper than
// maxImportedJSONDepth, refused before any of it is parsed.
nlohmann::json parseImportedJSON(std::string_view bytes);

// A rule the configuration file accepts: a domain, an executable path or an app path that is
// not blank. A rule failing this would make the user's next export unreadable, so importers
// leave it out and count it.
bool hasImportableTarget(const detail::RuleFields& rule);

}  // namespace cg
