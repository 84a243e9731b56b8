#include "media/cd_controller.h"

#include "cpu/write_invalidation.h"
#include "psx/core/core.h"
#include "psx/game/game.h"
#include "tallow/log.h"

#include <cstdint>
#include <cstdlib>

namespace kr::cd_controller {
namespace {

constexpr auto kStore = psx::cpu::ExecutableWriteSource::mapped_store;
constexpr char kChannel[] = "kr-cd-controller";
// The title's interrupt-enable mask: the three bits a response's type is tested against, without the two
// above them that the controller's own reset (0x1F) sets as well.
constexpr std::uint8_t kTitleInterruptMask = 0x07;

} // namespace

void clearCommandState(Core& core) {
    core.mem_w8(0x8011DD3D, 0, kStore);
    core.mem_w8(0x8011DD3C, 0, kStore);
    core.mem_w32(0x8011DD20, 0, kStore);
    core.mem_w32(0x8011DD1C, 0, kStore);
    core.mem_w32(0x8011DD30, 0, kStore);
    core.mem_w32(0x8011DD2C, 0, kStore);
}

void reset(Core& core) {
    Game* const game = core.game;
    if (game == nullptr) {
        tallow::error(kChannel, "native controller reset requires a bound Game");
        std::abort();
    }
    psx::cd::CdController& controller = game->cdController;
    psx::audio::XaStream* const xa = controller.xa;
    void* const tickContext = controller.tickContext();
    const psx::cd::TickSource ticks = controller.tickSource();
    controller.reset();
    controller.xa = xa;
    controller.bindTickSource(tickContext, ticks);
    controller.irqEnable = kTitleInterruptMask;
    // The read the library drives is ended (the flag Pause and Stop clear); the driver's own re-entry
    // guard is left to the driver, which ends its loop on this flag and clears the guard itself.
    game->stockCd.reading = 0;
    game->stockCd.streamActive = 0;
    game->xa.stop();
}

void setMode(Core& core, unsigned char mode) {
    if (core.game == nullptr) {
        tallow::error(kChannel, "native controller mode publication requires a bound Game");
        std::abort();
    }
    core.game->cdController.setMode(mode);
}

} // namespace kr::cd_controller
