#pragma once
// Little Snitch's ".lsrules" files: the rules with an equivalent here (allow or deny for a
// whole app, for domains, hosts and single addresses, for every app or one app) become Allow
// List and Block List rules; every other rule is counted under a reason.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "flow/rules.h"
#include "transfer/rule_file_import_error.h"

namespace cg {

// How far an import has come: entries of the file handled, of all of them.
struct ImportProgress {
    std::size_t completed = 0;
    std::size_t total = 0;
    bool operator==(const ImportProgress&) const = default;
};
using ImportProgressHandler = std::function<void(const ImportProgress&)>;

struct LittleSnitchImportResult {
    std::vector<BlockRule> blockRules;
    std::vector<AllowRule> allowRules;
    ImportSkipCounts skippedReasons;

    std::size_t importedCount() const { return blockRules.size() + allowRules.size(); }
    std::size_t skippedCount() const { return cg::skippedCount(skippedReasons); }
    std::vector<std::string> skippedSummary() const { return cg::skippedSummary(skippedReasons); }
    bool operator==(const LittleSnitchImportResult&) const = default;
};

// What an import made of a file: the rules converted for each list (those already listed
// included) and what it left out. The rules themselves went into the lists.
struct LittleSnitchImportCounts {
    std::size_t blockRules = 0;
    std::size_t allowRules = 0;
    ImportSkipCounts skippedReasons;

    std::size_t importedCount() const { return blockRules + allowRules; }
    std::size_t skippedCount() const { return cg::skippedCount(skippedReasons); }
    std::vector<std::string> skippedSummary() const { return cg::skippedSummary(skippedReasons); }
    bool operator==(const LittleSnitchImportCounts&) const = default;
};

class LittleSnitchRulesImporter {
public:
    LittleSnitchRulesImporter() = delete;

    class ParseError : public std::exception {
    public:
        // damaged: the file starts as a rules file would but is cut short or is not valid JSON;
        // misshapen: valid JSON, but a list of the file holds something else ({"rules": {}}).
        enum class Kind { notLittleSnitchRules, damaged, misshapen };
        explicit ParseError(Kind kind = Kind::notLittleSnitchRules, std::string detail = {});
        Kind kind() const { return kind_; }
        static const std::string& notLittleSnitchRulesDescription();
        const std::string& description() const { return description_; }
        const char* what() const noexcept override { return description_.c_str(); }
        bool operator==(const ParseError& other) const { return kind_ == other.kind_ && description_ == other.description_; }

    private:
        Kind kind_;
        std::string description_;
    };

    // Bundle identifier → the installed app's location, or nothing.
    using ResolveApp = std::function<std::optional<std::string>(const std::string& bundleIdentifier)>;
    // A reason to leave out a deny rule for the app, or nothing.
    using BlockExclusionReason = std::function<std::optional<std::string>(const RuleAppScope& scope)>;

    // Converts; stores nothing. Both callbacks run on the calling thread and are not kept.
    // Throws ParseError when the bytes are not a rules file or a damaged one. A comma before a
    // closing bracket or brace is accepted, as the programs that write these files accept it.
    // progress, when given, hears of every 1,000th entry (a domain, host or address string, or a
    // rule) and of the last.
    static LittleSnitchImportResult parse(std::string_view bytes, const ResolveApp& resolveApp,
                                          const BlockExclusionReason& blockExclusionReason,
                                          const ImportProgressHandler& progress = {});

    // The main executable of the installed app at path: a desktop entry's TryExec, else the
    // program of its Exec line, found on PATH when not absolute; nothing when none is declared.
    static std::optional<std::string> bundleExecutable(const std::string& path);

    // Reason texts, as counted.
    static constexpr const char* disabledReason = "Disabled rules";
    static constexpr const char* incomingReason = "Rules for incoming connections";
    static constexpr const char* askReason = "\"Ask\" rules (Require Approval mode asks instead)";
    static constexpr const char* portsReason = "Rules for specific ports";
    static constexpr const char* protocolReason = "Rules for one protocol";
    static constexpr const char* viaReason = "Rules for connections via a helper";
    static constexpr const char* notInstalledReason = "Rules for apps that aren't installed";
    static constexpr const char* remoteReason = "Local network, multicast, Bonjour or DNS server rules";
    static constexpr const char* addressRangesReason = "IP address ranges";
    static constexpr const char* blockEveryConnectionReason = blockEveryConnectionSkipReason;
    static constexpr const char* allowEveryConnectionReason = allowEveryConnectionSkipReason;
    // A name of every host, limited to one app: no destination rule can say that.
    static constexpr const char* everyHostOfOneAppReason = everyHostOfOneAppSkipReason;
    // A name refused by the host-name check (per entry at the top level, once per rule inside one).
    static constexpr const char* invalidNameReason = invalidHostNameSkipReason;

    // The JSON text with every comma that directly precedes a closing bracket or brace removed
    // (white space may lie between); nothing when there is no such comma. Only a comma that
    // follows a value is removed, so "[,]" and "[1,,]" stay invalid.
    static std::optional<std::string> withoutTrailingCommas(std::string_view bytes);
    // The same, in the text itself.
    static void removeTrailingCommas(std::string& bytes);

    // A string list: one string, or the strings of an array; anything else is empty.
    static std::vector<std::string> stringList(const nlohmann::json* value);
    // The domain and, unless it already is one, its "*." pattern.
    static std::vector<std::string> domainPatterns(const std::string& normalizedDomain);
};

}  // namespace cg
