// AppSettingService::setRuleLists: the one write of an import, kept apart from the setters
// because it streams each list into the file instead of building its stored form whole.

#include "flow/app_setting_service.h"

#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>
#include <type_traits>

namespace cg {

namespace {

using nlohmann::json;

// Standard base64, fed in pieces and handed on in pieces of at most a buffer's size.
class Base64Stream {
public:
    explicit Base64Stream(const std::function<bool(platform::crypto::ByteView)>& feed) : feed_(feed), out_(kBufferSize) {}
    ~Base64Stream() { platform::crypto::secureZero(out_); }
    Base64Stream(const Base64Stream&) = delete;
    Base64Stream& operator=(const Base64Stream&) = delete;

    // The length of the base64 text of that many bytes.
    static std::uint64_t encodedSize(std::uint64_t bytes) { return (bytes + 2) / 3 * 4; }

    bool append(std::string_view bytes) {
        while (pendingCount_ > 0 && pendingCount_ < 3 && !bytes.empty()) {
            pending_[pendingCount_++] = static_cast<unsigned char>(bytes.front());
            bytes.remove_prefix(1);
        }
        if (pendingCount_ == 3) {
            if (!room(4)) return false;
            encode(pending_.data(), out_.data() + used_);
            used_ += 4;
            pendingCount_ = 0;
        }
        // Whole groups straight into the buffer.
        while (bytes.size() >= 3) {
            if (!room(4)) return false;
            const std::size_t groups = std::min(bytes.size() / 3, (kBufferSize - used_) / 4);
            const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
            std::uint8_t* out = out_.data() + used_;
            for (std::size_t i = 0; i < groups; ++i, in += 3, out += 4) encode(in, out);
            used_ += groups * 4;
            bytes.remove_prefix(groups * 3);
        }
        for (const char c : bytes) pending_[pendingCount_++] = static_cast<unsigned char>(c);
        return true;
    }

    bool finish() {
        if (pendingCount_ > 0) {
            const std::size_t count = pendingCount_;
            for (std::size_t i = count; i < 3; ++i) pending_[i] = 0;
            if (!room(4)) return false;
            encode(pending_.data(), out_.data() + used_);
            for (std::size_t i = count; i < 3; ++i) out_[used_ + i + 1] = '=';
            used_ += 4;
            pendingCount_ = 0;
        }
        return flush();
    }

private:
    static constexpr std::size_t kBufferSize = 64 * 1024;
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

    // At least count bytes free in the buffer, handing on what it holds when they are not.
    bool room(std::size_t count) { return kBufferSize - used_ >= count || flush(); }

    bool flush() {
        const bool accepted = used_ == 0 || feed_(platform::crypto::ByteView(out_).first(used_));
        used_ = 0;
        return accepted;
    }

    static void encode(const unsigned char* in, std::uint8_t* out) {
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

    const std::function<bool(platform::crypto::ByteView)>& feed_;
    // Zeroed when done: it held the plain text of the rules.
    std::vector<std::uint8_t> out_;
    std::size_t used_ = 0;
    std::array<unsigned char, 3> pending_{};
    std::size_t pendingCount_ = 0;
};

template <typename Rule>
bool isDomainOnly(const Rule& rule) {
    bool domainOnly = rule.domain && !rule.executablePath() && !rule.appPath() && !rule.appScope() && isPlainJSONText(*rule.domain);
    if constexpr (std::is_same_v<Rule, BlockRule>) domainOnly = domainOnly && !rule.untilQuitSince();
    return domainOnly;
}

// {"domain":"<domain>","id":"<36 characters>"}
constexpr std::size_t kDomainOnlyJSONOverhead = 11 + 8 + 36 + 2;

// A rule's JSON as toJSON gives it, written directly for the common rule of a domain alone
// (the keys in the order the encoder sorts them).
template <typename Rule>
void appendRuleJSON(const Rule& rule, std::string& out) {
    if (isDomainOnly(rule)) {
        out += "{\"domain\":\"";
        out += *rule.domain;
        out += "\",\"id\":\"";
        out += rule.id.uuidString();
        out += "\"}";
        return;
    }
    out += rule.toJSON().dump(-1, ' ', false, json::error_handler_t::replace);
}

// The stored form of a list, as encodeSettingsList makes it, made one element at a time as the
// file is written: a list of a hundred thousand rules is never held as text. Its length is
// counted first, without making the JSON of a rule of a domain alone.
template <typename Rule>
class RuleListText {
public:
    RuleListText(const std::vector<std::reference_wrapper<const Rule>>& rules, const json& undecodable)
        : rules_(rules), undecodable_(undecodable) {
        // The brackets, and a comma between elements.
        const std::size_t count = rules_.size() + undecodable_.size();
        std::uint64_t bytes = 2 + (count > 0 ? count - 1 : 0);
        std::string element;
        for (const Rule& rule : rules_) {
            if (isDomainOnly(rule)) {
                bytes += rule.domain->size() + kDomainOnlyJSONOverhead;
                continue;
            }
            element.clear();
            appendRuleJSON(rule, element);
            bytes += element.size();
        }
        for (const auto& kept : undecodable_) bytes += kept.dump(-1, ' ', false, json::error_handler_t::replace).size();
        size_ = Base64Stream::encodedSize(bytes);
    }

    std::uint64_t size() const { return size_; }

    bool write(const std::function<bool(platform::crypto::ByteView)>& feed) const {
        Base64Stream stream(feed);
        return forEachElement([&](std::string_view element) { return stream.append(element); }) && stream.finish();
    }

private:
    template <typename Visit>
    bool forEachElement(const Visit& visit) const {
        std::string element;
        const auto done = [&] {
            const bool accepted = visit(element);
            element.clear();
            return accepted;
        };
        element += '[';
        bool first = true;
        for (const Rule& rule : rules_) {
            if (!first) element += ',';
            first = false;
            appendRuleJSON(rule, element);
            if (!done()) return false;
        }
        // What was stored but does not decode goes back as it was.
        for (const auto& kept : undecodable_) {
            if (!first) element += ',';
            first = false;
            element += kept.dump(-1, ' ', false, json::error_handler_t::replace);
            if (!done()) return false;
        }
        element += ']';
        return done();
    }

    const std::vector<std::reference_wrapper<const Rule>>& rules_;
    const json& undecodable_;
    std::uint64_t size_ = 0;
};

}  // namespace

bool AppSettingService::setRuleLists(const RuleListsUpdate& update, SettingsFileError* error) {
    if (!update.isBlockListEnabled && !update.blockRules && !update.allowRules) return true;
    // Both lists are opened before anything is put, so a list moved aside leaves the whole import
    // unwritten. The slots outlive the change: the lists are written, with the elements kept as
    // they were, after it returns.
    detail::ListSlot<BlockRule> blockSlot;
    detail::ListSlot<AllowRule> allowSlot;
    std::optional<RuleListText<BlockRule>> blockText;
    std::optional<RuleListText<AllowRule>> allowText;
    SettingsFileError failure;
    SettingsFileError asideFailure;
    bool movedAside = false;
    // The digests of the texts as they are written, for the next write to know them.
    platform::crypto::Sha256 blockDigest, allowDigest;
    const auto digestOf = [](std::string_view text) {
        return platform::crypto::sha256({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    };
    // A stored text this service wrote is known to decode whole: its slot holds nothing to keep.
    const auto openSlot = [&]<typename Rule>(json& settings, std::string_view key, detail::ListSlot<Rule>& slot) {
        const auto it = settings.find(std::string(key));
        if (it != settings.end() && it->is_string()) {
            std::lock_guard lock(writtenListsMutex_);
            const auto written = writtenLists_.find(key);
            if (written != writtenLists_.end() && written->second == digestOf(it->template get_ref<const std::string&>())) return;
        }
        slot = detail::openListSlot<Rule>(settings, key, asideFailure);
    };
    // The lists written whole: while the file is the one this process last wrote, their stored
    // texts are not read again.
    std::vector<std::string_view> rewritten;
    if (update.blockRules) rewritten.push_back(kBlockRules);
    if (update.allowRules) rewritten.push_back(kGlobalAllowRules);
    const bool written = encryption_.updateSettingsStreaming(
        [&](json& settings, EncryptionService::StreamedValues& streamed) {
            if (update.blockRules) openSlot(settings, kBlockRules, blockSlot);
            if (update.allowRules) openSlot(settings, kGlobalAllowRules, allowSlot);
            if (blockSlot.movedAside || allowSlot.movedAside) {
                movedAside = true;
                return true;  // writes the move, not the import
            }
            if (update.isBlockListEnabled) settings[std::string(kIsBlockListEnabled)] = *update.isBlockListEnabled;
            const auto put = [&](std::string_view key, const auto& text, platform::crypto::Sha256& digest, bool madeWhole) {
                settings[std::string(key)] = std::string();
                streamed[std::string(key)] = {text.size(),
                                              [&text, &digest](const auto& feed) {
                                                  return text.write([&](platform::crypto::ByteView bytes) {
                                                      digest.update(bytes);
                                                      return feed(bytes);
                                                  });
                                              },
                                              madeWhole};
            };
            if (update.blockRules) {
                detail::logKeptElements(kBlockRules, blockSlot.stored.undecodable.size());
                put(kBlockRules, blockText.emplace(*update.blockRules, blockSlot.stored.undecodable), blockDigest,
                    blockSlot.stored.undecodable.empty());
            }
            if (update.allowRules) {
                detail::logKeptElements(kGlobalAllowRules, allowSlot.stored.undecodable.size());
                put(kGlobalAllowRules, allowText.emplace(*update.allowRules, allowSlot.stored.undecodable), allowDigest,
                    allowSlot.stored.undecodable.empty());
            }
            return true;
        },
        failure, rewritten);
    if (written && movedAside) {
        if (error) *error = asideFailure;
        return false;
    }
    if (!written) {
        if (error) *error = failure;
        return false;
    }
    {
        // Known only when nothing was kept aside in it: elements kept as they were must be found again.
        std::lock_guard lock(writtenListsMutex_);
        const auto remember = [&](std::string_view key, bool wrote, bool keptNothing, platform::crypto::Sha256& digest) {
            if (!wrote) return;
            if (keptNothing) {
                writtenLists_[std::string(key)] = digest.finish();
            } else {
                writtenLists_.erase(std::string(key));
            }
        };
        remember(kBlockRules, update.blockRules, blockSlot.stored.undecodable.empty(), blockDigest);
        remember(kGlobalAllowRules, update.allowRules, allowSlot.stored.undecodable.empty(), allowDigest);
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
