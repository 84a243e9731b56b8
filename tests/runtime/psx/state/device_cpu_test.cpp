// The cpu, ram, scratchpad, images and gte sections on a test machine: their byte layouts, every refusal
// with its text and an untouched machine after it, and what a load rebuilds or clears.
#include "psx/state/device_cpu.h"

#include "state_machine_fixture.h"

#include <cstring>

namespace zentrix::test {
namespace {

using psx::platform::BlobReader;
using psx::platform::BlobWriter;
using namespace psx::state;

// Each test here puts known values in the machine, writes or hand-builds a payload, then sets the
// machine to different values before reading, so a result can only have come from the payload or
// from a load that was refused. Refusal tables set the machine up, read through a new BlobReader
// and compare the error text with its consumed count, so a change to a section's field order or
// sizes breaks these literals too. This fixture drives the core's registers and memories; the
// later ones reach the image catalog and the GTE.
class CpuSectionTest : public StateMachineTest {
protected:
    // Nearly every field gets its own value, so a load that swaps or shifts words is caught: r31
    // becomes 0x101F and cop0[15] becomes 0xC000000F. r0 is given 0x1000 here, which a load must
    // not bring back.
    void fillRegisters() {
        for (std::uint32_t i = 0; i < 32; ++i)
            core().regs.r[i] = 0x1000 + i;
        core().regs.hi = 0xAAAA0001;
        core().regs.lo = 0xBBBB0002;
        core().regs.pc = 0x80010000;
        for (std::uint32_t i = 0; i < 16; ++i)
            core().cop0[i] = 0xC0000000 + i;
        core().pendingWork = 0x3;
    }
    // Returned by value, so a later load cannot change the snapshot it is compared with.
    GuestRegisters registersNow() { return core().regs; }
};

TEST_F(CpuSectionTest, CpuRoundTripsIn217BytesWithR0HeldAtZero) {
    fillRegisters();
    const Bytes bytes = written([&](BlobWriter& w) { writeCpuSection(core(), w); });
    // 1 layout byte, 4 + 128 for the general registers, 12 for hi, lo and pc, 4 + 64 for COP0 and
    // 4 for pendingWork make 217.
    ASSERT_EQ(bytes.size(), 217u);
    EXPECT_EQ(bytes[0], 4);
    EXPECT_EQ(bytes[1], 128);
    // The COP0 length sits at 1 + 4 + 128 + 12 = 145; the refusal test below patches the same
    // offset.
    EXPECT_EQ(bytes[145], 64);
    Bytes saved = bytes;
    putU32(saved, 5, 0xDEAD); // r0 as saved

    core().regs = GuestRegisters{};
    std::memset(core().cop0, 0, sizeof core().cop0);
    core().pendingWork = 0;
    // No field of the payload carries this value, so the load itself has to clear it.
    core().activeHostEntry = 0x80012345;
    BlobReader r(saved);
    std::string error;
    ASSERT_TRUE(readCpuSection(core(), r, error)) << error;
    EXPECT_EQ(core().regs.r[0], 0u);
    EXPECT_EQ(core().regs.r[31], 0x101Fu);
    EXPECT_EQ(core().regs.hi, 0xAAAA0001u);
    EXPECT_EQ(core().regs.lo, 0xBBBB0002u);
    EXPECT_EQ(core().regs.pc, 0x80010000u);
    EXPECT_EQ(core().cop0[15], 0xC000000Fu);
    EXPECT_EQ(core().pendingWork, 0x3u);
    EXPECT_EQ(core().activeHostEntry, 0u) << "no native override is in progress after a load";
}

// The consumed counts show where decoding stopped. A wrong length stops right after the length
// word, at 1 + 4 = 5 or 145 + 4 = 149, before its block is read. Cutting the last byte leaves 3
// bytes for the final word, and they count as consumed, giving 216. An empty payload reads as
// layout 0.
TEST_F(CpuSectionTest, CpuRefusalsLeaveTheGeneralRegistersHiLoAndPc) {
    fillRegisters();
    const Bytes good = written([&](BlobWriter& w) { writeCpuSection(core(), w); });
    Bytes block127 = good;
    putU32(block127, 1, 127);
    Bytes cop63 = good;
    putU32(cop63, 145, 63);
    Bytes layout3 = good;
    layout3[0] = 3;
    const struct {
        const char* what;
        Bytes bytes;
        const char* error;
    } cases[] = {
        {"block length 127", block127, "the cpu section is 217 bytes and did not decode (5 consumed)"},
        {"COP0 block length 63", cop63, "the cpu section is 217 bytes and did not decode (149 consumed)"},
        {"216 bytes", Bytes(good.begin(), good.end() - 1), "the cpu section is 216 bytes and did not decode (216 consumed)"},
        {"layout 3", layout3, "cpu section layout 3, this build writes 4"},
        {"empty", {}, "cpu section layout 0, this build writes 4"},
    };
    for (const auto& c : cases) {
        fillRegisters();
        // The payloads hold 0x1005 for r5, so a load that stored registers before finding the
        // damage would show. The host entry is nonzero because a successful load sets it to 0.
        core().regs.r[5] = 0x55;
        core().activeHostEntry = 0x80012345;
        const GuestRegisters before = registersNow();
        BlobReader r(c.bytes);
        std::string error;
        EXPECT_FALSE(readCpuSection(core(), r, error)) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
        EXPECT_EQ(std::memcmp(&core().regs, &before, sizeof before), 0) << c.what;
        EXPECT_EQ(core().activeHostEntry, 0x80012345u) << c.what;
        EXPECT_EQ(core().pendingWork, 0x3u) << c.what;
    }
}

TEST_F(CpuSectionTest, RamAndScratchpadNeedTheirWholeSize) {
    // Marks the first byte of each 4096-byte page with the low byte of its page number: offset
    // 0x5000 holds 5, and offset 0x100000, page 256, holds 0 again.
    for (std::uint32_t i = 0; i < kRamSize; i += 4096)
        core().ram[i] = static_cast<std::uint8_t>(i >> 12);
    core().scratch[1023] = 0x77;
    const Bytes ram = written([&](BlobWriter& w) { writeRamSection(core(), w); });
    const Bytes scratch = written([&](BlobWriter& w) { writeScratchpadSection(core(), w); });
    // Both sections are bare memory with no layout byte or length, so the payload size is the only
    // thing a load can check.
    ASSERT_EQ(ram.size(), kRamSize);
    ASSERT_EQ(scratch.size(), kScratchSize);

    // Each case reads one payload and then names a byte of the machine with the value it must hold: the
    // payload's, when it loaded, or what the byte held before, when it was refused.
    struct Case {
        const char* what;
        Bytes bytes;
        bool (*read)(Core&, BlobReader&, std::string&);
        const char* error;
        // Points into the machine's own memory, so it is read after the load and sees what the
        // load left there.
        std::uint8_t* probe;
        std::uint8_t expected;
    };
    // One byte short, with a changed first byte: if any of it were copied before the refusal,
    // ram[0] would read 0xEE instead of 0x11.
    Bytes shortRam(ram.begin(), ram.end() - 1);
    shortRam[0] = 0xEE;
    Bytes longRam = ram;
    longRam[0] = 0x99;
    longRam.push_back(0xEE);
    Bytes longScratch = scratch;
    longScratch[5] = 0x66;
    longScratch.push_back(1);
    const Case cases[] = {
        {"ram 2097151", shortRam, readRamSection, "the ram section is 2097151 bytes; 2097152 were needed",
         &core().ram[0], 0x11},
        // Bytes after the first 2097152 (or 1024) are not read and are no error.
        {"ram 2097153", longRam, readRamSection, "", &core().ram[0], 0x99},
        {"scratchpad empty", {}, readScratchpadSection, "the scratchpad section is 0 bytes; 1024 were needed",
         &core().scratch[5], 0x22},
        {"scratchpad 1025", longScratch, readScratchpadSection, "", &core().scratch[5], 0x66},
    };
    for (const Case& c : cases) {
        // Set again for each case, because a case that loads leaves its own bytes behind, such as
        // 0x99 in ram[0].
        core().ram[0] = 0x11;
        core().scratch[5] = 0x22;
        BlobReader r(c.bytes);
        std::string error;
        EXPECT_EQ(c.read(core(), r, error), std::string(c.error).empty()) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
        EXPECT_EQ(*c.probe, c.expected) << c.what;
    }
    // The 1025-byte case carried 0x77 at offset 1023, so the last byte of the scratchpad is right
    // after a load as well.
    EXPECT_EQ(core().scratch[1023], 0x77);
}

class ImagesSectionTest : public StateMachineTest {
protected:
    psx::cpu::ImageCatalog& catalog() { return core().imageCatalog(); }
    // Lists identities in catalog order and skips entries that are no longer active, so two lists
    // are equal only if the same residencies stand in the same order.
    std::vector<psx::cpu::ImageIdentity> activeIdentities() {
        std::vector<psx::cpu::ImageIdentity> out;
        for (const auto& e : catalog().entries())
            if (e.active) out.push_back(e.identity);
        return out;
    }
    bool load(const Bytes& bytes, std::string& error) {
        BlobReader r(bytes);
        return readImagesSection(core(), r, error);
    }
};

// Builds a payload by hand, so counts the writer might never produce can be tested. An image with
// one range takes 4 + 1 + 8 + 4 + 8 = 25 bytes after the 5-byte head. The images share the name
// 'a' and differ in their 64-bit value.
Bytes imagesPayload(std::uint32_t images, std::uint32_t rangesOfFirst) {
    BlobWriter w;
    w.u8(1);
    w.u32(images);
    for (std::uint32_t i = 0; i < images; ++i) {
        w.u32(1);
        w.u8('a');
        w.u64(i);
        // Only the first image takes the requested range count, so 4096 images stay at 5 + 4096 *
        // 25 = 102405 bytes.
        const std::uint32_t ranges = i == 0 ? rangesOfFirst : 1;
        w.u32(ranges);
        for (std::uint32_t k = 0; k < ranges; ++k) {
            // Ranges run 0 to 4, 8 to 12 and so on, so those of one image neither touch nor
            // overlap. Different images do share ranges, and the 4096-image case expects all of
            // them to stay active.
            w.u32(k * 8);
            w.u32(k * 8 + 4);
        }
    }
    return w.take();
}

TEST_F(ImagesSectionTest, CountsAndRefusals) {
    catalog().activate("boot", {0x10000, 0x20000}, 0x1234);
    const auto before = activeIdentities();
    const std::uint64_t revision = catalog().revision();
    // The refused cases must come first: they expect "boot" to be still active, and the first
    // accepted case replaces the list. In "name past the end" the layout, count and name length
    // take 9 bytes; the 9-byte name has one byte left and, unlike a cut word, consumes nothing.
    const struct {
        const char* what;
        Bytes bytes;
        const char* error;
        std::size_t active;
    } cases[] = {
        {"4097 images", imagesPayload(4097, 1), "images: 4097 residencies is past any machine's", 1},
        {"4097 ranges", imagesPayload(1, 4097), "images: a residency of 4097 ranges is malformed", 1},
        {"name past the end", Bytes{1, 1, 0, 0, 0, 9, 0, 0, 0, 'x'}, "the images section is 10 bytes and did not decode (9 consumed)", 1},
        {"layout 2", Bytes{2, 0, 0, 0, 0}, "images section layout 2, this build writes 1", 1},
        {"4096 images", imagesPayload(4096, 1), "", 4096},
        {"4096 ranges", imagesPayload(1, 4096), "", 1},
        {"no image", imagesPayload(0, 0), "", 0},
    };
    for (const auto& c : cases) {
        std::string error;
        const bool accepted = std::string(c.error).empty();
        EXPECT_EQ(load(c.bytes, error), accepted) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
        EXPECT_EQ(catalog().activeCount(), c.active) << c.what;
        if (!accepted) {
            EXPECT_EQ(activeIdentities(), before) << c.what;
            EXPECT_EQ(catalog().revision(), revision) << c.what;
        }
    }
    EXPECT_EQ(imagesPayload(0, 0).size(), 5u);
}

TEST_F(ImagesSectionTest, AnEqualListKeepsItsIdentitiesAndOnlyAdvancesTheRevision) {
    catalog().activate("boot", {0x10000, 0x20000}, 0x1234);
    catalog().activate("overlay", {0x80000, 0x90000}, 0x5678);
    const Bytes saved = written([&](BlobWriter& w) { writeImagesSection(core(), w); });
    const auto identities = activeIdentities();
    // Read after both activations, so the single step expected below belongs to the load alone.
    const std::uint64_t revision = catalog().revision();
    const std::uint64_t epoch = core().dispatchEpoch.value();
    std::string error;
    ASSERT_TRUE(load(saved, error)) << error;
    EXPECT_EQ(activeIdentities(), identities);
    EXPECT_EQ(catalog().revision(), revision + 1);
    EXPECT_EQ(core().dispatchEpoch.value(), epoch + 1);

    // An image activated after the save, which the list does not have: the load drops it, and both saved
    // images keep their identities.
    catalog().activate("late", {0xA0000, 0xB0000}, 1);
    ASSERT_TRUE(load(saved, error)) << error;
    const auto after = activeIdentities();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0], identities[0]);
    EXPECT_EQ(after[1], identities[1]);
    EXPECT_EQ(catalog().activeResidencies()[1].name, "overlay");
}

class GteSectionTest : public StateMachineTest {
protected:
    GteRegs& regs() { return core().gte.regs; }
    Bytes saved() {
        return written([&](BlobWriter& w) { writeGteSection(*game, w); });
    }
};

// The section has no layout byte: a length word, 32 data registers from offset 4, 32 control
// registers and the flags make 4 + 128 + 128 + 4 = 264. Data register n is therefore patched at 4
// + n * 4.
TEST_F(GteSectionTest, ScreenRegistersRebuildTheirCachedVertexOnlyWhenTheyChange) {
    for (std::uint32_t i = 0; i < 32; ++i) {
        regs().dr[i] = 0x100 + i;
        regs().cr[i] = 0x200 + i;
    }
    regs().flags = 0x80001000;
    Bytes bytes = saved();
    ASSERT_EQ(bytes.size(), 264u);
    EXPECT_EQ(bytes[0], 0u);
    EXPECT_EQ(bytes[1], 1u) << "block length 256";
    // The low half is x and the high half is y, so this becomes the vertex (320, 240).
    const std::uint32_t sxy0 = (240u << 16) | 320u;
    // Coordinates are 11-bit signed: 0x07FF has all 11 bits set and reads as -1, while 0x0400 has
    // only the sign bit and reads as -1024.
    const std::uint32_t sxy1 = (0x0400u << 16) | 0x07FFu;
    putU32(bytes, 4 + 12 * 4, sxy0);
    putU32(bytes, 4 + 13 * 4, sxy1);
    putU32(bytes, 4 + 14 * 4, regs().dr[14]); // SXY2 equal to the current value

    // Depth and tag are nonzero because a rebuilt vertex has both at 0, which tells a rebuilt
    // entry from a kept one.
    const PreciseScreenEntry kept{1.5f, 2.25f, 3.0f, 4.0f, 77};
    regs().precise_fifo[0] = kept;
    regs().precise_fifo[2] = kept;
    regs().adjustment = ProjectionAdjustment{2.0f, 1.0f, 0.5f, 9, 1};
    // The views are cleared so the checks below prove that the load points them back at this
    // machine's own register arrays.
    regs().cr_view = nullptr;
    regs().dr_view = nullptr;
    BlobReader r(bytes);
    std::string error;
    ASSERT_TRUE(readGteSection(*game, r, error)) << error;
    EXPECT_EQ(regs().dr[12], sxy0);
    EXPECT_EQ(regs().cr[31], 0x21Fu);
    EXPECT_EQ(regs().flags, 0x80001000u);
    EXPECT_EQ(regs().precise_fifo[0].x, 320.0f);
    EXPECT_EQ(regs().precise_fifo[0].y, 240.0f);
    EXPECT_EQ(regs().precise_fifo[0].z, 0.0f);
    EXPECT_EQ(regs().precise_fifo[0].tag, 0u);
    EXPECT_EQ(regs().precise_fifo[1].x, -1.0f) << "0x07FF";
    EXPECT_EQ(regs().precise_fifo[1].y, -1024.0f) << "0x0400";
    EXPECT_EQ(std::memcmp(&regs().precise_fifo[2], &kept, sizeof kept), 0) << "an equal register keeps its vertex";
    EXPECT_EQ(regs().adjustment.active, 0u);
    EXPECT_EQ(regs().adjustment.scale, 0.0f);
    EXPECT_EQ(regs().cr_view, regs().cr);
    EXPECT_EQ(regs().dr_view, regs().dr);

    Bytes high = saved();
    // Both halves have bits set only from bit 11 upwards, so the 11 bits that count are 0 in each.
    // The register still differs from the sxy0 loaded above, so its vertex is rebuilt.
    putU32(high, 4 + 12 * 4, (0xF800u << 16) | 0x0800u);
    BlobReader rh(high);
    ASSERT_TRUE(readGteSection(*game, rh, error));
    EXPECT_EQ(regs().precise_fifo[0].x, 0.0f) << "bits 11 to 15 play no part";
    EXPECT_EQ(regs().precise_fifo[0].y, 0.0f);
}

TEST_F(GteSectionTest, ARefusedPayloadLeavesTheGte) {
    regs().dr[3] = 0x33;
    const Bytes good = saved();
    Bytes block255 = good;
    putU32(block255, 0, 255);
    const struct {
        const char* what;
        Bytes bytes;
        const char* error;
    } cases[] = {
        {"block length 255", block255, "the gte section is 264 bytes and did not decode (4 consumed)"},
        {"263 bytes", Bytes(good.begin(), good.end() - 1), "the gte section is 263 bytes and did not decode (263 consumed)"},
    };
    for (const auto& c : cases) {
        // A successful load would clear this adjustment and put 0x33 back in dr[3], so either
        // change gives away a partly applied payload.
        regs().adjustment = ProjectionAdjustment{2.0f, 1.0f, 0.5f, 9, 1};
        regs().dr[3] = 0x44;
        GteRegs before;
        // Copied as raw bytes, padding included, so the memcmp after the load can compare the
        // whole structure, its cached vertices and view pointers among it.
        std::memcpy(&before, &regs(), sizeof before);
        BlobReader r(c.bytes);
        std::string error;
        EXPECT_FALSE(readGteSection(*game, r, error)) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
        EXPECT_EQ(std::memcmp(&regs(), &before, sizeof before), 0) << c.what;
    }
}

} // namespace
} // namespace zentrix::test
