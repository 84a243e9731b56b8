#pragma once
// Kestrava's identity and its catalog: what the product host runs. The identity admits exactly the
// game's boot executable; the catalog owns the title's runtime object for the whole process.
//
// The title's frame driver is not part of this build yet, so its runtime installs none and a boot of the
// title stops before the guest starts, with the frame loop's own refusal. Main thread only.
#include "psx/game/game_runtime.h"
#include "psx/game/title_debug_menu.h"
#include "psx/hle/stock_dma_callbacks.h"
#include "psx/hle/stock_vsync.h"
#include "psx/host/title_catalog.h"
#include "psx/input/pad.h"

#include <memory>

namespace kr {

extern const psx::host::TitleIdentity kTitleIdentity;
extern const psx::game::HostIdentity kHostIdentity;

// The title's runtime object: the slots this build can fill.
class Runtime final : public psx::game::GameRuntime {
public:
    // Binds the game's own VSync routine with its VBLANK counter and its DMA completion table.
    void registerOverrides(Game& game) override;
    psx::game::TitleDebugMenu* debugMenu() const override { return &menu; }
    const psx::game::HostIdentity* hostIdentity() const override { return &kHostIdentity; }
    // Writes the field's pad bytes into the game's two fixed pad buffers.
    void deliverPad(Core& core, const psx::input::PadDelivery& delivery) override { padBuffers.deliver(core, delivery); }

    const psx::hle::StockVSync vsync{0x800e4db0, 0x8011dc50};
    const psx::hle::StockDmaCallbacks dmaCallbacks{0x8011dc5c};
    // The game's pad driver keeps no table of buffer pointers.
    const psx::input::StockPadBuffers padBuffers{0x80166d68, 0x8012f46c, 0, 4};
    // The title's verbs join with the title layer's parts; until then the menu offers none.
    mutable psx::game::TitleDebugMenu menu;
};

// The catalog over kTitleIdentity, provisioned under "scratch/bin".
std::unique_ptr<psx::host::TitleCatalog> createCatalog();

} // namespace kr
