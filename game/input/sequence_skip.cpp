/*
 * Repeats a press of the advance button in the guest's pad words while Start is held in the
 * briefing, paced by a count that a read without Start, or outside the briefing, resets.
 */
#include "input/sequence_skip.h"

#include "psx/core/core.h"

namespace kr::sequence_skip {

bool SequenceSkip::inBriefing(Core& core) {
    return core.mem_r8(kMode) == kBriefingMode && core.mem_r8(kSubMode) == kBriefingSubMode;
}

void SequenceSkip::afterPadRoute(Core& core) {
    if (!inBriefing(core) || (core.mem_r16(kHeld) & kStart) == 0) {
        heldCount = 0;
        return;
    }
    // Tests the count from before the increment: n = 0, 4 and 8 act, so a new hold responds at
    // once and three reads pass between presses.
    const std::int32_t n = heldCount++;
    if ((n & 3) != 0) return;
    constexpr auto kStore = psx::cpu::ExecutableWriteSource::mapped_store;
    const std::uint16_t held = core.mem_r16(kHeld);
    const std::uint16_t previous = core.mem_r16(kPrevious);
    core.mem_w16(kHeld, static_cast<std::uint16_t>(held | kAdvance), kStore);
    const std::uint16_t pressed = core.mem_r16(kPressed);
    // A button already held at the previous read gives no new press.
    core.mem_w16(kPressed, static_cast<std::uint16_t>(pressed | (kAdvance & ~previous)), kStore);
}

} // namespace kr::sequence_skip
