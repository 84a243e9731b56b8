#pragma once
// The NTSC field rate in millihertz (59.817 Hz), the rate most frame tests state their expectations in.
#include <cstdint>

inline constexpr std::uint32_t kNtsc = 59817;
