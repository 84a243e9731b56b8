#pragma once
// A0:0x51 LoadExec: a guest program replaces itself with another executable from the disc. The file is
// read through a reader bound to the Game (its disc's, bound when the Game is wired), loaded and activated
// as the machine's top-level code image, and a guest-return exit at the new entry is requested: the BIOS
// call completes there instead of at the caller's ra, so guest execution goes on in the new program. Every
// failure is a refusal the guest sees as v0 = -1; none ends the process.
#include "psx/core/guest_memory.h"
#include "psx/game/psx_exe_image.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

class Core;

namespace psx::hle {

// The largest file LoadExec can load: a PS-X EXE header and all of main RAM.
inline constexpr std::uint64_t kLoadExecFileLimit = psx::cpu::kPsxExeHeaderSize + kRamSize;

// Reads the file at a disc path (backslash separators) into the vector; true when the whole file was
// read. A reader refuses (false) a file whose recorded size is above kLoadExecFileLimit before it
// allocates anything for it, since the size comes from the disc image.
// The disc's reader (psx::hle::discFileReader) has this type.
using LoadExecReader = std::function<bool(const std::string& path, std::vector<std::uint8_t>& bytes)>;

// The disc path of a BIOS path: everything up to and including the first ':' is dropped (a name without
// one is kept whole), and every '/' becomes '\'. Case and a ";1" version suffix are kept.
std::string isoPathFromBiosPath(std::string_view biosPath);

// Serves A0:0x51 with the file name at a0, the stack base in a1 (0 keeps the header's, or 0x801FFFF0 for a
// header without one) and the stack offset in a2. Always true: the call is served, by a load that requests a
// guest-return exit at the new entry, or by a refusal (v0 = -1, an error line on channel "hle", no other
// register changed and nothing loaded).
bool dispatchLoadExec(Core& core, const LoadExecReader& reader);

} // namespace psx::hle
