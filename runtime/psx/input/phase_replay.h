#pragma once
// Plays a pad recording back one pad frame at a time, following the title's input phase rather than
// counting fields from boot: the game does not always reach the same point after the same number of
// fields. Each segment is delivered only while the game is in its phase; while the game has not reached
// the phase the recording expects, the pad is held neutral for at most `patience` frames; a phase change
// ends the current segment; segments that press nothing may be passed over when the game never enters
// their phase. An unkeyed segment matches every phase, so a recording of a title that declares no phase
// is delivered frame for frame from boot.
//
// Main thread only.
#include "psx/input/pad_recording.h"

#include <cstdint>
#include <optional>

namespace psx::input {

class PhaseReplay {
public:
    static constexpr std::uint32_t kDefaultPatience = 3600; // about a minute of NTSC fields

    enum class State : std::uint8_t { playing = 0, complete = 1, stalled = 2 };

    explicit PhaseReplay(PadRecording recording, std::uint32_t patience = kDefaultPatience);

    // The mask to deliver this pad frame, or none once the replay no longer drives the pad.
    std::optional<std::uint16_t> next(std::uint64_t livePhase);
    bool playing() const { return state_ == State::playing; }
    State state() const { return state_; }
    // From the current segment, the first that matches, reached over segments that press nothing.
    std::optional<std::uint64_t> findNeutralPath(std::uint64_t livePhase) const;
    // The current segment is the last and all its frames are delivered.
    bool atLastFrame() const;

    std::uint64_t recordedFrames() const { return recordedFrames_; }
    std::uint64_t deliveredFrames() const { return deliveredFrames_; }
    const PadRecording& recording() const { return recording_; }

    static bool matches(const PadSegment& segment, std::uint64_t livePhase) {
        return segment.phase == kUnkeyedPhase || segment.phase == livePhase;
    }

private:
    std::uint16_t emit();
    std::optional<std::uint16_t> wait(std::uint64_t livePhase);
    void closeCurrent();
    void enter(std::uint64_t index);
    void makeCurrent(std::uint64_t index);
    const PadSegment& current() const { return recording_.segments()[current_]; }

    PadRecording recording_;
    std::uint32_t patience_;
    State state_ = State::playing;
    std::uint64_t segmentCount_ = 0;
    std::uint64_t recordedFrames_ = 0;
    std::uint64_t deliveredFrames_ = 0;
    std::uint64_t current_ = 0;
    // Segments are summed in 64 bits, so their frame positions are counted the same way.
    std::uint64_t deliveredInSegment_ = 0;
    bool entered_ = false;
    std::uint32_t neutralWait_ = 0;
    // Where deliveredInSegment_ falls in the current segment's runs, so a frame costs no walk of them.
    std::uint64_t runIndex_ = 0;
    std::uint64_t runOffset_ = 0;
    // The current segment's frame count, summed once when it becomes current.
    std::uint64_t segmentFrames_ = 0;
};

} // namespace psx::input
