#pragma once
// Conversions between display fields and emulated CPU ticks (33,868,800 ticks per second, one tick per
// executed guest instruction).
#include <cstdint>

namespace psx::frame {

using CpuTicks = std::uint64_t;

inline constexpr std::uint64_t kCpuTicksPerSecond = 33868800;

// Whole CPU ticks in fields / parts display fields at the rate (millihertz); 0 when any argument is 0.
std::uint64_t displayFieldCpuTicks(std::uint32_t fields, std::uint32_t parts, std::uint32_t rateMilliHz);

} // namespace psx::frame
