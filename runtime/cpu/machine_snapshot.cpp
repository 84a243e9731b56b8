/*
 * Copies the guest-visible state out of a core and writes it back, and lists where two copies
 * differ. Both the restore and the comparison go through scanRuns(), so they agree on what a run
 * of differing bytes is.
 */
#include "cpu/machine_snapshot.h"

#include "psx/core/core.h"

#include <algorithm>
#include <cstring>

namespace psx::cpu {

namespace {

// capture() and restoreInto() copy the register file as one block of words, which needs the two
// sizes to be equal.
static_assert(sizeof(GuestRegisters) == sizeof(std::uint32_t) * MachineSnapshot::kRegisterWords);

// Calls run(begin, end) for each maximal stretch of differing bytes of the two buffers, over the shorter
// length: 64 bytes at a time where they agree, byte by byte only around differences.
template <typename Run>
void scanRuns(const std::uint8_t* a, const std::uint8_t* b, std::size_t length, Run run) {
    constexpr std::size_t kStride = 64;
    std::size_t i = 0;
    while (i < length) {
        // The length check keeps memcmp inside the buffers; a tail shorter than 64 bytes is walked
        // byte by byte.
        if (i + kStride <= length && std::memcmp(a + i, b + i, kStride) == 0) {
            i += kStride;
        } else if (a[i] == b[i]) {
            ++i;
        } else {
            // If bytes 10 to 12 differ and 13 agrees, run gets (10, 13) and the scan goes on at
            // 13.
            std::size_t j = i + 1;
            while (j < length && a[j] != b[j]) ++j;
            run(i, j);
            i = j;
        }
    }
}

} // namespace

void MachineSnapshot::capture(const Core& core) {
    std::memcpy(registers, &core.regs, sizeof(registers));
    std::memcpy(cop0, core.cop0, sizeof(cop0));
    gte = core.gte.saveRaw();
    ram.assign(core.ram, core.ram + kRamSize);
    scratchpad.assign(core.scratch, core.scratch + kScratchSize);
}

RestoreCounts MachineSnapshot::restoreInto(Core& core) const {
    std::memcpy(&core.regs, registers, sizeof(registers));
    // Register 0 reads as zero on MIPS, so it is forced whatever the snapshot holds.
    core.regs.r[0] = 0;
    std::memcpy(core.cop0, cop0, sizeof(cop0));
    core.gte.restoreRaw(gte);

    RestoreCounts counts;
    auto restore = [&](std::uint8_t* machine, const std::vector<std::uint8_t>& saved, std::size_t size,
                       std::uint32_t base) {
        // The shorter length bounds the scan, so a snapshot that was not captured writes no memory
        // back, though its zeroed registers are still copied.
        scanRuns(saved.data(), machine, std::min(saved.size(), size), [&](std::size_t begin, std::size_t end) {
            // The bytes are in place before the write is announced, and the announced range covers
            // just this run.
            std::memcpy(machine + begin, saved.data() + begin, end - begin);
            notifyExecutableWrite(core,
                                  {base + static_cast<std::uint32_t>(begin), base + static_cast<std::uint32_t>(end)},
                                  ExecutableWriteSource::savestate);
            ++counts.runs;
            counts.bytes += end - begin;
        });
    };
    restore(core.ram, ram, kRamSize, 0);
    restore(core.scratch, scratchpad, kScratchSize, kScratchpadBase);
    return counts;
}

std::vector<GuestAddressRange> differingRanges(const MachineSnapshot& a, const MachineSnapshot& b) {
    std::vector<GuestAddressRange> ranges;
    auto scan = [&](const std::vector<std::uint8_t>& x, const std::vector<std::uint8_t>& y, std::size_t cap,
                    std::uint32_t base) {
        scanRuns(x.data(), y.data(), std::min({x.size(), y.size(), cap}), [&](std::size_t begin, std::size_t end) {
            ranges.push_back({base + static_cast<std::uint32_t>(begin), base + static_cast<std::uint32_t>(end)});
        });
    };
    scan(a.ram, b.ram, kRamSize, 0);
    scan(a.scratchpad, b.scratchpad, kScratchSize, MachineSnapshot::kScratchpadBase);
    return ranges;
}

} // namespace psx::cpu
