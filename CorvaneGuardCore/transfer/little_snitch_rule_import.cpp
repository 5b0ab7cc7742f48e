#include "transfer/little_snitch_rule_import.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "flow/process.h"
#include "foundation/json_text.h"
#include "foundation/system_utility.h"
#include "hostname/detail/text.h"
#include "hostname/dns_normalizers.h"
#include "hostname/domain_entry.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "transfer/rule_file_import.h"

namespace cg {

using nlohmann::json;
using hostname_detail::trimWhitespaceAndNewlines;
namespace fs = std::filesystem;

namespace {

using Importer = LittleSnitchRulesImporter;

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

const json* memberOf(const json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// What became of the names of a list: any that would match every name, any refused as no host
// name. Either is counted, never imported.
struct RefusedNames {
    bool everyName = false;
    bool invalid = false;
};

// The entry's normal form (an address only where allowed); nothing for an entry refused, and
// for a blank one, which says nothing and is dropped.
std::optional<std::string> normalizedEntry(const std::string& text, bool addressAllowed, RefusedNames& refused) {
    if (trimWhitespaceAndNewlines(text).empty()) return std::nullopt;
    DomainEntry::Rejection rejection{};
    auto normal = addressAllowed ? DomainEntry::normalized(text, &rejection) : DomainEntry::normalizedName(text, &rejection);
    if (!normal) (rejection == DomainEntry::Rejection::matchesEverything ? refused.everyName : refused.invalid) = true;
    return normal;
}

struct AddressEntries {
    std::vector<std::string> addresses;
    std::size_t ranges = 0;
};

// Pieces split at commas and spaces: single addresses in canonical form, everything else a range.
AddressEntries addressEntries(const std::vector<std::string>& list) {
    AddressEntries entries;
    for (const auto& text : list) {
        std::size_t start = 0;
        for (std::size_t i = 0; i <= text.size(); ++i) {
            if (i < text.size() && text[i] != ',' && text[i] != ' ' && text[i] != '\t' && text[i] != '\n' &&
                text[i] != '\r') {
                continue;
            }
            const std::string_view piece = std::string_view(text).substr(start, i - start);
            start = i + 1;
            if (piece.empty()) continue;
            if (auto address = normalizedIPAddress(piece)) {
                entries.addresses.push_back(std::move(*address));
            } else {
                ++entries.ranges;
            }
        }
    }
    return entries;
}

// Texts end to end in one buffer: a list of a million names in two allocations, not a string each.
class TextRun {
public:
    void push(std::string_view text) {
        bytes_ += text;
        ends_.push_back(bytes_.size());
    }
    std::size_t size() const { return ends_.size(); }
    bool empty() const { return ends_.empty(); }
    std::string_view operator[](std::size_t i) const {
        const std::size_t start = i == 0 ? 0 : ends_[i - 1];
        return std::string_view(bytes_).substr(start, ends_[i] - start);
    }
    void clear() {
        bytes_.clear();
        ends_.clear();
    }

private:
    std::string bytes_;
    std::vector<std::size_t> ends_;
};

// The destinations of one rule, in normal form, read as the strings of its lists come: the lists
// are never built as values in the rule's object. Each key's list is read again whole when the
// key repeats, as the last of a repeated key is the one that counts.
struct RuleDestinations {
    TextRun domains;  // each stands for itself and, unless it is one, its "*." pattern
    TextRun hosts;
    TextRun addresses;
    RefusedNames refusedDomains, refusedHosts;
    std::size_t addressRanges = 0;

    enum class List { domains, hosts, addresses };
    static std::optional<List> listOf(std::string_view key) {
        if (key == "remote-domains") return List::domains;
        if (key == "remote-hosts") return List::hosts;
        if (key == "remote-addresses") return List::addresses;
        return std::nullopt;
    }
    void clear(List list) {
        switch (list) {
            case List::domains: domains.clear(), refusedDomains = {}; return;
            case List::hosts: hosts.clear(), refusedHosts = {}; return;
            case List::addresses: addresses.clear(), addressRanges = 0; return;
        }
    }
    void add(List list, const std::string& text) {
        switch (list) {
            case List::domains:
                if (auto domain = normalizedEntry(text, false, refusedDomains)) domains.push(*domain);
                return;
            case List::hosts:
                if (auto host = normalizedEntry(text, true, refusedHosts)) hosts.push(*host);
                return;
            case List::addresses: {
                auto pieces = addressEntries({text});
                for (const auto& address : pieces.addresses) addresses.push(address);
                addressRanges += pieces.ranges;
                return;
            }
        }
    }
    void clear() {
        for (const List list : {List::domains, List::hosts, List::addresses}) clear(list);
    }
};

std::string homeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return {};
}

enum class Action { allow, deny };

// The app a rule is for: nothing for every app, a scope, or a skip reason (not installed).
struct ProcessScope {
    std::optional<RuleAppScope> scope;
    bool notInstalled = false;
};

ProcessScope resolveProcess(const json* process, const Importer::ResolveApp& resolveApp) {
    if (!process || !process->is_string()) return {};
    const std::string_view text = trimWhitespaceAndNewlines(process->get_ref<const std::string&>());
    if (text.empty() || equalsIgnoringASCIICase(text, "any")) return {};
    static constexpr std::string_view identifierPrefix = "identifier.";
    if (text.starts_with(identifierPrefix)) {
        std::string_view identifier = text.substr(identifierPrefix.size());
        // "identifier.<team>/<bundle id>" names the app by its last piece.
        std::string_view last;
        for (std::size_t start = 0; start <= identifier.size();) {
            const std::size_t slash = identifier.find('/', start);
            const std::string_view piece = identifier.substr(start, slash == std::string_view::npos ? slash : slash - start);
            if (!piece.empty()) last = piece;
            if (slash == std::string_view::npos) break;
            start = slash + 1;
        }
        if (!last.empty()) identifier = last;
        const auto answer = resolveApp ? resolveApp(std::string(identifier)) : std::nullopt;
        // A blank location names no app; a rule made from it would hold a blank path.
        const std::string_view appPath = answer ? trimWhitespaceAndNewlines(*answer) : std::string_view();
        if (appPath.empty()) return {std::nullopt, true};
        std::string executable = Importer::bundleExecutable(std::string(appPath)).value_or(std::string(appPath));
        return {RuleAppScope(std::move(executable), std::string(appPath)), false};
    }
    std::string path(text);
    if (path == "~" || path.starts_with("~/")) path = homeFolder() + path.substr(1);
    auto appPath = Process::getAppBundlePath(path);
    return {RuleAppScope(std::move(path), std::move(appPath)), false};
}

template <typename Rule>
void appendRule(LittleSnitchImportResult& result, Rule rule) {
    if constexpr (std::is_same_v<Rule, BlockRule>) {
        result.blockRules.push_back(std::move(rule));
    } else {
        result.allowRules.push_back(std::move(rule));
    }
}

void appendRule(LittleSnitchImportResult& result, Action action, std::optional<std::string> domain,
                std::optional<std::string> executablePath, std::optional<std::string> appPath,
                std::optional<RuleAppScope> scope) {
    if (action == Action::deny) {
        appendRule(result, BlockRule(std::move(domain), std::move(executablePath), std::move(appPath), std::move(scope)));
    } else {
        appendRule(result, AllowRule(std::move(domain), std::move(executablePath), std::move(appPath), std::move(scope)));
    }
}

bool isLimitedToPorts(const json* ports) {
    if (!ports) return false;
    if (ports->is_string()) return !equalsIgnoringASCIICase(ports->get_ref<const std::string&>(), "any");
    if (ports->is_number_integer()) return ports->get<std::int64_t>() != 0;
    if (ports->is_number_float()) {
        const double value = ports->get<double>();
        return !(std::fabs(value) < 1.0);  // its integer part is not 0 (NaN counts as ports)
    }
    return false;
}

// streamed: the strings of the rule's destination arrays, read beside it; a single string is in
// the object and joins them here.
void convertRule(const json& rule, RuleDestinations& streamed, LittleSnitchImportResult& result,
                 const Importer::ResolveApp& resolveApp, const Importer::BlockExclusionReason& blockExclusionReason) {
    auto& skipped = result.skippedReasons;
    if (const json* disabled = memberOf(rule, "disabled"); disabled && disabled->is_boolean() && disabled->get<bool>()) {
        return recordSkip(skipped, Importer::disabledReason);
    }
    if (const json* direction = memberOf(rule, "direction");
        direction && direction->is_string() && equalsIgnoringASCIICase(direction->get_ref<const std::string&>(), "incoming")) {
        return recordSkip(skipped, Importer::incomingReason);
    }
    const json* actionValue = memberOf(rule, "action");
    const std::string actionText = actionValue && actionValue->is_string() ? actionValue->get<std::string>() : "ask";
    Action action;
    if (equalsIgnoringASCIICase(actionText, "deny")) {
        action = Action::deny;
    } else if (equalsIgnoringASCIICase(actionText, "allow")) {
        action = Action::allow;
    } else {
        return recordSkip(skipped, Importer::askReason);
    }
    if (isLimitedToPorts(memberOf(rule, "ports"))) return recordSkip(skipped, Importer::portsReason);
    if (memberOf(rule, "protocol")) return recordSkip(skipped, Importer::protocolReason);
    if (const json* via = memberOf(rule, "via"); via && via->is_string() && !via->get_ref<const std::string&>().empty()) {
        return recordSkip(skipped, Importer::viaReason);
    }
    const ProcessScope process = resolveProcess(memberOf(rule, "process"), resolveApp);
    if (process.notInstalled) return recordSkip(skipped, Importer::notInstalledReason);
    const auto& scope = process.scope;
    if (action == Action::deny && scope && blockExclusionReason) {
        if (auto reason = blockExclusionReason(*scope)) return recordSkip(skipped, *reason);
    }
    if (const json* remote = memberOf(rule, "remote");
        remote && remote->is_string() && !equalsIgnoringASCIICase(remote->get_ref<const std::string&>(), "any")) {
        return recordSkip(skipped, Importer::remoteReason);
    }

    const json* domains = memberOf(rule, "remote-domains");
    const json* hosts = memberOf(rule, "remote-hosts");
    const json* addresses = memberOf(rule, "remote-addresses");
    for (const auto& text : Importer::stringList(domains)) streamed.add(RuleDestinations::List::domains, text);
    for (const auto& text : Importer::stringList(hosts)) streamed.add(RuleDestinations::List::hosts, text);
    for (const auto& text : Importer::stringList(addresses)) streamed.add(RuleDestinations::List::addresses, text);
    const RefusedNames refused{streamed.refusedDomains.everyName || streamed.refusedHosts.everyName,
                               streamed.refusedDomains.invalid || streamed.refusedHosts.invalid};
    // A rule for every name is a rule for every connection (of its app), whatever else it lists.
    if (refused.everyName) return recordSkip(skipped, refusedDomainSkipReason(true, scope.has_value(), action == Action::deny));
    // Counted once, as ranges are; the rule's other destinations still count.
    if (refused.invalid) recordSkip(skipped, Importer::invalidNameReason);
    if (streamed.addressRanges > 0) {
        recordSkip(skipped, Importer::addressRangesReason);
        if (streamed.addresses.empty()) return;
    }
    if (refused.invalid && streamed.domains.empty() && streamed.hosts.empty() && streamed.addresses.empty()) return;

    if (domains || hosts || addresses) {
        // Room for all of them at once: a rule of a million names must not grow the list by doubling.
        const std::size_t count = 2 * streamed.domains.size() + streamed.hosts.size() + streamed.addresses.size();
        const auto makeRoom = [count](auto& rules) {
            if (rules.capacity() - rules.size() < count) rules.reserve(std::max(rules.size() + count, 2 * rules.capacity()));
        };
        action == Action::deny ? makeRoom(result.blockRules) : makeRoom(result.allowRules);
        const auto add = [&](std::string destination) {
            appendRule(result, action, std::move(destination), std::nullopt, std::nullopt, scope);
        };
        for (std::size_t i = 0; i < streamed.domains.size(); ++i) {
            const std::string_view domain = streamed.domains[i];
            add(std::string(domain));
            if (!domain.starts_with("*.")) add("*." + std::string(domain));
        }
        for (std::size_t i = 0; i < streamed.hosts.size(); ++i) add(std::string(streamed.hosts[i]));
        for (std::size_t i = 0; i < streamed.addresses.size(); ++i) add(std::string(streamed.addresses[i]));
        return;
    }
    if (scope) {
        appendRule(result, action, std::nullopt, scope->executablePath,
                   scope->appPath ? scope->appPath : Process::getAppBundlePath(scope->executablePath), std::nullopt);
        return;
    }
    recordSkip(skipped, action == Action::deny ? Importer::blockEveryConnectionReason : Importer::allowEveryConnectionReason);
}

// The value of a key of the "[Desktop Entry]" group.
std::optional<std::string> desktopEntryValue(std::string_view text, std::string_view key) {
    bool inEntryGroup = false;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = trimWhitespaceAndNewlines(text.substr(start, end - start));
        start = end + 1;
        if (line.starts_with('[')) {
            inEntryGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inEntryGroup || !line.starts_with(key)) continue;
        std::string_view rest = trimWhitespaceAndNewlines(line.substr(key.size()));
        if (!rest.starts_with('=')) continue;
        rest = trimWhitespaceAndNewlines(rest.substr(1));
        if (!rest.empty()) return std::string(rest);
    }
    return std::nullopt;
}

// The program of an Exec line: its first word, quotes removed.
std::string execProgram(std::string_view exec) {
    std::string program;
    if (exec.starts_with('"')) {
        for (std::size_t i = 1; i < exec.size() && exec[i] != '"'; ++i) {
            if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
            program.push_back(exec[i]);
        }
        return program;
    }
    return std::string(exec.substr(0, exec.find_first_of(" \t")));
}

std::optional<std::string> onSearchPath(const std::string& program) {
    if (program.empty()) return std::nullopt;
    if (program.find('/') != std::string::npos) return program;
    const char* searchPath = std::getenv("PATH");
    std::string_view dirs = searchPath && *searchPath ? std::string_view(searchPath) : "/usr/local/bin:/usr/bin:/bin";
    while (!dirs.empty()) {
        const std::size_t colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        if (!dir.empty()) {
            const fs::path candidate = fs::path(std::string(dir)) / program;
            std::error_code error;
            if (fs::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        }
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

}  // namespace

LittleSnitchRulesImporter::ParseError::ParseError(Kind kind, std::string detail) : kind_(kind) {
    if (kind_ == Kind::notLittleSnitchRules) {
        description_ = notLittleSnitchRulesDescription();
        return;
    }
    if (kind_ == Kind::misshapen) {
        description_ = "The Little Snitch rules file is damaged: " + detail + ". Export the rules from Little Snitch again.";
        return;
    }
    description_ = "The Little Snitch rules file is damaged: it is cut short or is not valid JSON";
    if (!detail.empty()) description_ += " (" + detail + ")";
    description_ += ". Export the rules from Little Snitch again.";
}

const std::string& LittleSnitchRulesImporter::ParseError::notLittleSnitchRulesDescription() {
    static const std::string text =
        "The file isn't a Little Snitch rules file (.lsrules). In Little Snitch, select the rules and choose File › "
        "Export Selected Rules…";
    return text;
}

std::vector<std::string> LittleSnitchRulesImporter::stringList(const json* value) {
    std::vector<std::string> list;
    if (!value) return list;
    if (value->is_string()) {
        list.push_back(value->get<std::string>());
    } else if (value->is_array()) {
        for (const auto& element : *value) {
            if (element.is_string()) list.push_back(element.get<std::string>());
        }
    }
    return list;
}

std::vector<std::string> LittleSnitchRulesImporter::domainPatterns(const std::string& normalizedDomain) {
    if (normalizedDomain.starts_with("*.")) return {normalizedDomain};
    return {normalizedDomain, "*." + normalizedDomain};
}

namespace {

// Calls visit(offset) for every comma that directly precedes a closing bracket or brace, in order.
// Only bytes at or past the offset are read after a visit, so a visit may change those before it.
template <typename Visit>
void forEachTrailingComma(std::string_view bytes, Visit&& visit) {
    char lastSignificant = '\0';
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    forEachJSONTextByte(bytes, [&](std::size_t i, char c, JSONTextByte kind) {
        if (kind != JSONTextByte::outsideStrings) {
            if (kind == JSONTextByte::stringCloses) lastSignificant = c;
            return;
        }
        if (isSpace(c)) return;
        if (c == ',' && lastSignificant != '\0' && lastSignificant != '[' && lastSignificant != '{' &&
            lastSignificant != ',' && lastSignificant != ':') {
            std::size_t next = i + 1;
            while (next < bytes.size() && isSpace(bytes[next])) ++next;
            if (next < bytes.size() && (bytes[next] == ']' || bytes[next] == '}')) {
                visit(i);
                return;  // the comma is dropped; the last value stays the last significant byte
            }
        }
        lastSignificant = c;
    });
}

}  // namespace

std::optional<std::string> LittleSnitchRulesImporter::withoutTrailingCommas(std::string_view bytes) {
    std::optional<std::string> out;
    std::size_t copied = 0;  // bytes of the input already in out
    forEachTrailingComma(bytes, [&](std::size_t comma) {
        if (!out) {
            out.emplace();
            out->reserve(bytes.size());
        }
        out->append(bytes.substr(copied, comma - copied));
        copied = comma + 1;
    });
    if (out) out->append(bytes.substr(copied));
    return out;
}

void LittleSnitchRulesImporter::removeTrailingCommas(std::string& bytes) {
    // The text is moved down over each comma as the scan passes it: behind the scan only.
    std::size_t kept = 0;    // bytes of the result in place
    std::size_t copied = 0;  // bytes of the input already in the result
    forEachTrailingComma(bytes, [&](std::size_t comma) {
        if (kept != copied) std::memmove(bytes.data() + kept, bytes.data() + copied, comma - copied);
        kept += comma - copied;
        copied = comma + 1;
    });
    if (copied == 0) return;
    if (kept != copied) std::memmove(bytes.data() + kept, bytes.data() + copied, bytes.size() - copied);
    bytes.resize(kept + bytes.size() - copied);
}

namespace {

// Line and column (from 1) of a byte offset, for the damaged-file message.
std::string positionText(std::string_view bytes, std::size_t offset) {
    offset = std::min(offset, bytes.size());
    std::size_t line = 1;
    std::size_t lineStart = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (bytes[i] == '\n') {
            ++line;
            lineStart = i + 1;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(offset - lineStart + 1);
}

// Reads a rules file event by event, never holding it whole: the strings of one list of the
// top-level object (one string, or the strings of an array, as stringList reads them) go to
// onString; each element of "rules" is built alone, the strings of its destination arrays read
// beside it (RuleDestinations), handed to onRule and let go. Every pass also counts what it
// meets, and stops at nesting no rules file has.
class RulesFileReader final : public nlohmann::json_sax<json> {
public:
    // notList: "rules" or one of the lists holds something other than a list ({"rules": {}}).
    enum class Failure { none, notObject, tooDeep, syntax, notList };

    // The list whose strings go to onString; empty: none.
    std::string_view listKey;
    std::function<void(const std::string&)> onString;
    // Null: the rules are counted, not built.
    std::function<void(const json&, RuleDestinations&)> onRule;

    // What the pass met.
    bool isRulesFile = false;
    std::size_t domains = 0, hosts = 0, addresses = 0, rules = 0;
    Failure failure = Failure::none;
    std::size_t failedAt = 0;
    std::string notListKey;

    void read(std::string_view text) {
        try {
            json::sax_parse(text.begin(), text.end(), this);
        } catch (const json::exception&) {
            if (failure == Failure::none) failure = Failure::syntax;
        }
    }

    bool null() override { return scalar([](json& v) { v = nullptr; }); }
    bool boolean(bool value) override { return scalar([&](json& v) { v = value; }); }
    bool number_integer(number_integer_t value) override { return scalar([&](json& v) { v = value; }); }
    bool number_unsigned(number_unsigned_t value) override { return scalar([&](json& v) { v = value; }); }
    bool number_float(number_float_t value, const string_t&) override { return scalar([&](json& v) { v = value; }); }
    bool binary(binary_t&) override { return scalar([](json& v) { v = nullptr; }); }

    bool string(string_t& value) override {
        if (building_ && streaming_ && depth_ == buildDepth_ + 1) {
            destinations_.add(*streaming_, value);
            return true;
        }
        if (building_) return builder_->string(value);
        if (depth_ == 0) return fail(Failure::notObject);
        if (depth_ == 1 && key_ == "rules") return failNotList();
        if ((depth_ == 1 || (depth_ == 2 && inList_)) && listOf(key_)) {
            count(key_);
            if (!listKey.empty() && key_ == listKey && onString) onString(value);
            return true;
        }
        if (depth_ == 2 && inRules_) ruleScalar();
        return true;
    }

    bool start_object(std::size_t size) override { return open(size, true); }
    bool start_array(std::size_t size) override { return open(size, false); }
    bool end_object() override { return close(true); }
    bool end_array() override { return close(false); }

    bool key(string_t& value) override {
        if (building_) {
            if (depth_ == buildDepth_) {
                ruleList_ = RuleDestinations::listOf(value);
                if (ruleList_) destinations_.clear(*ruleList_);
            }
            return builder_->key(value);
        }
        if (depth_ == 1) {
            key_ = value;
            if (key_ == "rules" || key_.starts_with("denied-remote-")) isRulesFile = true;
        }
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
        failedAt = position;
        return fail(Failure::syntax);
    }

private:
    static bool listOf(std::string_view key) {
        return key == "denied-remote-domains" || key == "denied-remote-hosts" || key == "denied-remote-addresses";
    }
    void count(std::string_view key) {
        if (key == "denied-remote-domains") ++domains;
        if (key == "denied-remote-hosts") ++hosts;
        if (key == "denied-remote-addresses") ++addresses;
    }
    bool fail(Failure why) {
        if (failure == Failure::none) failure = why;
        return false;
    }
    // A rule element that is no object: counted, never converted.
    void ruleScalar() {
        ++rules;
        if (!onRule) return;
        destinations_.clear();
        onRule(json(), destinations_);
    }
    template <typename Set>
    bool scalar(Set&& set) {
        if (building_) {
            json value;
            set(value);
            return forward(value);
        }
        if (depth_ == 0) return fail(Failure::notObject);
        if (depth_ == 1 && (key_ == "rules" || listOf(key_))) return failNotList();
        if (depth_ == 2 && inRules_) ruleScalar();
        return true;
    }
    bool failNotList() {
        notListKey = key_;
        return fail(Failure::notList);
    }
    bool forward(json& value) {
        // The DOM builder takes scalars through its typed calls; these are the only ones left.
        if (value.is_null()) return builder_->null();
        if (value.is_boolean()) return builder_->boolean(value.get<bool>());
        if (value.is_number_unsigned()) return builder_->number_unsigned(value.get<number_unsigned_t>());
        if (value.is_number_integer()) return builder_->number_integer(value.get<number_integer_t>());
        return builder_->number_float(value.get<number_float_t>(), {});
    }
    bool open(std::size_t size, bool object) {
        if (depth_ == 0 && !object) return fail(Failure::notObject);
        if (++depth_ > maxImportedJSONDepth) return fail(Failure::tooDeep);
        if (building_) {
            // The array of a destination key of the rule: its strings go beside the object.
            if (!object && depth_ == buildDepth_ + 1 && ruleList_) streaming_ = ruleList_;
            return object ? builder_->start_object(size) : builder_->start_array(size);
        }
        if (depth_ == 2 && object && (key_ == "rules" || listOf(key_))) return failNotList();
        if (depth_ == 2 && !object) {
            inList_ = listOf(key_);
            inRules_ = key_ == "rules";
        } else if (depth_ == 3 && inRules_) {
            ++rules;
            if (!onRule) return true;
            rule_ = json();
            destinations_.clear();
            ruleList_ = streaming_ = std::nullopt;
            builder_.emplace(rule_, true);
            building_ = true;
            buildDepth_ = depth_;
            return object ? builder_->start_object(size) : builder_->start_array(size);
        }
        return true;
    }
    bool close(bool object) {
        if (building_) {
            const bool ok = object ? builder_->end_object() : builder_->end_array();
            if (depth_ == buildDepth_ + 1) streaming_ = std::nullopt;
            if (depth_ == buildDepth_) {
                building_ = false;
                builder_.reset();
                onRule(rule_, destinations_);
                rule_ = json();
                destinations_.clear();
            }
            --depth_;
            return ok;
        }
        if (depth_ == 2) inList_ = inRules_ = false;
        --depth_;
        return true;
    }

    std::size_t depth_ = 0;  // of the container being read; 1 inside the top-level object
    std::string key_;
    bool inList_ = false;
    bool inRules_ = false;
    bool building_ = false;
    std::size_t buildDepth_ = 0;
    json rule_;
    std::optional<nlohmann::detail::json_sax_dom_parser<json>> builder_;
    // The destination list of the rule's key being read, and of the array whose strings are read now.
    std::optional<RuleDestinations::List> ruleList_, streaming_;
    RuleDestinations destinations_;
};

// A document that begins as an object is taken for a rules file whose text is damaged; anything
// else (plain text, an array) is some other kind of file.
bool beginsAsObject(std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    const std::size_t first = bytes.find_first_not_of(" \t\r\n");
    return first != std::string_view::npos && bytes[first] == '{';
}

}  // namespace

LittleSnitchImportResult LittleSnitchRulesImporter::parse(std::string_view bytes, const ResolveApp& resolveApp,
                                                          const BlockExclusionReason& blockExclusionReason,
                                                          const ImportProgressHandler& progress) {
    const std::optional<std::string> lenient = withoutTrailingCommas(bytes);
    const std::string_view text = lenient ? std::string_view(*lenient) : bytes;
    // The file is read in passes, never built whole: first to check and count it, then once for
    // each list and once for the rules, in the order their rules are added.
    const auto check = [&](const RulesFileReader& reader) {
        switch (reader.failure) {
            case RulesFileReader::Failure::none: return;
            case RulesFileReader::Failure::notObject: throw ParseError();
            case RulesFileReader::Failure::tooDeep:
                throw ParseError(ParseError::Kind::damaged, "nested too deeply");
            case RulesFileReader::Failure::notList:
                throw ParseError(ParseError::Kind::misshapen, "\"" + reader.notListKey + "\" holds no list");
            case RulesFileReader::Failure::syntax:
                if (!beginsAsObject(text)) throw ParseError();
                throw ParseError(ParseError::Kind::damaged,
                                 positionText(text, reader.failedAt > 0 ? reader.failedAt - 1 : 0));
        }
    };
    RulesFileReader counted;
    counted.read(text);
    check(counted);
    if (!counted.isRulesFile) throw ParseError();

    ImportProgress done{0, counted.domains + counted.hosts + counted.addresses + counted.rules};
    const auto step = [&] {
        ++done.completed;
        if (progress && (done.completed % 1000 == 0 || done.completed == done.total)) progress(done);
    };

    LittleSnitchImportResult result;
    result.blockRules.reserve(2 * counted.domains + counted.hosts + counted.addresses);
    const auto countRefused = [&](const RefusedNames& refused) {
        if (refused.everyName) recordSkip(result.skippedReasons, blockEveryConnectionReason);
        if (refused.invalid) recordSkip(result.skippedReasons, invalidNameReason);
    };
    const auto readList = [&](std::string_view key, const std::function<void(const std::string&)>& visit) {
        RulesFileReader reader;
        reader.listKey = key;
        reader.onString = [&](const std::string& entry) {
            visit(entry);
            step();
        };
        reader.read(text);
        check(reader);
    };
    readList("denied-remote-domains", [&](const std::string& entry) {
        // The rules of domainPatterns, made without a list of their own for each domain.
        RefusedNames refused;
        if (auto domain = normalizedEntry(entry, false, refused)) {
            std::string pattern = domain->starts_with("*.") ? std::string() : "*." + *domain;
            result.blockRules.emplace_back(std::move(*domain));
            if (!pattern.empty()) result.blockRules.emplace_back(std::move(pattern));
        }
        countRefused(refused);
    });
    readList("denied-remote-hosts", [&](const std::string& entry) {
        RefusedNames refused;
        if (auto host = normalizedEntry(entry, true, refused)) result.blockRules.emplace_back(std::move(*host));
        countRefused(refused);
    });
    readList("denied-remote-addresses", [&](const std::string& entry) {
        auto pieces = addressEntries({entry});
        for (auto& address : pieces.addresses) result.blockRules.emplace_back(std::move(address));
        for (std::size_t i = 0; i < pieces.ranges; ++i) recordSkip(result.skippedReasons, addressRangesReason);
    });
    if (counted.rules > 0) {
        RulesFileReader reader;
        reader.onRule = [&](const json& rule, RuleDestinations& destinations) {
            if (rule.is_object()) convertRule(rule, destinations, result, resolveApp, blockExclusionReason);
            step();
        };
        reader.read(text);
        check(reader);
    }
    return result;
}

std::optional<std::string> LittleSnitchRulesImporter::bundleExecutable(const std::string& path) {
    if (auto executable = SystemUtility::shared().getBundleExecutable(path)) return executable;
    if (!path.ends_with(".desktop")) return std::nullopt;
    const auto entry = platform::readRegularFile(path, 1024 * 1024);
    if (!entry) return std::nullopt;
    if (auto tryExec = desktopEntryValue(*entry.bytes, "TryExec")) {
        if (auto program = onSearchPath(*tryExec)) return program;
    }
    if (auto exec = desktopEntryValue(*entry.bytes, "Exec")) return onSearchPath(execProgram(*exec));
    return std::nullopt;
}

// MARK: Service

std::optional<LittleSnitchImportCounts> ImportService::handleImportLittleSnitch(
    ImportFilePanel& panel, const LittleSnitchRulesImporter::BlockExclusionReason& blockExclusionReason) {
    const auto file = panel.chooseFile(littleSnitchPanelRequest());
    if (!file) return std::nullopt;
    return importLittleSnitchRules(*file, blockExclusionReason);
}

LittleSnitchImportCounts ImportService::importLittleSnitchRules(
    const std::filesystem::path& file, const LittleSnitchRulesImporter::BlockExclusionReason& blockExclusionReason,
    const ImportProgressHandler& progress) {
    // What the import built, kept or refused, goes back to the system afterwards: a file of
    // many megabytes must not leave the app that much larger.
    const platform::ReleaseFreedMemoryAfterwards releaseAfterwards;
    LittleSnitchImportResult result;
    {
        // The file is let go before the rules are saved, and made lenient where it lies: a
        // copy without its trailing commas would hold it twice.
        std::string bytes = readFile(file);
        LittleSnitchRulesImporter::removeTrailingCommas(bytes);
        result = LittleSnitchRulesImporter::parse(bytes, resolver_, blockExclusionReason, progress);
    }
    LittleSnitchImportCounts counts{result.blockRules.size(), result.allowRules.size(), std::move(result.skippedReasons)};
    // The rules and the Block List switch go into the file together, or nothing changes: a
    // switch left off (or unsaved) would leave the imported rules without effect.
    // The Block List service announces its change itself, once.
    addRules(std::move(result.blockRules), std::move(result.allowRules), true);
    return counts;
}

void ImportService::importLittleSnitchRulesInBackground(std::filesystem::path file,
                                                        LittleSnitchRulesImporter::BlockExclusionReason blockExclusionReason,
                                                        ImportProgressHandler progress,
                                                        std::function<void(LittleSnitchImportOutcome)> completion) {
    importQueue().async([this, file = std::move(file), blockExclusionReason = std::move(blockExclusionReason),
                         progress = std::move(progress), completion = std::move(completion)] {
        const auto main = platform::mainQueue();
        ImportProgressHandler report;
        if (progress) {
            report = [main, progress](const ImportProgress& done) { main->async([progress, done] { progress(done); }); };
        }
        auto outcome = std::make_shared<LittleSnitchImportOutcome>();
        try {
            outcome->result = importLittleSnitchRules(file, blockExclusionReason, report);
        } catch (...) {
            outcome->error = std::current_exception();
        }
        if (completion) main->async([completion, outcome] { completion(std::move(*outcome)); });
    });
}

}  // namespace cg
