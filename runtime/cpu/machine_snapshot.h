#pragma once
// A copy of the guest-visible machine: the register file, COP0, the GTE's raw state, main RAM and the
// scratchpad. The override differential takes one before a shadow run and one after each of its paths,
// writes the first back before the override runs and the original's end back after it, and compares the
// two ends. It holds no device state, no emulated clock and no recompiler state: the side-effect journal
// keeps the devices and the clock as the original path left them.
//
// A restore writes RAM and the scratchpad back only in the runs of bytes that differ, so recompiled code
// over unchanged memory stays valid. Game thread only.
#include "cpu/write_invalidation.h"
#include "psx/core/guest_memory.h"
#include "psx/cpu/emu/gte.h"

#include <cstdint>
#include <memory>
#include <vector>

class Core;
struct GuestRegisters;

namespace psx::cpu {

// What a restore wrote back.
struct RestoreCounts {
    std::uint64_t runs = 0;
    std::uint64_t bytes = 0;
    friend bool operator==(const RestoreCounts&, const RestoreCounts&) = default;
};

class MachineSnapshot {
public:
    static constexpr std::uint32_t kRegisterWords = 35; // r0..r31, hi, lo, pc
    static constexpr std::uint32_t kScratchpadBase = 0x1F800000;

    void capture(const Core& core);
    RestoreCounts restoreInto(Core& core) const;

    std::uint32_t registers[kRegisterWords] = {};
    std::uint32_t cop0[16] = {};
    GteRawState gte{};
    std::vector<std::uint8_t> ram;
    std::vector<std::uint8_t> scratchpad;

    std::uint32_t gpr(std::uint32_t index) const { return registers[index]; }
};

// Where two snapshots differ: maximal runs of differing bytes, RAM runs first as offsets, then scratchpad
// runs as 0x1F800000 plus the offset, each list ascending.
std::vector<GuestAddressRange> differingRanges(const MachineSnapshot& a, const MachineSnapshot& b);

} // namespace psx::cpu
