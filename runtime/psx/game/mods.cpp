/*
 * Mirrors layered config variables into plain fields of Mods and keeps integer settings on their
 * grids. init() loads the stored settings once, snaps the title's own settings, then has reload()
 * copy the variables into the fields, limiting the selectors on the way. save() carries changed
 * fields back to the file layer before the settings are written out. titleSettings must be filled
 * before init(), since later calls return at once.
 */
#include "psx/game/mods.h"

#include "psx/config/config.h"
#include "tallow/log.h"

#include <cmath>
#include <string>

using tallow::cvar::Layer;
using tallow::cvar::Var;

namespace {

Var<long> cv_aspect("aspect", 0, {.alias = "ZENTRIX_ASPECT"});
Var<long> cv_widescreen("widescreen", 0, {.alias = "ZENTRIX_WIDESCREEN"});
Var<long> cv_ires("ires", 1, {.alias = "ZENTRIX_IRES"});
Var<bool> cv_fps60("fps60", false, {.alias = "ZENTRIX_FPS60"});
Var<bool> cv_depth("depth", true, {.alias = "ZENTRIX_DEPTH"});
Var<double> cv_picker_selected_share("picker_selected_share", 0.6,
                                     {.alias = "ZENTRIX_PICKER_SELECTED_SHARE"});
Var<double> cv_picker_slant("picker_slant", 0.1, {.alias = "ZENTRIX_PICKER_SLANT"});
Var<double> cv_picker_width_response("picker_width_response", 0.25,
                                     {.alias = "ZENTRIX_PICKER_WIDTH_RESPONSE"});

const psx::config::Registration kRegistration{
    cv_aspect,       cv_widescreen,
    cv_ires,         cv_fps60,
    cv_depth,        cv_picker_selected_share,
    cv_picker_slant, cv_picker_width_response,
};

const char* fps60Source() {
    return cv_fps60.has(Layer::environment) ? "ZENTRIX_FPS60" : "settings";
}

// Compares with the effective value, so an unchanged field leaves the file layer alone, whichever
// layer supplied the value. A value that reload() replaced does differ and is written: an aspect
// of 7 becomes 0.
void saveLong(Var<long>& var, std::int32_t field) {
    if (var.get() != field) var.set(field, Layer::file);
}

void saveFlag(Var<bool>& var, std::int32_t field) {
    if (var.get() != (field != 0)) var.set(field != 0, Layer::file);
}

// Compares as float because the field was narrowed: 0.6 as a double differs from 0.6f widened
// again, and an untouched field would look changed.
void saveFloat(Var<double>& var, float field) {
    float effective = static_cast<float>(var.get());
    if (std::isnan(field) || std::isnan(effective) || field != effective)
        var.set(static_cast<double>(field), Layer::file);
}

} // namespace

namespace psx::game {

// Rounds to the nearest lo + k * s, halves upward for an even s; an empty range or a step below 1
// gives lo. With lo 0, hi 10 and s 4, 5 gives 4 and 6 gives 8, while 10 gives 8, the last grid
// point within hi.
std::int64_t snapToGrid(std::int64_t v, std::int64_t lo, std::int64_t hi, std::int64_t s) {
    if (v <= lo || hi <= lo || s <= 0) return lo;
    // In 128 bits: a setting may span the whole 64-bit range, where hi - lo and v - lo + s/2 overflow.
    using Wide = __int128;
    const Wide range = Wide(hi) - lo;
    const Wide top = lo + range - range % s;
    if (v >= hi) return static_cast<std::int64_t>(top);
    const Wide r = Wide(v) - lo + s / 2;
    const Wide q = lo + r - r % s;
    // Rounding up can pass hi when the range is no multiple of s: with 0 to 11 by 4, 10 rounds to
    // 12 and falls back to 8.
    return static_cast<std::int64_t>(q > hi ? top : q);
}

// Snaps before moving, so an off-grid value steps from its nearest grid point. The limits are
// tested in 128 bits, which makes the later narrowing lossless.
std::int64_t stepOnGrid(std::int64_t v, int direction, std::int64_t lo, std::int64_t hi, std::int64_t s) {
    if (s <= 0 || hi <= lo) return lo;
    using Wide = __int128;
    const Wide t = Wide(snapToGrid(v, lo, hi, s)) + Wide(direction) * s;
    if (t <= lo) return lo;
    if (t >= hi) return snapToGrid(hi, lo, hi, s);
    return snapToGrid(static_cast<std::int64_t>(t), lo, hi, s);
}

std::string TitleIntSetting::text() const {
    const std::int64_t v = snapToGrid(variable ? variable->get() : minimum, minimum, maximum, step);
    // Keeps the divisor at least 1; for a step of 0 or less, v is already the minimum and the
    // index 0.
    const std::int64_t s = step < 2 ? 1 : step;
    const auto index = static_cast<unsigned __int128>(__int128(v) - minimum) / static_cast<unsigned __int128>(s);
    if (valueNames && index < valueNameCount && valueNames[static_cast<std::size_t>(index)])
        return valueNames[static_cast<std::size_t>(index)];
    return std::to_string(v) + (help ? help : "");
}

} // namespace psx::game

void Mods::init(bool titleInterpolates) {
    if (initialised) return;
    initialised = true;
    interpolates = titleInterpolates;
    psx::config::load_settings();
    for (const auto& setting : titleSettings) {
        // Only a value present in the file layer is snapped, so a setting without one gains none
        // here.
        if (!setting.variable || !setting.variable->has(Layer::file)) continue;
        std::int64_t stored = std::stol(setting.variable->layer_string(Layer::file));
        std::int64_t snapped = psx::game::snapToGrid(stored, setting.minimum, setting.maximum, setting.step);
        setting.variable->set(static_cast<long>(snapped), Layer::file);
    }
    // Must follow the assignment of interpolates, which decides whether fps60 may be on.
    reload();
    if (cv_fps60.get() && !interpolates)
        tallow::warn("fps60",
                     "interpolated 60fps refused: this title declares no temporal interpolation (source: {})",
                     fps60Source());
    if (fps60) tallow::info("fps60", "per-object interpolated 60fps on (source: {})", fps60Source());
}

void Mods::reload() {
    // A selector outside 0 to 3 (a corrupt or hand-edited file) is the native picture, silently: the
    // presenter aborts on any other value, so none may reach it.
    long a = cv_aspect.get();
    aspect = (a >= 0 && a <= 3) ? static_cast<std::int32_t>(a) : 0;
    widescreen = cv_widescreen.get() == 1 ? 1 : 0;
    long r = cv_ires.get();
    ires = r < 0 ? 0 : (r <= kMaxIres ? static_cast<std::int32_t>(r) : kMaxIres);
    // Taken as they are: the title selector clamps the share and the response to their ranges and puts
    // its default in place of a value that is not a number.
    pickerSelectedShare = static_cast<float>(cv_picker_selected_share.get());
    pickerSlant = static_cast<float>(cv_picker_slant.get());
    pickerWidthResponse = static_cast<float>(cv_picker_width_response.get());
    fps60 = (interpolates && cv_fps60.get()) ? 1 : 0;
    depth = cv_depth.get() ? 1 : 0;
}

bool Mods::save() const {
    saveLong(cv_aspect, aspect);
    saveLong(cv_widescreen, widescreen);
    saveLong(cv_ires, ires);
    saveFlag(cv_depth, depth);
    // Without interpolation reload() forces fps60 to 0, and saving that would overwrite the stored
    // choice.
    if (interpolates) saveFlag(cv_fps60, fps60);
    saveFloat(cv_picker_selected_share, pickerSelectedShare);
    saveFloat(cv_picker_slant, pickerSlant);
    saveFloat(cv_picker_width_response, pickerWidthResponse);
    return psx::config::save_settings();
}
