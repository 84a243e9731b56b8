// PS-X EXE images: the header checks with their exact texts, loading into RAM as a code image, and a guest
// program built by the test loaded through the boot-executable path.
#include "guest_fixture.h"
#include "psx/core/guest_code_module.h"
#include "psx/game/psx_exe_image.h"
#include "psx/platform/fs_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

namespace {

using psx::cpu::kFp;
using psx::cpu::kGp;
using psx::cpu::kRa;
using psx::cpu::kSp;
using zentrix::test::GuestMachine;

// Checks the way from the bytes of a PS-X EXE to a running state: parsing the header, copying the
// text into RAM, registering it as a code image and setting the registers. The defaults here
// describe a valid image, and a test changes just the fields it is about before image() turns them
// into bytes. The plain loader and the top-level loader are tested separately because they treat
// the stack, frame and return registers differently. The last test repeats the route with a real
// program file, read once directly and once through the guest machine.
struct Header {
    std::uint32_t pc = 0x80010000;
    std::uint32_t gp = 0;
    std::uint32_t textAddress = 0x80010000;
    std::uint32_t textSize = 0x800;
    std::uint32_t stackBase = 0;
    std::uint32_t stackOffset = 0;
};

// Writes the value lowest byte first, the order the header fields use, whatever the byte order of
// the host. The caller must leave four bytes of room at the offset.
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The payload length is independent of h.textSize, which lets a case declare more text than the
// file holds. Header bytes not written here stay 0.
std::vector<std::uint8_t> image(const Header& h, std::size_t payload) {
    std::vector<std::uint8_t> b(0x800 + payload, 0);
    std::memcpy(b.data(), "PS-X EXE", 8);
    put32(b, 0x10, h.pc);
    put32(b, 0x14, h.gp);
    put32(b, 0x18, h.textAddress);
    put32(b, 0x1C, h.textSize);
    put32(b, 0x30, h.stackBase);
    put32(b, 0x34, h.stackOffset);
    // The values run 1, 8, 15 and so on, and repeat after 256 bytes, so a copy that starts a few
    // bytes off does not compare equal.
    for (std::size_t i = 0; i < payload; ++i)
        b[0x800 + i] = static_cast<std::uint8_t>(i * 7 + 1);
    return b;
}

TEST(PsxExe, HeaderChecks) {
    struct Case {
        const char* what;
        std::function<void(Header&)> change;
        std::size_t payload;
        const char* error;
    };
    const char* const kSize = "PS-X EXE size must contain the 0x800-byte header and fit main RAM";
    const char* const kText = "PS-X EXE text must be aligned and fit contiguous main RAM";
    const char* const kEntry = "PS-X EXE entry instruction must lie inside its loaded text";
    const char* const kStack = "PS-X EXE stack base plus offset must be aligned and inside main RAM";
    // The cases sit on both sides of each limit. Text of 0x800 bytes at 0x80010000 has its last
    // word at 0x800107FC, so an entry at 0x80010800 is refused. A stack top of 0x801FFF00 + 0x100
    // = 0x80200000 is accepted as the end of RAM. With base 0xA01FFF00 and offset 0x60000000 the
    // 32-bit sum is 0x001FFF00, which looks like a good address, so the carry has to be noticed.
    // The global pointer needs no alignment.
    const Case cases[] = {
        {"valid", [](Header&) {}, 0x800, ""},
        {"header only, declared text", [](Header&) {}, 0, "truncated PS-X EXE text payload"},
        {"larger than RAM", [](Header&) {}, 0x200001, kSize},
        {"KSEG2 text", [](Header& h) { h.textAddress = 0xC0010000; }, 0x800, kText},
        {"unaligned text", [](Header& h) { h.textAddress = 0x80010002; }, 0x800, kText},
        {"text beyond RAM", [](Header& h) { h.textAddress = 0x80200000; }, 0x800, kText},
        {"text size 0", [](Header& h) { h.textSize = 0; }, 0x800, kText},
        {"text past the end of RAM", [](Header& h) { h.textAddress = 0x801FFC00; }, 0x800, kText},
        {"KUSEG text", [](Header& h) { h.textAddress = 0x00010000, h.pc = 0x00010000; }, 0x800, ""},
        {"entry at the last word", [](Header& h) { h.pc = 0x800107FC; }, 0x800, ""},
        {"entry one word after", [](Header& h) { h.pc = 0x80010800; }, 0x800, kEntry},
        {"entry before the text", [](Header& h) { h.pc = 0x8000FFFC; }, 0x800, kEntry},
        {"unaligned entry", [](Header& h) { h.pc = 0x80010002; }, 0x800, kEntry},
        {"gp in RAM", [](Header& h) { h.gp = 0xA0123457; }, 0x800, ""},
        {"gp in KSEG2", [](Header& h) { h.gp = 0xC0000000; }, 0x800,
         "PS-X EXE global pointer is not null or mapped main RAM"},
        {"stack to the end of RAM", [](Header& h) { h.stackBase = 0x801FFF00, h.stackOffset = 0x100; }, 0x800,
         ""},
        {"stack past RAM", [](Header& h) { h.stackBase = 0x801FFF00, h.stackOffset = 0x104; }, 0x800, kStack},
        {"unaligned stack top", [](Header& h) { h.stackBase = 0x801FFF00, h.stackOffset = 2; }, 0x800,
         kStack},
        {"stack wraps", [](Header& h) { h.stackBase = 0xA01FFF00, h.stackOffset = 0x60000000; }, 0x800,
         kStack},
        {"offset without base", [](Header& h) { h.stackOffset = 0x100; }, 0x800,
         "PS-X EXE stack offset has no stack base"},
    };
    for (const Case& c : cases) {
        Header h;
        // Each case starts from a fresh valid header. Cases that move the text leave the entry
        // behind, as with 0x80200000, and still expect the text error, so the text check must come
        // before the entry check.
        c.change(h);
        const psx::cpu::PsxExeParseResult r = psx::cpu::parsePsxExeImage(image(h, c.payload));
        EXPECT_EQ(r.error, c.error) << c.what;
        // An image must be present exactly when the error text is empty.
        EXPECT_EQ(r.image.has_value(), std::string(c.error).empty()) << c.what;
    }
    std::vector<std::uint8_t> badMagic = image(Header{}, 0x800);
    badMagic[3] = 'x';
    EXPECT_EQ(psx::cpu::parsePsxExeImage(badMagic).error, "invalid PS-X EXE magic");
    // One byte short of a header. The bytes are all 0, so the magic is wrong too, and the expected
    // text shows that the size is checked first.
    EXPECT_EQ(psx::cpu::parsePsxExeImage(std::vector<std::uint8_t>(0x7FF)).error, kSize);
}

TEST(PsxExe, LoadsTextAsCodeImageAndSetsRegisters) {
    GuestMachine m;
    Core& core = m.core();
    // Marker values that show below whether the loader touched these registers.
    core.regs.r[kSp] = 0x11111111;
    core.regs.r[kRa] = 0x22222222;
    Header h;
    h.textAddress = 0x00010000; // KUSEG and KSEG0 land at the same RAM offset
    h.pc = 0x80010010;
    h.gp = 0x80018000;
    const std::vector<std::uint8_t> file = image(h, 0x800);
    const psx::cpu::PsxExeLoadResult r = psx::cpu::loadPsxExeImage(core, file, "overlay");
    // Stops the test here on failure, because the identity is dereferenced further down.
    ASSERT_TRUE(r.identity) << r.error;
    EXPECT_EQ(r.image.textRamOffset, 0x10000u);
    EXPECT_EQ(r.image.textRamEnd, 0x10800u);
    EXPECT_EQ(std::memcmp(core.ram + 0x10000, file.data() + 0x800, 0x800), 0);
    EXPECT_EQ(core.regs.pc, 0x80010010u);
    EXPECT_EQ(core.regs.r[kGp], 0x80018000u);
    EXPECT_EQ(core.regs.r[kSp], 0x11111111u) << "no stack in the header: sp and ra stay";
    EXPECT_EQ(core.regs.r[kRa], 0x22222222u);
    // The first recorded invalidation must cover exactly the loaded text, as RAM offsets with an
    // exclusive end. Code translated from the old bytes there would otherwise stay in use.
    EXPECT_EQ(m.invalidations().calls.front(),
              (zentrix::test::RecordingInvalidation::Call{0x10000, 0x10800,
                                                          psx::cpu::ExecutableWriteSource::module_load}));
    // An address in the middle of the text resolves to the image, not just its entry.
    EXPECT_EQ(core.imageCatalog().resolve(0x80010400), r.identity);
    const auto description = core.imageCatalog().describe(*r.identity);
    ASSERT_TRUE(description);
    EXPECT_EQ(description->name, "overlay");
    // The digest covers the text payload without the 0x800-byte header, so header changes alone do
    // not alter it.
    EXPECT_EQ(description->digest, psx::code_module::digest(std::span(file.data() + 0x800, 0x800)).prefix);

    EXPECT_EQ(psx::cpu::loadPsxExeImage(core, file, "").error, "PS-X EXE requires an image name");
    // Bytes that already live in guest RAM cannot be their own source.
    std::memcpy(core.ram + 0x100000, file.data(), file.size());
    // The copy at 0x100000 does not overlap the destination at 0x10000, and it is refused all the
    // same: the rule covers the whole of guest RAM.
    EXPECT_EQ(
        psx::cpu::loadPsxExeImage(core, std::span<const std::uint8_t>(core.ram + 0x100000, file.size()), "x")
            .error,
        "PS-X EXE input span aliases destination RAM or overflows its address range");
}

TEST(PsxExe, TopLevelProgramRegisters) {
    struct Case {
        std::uint32_t base;
        std::uint32_t offset;
        std::uint32_t sp;
    };
    // Without a stack in the header the top-level loader sets 0x801FFFF0; otherwise it uses base
    // plus offset. Unlike the plain loader it also sets the frame pointer, to the same value, and
    // the return address.
    for (const Case c : {Case{0, 0, 0x801FFFF0}, Case{0x801FFF00, 0x100, 0x80200000}}) {
        GuestMachine m;
        Header h;
        h.stackBase = c.base;
        h.stackOffset = c.offset;
        const psx::cpu::PsxExeLoadResult r =
            psx::cpu::loadTopLevelPsxExe(m.core(), image(h, 0x800), "boot executable");
        ASSERT_TRUE(r.identity) << r.error;
        EXPECT_EQ(m.reg(kSp), c.sp);
        EXPECT_EQ(m.reg(kFp), c.sp);
        EXPECT_EQ(m.reg(kRa), 0xDEAD0000u);
    }
    GuestMachine failed;
    Header bad;
    // This entry lies outside the text, so parsing fails before a register is set or an image is
    // registered.
    bad.pc = 0x90000000;
    EXPECT_FALSE(psx::cpu::loadTopLevelPsxExe(failed.core(), image(bad, 0x800), "boot executable").identity);
    EXPECT_EQ(failed.reg(kRa), 0u) << "a refused image changes nothing";
    EXPECT_EQ(failed.core().imageCatalog().activeCount(), 0u);
}

TEST(PsxExe, GuestProgramBuiltByTheTestLoads) {
    std::string error;
    // The file is read separately so that the bytes on disk and their parsed header can be
    // compared with what loadExe leaves in the machine.
    const auto file = Fs::readFile(GUEST_EXE, error);
    ASSERT_TRUE(file) << error;
    const psx::cpu::PsxExeParseResult parsed = psx::cpu::parsePsxExeImage(*file);
    ASSERT_TRUE(parsed.image) << parsed.error;

    GuestMachine m;
    const psx::cpu::PsxExeLoadResult r = m.loadExe(GUEST_EXE);
    ASSERT_TRUE(r.identity) << r.error;
    EXPECT_EQ(r.image.entryPc, 0x80010000u);
    EXPECT_EQ(m.core().regs.pc, 0x80010000u);
    EXPECT_EQ(m.reg(kGp), parsed.image->gp);
    EXPECT_EQ(m.reg(kSp), 0x801FFF00u) << "the packer's stack base";
    EXPECT_EQ(m.reg(kFp), 0x801FFF00u);
    EXPECT_EQ(m.reg(kRa), 0xDEAD0000u);
    EXPECT_EQ(std::memcmp(m.core().ram + 0x10000, file->data() + 0x800, parsed.image->textSize), 0);
    // The start-up routine opens with `lui $gp, %hi(_gp)`.
    EXPECT_EQ(m.ramWord(0x80010000) & 0xFFFF0000u, 0x3C1C0000u);

    // The program's string and initialised word are in RAM where the text put them.
    bool foundGreeting = false;
    bool foundCounter = false;
    // Looks at word-aligned addresses, so both objects must start on a multiple of 4. The counter
    // still has its initial value because the program is loaded but never run; its main would add
    // 1.
    for (std::uint32_t a = 0x80010000; a < 0x80010000 + parsed.image->textSize; a += 4) {
        foundGreeting = foundGreeting || m.cString(a) == "loaded through the PS-X EXE path";
        foundCounter = foundCounter || m.ramWord(a) == 0x600DF00Du;
    }
    EXPECT_TRUE(foundGreeting);
    EXPECT_TRUE(foundCounter);
    const auto description = m.core().imageCatalog().describe(*r.identity);
    ASSERT_TRUE(description);
    EXPECT_EQ(description->name, "boot executable");
    // One activation gives one revision, so a second registration during the load would show up
    // here.
    EXPECT_EQ(m.core().imageCatalog().revision(), 1u);
    EXPECT_EQ(m.core().dispatchEpoch.value(), 3u); // the Game's wiring, then the activation
}

} // namespace
