#include "psx/frame/emulated_time.h"

namespace psx::frame {

std::uint64_t displayFieldCpuTicks(std::uint32_t fields, std::uint32_t parts, std::uint32_t rateMilliHz) {
    if (fields == 0 || parts == 0 || rateMilliHz == 0) return 0;
    // K: raw units (2^-32 tick) in one second, times 1000 for the millihertz rate.
    constexpr unsigned __int128 kK = static_cast<unsigned __int128>(kCpuTicksPerSecond * 1000) << 32;
    const unsigned __int128 divisor = std::uint64_t{rateMilliHz} * parts;
    const unsigned __int128 raw = (fields * kK + divisor - 1) / divisor;
    return static_cast<std::uint64_t>(raw >> 32);
}

} // namespace psx::frame
