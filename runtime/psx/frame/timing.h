#pragma once
// The emulated clock of one Game: the facade through which everything that moves emulated time, or asks
// what time it is, reaches the EmulatedTime arithmetic. It knows the video standard (from the GPU's
// display area, NTSC when there is no Game) and performs what belongs to the passage of time: guest
// instructions advance it one tick each and service the serial port and the CD-ROM controller; a
// display-field step serves the CD-ROM deadlines that fall before the new boundary, then tells the
// host-turn clock, services the serial port, raises one VBLANK per completed field and services the
// controller again. It also holds root counter 2 and the horizontal-sync counter the I/O decoder serves.
//
// Every query re-reads the video mode, so a mode change by the guest takes effect at once; nothing is
// cached. Main thread only, no locks.
#include "psx/frame/emulated_time.h"

#include <cstdint>
#include <optional>

class Game;

namespace psx::cd {
class CdController;
}

namespace psx::frame {

// A display-field rate in hertz as an exact fraction.
struct DisplayFieldRate {
    std::uint32_t numerator = 0;
    std::uint32_t denominator = 0;
    friend bool operator==(const DisplayFieldRate&, const DisplayFieldRate&) = default;
};

inline constexpr DisplayFieldRate kNtscFieldRate{53693175, 897619};
inline constexpr DisplayFieldRate kPalFieldRate{53203425, 1069484};
inline constexpr std::uint32_t kNtscLinesPerField = 263;
inline constexpr std::uint32_t kPalLinesPerField = 314;

// floor(numerator * 1000 / denominator) in 64 bits. A rate too fast for 32 bits saturates rather than wrap
// to a slow one, and a zero denominator gives 0 rather than divide by zero; neither standard's rate meets
// either.
std::uint32_t milliHz(DisplayFieldRate rate);

struct DisplayFieldPosition {
    std::uint64_t field = 0;
    std::uint64_t line = 0;
};

class Timing {
public:
    // A save state's copy of the clock. Every time value keeps its full width, so that a state taken after
    // hours of play restores the same time.
    struct ClockSnapshot {
        RawTime now = 0;
        RawTime boundary = 0;
        RawTime vblankRemainder = 0;
        RawTime vblankDenominator = 1;
        std::uint32_t pendingVSyncFields = 0;
        std::uint32_t steppedFields = 0;
        friend bool operator==(const ClockSnapshot&, const ClockSnapshot&) = default;
    };

    Game* game = nullptr;
    // Advanced by frameTick, which nothing calls, so only a loaded save state changes it; saved with save
    // states.
    std::uint32_t frameTicks = 0;
    // Copied by the frame presenter into its present notes; saved with save states.
    std::uint32_t presentCounter = 0;

    // --- Clock and rate ---------------------------------------------------------------------------------
    DisplayFieldRate displayFieldRate() const;
    std::uint32_t displayFieldRateMilliHz() const { return milliHz(displayFieldRate()); }
    std::uint32_t linesPerField() const;
    // "Now": the emulated CPU tick count.
    CpuTicks emulatedCpuTicks() const { return time_.nowTicks(); }
    CpuTicks displayBoundaryTicks() const { return time_.boundaryTicks(); }
    // CPU ticks until the next display-field edge (a whole period when exactly on one).
    CpuTicks ticksToNextField() const;
    // The field index and the line within it, counted in horizontal syncs from time 0.
    DisplayFieldPosition displayField() const;
    void frameTick() { ++frameTicks; }
    std::uint64_t guestTicks() const { return guestTicks_; }
    const EmulatedTime& time() const { return time_; }

    // --- Guest execution and devices ----------------------------------------------------------------
    // Advances by `count` guest instructions, then services the serial port and the CD-ROM controller.
    void advanceGuestInstructionTicks(std::uint32_t count);
    // Services the CD-ROM controller; when its interrupt line changed, the machine latches it.
    void serviceCdc();
    // Gives the controller this clock as its tick source.
    void bindCdcClock(psx::cd::CdController* controller);
    // Ticks until the CD-ROM controller's next deadline (0 when it has passed); empty without one.
    std::optional<CpuTicks> ticksUntilDeviceEvent() const;
    // Serves, in order and each at its own time, the CD-ROM deadlines before `end`; never moves the clock
    // to or beyond `end`.
    void serviceDeviceEventsBefore(CpuTicks end);
    // One display-field step of the cadence at the rate; false, nothing changed, for rate 0 or a
    // non-positive field or part count.
    bool advanceDisplayFields(FieldCadence cadence, std::uint32_t rateMilliHz);
    // Adds fields / parts to the exact VBLANK fraction and takes the whole fields out of it.
    std::uint32_t consumeCompletedDisplayFields(FieldCadence cadence);

    // --- VSync waits ----------------------------------------------------------------------------------
    std::uint32_t vsyncFields(std::uint32_t minimum) const;
    void noteVSyncWait(std::uint32_t requested);
    std::uint32_t takeStepFields();
    std::uint32_t pendingVSyncFields() const { return pendingVSyncFields_; }
    std::uint32_t steppedFields() const { return steppedFields_; }

    // --- Root counters ----------------------------------------------------------------------------------
    // Root counter 1 (horizontal syncs) and root counter 2 as the guest reads and writes them; the I/O
    // decoder presents the low 16 bits of a read.
    std::uint32_t hSyncCounter() const;
    void hSyncCounterWrite(std::uint16_t value);
    std::uint64_t hSyncsSinceDisplayBoundary() const;
    std::uint64_t hSyncTotal() const;
    std::uint64_t rootCounter2() const;
    std::uint32_t rootCounter2Mode() const { return counter2Mode_; }
    std::uint32_t rootCounter2Target() const { return counter2Target_; }
    void rootCounter2WriteValue(std::uint16_t value);
    void rootCounter2WriteMode(std::uint32_t mode);
    void rootCounter2WriteTarget(std::uint32_t target);

    // --- Save states ------------------------------------------------------------------------------------
    // The counters a save state carries besides the clock.
    struct CounterState {
        std::uint64_t guestTicks = 0;
        std::uint32_t counter2Mode = 0;
        std::uint32_t counter2Target = 0;
        std::uint16_t counter2Value = 0;
        std::uint64_t counter2Base = 0;
        std::uint64_t hSyncOffset = 0;
    };
    ClockSnapshot clockSnapshot() const;
    void restoreClockSnapshot(const ClockSnapshot& snapshot);
    CounterState counterState() const {
        return {guestTicks_, counter2Mode_, counter2Target_, counter2Value_, counter2Base_, hSyncOffset_};
    }
    void restoreCounterState(const CounterState& state) {
        guestTicks_ = state.guestTicks;
        counter2Mode_ = state.counter2Mode;
        counter2Target_ = state.counter2Target;
        counter2Value_ = state.counter2Value;
        counter2Base_ = state.counter2Base;
        hSyncOffset_ = state.hSyncOffset;
    }

private:
    std::uint64_t guestTicks_ = 0;
    std::uint32_t counter2Mode_ = 0;
    std::uint32_t counter2Target_ = 0;
    std::uint16_t counter2Value_ = 0;
    std::uint64_t counter2Base_ = 0;
    std::uint64_t hSyncOffset_ = 0;
    EmulatedTime time_;
    std::uint32_t pendingVSyncFields_ = 0;
    std::uint32_t steppedFields_ = 0;
    RawTime vblankRemainder_ = 0;
    RawTime vblankDenominator_ = 1;
};

} // namespace psx::frame
