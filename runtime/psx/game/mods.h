#pragma once
// The player's persisted presentation settings as one plain record, mirrored from their
// configuration variables: loaded with the settings file, snapped into range (all but the title
// selector's three values, taken as they are), and saved back.
#include "psx/game/game_runtime.h"

#include <cstdint>
#include <span>

struct Mods {
    static constexpr int kMaxIres = 4;

    std::int32_t aspect = 0;
    std::int32_t widescreen = 0;
    std::int32_t ires = 1;
    std::int32_t fps60 = 0;
    std::int32_t depth = 0;
    float pickerSelectedShare = 0.6f;
    float pickerSlant = 0.1f;
    float pickerWidthResponse = 0.25f;
    std::span<const psx::game::TitleIntSetting> titleSettings;
    bool initialised = false;
    bool interpolates = false;
    bool depthAvailable = false;
    // The title offered a crop-UI classifier at boot: the menu offers the widescreen row, and without it
    // the Crop mode cannot engage.
    bool widescreenAvailable = false;

    // The widescreen mode is "Crop" and the title can tell its interface layers apart.
    bool crops() const { return widescreen == 1 && widescreenAvailable; }

    void init(bool titleInterpolates);
    void reload();
    bool save() const;
};

namespace psx::game {
// The grid point a title setting's stored value snaps to.
std::int64_t snapToGrid(std::int64_t value, std::int64_t lo, std::int64_t hi, std::int64_t step);
// The snapped value moved by direction times the step, held to the grid's ends (no wrap).
std::int64_t stepOnGrid(std::int64_t value, int direction, std::int64_t lo, std::int64_t hi, std::int64_t step);
} // namespace psx::game
