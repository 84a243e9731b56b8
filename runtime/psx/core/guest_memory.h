#pragma once
// The guest memory map and the value types that describe guest accesses, shared by the machine, the
// execution layer and every device path; and the write-rollback journal that lets a speculative run of
// guest code be undone except for the ranges it keeps.
#include <cstddef>
#include <cstdint>
#include <vector>

// Main RAM and the scratchpad as the guest sees them. Physical address = guest address AND 0x1FFFFFFF, so
// the KUSEG, KSEG0 and KSEG1 views coincide; the 2 MiB of RAM repeat four times in the first 8 MiB.
inline constexpr std::uint32_t kRamSize = 0x200000;
inline constexpr std::uint32_t kScratchSize = 0x400;
inline constexpr std::uint32_t kPhysicalMask = 0x1FFFFFFF;
inline constexpr std::uint32_t kScratchBase = 0x1F800000;

constexpr std::uint32_t physicalAddress(std::uint32_t address) {
    return address & kPhysicalMask;
}

// True when the address lies in one of the RAM mirrors (bits 23 to 28 clear).
constexpr bool isMainRamAddress(std::uint32_t address) {
    return (address & 0x1F800000u) == 0;
}

// The RAM offset of a RAM address, mirrors folded.
constexpr std::uint32_t mainRamOffset(std::uint32_t address) {
    return address & (kRamSize - 1);
}

// A guest span: start address and length in bytes.
struct GuestSpan {
    std::uint32_t address = 0;
    std::uint32_t length = 0;
};

// A half-open range [begin, end); valid when begin < end.
struct GuestAddressRange {
    std::uint32_t begin = 0;
    std::uint32_t end = 0;

    constexpr bool empty() const { return begin >= end; }
    constexpr std::uint32_t size() const { return empty() ? 0 : end - begin; }
    friend constexpr bool operator==(const GuestAddressRange&, const GuestAddressRange&) = default;
};

// One store as the I/O decoder and the store watch see it.
struct GuestStore {
    std::uint32_t address = 0;
    // The stored value. The store watch is given it narrowed to the width; the I/O decoder, for a byte or
    // halfword store the CPU makes to a device register, the whole source register, which the CPU puts on
    // the bus (busWord).
    std::uint32_t value = 0;
    std::uint32_t width = 0; // 1, 2 or 4 bytes
};

namespace psx {

// The journal of before-images behind a speculative run of guest code. Runs nest; each run may keep
// ranges whose stores must survive its rollback. Host addresses are used throughout, since only RAM and
// scratchpad stores are journaled.
class WriteRollback {
public:
    struct Entry {
        std::uint8_t* host = nullptr;
        std::uint32_t length = 0;
        std::uint64_t offset = 0; // of the before-image in `saved`
    };
    struct Range {
        std::uint8_t* begin = nullptr;
        std::uint8_t* end = nullptr;
    };
    struct Run {
        std::uint64_t firstEntry = 0;
        std::uint64_t savedMark = 0;
        std::uint64_t firstKept = 0;
        std::uint32_t parent = 0;
        std::uint8_t active = 1;
        std::uint8_t settled = 1;
    };

    bool armed() const { return !runs_.empty(); }
    std::uint32_t currentRun() const { return current_; }
    std::uint32_t armCount() const { return armCount_; }

    // Opens a run nested in the current one and returns its id.
    std::uint32_t arm();
    // Undoes the innermost run (see the class comment). Does nothing when no run is open.
    void rollBack();

    // Journals the before-image of a store about to happen. True when every open run keeps the range,
    // that is, when the store survives any rollback; false means the store will be rolled back.
    bool note(std::uint8_t* host, std::uint32_t length);
    // Whether run `run` (an index into the open runs) keeps [begin, end).
    bool keeps(std::size_t run, std::uint8_t* begin, std::uint8_t* end);
    // Adds a kept range to the innermost run. A run must be open.
    void keep(std::uint8_t* begin, std::uint8_t* end);
    // Clears the innermost run's keeping flag: its rollback then undoes every store, kept ranges included.
    void keepNothing() {
        if (!runs_.empty()) runs_.back().active = 0;
    }

    const std::vector<Entry>& entries() const { return entries_; }
    const std::vector<std::uint8_t>& saved() const { return saved_; }
    const std::vector<Range>& kept() const { return kept_; }
    const std::vector<Run>& runs() const { return runs_; }

private:
    void settle(std::size_t run);
    void clear();

    std::vector<Entry> entries_;
    std::vector<std::uint8_t> saved_;
    std::vector<Range> kept_;
    std::vector<Run> runs_;
    std::uint32_t armCount_ = 0;
    std::uint32_t current_ = 0;
};

} // namespace psx
