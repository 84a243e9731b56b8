#include "psx/game/mods.h"

#include "psx/config/config.h"
#include "tallow/log.h"

#include <algorithm>
#include <cmath>
#include <limits>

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

// Floor division: the grid arithmetic works on values below the minimum too.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

void saveLong(Var<long>& var, std::int32_t field) {
    if (var.get() != field) var.set(field, Layer::file);
}

void saveFlag(Var<bool>& var, std::int32_t field) {
    if (var.get() != (field != 0)) var.set(field != 0, Layer::file);
}

void saveFloat(Var<double>& var, float field) {
    float effective = static_cast<float>(var.get());
    if (std::isnan(field) || std::isnan(effective) || field != effective)
        var.set(static_cast<double>(field), Layer::file);
}

// A setting's value clamped to [lo, hi] as a float. Values are finite (the variables refuse others).
float toFloat(double value, float lo, float hi) {
    return static_cast<float>(std::clamp(value, static_cast<double>(lo), static_cast<double>(hi)));
}

} // namespace

namespace psx::game {

std::int64_t snapToGrid(std::int64_t v, std::int64_t lo, std::int64_t hi, std::int64_t s) {
    if (v <= lo || hi <= lo || s <= 0) return lo;
    std::int64_t top = lo + floorDiv(hi - lo, s) * s;
    if (v >= hi) return top;
    std::int64_t n = lo + floorDiv(v - lo + s / 2, s) * s;
    return n > hi ? top : n;
}

} // namespace psx::game

void Mods::init(bool titleInterpolates) {
    if (initialised) return;
    initialised = true;
    interpolates = titleInterpolates;
    psx::config::load_settings();
    for (const auto& setting : titleSettings) {
        if (!setting.variable || !setting.variable->has(Layer::file)) continue;
        std::int64_t stored = std::stol(setting.variable->layer_string(Layer::file));
        std::int64_t snapped = psx::game::snapToGrid(stored, setting.minimum, setting.maximum, setting.step);
        setting.variable->set(static_cast<long>(snapped), Layer::file);
    }
    reload();
    // A corrupt selector would otherwise reach a present; it falls back to the native picture instead.
    if (long a = cv_aspect.get(); a < 0 || a > 3)
        tallow::warn("wide", "aspect selector {} in the settings is out of range (0 to 3); the picture stays 4:3",
                     a);
    if (cv_fps60.get() && !interpolates)
        tallow::warn("fps60",
                     "interpolated 60fps refused: this title declares no temporal interpolation (source: {})",
                     fps60Source());
    if (fps60) tallow::info("fps60", "per-object interpolated 60fps on (source: {})", fps60Source());
}

void Mods::reload() {
    long a = cv_aspect.get();
    aspect = (a >= 0 && a <= 3) ? static_cast<std::int32_t>(a) : 0;
    widescreen = cv_widescreen.get() == 1 ? 1 : 0;
    long r = cv_ires.get();
    ires = r < 0 ? 0 : (r <= kMaxIres ? static_cast<std::int32_t>(r) : kMaxIres);
    // The layout's own ranges (the slant has none but a float's): a finite double past them would
    // otherwise reach the float as inf.
    pickerSelectedShare = toFloat(cv_picker_selected_share.get(), 0.0f, 1.0f);
    pickerSlant = toFloat(cv_picker_slant.get(), std::numeric_limits<float>::lowest(),
                          std::numeric_limits<float>::max());
    pickerWidthResponse = toFloat(cv_picker_width_response.get(), 0.01f, 1.0f);
    fps60 = (interpolates && cv_fps60.get()) ? 1 : 0;
    depth = cv_depth.get() ? 1 : 0;
}

bool Mods::save() const {
    saveLong(cv_aspect, aspect);
    saveLong(cv_widescreen, widescreen);
    saveLong(cv_ires, ires);
    saveFlag(cv_depth, depth);
    if (interpolates) saveFlag(cv_fps60, fps60);
    saveFloat(cv_picker_selected_share, pickerSelectedShare);
    saveFloat(cv_picker_slant, pickerSlant);
    saveFloat(cv_picker_width_response, pickerWidthResponse);
    return psx::config::save_settings();
}
