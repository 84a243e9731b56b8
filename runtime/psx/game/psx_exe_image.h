#pragma once
// The console's executable format, "PS-X EXE": a 2,048-byte header followed by the text (code and
// initialised data) copied to its load address in main RAM. Parsing validates a file without touching a
// machine; loading copies the text, invalidates translated code over it, activates it as a code image and
// sets the program's registers. Every failure is an exact error text with no effect on the machine.
#include "cpu/image_identity.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

class Core;

namespace psx::cpu {

inline constexpr std::size_t kPsxExeHeaderSize = 0x800;

struct PsxExeImage {
    std::uint32_t entryPc = 0;
    std::uint32_t gp = 0;
    std::uint32_t textAddress = 0;
    std::uint32_t textSize = 0;
    std::uint32_t stackBase = 0;
    std::uint32_t stackOffset = 0;
    std::uint32_t stackTop = 0;      // base + offset; 0 without a base
    std::uint32_t textRamOffset = 0; // physical offset of the text in RAM
    std::uint32_t textRamEnd = 0;    // textRamOffset + textSize
};

struct PsxExeParseResult {
    std::optional<PsxExeImage> image;
    std::string error; // empty on success
};

struct PsxExeLoadResult {
    std::optional<ImageIdentity> identity;
    PsxExeImage image; // all 0 on failure
    std::string error; // empty on success
};

// The RAM offset of a KUSEG, KSEG0 or KSEG1 address below the end of RAM (or at the end when allowed).
std::optional<std::uint32_t> ramOffset(std::uint32_t address, bool endAllowed);

PsxExeParseResult parsePsxExeImage(std::span<const std::uint8_t> file);
// Loads the text, activates it as a code image named `imageName`, sets pc and gp, and sp and fp when the
// header has a stack.
PsxExeLoadResult loadPsxExeImage(Core& core, std::span<const std::uint8_t> file, std::string_view imageName);
// As loadPsxExeImage; on success also sp = fp = 0x801FFFF0 when the header has no stack, and
// ra = 0xDEAD0000.
PsxExeLoadResult loadTopLevelPsxExe(Core& core, std::span<const std::uint8_t> file,
                                    std::string_view imageName);

} // namespace psx::cpu
