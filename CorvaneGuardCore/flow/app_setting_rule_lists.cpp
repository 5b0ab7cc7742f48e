// AppSettingService::setRuleLists: the one write of an import, kept apart from the setters
// because it streams each list into its stored form instead of building it whole.

#include "flow/app_setting_service.h"

#include <array>
#include <cstring>
#include <type_traits>

namespace cg {

namespace {

using nlohmann::json;

// Standard base64, fed in pieces. Its buffer is reserved for the most it may hold, which costs
// nothing until written: growing a buffer of many megabytes would copy it again and again.
class Base64Writer {
public:
    explicit Base64Writer(std::size_t maximumBytes) { out_.reserve(maximumBytes / 3 * 4 + 4); }

    void append(std::string_view bytes) {
        while (pendingCount_ > 0 && pendingCount_ < 3 && !bytes.empty()) {
            pending_[pendingCount_++] = static_cast<unsigned char>(bytes.front());
            bytes.remove_prefix(1);
        }
        if (pendingCount_ == 3) {
            char quad[4];
            encode(pending_.data(), quad);
            out_.append(quad, 4);
            pendingCount_ = 0;
        }
        // Whole groups straight into the reserved text.
        const std::size_t groups = bytes.size() / 3;
        const std::size_t at = out_.size();
        out_.resize(at + groups * 4);
        const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
        char* out = out_.data() + at;
        for (std::size_t i = 0; i < groups; ++i, in += 3, out += 4) encode(in, out);
        bytes.remove_prefix(groups * 3);
        for (const char c : bytes) pending_[pendingCount_++] = static_cast<unsigned char>(c);
    }

    std::string finish() {
        if (pendingCount_ > 0) {
            const std::size_t count = pendingCount_;
            for (std::size_t i = count; i < 3; ++i) pending_[i] = 0;
            char quad[4];
            encode(pending_.data(), quad);
            for (std::size_t i = count; i < 3; ++i) quad[i + 1] = '=';
            out_.append(quad, 4);
            pendingCount_ = 0;
        }
        return std::move(out_);
    }

private:
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

    static void encode(const unsigned char* in, char* out) {
        // Two characters per 12 bits from one table: half the lookups of a character at a time.
        static constexpr auto pairs = [] {
            std::array<std::array<char, 2>, 4096> table{};
            for (std::size_t i = 0; i < table.size(); ++i) table[i] = {alphabet[i >> 6], alphabet[i & 63]};
            return table;
        }();
        const unsigned value = (unsigned{in[0]} << 16) | (unsigned{in[1]} << 8) | in[2];
        std::memcpy(out, pairs[value >> 12].data(), 2);
        std::memcpy(out + 2, pairs[value & 0xFFF].data(), 2);
    }

    std::string out_;
    std::array<unsigned char, 3> pending_{};
    std::size_t pendingCount_ = 0;
};

// A rule's JSON as toJSON gives it, written directly for the common rule of a domain alone
// (the keys in the order the encoder sorts them).
template <typename Rule>
void appendRuleJSON(const Rule& rule, std::string& out) {
    bool domainOnly = rule.domain && !rule.executablePath && !rule.appPath && !rule.appScope && isPlainJSONText(*rule.domain);
    if constexpr (std::is_same_v<Rule, BlockRule>) domainOnly = domainOnly && !rule.untilQuitSince;
    if (domainOnly) {
        out += "{\"domain\":\"";
        out += *rule.domain;
        out += "\",\"id\":\"";
        out += rule.id.uuidString();
        out += "\"}";
        return;
    }
    out += rule.toJSON().dump(-1, ' ', false, json::error_handler_t::replace);
}

// The stored form of a list, as encodeSettingsList makes it, one element at a time.
template <typename Rule>
std::string encodeRuleList(const std::vector<std::reference_wrapper<const Rule>>& rules, const json& undecodable = json::array()) {
    // At most six bytes of JSON for each byte of text, and the fixed rest of a rule. A short
    // guess only costs a copy of the buffer.
    const auto length = [](const std::optional<std::string>& text) { return text ? text->size() : 0; };
    std::size_t maximum = 2;
    for (const Rule& rule : rules) {
        maximum += 256 + 6 * (length(rule.domain) + length(rule.executablePath) + length(rule.appPath));
        if (rule.appScope) maximum += 6 * (rule.appScope->executablePath.size() + length(rule.appScope->appPath));
    }
    Base64Writer writer(maximum);
    std::string element;
    writer.append("[");
    bool first = true;
    for (const Rule& rule : rules) {
        element.clear();
        if (!first) element += ',';
        first = false;
        appendRuleJSON(rule, element);
        writer.append(element);
    }
    // What was stored but does not decode goes back as it was.
    for (const auto& kept : undecodable) {
        element.clear();
        if (!first) element += ',';
        first = false;
        element += kept.dump(-1, ' ', false, json::error_handler_t::replace);
        writer.append(element);
    }
    writer.append("]");
    return writer.finish();
}

}  // namespace

bool AppSettingService::setRuleLists(const RuleListsUpdate& update, SettingsFileError* error) {
    if (!update.isBlockListEnabled && !update.blockRules && !update.allowRules) return true;
    std::string blockRules = update.blockRules ? encodeRuleList(*update.blockRules) : std::string();
    std::string allowRules = update.allowRules ? encodeRuleList(*update.allowRules) : std::string();
    SettingsFileError failure;
    // The lists alone would make a file the reader refuses: the rules would be gone at the next start.
    if (blockRules.size() + allowRules.size() > EncryptionService::kMaxFileSize) {
        failure.kind = SettingsFileError::Kind::writeFailed;
        failure.description = "the settings file would be larger than " +
                              std::to_string(EncryptionService::kMaxFileSize / (1024 * 1024)) + " MB";
        if (error) *error = failure;
        return false;
    }
    SettingsFileError asideFailure;
    bool movedAside = false;
    const bool written = encryption_.updateSettings(
        [&](json& settings) {
            // Both lists are opened before anything is put, so a list moved aside leaves the
            // whole import unwritten.
            detail::ListSlot<BlockRule> blockSlot;
            detail::ListSlot<AllowRule> allowSlot;
            if (update.blockRules) blockSlot = detail::openListSlot<BlockRule>(settings, kBlockRules, asideFailure);
            if (update.allowRules) allowSlot = detail::openListSlot<AllowRule>(settings, kGlobalAllowRules, asideFailure);
            if (blockSlot.movedAside || allowSlot.movedAside) {
                movedAside = true;
                return true;  // writes the move, not the import
            }
            if (update.isBlockListEnabled) settings[std::string(kIsBlockListEnabled)] = *update.isBlockListEnabled;
            if (update.blockRules) {
                const auto& kept = blockSlot.stored.undecodable;
                detail::logKeptElements(kBlockRules, kept.size());
                settings[std::string(kBlockRules)] = kept.empty() ? std::move(blockRules) : encodeRuleList(*update.blockRules, kept);
            }
            if (update.allowRules) {
                const auto& kept = allowSlot.stored.undecodable;
                detail::logKeptElements(kGlobalAllowRules, kept.size());
                settings[std::string(kGlobalAllowRules)] =
                    kept.empty() ? std::move(allowRules) : encodeRuleList(*update.allowRules, kept);
            }
            return true;
        },
        failure);
    if (written && movedAside) {
        if (error) *error = asideFailure;
        return false;
    }
    if (!written) {
        if (error) *error = failure;
        return false;
    }
    if (update.isBlockListEnabled || update.blockRules) {
        announce(*blockRules_.notificationName, std::any(), blockRules_.shouldNotifyToExtensionNetwork, false);
    }
    if (update.allowRules) {
        announce(*globalAllowRules_.notificationName, std::any(), globalAllowRules_.shouldNotifyToExtensionNetwork, false);
    }
    return true;
}

}  // namespace cg
