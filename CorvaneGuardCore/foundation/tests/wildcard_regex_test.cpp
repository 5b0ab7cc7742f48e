/*
 * Checks WildcardRegex, which matches whole texts against patterns where a star stands for a run
 * of characters and a question mark for one, neither crossing a line break. Tables of cases fix
 * the meaning, including letter case, text beyond ASCII and invalid bytes. A slow but simple
 * second matcher then judges thousands of random cases, and a last test counts steps to show that
 * the work grows linearly with the text.
 */
#include "foundation/wildcard_regex.h"

#include <gtest/gtest.h>

#include <random>

using cg::WildcardRegex;

namespace {
bool matches(const std::string& pattern, const std::string& text, bool caseInsensitive = true) {
    auto regex = WildcardRegex::create(pattern, caseInsensitive);
    EXPECT_TRUE(regex) << pattern;
    // The expectation above does not stop the test, so a refused pattern must give false here
    // rather than be dereferenced.
    return regex && regex->isMatch(text);
}

// Plain dynamic programming over ASCII, the meaning the matcher must have.
bool reference(const std::string& p, const std::string& t, bool caseInsensitive) {
    // The cast matters because std::tolower is undefined for negative values, which a plain char
    // can hold.
    auto lower = [&](char c) { return caseInsensitive ? static_cast<char>(std::tolower(static_cast<unsigned char>(c))) : c; };
    auto breaks = [](char c) { return c == '\n' || c == '\r'; };
    // dp[i][j] says whether the pattern from i on matches the text from j on. A cell needs those
    // at i + 1 or j + 1, so both loops run backwards, and the extra row and column stand for an
    // exhausted pattern or text.
    std::vector<std::vector<char>> dp(p.size() + 1, std::vector<char>(t.size() + 1, 0));
    dp[p.size()][t.size()] = 1;
    for (std::size_t i = p.size(); i-- > 0;) {
        for (std::size_t j = t.size() + 1; j-- > 0;) {
            bool have = j < t.size();
            if (p[i] == '*') {
                // A star either ends here (i + 1) or takes one more character and stays (j + 1).
                // For "*b" against "ab" it takes the "a", ends before the "b", and the rest
                // matches.
                dp[i][j] = dp[i + 1][j] || (have && !breaks(t[j]) && dp[i][j + 1]);
            } else if (p[i] == '?') {
                dp[i][j] = have && !breaks(t[j]) && dp[i + 1][j + 1];
            } else {
                dp[i][j] = have && lower(p[i]) == lower(t[j]) && dp[i + 1][j + 1];
            }
        }
    }
    return dp[0][0];
}
}  // namespace

TEST(WildcardRegex, MatchesWholeTextsWithTheMeaningOfStarAndQuestionMark) {
    struct Case {
        std::string pattern;
        std::string text;
        bool expected;
    };
    // Characters with a meaning in regular expressions stand for themselves, the backslash
    // included: a star after one is still a wildcard. A line break at the end of the text counts
    // too, so "example.com" does not match with one appended. A question mark takes one character,
    // not one byte, as "ä" and "é" show.
    const std::vector<Case> cases = {
        {"*", "", true},
        {"*", "anything at all.example", true},
        {"*", "two\nlines", false},
        {"example.com", "example.com", true},
        {"example.com", "EXAMPLE.com", true},
        {"example.com", "example.co", false},
        {"example.com", "www.example.com", false},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"a?c", "abbc", false},
        {"a?c", "a\nc", false},
        {"*.example.com", "www.example.com", true},
        {"*.example.com", "a.b.example.com", true},
        {"*.example.com", "example.com", false},
        {"*.example.com", "wwwxexample.com", false},
        {"a.b", "axb", false},
        {"a+b", "a+b", true},
        {"a+b", "aab", false},
        {"(x)", "(x)", true},
        {"[ab]", "[ab]", true},
        {"[ab]", "a", false},
        {"a|b", "a|b", true},
        {"a|b", "a", false},
        {"a\\b", "a\\b", true},
        {"a\\*", "a\\anything", true},
        {"^$", "^$", true},
        {"example.com", "example.com\n", false},
        {"*", "example.com\n", false},
        {"*?", "", false},
        {"**a**", "bab", true},
        {"ab*cd", "abxxcd", true},
        {"ab*cd", "abxxcdx", false},
        {"ÄRGER.de", "ärger.DE", true},
        {"?.de", "ä.de", true},
        {"caf?", "café", true},
    };
    for (const auto& c : cases) EXPECT_EQ(matches(c.pattern, c.text), c.expected) << c.pattern << " ~ " << c.text;
}

TEST(WildcardRegex, LetterCaseCountsOnlyWhenAsked) {
    EXPECT_TRUE(matches("Example.*", "eXAMPLE.org", true));
    EXPECT_FALSE(matches("Example.*", "eXAMPLE.org", false));
    EXPECT_TRUE(matches("Example.*", "Example.org", false));
}

TEST(WildcardRegex, KeepsThePatternAndRefusesInvalidText) {
    auto regex = WildcardRegex::create("*.Example.COM", true);
    ASSERT_TRUE(regex);
    EXPECT_EQ(regex->pattern(), "*.Example.COM");
    // The byte 0xff cannot occur in UTF-8, so a pattern with it is refused; a text with it is
    // still matched.
    EXPECT_FALSE(WildcardRegex::create("bad\xff", true));
    // Invalid bytes in a text are one character each and never crash.
    EXPECT_TRUE(matches("a?b", "a\xff" "b"));
}

TEST(WildcardRegex, IsWildcard) {
    struct Case {
        std::string text;
        bool expected;
    };
    for (const auto& c : std::vector<Case>{{"", false},
                                           {"example.com", false},
                                           {"*.example.com", true},
                                           {"/usr/bin/cu?l", true},
                                           {"10.0.0.*", true},
                                           {"fe80::1", false}}) {
        // Only a star or a question mark makes a wildcard; dots, slashes and colons do not.
        EXPECT_EQ(WildcardRegex::isWildcard(c.text), c.expected) << c.text;
    }
}

TEST(WildcardRegex, AgreesWithAPlainReferenceOnRandomCases) {
    // The fixed seed gives the same cases in each run, so a failure can be repeated.
    std::mt19937 random(20240601);
    // The few letters make matches frequent, and both alphabets include the line break and both
    // cases of "a". Patterns have up to 7 characters and texts up to 9, including empty ones.
    const std::string patternAlphabet = "ab*?\n.A";
    const std::string textAlphabet = "abA\n.";
    for (int n = 0; n < 20000; ++n) {
        std::string pattern, text;
        for (int i = random() % 8; i > 0; --i) pattern += patternAlphabet[random() % patternAlphabet.size()];
        for (int i = random() % 10; i > 0; --i) text += textAlphabet[random() % textAlphabet.size()];
        bool insensitive = random() % 2;
        auto regex = WildcardRegex::create(pattern, insensitive);
        ASSERT_TRUE(regex);
        ASSERT_EQ(regex->isMatch(text), reference(pattern, text, insensitive))
            << "pattern '" << pattern << "' text '" << text << "' insensitive " << insensitive;
    }
}

// A backtracking engine needs time polynomial in the text for this pattern; the matcher's work
// grows linearly.
TEST(WildcardRegex, ManyStarsAgainstALongTextStayLinear) {
    auto regex = WildcardRegex::create("*a*a*a*a*a*b", true);
    ASSERT_TRUE(regex);
    std::size_t steps4k = 0;
    std::size_t steps8k = 0;
    EXPECT_FALSE(regex->isMatch(std::string(4096, 'a'), steps4k));
    EXPECT_FALSE(regex->isMatch(std::string(8192, 'a'), steps8k));
    // At most four steps for each character. Below, twice the text may cost at most twice the
    // steps, with 64 to spare for work that does not depend on the length.
    EXPECT_LE(steps4k, 4u * 4096);
    EXPECT_LE(steps8k, 2 * steps4k + 64);
    // With a "b" at the end the same pattern matches, so the refusals above come from the missing
    // "b" and not from giving up early.
    EXPECT_TRUE(regex->isMatch(std::string(4096, 'a') + "b"));
}
