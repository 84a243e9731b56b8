#pragma once
// Packs a statically linked little-endian MIPS ELF into a PS-X EXE: a 2,048-byte header followed by
// the text, the loadable segments laid out contiguously from the lowest address. Everything in the
// ELF is treated as untrusted: sizes and offsets are checked against the file before use.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace psxexe {

inline constexpr std::size_t kHeaderSize = 0x800;
inline constexpr std::uint32_t kTextAlign = 0x800;
inline constexpr std::uint32_t kRamSize = 0x200000;
// An ELF larger than this is refused without being read whole; a guest program is a few KiB.
inline constexpr std::uint64_t kMaxElfSize = 64ull << 20;
// The stack the header asks for when the caller names none: just below the top of main RAM.
inline constexpr std::uint32_t kDefaultStackBase = 0x801FFF00;

// Header field offsets.
inline constexpr std::size_t kOffMagic = 0x000;
inline constexpr std::size_t kOffPc = 0x010;
inline constexpr std::size_t kOffGp = 0x014;
inline constexpr std::size_t kOffTextAddr = 0x018;
inline constexpr std::size_t kOffTextSize = 0x01C;
inline constexpr std::size_t kOffStackBase = 0x030;
inline constexpr std::size_t kOffStackSize = 0x034;

struct PackOptions {
    std::uint32_t stackBase = kDefaultStackBase;
    std::uint32_t stackSize = 0;
    // The initial gp; when absent, the value of the ELF symbol `_gp`, else 0.
    std::optional<std::uint32_t> gp;
};

struct PackResult {
    std::vector<std::uint8_t> image; // empty on failure
    std::string error;               // empty on success
};

PackResult packElf(std::span<const std::uint8_t> elf, const PackOptions& options = {});

} // namespace psxexe
