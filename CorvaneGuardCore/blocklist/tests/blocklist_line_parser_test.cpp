/*
 * Runs single lines through the line parser and compares both the outcome and the entries it
 * reports. Each table row gives a line, the expected outcome and the expected entries; check feeds
 * the rows to parseLine, which collects what the parser passes to its callback. The groups cover
 * hosts lines, plain domains, addresses, comments with foreign syntax, and the length limit. The
 * outcome matters beyond accepted or not: ignored, unsupported and invalid lines are told apart.
 */
#include "blocklist/blocklist_line_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cg {
namespace {

using O = BlocklistLineOutcome;
using S = BlocklistUnsupportedSyntax;

struct Case {
    std::string line;
    BlocklistLineOutcome outcome;
    std::vector<std::string> entries;  // "d:" domain, "i:" address
};

// The callback runs once for each entry, so one hosts line can add several. The bytes are copied
// inside it, and the result does not depend on how long the parser keeps the view valid.
std::vector<std::string> parseLine(BlocklistLineParser& parser, const std::string& line, BlocklistLineOutcome& outcome) {
    std::vector<std::string> entries;
    outcome = parser.parse(line, [&](BlocklistEntryKind kind, std::string_view bytes) {
        entries.push_back((kind == BlocklistEntryKind::domain ? "d:" : "i:") + std::string(bytes));
    });
    return entries;
}

void check(const std::vector<Case>& cases) {
    // One parser serves all rows of a table, so anything left over from one line would show up in
    // the next.
    BlocklistLineParser parser;
    for (const auto& c : cases) {
        BlocklistLineOutcome outcome;
        auto entries = parseLine(parser, c.line, outcome);
        EXPECT_EQ(outcome, c.outcome) << "line: [" << c.line << "]";
        EXPECT_EQ(entries, c.entries) << "line: [" << c.line << "]";
        // Holds for all outcomes: a line is accepted exactly when it yields at least one entry.
        EXPECT_EQ(outcome == O::accepted(), !entries.empty()) << c.line;
    }
}

TEST(BlocklistLineParserTest, HostsFiles) {
    check({
        {"0.0.0.0 ads.example.com tracker.example.net", O::accepted(), {"d:ads.example.com", "d:tracker.example.net"}},
        {"127.0.0.1\tads.example.com\r", O::accepted(), {"d:ads.example.com"}},
        {"::1 ads.example.com", O::accepted(), {"d:ads.example.com"}},
        {"0 ads.example.com", O::accepted(), {"d:ads.example.com"}},
        {"0.0.0.0 localhost", O::ignored(), {}},
        {"127.0.0.1 localhost.localdomain", O::ignored(), {}},
        {"0.0.0.0 0.0.0.0", O::ignored(), {}},
        {"255.255.255.255 broadcasthost", O::ignored(), {}},
        {"fe80::1%lo0 localhost", O::ignored(), {}},
        {"192.168.1.1 router.example.com", O::ignored(), {}},
        {"0.0.0.0 good.example.com *.wild.example.com", O::accepted(), {"d:good.example.com"}},
        {"0.0.0.0 bad-.example.com *.wild.example.com", O::unsupported(S::wildcard), {}},
        {"0.0.0.0 -bad.example.com", O::invalid(), {}},
        {"0.0.0.0 -bad.example.com good.example.com", O::accepted(), {"d:good.example.com"}},
        {"0.0.0.0 9.9.9.9", O::accepted(), {"i:9.9.9.9"}},
        {"0.0.0.0 ads.example.com # trailing note", O::accepted(), {"d:ads.example.com"}},
        {"ads.example.com other.example.com", O::invalid(), {}},
    });
}

TEST(BlocklistLineParserTest, PlainDomainsAndTheirNormalForm) {
    // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253, the longest name allowed. One dot at the end is removed
    // before counting, so the same name with a dot passes, while one more letter makes 254 and
    // fails.
    const std::string name253 = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd');
    // Labels hold 1 to 63 bytes and neither start nor end with a hyphen; underscores are allowed.
    // A single label is refused, and so is a numeric last label. Names outside ASCII must come in
    // their xn-- form. The parser does not skip a byte order mark, so even a comment behind one is
    // invalid.
    check({
        {"Ads.Example.COM.", O::accepted(), {"d:ads.example.com"}},
        {"ads.example.com..", O::invalid(), {}},
        {"localhost", O::invalid(), {}},
        {"example.123", O::invalid(), {}},
        {"1.2.3", O::invalid(), {}},
        {"_dmarc.example.com", O::accepted(), {"d:_dmarc.example.com"}},
        {"a_.b_", O::accepted(), {"d:a_.b_"}},
        {"xn--bcher-kva.example", O::accepted(), {"d:xn--bcher-kva.example"}},
        {"b\xC3\xBC" "cher.example", O::invalid(), {}},
        {"-a.example", O::invalid(), {}},
        {"a-.example", O::invalid(), {}},
        {"a.example-", O::invalid(), {}},
        {"a..example", O::invalid(), {}},
        {".example.com", O::invalid(), {}},
        {".", O::invalid(), {}},
        {std::string(63, 'a') + ".example", O::accepted(), {"d:" + std::string(63, 'a') + ".example"}},
        {std::string(64, 'a') + ".example", O::invalid(), {}},
        {std::string(62, 'a') + "-b.example", O::invalid(), {}},
        {name253, O::accepted(), {"d:" + name253}},
        {name253 + ".", O::accepted(), {"d:" + name253}},
        {name253 + "d", O::invalid(), {}},
        {"example.com/path", O::invalid(), {}},
        {"example.com:443", O::invalid(), {}},
        {"ads.example.com#note", O::accepted(), {"d:ads.example.com"}},
        {"ads.example.com   # note", O::accepted(), {"d:ads.example.com"}},
        {"\xEF\xBB\xBF" "ads.example.com", O::invalid(), {}},
        {"\xEF\xBB\xBF# title", O::invalid(), {}},
    });
}

TEST(BlocklistLineParserTest, AddressesInEverySpelling) {
    check({
        {"1.2.3.4", O::accepted(), {"i:1.2.3.4"}},
        {"2001:DB8:0:0:0:0:0:1", O::accepted(), {"i:2001:db8::1"}},
        {"2001:db8::0001", O::accepted(), {"i:2001:db8::1"}},
        {"::FFFF:1.2.3.4", O::accepted(), {"i:::ffff:1.2.3.4"}},
        {"::ffff:0102:0304", O::accepted(), {"i:::ffff:1.2.3.4"}},
        {"127.0.0.53", O::ignored(), {}},
        {"::1", O::ignored(), {}},
        {"::0", O::ignored(), {}},
        {"0.0.0.0", O::ignored(), {}},
        {"0", O::invalid(), {}},
        {"1.2.3.256", O::invalid(), {}},
        {"10.0.0.0/8", O::unsupported(S::addressRange), {}},
        {"2001:db8::/32", O::unsupported(S::addressRange), {}},
        {"fe80::1%eth0", O::invalid(), {}},
    });
}

// What follows "##" decides: a space or nothing makes it a comment, ".ad-banner" makes it an
// adblock rule. White space before "#" starts a note, so "example.com ##.ad" yields example.com,
// while "example.com##.ad" is adblock. The dnsmasq keywords must be in lower case; "Address=/" is
// merely invalid.
TEST(BlocklistLineParserTest, CommentsBlanksAndForeignSyntax) {
    check({
        {"", O::blank(), {}},
        {"\t \r ", O::blank(), {}},
        {"# comment", O::comment(), {}},
        {"   # indented comment", O::comment(), {}},
        {"#comment", O::comment(), {}},
        {"## comment", O::comment(), {}},
        {"###", O::comment(), {}},
        {"! comment", O::comment(), {}},
        {"##.ad-banner", O::unsupported(S::adblock), {}},
        {"  ##.ad-banner", O::unsupported(S::adblock), {}},
        {"example.com##.ad", O::unsupported(S::adblock), {}},
        {"example.com ##.ad", O::accepted(), {"d:example.com"}},
        {"example.com#@#.ad", O::unsupported(S::adblock), {}},
        {"example.com#?#div", O::unsupported(S::adblock), {}},
        {"example.com#$#body", O::unsupported(S::adblock), {}},
        {"||ads.example.com^", O::unsupported(S::adblock), {}},
        {"@@||example.com^", O::unsupported(S::adblock), {}},
        {"[Adblock Plus 2.0]", O::unsupported(S::adblock), {}},
        {"ads.example.com^", O::unsupported(S::adblock), {}},
        {"ads.example.com$third-party", O::unsupported(S::adblock), {}},
        {"<!DOCTYPE html>", O::unsupported(S::html), {}},
        {"address=/ads.example.com/0.0.0.0", O::unsupported(S::dnsmasq), {}},
        {"server=/example.com/1.1.1.1", O::unsupported(S::dnsmasq), {}},
        {"local=/example.com/", O::unsupported(S::dnsmasq), {}},
        {"Address=/ads.example.com/", O::invalid(), {}},
        {"*.ads.example.com", O::unsupported(S::wildcard), {}},
        {"ads.*.example.com", O::unsupported(S::wildcard), {}},
    });
}

TEST(BlocklistLineParserTest, LineLengthLimit) {
    // A name of 4096 bytes is judged (and fails as a name); 4097 bytes are refused unread.
    std::string atLimit = "0.0.0.0 ads.example.com" + std::string(4096 - 23, ' ');
    // The hosts text is 23 bytes long and spaces fill it up to 4096, so the name itself stays
    // valid.
    ASSERT_EQ(atLimit.size(), 4096u);
    // One more space changes the verdict: the limit applies to the raw line before trimming. It
    // also comes before the comment check, which is why a "#" line of 5001 bytes is invalid and
    // not a comment.
    std::string overLimit = atLimit + " ";
    check({
        {atLimit, O::accepted(), {"d:ads.example.com"}},
        {overLimit, O::invalid(), {}},
        {"#" + std::string(5000, 'x'), O::invalid(), {}},
    });
}

}  // namespace
}  // namespace cg
