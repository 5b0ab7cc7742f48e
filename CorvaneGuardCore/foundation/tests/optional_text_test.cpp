/*
 * Checks OptionalText, an optional string whose text lives in one block reachable as a plain
 * pointer, and TextBlockSet, which is filled with such block pointers and asked by text. The first
 * two tests cover storage, copying, moving and comparison of single values. The last one feeds the
 * blocks of a vector of OptionalText values into a set, and that vector is declared before the
 * set, so the blocks outlive it.
 */
#include "foundation/optional_text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "foundation/text_block_set.h"

namespace cg {
namespace {

// Lengths on both sides of the one-byte length, and texts with bytes a C string would cut.
TEST(OptionalTextTest, KeepsTextsOfEveryLengthAndItsBlockWhenMoved) {
    // The explicit length 3 keeps the zero byte and the "b" after it. 255 is the largest number
    // one byte holds, and 70000 is past what two bytes hold.
    std::vector<std::string> texts = {"", "a", std::string("a\0b", 3), std::string(254, 'x'), std::string(255, 'y'),
                                      std::string(256, 'z'), std::string(70000, 'w')};
    for (const std::string& text : texts) {
        OptionalText held = text;
        ASSERT_TRUE(held.has_value());
        EXPECT_EQ(*held, text);
        EXPECT_EQ(held->size(), text.size());
        EXPECT_EQ(std::optional<std::string>(held), text);

        const OptionalText copy = held;
        EXPECT_EQ(copy, held);
        // A copy gets a block of its own, while the move below hands over the same block, so a
        // pointer taken before it still reads the text.
        EXPECT_NE(copy.block(), held.block());

        const char* block = held.block();
        OptionalText moved = std::move(held);
        EXPECT_EQ(moved.block(), block);
        EXPECT_EQ(OptionalText::view(block), text);

        // Its own text, read from the block it replaces.
        moved = *moved;
        EXPECT_EQ(*moved, text);
        moved = *copy;
        EXPECT_EQ(*moved, text);
    }
}

TEST(OptionalTextTest, ComparesAndConvertsLikeAnOptionalString) {
    OptionalText none;
    EXPECT_FALSE(none);
    EXPECT_EQ(none, std::nullopt);
    EXPECT_EQ(none, std::optional<std::string>());
    // No text and an empty text are different values, in comparisons as in has_value().
    EXPECT_NE(none, "");
    EXPECT_EQ(none.value_or("fallback"), "fallback");
    EXPECT_THROW((void)none.value(), std::bad_optional_access);
    EXPECT_EQ(std::optional<std::string>(none), std::nullopt);

    OptionalText empty = std::string();
    EXPECT_TRUE(empty);
    EXPECT_EQ(empty, "");
    EXPECT_NE(empty, none);

    OptionalText domain = std::optional<std::string>("ads.example");
    EXPECT_EQ(domain, std::string("ads.example"));
    EXPECT_EQ(domain, std::optional<std::string>("ads.example"));
    EXPECT_NE(domain, "ads.example.");
    domain = std::nullopt;
    EXPECT_FALSE(domain.has_value());
}

// Texts that share hashes' low bits and lengths, added past several growths, each found once.
TEST(TextBlockSetTest, FindsEveryTextAfterGrowingAndRefusesRepeats) {
    std::vector<OptionalText> texts;
    for (int i = 0; i < 5000; ++i) texts.emplace_back("host" + std::to_string(i) + ".example");
    texts.emplace_back(std::string());
    TextBlockSet set;
    EXPECT_FALSE(set.contains("host1.example"));
    for (const auto& text : texts) EXPECT_TRUE(set.insert(text.block()));
    // The same text in another block: the refusal shows that the set compares contents, not
    // pointers.
    const OptionalText repeat = std::string("host42.example");
    EXPECT_FALSE(set.insert(repeat.block()));
    EXPECT_EQ(set.size(), texts.size());
    for (const auto& text : texts) EXPECT_TRUE(set.contains(*text)) << *text;
    // Near misses: the number after the last one added (4999), a trailing dot, other letter case
    // and a bare prefix.
    for (const char* absent : {"host5000.example", "host1.example.", "HOST1.example", "host"}) EXPECT_FALSE(set.contains(absent));
}

}  // namespace
}  // namespace cg
