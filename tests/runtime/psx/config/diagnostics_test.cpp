/*
 * Checks how diagnostic and presentation settings turn variable text into typed values, gate
 * decisions and log lines. The accessor tests set a variable with env(), call the psx::config
 * function again and compare the result, so those functions must follow the current text and not a
 * value kept from an earlier call. The Mods tests take the longer path: they write a settings
 * file, run init, change fields or reload, save, and read the file back. Log counts run over what
 * a test has captured so far, so a check placed later also sees lines caused by earlier steps.
 */
#include "psx/config/config.h"
#include "psx/config/diagnostic_config.h"
#include "psx/config/diagnostic_run.h"
#include "psx/config/enhancement_gate.h"
#include "psx/game/mods.h"
#include "tallow/log.h"

#include <gtest/gtest.h>

#include "config_fixture.h"

#include <unistd.h>

#include <filesystem>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using tallow::cvar::Layer;

namespace {

using DiagnosticsTest = zentrix::test::ConfigLayers;

TEST(DiagnosticVariables, AreDeclaredWithTheirDefaults) {
    using zentrix::test::Declared;
    // Defaults are written as text even for numbers, and the letter gives the kind: 't' text, 'l'
    // integer, 'b' boolean, 'd' floating point. The fifth field is filled in only where the
    // variable's own name differs from its environment name, as with aspect and ZENTRIX_ASPECT.
    const Declared declared[] = {
        {"ZENTRIX_CW", 't', "", false},
        {"ZENTRIX_CW_MAX", 'l', "64", false},
        {"ZENTRIX_CW_GPR", 'b', "false", false},
        {"ZENTRIX_CW_BT", 'b', "false", false},
        {"ZENTRIX_SNAP_AT", 't', "", false},
        {"ZENTRIX_SNAP_EVERY", 'l', "0", false},
        {"ZENTRIX_SNAP_MAX", 'l', "8", false},
        {"ZENTRIX_FPS60_DUMP_FROM", 'l', "0", false},
        {"ZENTRIX_PRESENT_SHOT_AT", 't', "", false},
        {"ZENTRIX_GPU_DUMP", 't', "", false},
        {"ZENTRIX_SHOT_AT", 't', "", false},
        {"ZENTRIX_SCENEDUMP", 'l', "-1", false},
        {"ZENTRIX_GPU_DEBUG", 'b', "false", false},
        {"ZENTRIX_PRESENT_SINK", 't', "", false},
        {"ZENTRIX_FMV_FPS", 't', "", false},
        {"ZENTRIX_FMV_MAXFRAMES", 'l', "0", false},
        {"ZENTRIX_FMV_DCONLY", 'b', "false", false},
        {"ZENTRIX_FMV_DUMPCODES", 'b', "false", false},
        {"ZENTRIX_WAV", 't', "", false},
        {"ZENTRIX_SPUBT", 't', "", false},
        {"ZENTRIX_GUEST_POKE", 't', "", false},
        {"ZENTRIX_FORCE_BUTTONS", 't', "", false},
        {"ZENTRIX_FORCE_HOLD", 't', "", false},
        {"ZENTRIX_FORCE_HOLD_AT", 'l', "0", false},
        {"ZENTRIX_FORCE_STOP_AT", 'l', "-1", false},
        {"ZENTRIX_PAD_SHOT_AT", 't', "", false},
        {"ZENTRIX_PAD_DUMP_AT", 't', "", false},
        {"ZENTRIX_PAD_NOPAD", 'b', "false", false},
        {"ZENTRIX_MEMCENSUS", 'b', "false", false},
        {"ZENTRIX_MEMCENSUS_OUT", 't', "", false},
        // The run mode and the named enhancements.
        {"ZENTRIX_DIAGNOSTIC_RUN", 't', "product", false},
        {"ZENTRIX_ENH", 't', "", true},
        // The presentation settings, saved under their own names.
        {"aspect", 'l', "0", true, "ZENTRIX_ASPECT"},
        {"widescreen", 'l', "0", true, "ZENTRIX_WIDESCREEN"},
        {"ires", 'l', "1", true, "ZENTRIX_IRES"},
        {"fps60", 'b', "false", true, "ZENTRIX_FPS60"},
        {"depth", 'b', "true", true, "ZENTRIX_DEPTH"},
        {"picker_selected_share", 'd', "0.6", true, "ZENTRIX_PICKER_SELECTED_SHARE"},
        {"picker_slant", 'd', "0.1", true, "ZENTRIX_PICKER_SLANT"},
        {"picker_width_response", 'd', "0.25", true, "ZENTRIX_PICKER_WIDTH_RESPONSE"},
    };
    for (const Declared& d : declared)
        zentrix::test::expectDeclared(d);
}

TEST_F(DiagnosticsTest, FrameListsAndSchedules) {
    using V = std::vector<std::uint32_t>;
    // Each number's prefix picks its base: 10 is decimal, 0x20 is 32 and 010 is octal, so 8.
    // Zero-padding a frame number therefore changes its meaning.
    env("ZENTRIX_SNAP_AT", "10,0x20,010");
    EXPECT_EQ(psx::config::snapshot_schedule().frames, (V{10, 32, 8}));
    // ZENTRIX_SNAP_MAX has not been set yet, so this is its declared default.
    EXPECT_EQ(psx::config::snapshot_schedule().max, 8u);
    // A count is kept when positive, else 0; one past 32 bits is held at the largest, never wrapped.
    struct CountCase {
        const char* text;
        std::uint32_t max;
    };
    // 4294967297 is 2^32 + 1, which a plain cast to 32 bits would turn into 1. The snapshot limit
    // and the store watch limit must follow the same rule, so both are driven from one table.
    for (auto c :
         {CountCase{"-3", 0}, {"0", 0}, {"5", 5}, {"4294967295", 0xFFFFFFFFu}, {"4294967297", 0xFFFFFFFFu}}) {
        env("ZENTRIX_SNAP_MAX", c.text);
        EXPECT_EQ(psx::config::snapshot_schedule().max, c.max) << c.text;
        env("ZENTRIX_CW_MAX", c.text);
        EXPECT_EQ(psx::config::store_watch().limit, c.max) << c.text;
    }
    env("ZENTRIX_SHOT_AT", "ten");
    EXPECT_EQ(psx::config::gpu_shot_frames(), V{});
    // Exactly one line is expected for the single call above. A list that cannot be read gives an
    // empty schedule, so this line is the only sign that the text was refused.
    EXPECT_EQ(count("[cfg:error] ZENTRIX_SHOT_AT='ten' is not a list of frame numbers; nothing is scheduled"),
              1);
    env("ZENTRIX_SHOT_AT", "");
    EXPECT_EQ(psx::config::gpu_shot_frames(), V{});
    EXPECT_EQ(count("is not a list of frame numbers"), 1);
}

TEST_F(DiagnosticsTest, StoreWatchForcedInputAndSpu) {
    using P = std::pair<std::uint32_t, std::uint32_t>;
    // Both addresses are read as hex without needing a 0x prefix.
    env("ZENTRIX_CW", "80010000,80010100");
    EXPECT_EQ(psx::config::store_watch().range, P(0x80010000, 0x80010100));
    EXPECT_EQ(psx::config::store_watch().limit, 64u);
    // A blank after the comma refuses the whole range; the watch does not fall back to the first
    // address alone.
    env("ZENTRIX_CW", "80010000, 80010100");
    EXPECT_EQ(psx::config::store_watch().range, std::nullopt);

    struct MaskCase {
        const char* text;
        std::optional<std::uint16_t> mask;
    };
    // 10000 hex needs 17 bits and the mask holds 16, so it is refused rather than cut down to 0.
    // That matters because 0 is itself a valid mask: "0x0" gives a present value, distinct from
    // having no mask.
    for (auto c : {MaskCase{"10000", std::nullopt}, {"FFFF", 0xFFFF}, {"0x0", 0}}) {
        env("ZENTRIX_FORCE_BUTTONS", c.text);
        EXPECT_EQ(psx::config::forced_input().buttons, c.mask) << c.text;
    }
    EXPECT_EQ(count("[cfg:error] ZENTRIX_FORCE_BUTTONS='10000' is not a hex pad mask; ignored"), 1);
    // The default of -1 must come through unchanged, while a negative ZENTRIX_FORCE_HOLD_AT is
    // raised to 0 below. The two frame settings treat negatives differently.
    EXPECT_EQ(psx::config::forced_input().stopAt, -1);
    env("ZENTRIX_FORCE_HOLD_AT", "-5");
    EXPECT_EQ(psx::config::forced_input().holdAt, 0u);

    env("ZENTRIX_SPUBT", "reg");
    EXPECT_EQ(psx::config::spu_write_backtrace(), std::nullopt);
    EXPECT_EQ(count("[config:error] ZENTRIX_SPUBT=reg is not a hex SPU register offset; ignored"), 1);
    // The offset is hex without a prefix: 1AE is read as 0x1AE.
    env("ZENTRIX_SPUBT", "1AE");
    EXPECT_EQ(psx::config::spu_write_backtrace(), 0x1AEu);
}

// One bad item refuses the whole setting. Items are what lies between commas and fields what lies between
// colons, so empty ones (a trailing comma, a doubled colon) are passed over.
TEST_F(DiagnosticsTest, GuestPokesAreAllGoodOrNone) {
    using psx::config::GuestPoke;
    using Pokes = std::vector<GuestPoke>;
    struct Case {
        const char* text;
        std::optional<Pokes> pokes;
    };
    // Address and value are hex, and the optional third field is the width: 1, 2 or 4, with 1 when
    // left out. Empty fields are dropped before positions are assigned, so "80010000::2:" leaves
    // 80010000 and 2, which makes 2 the value and not the width. By the same rule "80010000:" has
    // only one field left and is refused, and so is an item with four fields. A blank after a
    // comma is not skipped here.
    const Case cases[] = {
        {"", Pokes{}},
        {"80010000:ff", Pokes{{0x80010000, 0xFF, 1}}},
        {"80010000:ff,1f800000:1234:2", Pokes{{0x80010000, 0xFF, 1}, {0x1F800000, 0x1234, 2}}},
        {"0x80010000:0xDEADBEEF:4", Pokes{{0x80010000, 0xDEADBEEF, 4}}},
        {"80010000:ff,", Pokes{{0x80010000, 0xFF, 1}}},
        {",80010000:ff,,1f800000:1", Pokes{{0x80010000, 0xFF, 1}, {0x1F800000, 0x1, 1}}},
        {"80010000::2:", Pokes{{0x80010000, 0x2, 1}}},
        {":80010000:ff:2", Pokes{{0x80010000, 0xFF, 2}}},
        {",", Pokes{}},
        {"80010000:ff:3", std::nullopt},
        {"80010000:ff:8", std::nullopt},
        {"80010000:ff,1f800000:1:8", std::nullopt},
        {"80010000", std::nullopt},
        {"80010000:", std::nullopt},
        {"80010000:ff:1:2", std::nullopt},
        {"zz:1", std::nullopt},
        {"80010000:ff, 1f800000:1", std::nullopt},
    };
    for (const Case& c : cases) {
        env("ZENTRIX_GUEST_POKE", c.text);
        const std::optional<std::vector<GuestPoke>> pokes = psx::config::guest_poke();
        // This has to be an ASSERT: the code below dereferences both optionals, which is valid
        // only when they agree on holding a value.
        ASSERT_EQ(pokes.has_value(), c.pokes.has_value()) << "'" << c.text << "'";
        if (!pokes) continue;
        // Equal sizes are required before the loop, since it indexes both vectors by the length of
        // the first.
        ASSERT_EQ(pokes->size(), c.pokes->size()) << c.text;
        for (std::size_t i = 0; i < pokes->size(); ++i) {
            EXPECT_EQ((*pokes)[i].address, (*c.pokes)[i].address) << c.text;
            EXPECT_EQ((*pokes)[i].value, (*c.pokes)[i].value) << c.text;
            EXPECT_EQ((*pokes)[i].width, (*c.pokes)[i].width) << c.text;
        }
    }
}

// The run mode is the exact word, after the variable's own trimming; a comparison's enhancements are
// suppressed naming its side.
TEST_F(DiagnosticsTest, RunModeIsTheExactWord) {
    using Mode = psx::config::DiagnosticRunMode;
    struct Case {
        const char* text;
        Mode mode;
        const char* name;
        bool comparison;
    };
    // Surrounding blanks and tabs are dropped, but letter case and the hyphen count: "Product" and
    // "compare_reference" are both invalid. An invalid mode is not a comparison either, so code
    // that only asks diagnostic_run_is_comparison cannot tell it from a product run.
    const Case cases[] = {
        {"product", Mode::product, "product", false},
        {" compare-candidate\t", Mode::compareCandidate, "compare-candidate", true},
        {"compare-reference", Mode::compareReference, "compare-reference", true},
        {"Product", Mode::invalid, "invalid", false},
        {"compare_reference", Mode::invalid, "invalid", false},
        {"", Mode::invalid, "invalid", false},
    };
    for (const Case& c : cases) {
        env("ZENTRIX_DIAGNOSTIC_RUN", c.text);
        EXPECT_EQ(psx::config::diagnostic_run_mode(), c.mode) << c.text;
        EXPECT_STREQ(psx::config::diagnostic_run_mode_name(c.mode), c.name);
        EXPECT_EQ(psx::config::diagnostic_run_is_comparison(c.mode), c.comparison) << c.text;
    }
    // A number cast into the enum still gets printable text, so a log line can use the name
    // without checking the mode first.
    EXPECT_STREQ(psx::config::diagnostic_run_mode_name(static_cast<Mode>(7)), "invalid");
    env("ZENTRIX_DIAGNOSTIC_RUN", "compare-candidate");
    EXPECT_FALSE(psx::config::enh_gate("test-candidate-side", true));
    EXPECT_EQ(count("[cfg:warn] test-candidate-side enhancement suppressed: diagnostic run 'compare-candidate' "
                    "must remain enhancement-free"),
              1);
}

TEST_F(DiagnosticsTest, EnhancementGate) {
    using psx::config::enh_gate;
    // Two identical calls must leave one log line, because a gate may be asked repeatedly. The
    // later steps reuse the same name under other run modes and expect a new line each time, so
    // the memory of what was logged has to depend on the outcome as well as the name.
    EXPECT_TRUE(enh_gate("test-widescreen", true));
    EXPECT_TRUE(enh_gate("test-widescreen", true));
    EXPECT_EQ(count("[cfg] test-widescreen enhancement active in product run"), 1);

    env("ZENTRIX_DIAGNOSTIC_RUN", "compare-reference");
    EXPECT_FALSE(enh_gate("test-widescreen", true));
    // An enhancement nobody asked for is refused silently; the count of 0 below holds this for the
    // comparison run, where a wanted one gets a warning.
    EXPECT_FALSE(enh_gate("test-quiet", false));
    EXPECT_EQ(
        count("[cfg:warn] test-widescreen enhancement suppressed: diagnostic run 'compare-reference' must "
              "remain enhancement-free"),
        1);
    EXPECT_EQ(count("test-quiet"), 0);

    // A negative number is a real setting here. enh_int gives 0 for it during a comparison, and
    // the same variable gives -1 again once the run mode is back to product.
    tallow::cvar::Var<long> coop("test-coop", -1);
    EXPECT_EQ(psx::config::enh_int(coop), 0);

    // A misspelt mode closes the gate instead of counting as a product run, and it is logged as an
    // error where a comparison gives only a warning.
    env("ZENTRIX_DIAGNOSTIC_RUN", "Product");
    EXPECT_EQ(psx::config::diagnostic_run_mode(), psx::config::DiagnosticRunMode::invalid);
    EXPECT_FALSE(enh_gate("test-widescreen", true));
    EXPECT_FALSE(enh_gate("test-widescreen", true));
    EXPECT_EQ(
        count("[cfg:error] test-widescreen enhancement refused: ZENTRIX_DIAGNOSTIC_RUN is invalid; expected "
              "product, compare-candidate, or compare-reference"),
        1);

    env("ZENTRIX_DIAGNOSTIC_RUN", "product");
    EXPECT_EQ(psx::config::enh_int(coop), -1);

    // The run mode is product again, so these refusals come from the name alone. Both calls
    // together leave a single line.
    EXPECT_FALSE(enh_gate("", true));
    EXPECT_FALSE(enh_gate(nullptr, true));
    EXPECT_EQ(count("enhancement gate called with an empty name; refused"), 1);

    env("ZENTRIX_ENH", "all");
    EXPECT_TRUE(psx::config::enh_named("test-anything"));
    // Names are separated by colons, and a name missing from the list stays off.
    env("ZENTRIX_ENH", "test-a:test-b");
    EXPECT_TRUE(psx::config::enh_named("test-a"));
    EXPECT_TRUE(psx::config::enh_named("test-b"));
    EXPECT_FALSE(psx::config::enh_named("test-c"));
    env("ZENTRIX_ENH", "");
    // The total number of lines is compared, not a particular text, so a message of any wording
    // would fail the check.
    std::size_t before = lines().size();
    EXPECT_FALSE(psx::config::enh_named("test-d"));
    EXPECT_EQ(lines().size(), before);
}

TEST(GridSnap, TitleSettingValues) {
    struct Case {
        std::int64_t v, lo, hi, step, expected;
    };
    // Columns are value, low, high, step and result. The value is clamped, then rounded to the
    // nearest step counted from low, with halves going up: 2 with step 4 gives 4. If that passes
    // high, the last step inside the range is used: 11 clamps to 10, rounds to 12 and comes back
    // as 8. A reversed range or a step of 0 gives low.
    const Case cases[] = {{5, 0, 1, 1, 1},   {3, 0, 10, 4, 4},  {2, 0, 10, 4, 4},  {9, 0, 10, 4, 8},
                          {11, 0, 10, 4, 8}, {-1, 0, 10, 4, 0}, {5, 10, 0, 1, 10}, {5, 0, 10, 0, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(psx::game::snapToGrid(c.v, c.lo, c.hi, c.step), c.expected)
            << c.v << " in " << c.lo << ".." << c.hi;
}

// Follows one Mods object through init, reload and save. The steps depend on each other: what save
// writes is judged against the file and the variable layers left by the steps before it.
TEST_F(DiagnosticsTest, PresentationSettings) {
    fs::path settings = dir / "settings.ini";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before init reads it.
    std::ofstream(settings) << "fps60 = true\ntest-title-level = 11\n";
    env("ZENTRIX_SETTINGS", settings.c_str());
    // The three values leave their ranges in different ways: aspect 7 and widescreen 2 fall back
    // to 0, while ires 9 is clamped to 4.
    env("aspect", "7");
    env("ires", "9");
    env("widescreen", "2");

    tallow::cvar::Var<long> level("test-title-level", 0);
    // Registration must come before init, or the file's test-title-level line would have no
    // variable to land in.
    tallow::cvar::register_var(level);
    psx::game::TitleIntSetting titleSettings[] = {
        {.key = "level", .variable = &level, .minimum = 0, .maximum = 10, .step = 4}};

    Mods mods;
    mods.titleSettings = titleSettings;
    const std::size_t before = lines().size();
    mods.init(false);
    // Out-of-range values are mapped, never reported: init logs the settings file it loaded and the
    // 60fps refusal, and nothing about the aspect selector of 7.
    const std::vector<std::string> all = lines();
    const std::string initLines[] = {
        "[cfg] settings: " + settings.string(),
        "[fps60:warn] interpolated 60fps refused: this title declares no temporal interpolation (source: "
        "settings)"};
    // The exact number of lines is what shows that the out-of-range values were not reported. It
    // is an ASSERT because the loop below indexes past `before` by that many entries.
    ASSERT_EQ(all.size() - before, std::size(initLines));
    for (std::size_t i = 0; i < std::size(initLines); ++i)
        EXPECT_TRUE(all[before + i].ends_with(initLines[i])) << all[before + i];
    EXPECT_EQ(mods.aspect, 0);
    EXPECT_EQ(mods.ires, 4);
    EXPECT_EQ(mods.widescreen, 0);
    EXPECT_EQ(mods.fps60, 0);
    // The file's 11 is clamped to 10, rounds up to 12 on the step of 4, and so settles on 8, the
    // last step inside 0 to 10.
    EXPECT_EQ(level.get(), 8);
    EXPECT_EQ(
        count(
            "[fps60:warn] interpolated 60fps refused: this title declares no temporal interpolation (source: "
            "settings)"),
        1);
    mods.init(true); // a second call changes nothing
    EXPECT_FALSE(mods.interpolates);

    // Checks the low end: -2 is raised to 0, and reload picks up the new text without another
    // init.
    env("ires", "-2");
    mods.reload();
    EXPECT_EQ(mods.ires, 0);

    // Unchanged fields are not copied into the file; a changed one is.
    for (const char* name : {"aspect", "ires", "widescreen"})
        tallow::cvar::find(name)->clear(Layer::environment);
    // Without this reload ires would still be 0 from the environment's -2 while the variable is
    // back at its default of 1, and the save would no longer be one of unchanged fields.
    mods.reload();
    ASSERT_TRUE(mods.save());
    std::ifstream in(settings);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str().find("ires"), std::string::npos);
    EXPECT_EQ(ss.str().find("aspect"), std::string::npos);
    mods.aspect = 2;
    mods.fps60 = 1;
    ASSERT_TRUE(mods.save());
    std::ifstream again(settings);
    std::stringstream ss2;
    ss2 << again.rdbuf();
    EXPECT_NE(ss2.str().find("aspect = 2\n"), std::string::npos);
    EXPECT_NE(ss2.str().find("fps60 = true\n"), std::string::npos); // the file's own line, never rewritten
    // The adjusted level replaces the 11 that the file started with.
    EXPECT_NE(ss2.str().find("test-title-level = 8\n"), std::string::npos);
    for (const char* name : {"aspect", "fps60", "test-title-level"})
        tallow::cvar::find(name)->clear(Layer::file);
    fs::remove_all(dir);
}

// A title without temporal interpolation refuses 60fps, naming where the wish came from, and never writes
// the setting back; one that interpolates turns it on and saves a change.
TEST_F(DiagnosticsTest, Fps60FollowsTheTitleAndNamesItsSource) {
    struct Case {
        bool fromEnvironment;
        bool interpolates;
        const char* line;
        std::int32_t fps60;
    };
    // Covers both sources with both kinds of title. A wish from the environment is reported under
    // the environment name, one from the file as "settings".
    const Case cases[] = {
        {true, false,
         "[fps60:warn] interpolated 60fps refused: this title declares no temporal interpolation (source: "
         "ZENTRIX_FPS60)",
         0},
        {false, false,
         "[fps60:warn] interpolated 60fps refused: this title declares no temporal interpolation (source: "
         "settings)",
         0},
        {true, true, "[fps60] per-object interpolated 60fps on (source: ZENTRIX_FPS60)", 1},
        {false, true, "[fps60] per-object interpolated 60fps on (source: settings)", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const fs::path settings = dir / "settings.ini";
        // The path is the same in each case, so the file is rewritten to keep the previous case's
        // saved line from supplying the wish.
        std::ofstream(settings, std::ios::trunc) << (c.fromEnvironment ? "" : "fps60 = true\n");
        env("ZENTRIX_SETTINGS", settings.c_str());
        if (c.fromEnvironment) env("fps60", "1");
        Mods mods;
        mods.init(c.interpolates);
        EXPECT_EQ(mods.fps60, c.fps60);
        EXPECT_EQ(count(c.line), 1) << ::testing::PrintToString(lines());
        // The missing closing bracket is deliberate: the text matches both "[fps60]" and
        // "[fps60:warn]", so this allows one line of either kind in total.
        EXPECT_EQ(count("[fps60"), 1);
        // Flips the field so that save has a change to consider. With an interpolating title 1
        // becomes 0 and "fps60 = false" must reach the file; with a refusing title that line must
        // be absent.
        mods.fps60 = 1 - c.fps60;
        ASSERT_TRUE(mods.save());
        EXPECT_EQ(slurp(settings).find("fps60 = false\n") != std::string::npos, c.interpolates);
        // The file layer holds a value if the file supplied it or if save stored it. Only the
        // environment wish on a refusing title has neither, so only that case expects false.
        EXPECT_EQ(tallow::cvar::find("fps60")->has(Layer::file), !c.fromEnvironment || c.interpolates);
        tallow::cvar::find("fps60")->clear(Layer::environment);
        tallow::cvar::find("fps60")->clear(Layer::file);
        // Starts a new capture, so the counts of 1 above apply to each case separately.
        log.emplace();
    }
}

// The layout values are the settings' doubles rounded to float, whatever they hold: the title selector
// keeps its own ranges.
TEST_F(DiagnosticsTest, PickerSettingsAreRoundedToFloatAndSavedWithSixDecimals) {
    fs::path settings = dir / "settings.ini";
    // 1e59 fits a double but is beyond the largest float, about 3.4e38, so it becomes infinity in
    // the field. Neither it nor nan is refused as text.
    std::ofstream(settings) << "picker_selected_share = 1e59\npicker_slant = nan\n"
                               "picker_width_response = 0.001\n";
    env("ZENTRIX_SETTINGS", settings.c_str());

    Mods mods;
    mods.init(false);
    constexpr float kInf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(mods.pickerSelectedShare, kInf);
    // NaN compares unequal to itself, so EXPECT_EQ could not check this field.
    EXPECT_TRUE(std::isnan(mods.pickerSlant));
    EXPECT_EQ(mods.pickerWidthResponse, 0.001f);
    EXPECT_EQ(count("is not a valid value"), 0);
    for (const char* name : {"picker_selected_share", "picker_slant", "picker_width_response"})
        EXPECT_EQ(tallow::cvar::find(name)->layer(), Layer::file) << name;

    struct Case {
        const char* text;
        float field;
    };
    // The environment value wins over the nan still in the file. Numbers beyond float range turn
    // into the infinity of their own sign.
    for (const Case& c : {Case{"-1e300", -kInf}, {"1e300", kInf}, {"0.3", 0.3f}, {"-0.75", -0.75f}}) {
        env("picker_slant", c.text);
        mods.reload();
        EXPECT_EQ(mods.pickerSlant, c.field) << c.text;
    }

    // A value is saved with six decimals at most: a small one is written as 0.
    for (const char* name : {"picker_width_response", "picker_slant"})
        tallow::cvar::find(name)->clear(Layer::environment);
    // The newline in the searched text makes the match exact: 0.125 must not be written as
    // 0.125000. 1e-9 has no digit within six decimals, so it is saved as 0 and its value is lost.
    for (const auto& [field, text] : {std::pair{0.125f, "0.125"}, std::pair{1e-9f, "0"}}) {
        mods.pickerSlant = field;
        ASSERT_TRUE(mods.save());
        EXPECT_NE(slurp(settings).find(std::string("picker_slant = ") + text + "\n"), std::string::npos)
            << slurp(settings);
    }
    for (const char* name : {"picker_selected_share", "picker_slant", "picker_width_response"})
        tallow::cvar::find(name)->clear(Layer::file);
}

} // namespace
