// The menu's row bindings without a document: the enhancement toggles over a Mods record, the title's
// integer settings on their step grid (the whole 64-bit range included), and what each change saves to
// the settings file.
#include "psx/config/config.h"
#include "psx/game/game_runtime.h"
#include "psx/game/mods.h"
#include "tallow/cvar.h"
#include "temp_dir.h"
#include "ui/menu_rows.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

using psx::game::TitleIntSetting;
using psx::ui::ModRowModel;
using tallow::cvar::Layer;
using zentrix::test::TempDir;

namespace {

// A missing or unreadable file gives an empty string, so a save that never happened shows up as a
// failed search for the name in the text.
std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A title setting's variable, saved with the settings file like the title's own.
tallow::cvar::Var<long> g_gridSetting("zentrix_test_grid_setting", 0);

// Variables are process-wide and outlive a test, so each test points the settings file into its
// own temporary directory and records the variables it changes in touched_, for TearDown to clear.
class RowBindings : public ::testing::Test {
protected:
    void SetUp() override {
        // SetUp runs before each test, but the variable may be registered only once per process.
        if (!tallow::cvar::find("zentrix_test_grid_setting")) tallow::cvar::register_var(g_gridSetting);
        settings_ = dir_ / "settings.ini";
        set("ZENTRIX_SETTINGS", settings_.string());
    }
    void TearDown() override {
        for (auto* var : touched_) {
            var->clear(Layer::runtime);
            var->clear(Layer::file);
            var->clear(Layer::environment);
        }
    }
    // Returns void because the ASSERT macros need it; a failed one leaves this helper only, and
    // the test goes on. The variable is recorded once the value has been applied.
    void set(const char* name, const std::string& value, Layer layer = Layer::runtime) {
        auto* var = tallow::cvar::find(name);
        ASSERT_NE(var, nullptr) << name;
        ASSERT_TRUE(var->apply(value, layer)) << name;
        touched_.push_back(var);
    }
    // For variables that the code under test writes itself. The name must already be registered,
    // because TearDown dereferences each stored pointer.
    void touch(const char* name) { touched_.push_back(tallow::cvar::find(name)); }
    std::string value(Mods& mods, const char* key) {
        std::string out;
        EXPECT_TRUE(ModRowModel::value_text(mods, key, out));
        return out;
    }

    TempDir dir_{"zentrix-rows"};
    std::filesystem::path settings_;
    std::vector<tallow::cvar::VarBase*> touched_;
};

TEST_F(RowBindings, IresStepsForwardWhicheverWayItIsPushedAndSavesEachChange) {
    touch("ires");
    Mods mods;
    mods.ires = 1;
    auto binding = psx::ui::make_mod_toggle_binding(&mods, "ires");
    EXPECT_FALSE(binding->steps_with_arrows()) << "the arrows switch tabs over a toggle";
    EXPECT_EQ(value(mods, "ires"), "Vanilla");
    // Five steps from Vanilla, pushed either way: X2, X3, X4, Auto, and back to Vanilla; each one saved.
    const int directions[] = {1, -1, 1, -1, -1};
    const char* const shown[] = {"X2", "X3", "X4", "Auto", "Vanilla"};
    for (std::size_t i = 0; i < std::size(directions); ++i) {
        binding->step(directions[i]);
        std::string text;
        ASSERT_TRUE(binding->text(text));
        EXPECT_EQ(text, shown[i]) << i;
        const std::string saved = fileText(settings_);
        EXPECT_NE(saved.find("ires"), std::string::npos) << saved;
        // The stored numbers run one ahead of the labels' order: Vanilla is 1, so the first step
        // saves 2 for X2. The fourth saves (3 + 2) % 5 = 0 for Auto, and the fifth wraps to 1,
        // Vanilla again.
        EXPECT_EQ(tallow::cvar::find("ires")->layer_string(Layer::file), std::to_string((i + 2) % 5)) << i;
    }
}

// A value outside the row, as the console's setires leaves it, moves by the truncating remainder of the
// next value: one past the labels lands where the remainder says, a negative one climbs towards 0.
TEST_F(RowBindings, AToggleOutsideItsRowAdvancesByTheRemainder) {
    touch("ires");
    touch("aspect");
    // Five ires values give (7 + 1) % 5 = 3 and (-3 + 1) % 5 = -2, since C++ keeps the dividend's
    // sign. The aspect cases fit a remainder by 4 at the ends of the 32-bit range: 2147483648 % 4
    // = 0, a sum that no longer fits the field's type, and -2147483647 % 4 = -3.
    const struct {
        const char* key;
        std::int32_t Mods::*field;
        std::int32_t from;
        std::int32_t to;
    } cases[] = {
        {"ires", &Mods::ires, 7, 3},
        {"ires", &Mods::ires, -3, -2},
        {"ires", &Mods::ires, -1, 0},
        {"aspect", &Mods::aspect, std::numeric_limits<std::int32_t>::max(), 0},
        {"aspect", &Mods::aspect, std::numeric_limits<std::int32_t>::min(), -3},
    };
    for (const auto& c : cases) {
        Mods mods;
        mods.*(c.field) = c.from;
        ModRowModel::toggle(mods, c.key);
        EXPECT_EQ(mods.*(c.field), c.to) << c.key << " from " << c.from;
    }
}

TEST_F(RowBindings, TogglesFollowTheirAvailability) {
    touch("widescreen");
    touch("fps60");
    touch("depth");
    Mods mods;
    mods.widescreen = 1;
    EXPECT_FALSE(ModRowModel::available(mods, "widescreen"));
    EXPECT_EQ(value(mods, "widescreen"), "Extend") << "no crops: the stored Crop shows as Extend";
    ModRowModel::toggle(mods, "widescreen");
    EXPECT_EQ(mods.widescreen, 1) << "and does not toggle";
    // Availability changes only what is shown and whether a toggle acts. The stored 1 was kept all
    // along, so Crop returns without being set again.
    mods.widescreenAvailable = true;
    EXPECT_EQ(value(mods, "widescreen"), "Crop");
    ModRowModel::toggle(mods, "widescreen");
    EXPECT_EQ(mods.widescreen, 0);

    EXPECT_FALSE(ModRowModel::available(mods, "fps60"));
    ModRowModel::toggle(mods, "fps60");
    EXPECT_EQ(mods.fps60, 0);
    mods.depth = 7;
    EXPECT_EQ(value(mods, "depth"), "On") << "out of range: the fallback label";
    EXPECT_TRUE(ModRowModel::available(mods, "aspect"));
    EXPECT_TRUE(ModRowModel::knows("fullscreen"));
    // Keys match whole and with their case: neither a different capital nor a prefix of "ires" is
    // accepted.
    EXPECT_FALSE(ModRowModel::knows("Ires"));
    EXPECT_FALSE(ModRowModel::knows("ire"));
    std::string untouched = "keep";
    // An unknown key is reported by the return value, and the caller's string is left alone.
    EXPECT_FALSE(ModRowModel::value_text(mods, "bogus", untouched));
    EXPECT_EQ(untouched, "keep");
    EXPECT_EQ(ModRowModel::toggle_count(), 6);
    EXPECT_FALSE(psx::ui::make_mod_toggle_binding(nullptr, "aspect")->available());
}

TEST_F(RowBindings, FullscreenTogglesTheLaunchSettingNotMods) {
    touch("fullscreen");
    set("fullscreen", "1", Layer::environment);
    Mods mods;
    const Mods before = mods;
    EXPECT_EQ(value(mods, "fullscreen"), "On");
    ModRowModel::toggle(mods, "fullscreen");
    EXPECT_FALSE(psx::config::fullscreen());
    EXPECT_EQ(value(mods, "fullscreen"), "Off");
    // The environment layer outranks the file layer, so a toggle that only saved to the file would
    // still read as On. The environment value has to go for the saved one to take effect.
    EXPECT_FALSE(tallow::cvar::find("fullscreen")->has(Layer::environment)) << "the launch setting is the file's now";
    EXPECT_EQ(mods.aspect, before.aspect);
    EXPECT_EQ(mods.ires, before.ires);
    EXPECT_NE(fileText(settings_).find("fullscreen"), std::string::npos);
}

struct GridCase {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    std::int64_t lo, hi, step;
    // Put into the file layer as it is; it may lie off the grid or outside lo to hi.
    std::int64_t stored;
    std::string shown;   // the value text
    int direction;
    std::int64_t stepped; // the settings layer after one step
};

class TitleSettingGrid : public RowBindings, public ::testing::WithParamInterface<GridCase> {};

TEST_P(TitleSettingGrid, SnapsShowsAndSteps) {
    const GridCase& c = GetParam();
    touch("zentrix_test_grid_setting");
    // Names for the first two grid positions, counted from the minimum. Later positions show their
    // number followed by the help text, as in "8 px".
    static const char* const kLabels[] = {"Low", "Mid"};
    const TitleIntSetting setting{.key = "grid", .label = "Grid", .help = " px", .variable = &g_gridSetting,
                                  .minimum = c.lo, .maximum = c.hi, .step = c.step, .valueNames = kLabels,
                                  .valueNameCount = 2};
    // The whole-range cases rely on long being 64 bits wide; a narrower one would cut off their
    // stored values.
    g_gridSetting.set(static_cast<long>(c.stored), Layer::file);
    EXPECT_EQ(setting.text(), c.shown);
    Mods mods;
    auto binding = psx::ui::make_title_setting_binding(&setting, &mods);
    EXPECT_TRUE(binding->steps_with_arrows());
    binding->step(c.direction);
    EXPECT_EQ(static_cast<std::int64_t>(g_gridSetting.get()), c.stepped);
}

// The distance from kMin to kMax is 2^64 - 1, more than a signed 64-bit integer holds, so these
// bounds exercise offsets that signed arithmetic would overflow.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Positions count from lo, not from zero. With 0 to 10 by 4 they are 0, 4 and 8, so a stored 10
// shows as 8 and cannot step higher. A step of 0 leaves lo as the only position. From kMin by kMax
// they are kMin, -1 and kMax - 1, so a stored 5 falls to -1, the second position, and shows "Mid".
INSTANTIATE_TEST_SUITE_P(
    Cases, TitleSettingGrid,
    ::testing::Values(GridCase{"top_of_0_10_step_4", 0, 10, 4, 10, "8 px", 1, 8},
                      GridCase{"down_from_8", 0, 10, 4, 8, "8 px", -1, 4},
                      GridCase{"labels_first", 0, 10, 4, 0, "Low", 1, 4},
                      GridCase{"second_label", 0, 10, 4, 5, "Mid", 1, 8},
                      GridCase{"below_the_floor", 0, 10, 4, -3, "Low", -1, 0},
                      GridCase{"no_step", 3, 10, 0, 7, "Low", 1, 3},
                      GridCase{"whole_range_from_zero", kMin, kMax, 1, 0, "0 px", 1, 1},
                      GridCase{"whole_range_top", kMin, kMax, 1, kMax, std::to_string(kMax) + " px", 1, kMax},
                      GridCase{"whole_range_bottom", kMin, kMax, 1, kMin, "Low", -1, kMin},
                      GridCase{"whole_range_wide_step", kMin, kMax, kMax, 5, "Mid", 1, kMax - 1},
                      // A direction moves by that many steps.
                      GridCase{"two_steps_up", 0, 10, 4, 0, "Low", 2, 8},
                      GridCase{"two_steps_down", 0, 20, 4, 16, "16 px", -2, 8},
                      GridCase{"past_the_top", 0, 20, 4, 4, "Mid", 9, 20},
                      GridCase{"whole_range_far_down", kMin, kMax, kMax, kMax, std::to_string(kMax - 1) + " px",
                               std::numeric_limits<int>::min(), kMin}),
    [](const auto& info) { return std::string(info.param.name); });

// Unlike the fullscreen toggle, a title setting leaves the environment value in place. The step
// starts from the effective 7 and saves 8 to the file layer, while reads and the shown text stay
// at 7.
TEST_F(RowBindings, AnEnvironmentPinnedSettingKeepsItsValue) {
    touch("zentrix_test_grid_setting");
    const TitleIntSetting setting{.key = "grid", .label = "Grid", .help = "", .variable = &g_gridSetting,
                                  .minimum = 0, .maximum = 10, .step = 1};
    g_gridSetting.set(7, Layer::environment);
    Mods mods;
    auto binding = psx::ui::make_title_setting_binding(&setting, &mods);
    binding->step(1);
    EXPECT_EQ(g_gridSetting.get(), 7);
    EXPECT_EQ(setting.text(), "7");
    EXPECT_EQ(g_gridSetting.layer_string(Layer::file), "8");
    EXPECT_NE(fileText(settings_).find("zentrix_test_grid_setting"), std::string::npos);
}

} // namespace
