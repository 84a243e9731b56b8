/*
 * Turns the bytes of a 32-bit little-endian MIPS executable into a PS-X EXE image in memory.
 * packElf checks the ELF header and program header table, collects the loadable segments in
 * address order, works out the text range, gp and stack, and only then allocates and fills the
 * image. Each refusal returns before that point, so a result holds either an error or a complete
 * image. The rd helpers check no bounds themselves, so the length and inFile tests must stay ahead
 * of the reads they cover.
 */
#include "psxexe.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace psxexe {
namespace {

// The table entry sizes are used both as strides and as the exact sizes the file must declare, so
// a file with larger entries is refused rather than misread.
constexpr std::size_t kElfHeaderSize = 52;
constexpr std::size_t kPhdrSize = 32;
constexpr std::size_t kShdrSize = 40;
constexpr std::size_t kSymSize = 16;
constexpr std::uint16_t kEtExec = 2;
constexpr std::uint16_t kEmMips = 8;
constexpr std::uint32_t kPtLoad = 1;
constexpr std::uint32_t kShtSymtab = 2;

std::string hex(std::uint64_t v) {
    // The longest result is "0x", 16 digits and the terminator, 19 bytes in all.
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
    return buf;
}

// The caller must already know that both bytes exist. Assembling them one by one makes the result
// independent of the host's byte order and alignment.
std::uint16_t rd16(std::span<const std::uint8_t> b, std::uint64_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t rd32(std::span<const std::uint8_t> b, std::uint64_t at) {
    // The casts come before the shifts because a byte promotes to signed int, where a high bit
    // shifted by 24 would land in the sign.
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

void wr32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The loader accepts addresses in KUSEG, KSEG0 and KSEG1 whose physical address falls in the 2 MiB
// of main RAM (the end itself when endAllowed). Returns the RAM offset.
std::optional<std::uint32_t> ramOffset(std::uint64_t address, bool endAllowed) {
    if (address > 0xFFFFFFFFull) return std::nullopt;
    const auto a = static_cast<std::uint32_t>(address);
    // The top three bits select the segment: 0 to 3 are KUSEG, 4 is KSEG0 and 5 is KSEG1. For
    // 0x80010000 this gives 4, and the mask below leaves offset 0x10000.
    const std::uint32_t segment = a >> 29;
    if (segment != 0 && segment != 4 && segment != 5) return std::nullopt;
    const std::uint32_t phys = a & 0x1FFFFFFF;
    // With endAllowed, 0x80200000 yields 0x200000, one past the last byte, which is valid as an
    // end but not as the address of data.
    if (phys < kRamSize || (endAllowed && phys == kRamSize)) return phys;
    return std::nullopt;
}

bool inFile(std::uint64_t offset, std::uint64_t size, std::size_t fileSize) {
    // Subtracting after the first test avoids a sum that could wrap. An empty range exactly at the
    // end of the file passes.
    return offset <= fileSize && size <= fileSize - offset;
}

struct Segment {
    // Position in the program header table, kept so that messages can still name the segment after
    // sorting.
    std::uint32_t index;
    std::uint32_t vaddr;
    std::uint32_t offset;
    std::uint32_t fileSize;
    std::uint32_t memSize;
};

// Both members empty means the symbol is absent, which the caller must tell apart from a malformed
// table.
struct SymbolLookup {
    std::optional<std::uint32_t> value;
    std::string error;
};

// Finds `name` in the ELF's symbol tables. A missing or empty section table is no error (the symbol
// is just absent); a table that points outside the file is.
SymbolLookup findSymbol(std::span<const std::uint8_t> elf, std::string_view name) {
    const std::uint32_t shoff = rd32(elf, 0x20);
    const std::uint16_t shentsize = rd16(elf, 0x2E);
    const std::uint16_t shnum = rd16(elf, 0x30);
    if (shoff == 0 || shnum == 0) return {};
    if (shentsize != kShdrSize)
        return {{}, "section header entries are " + std::to_string(shentsize) + " bytes, not 40"};
    if (!inFile(shoff, std::uint64_t{shnum} * kShdrSize, elf.size()))
        return {{},
                "section header table (offset " + hex(shoff) + ", " + std::to_string(shnum) +
                    " entries) lies outside the " + std::to_string(elf.size()) + "-byte file"};
    for (std::uint32_t i = 0; i < shnum; ++i) {
        const std::uint64_t sh = shoff + std::uint64_t{i} * kShdrSize;
        if (rd32(elf, sh + 4) != kShtSymtab) continue;
        const std::uint32_t symOff = rd32(elf, sh + 0x10);
        const std::uint32_t symSize = rd32(elf, sh + 0x14);
        const std::uint32_t link = rd32(elf, sh + 0x18);
        const std::uint32_t entsize = rd32(elf, sh + 0x24);
        // Requiring link to be below shnum places the string table's header inside the section
        // table already checked, so the reads below stay in the file.
        if (entsize != kSymSize || !inFile(symOff, symSize, elf.size()) || link >= shnum)
            return {{},
                    "symbol table in section " + std::to_string(i) +
                        " lies outside the file or is malformed"};
        const std::uint64_t str = shoff + std::uint64_t{link} * kShdrSize;
        const std::uint32_t strOff = rd32(elf, str + 0x10);
        const std::uint32_t strSize = rd32(elf, str + 0x14);
        if (!inFile(strOff, strSize, elf.size()))
            return {{}, "string table in section " + std::to_string(link) + " lies outside the file"};
        // A trailing partial entry is ignored: a size of 40 visits offsets 0 and 16 only.
        for (std::uint64_t s = 0; s + kSymSize <= symSize; s += kSymSize) {
            const std::uint32_t nameOff = rd32(elf, symOff + s);
            if (nameOff >= strSize) continue;
            const auto* text = reinterpret_cast<const char*>(elf.data() + strOff + nameOff);
            const std::size_t room = strSize - nameOff;
            const std::size_t len = strnlen(text, room);
            if (len == room) continue; // not terminated inside its table
            // The first match in table order wins; the symbol's type and binding are not
            // considered.
            if (std::string_view(text, len) == name) return {rd32(elf, symOff + s + 4), {}};
        }
    }
    return {};
}

PackResult refuse(std::string error) {
    return {{}, std::move(error)};
}

} // namespace

PackResult packElf(std::span<const std::uint8_t> elf, const PackOptions& options) {
    if (elf.size() > kMaxElfSize)
        return refuse("input is " + std::to_string(elf.size()) + " bytes; at most " +
                      std::to_string(kMaxElfSize) + " are accepted");
    // The fixed-offset header reads here and in findSymbol end before byte 52, so this one test
    // covers them.
    if (elf.size() < kElfHeaderSize)
        return refuse("not an ELF file: " + std::to_string(elf.size()) +
                      " bytes is shorter than the 52-byte header");
    // The literal is split because E is a hex digit and would otherwise be absorbed into the \x7F
    // escape.
    if (std::memcmp(elf.data(),
                    "\x7F"
                    "ELF",
                    4) != 0)
        return refuse("not an ELF file (bad magic)");
    // Class and encoding are settled before any multi-byte field is read, since the field offsets
    // and the rd helpers assume ELF32 and little-endian.
    if (elf[4] != 1) return refuse("ELF class " + std::to_string(elf[4]) + " is not ELF32 (1)");
    if (elf[5] != 1)
        return refuse("ELF data encoding " + std::to_string(elf[5]) + " is not little-endian (1)");
    if (elf[6] != 1 || rd32(elf, 0x14) != 1) return refuse("ELF version is not 1");
    const std::uint16_t type = rd16(elf, 0x10);
    if (type != kEtExec) return refuse("ELF type " + std::to_string(type) + " is not an executable (2)");
    const std::uint16_t machine = rd16(elf, 0x12);
    if (machine != kEmMips) return refuse("ELF machine " + std::to_string(machine) + " is not MIPS (8)");

    const std::uint32_t entry = rd32(elf, 0x18);
    const std::uint32_t phoff = rd32(elf, 0x1C);
    const std::uint16_t phentsize = rd16(elf, 0x2A);
    const std::uint16_t phnum = rd16(elf, 0x2C);
    if (phnum == 0) return refuse("no program headers");
    if (phentsize != kPhdrSize)
        return refuse("program header entries are " + std::to_string(phentsize) + " bytes, not 32");
    if (!inFile(phoff, std::uint64_t{phnum} * kPhdrSize, elf.size()))
        return refuse("program header table (offset " + hex(phoff) + ", " + std::to_string(phnum) +
                      " entries) lies outside the " + std::to_string(elf.size()) + "-byte file");

    std::vector<Segment> segments;
    for (std::uint32_t i = 0; i < phnum; ++i) {
        const std::uint64_t ph = phoff + std::uint64_t{i} * kPhdrSize;
        if (rd32(elf, ph) != kPtLoad) continue;
        Segment s{i, rd32(elf, ph + 8), rd32(elf, ph + 4), rd32(elf, ph + 16), rd32(elf, ph + 20)};
        // A segment that occupies no memory must not lower the load address or count as something
        // to load.
        if (s.memSize == 0) continue;
        const std::string which = "segment " + std::to_string(i);
        if (s.fileSize > s.memSize)
            return refuse(which + ": file size " + hex(s.fileSize) + " exceeds memory size " +
                          hex(s.memSize));
        if (!inFile(s.offset, s.fileSize, elf.size()))
            return refuse(which + ": bytes " + hex(s.offset) + "+" + hex(s.fileSize) + " lie outside the " +
                          std::to_string(elf.size()) + "-byte file");
        // The 64-bit sum keeps the carry; a segment ending exactly at 0x100000000 does not wrap.
        if (std::uint64_t{s.vaddr} + s.memSize > 0x100000000ull)
            return refuse(which + " at " + hex(s.vaddr) + " wraps the address space");
        segments.push_back(s);
    }
    if (segments.empty()) return refuse("no loadable segment");
    std::sort(segments.begin(), segments.end(),
              [](const Segment& a, const Segment& b) { return a.vaddr < b.vaddr; });
    // After sorting, comparing neighbours is enough: if each segment ends before the next begins,
    // no earlier one can reach further. Touching segments are allowed.
    for (std::size_t i = 1; i < segments.size(); ++i) {
        const Segment& prev = segments[i - 1];
        if (std::uint64_t{prev.vaddr} + prev.memSize > segments[i].vaddr)
            return refuse("segments " + std::to_string(prev.index) + " and " +
                          std::to_string(segments[i].index) + " overlap");
    }

    const std::uint32_t low = segments.front().vaddr;
    const auto lowRam = ramOffset(low, false);
    if (!lowRam || (low & 3) != 0)
        return refuse("load address " + hex(low) + " is not word-aligned main RAM");
    std::uint64_t span = 0;
    for (const Segment& s : segments)
        span = std::max(span, std::uint64_t{s.vaddr} + s.memSize - low);
    // Rounds up to whole 0x800 blocks: a span of 0x1234 becomes 0x1800.
    const std::uint64_t textSize = (span + kTextAlign - 1) / kTextAlign * kTextAlign;
    const std::uint64_t room = kRamSize - *lowRam;
    // Since low is in main RAM, this bound also keeps the other segments in RAM and in the same
    // address segment as low, and lets textSize fit its 32-bit header field.
    if (textSize > room)
        return refuse("segments span " + hex(span) + " bytes from " + hex(low) + " (" + hex(textSize) +
                      " rounded up); at most " + hex(room) + " fit main RAM");
    // The whole four-byte instruction at the entry must fit, hence the 64-bit entry + 4.
    if ((entry & 3) != 0 || entry < low || std::uint64_t{entry} + 4 > std::uint64_t{low} + span)
        return refuse("entry point " + hex(entry) + " lies outside the loaded segments [" + hex(low) + ", " +
                      hex(low + span) + ")");

    std::uint32_t gp = 0;
    // An explicit value, even 0, wins and skips the symbol tables, so a malformed section table
    // matters only when gp has to be looked up.
    if (options.gp) {
        gp = *options.gp;
    } else {
        SymbolLookup sym = findSymbol(elf, "_gp");
        if (!sym.error.empty()) return refuse(sym.error);
        gp = sym.value.value_or(0);
    }
    // Zero stands for no gp and bypasses the range test.
    if (gp != 0 && !ramOffset(gp, false)) return refuse("global pointer " + hex(gp) + " is not in main RAM");

    // A zero base means no stack is given, so a size alone is refused.
    if (options.stackBase == 0) {
        if (options.stackSize != 0)
            return refuse("stack size " + hex(options.stackSize) + " has no stack base");
    } else {
        const auto base = ramOffset(options.stackBase, true);
        const std::uint64_t top = std::uint64_t{options.stackBase} + options.stackSize;
        // The missing-base test comes first because the next one dereferences base. Only the top
        // must be aligned: 0x801FFF02 + 0xE ends at 0x801FFF10 and passes.
        if (!base || options.stackSize > kRamSize - *base || !ramOffset(top, true) || (top & 3) != 0)
            return refuse("stack " + hex(options.stackBase) + "+" + hex(options.stackSize) +
                          " must end word-aligned inside main RAM");
    }

    PackResult result;
    // Header bytes not written below stay zero, as does the padding after the last segment.
    result.image.assign(kHeaderSize + textSize, 0);
    std::memcpy(result.image.data() + kOffMagic, "PS-X EXE", 8);
    wr32(result.image, kOffPc, entry);
    wr32(result.image, kOffGp, gp);
    wr32(result.image, kOffTextAddr, low);
    wr32(result.image, kOffTextSize, static_cast<std::uint32_t>(textSize));
    wr32(result.image, kOffStackBase, options.stackBase);
    wr32(result.image, kOffStackSize, options.stackSize);
    // The loader clears nothing: gaps between segments and BSS are written out as zeros.
    for (const Segment& s : segments) {
        if (s.fileSize == 0) continue;
        // The copy stays inside the image because file size is at most memory size, and each
        // segment's end was counted in span.
        std::memcpy(result.image.data() + kHeaderSize + (s.vaddr - low), elf.data() + s.offset, s.fileSize);
    }
    return result;
}

} // namespace psxexe
