/*
 * Calls the bound Game's services around a field in a fixed order and keeps nothing between calls.
 */
#include "psx/frame/field_turn.h"

#include "psx/core/core.h"
#include "psx/game/game.h"
#include "psx/platform/watchdog.h"
#include "tallow/log.h"

#include <cstdlib>

namespace psx::frame {

void FieldTurn::beginField(Core& core) const {
    if (core.game == nullptr) {
        tallow::error("field-turn", "the field turn has no bound Game; refusing to pump host services");
        std::abort();
    }
    core.game->dbgServer.honourPause(&core);
    core.game->bugReport.atFieldBoundary(core);
    // Resumed last: both calls above may hold the game indefinitely, and that time must not count
    // against it.
    psx::platform::Watchdog::resume();
}

void FieldTurn::endField(Core& core, unsigned frame) const {
    if (core.game == nullptr) return;
    core.game->snapshotter.tick(core, frame);
    core.game->dbgServer.service(&core);
}

} // namespace psx::frame
