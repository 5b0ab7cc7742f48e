#pragma once
// A blocklist the user subscribed to. The record lives beside the rule records because the
// shared settings store arrays of it; the blocklist engine above reads it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace cg {

struct BlocklistSubscription {
    // The compiled file now on disk.
    struct Installed {
        std::string version;  // YYYY.MM.DD
        double date = 0;      // seconds since 1970
        std::int64_t entryCount = 0;
        std::int64_t byteSize = 0;

        bool operator==(const Installed&) const = default;
    };

    std::string id;
    std::string name;
    std::optional<std::string> customURL;  // absolute address text, custom lists only
    bool isEnabled = true;
    bool matchSubdomains = false;
    std::optional<Installed> installed;

    bool operator==(const BlocklistSubscription&) const = default;

    bool isCustom() const { return customURL.has_value(); }
    // The compiled file's name, id + ".bkbl"; nothing for an id that fails isValidID, so no
    // path is ever built from an unchecked id.
    std::optional<std::string> fileName() const {
        if (!isValidID(id)) return std::nullopt;
        return id + ".bkbl";
    }

    // 1 to 64 bytes, each a-z, 0-9 or "-". Every path built from an id is gated by this.
    static bool isValidID(std::string_view id);
    // "custom-" followed by 8 random lower-case hex digits.
    static std::string makeCustomID();

    // JSON object with the field names as keys; "customURL" and "installed" only when present.
    // The installed date is written as seconds since 2001-01-01 00:00 UTC.
    nlohmann::json toJSON() const;
    // Absent when a required key is missing or has the wrong type. Unknown keys are ignored.
    static std::optional<BlocklistSubscription> fromJSON(const nlohmann::json& json);

    static nlohmann::json arrayToJSON(const std::vector<BlocklistSubscription>& subscriptions);
    // All or nothing: absent when the value is not an array or any element fails to decode.
    static std::optional<std::vector<BlocklistSubscription>> arrayFromJSON(const nlohmann::json& json);
};

// Seconds from 1970-01-01 to 2001-01-01, both UTC: the epoch of stored dates.
inline constexpr double kSecondsFrom1970To2001 = 978307200.0;

}  // namespace cg
