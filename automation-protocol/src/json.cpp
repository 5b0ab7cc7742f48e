#include "automation/json.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <variant>
#include <vector>

namespace automation {

namespace {

constexpr double twoToThe63 = 9223372036854775808.0;

std::size_t combine(std::size_t seed, std::size_t value) {
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

AutomationJSON fromUnsigned(unsigned long long value) {
    if (value <= static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max())) {
        return AutomationJSON(static_cast<long long>(value));
    }
    return AutomationJSON(static_cast<double>(value));
}

AutomationJSON convert(const nlohmann::json& value, std::size_t depth) {
    using T = nlohmann::json::value_t;
    switch (value.type()) {
    case T::null: return AutomationJSON();
    case T::boolean: return AutomationJSON(value.get<bool>());
    case T::number_integer: return AutomationJSON(value.get<std::int64_t>());
    case T::number_unsigned: return fromUnsigned(value.get<std::uint64_t>());
    case T::number_float: return AutomationJSON(value.get<double>());
    case T::string: return AutomationJSON(value.get_ref<const std::string&>());
    case T::array:
    case T::object:
        if (depth >= maxJSONNestingDepth) throw JSONDecodingError("JSON nesting too deep");
        if (value.is_array()) {
            AutomationJSON::Array elements;
            elements.reserve(value.size());
            for (const auto& element : value) elements.push_back(convert(element, depth + 1));
            return AutomationJSON(std::move(elements));
        } else {
            AutomationJSON::Object members;
            for (const auto& [key, member] : value.items()) members.insert_or_assign(key, convert(member, depth + 1));
            return AutomationJSON(std::move(members));
        }
    default: break;
    }
    throw JSONDecodingError("Unsupported JSON value");
}

}  // namespace

AutomationJSON::AutomationJSON(unsigned long value) : AutomationJSON(fromUnsigned(value)) {}
AutomationJSON::AutomationJSON(unsigned long long value) : AutomationJSON(fromUnsigned(value)) {}

AutomationJSON AutomationJSON::object(std::initializer_list<std::pair<std::string, AutomationJSON>> pairs) {
    Object members;
    for (const auto& [key, value] : pairs) members.insert_or_assign(key, value);
    return AutomationJSON(std::move(members));
}

AutomationJSON AutomationJSON::object(std::vector<std::pair<std::string, AutomationJSON>> pairs) {
    Object members;
    for (auto& [key, value] : pairs) members.insert_or_assign(std::move(key), std::move(value));
    return AutomationJSON(std::move(members));
}

AutomationJSON AutomationJSON::optional(const std::optional<std::string>& value) {
    return value ? AutomationJSON(*value) : AutomationJSON();
}

AutomationJSON AutomationJSON::optional(const std::optional<std::int64_t>& value) {
    return value ? AutomationJSON(*value) : AutomationJSON();
}

AutomationJSON AutomationJSON::optional(const std::optional<double>& value) {
    return value ? AutomationJSON(*value) : AutomationJSON();
}

AutomationJSON AutomationJSON::compactObject(const Object& members) {
    Object kept;
    for (const auto& [key, value] : members) {
        if (!value.isNull()) kept.emplace(key, value);
    }
    return AutomationJSON(std::move(kept));
}

AutomationJSON AutomationJSON::compactObject(Object&& members) {
    std::erase_if(members, [](const auto& member) { return member.second.isNull(); });
    return AutomationJSON(std::move(members));
}

AutomationJSON AutomationJSON::strings(const std::vector<std::string>& values) {
    Array elements(values.begin(), values.end());
    return AutomationJSON(std::move(elements));
}

std::optional<bool> AutomationJSON::boolValue() const {
    if (const bool* value = std::get_if<bool>(&value_)) return *value;
    return std::nullopt;
}

std::optional<std::int64_t> AutomationJSON::intValue() const {
    if (const auto* value = std::get_if<std::int64_t>(&value_)) return *value;
    if (const auto* value = std::get_if<double>(&value_)) {
        // Range-checked before the conversion: NaN, infinities and 1e300 stay absent.
        const double d = *value;
        if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < twoToThe63) {
            return static_cast<std::int64_t>(d);
        }
    }
    return std::nullopt;
}

std::optional<double> AutomationJSON::doubleValue() const {
    if (const auto* value = std::get_if<double>(&value_)) return *value;
    if (const auto* value = std::get_if<std::int64_t>(&value_)) return static_cast<double>(*value);
    return std::nullopt;
}

const AutomationJSON* AutomationJSON::find(std::string_view key) const {
    const Object* members = objectValue();
    if (!members) return nullptr;
    auto it = members->find(key);
    return it == members->end() ? nullptr : &it->second;
}

bool AutomationJSON::isEncodable() const {
    switch (kind()) {
    case Kind::number: return std::isfinite(std::get<double>(value_));
    case Kind::array:
        for (const auto& element : std::get<Array>(value_)) {
            if (!element.isEncodable()) return false;
        }
        return true;
    case Kind::object:
        for (const auto& [key, member] : std::get<Object>(value_)) {
            if (!member.isEncodable()) return false;
        }
        return true;
    default: return true;
    }
}

nlohmann::json AutomationJSON::toNlohmann() const {
    switch (kind()) {
    case Kind::null: return nullptr;
    case Kind::boolean: return std::get<bool>(value_);
    case Kind::integer: return std::get<std::int64_t>(value_);
    case Kind::number: {
        const double d = std::get<double>(value_);
        if (!std::isfinite(d)) throw JSONDecodingError("A number is not finite");
        return d;
    }
    case Kind::string: return std::get<std::string>(value_);
    case Kind::array: {
        nlohmann::json result = nlohmann::json::array();
        for (const auto& element : std::get<Array>(value_)) result.push_back(element.toNlohmann());
        return result;
    }
    case Kind::object: {
        nlohmann::json result = nlohmann::json::object();
        for (const auto& [key, member] : std::get<Object>(value_)) result[key] = member.toNlohmann();
        return result;
    }
    }
    return nullptr;
}

AutomationJSON AutomationJSON::fromNlohmann(const nlohmann::json& value) { return convert(value, 0); }

namespace {

// Plain ASCII needs no escape; anything else (controls, quotes, non-ASCII, broken UTF-8) is left
// to the library, so escapes and replacements stay exactly its own.
void appendString(std::string& out, const std::string& text) {
    for (const char c : text) {
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
            out += dumpJSON(nlohmann::json(text), false);
            return;
        }
    }
    out += '"';
    out += text;
    out += '"';
}

}  // namespace

void AutomationJSON::appendCompact(std::string& out) const {
    switch (kind()) {
    case Kind::null: out += "null"; return;
    case Kind::boolean: out += std::get<bool>(value_) ? "true" : "false"; return;
    case Kind::integer: {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, std::get<std::int64_t>(value_)).ptr;
        out.append(digits, end);
        return;
    }
    case Kind::number: out += dumpJSON(nlohmann::json(std::get<double>(value_)), false); return;
    case Kind::string: appendString(out, std::get<std::string>(value_)); return;
    case Kind::array: {
        out += '[';
        bool first = true;
        for (const auto& element : std::get<Array>(value_)) {
            if (!first) out += ',';
            first = false;
            element.appendCompact(out);
        }
        out += ']';
        return;
    }
    case Kind::object: {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : std::get<Object>(value_)) {
            if (!first) out += ',';
            first = false;
            appendString(out, key);
            out += ':';
            member.appendCompact(out);
        }
        out += '}';
        return;
    }
    }
}

std::string AutomationJSON::encodedData(bool pretty) const {
    if (!isEncodable()) return "null";
    if (pretty) return dumpJSON(toNlohmann(), true);
    // Written straight from the tree: a large answer is not first copied into the library's.
    std::string out;
    appendCompact(out);
    return out;
}

namespace {

// The value types a SAX handler of the parser names.
struct SaxTypes {
    using number_integer_t = nlohmann::json::number_integer_t;
    using number_unsigned_t = nlohmann::json::number_unsigned_t;
    using number_float_t = nlohmann::json::number_float_t;
    using string_t = nlohmann::json::string_t;
    using binary_t = nlohmann::json::binary_t;
};

// Builds the value from the parser's events: a reply listing a million rules is never held as a
// parsed tree and as its value at once.
class DecodeBuilder : public SaxTypes {
public:
    explicit DecodeBuilder(AutomationJSON::RepeatedKeys repeated) : refuseRepeats_(repeated == AutomationJSON::RepeatedKeys::refused) {}

    bool null() { return put(AutomationJSON()); }
    bool boolean(bool value) { return put(AutomationJSON(value)); }
    bool number_integer(number_integer_t value) { return put(AutomationJSON(static_cast<std::int64_t>(value))); }
    bool number_unsigned(number_unsigned_t value) { return put(fromUnsigned(value)); }
    bool number_float(number_float_t value, const string_t&) { return put(AutomationJSON(static_cast<double>(value))); }
    bool string(string_t& value) { return put(AutomationJSON(std::move(value))); }
    bool binary(binary_t&) { throw JSONDecodingError("Unsupported JSON value"); }
    bool start_object(std::size_t) {
        open_.push_back(Open{AutomationJSON::Object(), {}});
        return true;
    }
    bool key(string_t& key) {
        if (refuseRepeats_) {
            const auto& members = std::get<AutomationJSON::Object>(open_.back().value);
            if (members.find(key) != members.end()) throw RepeatedKeyError(key, open_.size());
        }
        open_.back().key = std::move(key);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) {
        open_.push_back(Open{AutomationJSON::Array(), {}});
        return true;
    }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        throw JSONDecodingError(error.what());
    }

    AutomationJSON take() { return std::move(root_); }

private:
    struct Open {
        std::variant<AutomationJSON::Object, AutomationJSON::Array> value;
        std::string key;
    };

    bool put(AutomationJSON value) {
        if (open_.empty()) {
            root_ = std::move(value);
        } else if (auto* members = std::get_if<AutomationJSON::Object>(&open_.back().value)) {
            // A repeated key keeps the value of its last pair, as a parsed tree does.
            members->insert_or_assign(std::move(open_.back().key), std::move(value));
        } else {
            std::get<AutomationJSON::Array>(open_.back().value).push_back(std::move(value));
        }
        return true;
    }
    bool close() {
        auto closed = std::visit([](auto&& value) { return AutomationJSON(std::move(value)); }, std::move(open_.back().value));
        open_.pop_back();
        return put(std::move(closed));
    }

    bool refuseRepeats_;
    std::vector<Open> open_;
    AutomationJSON root_;
};

}  // namespace

RepeatedKeyError::RepeatedKeyError(std::string key, std::size_t depth)
    : JSONDecodingError("the key \"" + key + "\" appears twice in one object"), key_(std::move(key)), depth_(depth) {}

AutomationJSON AutomationJSON::decode(std::string_view bytes, RepeatedKeys repeated) {
    if (!jsonNestingWithin(bytes)) throw JSONDecodingError("JSON nesting too deep");
    DecodeBuilder builder(repeated);
    nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &builder);
    return builder.take();
}

std::size_t AutomationJSON::hash() const {
    std::size_t seed = std::hash<std::size_t>{}(value_.index());
    switch (kind()) {
    case Kind::null: break;
    case Kind::boolean: seed = combine(seed, std::get<bool>(value_) ? 1 : 0); break;
    case Kind::integer: seed = combine(seed, std::hash<std::int64_t>{}(std::get<std::int64_t>(value_))); break;
    case Kind::number: {
        double d = std::get<double>(value_);
        if (d == 0.0) d = 0.0;  // -0.0 equals 0.0, so it must hash alike
        seed = combine(seed, std::hash<double>{}(d));
        break;
    }
    case Kind::string: seed = combine(seed, std::hash<std::string>{}(std::get<std::string>(value_))); break;
    case Kind::array:
        for (const auto& element : std::get<Array>(value_)) seed = combine(seed, element.hash());
        break;
    case Kind::object:
        // The map is ordered, so equal objects hash alike whatever order built them.
        for (const auto& [key, member] : std::get<Object>(value_)) {
            seed = combine(seed, std::hash<std::string>{}(key));
            seed = combine(seed, member.hash());
        }
        break;
    }
    return seed;
}

bool operator==(const AutomationJSON& lhs, const AutomationJSON& rhs) { return lhs.value_ == rhs.value_; }

bool jsonNestingWithin(std::string_view bytes, std::size_t maxDepth) {
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : bytes) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
        case '"': inString = true; break;
        case '[':
        case '{':
            if (++depth > maxDepth) return false;
            break;
        case ']':
        case '}':
            if (depth > 0) --depth;
            break;
        default: break;
        }
    }
    return true;
}

namespace {

// Counts what a decode would allocate while the parser reads, without building anything; stops
// the parse once the estimate passes the limit.
class DecodedSizeEstimate : public SaxTypes {
public:
    explicit DecodedSizeEstimate(std::size_t limit) : limit_(limit) {}

    bool null() { return value(0); }
    bool boolean(bool) { return value(0); }
    bool number_integer(number_integer_t) { return value(0); }
    bool number_unsigned(number_unsigned_t) { return value(0); }
    bool number_float(number_float_t, const string_t&) { return value(0); }
    bool string(string_t& text) { return value(text.size()); }
    bool binary(binary_t& bytes) { return value(bytes.size()); }
    bool start_object(std::size_t) {
        const bool within = value(0);
        inArray_.push_back(false);
        return within;
    }
    bool key(string_t& key) { return add(perMember + key.size()); }
    bool end_object() {
        inArray_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        const bool within = value(0);
        inArray_.push_back(true);
        return within;
    }
    bool end_array() {
        inArray_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    bool exceeded() const { return exceeded_; }

private:
    // The decode builds the value alone (no parsed tree): a value, an array element twice (a
    // growing vector holds up to twice its size), and a member a map node with its key.
    static constexpr std::size_t perValue = sizeof(AutomationJSON);
    static constexpr std::size_t perMember = sizeof(std::string) + 4 * sizeof(void*);

    bool value(std::size_t heapBytes) {
        const bool element = !inArray_.empty() && inArray_.back();
        return add((element ? 2 : 1) * perValue + heapBytes);
    }

    bool add(std::size_t bytes) {
        total_ += bytes;
        if (total_ > limit_) exceeded_ = true;
        return !exceeded_;
    }

    std::size_t limit_;
    std::size_t total_ = 0;
    bool exceeded_ = false;
    std::vector<bool> inArray_;
};

}  // namespace

bool jsonDecodesWithin(std::string_view bytes, std::size_t maxBytes) {
    DecodedSizeEstimate estimate(maxBytes);
    nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &estimate, nlohmann::json::input_format_t::json, false);
    return !estimate.exceeded();
}

std::string dumpJSON(const nlohmann::json& value, bool pretty) {
    return value.dump(pretty ? 2 : -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace automation
