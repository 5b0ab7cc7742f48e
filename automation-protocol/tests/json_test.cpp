/*
 * Exercises the JSON value type in both directions: text decoded into values, and values built in
 * code that are read, compared, hashed and encoded. Integers and doubles are separate kinds, and
 * much here guards that line: decoding chooses the kind, equality respects it, and the getters
 * cross it only under set conditions. The encoder is held to the output of the nlohmann library,
 * which serves as the reference. The tests share no state.
 */
#include "automation/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

using automation::AutomationJSON;
using automation::JSONDecodingError;
using automation::dumpJSON;
using Kind = AutomationJSON::Kind;

namespace {

TEST(AutomationJSONTest, ReadsEachKindInItsFixedOrder) {
    // 9223372036854775807 is the largest signed 64-bit integer, so it stays an integer, and the
    // next number up becomes a double. The smallest, -9223372036854775808, still fits.
    const AutomationJSON value = AutomationJSON::decode(R"([5, 5.5, true, null, "x", 9223372036854775807,
        9223372036854775808, -9223372036854775808, 1e300, {"a": [1]}])");
    const auto& elements = *value.arrayValue();
    // Stops the test on a wrong count, because the lines below index up to 9.
    ASSERT_EQ(elements.size(), 10u);
    EXPECT_EQ(elements[0], AutomationJSON(5));
    EXPECT_EQ(elements[1], AutomationJSON(5.5));
    EXPECT_EQ(elements[2], AutomationJSON(true));  // true never becomes an int
    EXPECT_TRUE(elements[3].isNull());
    EXPECT_EQ(elements[4], AutomationJSON("x"));
    EXPECT_EQ(elements[5].kind(), Kind::integer);
    EXPECT_EQ(elements[6].kind(), Kind::number);  // beyond 64 bits: a double
    EXPECT_EQ(elements[7], AutomationJSON(std::numeric_limits<std::int64_t>::min()));
    EXPECT_EQ(elements[8].kind(), Kind::number);
    EXPECT_EQ(*elements[9].find("a"), AutomationJSON::array({1}));
}

TEST(AutomationJSONTest, DecodeRefusesWhatIsNotJSON) {
    // Besides broken syntax, the list has a byte that is not valid UTF-8 and 1e400, which is
    // well-formed but too large for a double. All are reported with the same exception type.
    for (const char* bytes : {"", "{", "[1,]", "nul", "\"\xff\"", "{\"a\" 1}", "1e400"}) {
        EXPECT_THROW(AutomationJSON::decode(bytes), JSONDecodingError) << bytes;
    }
    EXPECT_EQ(AutomationJSON::decode("3"), AutomationJSON(3));
}

TEST(AutomationJSONTest, DeepNestingIsRefusedInsteadOfExhaustingTheStack) {
    // The brackets balance, so the text is valid JSON and its depth is the sole reason to refuse
    // it. 100 levels must still pass.
    const std::string deep(200000, '[');
    EXPECT_THROW(AutomationJSON::decode(deep + std::string(200000, ']')), JSONDecodingError);
    const std::string fine = std::string(100, '[') + std::string(100, ']');
    EXPECT_NO_THROW(AutomationJSON::decode(fine));
    // Brackets inside strings do not count.
    EXPECT_TRUE(automation::jsonNestingWithin("\"" + deep + "\"", 4));
}

// intValue accepts a double if it is whole and lies strictly between -2^63 and 2^63: 3.0 gives 3,
// 3.5 gives nothing. 9223372036854774784 is 2^63 - 1024, the largest double below 2^63, and still
// converts. Booleans and numbers never stand in for each other, and the string "1" is not parsed.
TEST(AutomationJSONTest, Getters) {
    struct Case {
        AutomationJSON value;
        std::optional<std::int64_t> intValue;
        std::optional<double> doubleValue;
        std::optional<bool> boolValue;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases{
        {AutomationJSON(3.0), 3, 3.0, std::nullopt},
        {AutomationJSON(3.5), std::nullopt, 3.5, std::nullopt},
        {AutomationJSON(9223372036854775808.0), std::nullopt, 9223372036854775808.0, std::nullopt},  // 2^63
        {AutomationJSON(-9223372036854775808.0), std::nullopt, -9223372036854775808.0, std::nullopt},
        {AutomationJSON(9223372036854774784.0), 9223372036854774784LL, 9223372036854774784.0, std::nullopt},
        {AutomationJSON(1e300), std::nullopt, 1e300, std::nullopt},
        {AutomationJSON(-1e300), std::nullopt, -1e300, std::nullopt},
        {AutomationJSON(std::numeric_limits<double>::infinity()), std::nullopt, std::numeric_limits<double>::infinity(),
         std::nullopt},
        {AutomationJSON(7), 7, 7.0, std::nullopt},
        {AutomationJSON(1), 1, 1.0, std::nullopt},
        {AutomationJSON(true), std::nullopt, std::nullopt, true},
        {AutomationJSON("1"), std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value.intValue(), c.intValue) << c.value.encodedData();
        EXPECT_EQ(c.value.doubleValue(), c.doubleValue) << c.value.encodedData();
        EXPECT_EQ(c.value.boolValue(), c.boolValue) << c.value.encodedData();
    }
    // NaN is checked apart from the table, since it differs from itself and an expected
    // doubleValue of NaN would never compare equal.
    EXPECT_FALSE(AutomationJSON(nan).intValue());
    EXPECT_FALSE(AutomationJSON(1).boolValue());
    // find on a value that is not an object returns null, the same answer as for an absent key.
    EXPECT_EQ(AutomationJSON::array({1}).find("a"), nullptr);
    EXPECT_EQ(AutomationJSON(AutomationJSON::Object{}).find("a"), nullptr);
}

TEST(AutomationJSONTest, EqualityAndHashFollowContent) {
    // The kind is part of equality, even though intValue and doubleValue can read the same number
    // from both.
    EXPECT_NE(AutomationJSON(1), AutomationJSON(1.0));
    EXPECT_EQ(AutomationJSON(0.0), AutomationJSON(-0.0));
    // The two zeros are equal but differ in their sign bit, so hashing the raw bits would break
    // the rule that equal values have equal hashes.
    EXPECT_EQ(std::hash<AutomationJSON>{}(AutomationJSON(0.0)), std::hash<AutomationJSON>{}(AutomationJSON(-0.0)));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_NE(AutomationJSON(nan), AutomationJSON(nan));
    // The order of members in the text affects neither equality nor hash; the order of array
    // elements does count.
    const auto ab = AutomationJSON::decode(R"({"a":1,"b":[true,"x"]})");
    const auto ba = AutomationJSON::decode(R"({"b":[true,"x"],"a":1})");
    EXPECT_EQ(ab, ba);
    EXPECT_EQ(ab.hash(), ba.hash());
    EXPECT_NE(AutomationJSON::array({1, 2}), AutomationJSON::array({2, 1}));
}

TEST(AutomationJSONTest, Builders) {
    // With a repeated key the later value wins.
    EXPECT_EQ(AutomationJSON::object({{"k", 1}, {"k", 2}}), AutomationJSON::object({{"k", 2}}));
    EXPECT_EQ(AutomationJSON::compactObject({{"gone", nullptr}, {"kept", "x"}}), AutomationJSON::object({{"kept", "x"}}));
    // Null members are dropped from the object itself but not from arrays inside it. The source
    // object is passed as a const value and keeps both members.
    const AutomationJSON::Object kept{{"gone", nullptr}, {"kept", AutomationJSON::array({nullptr})}};
    EXPECT_EQ(AutomationJSON::compactObject(kept), AutomationJSON::object({{"kept", AutomationJSON::array({nullptr})}}));
    EXPECT_EQ(kept.size(), 2u);
    EXPECT_EQ(AutomationJSON::strings({"b", "a"}), AutomationJSON::array({"b", "a"}));
    EXPECT_TRUE(AutomationJSON::optional(std::optional<std::string>()).isNull());
    EXPECT_EQ(AutomationJSON::optional(std::optional<std::int64_t>(4)), AutomationJSON(4));
    EXPECT_EQ(AutomationJSON::optional(std::optional<double>(0.5)), AutomationJSON(0.5));
    // 2^64 - 1 does not fit a signed 64-bit integer. It becomes a double instead of wrapping round
    // to -1.
    EXPECT_EQ(AutomationJSON(18446744073709551615ULL).kind(), Kind::number);
    EXPECT_EQ(AutomationJSON(std::size_t{12}), AutomationJSON(12));
}

TEST(AutomationJSONTest, EncodesSortedCompactAndWithoutEscapingSlashes) {
    struct Case {
        AutomationJSON value;
        const char* compact;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Keys sort by byte value at every level, so "B" comes before "z". A NaN or infinity turns the
    // whole output into null, not just its own place: [1, NaN] gives null and not [1,null].
    const std::vector<Case> cases{
        {AutomationJSON::object({{"b", 1}, {"a", 2}}), R"({"a":2,"b":1})"},
        {AutomationJSON::object({{"z", AutomationJSON::object({{"y", 1}, {"x", AutomationJSON::array({AutomationJSON::object({{"d", 1}, {"c", 2}})})}})}, {"B", nullptr}}),
         R"({"B":null,"z":{"x":[{"c":2,"d":1}],"y":1}})"},
        {AutomationJSON("http://127.0.0.1:47318/v1"), R"("http://127.0.0.1:47318/v1")"},
        {AutomationJSON(5.5), "5.5"},
        {AutomationJSON(-3), "-3"},
        {AutomationJSON("é\n\""), "\"é\\n\\\"\""},
        {AutomationJSON("bad \xff byte"), "\"bad \xEF\xBF\xBD byte\""},  // replaced, never dropped
        {AutomationJSON::array({1, AutomationJSON(nan)}), "null"},
        {AutomationJSON(std::numeric_limits<double>::infinity()), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.value.encodedData(), c.compact);
    // The pretty form uses the same key order, with two spaces per level.
    EXPECT_EQ(AutomationJSON::object({{"b", 1}, {"a", AutomationJSON::array({true})}}).encodedString(true),
              "{\n  \"a\": [\n    true\n  ],\n  \"b\": 1\n}");
}

TEST(AutomationJSONTest, CompactFormIsTheLibrarysOwnByteForByte) {
    // Chosen where two encoders easily drift apart: shortest digits and exponents of doubles, the
    // sign of -0.0, the ".0" of whole doubles, and control characters. The broken UTF-8 strings
    // (cut sequences, an encoded surrogate, an overlong form) check that the same number of
    // replacement characters comes out.
    const std::vector<AutomationJSON> values{
        AutomationJSON(),
        AutomationJSON(false),
        AutomationJSON(std::numeric_limits<std::int64_t>::min()),
        AutomationJSON(std::numeric_limits<std::int64_t>::max()),
        AutomationJSON(0.1),
        AutomationJSON(-0.0),
        AutomationJSON(1.0),
        AutomationJSON(1e20),
        AutomationJSON(123456789.125e-300),
        AutomationJSON(""),
        AutomationJSON("ctl \x01\x1f\x7f tab\t back\\slash /"),
        AutomationJSON("emoji \xF0\x9F\x98\x80 and é"),
        AutomationJSON("cut \xc3"),
        AutomationJSON("cut \xe2\x82 mid"),
        AutomationJSON("\xed\xa0\x80 surrogate, \xc0\xaf overlong"),
        AutomationJSON::array({}),
        AutomationJSON::object({}),
        AutomationJSON::object({{"k\"ey\n", AutomationJSON::array({1, "x", AutomationJSON::object({{"é", nullptr}})})}, {"", 2.5}}),
    };
    for (const auto& value : values) EXPECT_EQ(value.encodedData(), dumpJSON(value.toNlohmann())) << dumpJSON(value.toNlohmann());
}

TEST(AutomationJSONTest, RoundTripsThroughNlohmann) {
    const auto value = AutomationJSON::decode(R"({"a":[1,2.5,"s",null,false],"b":{"c":{}}})");
    // Since 1 and 1.0 are unequal, this also fails if an integer comes back as a double.
    EXPECT_EQ(AutomationJSON::fromNlohmann(value.toNlohmann()), value);
    EXPECT_EQ(AutomationJSON::decode(value.encodedData()), value);
}

}  // namespace
