/*
 * The guard decisions tested here rest on request headers: whether a request is turned away as a
 * browser's, and whether its bearer token matches the expected one. A third test checks the form
 * of fresh tokens. Requests are built directly through withHeaders, not by the parser, so values
 * reach the guard just as the tables spell them.
 */
#include "automation/guard.h"

#include <gtest/gtest.h>

#include <set>

using namespace automation;
namespace Guard = AutomationRequestGuard;

namespace {

// Method, path and body are fixed, so only the headers can change a verdict.
AutomationHTTPRequest withHeaders(const std::map<std::string, std::string>& headers) {
    return AutomationHTTPRequest("POST", "/v1/call", headers, "");
}

TEST(RequestGuardTest, BrowserRequests) {
    struct Case {
        std::map<std::string, std::string> headers;
        bool rejected;
    };
    const std::vector<Case> cases{
        {{{"Origin", "http://evil.example"}, {"Host", "127.0.0.1"}}, true},
        {{{"Origin", ""}}, true},
        {{}, false},
        {{{"Host", "127.0.0.1"}}, false},
        {{{"Host", "127.0.0.1:47318"}}, false},
        {{{"Host", "localhost"}}, false},
        {{{"Host", "LOCALHOST:47318"}}, false},
        {{{"Host", ":47318"}}, true},
        {{{"Host", "[::1]:47318"}}, true},
        {{{"Host", "127.0.0.2"}}, true},
        {{{"Host", "evil.example"}}, true},
        {{{"Host", "localhost.evil.example"}}, true},
        {{{"Host", ""}}, true},
        {{{"Host", "::"}}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Guard::rejectsBrowserRequest(withHeaders(c.headers)), c.rejected)
            << (c.headers.contains("Host") ? c.headers.at("Host") : "(no host)");
    }
}

TEST(RequestGuardTest, BearerTokens) {
    const std::string token = "abcDEF123";
    struct Case {
        std::optional<std::string> authorization;
        std::optional<std::string> bearer;
        bool authorised;
    };
    // The scheme ignores case but the token does not, and blanks around the token are dropped. One
    // character more or less than the expected token fails, so a matching prefix is not enough.
    const std::vector<Case> cases{
        {"Bearer abcDEF123", "abcDEF123", true},
        {"bEaReR abcDEF123", "abcDEF123", true},
        {"Bearer    abcDEF123 \t", "abcDEF123", true},
        {"Bearer abcdef123", "abcdef123", false},
        {"Bearer abcDEF1234", "abcDEF1234", false},
        {"Bearer abcDEF12", "abcDEF12", false},
        {"Bearer", std::nullopt, false},  // the parser trims "Bearer " to this
        {"Bearer ", "", false},
        {"Basic abcDEF123", std::nullopt, false},
        {"BearerabcDEF123", std::nullopt, false},
        {std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> headers;
        // An absent value leaves the header out altogether, which differs from sending it empty.
        if (c.authorization) headers["Authorization"] = *c.authorization;
        const auto request = withHeaders(headers);
        EXPECT_EQ(request.bearerToken(), c.bearer) << c.authorization.value_or("(none)");
        EXPECT_EQ(Guard::isAuthorized(request, token), c.authorised) << c.authorization.value_or("(none)");
    }
    // An empty expected token must authorise nobody. A plain comparison would accept the first
    // request, whose extracted token is empty too.
    EXPECT_FALSE(Guard::isAuthorized(withHeaders({{"Authorization", "Bearer "}}), ""));
    EXPECT_FALSE(Guard::isAuthorized(withHeaders({{"Authorization", "Bearer x"}}), ""));
}

TEST(RequestGuardTest, TokensAreFreshURLSafeAndFullLength) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string token = Guard::makeToken();
        // 32 bytes take 43 characters in unpadded base64url: 256 bits at 6 per character, rounded
        // up.
        EXPECT_EQ(token.size(), 43u);
        EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
        // insert reports false for a value already in the set, so all 64 tokens must differ.
        EXPECT_TRUE(seen.insert(token).second);
    }
}

}  // namespace
