/*
 * Feeds a recording back through next, which the caller asks once per pad frame with the phase the
 * game is in now. A call either delivers the next recorded mask of the current segment, moves on
 * to a later segment, or holds neutral while patience lasts. All of this works on one cursor, the
 * segment index plus a position in its runs, which makeCurrent resets as a whole. Once the state
 * leaves playing nothing here sets it back, so next returns none from then on.
 */
#include "psx/input/phase_replay.h"

#include "tallow/log.h"

#include <utility>

namespace psx::input {

namespace {
constexpr const char* kPhaseReplayChannel = "padphase";
}

// An empty recording is complete at once, because makeCurrent would index a segment that does not
// exist.
PhaseReplay::PhaseReplay(PadRecording recording, std::uint32_t patience)
    : recording_(std::move(recording)), patience_(patience) {
    segmentCount_ = recording_.segments().size();
    recordedFrames_ = recording_.frames();
    if (segmentCount_ == 0)
        state_ = State::complete;
    else
        makeCurrent(0);
}

// The index must be below segmentCount_. entered_ and neutralWait_ are left alone, since
// closeCurrent and enter need different values in them.
void PhaseReplay::makeCurrent(std::uint64_t index) {
    current_ = index;
    deliveredInSegment_ = 0;
    runIndex_ = 0;
    runOffset_ = 0;
    segmentFrames_ = recording_.segments()[index].frames();
}

std::optional<std::uint16_t> PhaseReplay::next(std::uint64_t live) {
    if (state_ != State::playing) return std::nullopt;
    if (entered_) {
        if (matches(current(), live)) {
            if (deliveredInSegment_ < segmentFrames_) return emit();
            // The recorded frames are used up but the game is still in the phase, so the pad stays
            // neutral until the phase changes or patience runs out.
            return wait(live);
        }
        // The game left the segment's phase.
        closeCurrent();
        // When another segment follows, control falls through to the search below, so the frame
        // that shows a new phase can already get that segment's first mask.
        if (state_ != State::playing) return std::nullopt;
    }
    for (std::uint64_t i = current_; i < segmentCount_; ++i) {
        const PadSegment& segment = recording_.segments()[i];
        if (matches(segment, live)) {
            enter(i);
            return emit();
        }
        // A segment that presses something may not be passed over. With a neutral segment 3 and a
        // pressing segment 4, a game in the phase of segment 5 waits.
        if (segment.inputFramesFrom(0) != 0) break;
    }
    return wait(live);
}

// Makes the same walk as next without moving the cursor. It starts at the current segment even if
// that one has already been entered.
std::optional<std::uint64_t> PhaseReplay::findNeutralPath(std::uint64_t live) const {
    for (std::uint64_t i = current_; i < segmentCount_; ++i) {
        const PadSegment& segment = recording_.segments()[i];
        if (matches(segment, live)) return i;
        if (segment.inputFramesFrom(0) != 0) return std::nullopt;
    }
    return std::nullopt;
}

bool PhaseReplay::atLastFrame() const {
    return segmentCount_ != 0 && current_ + 1 == segmentCount_ && deliveredInSegment_ >= segmentFrames_;
}

std::uint16_t PhaseReplay::emit() {
    const std::vector<PadRun>& runs = current().runs;
    // Moves on lazily, when the run was used up by an earlier call. With runs of 2 and 1 frames,
    // the third call finds offset 2, steps to the second run and delivers its mask.
    while (runIndex_ < runs.size() && runOffset_ >= runs[runIndex_].frames) {
        ++runIndex_;
        runOffset_ = 0;
    }
    const std::uint16_t mask = runIndex_ < runs.size() ? runs[runIndex_].mask : kNeutralMask;
    ++runOffset_;
    ++deliveredInSegment_;
    ++deliveredFrames_;
    // Tested after the counters advance, so the last mask is still returned while the state is
    // already complete.
    if (atLastFrame()) {
        state_ = State::complete;
        tallow::info(kPhaseReplayChannel, "replay COMPLETE: all {} segment(s) consumed, {} of {} recorded frame(s) delivered",
                     segmentCount_, deliveredFrames_, recordedFrames_);
    }
    return mask;
}

std::optional<std::uint16_t> PhaseReplay::wait(std::uint64_t live) {
    // The count is cleared only by enter, so neutral frames after a finished segment and those
    // before the next one share one allowance. A patience of 0 stalls on the first wait.
    if (neutralWait_ < patience_) {
        ++neutralWait_;
        return kNeutralMask;
    }
    state_ = State::stalled;
    tallow::error(kPhaseReplayChannel,
                  "replay STALLED at segment {} of {}: the recording {} phase {} ({} recorded frame(s), {} "
                  "delivered) but the game has been in phase {} for {} frame(s). The replay stops driving the "
                  "pad here, so nothing after this point follows the recording",
                  current_ + 1, segmentCount_, entered_ ? "had finished" : "expects", describePhase(current().phase),
                  segmentFrames_, deliveredInSegment_, describePhase(live), neutralWait_);
    return std::nullopt;
}

void PhaseReplay::closeCurrent() {
    const PadSegment& segment = current();
    // Counts only undelivered frames that press something; a neutral tail cut short is no loss and
    // gives no warning.
    const std::uint64_t left = segment.inputFramesFrom(deliveredInSegment_);
    if (left > 0)
        tallow::warn(kPhaseReplayChannel,
                     "phase {} (segment {} of {}) ended after {} of {} recorded frame(s); {} recorded frame(s) "
                     "holding a button were never delivered",
                     describePhase(segment.phase), current_ + 1, segmentCount_, deliveredInSegment_,
                     segmentFrames_, left);
    if (current_ + 1 < segmentCount_) {
        makeCurrent(current_ + 1);
        entered_ = false;
    } else {
        state_ = State::complete;
        tallow::info(kPhaseReplayChannel, "replay COMPLETE: the last phase ended; {} of {} recorded frame(s) delivered",
                     deliveredFrames_, recordedFrames_);
    }
}

void PhaseReplay::enter(std::uint64_t index) {
    // Must be taken before makeCurrent overwrites current_.
    const std::uint64_t skipped = index - current_;
    makeCurrent(index);
    entered_ = true;
    const PadSegment& segment = current();
    if (skipped > 0)
        tallow::info(kPhaseReplayChannel,
                     "{} neutral-only segment(s) before segment {} were never observed; they held no input, so "
                     "nothing recorded was lost",
                     skipped, index + 1);
    if (neutralWait_ > 0)
        tallow::info(kPhaseReplayChannel, "entered phase {} (segment {} of {}) after holding neutral input for {} frame(s)",
                     describePhase(segment.phase), index + 1, segmentCount_, neutralWait_);
    tallow::debug(kPhaseReplayChannel, "segment {} of {}: phase {}, {} recorded frame(s)", index + 1, segmentCount_,
                  describePhase(segment.phase), segmentFrames_);
    neutralWait_ = 0;
}

} // namespace psx::input
