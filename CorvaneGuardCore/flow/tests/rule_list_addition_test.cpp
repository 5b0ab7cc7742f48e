/*
 * Exercises merging a batch of added rules into a rule list, where rules count as repeats when
 * their targets are equal. The first test runs small cases and compares the outcome as text; the
 * second uses thousands of rules to check counts, order and where the objects live. Both read the
 * merged view first and call take last, because take consumes the added rules.
 */
#include "flow/rule_list_addition.h"

#include <gtest/gtest.h>

namespace cg {
namespace {

// Renders each rule as one string, so a single vector comparison covers order, scope and
// until-quit state together.
std::vector<std::string> texts(const std::vector<std::reference_wrapper<const BlockRule>>& rules) {
    std::vector<std::string> out;
    for (const BlockRule& rule : rules) {
        std::string text = rule.domain ? std::string(*rule.domain) : rule.executablePath().value_or("?");
        if (rule.appScope()) text += " @" + rule.appScope()->executablePath;
        if (rule.untilQuitSince()) text += " (until quit)";
        out.push_back(text);
    }
    return out;
}

BlockRule untilQuit(const std::string& path) {
    BlockRule rule(std::nullopt, path);
    rule.setUntilQuitSince(1.7e9);
    return rule;
}

// The same merge the Block List's addRules makes, worked out from hashes of the targets.
TEST(RuleListAdditionTest, NewRulesGoInFrontAndRepeatsAreLeftOut) {
    struct Case {
        std::string name;
        std::vector<BlockRule> list;
        std::vector<BlockRule> added;
        // One flag for each added rule, in the order given. A repeat within the batch is false
        // too, as B.COM is after b.com.
        std::vector<bool> isNew;
        std::vector<std::string> result;
        // Kept apart from isNew because a list can change without gaining a rule: a permanent rule
        // for /bin/x adds nothing, yet clears the until-quit state of the rule already there.
        bool changes;
    };
    const std::vector<Case> cases{
        {"into an empty list", {}, {BlockRule("a.com"), BlockRule("b.com")}, {true, true}, {"a.com", "b.com"}, true},
        {"repeats by normal form", {BlockRule("a.com")}, {BlockRule(" A.com."), BlockRule("b.com"), BlockRule("B.COM")},
         {false, true, false}, {"b.com", "a.com"}, true},
        {"nothing new", {BlockRule("a.com")}, {BlockRule("a.com")}, {false}, {"a.com"}, false},
        {"another scope is another target", {BlockRule("a.com")},
         {BlockRule("a.com", std::nullopt, std::nullopt, RuleAppScope("/bin/x", std::nullopt))}, {true},
         {"a.com @/bin/x", "a.com"}, true},
        {"a permanent rule makes an until-quit rule permanent", {BlockRule("a.com"), untilQuit("/bin/x")},
         {BlockRule(std::nullopt, "/bin/x")}, {false}, {"a.com", "/bin/x"}, true},
        {"an until-quit rule leaves another until-quit rule", {untilQuit("/bin/x")}, {untilQuit("/bin/x")}, {false},
         {"/bin/x (until quit)"}, false},
    };
    for (const auto& c : cases) {
        // The case is const and take moves from its argument, so each round works on its own copy.
        auto added = c.added;
        RuleListAddition<BlockRule> addition(c.list, added);
        EXPECT_EQ(addition.isNew(), c.isNew) << c.name;
        EXPECT_EQ(texts(addition.rules()), c.result) << c.name;
        EXPECT_EQ(addition.changesList(), c.changes) << c.name;
        // The list made in the added rules' own storage holds the same rules.
        const auto taken = addition.take(std::move(added));
        EXPECT_EQ(texts(std::vector<std::reference_wrapper<const BlockRule>>(taken.begin(), taken.end())), c.result) << c.name;
    }
}

TEST(RuleListAdditionTest, ManyRulesWithEqualTargetsKeepTheFirst) {
    std::vector<AllowRule> list;
    std::vector<AllowRule> added;
    for (int i = 0; i < 5000; ++i) list.emplace_back("host" + std::to_string(i) + ".example");
    // The modulo makes the batch run from HOST2500 to HOST7499 and then from HOST0 to HOST2499. Of
    // these 7500 rules, 5000 repeat hosts 0 to 4999 in the list, which leaves 2500 new ones.
    for (int i = 2500; i < 10000; ++i) added.emplace_back("HOST" + std::to_string(i % 7500) + ".example");
    RuleListAddition<AllowRule> addition(list, added);
    EXPECT_EQ(addition.newCount(), 2500u);
    EXPECT_EQ(addition.rules().size(), 7500u);
    EXPECT_EQ(*addition.rules().front().get().domain, "HOST5000.example");
    // Comparing addresses shows that the merged view refers to the list's own objects and holds no
    // copies.
    EXPECT_EQ(&addition.rules()[2500].get(), &list.front());

    // Taken, the new rules stay where they were made, in front of copies of the list's.
    const AllowRule* storage = added.data();
    const auto taken = addition.take(std::move(added));
    ASSERT_EQ(taken.size(), 7500u);
    // The batch's buffer already has room for 7500 rules, which is just what 2500 new and 5000
    // listed ones need, so no reallocation is called for.
    EXPECT_EQ(taken.data(), storage);
    EXPECT_EQ(*taken[0].domain, "HOST5000.example");
    EXPECT_EQ(*taken[2499].domain, "HOST7499.example");
    EXPECT_EQ(taken[2500], list.front());
    EXPECT_EQ(taken.back(), list.back());
}

}  // namespace
}  // namespace cg
