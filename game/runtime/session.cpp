/*
 * Builds the title's session and finds it again from a core; a failed lookup, from the CD entry
 * points too, ends in one log line and an abort.
 */
#include "runtime/session.h"

#include "psx/cd/stock_libcd.h"
#include "psx/core/core.h"
#include "psx/game/game.h"
#include "tallow/log.h"

#include <cstdlib>

namespace kr {
namespace {

[[noreturn]] void refuseAbsentSession() {
    tallow::error("kr-runtime", "kr::Session is absent from the Game");
    std::abort();
}

// A null core, a core without a Game, an empty session slot and a session of another type all give
// null; the cast covers the last two.
Session* sessionOf(const Core* core) {
    if (core == nullptr || core->game == nullptr) return nullptr;
    return dynamic_cast<Session*>(core->game->session.get());
}

} // namespace

// titleState takes the addresses of members constructed after it, which works because its
// constructor only stores the pointers.
Session::Session(Core& core, const psx::cd::StockLibcd& libcd)
    // One initialiser per line, in member order, so that members joining at once merge cleanly.
    : libcd(libcd),
      threads(core),
      titleState(&threads, &widescreen, &musicStream, &movieCleanup),
      movieCleanup(core),
      musicStream(core),
      stageWarp(core) {}

Session& session(Core& core) {
    Session* s = sessionOf(&core);
    if (s == nullptr) refuseAbsentSession();
    return *s;
}

const Session& session(const Core& core) {
    const Session* s = sessionOf(&core);
    if (s == nullptr) refuseAbsentSession();
    return *s;
}

void stockCdSync(Core* core) {
    Session* s = sessionOf(core);
    if (s == nullptr) refuseAbsentSession();
    s->libcd.sync(*core);
}

void stockCdControl(Core* core) {
    Session* s = sessionOf(core);
    if (s == nullptr) refuseAbsentSession();
    // A null core has already ended in the abort above, so it is not dereferenced here.
    s->libcd.control(*core);
}

} // namespace kr
