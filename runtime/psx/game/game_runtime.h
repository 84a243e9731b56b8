#pragma once
// The interface a title layer implements to bind its game to the runtime.
#include "psx/core/guest_memory.h"
#include "psx/game/psx_exe_image.h"
#include "tallow/cvar.h"

#include <cstddef>
#include <cstdint>
#include <span>

class Core;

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

// The title's runtime interface. One object serves every session of its title; the Game and the Core hold
// references to it. Only the operations the machine uses are declared so far; the rest of the interface
// comes with the game runtime.
class GameRuntime {
public:
    virtual ~GameRuntime() = default;

    // Admits the boot executable: loads it as the top-level PS-X EXE named "boot executable" and returns
    // the loader's result unchanged.
    virtual psx::cpu::PsxExeLoadResult admitExecutable(Core& core, std::span<const std::uint8_t> image);

    // The physical RAM range in which the title loads guest code modules from the disc; empty by default.
    virtual GuestAddressRange guestCodeModuleWindow() const { return {}; }
};

} // namespace psx::game
