#pragma once
// Pad masks the recording and replay tests write (active low: one button held each), and the phase a frame
// has when the game keys none.
#include "psx/input/pad_recording.h"

#include <cstdint>

inline constexpr std::uint16_t kA = 0xBFFF; // Cross
inline constexpr std::uint16_t kB = 0xFFF7; // Start
inline constexpr std::uint64_t kU = psx::input::kUnkeyedPhase;
