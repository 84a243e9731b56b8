#include "psx/game/game_runtime.h"

#include "psx/game/game.h"

namespace psx::game {

psx::cpu::PsxExeLoadResult GameRuntime::admitExecutable(Core& core, std::span<const std::uint8_t> image) {
    return psx::cpu::loadTopLevelPsxExe(core, image, "boot executable");
}

std::optional<double> GameRuntime::presentDeadline(Core& core, psx::frame::FieldCadence cadence) {
    return core.game->pacer.subframeDeadline(core, cadence);
}

} // namespace psx::game
