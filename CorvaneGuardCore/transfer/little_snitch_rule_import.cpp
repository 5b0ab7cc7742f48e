#include "transfer/little_snitch_rule_import.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "flow/process.h"
#include "foundation/system_utility.h"
#include "hostname/detail/text.h"
#include "hostname/dns_normalizers.h"
#include "platform/files.h"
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

const json* member(const json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> normalizedDomain(const std::string& text) {
    std::string normal = RuleDomainNormalizer::normalized(text);
    if (normal.empty()) return std::nullopt;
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

void convertRule(const json& rule, LittleSnitchImportResult& result, const Importer::ResolveApp& resolveApp,
                 const Importer::BlockExclusionReason& blockExclusionReason) {
    auto& skipped = result.skippedReasons;
    if (const json* disabled = member(rule, "disabled"); disabled && disabled->is_boolean() && disabled->get<bool>()) {
        return recordSkip(skipped, Importer::disabledReason);
    }
    if (const json* direction = member(rule, "direction");
        direction && direction->is_string() && equalsIgnoringASCIICase(direction->get_ref<const std::string&>(), "incoming")) {
        return recordSkip(skipped, Importer::incomingReason);
    }
    const json* actionValue = member(rule, "action");
    const std::string actionText = actionValue && actionValue->is_string() ? actionValue->get<std::string>() : "ask";
    Action action;
    if (equalsIgnoringASCIICase(actionText, "deny")) {
        action = Action::deny;
    } else if (equalsIgnoringASCIICase(actionText, "allow")) {
        action = Action::allow;
    } else {
        return recordSkip(skipped, Importer::askReason);
    }
    if (isLimitedToPorts(member(rule, "ports"))) return recordSkip(skipped, Importer::portsReason);
    if (member(rule, "protocol")) return recordSkip(skipped, Importer::protocolReason);
    if (const json* via = member(rule, "via"); via && via->is_string() && !via->get_ref<const std::string&>().empty()) {
        return recordSkip(skipped, Importer::viaReason);
    }
    const ProcessScope process = resolveProcess(member(rule, "process"), resolveApp);
    if (process.notInstalled) return recordSkip(skipped, Importer::notInstalledReason);
    const auto& scope = process.scope;
    if (action == Action::deny && scope && blockExclusionReason) {
        if (auto reason = blockExclusionReason(*scope)) return recordSkip(skipped, *reason);
    }
    if (const json* remote = member(rule, "remote");
        remote && remote->is_string() && !equalsIgnoringASCIICase(remote->get_ref<const std::string&>(), "any")) {
        return recordSkip(skipped, Importer::remoteReason);
    }

    const json* domains = member(rule, "remote-domains");
    const json* hosts = member(rule, "remote-hosts");
    const json* addresses = member(rule, "remote-addresses");
    std::vector<std::string> destinations;
    for (const auto& text : Importer::stringList(domains)) {
        if (auto domain = normalizedDomain(text)) {
            for (auto& pattern : Importer::domainPatterns(*domain)) destinations.push_back(std::move(pattern));
        }
    }
    for (const auto& text : Importer::stringList(hosts)) {
        if (auto host = normalizedDomain(text)) destinations.push_back(std::move(*host));
    }
    auto pieces = addressEntries(Importer::stringList(addresses));
    if (pieces.ranges > 0) {
        recordSkip(skipped, Importer::addressRangesReason);
        if (pieces.addresses.empty()) return;
    }
    for (auto& address : pieces.addresses) destinations.push_back(std::move(address));

    if (domains || hosts || addresses) {
        for (auto& destination : destinations) {
            appendRule(result, action, std::move(destination), std::nullopt, std::nullopt, scope);
        }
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

std::optional<std::string> LittleSnitchRulesImporter::withoutTrailingCommas(std::string_view bytes) {
    std::optional<std::string> out;
    std::size_t copied = 0;  // bytes of the input already in out
    bool inString = false;
    bool escaped = false;
    char lastSignificant = '\0';
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
                lastSignificant = c;
            }
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        if (c == '"') {
            inString = true;
            continue;
        }
        if (c == ',' && lastSignificant != '\0' && lastSignificant != '[' && lastSignificant != '{' &&
            lastSignificant != ',' && lastSignificant != ':') {
            std::size_t next = i + 1;
            while (next < bytes.size() &&
                   (bytes[next] == ' ' || bytes[next] == '\t' || bytes[next] == '\n' || bytes[next] == '\r')) {
                ++next;
            }
            if (next < bytes.size() && (bytes[next] == ']' || bytes[next] == '}')) {
                if (!out) {
                    out.emplace();
                    out->reserve(bytes.size());
                }
                out->append(bytes.substr(copied, i - copied));
                copied = i + 1;
                continue;  // the comma is dropped; the last value stays the last significant byte
            }
        }
        lastSignificant = c;
    }
    if (out) out->append(bytes.substr(copied));
    return out;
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

// The strings of a string list (one string, or the strings of an array), as stringList reads
// them, visited in place.
class StringsOf {
public:
    explicit StringsOf(const json* value) : value_(value) {
        if (!value_) return;
        if (value_->is_string()) {
            count_ = 1;
        } else if (value_->is_array()) {
            for (const auto& element : *value_) count_ += element.is_string() ? 1 : 0;
        }
    }
    std::size_t count() const { return count_; }
    template <typename Visit>
    void forEach(Visit&& visit) const {
        if (count_ == 0) return;
        if (value_->is_string()) return visit(value_->get_ref<const std::string&>());
        for (const auto& element : *value_) {
            if (element.is_string()) visit(element.get_ref<const std::string&>());
        }
    }

private:
    const json* value_;
    std::size_t count_ = 0;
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
    json document;
    try {
        document = json::parse(text.begin(), text.end());
    } catch (const json::parse_error& error) {
        if (!beginsAsObject(text)) throw ParseError();
        throw ParseError(ParseError::Kind::damaged, positionText(text, error.byte > 0 ? error.byte - 1 : 0));
    } catch (const json::exception&) {
        throw ParseError();
    }
    if (!document.is_object()) throw ParseError();
    bool isRulesFile = document.contains("rules");
    for (auto it = document.begin(); !isRulesFile && it != document.end(); ++it) {
        isRulesFile = it.key().starts_with("denied-remote-");
    }
    if (!isRulesFile) throw ParseError();

    // The strings of the lists are read where the document holds them, never copied.
    const StringsOf domains(member(document, "denied-remote-domains"));
    const StringsOf hosts(member(document, "denied-remote-hosts"));
    const StringsOf addresses(member(document, "denied-remote-addresses"));
    const json* rules = member(document, "rules");
    const std::size_t ruleCount = rules && rules->is_array() ? rules->size() : 0;
    ImportProgress done{0, domains.count() + hosts.count() + addresses.count() + ruleCount};
    const auto step = [&] {
        ++done.completed;
        if (progress && (done.completed % 1000 == 0 || done.completed == done.total)) progress(done);
    };

    LittleSnitchImportResult result;
    result.blockRules.reserve(2 * domains.count() + hosts.count() + addresses.count());
    domains.forEach([&](const std::string& text) {
        // The rules of domainPatterns, made without a list of their own for each domain.
        if (auto domain = normalizedDomain(text)) {
            std::string pattern = domain->starts_with("*.") ? std::string() : "*." + *domain;
            result.blockRules.emplace_back(std::move(*domain));
            if (!pattern.empty()) result.blockRules.emplace_back(std::move(pattern));
        }
        step();
    });
    hosts.forEach([&](const std::string& text) {
        if (auto host = normalizedDomain(text)) result.blockRules.emplace_back(std::move(*host));
        step();
    });
    addresses.forEach([&](const std::string& text) {
        auto pieces = addressEntries({text});
        for (auto& address : pieces.addresses) result.blockRules.emplace_back(std::move(address));
        for (std::size_t i = 0; i < pieces.ranges; ++i) recordSkip(result.skippedReasons, addressRangesReason);
        step();
    });
    if (ruleCount > 0) {
        for (const auto& rule : *rules) {
            if (rule.is_object()) convertRule(rule, result, resolveApp, blockExclusionReason);
            step();
        }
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
    LittleSnitchImportResult result;
    {
        // The file and its parsed form are let go before the rules are saved.
        const std::string bytes = readFile(file);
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
