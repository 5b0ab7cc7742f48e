/*
 * Runs each text through trimming, lower-casing and upper-casing separately, always from the
 * unchanged input.
 */
#include "approval/text_case.h"

#include <gtest/gtest.h>

namespace cg {
namespace {

TEST(ApprovalTextTest, TrimsUnicodeBlanksAndMapsCaseFully) {
    struct Case {
        std::string text;
        std::string trimmed;
        std::string lower;
        std::string upper;
    };
    // Case mapping keeps the blanks and may lengthen a text: U+0130 becomes an i followed by
    // U+0307, and U+00DF becomes SS. Trimming copies an invalid byte as it is, while case mapping
    // turns it into U+FFFD.
    const Case cases[] = {
        {"\u3000 Host Name \u2029", "Host Name", "\u3000 host name \u2029", "\u3000 HOST NAME \u2029"},
        {"\u0085x\u00A0\t\n", "x", "\u0085x\u00A0\t\n", "\u0085X\u00A0\t\n"},
        {"\t\n", "", "\t\n", "\t\n"},
        {"x\u200B", "x\u200B", "x\u200B", "X\u200B"},  // a zero-width space is no blank
        {"Stra\u00DFe \u00C4", "Stra\u00DFe \u00C4", "stra\u00DFe \u00E4", "STRASSE \u00C4"},
        {"\u0130", "\u0130", "i\u0307", "\u0130"},
        // Invalid UTF-8 is never trimmed away and maps through replacement characters.
        {"\xff A ", "\xff A", "\uFFFD a ", "\uFFFD A "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(approval_text::trimmed(c.text), c.trimmed) << c.text;
        EXPECT_EQ(approval_text::lowercased(c.text), c.lower) << c.text;
        EXPECT_EQ(approval_text::uppercased(c.text), c.upper) << c.text;
    }
}

}  // namespace
}  // namespace cg
