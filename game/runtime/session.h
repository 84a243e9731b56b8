#pragma once
// The title's state in one Game: every piece of the title layer keeps its per-Game state here and
// reaches it through kr::session, save the frame driver and the state section, which are handed the
// members they use when they are made. The Game owns the object (made by kr::Runtime::createSession
// while the Game is built, before the boot executable is in RAM, so no member touches guest memory when
// it is constructed) and destroys it with itself, members in reverse order.
//
// Members are declared in construction order, one per line. Emulation thread only.
#include "coop/coop.h"
#include "debug/stage_warp.h"
#include "execution/bios_threads.h"
#include "input/sequence_skip.h"
#include "media/fast_wait.h"
#include "media/movie_cleanup.h"
#include "media/music_stream.h"
#include "render/background_tiles.h"
#include "runtime/title_state.h"
#include "render/widened_objects.h"
#include "widescreen/widescreen_controller.h"

#include "psx/game/game_runtime.h"

class Core;

namespace psx::cd {
class StockLibcd;
}

namespace kr {

class Session final : public psx::game::TitleSessionState {
public:
    Session(Core& core, const psx::cd::StockLibcd& libcd);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The runtime's native CD library; it binds no routine and is called through kr::stockCdSync and
    // kr::stockCdControl.
    const psx::cd::StockLibcd& libcd;
    // The game's BIOS threads: its tasks and its update loop on coroutines.
    bios_threads::Service threads;
    // The title's section of a state file: the task slots, then the widescreen view.
    TitleState titleState;
    // The synchronous load of the fast disc waits and their counters.
    fast_wait::State fastWait;
    // The movie state: a cleanup under way, a stream up; either way the movie owns the picture.
    movie_cleanup::State movieCleanup;
    // The music machine's switch to XA streaming, a coroutine across fields while it is due.
    music_stream::State musicStream;
    // The widened view and the projection the game was given.
    WidescreenController widescreen;
    // One background layer's margin sprites, carried from its drawing to its splice.
    background::MarginBatch margins;
    // The objects only the widened picture shows.
    cull::WidenedObjects widened;
    // Start held through the briefing: the pad reads counted towards the next injected press.
    sequence_skip::SequenceSkip sequenceSkip;
    // A developer's stage warp, armed by the debug menu and applied by the frame driver.
    StageWarp stageWarp;
    // Player two, its counterpart and HUD, and its seat; all empty until pad two joins.
    coop::Coop coop;
};

// The session of the Game bound to this machine. A machine without a Game, or whose Game holds no
// kr::Session, is refused: one error line on "kr-runtime", then abort.
Session& session(Core& core);
const Session& session(const Core& core);

// The session's native CdSync and CdControl on the machine (arguments in a0..a2, the answer in v0), in
// the form the CD overrides take their services. Refused as kr::session refuses.
void stockCdSync(Core* core);
void stockCdControl(Core* core);

} // namespace kr
