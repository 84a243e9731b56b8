#include "psx/game/game_runtime.h"

namespace psx::game {

psx::cpu::PsxExeLoadResult GameRuntime::admitExecutable(Core& core, std::span<const std::uint8_t> image) {
    return psx::cpu::loadTopLevelPsxExe(core, image, "boot executable");
}

} // namespace psx::game
