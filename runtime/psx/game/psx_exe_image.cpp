/*
 * Validates a PS-X EXE held in memory and puts its program into the emulated machine.
 * parsePsxExeImage reads header fields and checks them in dependency order, so later checks can
 * rely on earlier ones. loadPsxExeImage parses first, then copies the text, reports the write,
 * registers the image and sets registers; its refusals all come before the first write to the
 * core. loadTopLevelPsxExe wraps it and fills in the registers that a program started on its own
 * still needs.
 */
#include "psx/game/psx_exe_image.h"

#include "cpu/write_invalidation.h"
#include "psx/core/core.h"
#include "psx/core/guest_code_module.h"

#include <cstring>

namespace psx::cpu {

namespace {

// Assembles the bytes by shifting, so host byte order and alignment do not matter: 10 00 01 80
// reads as 0x80010010. There is no bounds check; callers must ensure that at + 3 lies inside the
// span.
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) |
           (std::uint32_t{b[at + 3]} << 24);
}

// KUSEG, KSEG0 (0x80000000 to 0x9FFFFFFF) or KSEG1.
bool directSegment(std::uint32_t address) {
    // The top three bits pick the segment: 0x80010000 gives 4 and 0xA0010000 gives 5. A value of 0
    // covers just the part of KUSEG below 0x20000000.
    const std::uint32_t top = address >> 29;
    return top == 0 || top == 4 || top == 5;
}

bool inFirstTwoMiB(std::uint32_t address) {
    // The mask tests bits 21 to 28, so 0x801FFFFC passes and 0x80200000 does not.
    return directSegment(address) && (address & 0x1FE00000u) == 0;
}

PsxExeParseResult refuse(const char* text) {
    return {std::nullopt, text};
}

} // namespace

std::optional<std::uint32_t> ramOffset(std::uint32_t address, bool endAllowed) {
    if (!directSegment(address)) return std::nullopt;
    const std::uint32_t physical = address & kPhysicalMask;
    // The end is one past the last byte: valid as an initial stack top, but not as an address to
    // read.
    if (physical < kRamSize || (endAllowed && physical == kRamSize)) return physical;
    return std::nullopt;
}

PsxExeParseResult parsePsxExeImage(std::span<const std::uint8_t> file) {
    // The lower bound makes the fixed header reads below valid and keeps the later payload
    // subtraction from wrapping.
    if (file.size() < kPsxExeHeaderSize || file.size() > kPsxExeHeaderSize + kRamSize)
        return refuse("PS-X EXE size must contain the 0x800-byte header and fit main RAM");
    if (std::memcmp(file.data(), "PS-X EXE", 8) != 0) return refuse("invalid PS-X EXE magic");

    PsxExeImage image;
    image.entryPc = le32(file, 0x10);
    image.gp = le32(file, 0x14);
    image.textAddress = le32(file, 0x18);
    image.textSize = le32(file, 0x1C);
    image.stackBase = le32(file, 0x30);
    image.stackOffset = le32(file, 0x34);

    const std::uint32_t textPhysical = image.textAddress & kPhysicalMask;
    // The size is compared with the room left after the start, because start plus size could wrap
    // 32 bits for a header size such as 0xFFFFFFFF.
    if (!inFirstTwoMiB(image.textAddress) || (image.textAddress & 3) != 0 || image.textSize < 4 ||
        image.textSize > kRamSize - textPhysical)
        return refuse("PS-X EXE text must be aligned and fit contiguous main RAM");
    if (file.size() - kPsxExeHeaderSize < image.textSize) return refuse("truncated PS-X EXE text payload");

    image.textRamOffset = image.textAddress & (kRamSize - 1);
    image.textRamEnd = image.textRamOffset + image.textSize;
    const std::uint32_t entryPhysical = image.entryPc & kPhysicalMask;
    // An instruction takes four bytes, so text at 0x10000 of size 0x800 allows entries up to
    // 0x107FC. The minimum text size of 4 keeps the subtraction valid.
    if (!inFirstTwoMiB(image.entryPc) || (image.entryPc & 3) != 0 || entryPhysical < image.textRamOffset ||
        entryPhysical > image.textRamOffset + image.textSize - 4)
        return refuse("PS-X EXE entry instruction must lie inside its loaded text");
    if (image.gp != 0 && !inFirstTwoMiB(image.gp))
        return refuse("PS-X EXE global pointer is not null or mapped main RAM");

    if (image.stackBase != 0) {
        const std::optional<std::uint32_t> base = ramOffset(image.stackBase, true);
        // Added in 64 bits so that a carry shows up instead of wrapping to a low address. Only the
        // sum must be a multiple of four; the base alone need not be.
        const std::uint64_t top = std::uint64_t{image.stackBase} + image.stackOffset;
        const bool ok = base && image.stackOffset <= kRamSize - *base && top <= 0xFFFFFFFFu &&
                        ramOffset(static_cast<std::uint32_t>(top), true) && (top & 3) == 0;
        if (!ok) return refuse("PS-X EXE stack base plus offset must be aligned and inside main RAM");
        image.stackTop = static_cast<std::uint32_t>(top);
    } else if (image.stackOffset != 0) {
        return refuse("PS-X EXE stack offset has no stack base");
    }
    return {image, {}};
}

PsxExeLoadResult loadPsxExeImage(Core& core, std::span<const std::uint8_t> file, std::string_view imageName) {
    PsxExeParseResult parsed = parsePsxExeImage(file);
    if (!parsed.image) return {std::nullopt, {}, std::move(parsed.error)};
    if (imageName.empty()) return {std::nullopt, {}, "PS-X EXE requires an image name"};

    // memcpy requires ranges that do not overlap. The addresses are compared as integers because
    // ordering pointers into unrelated arrays is not portable.
    const auto first = reinterpret_cast<std::uintptr_t>(file.data());
    const auto ramFirst = reinterpret_cast<std::uintptr_t>(core.ram);
    const bool wraps = first + file.size() < first;
    const bool overlaps = first < ramFirst + kRamSize && ramFirst < first + file.size();
    if (wraps || overlaps)
        return {
            std::nullopt, {}, "PS-X EXE input span aliases destination RAM or overflows its address range"};

    const PsxExeImage& image = *parsed.image;
    std::memcpy(core.ram + image.textRamOffset, file.data() + kPsxExeHeaderSize, image.textSize);
    // Must follow the copy, so that code translated after this notice comes from the new bytes.
    notifyExecutableWrite(core, {image.textRamOffset, image.textRamEnd}, ExecutableWriteSource::module_load);

    const psx::code_module::Digest digest = psx::code_module::digest(
        std::span<const std::uint8_t>(core.ram + image.textRamOffset, image.textSize));
    const ImageIdentity identity =
        core.imageCatalog().activate(imageName, {image.textRamOffset, image.textRamEnd}, digest.prefix);

    core.regs.pc = image.entryPc;
    core.regs.r[kGp] = image.gp;
    // Without a header stack, sp and fp keep whatever the core held before.
    if (image.stackBase != 0) {
        core.regs.r[kSp] = image.stackTop;
        core.regs.r[kFp] = image.stackTop;
    }
    return {identity, image, {}};
}

PsxExeLoadResult loadTopLevelPsxExe(Core& core, std::span<const std::uint8_t> file,
                                    std::string_view imageName) {
    PsxExeLoadResult result = loadPsxExeImage(core, file, imageName);
    if (!result.identity) return result;
    if (result.image.stackBase == 0) {
        core.regs.r[kSp] = 0x801FFFF0u;
        core.regs.r[kFp] = 0x801FFFF0u;
    }
    core.regs.r[kRa] = 0xDEAD0000u;
    return result;
}

} // namespace psx::cpu
