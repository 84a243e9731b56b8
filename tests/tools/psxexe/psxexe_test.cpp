// The PS-X EXE packer on ELF files built here byte by byte: the layout of a good one, the boundary cases
// it accepts, and one clear refusal for each malformed file or packing option the table holds.

#include "psxexe.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// One program header and its file bytes. memSize is stated separately and not derived from bytes:
// a larger value describes BSS after the file bytes. Cases fill it positionally as address, bytes,
// memory size, leaving the type at its default.
struct Segment {
    std::uint32_t vaddr = 0;
    Bytes bytes;
    std::uint32_t memSize = 0;
    std::uint32_t type = 1; // PT_LOAD
};

// Describes an ELF file for buildElf. Without gpSymbol the file gets no section headers at all, so
// its section offset and count stay zero.
struct ElfSpec {
    std::uint32_t entry = 0x80010000;
    std::vector<Segment> segments;
    std::optional<std::uint32_t> gpSymbol;
};

// Overwrites two bytes in place, low byte first, whatever the host's byte order. The buffer must
// already reach past them, since nothing here grows it.
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Reads a little-endian word. The checked at() throws if the buffer is too short, so a truncated
// image fails the test instead of being read past its end.
std::uint32_t get32(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b.at(at)) | (static_cast<std::uint32_t>(b.at(at + 1)) << 8) |
           (static_cast<std::uint32_t>(b.at(at + 2)) << 16) |
           (static_cast<std::uint32_t>(b.at(at + 3)) << 24);
}

// Offsets of the pieces the builder lays out, for tests that corrupt one of them.
constexpr std::size_t kPhoff = 52;
// Offset of program header i: 52 for the first, 84 for the second.
std::size_t phdr(std::size_t i) {
    return kPhoff + 32 * i;
}

// ELF header, program headers, segment bytes, then (with a gp symbol) the string table, the symbol table
// and three section headers: a null one, .symtab's and .strtab's.
Bytes buildElf(const ElfSpec& spec) {
    // The header and the whole program header table are reserved first, so whatever is appended
    // later lands at a final offset equal to b.size() at that moment.
    Bytes b(kPhoff + 32 * spec.segments.size(), 0);
    // The literal is split because a hex escape takes as many hex digits as follow: joined up, the
    // E of ELF would become part of the escape.
    std::memcpy(b.data(),
                "\x7F"
                "ELF\x01\x01\x01",
                7);
    // Type 2 is an executable and machine 8 is MIPS; the refusal cases overwrite these same two
    // fields.
    put16(b, 0x10, 2);
    put16(b, 0x12, 8);
    put32(b, 0x14, 1);
    put32(b, 0x18, spec.entry);
    put32(b, 0x1C, kPhoff);
    put16(b, 0x28, 52);
    put16(b, 0x2A, 32);
    put16(b, 0x2C, static_cast<std::uint16_t>(spec.segments.size()));
    for (std::size_t i = 0; i < spec.segments.size(); ++i) {
        const Segment& s = spec.segments[i];
        put32(b, phdr(i), s.type);
        // Must be taken before the bytes are appended. With one segment of 16 bytes the offset is
        // 52 + 32 = 84 and the file grows to 100 bytes.
        put32(b, phdr(i) + 4, static_cast<std::uint32_t>(b.size()));
        put32(b, phdr(i) + 8, s.vaddr);
        put32(b, phdr(i) + 16, static_cast<std::uint32_t>(s.bytes.size()));
        put32(b, phdr(i) + 20, s.memSize);
        b.insert(b.end(), s.bytes.begin(), s.bytes.end());
    }
    if (spec.gpSymbol) {
        const std::uint32_t strOff = static_cast<std::uint32_t>(b.size());
        // Symbol names are offsets into this table. Offset 0 is the empty name and _gp starts at
        // 1; sizeof counts the closing zero too, so the table is 5 bytes long.
        const char strtab[] = "\0_gp";
        b.insert(b.end(), strtab, strtab + sizeof strtab);
        const std::uint32_t symOff = static_cast<std::uint32_t>(b.size());
        b.resize(b.size() + 32, 0); // null symbol, then _gp
        // The second 16-byte symbol entry starts at symOff + 16: its name offset comes first, then
        // its value at + 4.
        put32(b, symOff + 16, 1);
        put32(b, symOff + 20, *spec.gpSymbol);
        // Three headers of 40 bytes follow, the null one left as zeroes. The sections are given no
        // names, so a reader has to find the symbol table by its type and the string table by the
        // link index.
        const std::uint32_t shoff = static_cast<std::uint32_t>(b.size());
        b.resize(b.size() + 3 * 40, 0);
        put32(b, shoff + 40 + 4, 2); // SHT_SYMTAB
        put32(b, shoff + 40 + 0x10, symOff);
        put32(b, shoff + 40 + 0x14, 32);
        put32(b, shoff + 40 + 0x18, 2); // link: .strtab
        put32(b, shoff + 40 + 0x24, 16);
        put32(b, shoff + 80 + 4, 3); // SHT_STRTAB
        put32(b, shoff + 80 + 0x10, strOff);
        put32(b, shoff + 80 + 0x14, sizeof strtab);
        put32(b, 0x20, shoff);
        put16(b, 0x2E, 40);
        put16(b, 0x30, 3);
    }
    return b;
}

// Spells words out as little-endian bytes, so words({1}) is 01 00 00 00 on any host.
Bytes words(std::initializer_list<std::uint32_t> ws) {
    Bytes b;
    for (std::uint32_t w : ws)
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
    return b;
}

// The valid starting point the case tables alter: four words at 0x80010000, memory size equal to
// file size, entry on the first word. The text therefore ends at 0x80010010 and its last word is
// at 0x8001000C.
ElfSpec simpleSpec() {
    ElfSpec spec;
    spec.segments.push_back({0x80010000, words({0x3C1C8001, 0x0C004000, 0, 0x0000000D}), 16});
    return spec;
}

TEST(PsxExePack, LaysSegmentsOutContiguouslyWithZeroedGapsAndBss) {
    ElfSpec spec;
    spec.entry = 0x80010004;
    // Given out of address order; the higher one has 12 bytes of BSS after its 4 file bytes.
    spec.segments.push_back({0x80010100, words({0x99999999}), 16});
    // Ends at 0x80010008, which leaves a gap up to the other segment at 0x80010100.
    spec.segments.push_back({0x80010000, words({0x11111111, 0x22222222}), 8});
    spec.gpSymbol = 0x80018000;
    const psxexe::PackResult r = psxexe::packElf(buildElf(spec));
    ASSERT_EQ(r.error, "");
    // The text runs from 0x80010000 to 0x80010110, or 0x110 bytes. That is rounded up to 0x800,
    // and the 0x800-byte header in front makes 0x1000.
    ASSERT_EQ(r.image.size(), 0x1000u);
    EXPECT_EQ(std::string(r.image.begin(), r.image.begin() + 8), "PS-X EXE");
    EXPECT_EQ(get32(r.image, 0x10), 0x80010004u);
    EXPECT_EQ(get32(r.image, 0x14), 0x80018000u);
    EXPECT_EQ(get32(r.image, 0x18), 0x80010000u);
    EXPECT_EQ(get32(r.image, 0x1C), 0x800u);
    EXPECT_EQ(get32(r.image, 0x30), 0x801FFF00u);
    EXPECT_EQ(get32(r.image, 0x34), 0u);
    // Covers the rest of the header after the load address and size. The word at 0x30 is skipped
    // because it holds the default stack base checked above.
    for (std::size_t at = 0x20; at < 0x800; at += 4)
        if (at != 0x30) {
            EXPECT_EQ(get32(r.image, at), 0u) << "header word at " << at;
        }
    EXPECT_EQ(get32(r.image, 0x800), 0x11111111u);
    EXPECT_EQ(get32(r.image, 0x804), 0x22222222u);
    for (std::size_t at = 0x808; at < 0x900; at += 4)
        EXPECT_EQ(get32(r.image, at), 0u) << "gap at " << at;
    // An address maps to 0x800 plus its distance from the load address, so 0x80010100 is found at
    // 0x900.
    EXPECT_EQ(get32(r.image, 0x900), 0x99999999u);
    for (std::size_t at = 0x904; at < 0x1000; at += 4)
        EXPECT_EQ(get32(r.image, at), 0u) << "BSS at " << at;
}

// Each case changes the simple program just up to a limit, and the packer has to accept it. The
// expected header words come from the same options the packer was given, so defaults are checked
// as well as overrides.
TEST(PsxExePack, AcceptsTheBoundaryCases) {
    struct Case {
        const char* name;
        std::function<void(ElfSpec&, psxexe::PackOptions&)> setup;
        std::uint32_t textSize;
    };
    // The largest text starts 0x10000 into RAM, and 0x10000 + 0x1F0000 = 0x200000, exactly 2 MiB.
    // The small programs all round up to one 0x800 block.
    const Case cases[] = {
        {"entry on the last word", [](ElfSpec& s, psxexe::PackOptions&) { s.entry = 0x8001000C; }, 0x800},
        {"KUSEG load address",
         [](ElfSpec& s, psxexe::PackOptions&) {
             s.segments[0].vaddr = 0x00010000;
             s.entry = 0x00010000;
         },
         0x800},
        {"text filling RAM to its end",
         [](ElfSpec& s, psxexe::PackOptions&) { s.segments[0].memSize = 0x1F0000; }, 0x1F0000},
        {"stack ending at the end of RAM",
         [](ElfSpec&, psxexe::PackOptions& o) {
             // 0x801FFF00 + 0x100 = 0x80200000, the first address after RAM, so the end of the
             // stack is exclusive.
             o.stackBase = 0x801FFF00;
             o.stackSize = 0x100;
         },
         0x800},
        {"no stack", [](ElfSpec&, psxexe::PackOptions& o) { o.stackBase = 0; }, 0x800},
        {"gp given overrides the symbol",
         [](ElfSpec& s, psxexe::PackOptions& o) {
             // This symbol value is refused when it stands alone, as the refusal table shows, so
             // acceptance here proves that the option replaces it before the range check. The odd
             // option value also shows that gp needs no alignment.
             s.gpSymbol = 0xC0000000;
             o.gp = 0x80012345;
         },
         0x800},
    };
    for (const Case& c : cases) {
        ElfSpec spec = simpleSpec();
        psxexe::PackOptions options;
        c.setup(spec, options);
        const psxexe::PackResult r = psxexe::packElf(buildElf(spec), options);
        EXPECT_EQ(r.error, "") << c.name;
        // Without an image the reads below would throw and end the test, so the remaining cases
        // would not run.
        if (!r.error.empty()) continue;
        EXPECT_EQ(get32(r.image, 0x1C), c.textSize) << c.name;
        EXPECT_EQ(r.image.size(), 0x800u + c.textSize) << c.name;
        EXPECT_EQ(get32(r.image, 0x30), options.stackBase) << c.name;
        EXPECT_EQ(get32(r.image, 0x34), options.stackSize) << c.name;
        EXPECT_EQ(get32(r.image, 0x14), options.gp.value_or(0)) << c.name;
    }
}

// A case can break the input in two ways: through the spec or options before the file is built, or
// by patching the finished bytes. The second reaches faults the builder cannot express, such as a
// wrong magic or offsets outside the file.
TEST(PsxExePack, RefusesMalformedInputWithOneClearReason) {
    struct Case {
        const char* name;
        std::function<void(ElfSpec&, psxexe::PackOptions&)> spec; // may be null
        std::function<void(Bytes&)> corrupt;                      // may be null
        const char* error;                                        // a substring of the refusal
    };
    // Offsets near 4 GiB catch bounds checks that add in 32 bits: 0xFFFFFFF0 + 32 wraps to 0x10,
    // which would look like a position inside the file.
    const Case cases[] = {
        {"empty file", nullptr, [](Bytes& b) { b.clear(); }, "shorter than the 52-byte header"},
        {"truncated header", nullptr, [](Bytes& b) { b.resize(51); }, "shorter than the 52-byte header"},
        {"bad magic", nullptr, [](Bytes& b) { b[1] = 'X'; }, "bad magic"},
        {"64-bit", nullptr, [](Bytes& b) { b[4] = 2; }, "is not ELF32"},
        {"big-endian", nullptr, [](Bytes& b) { b[5] = 2; }, "is not little-endian"},
        {"shared object", nullptr, [](Bytes& b) { put16(b, 0x10, 3); }, "is not an executable"},
        {"x86 machine", nullptr, [](Bytes& b) { put16(b, 0x12, 3); }, "is not MIPS"},
        {"no program headers", nullptr, [](Bytes& b) { put16(b, 0x2C, 0); }, "no program headers"},
        {"odd program header size", nullptr, [](Bytes& b) { put16(b, 0x2A, 56); }, "not 32"},
        {"program headers past the end", nullptr,
         [](Bytes& b) { put32(b, 0x1C, static_cast<std::uint32_t>(b.size())); }, "program header table"},
        {"program header offset near 4 GiB", nullptr, [](Bytes& b) { put32(b, 0x1C, 0xFFFFFFF0); },
         "program header table"},
        {"segment bytes past the end", nullptr,
         [](Bytes& b) { put32(b, phdr(0) + 4, static_cast<std::uint32_t>(b.size()) - 8); }, "lie outside"},
        {"segment offset near 4 GiB", nullptr, [](Bytes& b) { put32(b, phdr(0) + 4, 0xFFFFFFFF); },
         "lie outside"},
        {"file size above memory size", nullptr, [](Bytes& b) { put32(b, phdr(0) + 20, 8); },
         "exceeds memory size"},
        {"segment wrapping the address space",
         [](ElfSpec& s, psxexe::PackOptions&) {
             // Adding the 16 bytes of memory passes 4 GiB and wraps to 8. The entry moves with the
             // segment, so it still points at its first word.
             s.segments[0].vaddr = 0xFFFFFFF8;
             s.entry = 0xFFFFFFF8;
         },
         nullptr, "wraps the address space"},
        {"no loadable segment", [](ElfSpec& s, psxexe::PackOptions&) { s.segments[0].type = 4; }, nullptr,
         "no loadable segment"},
        {"overlapping segments",
         [](ElfSpec& s, psxexe::PackOptions&) {
             // The first segment ends at 0x80010010, so this one overlaps its last word.
             s.segments.push_back({0x8001000C, words({1, 2}), 8});
         },
         nullptr, "overlap"},
        {"load address in KSEG2",
         [](ElfSpec& s, psxexe::PackOptions&) {
             s.segments[0].vaddr = 0xC0010000;
             s.entry = 0xC0010000;
         },
         nullptr, "is not word-aligned main RAM"},
        {"load address beyond 2 MiB",
         [](ElfSpec& s, psxexe::PackOptions&) {
             s.segments[0].vaddr = 0x80200000;
             s.entry = 0x80200000;
         },
         nullptr, "is not word-aligned main RAM"},
        {"misaligned load address",
         [](ElfSpec& s, psxexe::PackOptions&) {
             s.segments[0].vaddr = 0x80010002;
             // Aligned and inside the shifted segment, so the load address is the one thing wrong
             // here.
             s.entry = 0x80010004;
         },
         nullptr, "is not word-aligned main RAM"},
        {"text past the end of RAM",
         [](ElfSpec& s, psxexe::PackOptions&) { s.segments[0].memSize = 0x1F0004; }, nullptr, "fit main RAM"},
        {"entry one word past the text", [](ElfSpec& s, psxexe::PackOptions&) { s.entry = 0x80010010; },
         nullptr, "entry point 0x80010010 lies outside"},
        {"entry below the text", [](ElfSpec& s, psxexe::PackOptions&) { s.entry = 0x8000FFFC; }, nullptr,
         "entry point"},
        {"misaligned entry", [](ElfSpec& s, psxexe::PackOptions&) { s.entry = 0x80010002; }, nullptr,
         "entry point"},
        {"gp symbol outside RAM", [](ElfSpec& s, psxexe::PackOptions&) { s.gpSymbol = 0xC0000000; }, nullptr,
         "global pointer 0xC0000000"},
        {"section headers past the end", [](ElfSpec& s, psxexe::PackOptions&) { s.gpSymbol = 0x80018000; },
         [](Bytes& b) { put32(b, 0x20, static_cast<std::uint32_t>(b.size()) - 40); }, "section header table"},
        {"symbol table past the end", [](ElfSpec& s, psxexe::PackOptions&) { s.gpSymbol = 0x80018000; },
         [](Bytes& b) { put32(b, get32(b, 0x20) + 40 + 0x14, 0x10000); }, "symbol table"},
        {"string table past the end", [](ElfSpec& s, psxexe::PackOptions&) { s.gpSymbol = 0x80018000; },
         [](Bytes& b) { put32(b, get32(b, 0x20) + 80 + 0x10, 0xFFFFFFF0); }, "string table"},
        {"stack size without a base",
         [](ElfSpec&, psxexe::PackOptions& o) {
             o.stackBase = 0;
             o.stackSize = 0x100;
         },
         nullptr, "has no stack base"},
        {"stack past the end of RAM",
         [](ElfSpec&, psxexe::PackOptions& o) {
             o.stackBase = 0x801FFF00;
             // One word more than the accepted stack: the end becomes 0x80200004, just past RAM.
             o.stackSize = 0x104;
         },
         nullptr, "inside main RAM"},
        {"misaligned stack top", [](ElfSpec&, psxexe::PackOptions& o) { o.stackBase = 0x801FFF02; }, nullptr,
         "word-aligned"},
        {"stack in KSEG2", [](ElfSpec&, psxexe::PackOptions& o) { o.stackBase = 0xC0000000; }, nullptr,
         "inside main RAM"},
        {"stack wrapping 4 GiB",
         [](ElfSpec&, psxexe::PackOptions& o) {
             // The sum is 0x100000004, which wraps to 4 in 32 bits and would pass for a low
             // address.
             o.stackBase = 0xBFFFFFFC;
             o.stackSize = 0x40000008;
         },
         nullptr, "inside main RAM"},
    };
    for (const Case& c : cases) {
        ElfSpec spec = simpleSpec();
        psxexe::PackOptions options;
        // Either function may be empty, and calling an empty std::function throws. The order
        // matters too: the spec shapes the file, while corrupt relies on offsets and sizes of the
        // finished bytes.
        if (c.spec) c.spec(spec, options);
        Bytes elf = buildElf(spec);
        if (c.corrupt) c.corrupt(elf);
        const psxexe::PackResult r = psxexe::packElf(elf, options);
        // A refusal has to leave the image empty, contain the expected phrase and fit on one line.
        EXPECT_TRUE(r.image.empty()) << c.name;
        EXPECT_NE(r.error.find(c.error), std::string::npos) << c.name << ": got \"" << r.error << "\"";
        EXPECT_EQ(r.error.find('\n'), std::string::npos) << c.name;
    }
}

} // namespace
