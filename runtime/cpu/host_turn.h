#pragma once
// The host-turn clock, which can call a host handler once per display field of emulated time in the
// middle of guest execution, and the segment clock ledger, which lets device accesses advance the
// emulated clock to the exact instruction without counting instructions twice.
#include <cstdint>

class Core;

namespace psx::cpu {

// Bits of the machine's pending-work word.
inline constexpr std::uint32_t kPendingInterrupt = 1u << 0;
inline constexpr std::uint32_t kPendingHostTurn = 1u << 1;

class HostTurnClock {
public:
    using Handler = void (*)(Core*);

    // Arms the clock at the given display-field rate (millihertz). Refused, with an error line, for a
    // null handler or a zero rate; a second arm is ignored with a warning.
    void arm(Core& core, Handler handler, std::uint32_t fieldRateMilliHz);
    void rearm(const Core& core);
    void reset();

    // Sets the host-turn-due bit when the deadline has been reached.
    void requestWhenDue(Core& core) const;
    // Guest ticks until the next turn; the largest u64 when disarmed.
    std::uint64_t ticksUntilDue(const Core& core) const;
    // A display field went by: while armed, the next turn is one interval away and the due bit is cleared.
    void onDisplayField(Core& core);
    // Runs a due turn (the register file is preserved across the handler).
    void service(Core& core);

    bool armed() const { return handler_ != nullptr; }
    Handler handler() const { return handler_; }
    std::uint64_t interval() const { return interval_; }
    std::uint64_t deadline() const { return deadline_; }
    bool inHandler() const { return inHandler_; }

private:
    Handler handler_ = nullptr;
    std::uint64_t interval_ = 0;
    std::uint64_t deadline_ = 0;
    bool inHandler_ = false;
};

class SegmentClockLedger {
public:
    void beginSegment(std::uint64_t start) {
        segmentStart_ = start;
        committed_ = 0;
    }
    // Commits the segment's instructions up to `total`; answers the increase (0 when nothing is new).
    // The answer has 32 bits: an increase beyond 2^32 - 1 commits that much and leaves the rest
    // uncommitted, for a later call or the segment's end, rather than losing what the answer cannot carry.
    std::uint32_t commitThrough(std::uint64_t total) {
        const std::uint64_t elapsed = total > segmentStart_ ? total - segmentStart_ : 0;
        if (elapsed <= committed_) return 0;
        const std::uint64_t increase =
            elapsed - committed_ > 0xFFFFFFFFu ? 0xFFFFFFFFu : elapsed - committed_;
        committed_ += increase;
        return static_cast<std::uint32_t>(increase);
    }
    std::uint64_t uncommitted(std::uint64_t elapsed) const {
        return elapsed > committed_ ? elapsed - committed_ : 0;
    }
    std::uint64_t segmentStart() const { return segmentStart_; }
    std::uint64_t committed() const { return committed_; }

private:
    std::uint64_t segmentStart_ = 0;
    std::uint64_t committed_ = 0;
};

} // namespace psx::cpu
