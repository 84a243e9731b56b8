#pragma once
// Kestrava's debug menu: a warp to any stage, part and checkpoint of the game (armed for the stage warp)
// and the "coop-life" verb that sets player two's life. The runtime's generic menu runs both; this class
// only fills it. One lives in the title runtime. Main thread only.
#include "psx/game/title_debug_menu.h"

namespace kr {

class DebugMenu final : public psx::game::TitleDebugMenu {
public:
    DebugMenu();
    ~DebugMenu() override;
};

} // namespace kr
