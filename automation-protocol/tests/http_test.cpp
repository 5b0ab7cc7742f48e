/*
 * The parser tests feed whole buffers to parse and parseHead and check the verdict: complete,
 * incomplete when more bytes are needed, or invalid with the HTTP status to answer. parseHead
 * judges the request line and headers alone and says where the body starts and how long it is;
 * parse also waits for the body. No state carries over between calls, so a caller must pass the
 * bytes from the start of the request each time. The remaining tests fix the exact bytes of
 * responses and the case-blind lookup of request headers.
 */
#include "automation/http.h"

#include <gtest/gtest.h>

using namespace automation;
namespace Parser = AutomationHTTPParser;
using Kind = Parser::Result::Kind;

namespace {

// Passed as the body limit, which is inclusive: a declared length of 1048576 is accepted and
// 1048577 gets 413.
constexpr std::int64_t mebibyte = 1048576;

// The result is exactly size bytes, without the blank line that ends the head. The fixed start
// takes 19 bytes, so 16384 adds 16365 letters; a size below 19 would wrap the unsigned
// subtraction.
std::string withHeaderBlockOf(std::size_t size) {
    std::string block = "GET / HTTP/1.1\r\nX: ";
    block += std::string(size - block.size(), 'a');
    return block;
}

// When several rules apply, the rows fix which one answers. Transfer-Encoding gives 501 even
// beside a valid Content-Length, and an oversized length gives 413 before any body has come. A
// well-formed but unsupported version such as HTTP/1.9 or HTTP/2.0 gives 505, while HTTP/2,
// HTTP/1.10 and HTTP/1.x are malformed and give 400.
TEST(HTTPParserTest, StatusTable) {
    struct Case {
        std::string name;
        std::string buffer;
        // incomplete is no error: the same bytes may become complete or invalid once more arrive.
        Kind kind;
        // Rows that name no status expect 0, so complete and incomplete results are also checked
        // for carrying none.
        int status = 0;
    };
    // The 16384-byte limit covers the head without its closing blank line, so 16384 bytes plus the
    // 4 of the terminator still parse. Without a terminator, 16384 bytes may yet be completed, but
    // 16385 cannot and get 431 at once. 9223372036854775807 still fits a signed 64-bit length and
    // is merely too large (413); one more does not fit and is malformed (400). A repeated
    // Content-Length passes if the values agree, a repeated Authorization never does. The rows
    // with a NUL give their length, since a plain literal would end at that byte.
    const std::vector<Case> cases{
        {"no terminator, at the limit", std::string(16384, 'a'), Kind::incomplete},
        {"no terminator, past the limit", std::string(16385, 'a'), Kind::invalid, 431},
        {"block of exactly the limit", withHeaderBlockOf(16384) + "\r\n\r\n", Kind::complete},
        {"block over the limit", withHeaderBlockOf(16385) + "\r\n\r\n", Kind::invalid, 431},
        {"two spaces between pieces", "GET  /x   HTTP/1.1 \r\n\r\n", Kind::complete},
        {"two pieces", "GET /\r\n\r\n", Kind::invalid, 400},
        {"four pieces", "GET / x HTTP/1.1\r\n\r\n", Kind::invalid, 400},
        {"tab is no separator", "GET\t/ HTTP/1.1\r\n\r\n", Kind::invalid, 400},
        {"HTTP/2", "GET / HTTP/2\r\n\r\n", Kind::invalid, 400},
        {"lower-case version", "GET / http/1.1\r\n\r\n", Kind::invalid, 400},
        {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", Kind::complete},
        {"HTTP/1.", "GET / HTTP/1.\r\n\r\n", Kind::invalid, 400},
        {"empty request line", "\r\n\r\n", Kind::invalid, 400},
        {"header without colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", Kind::invalid, 400},
        {"transfer-encoding beats length", "POST / HTTP/1.1\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n",
         Kind::invalid, 501},
        {"empty transfer-encoding", "POST / HTTP/1.1\r\nTransfer-Encoding:\r\n\r\n", Kind::invalid, 501},
        {"length -1", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", Kind::invalid, 400},
        {"length 5x", "POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\n", Kind::invalid, 400},
        {"length empty", "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", Kind::invalid, 400},
        {"length sign only", "POST / HTTP/1.1\r\nContent-Length: +\r\n\r\n", Kind::invalid, 400},
        {"length beyond 64 bits", "POST / HTTP/1.1\r\nContent-Length: 9223372036854775808\r\n\r\n", Kind::invalid, 400},
        {"length at the 64-bit limit", "POST / HTTP/1.1\r\nContent-Length: 9223372036854775807\r\n\r\n", Kind::invalid, 413},
        {"length over the body limit, no body yet", "POST / HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", Kind::invalid, 413},
        {"length at the body limit", "POST / HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n", Kind::incomplete},
        {"body still arriving", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabcd", Kind::incomplete},
        // Mends: an indented line was taken as a header of its own, where other readers fold it into
        // the line before (RFC 9112 asks for a refusal).
        {"indented line", "GET / HTTP/1.1\r\n X: 1\r\n\r\n", Kind::invalid, 400},
        {"lone LF stays in its line", "GET / HTTP/1.1\nHost: x\r\n\r\n", Kind::invalid, 400},
        // Mends: framing two parsers could read differently was accepted (two different lengths,
        // the last winning; a signed length; any "HTTP/1.x"). RFC 9112 asks a server to refuse it.
        {"two different lengths", "POST / HTTP/1.1\r\nContent-Length: 2\r\ncontent-length: 36\r\n\r\n" + std::string(36, 'a'),
         Kind::invalid, 400},
        {"the same length twice", "POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nab", Kind::complete},
        {"length with a plus sign", "POST / HTTP/1.1\r\nContent-Length: +36\r\n\r\n" + std::string(36, 'a'), Kind::invalid, 400},
        {"length -0", "POST / HTTP/1.1\r\nContent-Length: -0\r\n\r\n", Kind::invalid, 400},
        {"length list", "POST / HTTP/1.1\r\nContent-Length: 2, 2\r\n\r\nab", Kind::invalid, 400},
        {"HTTP/1.9", "GET / HTTP/1.9\r\n\r\n", Kind::invalid, 505},
        {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", Kind::invalid, 505},
        {"HTTP/1.10", "GET / HTTP/1.10\r\n\r\n", Kind::invalid, 400},
        {"HTTP/1.x", "GET / HTTP/1.x\r\n\r\n", Kind::invalid, 400},
        {"HTTP/1.1", "GET / HTTP/1.1\r\n\r\n", Kind::complete},
        // Mends: bytes no header may hold were answered 431 (headers too large, which they were
        // not) or, a NUL, taken into the value; two credentials let the last one win.
        {"block not UTF-8", "GET / HTTP/1.1\r\nX: \xc3\x28\r\n\r\n", Kind::invalid, 400},
        {"overlong UTF-8", "GET / HTTP/1.1\r\nX: \xc0\xaf\r\n\r\n", Kind::invalid, 400},
        {"NUL in a value", std::string("GET / HTTP/1.1\r\nOrigin: a\0b\r\n\r\n", 31), Kind::invalid, 400},
        {"NUL in a name", std::string("GET / HTTP/1.1\r\nX\0: 1\r\n\r\n", 25), Kind::invalid, 400},
        {"two credentials", "POST / HTTP/1.1\r\nAuthorization: Bearer a\r\nauthorization: Bearer b\r\n\r\n", Kind::invalid, 400},
        {"the same credential twice", "POST / HTTP/1.1\r\nAuthorization: Bearer a\r\nAuthorization: Bearer a\r\n\r\n",
         Kind::invalid, 400},
        // Mends: controls in a value and a space in a name were accepted (200), so a reader that
        // ends a line at a bare CR, or keeps the name's space, saw other headers than were judged.
        {"bare CR in a value", "GET / HTTP/1.1\r\nX: a\rAuthorization: Bearer b\r\n\r\n", Kind::invalid, 400},
        {"ESC in a value", "GET / HTTP/1.1\r\nX: a\x1b[2J\r\n\r\n", Kind::invalid, 400},
        {"DEL in a value", "GET / HTTP/1.1\r\nX: a\x7f\r\n\r\n", Kind::invalid, 400},
        {"vertical tab in a value", "GET / HTTP/1.1\r\nX: a\x0bb\r\n\r\n", Kind::invalid, 400},
        {"tab in a value", "GET / HTTP/1.1\r\nX: a\tb\r\n\r\n", Kind::complete},
        {"UTF-8 in a value", "GET / HTTP/1.1\r\nX: caf\xc3\xa9\r\n\r\n", Kind::complete},
        {"space in a name", "GET / HTTP/1.1\r\nContent Length: 2\r\n\r\n", Kind::invalid, 400},
        {"space before the colon", "GET / HTTP/1.1\r\nHost : 127.0.0.1\r\n\r\n", Kind::invalid, 400},
        {"tab before the colon", "GET / HTTP/1.1\r\nHost\t: 127.0.0.1\r\n\r\n", Kind::invalid, 400},
        {"Unicode space before a name", "GET / HTTP/1.1\r\n\xe2\x80\x83Name: x\r\n\r\n", Kind::invalid, 400},
        {"empty name", "GET / HTTP/1.1\r\n: x\r\n\r\n", Kind::invalid, 400},
        {"separator in a name", "GET / HTTP/1.1\r\nX(y): 1\r\n\r\n", Kind::invalid, 400},
        {"every token character in a name", "GET / HTTP/1.1\r\nA-z0!#$%&'*+.^_`|~9: 1\r\n\r\n", Kind::complete},
    };
    for (const auto& c : cases) {
        // The trace adds the row's name to a failure of either check below, which would otherwise
        // show only two values.
        SCOPED_TRACE(c.name);
        const auto result = Parser::parse(c.buffer, mebibyte);
        EXPECT_EQ(result.kind, c.kind);
        EXPECT_EQ(result.status, c.status);
    }
}

// The head is judged before any body byte: a request is refused without reading its body.
TEST(HTTPParserTest, HeadIsCompleteBeforeTheBody) {
    const std::string head = "POST /v1/call HTTP/1.1\r\nAuthorization: Bearer x\r\nContent-Length: 1000\r\n\r\n";
    // Only 3 of the 1000 declared body bytes are present. parseHead still completes and leaves
    // body empty, while parse on the same buffer reports incomplete.
    auto result = Parser::parseHead(head + "abc", mebibyte);
    ASSERT_EQ(result.kind, Kind::complete);
    EXPECT_EQ(result.request.header("authorization"), "Bearer x");
    EXPECT_EQ(result.request.body, "");
    EXPECT_EQ(result.bodyLength, 1000);
    // bodyStart is an offset into the buffer, pointing at the first byte after the blank line.
    EXPECT_EQ(result.bodyStart, head.size());
    EXPECT_EQ(Parser::parse(head + "abc", mebibyte).kind, Kind::incomplete);
    // Without its last two bytes the head ends in a single CRLF, which closes a header line but
    // not the head.
    EXPECT_EQ(Parser::parseHead(head.substr(0, head.size() - 2), mebibyte).kind, Kind::incomplete);
    // The declared length alone brings the 413, so a caller can refuse before it reads the body.
    EXPECT_EQ(Parser::parseHead("POST / HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", mebibyte).status, 413);
}

TEST(HTTPParserTest, CompleteRequests) {
    // One request covers the normalising steps: the method becomes upper case, the query is cut
    // from the path, blanks around a value go, and header names match in any case.
    auto result = Parser::parse("post /v1/call?x=1 HTTP/1.0\r\nHost:   127.0.0.1:47318  \r\nX-Brenvik-Client: cli\r\n"
                                "content-length: 5\r\n\r\nhello",
                                mebibyte);
    ASSERT_EQ(result.kind, Kind::complete);
    EXPECT_EQ(result.request.method, "POST");
    EXPECT_EQ(result.request.path, "/v1/call");
    EXPECT_EQ(result.request.header("HOST"), "127.0.0.1:47318");
    EXPECT_EQ(result.request.header("x-brenvik-client"), "cli");
    EXPECT_EQ(result.request.body, "hello");

    // An ordinary repeated header is not refused: names are folded to lower case first, so both
    // lines share one key and the later value stays.
    result = Parser::parse("GET /h HTTP/1.1\r\nX-Token: first\r\nx-token: second\r\n\r\n", mebibyte);
    EXPECT_EQ(result.request.headers, (decltype(result.request.headers){{"x-token", "second"}}));

    result = Parser::parse("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789AB", mebibyte);
    EXPECT_EQ(result.request.body, "0123456789");  // what follows is ignored

    // A target that starts with its query leaves an empty path, not "/", so code that picks a
    // route by path has to expect that.
    result = Parser::parse("GET ?q HTTP/1.1\r\n\r\n", mebibyte);
    EXPECT_EQ(result.request.path, "");
    EXPECT_TRUE(result.request.headers.empty());
    EXPECT_TRUE(result.request.body.empty());

    // A header value may hold colons and Unicode spaces are trimmed, line breaks are not.
    result = Parser::parse("GET / HTTP/1.1\r\nName:\t a:b \xc2\xa0\r\n\r\n", mebibyte);
    EXPECT_EQ(result.request.header("name"), "a:b");
}

TEST(HTTPResponseTest, GoldenBytes) {
    // Content-Length counts the body's bytes, 2 for "{}". The fixed header order matters, because
    // the comparison is byte for byte.
    EXPECT_EQ(AutomationHTTPResponse({200, "{}", "application/json"}).serialized(),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nCache-Control: no-store\r\n"
              "Connection: close\r\n\r\n{}");
    // Status and error body are chosen separately: a 413 can carry the general malformed-request
    // error. Its JSON is 80 bytes long, the value in Content-Length.
    EXPECT_EQ(AutomationHTTPResponse::error(413, malformedRequestError()).serialized(),
              "HTTP/1.1 413 Payload Too Large\r\nContent-Type: application/json\r\nContent-Length: 80\r\n"
              "Cache-Control: no-store\r\nConnection: close\r\n\r\n"
              R"({"error":{"code":"invalid_arguments","message":"Malformed request."},"ok":false})");
    // The value passed as nullopt leaves no key in the JSON, not even a null.
    EXPECT_EQ(AutomationHTTPResponse::json(200, AutomationHealth(std::nullopt)).body,
              R"({"app":"Brenvik","ok":true,"protocolVersion":1})");
    // 0.0 / 0.0 is NaN, which JSON cannot express. The response keeps its status 201 and falls
    // back to "{}" instead of throwing.
    const auto unencodable = AutomationHTTPResponse::json(201, AutomationJSON::array({AutomationJSON(0.0 / 0.0)}));
    EXPECT_EQ(unencodable, (AutomationHTTPResponse{201, "{}", "application/json"}));

    // 402 shows the fallback for a status without a phrase of its own, and 500 gets the same
    // "Error".
    const std::vector<std::pair<int, std::string>> phrases{
        {200, "OK"}, {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
        {405, "Method Not Allowed"}, {413, "Payload Too Large"}, {431, "Request Header Fields Too Large"},
        {501, "Not Implemented"}, {503, "Service Unavailable"}, {505, "HTTP Version Not Supported"}, {500, "Error"},
        {402, "Error"}};
    for (const auto& [status, phrase] : phrases) EXPECT_EQ(Parser::reasonPhrase(status), phrase);
}

TEST(HTTPRequestTest, ConstructorLowerCasesNames) {
    // Both the stored names and the name asked for are folded to lower case, so requests built
    // without the parser behave like parsed ones. An absent header gives nullopt, which callers
    // can tell from an empty value.
    const AutomationHTTPRequest request("GET", "/", {{"Origin", "x"}}, "");
    EXPECT_EQ(request.header("origin"), "x");
    EXPECT_EQ(request.header("ORIGIN"), "x");
    EXPECT_EQ(request.header("Host"), std::nullopt);
}

}  // namespace
