#pragma once
// The protocol's in-memory JSON value: arguments and results of tool calls.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace automation {

// Raised when bytes cannot be read as an AutomationJSON value.
class JSONDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A decode that refuses repeated keys met one; the text says which ("the key "tool" appears
// twice in one object").
class RepeatedKeyError : public JSONDecodingError {
public:
    // depth: how deep the object with the key is, 1 for the document's own object.
    RepeatedKeyError(std::string key, std::size_t depth);
    const std::string& key() const { return key_; }
    std::size_t depth() const { return depth_; }

private:
    std::string key_;
    std::size_t depth_;
};

class AutomationJSON {
public:
    using Array = std::vector<AutomationJSON>;
    // Key order is not kept; std::map orders by UTF-8 bytes, which is code-point order.
    using Object = std::map<std::string, AutomationJSON, std::less<>>;

    enum class Kind { null, boolean, integer, number, string, array, object };

    AutomationJSON() = default;
    AutomationJSON(std::nullptr_t) {}
    AutomationJSON(bool value) : value_(value) {}
    AutomationJSON(int value) : value_(static_cast<std::int64_t>(value)) {}
    AutomationJSON(long value) : value_(static_cast<std::int64_t>(value)) {}
    AutomationJSON(long long value) : value_(static_cast<std::int64_t>(value)) {}
    AutomationJSON(unsigned value) : value_(static_cast<std::int64_t>(value)) {}
    // Above the signed 64-bit range the value is kept as a double, as a reader would.
    AutomationJSON(unsigned long value);
    AutomationJSON(unsigned long long value);
    AutomationJSON(double value) : value_(value) {}
    AutomationJSON(const char* value) : value_(std::string(value)) {}
    AutomationJSON(std::string value) : value_(std::move(value)) {}
    AutomationJSON(std::string_view value) : value_(std::string(value)) {}
    AutomationJSON(Array value) : value_(std::move(value)) {}
    AutomationJSON(Object value) : value_(std::move(value)) {}

    // Key/value pairs in order; a repeated key keeps the value of its last pair.
    static AutomationJSON object(std::initializer_list<std::pair<std::string, AutomationJSON>> pairs);
    static AutomationJSON object(std::vector<std::pair<std::string, AutomationJSON>> pairs);
    // array({1, "a", true}); no list constructor, so braces never turn a copy into an array.
    static AutomationJSON array(Array values) { return AutomationJSON(std::move(values)); }
    // An absent input gives null.
    static AutomationJSON optional(const std::optional<std::string>& value);
    static AutomationJSON optional(const std::optional<std::int64_t>& value);
    static AutomationJSON optional(const std::optional<double>& value);
    // The object without its null members.
    static AutomationJSON compactObject(const Object& members);
    static AutomationJSON compactObject(Object&& members);
    static AutomationJSON strings(const std::vector<std::string>& values);

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    bool isNull() const { return kind() == Kind::null; }
    std::optional<bool> boolValue() const;
    // The integer, or a double that is integral with a magnitude below 2^63.
    std::optional<std::int64_t> intValue() const;
    std::optional<double> doubleValue() const;
    // Pointers into this value, or null when it is of another kind.
    const std::string* stringValue() const { return std::get_if<std::string>(&value_); }
    const Array* arrayValue() const { return std::get_if<Array>(&value_); }
    const Object* objectValue() const { return std::get_if<Object>(&value_); }
    Object* objectValue() { return std::get_if<Object>(&value_); }
    // The member of an object, or null when there is none or this is not an object.
    const AutomationJSON* find(std::string_view key) const;

    // UTF-8 JSON with keys sorted at every level and "/" unescaped; "null" when the value holds
    // a non-finite double. Text that is not valid UTF-8 is written with replacement characters.
    std::string encodedData(bool pretty = false) const;
    std::string encodedString(bool pretty = false) const { return encodedData(pretty); }
    // What decode does with a key an object repeats: keep its last value, or refuse the
    // document (a call whose two "tool" keys one reader takes one way and another the other).
    enum class RepeatedKeys { lastWins, refused };
    // Reads a JSON document (a bare scalar included). Throws JSONDecodingError (RepeatedKeyError).
    static AutomationJSON decode(std::string_view bytes, RepeatedKeys repeated = RepeatedKeys::lastWins);
    // Every double in the value is finite, so it can be written.
    bool isEncodable() const;

    // Bridges to nlohmann::json. toNlohmann throws JSONDecodingError on a non-finite double.
    nlohmann::json toNlohmann() const;
    static AutomationJSON fromNlohmann(const nlohmann::json& value);

    std::size_t hash() const;
    friend bool operator==(const AutomationJSON& lhs, const AutomationJSON& rhs);

private:
    // The compact form of an encodable value, appended.
    void appendCompact(std::string& out) const;

    std::variant<std::monostate, bool, std::int64_t, double, std::string, Array, Object> value_;
};

// Deepest nesting of arrays and objects that decode accepts; deeper input would exhaust the stack.
inline constexpr std::size_t maxJSONNestingDepth = 512;

// True when the JSON text nests arrays/objects no deeper than maxDepth (strings are skipped).
bool jsonNestingWithin(std::string_view bytes, std::size_t maxDepth = maxJSONNestingDepth);

// Whether decoding the text would take no more than about maxBytes of memory. A reply of
// small values ("[0,0,...]") grows dozens of times its size once decoded, so a cap on the
// bytes received does not bound it. Text that is not JSON gives true: decode reports it.
bool jsonDecodesWithin(std::string_view bytes, std::size_t maxBytes);

// Dumps with the project's settings: compact or indented by 2, invalid UTF-8 replaced.
std::string dumpJSON(const nlohmann::json& value, bool pretty = false);

}  // namespace automation

template <>
struct std::hash<automation::AutomationJSON> {
    std::size_t operator()(const automation::AutomationJSON& value) const noexcept { return value.hash(); }
};
