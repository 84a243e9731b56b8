#pragma once
// Counts how resumable guest calls end: completed, resumed (more than one host turn), the deepest turn
// count and the guest cycles of the resumed ones.
#include <cstdint>
#include <string_view>

namespace psx::cpu {

class GuestCallCensus {
public:
    void recordCompleted(std::uint32_t entry, std::uint32_t returnAddress, std::uint32_t turns,
                         std::uint64_t cycles);
    void log(std::string_view label) const;

    std::uint64_t completed = 0;
    std::uint64_t resumed = 0;
    std::uint64_t resumed_cycles = 0;
    std::uint32_t deepest = 0;
};

} // namespace psx::cpu
