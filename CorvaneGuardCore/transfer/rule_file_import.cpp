#include "transfer/rule_file_import.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <unordered_set>
#include <utility>

#include "flow/process.h"
#include "flow/rule_list_addition.h"
#include "hostname/detail/text.h"
#include "hostname/dns_normalizers.h"
#include "hostname/domain_entry.h"
#include "platform/files.h"
#include "platform/memory.h"

namespace cg {

namespace fs = std::filesystem;
using hostname_detail::trimWhitespaceAndNewlines;

// MARK: Skip counts and the importable-rule test

void recordSkip(ImportSkipCounts& counts, const std::string& reason) { ++counts[reason]; }

std::size_t skippedCount(const ImportSkipCounts& counts) {
    std::size_t total = 0;
    for (const auto& [reason, count] : counts) total += count;
    return total;
}

std::vector<std::string> skippedSummary(const ImportSkipCounts& counts) {
    std::vector<std::pair<std::string, std::size_t>> entries(counts.begin(), counts.end());
    // The map is already in reason order; a stable sort by count keeps it for equal counts.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::vector<std::string> lines;
    lines.reserve(entries.size());
    for (const auto& [reason, count] : entries) lines.push_back(reason + ": " + std::to_string(count));
    return lines;
}

namespace {

// Whether an array or object opens at a nesting of maxImportedJSONDepth or more, brackets inside
// strings aside. Looked for before parsing: nlohmann's parser with a callback walks the whole
// enclosing array after each object in it, so a list of 350,000 rules took minutes.
bool nestsTooDeep(std::string_view bytes) {
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (depth >= maxImportedJSONDepth) return true;
            ++depth;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

}  // namespace

nlohmann::json parseImportedJSON(std::string_view bytes) {
    if (nestsTooDeep(bytes)) return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
}

const char* refusedDomainSkipReason(bool matchesEverything, bool forOneApp, bool blocks) {
    if (!matchesEverything) return invalidHostNameSkipReason;
    if (forOneApp) return everyHostOfOneAppSkipReason;
    return blocks ? blockEveryConnectionSkipReason : allowEveryConnectionSkipReason;
}

std::optional<std::string> normalizeImportedDomain(detail::RuleFields& rule, bool blocks) {
    // A blank domain names nothing: the rule stands or falls by its paths; with none it is a rule
    // for no host at all.
    if (!rule.domain || trimWhitespaceAndNewlines(*rule.domain).empty()) {
        if (rule.domain && !hasImportableTarget(rule)) return invalidHostNameSkipReason;
        return std::nullopt;
    }
    DomainEntry::Rejection rejection{};
    if (auto normal = DomainEntry::normalizedRuleDomain(*rule.domain, &rejection)) {
        if (*normal != *rule.domain) rule.domain = *normal;
        return std::nullopt;
    }
    return refusedDomainSkipReason(rejection == DomainEntry::Rejection::matchesEverything, rule.appScope().has_value(), blocks);
}

bool hasImportableTarget(const detail::RuleFields& rule) {
    // The domain is read where it is kept, not copied into a string.
    const auto filled = [](const auto& text) {
        return text && !trimWhitespaceAndNewlines(*text).empty();
    };
    return filled(rule.domain) || filled(rule.executablePath()) || filled(rule.appPath());
}

namespace {

// MARK: URLs of entries

bool isASCIIAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isASCIIDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isASCIIDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hexValue(char c) {
    if (isASCIIDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

std::string asciiLowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Characters a URI reference may hold (RFC 3986), and any non-ASCII byte so that
// internationalised names pass; "%" must start an escape. Brackets are checked by the parser.
bool hasOnlyURICharacters(std::string_view text) {
    static constexpr std::string_view allowed = "-._~:/?#[]@!$&'()*+,;=";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (static_cast<unsigned char>(c) >= 0x80 || isASCIIAlpha(c) || isASCIIDigit(c)) continue;
        if (c == '%') {
            if (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) return false;
            i += 2;
            continue;
        }
        if (allowed.find(c) == std::string_view::npos) return false;
    }
    return true;
}

struct ParsedURL {
    std::string scheme;  // lower-cased; empty for a relative reference
    std::optional<std::string> host;
    std::string path;
};

// A URI reference split into the parts entries use; nothing when the text is not one.
std::optional<ParsedURL> parseURL(std::string_view text) {
    if (text.empty() || !hasOnlyURICharacters(text)) return std::nullopt;
    ParsedURL url;
    std::string_view rest = text;
    const std::size_t colon = text.find(':');
    if (colon != std::string_view::npos && colon > 0 && isASCIIAlpha(text[0])) {
        bool isScheme = true;
        for (std::size_t i = 1; i < colon; ++i) {
            const char c = text[i];
            if (!isASCIIAlpha(c) && !isASCIIDigit(c) && c != '+' && c != '-' && c != '.') {
                isScheme = false;
                break;
            }
        }
        if (isScheme) {
            url.scheme = asciiLowercased(text.substr(0, colon));
            rest = text.substr(colon + 1);
        }
    }
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const std::size_t end = rest.find_first_of("/?#");
        std::string_view authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
        std::string_view host;
        std::string_view port;
        if (authority.starts_with('[')) {
            const std::size_t close = authority.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            host = authority.substr(1, close - 1);
            const std::string_view after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after[0] != ':') return std::nullopt;
                port = after.substr(1);
            }
        } else {
            const std::size_t portColon = authority.find(':');
            host = authority.substr(0, portColon);
            if (portColon != std::string_view::npos) port = authority.substr(portColon + 1);
        }
        if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
        for (char c : port) {
            if (!isASCIIDigit(c)) return std::nullopt;
        }
        if (!host.empty()) url.host = std::string(host);
    }
    if (rest.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    url.path = std::string(rest.substr(0, rest.find_first_of("?#")));
    return url;
}

// The text with its %XX escapes decoded, or nothing when an escape is malformed or the result
// is not UTF-8.
std::optional<std::string> removingPercentEncoding(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) return std::nullopt;
        out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
        i += 2;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(out.data());
    if (!hostname_detail::isValidUTF8({bytes, out.size()})) return std::nullopt;
    return out;
}

// A pattern or host is kept only when it is a host name or a pattern of one.
std::optional<std::string> acceptedDomain(std::string_view candidate, DomainEntry::Rejection* rejection) {
    return DomainEntry::normalized(candidate, rejection);
}

// The entries of a text, one at a time: lines and CSV cells, trimmed, unquoted, without blanks
// and comments. A text of a million lines is never held a second time as a list of entries.
template <typename Visit>
void forEachEntry(std::string_view text, Visit&& visit) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r') continue;
        const std::string entry = ImportService::unquotedEntry(trimWhitespaceAndNewlines(text.substr(start, i - start)));
        if (!entry.empty() && entry[0] != '#') visit(entry);
        start = i + 1;
    }
}

bool isPathEntry(std::string_view entry) {
    if (entry.starts_with('/')) return true;
    const auto url = parseURL(entry);
    return url && url->scheme == "file";
}

// The rule of an entry; nothing, with the reason when it was refused as no host name.
std::optional<AllowRule> allowRuleOfEntry(const std::string& entry, const char** refusal) {
    if (auto url = parseURL(entry); url && url->scheme == "file") return ImportService::pathAllowRule(url->path);
    if (entry.starts_with('/')) return ImportService::pathAllowRule(entry);
    DomainEntry::Rejection rejection{};
    if (auto domain = ImportService::normalizedDomainEntry(entry, &rejection)) return AllowRule(std::move(*domain));
    *refusal = refusedDomainSkipReason(rejection == DomainEntry::Rejection::matchesEverything, false, false);
    return std::nullopt;
}

std::string readErrorMessage(platform::ReadError error, int systemError) {
    switch (error) {
        case platform::ReadError::notFound:
            return std::generic_category().message(ENOENT);
        case platform::ReadError::notRegularFile:
            return "The selected item is not a regular file.";
        case platform::ReadError::tooLarge:
            return "The selected file is larger than " + std::to_string(ImportService::maximumFileSize / (1024 * 1024)) +
                   " MB.";
        case platform::ReadError::ioError:
        case platform::ReadError::none:
            break;
    }
    return systemError != 0 ? std::generic_category().message(systemError) : "The selected file could not be read.";
}

}  // namespace

// MARK: Service

ImportService& ImportService::shared() {
    static ImportService service(AppSettingService::shared(), BlockRuleService::shared(), AllowRuleService::shared());
    return service;
}

ImportService::ImportService(AppSettingService& settings, BlockRuleService& blockRuleService, AllowRuleService& allowRuleService,
                             std::shared_ptr<NotificationCenter> center, InstalledAppResolver resolver,
                             std::shared_ptr<platform::Queue> importQueue)
    : settings_(settings),
      blockRuleService_(blockRuleService),
      allowRuleService_(allowRuleService),
      center_(center ? std::move(center) : NotificationCenter::defaultCenter()),
      resolver_(resolver ? std::move(resolver) : InstalledAppResolver(&ImportService::installedAppPath)),
      importQueue_(std::move(importQueue)) {}

platform::Queue& ImportService::importQueue() {
    std::lock_guard<std::mutex> guard(importQueueMutex_);
    if (!importQueue_) importQueue_ = std::make_shared<platform::SerialQueue>("com.corvane.CorvaneGuard.import");
    return *importQueue_;
}

ImportFilePanelRequest ImportService::luLuPanelRequest() {
    return {"Select LuLu Block List File", "Choose a LuLu block list JSON file to import", {{"application/json", "json"}}};
}

ImportFilePanelRequest ImportService::littleSnitchPanelRequest() {
    return {"Select Little Snitch Rules",
            "Choose rules exported from Little Snitch (File › Export Selected Rules…), an .lsrules file",
            {{"", "lsrules"}, {"application/json", "json"}}};
}

ImportFilePanelRequest ImportService::plainTextPanelRequest() {
    return {"Select Allow List File",
            "Choose a text or CSV file with domains, IPs, or app paths to allow",
            {{"text/plain", "txt"}, {"text/csv", "csv"}}};
}

void ImportService::addRules(std::vector<BlockRule> blockRules, std::vector<AllowRule> allowRules, bool enableBlockList) {
    if (blockRules.empty() && allowRules.empty()) return;
    // Always the Block List first, then the Allow List: no other change to either slips between
    // the merge and the publication.
    auto blockLock = blockRuleService_.lockChanges();
    auto allowLock = allowRuleService_.lockChanges();
    // A list not read from the file would be saved as only the imported rules, over the stored ones.
    SettingsFileError unread;
    if (!blockRules.empty() && !blockRuleService_.readyToChange(&unread)) {
        throw ImportError::saveFailed("the stored Block List could not be read: " + unread.description);
    }
    if (!allowRules.empty() && !allowRuleService_.readyToChange(&unread)) {
        throw ImportError::saveFailed("the stored Allow List could not be read: " + unread.description);
    }
    const auto blockSnapshot = blockRuleService_.snapshot();
    const auto allowSnapshot = allowRuleService_.snapshot();
    RuleListAddition<BlockRule> block(blockSnapshot->rules, blockRules);
    RuleListAddition<AllowRule> allow(allowSnapshot->rules, allowRules);
    const bool wasEnabled = blockRuleService_.isBlockListEnabled();
    const bool turnOn = enableBlockList && !blockRules.empty() && !wasEnabled;

    RuleListsUpdate update;
    if (turnOn) update.isBlockListEnabled = true;
    if (block.changesList()) update.blockRules = &block.rules();
    if (allow.changesList()) update.allowRules = &allow.rules();
    SettingsFileError error;
    if (!settings_.setRuleLists(update, &error)) throw ImportError::saveFailed(error.description);

    // Saved: now memory follows, the imported rules moved and the lists' own copied once.
    if (block.changesList() || turnOn) {
        blockRuleService_.replaceRules(block.changesList() ? block.take(std::move(blockRules)) : blockSnapshot->rules,
                                       wasEnabled || turnOn);
    }
    if (allow.changesList()) allowRuleService_.replaceRules(allow.take(std::move(allowRules)));
}

// MARK: Reading

std::string ImportService::readFile(const fs::path& file) {
    // The user chose the file: a link to it is followed here, and the read refuses anything
    // at the end that is not a regular file (a FIFO would block, a device never ends).
    std::error_code error;
    const fs::path resolved = fs::canonical(file, error);
    if (error) throw ImportError::fileReadFailed(error.message());
    errno = 0;
    auto result = platform::readRegularFile(resolved, maximumFileSize);
    const int systemError = errno;
    if (!result) throw ImportError::fileReadFailed(readErrorMessage(result.error, systemError));
    return std::move(*result.bytes);
}

std::string ImportService::readUTF8Text(const fs::path& file) {
    std::string bytes = readFile(file);
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    if (!hostname_detail::isValidUTF8({data, bytes.size()})) throw ImportError::fileReadFailed(notUTF8Message);
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.erase(0, 3);
    return bytes;
}

// MARK: Plain text and CSV

void ImportService::handleImportPlainTextAllowList(ImportFilePanel& panel) {
    const auto file = panel.chooseFile(plainTextPanelRequest());
    if (!file) return;
    importPlainTextAllowList(*file);
}

std::vector<AllowRule> ImportService::importPlainTextAllowList(const fs::path& file) {
    const platform::ReleaseFreedMemoryAfterwards releaseAfterwards;
    auto rules = parsePlainTextAllowRules(readUTF8Text(file));
    addRules({}, rules, false);
    return rules;
}

std::vector<AllowRule> ImportService::parsePlainTextAllowRulesFromFile(const fs::path& file) {
    return parsePlainTextAllowRules(readUTF8Text(file));
}

std::vector<AllowRule> ImportService::parsePlainTextAllowRules(std::string_view text) {
    return parsePlainTextAllowRules(text, nullptr);
}

std::vector<AllowRule> ImportService::parsePlainTextAllowRules(std::string_view text, ImportSkipCounts* skipped) {
    // Counted first and reserved once, so a list of a million names is never moved while it grows
    // (the room repeats would take is never touched).
    std::size_t count = 0;
    forEachEntry(text, [&](const std::string&) { ++count; });
    std::vector<AllowRule> rules;
    rules.reserve(count);
    // Repeats go, the first kept: the rules kept so far are found by target in a table of their
    // indexes (open addressing, sized once), far smaller than a set of every name. Apart by
    // target kind, as deduplicationKey tells them; domains are already lower-cased.
    const auto key = [](const AllowRule& rule) -> std::pair<int, std::string_view> {
        if (rule.domain) return {0, *rule.domain};
        if (rule.executablePath()) return {1, *rule.executablePath()};
        return {2, *rule.appPath()};
    };
    std::size_t slotCount = 16;
    while (slotCount < 2 * count) slotCount *= 2;
    std::vector<std::uint32_t> slots(slotCount, 0);  // a rule's index + 1; 0 is free
    forEachEntry(text, [&](const std::string& entry) {
        const char* refusal = nullptr;
        auto rule = allowRuleOfEntry(entry, &refusal);
        if (refusal && skipped) recordSkip(*skipped, refusal);
        if (!rule || !hasImportableTarget(*rule)) return;
        const auto target = key(*rule);
        std::size_t slot = (std::hash<std::string_view>{}(target.second) + static_cast<std::size_t>(target.first)) & (slotCount - 1);
        for (; slots[slot] != 0; slot = (slot + 1) & (slotCount - 1)) {
            if (key(rules[slots[slot] - 1]) == target) return;
        }
        rules.push_back(std::move(*rule));
        slots[slot] = static_cast<std::uint32_t>(rules.size());
    });
    return rules;
}

std::vector<std::string> ImportService::parseDomainEntries(std::string_view text, std::vector<std::string>* refused,
                                                           ImportSkipCounts* skipped, bool blocks) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    forEachEntry(text, [&](const std::string& entry) {
        DomainEntry::Rejection rejection{};
        auto domain = normalizedDomainEntry(entry, &rejection);
        if (!domain) {
            // A path names no destination here: passed over, not refused (the Block List has its own app rules).
            if (isPathEntry(entry)) return;
            if (refused) refused->push_back(entry);
            if (skipped) recordSkip(*skipped, refusedDomainSkipReason(rejection == DomainEntry::Rejection::matchesEverything, false, blocks));
            return;
        }
        if (!seen.insert(*domain).second) return;
        out.push_back(std::move(*domain));
    });
    return out;
}

std::optional<std::string> ImportService::normalizedDomainEntry(std::string_view entry, DomainEntry::Rejection* rejection) {
    // A full URL is taken by its host before any pattern test: the "?" of its query is no wildcard.
    if (auto url = parseURL(entry); url && !url->scheme.empty() && url->host) return acceptedDomain(*url->host, rejection);
    if (entry.find_first_of("*?") != std::string_view::npos) return acceptedDomain(entry, rejection);
    if (auto address = normalizedIPAddress(entry)) return address;
    if (auto url = parseURL(entry); url && url->host) return acceptedDomain(*url->host, rejection);
    if (auto url = parseURL("http://" + std::string(entry)); url && url->host) return acceptedDomain(*url->host, rejection);
    // A name beyond ASCII is no URL text, but IDNA may still make a host name of it.
    return acceptedDomain(entry, rejection);
}

std::optional<AllowRule> ImportService::pathAllowRule(std::string_view path) {
    std::string text = removingPercentEncoding(path).value_or(std::string(path));
    text = trimmingTrailingSlashes(trimWhitespaceAndNewlines(text));
    if (text.size() <= 1 || text[0] != '/') return std::nullopt;
    if (asciiLowercased(text).ends_with(".app")) return AllowRule(std::nullopt, std::nullopt, std::move(text));
    return AllowRule(std::nullopt, std::move(text));
}

std::string ImportService::deduplicationKey(const AllowRule& rule) {
    if (rule.domain) return "domain:" + asciiLowercased(*rule.domain);
    if (rule.executablePath()) return "executablePath:" + *rule.executablePath();
    if (rule.appPath()) return "appPath:" + *rule.appPath();
    return "undefined:" + rule.id.uuidString();
}

std::string ImportService::unquotedEntry(std::string_view entry) {
    if (entry.size() >= 2 && entry.front() == entry.back() && (entry.front() == '"' || entry.front() == '\'')) {
        return std::string(trimWhitespaceAndNewlines(entry.substr(1, entry.size() - 2)));
    }
    return std::string(entry);
}

std::string ImportService::trimmingTrailingSlashes(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return std::string(path);
}

// MARK: Installed apps

std::optional<std::string> ImportService::installedAppPath(const std::string& bundleIdentifier) {
    // The identifier comes from an imported file and names a file: one plain component only.
    if (bundleIdentifier.empty() || bundleIdentifier == "." || bundleIdentifier == ".." ||
        bundleIdentifier.find('/') != std::string::npos || bundleIdentifier.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    std::vector<fs::path> roots;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome && *dataHome) {
        roots.emplace_back(dataHome);
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        roots.push_back(fs::path(home) / ".local/share");
    }
    const char* dataDirs = std::getenv("XDG_DATA_DIRS");
    std::string_view dirs = dataDirs && *dataDirs ? std::string_view(dataDirs) : "/usr/local/share:/usr/share";
    while (!dirs.empty()) {
        const std::size_t colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        if (!dir.empty()) roots.emplace_back(std::string(dir));
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    for (const auto& root : roots) {
        const fs::path entry = root / "applications" / (bundleIdentifier + ".desktop");
        std::error_code error;
        if (fs::is_regular_file(entry, error)) return entry.string();
    }
    return std::nullopt;
}

}  // namespace cg
