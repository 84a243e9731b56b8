/*
 * Serves the BIOS call by which a guest program gives way to another one. dispatchLoadExec takes
 * its arguments from a0 to a2, checks the name and the stack, turns the name into a disc path,
 * fetches the bytes and loads them. The stack registers are written and the exit is requested
 * after the load has succeeded, so the caller can go on running after a refusal.
 */
#include "psx/hle/bios_load_exec.h"

#include "cpu/execution.h"
#include "psx/core/core.h"
#include "tallow/log.h"

#include <cstring>

namespace psx::hle {

namespace {

constexpr std::size_t kNameLimit = 255;

bool refuseLoad(Core& core, const std::string& reason) {
    tallow::error("hle", "LoadExec refused: {}", reason);
    core.regs.r[psx::cpu::kV0] = 0xFFFFFFFFu;
    return true;
}

} // namespace

// Given "cdrom:/DIR/MAIN.EXE;1", drops "cdrom:" and yields "\DIR\MAIN.EXE;1".
std::string isoPathFromBiosPath(std::string_view biosPath) {
    const std::size_t colon = biosPath.find(':');
    std::string path(colon == std::string_view::npos ? biosPath : biosPath.substr(colon + 1));
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

bool dispatchLoadExec(Core& core, const LoadExecReader& reader) {
    using namespace psx::cpu;
    const std::uint32_t nameAddress = core.regs.r[kA0];
    const std::uint32_t stackBase = core.regs.r[kA1];
    const std::uint32_t stackOffset = core.regs.r[kA2];

    char buffer[kNameLimit + 1];
    core.readCString(nameAddress, buffer, sizeof buffer);
    const std::string name(buffer);
    if (name.empty())
        return refuseLoad(core, tallow::format("the filename pointer 0x{:08X} is empty or unreadable", nameAddress));
    // A name cut to fit the buffer shows here: 255 characters pass when the guest byte after them
    // is NUL, while a longer name has another character there.
    if (core.mem_r8(nameAddress + static_cast<std::uint32_t>(name.size())) != 0)
        return refuseLoad(core, tallow::format("the filename at 0x{:08X} exceeds {} bytes", nameAddress, kNameLimit));

    // Added in 64 bits so that a wrap is refused: base 0xFFFFFFF0 with offset 0x20 gives
    // 0x100000010, not 0x10.
    const std::uint64_t top = std::uint64_t{stackBase} + stackOffset;
    if (stackBase != 0 &&
        (top > 0xFFFFFFFFu || core.host_ptr({static_cast<std::uint32_t>(top), 4}) == nullptr))
        return refuseLoad(core, tallow::format("its stack (base 0x{:08X}, offset 0x{:X}) is not guest memory",
                                            stackBase, stackOffset));

    const std::string path = isoPathFromBiosPath(name);
    if (!reader)
        return refuseLoad(core, tallow::format("no CD device is bound to this Core, so '{}' cannot be read", name));
    std::vector<std::uint8_t> bytes;
    if (!reader(path, bytes)) return refuseLoad(core, tallow::format("'{}' is not readable from the disc as {}", name, path));

    const PsxExeLoadResult loaded = loadTopLevelPsxExe(core, bytes, name);
    if (!loaded.identity) return refuseLoad(core, tallow::format("'{}': {}", name, loaded.error));

    // Follows the load so that the caller's stack replaces the one from the header.
    if (stackBase != 0) {
        core.regs.r[kSp] = static_cast<std::uint32_t>(top);
        core.regs.r[kFp] = static_cast<std::uint32_t>(top);
    }
    core.regs.r[kV0] = 0;
    tallow::info("hle", "LoadExec '{}': loaded at 0x{:08X}, entry 0x{:08X}, gp 0x{:08X}, sp 0x{:08X}", name,
                 loaded.image.textAddress, loaded.image.entryPc, core.regs.r[kGp], core.regs.r[kSp]);
    requestExecutionExit(core, ExecutionResult{ExecutionExitReason::guestReturn, loaded.image.entryPc, 0, {}});
    return true;
}

} // namespace psx::hle
