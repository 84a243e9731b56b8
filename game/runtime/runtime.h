#pragma once
// Kestrava's implementation of the runtime's title interface: the game's stock bindings (its VSync
// routine and VBLANK counter, its DMA completion table, its pad buffers and the native CD library the
// session uses), the title's session object, its settings and its host identity. The title's other
// pieces join through registerOverrides and the session; the frame driver runs the game's main loop.
// Main thread only.
#include "psx/cd/stock_libcd.h"
#include "psx/game/game_runtime.h"
#include "debug/debug_menu.h"
#include "psx/hle/stock_dma_callbacks.h"
#include "psx/hle/stock_vsync.h"
#include "psx/input/pad.h"
#include "widescreen/widescreen_policy.h"

#include <memory>
#include <span>

namespace kr {

class Runtime final : public psx::game::GameRuntime {
public:
    // Runs the game's start-up code natively; the main loop then belongs to the frame driver.
    void startProgram(Core& core) override;
    // Binds the stock services, then installs the title's overrides in their fixed order.
    void registerOverrides(Game& game) override;
    // A kr::Session over the Game's machine and this runtime's CD library.
    std::unique_ptr<psx::game::TitleSessionState> createSession(Game& game) override;
    // The frame driver over the session's movie, music, thread and warp states and its widescreen view.
    std::unique_ptr<psx::game::FrameDriver> createFrameDriver(Game& game) override;
    // Writes the field's pad bytes into the game's two fixed pad buffers.
    void deliverPad(Core& core, const psx::input::PadDelivery& delivery) override;
    // 2 while co-op is on, read afresh on every query; 1 otherwise.
    int padPorts() const override;
    // The title's widescreen answers.
    psx::present::GuestWidescreenProjection* guestWidescreenProjection() const override { return &widescreen; }
    psx::game::TitleDebugMenu* debugMenu() const override { return &menu; }
    // The session's state section.
    psx::state::NativeStatePort* nativeState(Core& core) const override;
    // The run-end censuses of the title's native services.
    void reportRun(Core& core) const override;
    const psx::game::HostIdentity* hostIdentity() const override;
    std::span<const psx::game::TitleIntSetting> titleIntSettings() const override;

    const psx::hle::StockVSync vsync{0x800e4db0, 0x8011dc50};
    const psx::hle::StockDmaCallbacks dmaCallbacks{0x8011dc5c};
    // Binds no routine: the game's CD library runs as guest code, and the title's CD overrides call these
    // services natively through kr::stockCdSync and kr::stockCdControl.
    const psx::cd::StockLibcd libcd{};
    // The game's pad driver keeps no table of buffer pointers.
    const psx::input::StockPadBuffers padBuffers{0x80166d68, 0x8012f46c, 0, 4};
    mutable WidescreenPolicy widescreen;
    // The warp to any stage, part and checkpoint, and player two's life.
    mutable DebugMenu menu;
};

} // namespace kr
