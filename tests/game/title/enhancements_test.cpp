// The title's enhancement switches: their defaults, every layer, the enhancement gate of a comparison run,
// and the co-op row of the overlay menu.
#include "title/enhancements.h"

#include "cvar_layer.h"

#include "psx/config/enhancement_gate.h"

#include <gtest/gtest.h>

#include <string>

namespace zentrix::test {
namespace {

using tallow::cvar::Layer;

// These helpers go through the enhancement gate instead of reading the variable directly, so a
// comparison run can turn them off. Each call evaluates again and sees layers added since the last
// one.
bool widescreen() { return psx::config::enh(kr::widescreenCvar()); }
bool fastWait() { return psx::config::enh(kr::fastWaitCvar()); }
bool skip() { return psx::config::enh(kr::skipCvar()); }

TEST(KrEnhancements, RegisteredUnderTheirOwnNamesWithTheirDefaults) {
    struct Case {
        const char* name;
        tallow::cvar::VarBase* var;
        const char* defaultText;
    } const cases[] = {{"ZENTRIX_KR_WIDESCREEN", &kr::widescreenCvar(), "true"},
                       {"ZENTRIX_KR_COOP", &kr::coopCvar(), "0"},
                       {"ZENTRIX_KR_FASTWAIT", &kr::fastWaitCvar(), "true"},
                       {"ZENTRIX_KR_SKIP", &kr::skipCvar(), "true"}};
    for (const Case& c : cases) {
        // Comparing addresses proves that the name resolves to this very variable, not merely to
        // one with an equal value.
        EXPECT_EQ(tallow::cvar::find(c.name), c.var) << c.name;
        EXPECT_EQ(c.var->env_name(), c.name);
        EXPECT_FALSE(c.var->run_only()) << c.name;
        // Holds only while no other layer sets the variable, so a setting left over from outside
        // the test would fail here.
        EXPECT_EQ(c.var->layer(), Layer::defaults) << c.name;
        EXPECT_EQ(c.var->layer_string(Layer::defaults), c.defaultText) << c.name;
    }
    EXPECT_TRUE(widescreen());
    EXPECT_TRUE(fastWait());
    EXPECT_TRUE(skip());
    EXPECT_FALSE(kr::coopOn());
}

TEST(KrEnhancements, EveryLayerIsReadAfreshAndAnyNonZeroCoopIsOn) {
    {
        CvarLayer file("ZENTRIX_KR_FASTWAIT", "false", Layer::file);
        EXPECT_FALSE(fastWait());
        // The file layer still says false; the runtime layer outranks it, so the result flips to
        // true.
        CvarLayer console("ZENTRIX_KR_FASTWAIT", "true", Layer::runtime);
        EXPECT_TRUE(fastWait());
    }
    {
        CvarLayer env("ZENTRIX_KR_COOP", "2");
        EXPECT_TRUE(kr::coopOn());
        // The menu row shows the value snapped into 0..1: "On".
        const psx::game::TitleIntSetting& row = kr::titleIntSettings()[0];
        EXPECT_EQ(row.text(), "On");
        // A zero in the higher layer counts as a value: it hides the 2 below it instead of falling
        // through to it.
        CvarLayer console("ZENTRIX_KR_COOP", "0", Layer::runtime);
        EXPECT_FALSE(kr::coopOn());
        EXPECT_EQ(row.text(), "Off");
    }
    // A check for values above zero would pass with 2 but fail here.
    CvarLayer negative("ZENTRIX_KR_COOP", "-1");
    EXPECT_TRUE(kr::coopOn());
}

TEST(KrEnhancements, AComparisonRunReadsEveryEnhancementAsOff) {
    // Co-op defaults to 0, so without this layer its check below would pass even if the gate did
    // nothing.
    CvarLayer coop("ZENTRIX_KR_COOP", "1");
    for (const char* mode : {"compare-candidate", "compare-reference"}) {
        // Scoped to one pass of the loop, so the modes don't stack and none remains for the last
        // check.
        CvarLayer run("ZENTRIX_DIAGNOSTIC_RUN", mode);
        EXPECT_FALSE(widescreen()) << mode;
        EXPECT_FALSE(fastWait()) << mode;
        EXPECT_FALSE(skip()) << mode;
        EXPECT_FALSE(kr::coopOn()) << mode;
    }
    // The gate only masks the value: the 1 set above reads as on again.
    EXPECT_TRUE(kr::coopOn());
}

TEST(KrEnhancements, TheCoopMenuRow) {
    // Stops the test before row 0 is indexed in an empty list.
    ASSERT_EQ(kr::titleIntSettings().size(), 1u);
    const psx::game::TitleIntSetting& row = kr::titleIntSettings()[0];
    EXPECT_STREQ(row.key, "coop");
    EXPECT_STREQ(row.label, "Co-op (Start on pad 2)");
    EXPECT_STREQ(row.help, "");
    EXPECT_EQ(row.variable, &kr::coopCvar());
    EXPECT_EQ(row.minimum, 0);
    EXPECT_EQ(row.maximum, 1);
    EXPECT_EQ(row.step, 1);
    // Two names cover the range 0 to 1 in steps of 1; the assertion also guards the indexing
    // below.
    ASSERT_EQ(row.valueNameCount, 2u);
    EXPECT_STREQ(row.valueNames[0], "Off");
    EXPECT_STREQ(row.valueNames[1], "On");
}

} // namespace
} // namespace zentrix::test
