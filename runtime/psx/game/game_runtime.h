#pragma once
// The interface a title layer implements to bind its game to the runtime.
#include "tallow/cvar.h"

#include <cstddef>
#include <cstdint>

namespace psx::game {

// One integer setting a title offers in the menu beside the presentation settings.
struct TitleIntSetting {
    const char* key = nullptr;
    const char* label = nullptr;
    const char* help = nullptr;
    tallow::cvar::Var<long>* variable = nullptr;
    std::int64_t minimum = 0;
    std::int64_t maximum = 0;
    std::int64_t step = 1;
    const char* const* valueNames = nullptr;
    std::size_t valueNameCount = 0;
};

} // namespace psx::game
