/*
 * Checks the two steps a custom list passes before it is used: turning the typed address into one
 * that can be fetched, and inspecting the downloaded text. Inspection returns either a preview
 * with format, counts and sample lines, or a single Problem that says why the file is refused. The
 * cases sit on both sides of the thresholds, using the helpers repeat and domains to build texts
 * with known proportions of good and bad lines.
 */
#include "blocklist/blocklist_custom_list.h"

#include <gtest/gtest.h>

namespace cg {
namespace {

// Without a scheme https is added, and plain http passes only for the local machine. GitHub page
// addresses are rewritten to the raw file when the path has owner, repo, "blob" or "raw", a ref
// and a file: /owner/repo/blob/main/lists/hosts.txt?plain=1#L3 becomes
// /owner/repo/main/lists/hosts.txt, with query and fragment dropped. The host compares without
// regard to case, "blob" does not, and a path that ends at the ref stays as typed.
TEST(BlocklistCustomURLTest, Normalisation) {
    struct Case {
        const char* typed;
        // Empty means the address is refused.
        std::optional<std::string> expected;
    } cases[] = {
        {"  lists.example.org/path/hosts.txt \n", "https://lists.example.org/path/hosts.txt"},
        {"https://Lists.Example.org/Hosts.TXT", "https://Lists.Example.org/Hosts.TXT"},
        {"http://lists.example.org/path/hosts.txt", std::nullopt},
        {"http://localhost/list.txt", "http://localhost/list.txt"},
        {"http://localhost:8080/list.txt", "http://localhost:8080/list.txt"},
        {"HTTP://LOCALHOST:8080/list.txt", "HTTP://LOCALHOST:8080/list.txt"},
        {"http://127.0.0.1:9000/l", "http://127.0.0.1:9000/l"},
        {"localhost:8080/list.txt", "https://localhost:8080/list.txt"},
        {"ftp://lists.example.org/hosts", std::nullopt},
        {"file:///etc/hosts", std::nullopt},
        {"https://intranet/hosts", std::nullopt},
        {"https://[::1]/hosts", std::nullopt},
        {"https://lists.example.org/my hosts.txt", std::nullopt},
        {"", std::nullopt},
        {" \t\n", std::nullopt},
        {"https://", std::nullopt},
        {"https://github.com/owner/repo/blob/main/lists/hosts.txt?plain=1#L3",
         "https://raw.githubusercontent.com/owner/repo/main/lists/hosts.txt"},
        {"https://GitHub.com/owner/repo/raw/v1.2/hosts", "https://raw.githubusercontent.com/owner/repo/v1.2/hosts"},
        {"github.com/owner/repo/blob/main/hosts", "https://raw.githubusercontent.com/owner/repo/main/hosts"},
        {"https://github.com/owner/repo", "https://github.com/owner/repo"},
        {"https://github.com/owner/repo/blob/main", "https://github.com/owner/repo/blob/main"},
        {"https://github.com/owner/repo/Blob/main/hosts", "https://github.com/owner/repo/Blob/main/hosts"},
    };
    for (const auto& c : cases) EXPECT_EQ(BlocklistCustomURL::normalized(c.typed), c.expected) << c.typed;
}

using Problem = BlocklistPreview::Problem;

std::string repeat(const std::string& line, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += line;
    return out;
}

// Gives n different names, d0 to d(n-1), each on a finished line.
std::string domains(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "d" + std::to_string(i) + ".example.com\n";
    return out;
}

TEST(BlocklistPreviewTest, RefusedFiles) {
    struct Case {
        const char* name;
        std::string data;
        // False means the data is only the start of the file. Its last line may then be cut off
        // and is not judged, which leaves "partial first line" with nothing.
        bool complete;
        Problem problem;
    };
    // 8 good lines of 10 are too few, as at least 0.9 is needed. Among refused files the kind of
    // the bad lines picks the problem: 100 adblock rules give adblock, but 2 rules against 5
    // invalid lines give unrecognized. A single html line outranks 20 dnsmasq lines.
    std::vector<Case> cases = {
        {"no bytes", "", true, Problem::empty},
        {"zero byte", std::string("0.0.0.0 ads.example.com\n") + '\0', true, Problem::binary},
        {"only comments", "# Title: x\n\n! c\n", true, Problem::empty},
        {"partial first line", "ads.example.com", false, Problem::empty},
        {"8 of 10", domains(8) + "bad line one\nbad line two\n", true, Problem::unrecognized},
        {"adblock list", repeat("||ads.example.com^\n", 100) + domains(3), true, Problem::adblock},
        {"few adblock rules, more invalid", domains(2) + repeat("not valid\n", 5) + repeat("||a.example^\n", 2), true,
         Problem::unrecognized},
        {"web page", "<html>\n" + repeat("address=/a.example/0.0.0.0\n", 20), true, Problem::html},
        {"dnsmasq", repeat("address=/a.example/0.0.0.0\n", 20), true, Problem::dnsmasq},
        {"wildcards", repeat("*.ads.example.com\n", 10) + repeat("10.0.0.0/8\n", 3), true, Problem::unsupportedEntries},
    };
    for (const auto& c : cases) {
        auto result = BlocklistPreview::inspect(c.data, c.complete);
        // Has to stop the test here, since std::get throws when the variant holds a preview.
        ASSERT_TRUE(std::holds_alternative<Problem>(result)) << c.name;
        EXPECT_EQ(std::get<Problem>(result), c.problem) << c.name;
    }
}

TEST(BlocklistPreviewTest, UsableFiles) {
    // std::get throws if the text is refused, so a wrong refusal fails the test as well.
    auto ratio = [](const std::string& data) { return std::get<BlocklistPreview>(BlocklistPreview::inspect(data, true)); };
    // 10 of 11 is about 0.909, just above the limit.
    auto tenOfEleven = ratio(domains(10) + "bad line\n");
    EXPECT_EQ(tenOfEleven.skippedLines, 1);
    EXPECT_EQ(tenOfEleven.format, BlocklistPreview::Format::plain);
    EXPECT_EQ(tenOfEleven.acceptedLines, 10);
    EXPECT_EQ(ratio(domains(9) + "bad line\n").acceptedLines, 9);  // exactly 0.9

    // Builds ten lines, withSpace of them in hosts form with two names each. Five of ten is still
    // plain; hosts needs more than half. With six the entries are 6 * 2 + 4 = 16, so repeated
    // names count each time.
    auto mixed = [](int withSpace) {
        std::string data = repeat("0.0.0.0 a.example b.example\n", withSpace) + domains(10 - withSpace);
        return std::get<BlocklistPreview>(BlocklistPreview::inspect(data, true));
    };
    EXPECT_EQ(mixed(5).format, BlocklistPreview::Format::plain);
    EXPECT_EQ(mixed(6).format, BlocklistPreview::Format::hosts);
    EXPECT_EQ(mixed(6).entryCount, 16);

    // Of two titles the first wins. The two Syntax lines together switch the subdomain suggestion
    // on; a list without such a line leaves it off.
    std::string data =
        "# Title: First\n# Title: Second\n# Syntax: Domains Without Subdomains\n# Syntax: with subdomains\n"
        "  one.example.com  \r\n0.0.0.0\ttwo.example.com\nthree.example.com\nfour.example.com";
    auto preview = std::get<BlocklistPreview>(BlocklistPreview::inspect(data, true));
    EXPECT_EQ(preview.title, "First");
    EXPECT_TRUE(preview.suggestsMatchingSubdomains);
    // Samples are the first three accepted lines, trimmed at the ends but with the inner tab kept.
    EXPECT_EQ(preview.sampleLines, (std::vector<std::string>{"one.example.com", "0.0.0.0\ttwo.example.com", "three.example.com"}));
    EXPECT_EQ(preview.acceptedLines, 4);
    // The same bytes taken as a partial download: four.example.com has no line break, might be cut
    // short, and is left out.
    auto partial = std::get<BlocklistPreview>(BlocklistPreview::inspect(data, false));
    EXPECT_EQ(partial.acceptedLines, 3);
    EXPECT_FALSE(ratio(domains(3)).suggestsMatchingSubdomains);
}

}  // namespace
}  // namespace cg
