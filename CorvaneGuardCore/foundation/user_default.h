#pragma once
// Typed accessors for one preference in a user-defaults store. UserDefault holds values the
// store keeps natively (booleans, integers, numbers, texts); CodableUserDefault keeps a value
// as the bytes of its JSON encoding, stored as data.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "foundation/notification_center.h"
#include "foundation/optional_protocol.h"
#include "platform/defaults.h"
#include "platform/dispatch.h"

namespace cg {

// Data in the JSON defaults file is an object {"$data": "<base64>"}, so that a text and
// bytes stored under one key stay distinguishable.
namespace defaults_data {
nlohmann::json wrap(std::string_view bytes);
// The bytes of a stored data value; nothing when the value is not data.
std::optional<std::string> unwrap(const nlohmann::json& value);
}  // namespace defaults_data

namespace detail {

template <typename T>
struct NativeDefaultsValue;

template <>
struct NativeDefaultsValue<bool> {
    static std::optional<bool> from(const nlohmann::json& j) {
        if (j.is_boolean()) return j.get<bool>();
        return std::nullopt;
    }
    static nlohmann::json to(bool v) { return v; }
};

template <>
struct NativeDefaultsValue<std::int64_t> {
    static std::optional<std::int64_t> from(const nlohmann::json& j) {
        if (j.is_number_unsigned()) {
            auto u = j.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
            return static_cast<std::int64_t>(u);
        }
        if (j.is_number_integer()) return j.get<std::int64_t>();
        return std::nullopt;
    }
    static nlohmann::json to(std::int64_t v) { return v; }
};

template <>
struct NativeDefaultsValue<double> {
    static std::optional<double> from(const nlohmann::json& j) {
        if (j.is_number()) return j.get<double>();
        return std::nullopt;
    }
    static nlohmann::json to(double v) { return v; }
};

template <>
struct NativeDefaultsValue<std::string> {
    static std::optional<std::string> from(const nlohmann::json& j) {
        if (j.is_string()) return j.get<std::string>();
        return std::nullopt;
    }
    static nlohmann::json to(const std::string& v) { return v; }
};

template <typename T>
struct NativeDefaultsValue<std::optional<T>> {
    static std::optional<std::optional<T>> from(const nlohmann::json& j) {
        auto v = NativeDefaultsValue<T>::from(j);
        if (!v) return std::nullopt;
        return std::optional<T>(std::move(*v));
    }
    static nlohmann::json to(const std::optional<T>& v) { return NativeDefaultsValue<T>::to(*v); }
};

inline std::shared_ptr<platform::DefaultsStore> resolveStore(const std::shared_ptr<platform::DefaultsStore>& store) {
    return store ? store : platform::DefaultsStore::standard();
}

}  // namespace detail

// One preference held natively. A null store means the process's standard store, looked up at
// every access. With a notification name, every write posts it (the new value as the object)
// on the default center through postMainThread.
template <typename Value>
struct UserDefault {
    std::string key;
    Value defaultValue{};
    std::shared_ptr<platform::DefaultsStore> userDefaults;
    std::optional<std::string> notificationName;

    Value get() const {
        auto stored = detail::resolveStore(userDefaults)->value(key);
        if (!stored) {
            if constexpr (OptionalProtocol<Value>::isOptional) {
                return Value{};
            } else {
                return defaultValue;
            }
        }
        auto converted = detail::NativeDefaultsValue<Value>::from(*stored);
        return converted ? std::move(*converted) : defaultValue;
    }

    // False when the store's file did not take the value: nothing is announced, reads go on
    // giving what the file holds, and `error` says why.
    bool set(const Value& newValue, std::error_code* error = nullptr) const {
        auto store = detail::resolveStore(userDefaults);
        const bool stored = isNil(newValue) ? store->remove(key, error)
                                            : store->set(key, detail::NativeDefaultsValue<Value>::to(newValue), error);
        if (!stored) return false;
        if (notificationName) NotificationCenter::defaultCenter()->postMainThread(*notificationName, newValue);
        return true;
    }

    // Reads, lets the caller change the value, writes it back (even when unchanged).
    template <typename F>
    bool modify(F&& change) const {
        Value value = get();
        std::forward<F>(change)(value);
        return set(value);
    }
};

// One preference kept as the JSON encoding of a value (nlohmann to_json/from_json), stored as
// data. Undecodable or non-data content reads as the default; a value that fails to encode is
// neither stored nor announced.
template <typename Value>
struct CodableUserDefault {
    std::string key;
    Value defaultValue{};
    std::shared_ptr<platform::DefaultsStore> userDefaults;
    std::optional<std::string> notificationName;
    bool withNotificationDelay = false;

    Value get() const {
        auto stored = detail::resolveStore(userDefaults)->value(key);
        if (!stored) return defaultValue;
        auto bytes = defaults_data::unwrap(*stored);
        if (!bytes) return defaultValue;
        auto parsed = nlohmann::json::parse(*bytes, nullptr, false);
        if (parsed.is_discarded()) return defaultValue;
        try {
            return parsed.template get<Value>();
        } catch (const std::exception&) {
            return defaultValue;
        }
    }

    // False when the value could not be encoded or the store's file did not take it; nothing is
    // announced then.
    bool set(const Value& newValue, std::error_code* error = nullptr) const {
        auto store = detail::resolveStore(userDefaults);
        if (isNil(newValue)) {
            if (!store->remove(key, error)) return false;
        } else {
            std::string encoded;
            try {
                nlohmann::json j = newValue;
                encoded = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            } catch (const std::exception&) {
                if (error) *error = std::make_error_code(std::errc::invalid_argument);
                return false;
            }
            if (!store->set(key, defaults_data::wrap(encoded), error)) return false;
        }
        if (!notificationName) return true;
        if (withNotificationDelay) {
            platform::mainQueue()->async([name = *notificationName, newValue] {
                NotificationCenter::defaultCenter()->postMainThread(name, newValue);
            });
        } else {
            NotificationCenter::defaultCenter()->postMainThread(*notificationName, newValue);
        }
        return true;
    }

    template <typename F>
    bool modify(F&& change) const {
        Value value = get();
        std::forward<F>(change)(value);
        return set(value);
    }
};

}  // namespace cg
