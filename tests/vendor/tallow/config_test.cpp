/*
 * Checks how environment variables are read as flags, numbers, text or mere presence, and how they
 * are listed. Values are cached on reading, so a setenv after a read shows only once reset_cache()
 * has run. The environment, the cache and the prefix belong to the whole process and carry over
 * from one test to the next.
 */
#include "tallow/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace {

TEST(EnvSettings, FlagNumberTextPresent) {
    setenv("TALLOW_T_EMPTY", "", 1);
    setenv("TALLOW_T_FALSE", "FALSE", 1);
    setenv("TALLOW_T_OFF", "Off", 1);
    setenv("TALLOW_T_NO", "NO", 1);
    setenv("TALLOW_T_BLANKNO", " no", 1);
    setenv("TALLOW_T_WORD", "maybe", 1);
    unsetenv("TALLOW_T_UNSET");
    tallow::config::reset_cache();

    struct FlagCase {
        const char* name;
        bool expected;
    };
    // Case is ignored but blanks are not: "Off" gives false, while " no" with its leading blank
    // gives true.
    const FlagCase flags[] = {{"TALLOW_T_EMPTY", true}, {"TALLOW_T_FALSE", false},  {"TALLOW_T_OFF", false},
                              {"TALLOW_T_NO", false},   {"TALLOW_T_BLANKNO", true}, {"TALLOW_T_WORD", true},
                              {"TALLOW_T_UNSET", false}};
    for (const auto& c : flags)
        EXPECT_EQ(tallow::config::flag(c.name), c.expected) << c.name;

    struct NumberCase {
        const char* value;
        long expected;
    };
    // The prefix picks the base, so 0x1F is 31 and 010 is 8. Reading stops at the first foreign
    // character, which leaves 7 from "7 apples"; "abc" has no digits and gives the fallback 99.
    const NumberCase numbers[] = {{"0x1F", 31}, {"010", 8}, {"-5", -5},
                                  {"abc", 99},  {"", 99},   {"7 apples", 7}};
    for (const auto& c : numbers) {
        setenv("TALLOW_T_NUM", c.value, 1);
        tallow::config::reset_cache();
        EXPECT_EQ(tallow::config::number("TALLOW_T_NUM", 99), c.expected) << c.value;
    }

    EXPECT_EQ(tallow::config::text("TALLOW_T_UNSET"), "");
    EXPECT_FALSE(tallow::config::present("TALLOW_T_UNSET"));
    EXPECT_TRUE(tallow::config::present("TALLOW_T_EMPTY"));
}

TEST(EnvSettings, CachedUntilReset) {
    setenv("TALLOW_T_CACHED", "old", 1);
    tallow::config::reset_cache();
    EXPECT_EQ(tallow::config::text("TALLOW_T_CACHED"), "old");
    setenv("TALLOW_T_CACHED", "new", 1);
    EXPECT_EQ(tallow::config::text("TALLOW_T_CACHED"), "old");
    tallow::config::reset_cache();
    EXPECT_EQ(tallow::config::text("TALLOW_T_CACHED"), "new");
}

TEST(EnvSettings, ActiveListsEntriesWithPrefixSorted) {
    setenv("TALLOW_T_ZZ", "1", 1);
    setenv("TALLOW_T_AA", "2", 1);
    auto all = tallow::config::active();
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
    EXPECT_NE(std::find(all.begin(), all.end(), "TALLOW_T_AA=2"), all.end());

    // From here names are looked up with the prefix put in front, so "ZZ" below finds TALLOW_T_ZZ.
    tallow::config::set_prefix("TALLOW_T_");
    auto mine = tallow::config::active();
    for (const auto& e : mine)
        EXPECT_EQ(e.rfind("TALLOW_T_", 0), 0u) << e;
    EXPECT_EQ(tallow::config::text("ZZ"), "1");
    tallow::config::set_prefix("");
}

} // namespace
