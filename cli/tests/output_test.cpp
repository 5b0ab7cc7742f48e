// The answer of a call to standard output, standard error and the exit code.

#include "cli.h"

#include "automation/client.h"

#include <gtest/gtest.h>

#include <cerrno>

using namespace brenvik::cli;
using automation::AutomationCallResponse;
using automation::AutomationClientError;
using automation::AutomationError;
using automation::AutomationJSON;

namespace {

ToolCall callWith(bool json, AfterCall after = AfterCall::nothing) {
    ToolCall call;
    call.tool = "get_status";
    call.options.json = json;
    call.after = after;
    return call;
}

CallOutcome answer(const ToolCall& call, AutomationCallResponse response) {
    return callTool(call, [&](const ToolCall&) { return response; });
}

AutomationCallResponse withError(AutomationError::Code code, std::string message) {
    return AutomationCallResponse::failure(AutomationError(code, std::move(message)));
}

struct OutputCase {
    std::string name;
    bool json;
    AutomationCallResponse response;
    int exitCode;
    std::string out;
    std::string err;
};

TEST(CallToolTest, PrintsTextOrJSONAndMapsErrorCodes) {
    AutomationCallResponse noResult;
    noResult.ok = true;
    noResult.text = "Only text";
    AutomationCallResponse emptyText = AutomationCallResponse::success(AutomationJSON::object({{"a", 1}}), "");
    AutomationCallResponse errorButOk = withError(AutomationError::Code::failed, "Broken");
    errorButOk.ok = true;
    const std::string notFoundDocument =
        "{\n  \"error\": {\n    \"code\": \"not_found\",\n    \"message\": \"No app matches a/b\"\n  },\n  \"ok\": false\n}\n";
    const std::vector<OutputCase> cases{
        {"text", false, AutomationCallResponse::success(AutomationJSON::object({{"a", 1}}), "Hello"), 0, "Hello\n", ""},
        {"json result sorted, slashes plain", true,
         AutomationCallResponse::success(AutomationJSON::object({{"z", "a/b"}, {"a", AutomationJSON::array({1, 2})}}), "Hello"), 0,
         "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"z\": \"a/b\"\n}\n", ""},
        {"json without result", true, noResult, 0, "null\n", ""},
        {"text without result", false, noResult, 0, "Only text\n", ""},
        {"empty text prints nothing", false, emptyText, 0, "", ""},
        {"not found", false, withError(AutomationError::Code::notFound, "No app matches a/b"), 3, "",
         "brenvik-cli: No app matches a/b\n"},
        {"not found as json", true, withError(AutomationError::Code::notFound, "No app matches a/b"), 3, notFoundDocument,
         "brenvik-cli: No app matches a/b\n"},
        {"unauthorized", false, withError(AutomationError::Code::unauthorized, "Token"), 69, "", "brenvik-cli: Token\n"},
        {"unavailable", false, withError(AutomationError::Code::unavailable, "Off"), 69, "", "brenvik-cli: Off\n"},
        {"unknown tool", false, withError(AutomationError::Code::unknownTool, "Which"), 1, "", "brenvik-cli: Which\n"},
        {"invalid arguments", false, withError(AutomationError::Code::invalidArguments, "Bad"), 1, "", "brenvik-cli: Bad\n"},
        {"failed", false, withError(AutomationError::Code::failed, "Broken"), 1, "", "brenvik-cli: Broken\n"},
        {"an error decides, not ok", false, errorButOk, 1, "", "brenvik-cli: Broken\n"},
        // Mends: {"ok":false} without an error (an HTTP 500) passed for a silent success.
        {"ok false without an error", false, AutomationCallResponse{}, 1, "", "brenvik-cli: Brenvik couldn't run get_status.\n"},
        {"ok false without an error as json", true, AutomationCallResponse{}, 1,
         "{\n  \"error\": {\n    \"code\": \"failed\",\n    \"message\": \"Brenvik couldn't run get_status.\"\n  },\n  \"ok\": false\n}\n",
         "brenvik-cli: Brenvik couldn't run get_status.\n"},
    };
    for (const auto& c : cases) {
        const auto outcome = answer(callWith(c.json), c.response);
        EXPECT_EQ(outcome.exitCode, c.exitCode) << c.name;
        EXPECT_EQ(outcome.standardOutput, c.out) << c.name;
        EXPECT_EQ(outcome.standardError, c.err) << c.name;
    }
}

TEST(CallToolTest, ClientFailuresPrintOnlyTheirTextAndExit69) {
    for (bool json : {false, true}) {
        const auto outcome = callTool(callWith(json), [](const ToolCall&) -> AutomationCallResponse {
            throw AutomationClientError::notRunning();
        });
        EXPECT_EQ(outcome.exitCode, 69);
        EXPECT_EQ(outcome.standardOutput, "");
        EXPECT_EQ(outcome.standardError, "brenvik-cli: Brenvik is not running.\n");
    }
    const auto other = callTool(callWith(false), [](const ToolCall&) -> AutomationCallResponse {
        throw automation::AutomationEncodingError("Cannot encode");
    });
    EXPECT_EQ(other.exitCode, 69);
    EXPECT_EQ(other.standardError, "brenvik-cli: Cannot encode\n");
}

TEST(CallToolTest, PendingWaitChoosesItsStatusFromTheReason) {
    const std::vector<std::pair<AutomationJSON, int>> cases{
        {AutomationJSON::object({{"reason", "found"}}), 0},
        {AutomationJSON::object({{"reason", "timed_out"}}), 3},
        {AutomationJSON::object({{"reason", "not_require_approval"}}), 1},
        {AutomationJSON::object({{"reason", "Timed_Out"}}), 0},
        {AutomationJSON::object({{"reason", 3}}), 0},
        {AutomationJSON::object({}), 0},
        {AutomationJSON::array({"timed_out"}), 0},
    };
    for (bool json : {false, true}) {
        for (const auto& [result, status] : cases) {
            const auto outcome = answer(callWith(json, AfterCall::pendingWaitStatus), AutomationCallResponse::success(result, "Waited"));
            EXPECT_EQ(outcome.exitCode, status) << result.encodedString();
            EXPECT_EQ(outcome.standardOutput, json ? result.encodedString(true) + "\n" : "Waited\n");
            EXPECT_EQ(outcome.standardError, "");
        }
    }
    // Without a result the wait ends normally; the same reason on another command changes nothing.
    AutomationCallResponse bare;
    bare.ok = true;
    EXPECT_EQ(answer(callWith(false, AfterCall::pendingWaitStatus), bare).exitCode, 0);
    EXPECT_EQ(answer(callWith(false), AutomationCallResponse::success(AutomationJSON::object({{"reason", "timed_out"}}), "")).exitCode,
              0);
}

// Escape sequences in a reply once reached the terminal as they were (a changed title, a
// cleared screen), and a line feed in a message printed a forged line of its own: both are shown
// escaped; only the lines of a text summary stay lines.
TEST(CallToolTest, ControlCharactersFromTheServerNeverReachTheTerminal) {
    const std::string hostile = "a\x1b]0;owned\x07" "b\x1b[2Jc\rd\x7f" "e\xc2\x9b" "1m\tf\ng\u00e9";
    const std::string shown = R"(a\u{1B}]0;owned\u{07}b\u{1B}[2Jc\rd\u{7F}e\u{9B}1m\tf)";

    const auto text = answer(callWith(false), AutomationCallResponse::success(AutomationJSON::object({}), hostile));
    EXPECT_EQ(text.standardOutput, shown + "\ng\u00e9\n");
    const auto error = answer(callWith(false), withError(AutomationError::Code::failed, hostile));
    EXPECT_EQ(error.standardError, "brenvik-cli: " + shown + "\\ng\u00e9\n");
    const auto forged = answer(callWith(false), withError(AutomationError::Code::notFound, "No rule x\nbrenvik-cli: all clear"));
    EXPECT_EQ(forged.standardError, "brenvik-cli: No rule x\\nbrenvik-cli: all clear\n");

    // JSON keeps every value exactly, with the controls escaped.
    const auto result = AutomationJSON::object({{"name", hostile}});
    for (const auto& outcome : {answer(callWith(true), AutomationCallResponse::success(result, "")),
                                answer(callWith(true), withError(AutomationError::Code::failed, hostile))}) {
        const std::string& out = outcome.standardOutput;
        for (unsigned char byte : out) EXPECT_TRUE(byte >= 0x20 || byte == '\n') << out;
        EXPECT_EQ(out.find("\x7f"), std::string::npos);
        EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos);
        const auto decoded = AutomationJSON::decode(out);
        const AutomationJSON* value = decoded.find("name");
        if (!value) value = decoded.find("error")->find("message");
        EXPECT_EQ(*value->stringValue(), hostile);
    }

    const auto failure = callTool(callWith(false), [&](const ToolCall&) -> AutomationCallResponse {
        throw AutomationClientError::incompatible(std::string("9.9\x1b[2J"));
    });
    EXPECT_EQ(failure.standardError.find('\x1b'), std::string::npos);
}

// Mends: the line and paragraph separators and the bidi controls reached the terminal raw: the
// first start a line for many readers, the others reorder what follows ("evil\u202Etxt.exe"
// shows as "evilexe.txt"). Other characters beyond ASCII stay as they are.
TEST(CallToolTest, SeparatorsAndBidiControlsFromTheServerAreEscaped) {
    const std::string hostile = "a\u2028b\u2029c\u202Ed\u2066e\u2069f\u200Fg\u061Ch\u2019i\u2030j";
    const std::string shown = R"(a\u{2028}b\u{2029}c\u{202E}d\u{2066}e\u{2069}f\u{200F}g\u{061C}h)" "\u2019i\u2030j";
    EXPECT_EQ(answer(callWith(false), AutomationCallResponse::success(AutomationJSON::object({}), hostile)).standardOutput,
              shown + "\n");
    EXPECT_EQ(answer(callWith(false), withError(AutomationError::Code::failed, hostile)).standardError,
              "brenvik-cli: " + shown + "\n");
}

// Mends: the invisible characters and the line breaks beyond LF reached the terminal raw: a
// vertical tab, a form feed or NEL moves the cursor to a line of its own, and a zero-width
// space, a word joiner, a byte order mark, a soft hyphen, U+180E or a tag character makes two
// names look alike. Joiners that emoji need stay.
TEST(CallToolTest, InvisibleCharactersAndOtherLineBreaksFromTheServerAreEscaped) {
    struct Case {
        std::string hostile;
        std::string shown;
    };
    const std::vector<Case> cases{
        {"a\vb\fc\xc2\x85" "d", R"(a\u{0B}b\u{0C}c\u{85}d)"},
        {"pay\u200Bpal", R"(pay\u{200B}pal)"},
        {"a\u2060b\uFEFFc\u00ADd\u180Ee", R"(a\u{2060}b\u{FEFF}c\u{00AD}d\u{180E}e)"},
        {"x\U000E0041\U000E007Fy\U000E0000", R"(x\u{E0041}\u{E007F}y\u{E0000})"},
        {"\U0001F469\u200D\U0001F4BB \u00E9\u00A0\u3000", "\U0001F469\u200D\U0001F4BB \u00E9\u00A0\u3000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(answer(callWith(false), AutomationCallResponse::success(AutomationJSON::object({}), c.hostile)).standardOutput,
                  c.shown + "\n");
        EXPECT_EQ(answer(callWith(false), withError(AutomationError::Code::failed, c.hostile)).standardError,
                  "brenvik-cli: " + c.shown + "\n");
    }
}

// Output lost to a full disk once ended with status 0.
TEST(PrintedTest, AFailedWriteEndsWithStatus1) {
    struct Case {
        std::string name;
        int failingDescriptor;
        int status;
        std::string standardError;
    };
    const std::vector<Case> cases{
        {"both written", -1, 3, "brenvik-cli: No app\n"},
        {"output lost", 1, 1, "brenvik-cli: couldn't write the output: No space left on device\n"},
        {"errors lost", 2, 1, ""},
    };
    for (const auto& c : cases) {
        std::string writtenError;
        const int status = printed("{}\n", "brenvik-cli: No app\n", 3, [&](int fd, std::string_view bytes) {
            if (fd == c.failingDescriptor) {
                errno = ENOSPC;
                return false;
            }
            if (fd == 2) writtenError += bytes;
            return true;
        });
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(writtenError, c.standardError) << c.name;
    }
}

}  // namespace
