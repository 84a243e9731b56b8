#pragma once
// Notices guest code that keeps running within one 512 KiB block of addresses while a host turn is
// due, which is how a guest polling a device or status the machine does not model looks from outside.
// The state is a value its caller keeps (the machine, or a fast wait's poll); the detector is a pure
// function of it, the sample and the limits.
#include <cstdint>

namespace psx::platform {

struct SpinDetectorState {
    std::uint64_t accumulated = 0; // work since the current window began
    std::uint32_t anchor = 0;      // pc at which the current run of spinning windows began; 0 = none
    std::int32_t windows = 0;      // consecutive spinning windows in the anchor's block
};

struct SpinSample {
    std::uint32_t pc = 0;     // current guest pc
    bool hostTurnDue = false; // a host turn is pending
    std::uint32_t work = 0;   // work since the last sample (guest instructions)
};

struct SpinLimits {
    std::uint64_t window = 0; // window length in the samples' unit; 0 disables
    std::int32_t runs = 0;    // spinning windows in a row that make a spin; 0 or less disables
};

// Adds the sample's work; at the end of each window decides whether the guest spun through it. True
// when `limits.runs` windows in a row ended with a host turn due and the pc in the anchor's block. Pc 0
// is the anchor's "none", so windows ending at pc 0 never make a run longer than one.
bool sampleSpinDetector(SpinDetectorState& state, SpinSample sample, SpinLimits limits);

// Logs the spin with a host backtrace on channel "spin" and ends the process with status 137.
[[noreturn]] void spinFault(std::uint32_t anchor, std::uint32_t last, std::uint64_t instructions);

} // namespace psx::platform
