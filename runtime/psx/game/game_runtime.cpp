#include "psx/game/game_runtime.h"

#include "psx/game/game.h"
#include "psx/present/drawn_logo.h"

namespace psx::game {

psx::cpu::PsxExeLoadResult GameRuntime::admitExecutable(Core& core, std::span<const std::uint8_t> image) {
    return psx::cpu::loadTopLevelPsxExe(core, image, "boot executable");
}

std::optional<double> GameRuntime::presentDeadline(Core& core, psx::frame::FieldCadence cadence) {
    return core.game->pacer.subframeDeadline(core, cadence);
}

std::optional<psx::host::LogoImage> GameRuntime::panelLogo(Core& core) const {
    const std::span<const psx::present::LogoTexture> logos = logoTextures();
    if (logos.empty() || core.game == nullptr) return std::nullopt;
    if (!showsOwnLogo(core)) return std::nullopt;
    const psx::present::FrameRecord* record = core.game->framePresenter.currentRecord();
    // Before its first field is sealed the presenter holds no record to read.
    if (record == nullptr) return std::nullopt;
    psx::gpu::GpuDevice& gpu = core.gpuDevice();
    auto logo = psx::present::drawnLogo(*record, gpu.vram(), logos);
    // The scratch device took the GPU core over; the machine's own goes back at once.
    gpu.bind();
    return logo;
}

} // namespace psx::game
