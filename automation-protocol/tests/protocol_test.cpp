/*
 * Pins the wire format of the automation protocol, from its constants and error codes to the JSON
 * of requests, responses and health replies. Encoding is compared with literal bytes, so a change
 * in key order, escaping or the treatment of null fails here. Decoding is tested apart because it
 * accepts more than the encoder writes, such as unknown members and some explicit nulls. The later
 * tests cover answers that are made while they are written: partsOf builds the pieces, streamed
 * drains them, and the result must match the same answer held whole.
 */
#include "automation/protocol.h"

#include <gtest/gtest.h>

#include <limits>

using namespace automation;

namespace {

// The values are spelled out as literals, so changing a constant means changing it here too.
TEST(AutomationProtocolTest, Constants) {
    EXPECT_EQ(AutomationProtocol::version, 1);
    EXPECT_EQ(AutomationProtocol::preferredPort, 47318);
    EXPECT_EQ(AutomationProtocol::healthPath, "/health");
    EXPECT_EQ(AutomationProtocol::callPath, "/v1/call");
    EXPECT_EQ(AutomationProtocol::clientHeader, "X-Brenvik-Client");
    EXPECT_EQ(AutomationProtocol::launchArgument, "--automation-launch");
    EXPECT_EQ(AutomationProtocol::endpointFileName, "automation-server.json");
    EXPECT_EQ(AutomationProtocol::mainAppBundleIdentifier, "com.corvane.CorvaneGuard");
    EXPECT_EQ(AutomationHealth::appName, "Brenvik");
}

TEST(AutomationProtocolTest, ErrorCodesConvertBothWays) {
    // Each row is checked in both directions, so a code and its text have to be changed together.
    const std::vector<std::pair<AutomationError::Code, std::string>> table{
        {AutomationError::Code::unauthorized, "unauthorized"},
        {AutomationError::Code::unknownTool, "unknown_tool"},
        {AutomationError::Code::invalidArguments, "invalid_arguments"},
        {AutomationError::Code::notFound, "not_found"},
        {AutomationError::Code::unavailable, "unavailable"},
        {AutomationError::Code::failed, "failed"},
    };
    for (const auto& [code, text] : table) {
        EXPECT_EQ(wireString(code), text);
        EXPECT_EQ(errorCodeFromWireString(text), code);
    }
    // Matching is case-sensitive, and an unknown or empty text gives no code instead of falling
    // back to failed.
    EXPECT_FALSE(errorCodeFromWireString("Failed"));
    EXPECT_FALSE(errorCodeFromWireString(""));
    // what() carries the message alone, without the code.
    EXPECT_STREQ(AutomationError::notFound("No such rule.").what(), "No such rule.");
}

TEST(AutomationProtocolTest, ResponseGoldenBytes) {
    struct Case {
        AutomationCallResponse response;
        std::string bytes;
    };
    // NaN has no form in JSON, so an answer that holds one cannot be encoded as a success.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Keys come out sorted at each level whatever order they were given in: z before a going in, a
    // before z in the bytes. A slash is not escaped, and a null result is still written as a
    // member. In the repaired texts, EF BF BD is the UTF-8 form of U+FFFD, which takes the place
    // of each bad byte.
    const std::vector<Case> cases{
        {AutomationCallResponse::failure(AutomationError::invalidArguments("Malformed request.")),
         R"({"error":{"code":"invalid_arguments","message":"Malformed request."},"ok":false})"},
        {AutomationCallResponse::success(AutomationJSON::object({{"z", 1}, {"a", AutomationJSON::object({{"y", "a/b"}, {"x", 2.5}})}}), "Done."),
         R"({"ok":true,"result":{"a":{"x":2.5,"y":"a/b"},"z":1},"text":"Done."})"},
        {AutomationCallResponse::success(AutomationJSON(), "t"), R"({"ok":true,"result":null,"text":"t"})"},
        {AutomationCallResponse::success(AutomationJSON::array({AutomationJSON(nan)}), "t"), R"({"ok":false})"},
        // Text that is not UTF-8 is repaired, never turned into the bare failure body.
        {AutomationCallResponse::success(AutomationJSON("caf\xe9"), "na\xffme"),
         "{\"ok\":true,\"result\":\"caf\xEF\xBF\xBD\",\"text\":\"na\xEF\xBF\xBDme\"}"},
        {AutomationCallResponse::failure(AutomationError(AutomationError::Code::unauthorized, "bad \xc3")),
         "{\"error\":{\"code\":\"unauthorized\",\"message\":\"bad \xEF\xBF\xBD\"},\"ok\":false}"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.response.encodedData(), c.bytes);
}

TEST(AutomationProtocolTest, ResponseDecoding) {
    // A null result on the wire decodes to no result at all, while the text beside it is kept.
    auto nullResult = AutomationCallResponse::decode(R"({"ok":true,"result":null,"text":"t"})");
    EXPECT_FALSE(nullResult.result);
    EXPECT_EQ(nullResult.text, "t");

    // Only ok is required. A failure may come without an error, so a caller has to check that
    // error is there before using it.
    auto bare = AutomationCallResponse::decode(R"({"ok":false,"extra":1})");
    EXPECT_FALSE(bare.ok);
    EXPECT_FALSE(bare.error);

    auto failure = AutomationCallResponse::decode(R"({"ok":false,"error":{"code":"not_found","message":"m"}})");
    EXPECT_EQ(failure.error, AutomationError::notFound("m"));

    // Each body breaks one rule: an unknown error code, ok of the wrong type, ok missing, text
    // that is not a string, an error without its message, and a top level that is not an object.
    for (const char* bad : {R"({"ok":false,"error":{"code":"nope","message":"m"}})", R"({"ok":"yes"})", R"({})",
                            R"({"ok":true,"text":3})", R"({"ok":false,"error":{"code":"failed"}})", "[]"}) {
        EXPECT_THROW(AutomationCallResponse::decode(bad), JSONDecodingError) << bad;
    }
    const auto original = AutomationCallResponse::success(AutomationJSON::object({{"n", 1}}), "x");
    EXPECT_EQ(AutomationCallResponse::decode(original.encodedData()), original);
}

TEST(AutomationProtocolTest, RequestDecoding) {
    struct Case {
        const char* body;
        // When this is false, decode has to throw and the two fields below are not looked at.
        bool decodes;
        std::optional<std::string> client;
        AutomationJSON arguments;
    };
    // The arguments member must be present but may hold null or an array as well as an object. A
    // missing client and a null client both decode to nullopt, while a client of another type is
    // refused.
    const std::vector<Case> cases{
        {R"({"tool":"get_status","arguments":{}})", true, std::nullopt, AutomationJSON(AutomationJSON::Object{})},
        {R"({"tool":"get_status","arguments":{},"client":null})", true, std::nullopt, AutomationJSON(AutomationJSON::Object{})},
        {R"({"tool":"get_status","arguments":null,"client":"cli"})", true, "cli", AutomationJSON()},
        {R"({"client":"cli","arguments":[1],"tool":"x","other":true})", true, "cli", AutomationJSON::array({1})},
        {R"({"tool":"get_status"})", false, std::nullopt, {}},
        {R"({"tool":7,"arguments":{}})", false, std::nullopt, {}},
        {R"({"tool":"x","arguments":{},"client":5})", false, std::nullopt, {}},
        {R"("tool")", false, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        if (!c.decodes) {
            EXPECT_THROW(AutomationCallRequest::decode(c.body), JSONDecodingError) << c.body;
            continue;
        }
        const auto request = AutomationCallRequest::decode(c.body);
        EXPECT_EQ(request.client, c.client) << c.body;
        EXPECT_EQ(request.arguments, c.arguments) << c.body;
    }
    const AutomationCallRequest request{"list_apps", AutomationJSON::object({{"limit", 5}}), std::nullopt};
    // An absent client is left out of the bytes, not written as null.
    EXPECT_EQ(request.encodedData(), R"({"arguments":{"limit":5},"tool":"list_apps"})");
    EXPECT_EQ(AutomationCallRequest::decode(request.encodedData()), request);
}

TEST(AutomationProtocolTest, HealthReply) {
    EXPECT_EQ(AutomationHealth(std::nullopt).encodedData(), R"({"app":"Brenvik","ok":true,"protocolVersion":1})");
    EXPECT_EQ(AutomationHealth("1.4/2").encodedData(),
              R"({"app":"Brenvik","ok":true,"protocolVersion":1,"version":"1.4/2"})");
    // A null version reads the same as a missing one, although the encoder leaves the member out.
    // The protocol version has no such default, and a reply without it is refused.
    EXPECT_EQ(AutomationHealth::decode(R"({"ok":true,"app":"Brenvik","protocolVersion":1,"version":null})"),
              AutomationHealth(std::nullopt));
    EXPECT_THROW(AutomationHealth::decode(R"({"ok":true,"app":"Brenvik"})"), JSONDecodingError);
}

}  // namespace

namespace {

// Parts whose arrays give element i as {"n": i} and whose lines are the given texts.
AutomationAnswerParts partsOf(AutomationJSON::Object members, std::map<std::string, std::size_t> arrays,
                              std::vector<std::string> lines) {
    AutomationAnswerParts parts;
    parts.members = std::move(members);
    for (const auto& array : arrays) {
        // The closure below needs its own copy of the key, because array refers into a parameter
        // that is gone once this function returns.
        const std::string key = array.first;
        // The name under "of" keeps elements of different arrays apart: element 1 of rules is
        // {"n":1,"of":"rules"}.
        parts.arrays[key] = {array.second, [key](std::size_t i) {
                                 return AutomationJSON::object({{"n", static_cast<std::int64_t>(i)}, {"of", key}});
                             }};
    }
    parts.lineCount = lines.size();
    // Captures the lines by value, since the parts are read after this function has returned.
    parts.line = [lines](std::size_t i) { return lines[i]; };
    return parts;
}

// Everything a stream gives, in pieces of at least minimum bytes.
std::string streamed(const AutomationCallResponse& response, std::size_t minimum, std::size_t* counted = nullptr) {
    AutomationAnswerStream stream(response);
    // The size is asked for before the first piece, as a sender must do to declare the length
    // ahead of the body.
    if (counted) *counted = stream.size();
    std::string bytes;
    // The condition does all the work: next appends to bytes and returns false once nothing is
    // left.
    while (stream.next(bytes, minimum)) {
    }
    return bytes;
}

}  // namespace

// An answer made while it is written gives the bytes of the same answer held whole, in pieces of
// any size, and counts them exactly beforehand.
TEST(AutomationAnswerStreamTest, GivesTheBytesOfTheWholeAnswer) {
    struct Case {
        std::string name;
        AutomationAnswerParts parts;
    };
    std::vector<Case> cases;
    cases.push_back({"nothing", partsOf({}, {}, {})});
    cases.push_back({"held members only", partsOf({{"b", 1}, {"a", "x"}}, {}, {"one line"})});
    cases.push_back({"empty arrays", partsOf({{"count", 0}}, {{"added", 0}, {"removed", 0}}, {"Nothing."})});
    // The made keys sort in between the held ones, so the stream has to switch source at each
    // step: a, b_rules, m, n_rules, z.
    cases.push_back({"made arrays between held members",
                     partsOf({{"a", true}, {"m", AutomationJSON::object({{"inner", 2}})}, {"z", nullptr}},
                             {{"b_rules", 3}, {"n_rules", 1000}}, {"Head.", "  ✗ one", "  ✓ two"})});
    // Both sources offer rules here. The test asks only that the stream and the whole answer
    // settle it alike.
    cases.push_back({"a made array in the place of a held member", partsOf({{"rules", "held"}, {"total", 2}}, {{"rules", 2}}, {})});
    // The last two lines put a lone lead byte at the end of one line and a lone continuation byte
    // at the start of the next. The newline between them keeps the two from joining into one
    // character.
    cases.push_back({"lines that need escapes",
                     partsOf({}, {{"r", 2}}, {"quote \" and \\ back", "tab\tand \x01", "bidi \u202e", "", "broken \xe2", "\xa0 lead"})});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto response = AutomationCallResponse::success(std::move(c.parts));
        const std::string whole = response.materialized().encodedData();
        EXPECT_EQ(response.encodedData(), whole);
        // A minimum of 1 allows a break at the most points, while 1 << 30 is larger than any
        // answer here and so asks for everything at once.
        for (const std::size_t minimum : {std::size_t(1), std::size_t(7), std::size_t(4096), std::size_t(1) << 30}) {
            std::size_t counted = 0;
            EXPECT_EQ(streamed(response, minimum, &counted), whole) << minimum;
            EXPECT_EQ(counted, whole.size());
        }
    }
    // A value that cannot be written makes the whole answer the bare failure, as held whole.
    AutomationAnswerParts infinite = partsOf({}, {}, {});
    // Element 0 can be written and element 1 is infinity. Even with a minimum of 1, the stream has
    // to find this out before it gives its first byte, or the start of a success would already be
    // out.
    infinite.arrays["values"] = {2, [](std::size_t i) { return AutomationJSON(i == 0 ? 1.0 : 1.0 / 0.0); }};
    EXPECT_EQ(streamed(AutomationCallResponse::success(std::move(infinite)), 1), R"({"ok":false})");
    // An answer without parts passes through as it is encoded.
    const auto plain = AutomationCallResponse::success(AutomationJSON::object({{"a", 1}}), "text");
    EXPECT_EQ(streamed(plain, 1), plain.encodedData());
    const auto failure = AutomationCallResponse::failure(AutomationError::notFound("No rule."));
    EXPECT_EQ(streamed(failure, 3), failure.encodedData());
}

TEST(AutomationAnswerStreamTest, MaterializedAnswersHoldThePartsAsValues) {
    const auto response = AutomationCallResponse::success(partsOf({{"total", 2}}, {{"rules", 2}}, {"Two rules:", "  a", "  b"}));
    // Before materializing, the values live in parts and result stays empty; afterwards it is the
    // other way round.
    EXPECT_FALSE(response.result);
    const auto whole = response.materialized();
    EXPECT_FALSE(whole.parts);
    // Asserted, not just expected, because the lines below dereference both.
    ASSERT_TRUE(whole.result && whole.text);
    // Lines are joined with a newline between them and none after the last.
    EXPECT_EQ(*whole.text, "Two rules:\n  a\n  b");
    EXPECT_EQ(*whole.result->find("total"), AutomationJSON(2));
    ASSERT_EQ(whole.result->find("rules")->arrayValue()->size(), 2u);
    EXPECT_EQ(*whole.result->find("rules")->arrayValue()->back().find("n"), AutomationJSON(1));
    EXPECT_EQ(AutomationCallResponse::decode(response.encodedData()), whole);
}
