#pragma once
// Property lists read from files an app bundle carries: XML and binary (through libplist) and
// the classic text syntax of .strings tables (our own reader, UTF-8 or UTF-16). The bytes come
// from outside, so every reader is bounded in size, nesting depth and number of values before
// anything recursive touches them.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cg {

class PropertyListError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct PropertyListLimits {
    std::size_t maxBytes = 8u << 20;
    unsigned maxDepth = 32;
    std::size_t maxValues = 200000;
};

class PropertyList {
public:
    enum class Type { string, boolean, integer, real, date, data, array, dictionary };
    using Array = std::vector<PropertyList>;
    using Dictionary = std::vector<std::pair<std::string, PropertyList>>;

    PropertyList() = default;
    static PropertyList string(std::string value);
    static PropertyList boolean(bool value);
    static PropertyList integer(std::int64_t value);
    static PropertyList real(double value);
    // Seconds since 2001-01-01 00:00:00 UTC.
    static PropertyList date(double seconds);
    static PropertyList data(std::string bytes);
    static PropertyList array(Array items);
    static PropertyList dictionary(Dictionary entries);

    Type type() const { return type_; }
    bool isString() const { return type_ == Type::string; }
    bool isDictionary() const { return type_ == Type::dictionary; }
    bool isArray() const { return type_ == Type::array; }
    bool isBoolean() const { return type_ == Type::boolean; }

    // Each accessor is for its own type only.
    const std::string& stringValue() const { return text_; }  // also the bytes of data
    bool booleanValue() const { return boolean_; }
    std::int64_t integerValue() const { return integer_; }
    double realValue() const { return real_; }
    const Array& arrayValue() const { return array_; }
    const Dictionary& dictionaryValue() const { return dictionary_; }

    // The value under a key of a dictionary (the last one when a key repeats), or null.
    const PropertyList* find(std::string_view key) const;

    bool operator==(const PropertyList&) const = default;

private:
    Type type_ = Type::string;
    std::string text_;
    bool boolean_ = false;
    std::int64_t integer_ = 0;
    double real_ = 0;
    Array array_;
    Dictionary dictionary_;
};

// The name of a type as decoding errors spell it.
std::string_view propertyListTypeName(PropertyList::Type type);

// Decodes a binary ("bplist00"), XML or classic text property list. The classic syntax
// includes .strings tables ("key" = "value"; pairs without braces). Throws PropertyListError.
PropertyList decodePropertyList(std::string_view bytes, const PropertyListLimits& limits = {});

// A table whose root is a dictionary of strings to strings; none for any other shape.
std::optional<std::map<std::string, std::string>> stringsTable(const PropertyList& list);

namespace detail {
// Reading stages exposed for tests and the fuzz target.
// Text in UTF-8 from UTF-8 (with or without BOM) or UTF-16 (BOM, or guessed from NUL bytes).
std::optional<std::string> textAsUTF8(std::string_view bytes);
// Structural check of a binary property list before libplist reads it.
void validateBinaryPropertyList(std::string_view bytes, const PropertyListLimits& limits);
// Nesting check of an XML property list before libplist reads it.
void validateXMLPropertyList(std::string_view text, const PropertyListLimits& limits);
PropertyList parseClassicPropertyList(std::string_view utf8, const PropertyListLimits& limits);
}  // namespace detail

}  // namespace cg
