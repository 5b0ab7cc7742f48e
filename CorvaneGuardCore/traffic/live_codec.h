#pragma once
// The compact per-second batch the filter host sends to the app: a version byte, the second,
// a string table and counter records, every number as unsigned LEB128. Decoding is strict.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "traffic/traffic_model.h"

namespace cg {

using TrafficCounterMap = std::unordered_map<TrafficSubject, TrafficCounter, TrafficSubjectHash>;

struct TrafficLiveBatch {
    std::int64_t second = 0;
    TrafficCounterMap counters;
    bool operator==(const TrafficLiveBatch&) const = default;
};

namespace TrafficLiveCodec {
inline constexpr std::uint8_t version = 1;
inline constexpr std::string_view userInfoKey = "batch";
inline constexpr std::size_t maxStrings = 200000;
inline constexpr std::size_t maxStringBytes = 4096;
inline constexpr std::size_t maxRecords = 100000;

std::string encode(const TrafficLiveBatch& batch, long long maxDestinations);
std::optional<TrafficLiveBatch> decode(std::string_view data);
// {"batch": base64 of encode}
nlohmann::json userInfo(const TrafficLiveBatch& batch, long long maxDestinations);
std::optional<TrafficLiveBatch> batchFromUserInfo(const nlohmann::json* userInfo);
}  // namespace TrafficLiveCodec

}  // namespace cg
