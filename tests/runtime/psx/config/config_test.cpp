/*
 * Checks what the configuration accessors return and log for given values of the registered
 * variables, `./.env` and the process environment. A typical test places a value with `env()`,
 * calls the accessor and then matches the collected log lines with `count()`. The launch-setting
 * and audit tests use `setenv` instead, and the former also enter the temporary directory so that
 * their own `./.env` is the one found. Variables outlive a test, and the fixture clears only the
 * file, environment and runtime layers of those in `touched`. Anything else a test changes, such
 * as a default or the process environment, it has to put back itself.
 */
#include "psx/config/config.h"
#include "psx/config/diagnostic_config.h"
#include "psx/config/diagnostic_run.h"
#include "psx/config/enhancement_gate.h"
#include "psx/game/mods.h"
#include "tallow/config.h"
#include "tallow/log.h"
#include "tallow/platform.h"

#include <gtest/gtest.h>

#include "config_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using tallow::cvar::Layer;

namespace {

using ConfigTest = zentrix::test::ConfigLayers;

// Needs no fixture because it reads only the declaration and the defaults layer, so values in
// higher layers do not affect it. A test that left a changed default behind would make it fail.
TEST(ConfigVariables, CoreVariablesAreDeclaredWithTheirDefaults) {
    using zentrix::test::Declared;
    // Defaults are compared as text, so numbers appear as the variable prints them. The last flag
    // is true for the three variables that are saved; for the rest `run_only()` has to be true.
    // The `fullscreen` row alone names a separate environment variable.
    const Declared declared[] = {
        {"ZENTRIX_NOAUDIO", 'b', "false", false},
        {"ZENTRIX_DEBUG_SERVER", 'l', "0", false},
        {"ZENTRIX_STORE_OBSERVE", 't', "", false},
        {"ZENTRIX_RAMDUMP", 't', "", false},
        {"ZENTRIX_LOAD_STATE", 't', "", false},
        {"ZENTRIX_BUG_REPORT_DIR", 't', "", false},
        {"ZENTRIX_PAD_RECORD", 't', "", false},
        {"ZENTRIX_PAD_REPLAY", 't', "", false},
        {"ZENTRIX_PAD_RESUME", 't', "", false},
        {"ZENTRIX_WATCHDOG", 'l', "3", false},
        {"ZENTRIX_SPIN_TICKS", 'l', "8000000", false},
        {"ZENTRIX_SPIN_RUNS", 'l', "48", false},
        {"ZENTRIX_WATCHDOG_BOOT", 'l', "-1", false},
        {"ZENTRIX_NATIVE_FRAMES", 'l', "0", false},
        {"ZENTRIX_ASSET_DIR", 't', "", false},
        {"ZENTRIX_SHOW_WINDOW", 'b', "false", false},
        {"ZENTRIX_SETTINGS", 't', "", false},
        {"ZENTRIX_RENDER_PATH", 't', "record", true},
        {"ZENTRIX_RECOMP_FALLBACK_BLOCK_LIMIT", 'l', "1", false},
        {"ZENTRIX_OVERRIDE_DIFF", 't', "", false},
        {"ZENTRIX_OVERRIDE_DIFF_FIRST", 'l', "16", false},
        {"ZENTRIX_OVERRIDE_DIFF_EVERY", 'l', "64", false},
        {"ZENTRIX_OVERRIDE_DIFF_DEAD_STACK", 'l', "8192", false},
        {"ZENTRIX_OVERRIDE_DIFF_REPORT", 't', "scratch/override_differential.json", false},
        {"ZENTRIX_REACH_REPORT", 't', "", false},
        {"ZENTRIX_OWNERS_DIR", 't', "scratch/owners", false},
        {"ZENTRIX_CARD", 't', "", false},
        {"ZENTRIX_BUG_REPORT_CLIP", 'b', "true", true},
        {"fullscreen", 'b', "false", true, "ZENTRIX_FULLSCREEN"},
        {"ZENTRIX_PICKER_TITLES", 't', "", false},
        {"ZENTRIX_NOPACE", 'b', "false", false},
        {"ZENTRIX_REPL", 'b', "false", false},
        {"ZENTRIX_DEBUG", 't', "", false},
        {"ZENTRIX_LOG_FILE", 't', "", false},
    };
    // An ASSERT inside `expectDeclared` leaves only that helper, so a missing variable fails its
    // own row and the remaining rows are still checked.
    for (const Declared& d : declared)
        zentrix::test::expectDeclared(d);
}

// The value 1 acts as a switch and selects port 5959, so port 1 itself cannot be chosen; 2 already
// means port 2. Values outside the port range turn the server off by giving 0.
TEST_F(ConfigTest, DebugServerPortAndFallbackPolicy) {
    struct PortCase {
        const char* value;
        int port;
    };
    // Any whole number is taken; only 1 to 65535 selects a port, and quietly.
    for (auto c : {PortCase{"1", 5959}, {"0", 0}, {"65535", 65535}, {"2", 2}, {"5960", 5960}, {"-5", 0},
                   {"65536", 0}, {"70000", 0}}) {
        // `env()` also asserts that the variable accepts the text, so -5 and 70000 must parse as
        // numbers here and become 0 only in the accessor.
        env("ZENTRIX_DEBUG_SERVER", c.value);
        EXPECT_EQ(psx::config::debug_server_port(), c.port) << c.value;
    }
    // Checked after the whole loop, so a single log line naming the variable for any of the eight
    // values fails it.
    EXPECT_EQ(count("ZENTRIX_DEBUG_SERVER"), 0) << ::testing::PrintToString(lines());
    // Read before the variable is touched, so this is the policy for the declared default of 1.
    auto policy = psx::config::recomp_fallback_policy();
    EXPECT_TRUE(policy.valid);
    EXPECT_EQ(policy.maxBlocksPerExecution, 1u);
    // A negative limit must not wrap to a huge unsigned count: the limit becomes 0 and the policy
    // invalid, while `configured` keeps -1 as it was given.
    env("ZENTRIX_RECOMP_FALLBACK_BLOCK_LIMIT", "-1");
    policy = psx::config::recomp_fallback_policy();
    EXPECT_FALSE(policy.valid);
    EXPECT_EQ(policy.maxBlocksPerExecution, 0u);
    EXPECT_EQ(policy.configured, -1);
}

TEST_F(ConfigTest, TextAccessors) {
    using psx::present::RenderPath;
    // The argument of `render_path` is the fallback. Passing `record` here shows that `device`
    // came from the variable, and that the match ignores case.
    env("ZENTRIX_RENDER_PATH", "Device");
    EXPECT_EQ(psx::config::render_path(RenderPath::record), RenderPath::device);
    env("ZENTRIX_RENDER_PATH", "sideways");
    EXPECT_EQ(psx::config::render_path(RenderPath::record), RenderPath::record);
    EXPECT_EQ(
        count("[cfg:warn] ZENTRIX_RENDER_PATH='sideways' matched no render path, using 'record'. Valid: "
              "record | device."),
        1);
    // The fallback differs from the declared default this time, which shows that an unmatched
    // value yields the caller's choice and not a fixed `record`. Empty text counts as unmatched
    // and is warned about too.
    env("ZENTRIX_RENDER_PATH", "");
    EXPECT_EQ(psx::config::render_path(RenderPath::device), RenderPath::device);
    EXPECT_EQ(count("ZENTRIX_RENDER_PATH='' matched no render path, using 'device'"), 1);

    // A value placed without the variable's own trimming still comes back trimmed.
    auto* card = dynamic_cast<tallow::cvar::Var<std::string>*>(tallow::cvar::find("ZENTRIX_CARD"));
    // `dynamic_cast` gives null both for a variable that was not found and for one of another
    // type, so one check covers both.
    ASSERT_NE(card, nullptr);
    // Writing through `set` bypasses `env()`, so the variable has to be listed by hand for
    // `TearDown` to clear it.
    touched.push_back(card);
    card->set("  /cards/a.mcr \t", Layer::environment);
    EXPECT_EQ(psx::config::card_path(), "/cards/a.mcr");
    card->set("   ", Layer::environment);
    EXPECT_EQ(psx::config::card_path(), "");

    // The 0x prefix is optional and the blank after the comma is dropped.
    env("ZENTRIX_STORE_OBSERVE", "0x80010000, 8001ABCD");
    EXPECT_EQ(psx::config::store_observe_pcs(), (std::vector<std::uint32_t>{0x80010000, 0x8001ABCD}));
    // Three outcomes are kept apart: a good list gives its addresses, unreadable text gives no
    // value at all, and empty text gives a list with nothing in it.
    env("ZENTRIX_STORE_OBSERVE", "nothex");
    EXPECT_EQ(psx::config::store_observe_pcs(), std::nullopt);
    env("ZENTRIX_STORE_OBSERVE", "");
    EXPECT_EQ(psx::config::store_observe_pcs(), std::vector<std::uint32_t>{});
    EXPECT_EQ(psx::config::owners_dir(), "scratch/owners");
}

TEST_F(ConfigTest, OverrideDifferentialSettings) {
    using psx::cpu::overrideDifferentialConfigFrom;
    // Commas, blanks and tabs all separate, and a run of them counts as one: the comma and tab
    // before the last address add no empty selector.
    auto c = overrideDifferentialConfigFrom("name, 0x80010000,\t0x80020000", 16, 64, 8192, "r.json");
    ASSERT_EQ(c.selectors.size(), 3u);
    EXPECT_FALSE(c.selectors[0].isAddress);
    EXPECT_TRUE(c.selectors[1].isAddress);
    EXPECT_EQ(c.selectors[2].address, 0x80020000u);
    EXPECT_FALSE(c.error);

    // The counts are 64-bit so that values just past the 32-bit range reach the check instead of
    // being cut on the way in.
    struct Case {
        const char* selectors;
        std::int64_t first, every, dead;
        const char* path;
        const char* error; // null: none
    };
    // Several rows break more than one rule, to pin which error is reported. An empty report path
    // comes before a bad selector or a bad count, a bad selector comes before the sampling checks,
    // and the range check comes before the one for sampling nothing. The upper limit is exact:
    // 0xFFFFFFFF passes and 0x100000000 does not.
    const Case cases[] = {
        {"0x", 16, 64, 8192, "p", "selector '0x' starts with 0x but is not a 32-bit hex address"},
        {"0xg1", 16, 64, 8192, "p", "selector '0xg1' starts with 0x but is not a 32-bit hex address"},
        {"0x100000000", 16, 64, 8192, "p",
         "selector '0x100000000' starts with 0x but is not a 32-bit hex address"},
        {"x 0 10x", 16, 64, 8192, "p", nullptr},
        {"0xzz", 0, 0, 8192, "p", "selector '0xzz' starts with 0x but is not a 32-bit hex address"},
        {"", -1, 0, 8192, "p",
         "sampling counts must be non-negative 32-bit values; got first=-1 every=0 dead-stack=8192"},
        {"", 0, 0, 8192, "p",
         "first=0 and every=0 samples nothing, so every requested override would report zero samples"},
        {"0x", 16, 64, 8192, "", "the report path is empty"},
        {"", 0, 1, 8192, "p", nullptr},
        {"a 0 0X1f x0 0y", 16, 64, 8192, "p", nullptr},
        {"", 16, 64, 0x100000000LL, "p",
         "sampling counts must be non-negative 32-bit values; got first=16 every=64 dead-stack=4294967296"},
        {"", 16, -2, 8192, "p",
         "sampling counts must be non-negative 32-bit values; got first=16 every=-2 dead-stack=8192"},
        {"", -1, 64, 8192, "", "the report path is empty"},
        {"", 0xFFFFFFFFLL, 0, 0xFFFFFFFFLL, "p", nullptr},
    };
    for (const auto& k : cases) {
        auto r = overrideDifferentialConfigFrom(k.selectors, k.first, k.every, k.dead, k.path);
        // A null expectation cannot be compared as text, hence the two branches. The message
        // `*r.error` is evaluated only when the check fails, which is exactly when there is an
        // error to read.
        if (k.error)
            EXPECT_EQ(r.error.value_or("<none>"), k.error) << k.selectors;
        else
            EXPECT_FALSE(r.error) << *r.error;
    }
    // Every piece is kept, in order; only 0x or 0X followed by hex digits makes an address.
    auto kinds = overrideDifferentialConfigFrom("a 0 0X1f x0 0y 0x", 16, 64, 8192, "p");
    // Asserted rather than expected, since the checks below index all six selectors.
    ASSERT_EQ(kinds.selectors.size(), 6u);
    const bool isAddress[] = {false, false, true, false, false, false};
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(kinds.selectors[i].isAddress, isAddress[i]) << i;
    EXPECT_EQ(kinds.selectors[2].address, 0x1Fu);
    // The text keeps the spelling it was given, even for an address: `0X1f` stays as written
    // beside the parsed value 0x1F.
    EXPECT_EQ(kinds.selectors[2].text, "0X1f");
    EXPECT_EQ(kinds.selectors[5].text, "0x");
    // A malformed address is still listed, as a non-address with address 0, although the
    // configuration as a whole carries an error.
    EXPECT_EQ(kinds.selectors[5].address, 0u);
    // The empty path is handed back as it is, not replaced by the declared default path.
    auto noPath = overrideDifferentialConfigFrom("", 16, 64, 8192, "");
    EXPECT_EQ(noPath.reportPath, "");

    // One count out of range discards all three: `every` and the dead-stack size are 0, which is
    // in range, yet they too return to 64 and 8192.
    auto bad = overrideDifferentialConfigFrom("", -1, 0, 0, "p");
    EXPECT_EQ(bad.first, 16u);
    EXPECT_EQ(bad.every, 64u);
    EXPECT_EQ(bad.deadStackBytes, 8192u);

    // Goes through the registered variables this time; the parser above was called directly.
    env("ZENTRIX_OVERRIDE_DIFF", "0x80010000");
    EXPECT_EQ(psx::config::override_differential_config().selectors.size(), 1u);
}

TEST_F(ConfigTest, PackagedDefaultsAndFullscreen) {
    // Placed in the environment layer before the packaged defaults are applied, to show that they
    // change only the defaults and an explicit 0 still hides the window.
    env("ZENTRIX_SHOW_WINDOW", "0");
    psx::config::applyPackagedDefaults("/pkg/usr/share/zentrix");
    EXPECT_FALSE(psx::config::show_window());
    EXPECT_EQ(psx::config::asset_dir(), "/pkg/usr/share/zentrix");
    EXPECT_TRUE(psx::config::fullscreen());
    // Put the defaults back for the other tests.
    tallow::cvar::find("ZENTRIX_SHOW_WINDOW")->apply("false", Layer::defaults);
    // `TearDown` does not clear the defaults layer. Restoring this one also matters below, where
    // `fullscreen()` must be true because of the environment value and not a leftover default.
    tallow::cvar::find("fullscreen")->apply("false", Layer::defaults);
    tallow::cvar::find("ZENTRIX_ASSET_DIR")->apply("", Layer::defaults);

    fs::path settings = dir / "settings.ini";
    // Points the settings file into the temporary directory before `setFullscreen` writes it.
    env("ZENTRIX_SETTINGS", settings.c_str());
    env("fullscreen", "1");
    EXPECT_TRUE(psx::config::fullscreen());
    // The new choice has to win over the 1 still given by the environment, take effect at once and
    // be written to the settings file.
    EXPECT_TRUE(psx::config::setFullscreen(false));
    EXPECT_FALSE(psx::config::fullscreen());
    EXPECT_NE(slurp(settings).find("fullscreen = false\n"), std::string::npos);
}

TEST_F(ConfigTest, LaunchSettingsFromEnvironmentThenDotEnv) {
    fs::current_path(dir);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before anything reads it.
    std::ofstream(".env")
        << "ZTEST_B = spaced\nZTEST_C=  value  \nZTEST_D=\nZTEST_D=second\nZTEST_E=from-file\n";
    setenv("ZTEST_BLANK", "   ", 1);
    setenv("ZTEST_ENV1", "first", 1);
    setenv("ZTEST_ENV2", "second", 1);
    setenv("ZTEST_E", " from-env ", 1);
    tallow::config::reset_cache();
    struct Case {
        std::vector<const char*> keys;
        const char* value;
        const char* why;
    };
    // The environment is searched for all keys before the file is opened to any of them. In the
    // fourth case `ZTEST_C` comes first and has a line in the file, yet `ZTEST_E` wins with its
    // trimmed environment value. In the third case the empty first line of `ZTEST_D` hides its
    // second one, so the search moves on to `ZTEST_C`.
    const Case cases[] = {
        {{"ZTEST_BLANK", "ZTEST_C"}, "value", "a blank environment value is none; the file's line is trimmed"},
        {{"ZTEST_B"}, "", "a blank before '=' is no match"},
        {{"ZTEST_D", "ZTEST_C"}, "value", "the first line of a key decides, empty or not; then the next key"},
        {{"ZTEST_C", "ZTEST_E"}, "from-env", "the environment wins over the file for every key"},
        {{"ZTEST_ENV1", "ZTEST_ENV2"}, "first", "the first key set in the environment"},
        {{"ZTEST_NONE"}, "", "no line at all"},
        {{nullptr, ""}, "", "no key left"},
    };
    for (const Case& c : cases) {
        std::string value;
        // The keys are passed as a braced list, whose length is fixed in the source, so each size
        // needs its own call. A case must have one or two keys: a third would be ignored, and an
        // empty list would be read past its end.
        switch (c.keys.size()) {
        case 1:
            value = psx::config::launch_setting({c.keys[0]});
            break;
        default:
            value = psx::config::launch_setting({c.keys[0], c.keys[1]});
        }
        EXPECT_EQ(value, c.value) << c.why;
    }
    // The process environment is outside the fixture's cleanup and would otherwise carry into
    // later tests.
    unsetenv("ZTEST_BLANK");
    unsetenv("ZTEST_ENV1");
    unsetenv("ZTEST_ENV2");
    unsetenv("ZTEST_E");
    tallow::config::reset_cache();
}

// ./.env has no comment syntax, no quoting and no escape: a value is the rest of its line, trimmed (one
// holding a NUL byte is refused, not cut), and a line that does not begin with the key and '=' is no match.
TEST_F(ConfigTest, DotEnvValuesAreTakenAsWritten) {
    fs::current_path(dir);
    struct Case {
        std::string text;
        const char* value;
    };
    // Blanks before the key are allowed, unlike blanks before the '='. The value starts after the
    // first '=', so `a=b` survives whole while the trailing blank and carriage return go. The NUL
    // case gives its length because the text would otherwise end at that byte; its result is
    // empty, so a refused line still decides the key and the later one is not used.
    const Case cases[] = {
        {"ZTEST_Q=\"/discs/My Game.chd\"\n", "\"/discs/My Game.chd\""},
        {"ZTEST_Q='it''s.chd'\n", "'it''s.chd'"},
        {"ZTEST_Q=My\\ Game.chd\n", "My\\ Game.chd"},
        {"ZTEST_Q=game.chd # the disc\n", "game.chd # the disc"},
        {"ZTEST_Q=$HOME/game.chd\n", "$HOME/game.chd"},
        {"ZTEST_Q=#2.chd\n", "#2.chd"},
        {"  ZTEST_Q=a=b \r\n", "a=b"},
        {"# ZTEST_Q=commented\nZTEST_Q=real\n", "real"},
        {"export ZTEST_Q=exported\n", ""},
        {"ZTEST_QQ=longer\n", ""},
        {"ztest_q=lower\n", ""},
        {"ZTEST_Q=\n", ""},
        {"ZTEST_Q=first\nZTEST_Q=second\n", "first"},
        {std::string("ZTEST_Q=cut\0tail.chd\nZTEST_Q=later\n", 34), ""},
    };
    for (const Case& c : cases) {
        // Binary mode writes the carriage return and NUL bytes unchanged. Each round replaces the
        // file, and the next call must see the new content.
        std::ofstream(".env", std::ios::binary | std::ios::trunc) << c.text;
        EXPECT_EQ(psx::config::launch_setting({"ZTEST_Q"}), c.value) << ::testing::PrintToString(c.text);
    }
}

// A line of ./.env that is not the wanted key's is simply no match: nothing is said of it, whatever it
// looks like. Only a value with a NUL byte, refused since it would name a shorter path, is said, once per
// run however often the file is read.
TEST_F(ConfigTest, DotEnvLinesPassedOverAreSaidNothing) {
    fs::current_path(dir);
    // An array rather than a pointer, so that `sizeof` counts the bytes after the embedded NUL;
    // the terminating one is subtracted when the file is written.
    static const char kText[] = "ZENTRIX_SHOW_WINDOW=1\n"
                                "this is not a setting\n"
                                "\n"
                                "# a comment\n"
                                "ZTEST_OTHER=/discs/other.chd\n"
                                "ZTEST_NUL=cut\0tail.chd\n"
                                "ZTEST_DISC = spaced.chd\n"
                                "export ZTEST_DISC=exported.chd\n"
                                "ZENTRIX_SHOW_WINDOW=1\n"
                                "ZTEST_DISC=\"#2.chd\"\n"
                                "ZENTRIX_FULLSCREEN=1\n";
    std::ofstream(".env", std::ios::binary) << std::string(kText, sizeof kText - 1);
    for (int read = 0; read < 3; ++read) {
        // The refused `ZTEST_NUL` counts as having no value, so the next key is tried. The spaced
        // and exported lines of `ZTEST_DISC` do not match, which leaves the quoted one, and
        // `ZTEST_OTHER` is not reached although its line comes earlier in the file.
        EXPECT_EQ(psx::config::launch_setting({"ZTEST_NUL", "ZTEST_DISC", "ZTEST_OTHER"}), "\"#2.chd\"");
        EXPECT_EQ(psx::config::launch_setting({"ZTEST_NUL"}), "") << "a NUL byte is never cut into a shorter value";
        EXPECT_EQ(psx::config::launch_setting({"ZTEST_UNSET"}), "");
    }
    // Lines are counted from 1 and include the blank and comment lines. The NUL is written out as
    // an escape, so the log shows the whole line. The three rounds ask for this key six times but
    // log it once.
    EXPECT_EQ(count("[cfg:warn] ./.env line 6 is ignored: \"ZTEST_NUL=cut\\x00tail.chd\" holds a NUL byte, which "
                    "no setting can hold"),
              1)
        << ::testing::PrintToString(lines());
    // No other log line may mention the file, which covers all the lines passed over.
    EXPECT_EQ(count("./.env"), 1) << ::testing::PrintToString(lines());
}

TEST_F(ConfigTest, SettingsFilePlace) {
    // A hidden run without an explicit file keeps its settings in memory.
    psx::config::load_settings();
    EXPECT_EQ(count("settings: none; a hidden run without ZENTRIX_SETTINGS keeps its settings in memory"), 1);
    EXPECT_FALSE(psx::config::save_settings());
    EXPECT_EQ(count("settings not saved: this run has no settings file"), 1);

    // A named file that cannot be read is skipped with nothing said but where the settings are.
    fs::create_directories(dir / "a-directory.ini");
    for (const fs::path& unreadable : {dir / "absent.ini", dir / "a-directory.ini"}) {
        SCOPED_TRACE(unreadable.string());
        // Set in the runtime layer without being listed in `touched`, so each round clears it
        // again before the environment layer is used below.
        auto* settings = tallow::cvar::find("ZENTRIX_SETTINGS");
        ASSERT_TRUE(settings->apply(unreadable.string(), Layer::runtime));
        // The log is compared by length, so any additional warning about the unreadable path fails
        // the test, whatever its wording.
        const std::size_t before = lines().size();
        psx::config::load_settings();
        ASSERT_EQ(lines().size(), before + 1) << ::testing::PrintToString(lines());
        EXPECT_NE(lines().back().find("[cfg] settings: " + unreadable.string()), std::string::npos)
            << lines().back();
        settings->clear(Layer::runtime);
    }

    // Saving must not create the missing parent directory of a file that was named explicitly.
    fs::path missing = dir / "nowhere" / "settings.ini";
    env("ZENTRIX_SETTINGS", missing.c_str());
    EXPECT_FALSE(psx::config::save_settings());
    EXPECT_EQ(count("could not write settings file " + missing.string()), 1);
    EXPECT_FALSE(fs::exists(dir / "nowhere"));

    // A shown run uses the per-user directory (named after the executable; here the test's own stands in
    // for it), made private even where it was already there.
    touched.back()->clear(Layer::environment);
    // The clear above takes the last entry of `touched`, so the latest `env()` call before it has
    // to be the one for `ZENTRIX_SETTINGS`. With that file name gone and the window shown, the
    // per-user directory is used.
    env("ZENTRIX_SHOW_WINDOW", "1");
    fs::path user = dir / "user";
    fs::create_directories(user);
    // Starts out readable by group and others (0755), so that the owner-only result (0700) can
    // come only from saving.
    fs::permissions(user, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    ASSERT_TRUE(tallow::platform::set_user_data_directory(user));
    EXPECT_TRUE(psx::config::save_settings());
    // This directory is not part of the fixture's cleanup, so the test resets it with an empty
    // path.
    tallow::platform::set_user_data_directory({});
    EXPECT_TRUE(fs::exists(user / "settings.ini"));
    EXPECT_EQ(fs::status(user).permissions() & fs::perms::all, fs::perms::owner_all);
    // With a start position of 0, `rfind` can match only at the beginning, so the file must open
    // with this header.
    EXPECT_EQ(slurp(user / "settings.ini").rfind("# tallow::cvar runtime configuration.", 0), 0u);
}

TEST_F(ConfigTest, EnvironmentAudit) {
    // The audit looks at the real process environment, which `env()` does not write. The three
    // names stand for an undeclared variable, a declared one and a key that only a title asks for.
    setenv("ZENTRIX_NOT_A_THING", "1", 1);
    setenv("ZENTRIX_WATCHDOG", "5", 1);
    setenv("ZENTRIX_TITLE_KEY", "x", 1);
    auto audit = psx::config::audit_environment();
    auto has = [](const std::vector<std::string>& v, const std::string& s) {
        return std::find(v.begin(), v.end(), s) != v.end();
    };
    EXPECT_TRUE(has(audit.unknown, "ZENTRIX_NOT_A_THING"));
    EXPECT_TRUE(has(audit.unknown, "ZENTRIX_TITLE_KEY"));
    EXPECT_TRUE(has(audit.declared, "ZENTRIX_WATCHDOG"));
    EXPECT_TRUE(has(audit.present, "ZENTRIX_WATCHDOG=5"));
    // The call is made for its side effect: once a key has been asked for, the audit moves it from
    // unknown to title-supplied. The result is not needed.
    psx::config::launch_setting({"ZENTRIX_TITLE_KEY"});
    audit = psx::config::audit_environment();
    EXPECT_TRUE(has(audit.titleSupplied, "ZENTRIX_TITLE_KEY"));

    // The report takes values from the layers, so this one shows `[env]`, while the untouched
    // `ZENTRIX_NOAUDIO` is listed with its default.
    env("ZENTRIX_SPIN_RUNS", "7");
    psx::config::report();
    EXPECT_EQ(count("[cfg:warn] UNKNOWN ZENTRIX_NOT_A_THING is set and matched nothing"), 1);
    EXPECT_EQ(count("[cfg] ZENTRIX_SPIN_RUNS = 7 [env]"), 1);
    EXPECT_EQ(count("[cfg] ZENTRIX_NOAUDIO = false [default]"), 1);
    EXPECT_EQ(count("env audit: "), 1);
    unsetenv("ZENTRIX_NOT_A_THING");
    unsetenv("ZENTRIX_WATCHDOG");
    unsetenv("ZENTRIX_TITLE_KEY");
}

TEST_F(ConfigTest, RuntimeLayer) {
    // The first two names are declared variables, yet they are refused with the same message as
    // one that does not exist.
    EXPECT_FALSE(psx::config::set_runtime("ZENTRIX_LOG_FILE", "/tmp/x"));
    EXPECT_FALSE(psx::config::set_runtime("ZENTRIX_DEBUG", "all"));
    EXPECT_FALSE(psx::config::set_runtime("NOPE", "1"));
    for (const char* name : {"ZENTRIX_LOG_FILE", "ZENTRIX_DEBUG", "NOPE"})
        EXPECT_EQ(count(std::string("[cfg:warn] runtime: ") + name +
                        " is not a knob this registry resolves; ignored"),
                  1)
            << name;
    // A variable that names a file or directory is refused at run time with its own message, and
    // its value stays as it was.
    EXPECT_FALSE(psx::config::set_runtime("ZENTRIX_RAMDUMP", "/etc/passwd"));
    EXPECT_EQ(count("runtime: ZENTRIX_RAMDUMP names a file or directory"), 1);
    EXPECT_EQ(psx::config::ramdump_path(), "");
    EXPECT_FALSE(psx::config::set_runtime("ZENTRIX_SPIN_RUNS", "lots"));
    EXPECT_EQ(count("[cfg:warn] runtime: \"lots\" is not a valid value for ZENTRIX_SPIN_RUNS; ignored"), 1);
    EXPECT_EQ(psx::config::spin_runs(), 48);
    // `set_runtime` does not record the variable for cleanup, so it is listed here before a value
    // is accepted.
    touched.push_back(tallow::cvar::find("ZENTRIX_SPIN_RUNS"));
    EXPECT_TRUE(psx::config::set_runtime("ZENTRIX_SPIN_RUNS", "9"));
    EXPECT_EQ(count("[cfg] runtime: ZENTRIX_SPIN_RUNS = 9 (this run only)"), 1);
    EXPECT_EQ(psx::config::spin_runs(), 9);
    EXPECT_TRUE(psx::config::clear_runtime("ZENTRIX_SPIN_RUNS"));
    // Clearing a variable that has no runtime value still succeeds and logs the same line, hence
    // the count of 2.
    EXPECT_TRUE(psx::config::clear_runtime("ZENTRIX_SPIN_RUNS"));
    EXPECT_EQ(count("[cfg] runtime: ZENTRIX_SPIN_RUNS cleared -> 48 [default]"), 2);
    EXPECT_FALSE(psx::config::clear_runtime("NOPE"));
    EXPECT_EQ(count("[cfg:warn] runtime: NOPE is not a knob; ignored"), 1);
    // The channel list reaches `ZENTRIX_DEBUG` by this route although `set_runtime` refuses that
    // name, so the variable is listed for cleanup as well.
    psx::config::note_runtime_debug_channels("cd,gpu");
    touched.push_back(tallow::cvar::find("ZENTRIX_DEBUG"));
    EXPECT_EQ(tallow::cvar::find("ZENTRIX_DEBUG")->effective_string(), "cd,gpu");
}

} // namespace
