/*
 * Tallies completed guest calls by whether they needed more than one host turn, and reports the
 * totals on request. recordCompleted logs each resumed call as it ends, and log only reads the
 * tallies.
 */
#include "cpu/guest_call_census.h"

#include "tallow/log.h"

#include <algorithm>

namespace psx::cpu {

void GuestCallCensus::recordCompleted(std::uint32_t entry, std::uint32_t returnAddress, std::uint32_t turns,
                                      std::uint64_t cycles) {
    ++completed;
    // Single-turn calls count only as completed. Turns of 1, 3 and 2 give completed 3, resumed 2
    // and deepest 3.
    if (turns < 2) return;
    ++resumed;
    resumed_cycles += cycles;
    deepest = std::max(deepest, turns);
    tallow::info(
        "guest-call",
        "guest call 0x{:08X} to return address 0x{:08X} outlived one host turn: {} turn(s), {} guest "
        "cycles. Denominator so far: {} of {} completed guest call(s) needed a resume; deepest {} turn(s)",
        entry, returnAddress, turns, cycles, resumed, completed, deepest);
}

void GuestCallCensus::log(std::string_view label) const {
    // This case must come first: resumed is also zero when nothing completed, and the next branch
    // would report that as a result.
    if (completed == 0) {
        tallow::info("guest-call",
                     "run-end ({}): NO resumable guest call completed, so this run measured nothing", label);
    } else if (resumed == 0) {
        tallow::info(
            "guest-call",
            "run-end ({}): {} resumable guest call(s) completed, 0 needed a resume - every call returned "
            "inside the one display field its host turn allows",
            label, completed);
    } else {
        // recordCompleted raises resumed only after completed, so the unsigned difference does not
        // wrap.
        tallow::info(
            "guest-call",
            "run-end ({}): {} resumable guest call(s) completed, {} needed a resume (deepest {} host "
            "turn(s), {} guest cycles over those calls); the other {} finished inside one field",
            label, completed, resumed, deepest, resumed_cycles, completed - resumed);
    }
}

} // namespace psx::cpu
