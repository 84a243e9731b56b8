#include "psx/config/config.h"
#include "psx/config/env_line.h"
#include "psx/config/runtime_layer.h"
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

TEST_F(ConfigTest, DebugServerPortAndFallbackPolicy) {
    struct PortCase {
        const char* value;
        int port;
    };
    for (auto c : {PortCase{"1", 5959}, {"0", 0}, {"65535", 65535}, {"2", 2}, {"5960", 5960}}) {
        env("ZENTRIX_DEBUG_SERVER", c.value);
        EXPECT_EQ(psx::config::debug_server_port(), c.port) << c.value;
    }
    // A value that is no port is refused as a word is, with the same warning, and selects no port.
    tallow::cvar::VarBase* server = tallow::cvar::find("ZENTRIX_DEBUG_SERVER");
    ASSERT_NE(server, nullptr);
    for (const char* value : {"abc", "70000", "65536", "-5", "99999999999999999999"}) {
        server->clear(Layer::environment);
        tallow::cvar::set_arg("ZENTRIX_DEBUG_SERVER", value);
        EXPECT_EQ(count(std::string("[cvar:warn] --set: \"") + value +
                        "\" is not a valid value for ZENTRIX_DEBUG_SERVER; ignored"),
                  1)
            << value;
        EXPECT_FALSE(server->has(Layer::environment)) << value;
        EXPECT_EQ(psx::config::debug_server_port(), 0) << value;
    }
    auto policy = psx::config::recomp_fallback_policy();
    EXPECT_TRUE(policy.valid);
    EXPECT_EQ(policy.maxBlocksPerExecution, 1u);
    env("ZENTRIX_RECOMP_FALLBACK_BLOCK_LIMIT", "-1");
    policy = psx::config::recomp_fallback_policy();
    EXPECT_FALSE(policy.valid);
    EXPECT_EQ(policy.maxBlocksPerExecution, 0u);
    EXPECT_EQ(policy.configured, -1);
}

TEST_F(ConfigTest, TextAccessors) {
    using psx::present::RenderPath;
    env("ZENTRIX_RENDER_PATH", "Device");
    EXPECT_EQ(psx::config::render_path(RenderPath::record), RenderPath::device);
    env("ZENTRIX_RENDER_PATH", "sideways");
    EXPECT_EQ(psx::config::render_path(RenderPath::record), RenderPath::record);
    EXPECT_EQ(
        count("[cfg:warn] ZENTRIX_RENDER_PATH='sideways' matched no render path, using 'record'. Valid: "
              "record | device."),
        1);
    env("ZENTRIX_RENDER_PATH", "");
    EXPECT_EQ(psx::config::render_path(RenderPath::device), RenderPath::device);
    EXPECT_EQ(count("ZENTRIX_RENDER_PATH='' matched no render path, using 'device'"), 1);

    // A value placed without the variable's own trimming still comes back trimmed.
    auto* card = dynamic_cast<tallow::cvar::Var<std::string>*>(tallow::cvar::find("ZENTRIX_CARD"));
    ASSERT_NE(card, nullptr);
    touched.push_back(card);
    card->set("  /cards/a.mcr \t", Layer::environment);
    EXPECT_EQ(psx::config::card_path(), "/cards/a.mcr");
    card->set("   ", Layer::environment);
    EXPECT_EQ(psx::config::card_path(), "");

    env("ZENTRIX_STORE_OBSERVE", "0x80010000, 8001ABCD");
    EXPECT_EQ(psx::config::store_observe_pcs(), (std::vector<std::uint32_t>{0x80010000, 0x8001ABCD}));
    env("ZENTRIX_STORE_OBSERVE", "nothex");
    EXPECT_EQ(psx::config::store_observe_pcs(), std::nullopt);
    env("ZENTRIX_STORE_OBSERVE", "");
    EXPECT_EQ(psx::config::store_observe_pcs(), std::vector<std::uint32_t>{});
    EXPECT_EQ(psx::config::owners_dir(), "scratch/owners");
}

TEST_F(ConfigTest, OverrideDifferentialSettings) {
    using psx::cpu::overrideDifferentialConfigFrom;
    auto c = overrideDifferentialConfigFrom("name, 0x80010000,\t0x80020000", 16, 64, 8192, "r.json");
    ASSERT_EQ(c.selectors.size(), 3u);
    EXPECT_FALSE(c.selectors[0].isAddress);
    EXPECT_TRUE(c.selectors[1].isAddress);
    EXPECT_EQ(c.selectors[2].address, 0x80020000u);
    EXPECT_FALSE(c.error);

    struct Case {
        const char* selectors;
        std::int64_t first, every, dead;
        const char* path;
        const char* error; // null: none
    };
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
        if (k.error)
            EXPECT_EQ(r.error.value_or("<none>"), k.error) << k.selectors;
        else
            EXPECT_FALSE(r.error) << *r.error;
    }
    // Every piece is kept, in order; only 0x or 0X followed by hex digits makes an address.
    auto kinds = overrideDifferentialConfigFrom("a 0 0X1f x0 0y 0x", 16, 64, 8192, "p");
    ASSERT_EQ(kinds.selectors.size(), 6u);
    const bool isAddress[] = {false, false, true, false, false, false};
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(kinds.selectors[i].isAddress, isAddress[i]) << i;
    EXPECT_EQ(kinds.selectors[2].address, 0x1Fu);
    EXPECT_EQ(kinds.selectors[2].text, "0X1f");
    EXPECT_EQ(kinds.selectors[5].text, "0x");
    EXPECT_EQ(kinds.selectors[5].address, 0u);
    auto noPath = overrideDifferentialConfigFrom("", 16, 64, 8192, "");
    EXPECT_EQ(noPath.reportPath, "");

    auto bad = overrideDifferentialConfigFrom("", -1, 0, 0, "p");
    EXPECT_EQ(bad.first, 16u);
    EXPECT_EQ(bad.every, 64u);
    EXPECT_EQ(bad.deadStackBytes, 8192u);

    env("ZENTRIX_OVERRIDE_DIFF", "0x80010000");
    EXPECT_EQ(psx::config::override_differential_config().selectors.size(), 1u);
}

TEST_F(ConfigTest, PackagedDefaultsAndFullscreen) {
    env("ZENTRIX_SHOW_WINDOW", "0");
    psx::config::applyPackagedDefaults("/pkg/usr/share/zentrix");
    EXPECT_FALSE(psx::config::show_window());
    EXPECT_EQ(psx::config::asset_dir(), "/pkg/usr/share/zentrix");
    EXPECT_TRUE(psx::config::fullscreen());
    // Put the defaults back for the other tests.
    tallow::cvar::find("ZENTRIX_SHOW_WINDOW")->apply("false", Layer::defaults);
    tallow::cvar::find("fullscreen")->apply("false", Layer::defaults);
    tallow::cvar::find("ZENTRIX_ASSET_DIR")->apply("", Layer::defaults);

    fs::path settings = dir / "settings.ini";
    env("ZENTRIX_SETTINGS", settings.c_str());
    env("fullscreen", "1");
    EXPECT_TRUE(psx::config::fullscreen());
    EXPECT_TRUE(psx::config::setFullscreen(false));
    EXPECT_FALSE(psx::config::fullscreen());
    EXPECT_NE(slurp(settings).find("fullscreen = false\n"), std::string::npos);
}

TEST_F(ConfigTest, LaunchSettingsFromEnvironmentThenDotEnv) {
    fs::current_path(dir);
    std::ofstream(".env") << "export ZTEST_A=yes\n# ZTEST_A=no\nZTEST_B = spaced\nZTEST_C=  value  \n"
                             "ZTEST_D=second\nZTEST_D=\nZTEST_E=from-file\nZTEST_F=\"kept\"\nZTEST_F=two words\n";
    setenv("ZTEST_BLANK", "   ", 1);
    setenv("ZTEST_ENV1", "first", 1);
    setenv("ZTEST_ENV2", "second", 1);
    tallow::config::reset_cache();
    EXPECT_EQ(psx::config::launch_setting({"ZTEST_BLANK", "ZTEST_E"}), "from-file");
    EXPECT_EQ(psx::config::launch_setting({"ZTEST_B"}), "");
    // A shell would set ZTEST_C to nothing and run "value": the line is refused, and said so.
    EXPECT_EQ(psx::config::launch_setting({"ZTEST_C"}), "");
    EXPECT_EQ(count("./.env line 4 is ignored: \"ZTEST_C=  value\" has more than one word after its '='; quote the "
                    "value"),
              1);
    EXPECT_EQ(psx::config::launch_setting({"ZTEST_D", "ZTEST_E"}), "from-file") << "the last line decides, as in a shell";
    EXPECT_EQ(psx::config::launch_setting({"ZTEST_E", "ZTEST_ENV2"}), "second");
    EXPECT_EQ(psx::config::launch_setting({"ZTEST_ENV1", "ZTEST_ENV2"}), "first");
    EXPECT_EQ(psx::config::launch_setting({"ZTEST_A"}), "yes");
    EXPECT_EQ(psx::config::launch_setting({"ZTEST_F"}), "kept") << "a refused line leaves the value before it";
    EXPECT_EQ(count("./.env line 9 is ignored: \"ZTEST_F=two words\" has more than one word after its '='; quote "
                    "the value"),
              1);
    EXPECT_EQ(psx::config::launch_setting({nullptr, ""}), "");
    unsetenv("ZTEST_BLANK");
    unsetenv("ZTEST_ENV1");
    unsetenv("ZTEST_ENV2");
}

// Every line of ./.env that is passed over is said once per run, however often the file is read: a line
// no shell would read as one assignment, a value a shell could not hold, and a key ./.env is not read for.
TEST_F(ConfigTest, DotEnvLinesPassedOverAreSaidOncePerLine) {
    fs::current_path(dir);
    static const char kText[] = "ZTEST_DISC=/discs/first.chd\n"
                                "ZENTRIX_SHOW_WINDOW=1\n"
                                "this is not a setting\n"
                                "\n"
                                "# a comment\n"
                                "ZTEST_DISC=#2.chd\n"
                                "ZTEST_NUL=cut\0tail.chd\n"
                                "ZTEST_OTHER=two words\n"
                                "ZENTRIX_SHOW_WINDOW=1\n";
    std::ofstream(".env", std::ios::binary) << std::string(kText, sizeof kText - 1);
    psx::config::declare_launch_keys({"ZTEST_DISC", "ZTEST_NUL"});
    for (int read = 0; read < 3; ++read) {
        EXPECT_EQ(psx::config::launch_setting({"ZTEST_DISC"}), "#2.chd") << "a '#' inside a word is the value's";
        EXPECT_EQ(psx::config::launch_setting({"ZTEST_NUL"}), "") << "a NUL byte is never cut into a shorter value";
    }
    struct Said {
        std::string line;
        int times;
    };
    const Said said[] = {
        {"./.env line 2 is ignored: \"ZENTRIX_SHOW_WINDOW=1\" sets ZENTRIX_SHOW_WINDOW, which is not read from "
         "./.env (only ",
         1},
        {"./.env line 3 is ignored: \"this is not a setting\" is not a KEY=value line", 1},
        {"./.env line 7 is ignored: \"ZTEST_NUL=cut\\x00tail.chd\" holds a NUL byte, which no setting can hold", 1},
        {"./.env line 8 is ignored: \"ZTEST_OTHER=two words\" has more than one word after its '='; quote the value",
         1},
        {"./.env line 9 is ignored: \"ZENTRIX_SHOW_WINDOW=1\" sets ZENTRIX_SHOW_WINDOW", 1},
        {"./.env line 1 ", 0},
        {"./.env line 4 ", 0},
        {"./.env line 5 ", 0},
        {"./.env line 6 ", 0},
    };
    for (const Said& s : said)
        EXPECT_EQ(count(s.line), s.times) << s.line << "\n" << ::testing::PrintToString(lines());
    EXPECT_EQ(count("[cfg:warn] ./.env line"), 5);
}

TEST(EnvLine, ReadAsAShellReadsAnAssignment) {
    using Kind = psx::config::EnvLine::Kind;
    struct Case {
        std::string line;
        Kind kind;
        const char* key;
        const char* value; // the value, or the reason of a refusal
    };
    const Case cases[] = {
        {"KEY=plain", Kind::setting, "KEY", "plain"},
        {"  KEY=padded   ", Kind::setting, "KEY", "padded"},
        {"export KEY=exported", Kind::setting, "KEY", "exported"},
        {"export\tKEY=tab", Kind::setting, "KEY", "tab"},
        {"KEY=\"/discs/My Game.chd\"", Kind::setting, "KEY", "/discs/My Game.chd"},
        {"KEY='/discs/it''s.chd'", Kind::setting, "KEY", "/discs/its.chd"},
        {"KEY='$HOME \\ \"x\"'", Kind::setting, "KEY", "$HOME \\ \"x\""},
        {"KEY=\"a \\\"q\\\" \\\\ b\"", Kind::setting, "KEY", "a \"q\" \\ b"},
        {"KEY=game.chd # the disc", Kind::setting, "KEY", "game.chd"},
        {"KEY=\"game.chd\"   # the disc", Kind::setting, "KEY", "game.chd"},
        {"KEY=a#b", Kind::setting, "KEY", "a#b"},
        {"KEY=#all comment", Kind::refused, "KEY", "has more than one word after its '='; quote the value"},
        // A '#' opens a comment only at the start of a word, as in a shell.
        {"KEY=#x", Kind::setting, "KEY", "#x"},
        {"KEY=#", Kind::setting, "KEY", "#"},
        {"KEY= #comment", Kind::setting, "KEY", ""},
        {"KEY=", Kind::setting, "KEY", ""},
        {std::string("KEY=cut\0tail", 12), Kind::refused, "KEY", "holds a NUL byte, which no setting can hold"},
        {std::string("KEY=\"cut\0tail\"", 14), Kind::refused, "KEY", "holds a NUL byte, which no setting can hold"},
        {"KEY=My\\ Game.chd", Kind::setting, "KEY", "My Game.chd"},
        {"KEY_2=x", Kind::setting, "KEY_2", "x"},
        {"", Kind::nothing, "", ""},
        {"   # KEY=x", Kind::nothing, "", ""},
        {"KEY = x", Kind::refused, "KEY", "has a blank before its '='; write KEY=value"},
        {"KEY=two words", Kind::refused, "KEY", "has more than one word after its '='; quote the value"},
        {"KEY=\"open", Kind::refused, "KEY", "has a quote that is not closed"},
        {"KEY='open", Kind::refused, "KEY", "has a quote that is not closed"},
        {"KEY=$HOME/game.chd", Kind::refused, "KEY", "asks for a substitution ($ or `), which is not read here"},
        {"KEY=\"`pwd`/g.chd\"", Kind::refused, "KEY", "asks for a substitution ($ or `), which is not read here"},
        {"KEY=end\\", Kind::refused, "KEY", "ends in a backslash"},
        {"KEY", Kind::refused, "KEY", "is not a KEY=value line"},
        {"9KEY=x", Kind::refused, "9KEY", "is not a KEY=value line"},
    };
    for (const Case& c : cases) {
        const psx::config::EnvLine line = psx::config::readEnvLine(c.line);
        EXPECT_EQ(line.kind, c.kind) << c.line;
        EXPECT_EQ(line.key, c.key) << c.line;
        EXPECT_EQ(c.kind == Kind::refused ? line.problem : line.value, c.value) << c.line;
    }
}

TEST_F(ConfigTest, SettingsFilePlace) {
    // A hidden run without an explicit file keeps its settings in memory.
    psx::config::load_settings();
    EXPECT_EQ(count("settings: none; a hidden run without ZENTRIX_SETTINGS keeps its settings in memory"), 1);
    EXPECT_FALSE(psx::config::save_settings());
    EXPECT_EQ(count("settings not saved: this run has no settings file"), 1);

    fs::path missing = dir / "nowhere" / "settings.ini";
    env("ZENTRIX_SETTINGS", missing.c_str());
    EXPECT_FALSE(psx::config::save_settings());
    EXPECT_EQ(count("could not write settings file " + missing.string()), 1);
    EXPECT_FALSE(fs::exists(dir / "nowhere"));

    // A shown run uses the per-user directory named after the executable, created private.
    touched.back()->clear(Layer::environment);
    env("ZENTRIX_SHOW_WINDOW", "1");
    fs::path user = dir / "user";
    ASSERT_TRUE(tallow::platform::set_user_data_directory(user));
    EXPECT_TRUE(psx::config::save_settings());
    tallow::platform::set_user_data_directory({});
    EXPECT_TRUE(fs::exists(user / "settings.ini"));
    EXPECT_EQ(fs::status(user).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(slurp(user / "settings.ini").rfind("# tallow::cvar runtime configuration.", 0), 0u);
}

TEST_F(ConfigTest, EnvironmentAudit) {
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
    psx::config::launch_setting({"ZENTRIX_TITLE_KEY"});
    audit = psx::config::audit_environment();
    EXPECT_TRUE(has(audit.titleSupplied, "ZENTRIX_TITLE_KEY"));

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
    EXPECT_FALSE(psx::config::set_runtime("ZENTRIX_LOG_FILE", "/tmp/x"));
    EXPECT_EQ(count("runtime: ZENTRIX_LOG_FILE is set only when the run starts; ignored"), 1);
    EXPECT_FALSE(psx::config::set_runtime("ZENTRIX_RAMDUMP", "/etc/passwd"));
    EXPECT_EQ(count("runtime: ZENTRIX_RAMDUMP names a file or directory"), 1);
    EXPECT_EQ(psx::config::ramdump_path(), "");
    std::string reason;
    EXPECT_FALSE(psx::config::set_runtime("ZENTRIX_SPIN_RUNS", "lots", &reason));
    EXPECT_EQ(reason, "does not take \"lots\"");
    EXPECT_EQ(count("runtime: ZENTRIX_SPIN_RUNS does not take \"lots\"; ignored"), 1);
    EXPECT_EQ(psx::config::spin_runs(), 48);
    touched.push_back(tallow::cvar::find("ZENTRIX_SPIN_RUNS"));
    EXPECT_TRUE(psx::config::set_runtime("ZENTRIX_SPIN_RUNS", "9"));
    EXPECT_EQ(count("runtime: ZENTRIX_SPIN_RUNS = 9 (this run only)"), 1);
    EXPECT_EQ(psx::config::spin_runs(), 9);
    EXPECT_TRUE(psx::config::clear_runtime("ZENTRIX_SPIN_RUNS"));
    EXPECT_TRUE(psx::config::clear_runtime("ZENTRIX_SPIN_RUNS"));
    EXPECT_EQ(count("runtime: ZENTRIX_SPIN_RUNS cleared -> 48 [default]"), 2);
    EXPECT_FALSE(psx::config::clear_runtime("NOPE"));
    EXPECT_EQ(count("runtime: NOPE is not a setting of this program; ignored"), 1);
    psx::config::note_runtime_debug_channels("cd,gpu");
    touched.push_back(tallow::cvar::find("ZENTRIX_DEBUG"));
    EXPECT_EQ(tallow::cvar::find("ZENTRIX_DEBUG")->effective_string(), "cd,gpu");
}

} // namespace
