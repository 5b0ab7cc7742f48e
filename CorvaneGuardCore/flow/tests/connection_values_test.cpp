/*
 * Pins the small value types behind connection decisions: the text form of the handling modes, the
 * meaning of each decision, and the outcome filter derived from a mode. Raw text and JSON have to
 * agree on the same spelling. The filter target turns a mode into the outcome to look for, which
 * is then matched against a flow's blocked flag.
 */
#include "flow/connection_values.h"

#include <gtest/gtest.h>

namespace cg {
namespace {

using nlohmann::json;

TEST(ConnectionHandlingModeTest, RawValuesAreExact) {
    EXPECT_EQ(connectionHandlingModeFromRawValue("allowAll"), ConnectionHandlingMode::allowAll);
    EXPECT_EQ(connectionHandlingModeFromRawValue("blockAll"), ConnectionHandlingMode::blockAll);
    EXPECT_EQ(connectionHandlingModeFromRawValue("askUnknown"), ConnectionHandlingMode::askUnknown);
    // Matching is case-sensitive with no fallback mode, so a misspelt setting is noticed by the
    // caller.
    for (const char* text : {"AllowAll", "BLOCKALL", "askunknown", ""}) {
        EXPECT_FALSE(connectionHandlingModeFromRawValue(text)) << text;
    }
    EXPECT_FALSE(supportsConnectionExceptions(ConnectionHandlingMode::allowAll));
    EXPECT_TRUE(supportsConnectionExceptions(ConnectionHandlingMode::blockAll));
    EXPECT_TRUE(supportsConnectionExceptions(ConnectionHandlingMode::askUnknown));
}

TEST(ConnectionHandlingModeTest, EncodesAsItsRawValueString) {
    for (const auto mode : allConnectionHandlingModes) {
        const json encoded = mode;
        EXPECT_EQ(encoded, std::string(rawValue(mode)));
        EXPECT_EQ(encoded.get<ConnectionHandlingMode>(), mode);
    }
    // Bad text or a number must throw. The library's own enum macro would instead map unknown
    // values to its first entry.
    EXPECT_THROW((void)json("blockall").get<ConnectionHandlingMode>(), json::exception);
    EXPECT_THROW((void)json(1).get<ConnectionHandlingMode>(), json::exception);
}

TEST(ConnectionPolicyValuesTest, DecisionFlagsContextAndOutcomeFilter) {
    using D = ConnectionPolicyDecision;
    // askUser is neither blocked nor allowed yet: isBlocked is false for it, so callers need
    // isWaitingForUserDecision to tell it from allowed.
    for (const auto d : {D::allowed, D::blockedByBlockList, D::blockedBySubscribedBlocklist, D::blockedByBlockAll, D::askUser}) {
        EXPECT_EQ(isBlocked(d), d != D::allowed && d != D::askUser);
        EXPECT_EQ(isWaitingForUserDecision(d), d == D::askUser);
    }
    EXPECT_EQ(ConnectionPolicyContext(), ConnectionPolicyContext(std::nullopt));
    EXPECT_NE(ConnectionPolicyContext(53), ConnectionPolicyContext());

    // The target is the outcome that stands out under the mode. When everything is blocked, the
    // allowed flows are the exceptions, so matches(false) holds; the other two modes look for
    // blocked ones.
    const ConnectionOutcomeFilterTarget blockAll(ConnectionHandlingMode::blockAll);
    EXPECT_EQ(blockAll, ConnectionOutcomeFilterTarget::allowed);
    EXPECT_TRUE(blockAll.matches(false));
    EXPECT_FALSE(blockAll.matches(true));
    EXPECT_EQ(ConnectionOutcomeFilterTarget(ConnectionHandlingMode::askUnknown), ConnectionOutcomeFilterTarget::blocked);
    EXPECT_EQ(ConnectionOutcomeFilterTarget(ConnectionHandlingMode::allowAll), ConnectionOutcomeFilterTarget::blocked);
    EXPECT_TRUE(ConnectionOutcomeFilterTarget(ConnectionOutcomeFilterTarget::blocked).matches(true));
}

}  // namespace
}  // namespace cg
