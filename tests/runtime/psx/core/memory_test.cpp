// Guest memory: the map with its mirrors, the typed accessors, block and string copies, bookkeeping of
// stores and the write-rollback journal.
#include "guest_fixture.h"
#include "psx/debug/store_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

using psx::cpu::ExecutableWriteSource;
using zentrix::test::GuestMachine;
using zentrix::test::LogCapture;
using Call = zentrix::test::RecordingInvalidation::Call;

// Each row is asked in two ways. host_ptr must give the place in host memory where the whole span
// lies in one piece, or null when there is no such place. mappedMainRamRange must give the span as
// RAM offsets, so it answers nothing for the scratchpad rows although they have a host pointer.
TEST(GuestMemory, MirrorTable) {
    GuestMachine m;
    Core& core = m.core();
    struct Case {
        std::uint32_t address;
        std::uint32_t length;
        std::ptrdiff_t ramOffset; // -1: scratchpad offset in `scratchOffset`; -2: not storage
        std::ptrdiff_t scratchOffset;
    };
    // RAM repeats every 2 MiB, so 0x80601000 comes down to offset 0x1000. A span has to fit before
    // the end of its storage: 4 bytes at 0x801FFFFE would need offsets 0x1FFFFE to 0x200001 and
    // give null, although each of those bytes has a mirror of its own. The scratchpad ends
    // likewise at 0x400, which refuses 0x1F8003FE with 4 bytes.
    const Case cases[] = {
        {0x00001000, 4, 0x1000, 0},    {0x80001000, 4, 0x1000, 0}, {0xA0001000, 4, 0x1000, 0},
        {0x00201000, 4, 0x1000, 0},    {0x80601000, 4, 0x1000, 0}, {0x801FFFFC, 4, 0x1FFFFC, 0},
        {0x801FFFFE, 4, -2, 0},        {0x80800000, 4, -2, 0},     {0x1F800000, 4, -1, 0},
        {0x9F8003FC, 4, -1, 0x3FC},    {0x1F8003FE, 4, -2, 0},     {0x1F800400, 1, -2, 0},
        {0x1F801070, 4, -2, 0},        {0xBFC00000, 4, -2, 0},     {0x00000000, 0x200000, 0, 0},
        {0x00000004, 0x200000, -2, 0},
    };
    for (const Case& c : cases) {
        const std::uint8_t* p = core.host_ptr({c.address, c.length});
        if (c.ramOffset >= 0)
            EXPECT_EQ(p, core.ram + c.ramOffset) << std::hex << c.address;
        else if (c.ramOffset == -1)
            EXPECT_EQ(p, core.scratch + c.scratchOffset) << std::hex << c.address;
        else
            EXPECT_EQ(p, nullptr) << std::hex << c.address;
        // The result is a half-open range of offsets from the start of RAM, with the mirror taken
        // out: 4 bytes at 0xA0001000 give 0x1000 to 0x1004.
        const auto range = core.mappedMainRamRange(c.address, c.length);
        if (c.ramOffset >= 0 && c.length > 0)
            EXPECT_EQ(range, (GuestAddressRange{static_cast<std::uint32_t>(c.ramOffset),
                                                static_cast<std::uint32_t>(c.ramOffset) + c.length}));
        else
            EXPECT_FALSE(range) << std::hex << c.address;
    }
    // An empty span has no range even where its address is plain RAM.
    EXPECT_FALSE(core.mappedMainRamRange(0x80001000, 0));
}

TEST(GuestMemory, AccessorsOfEveryWidth) {
    GuestMachine m;
    Core& core = m.core();
    // The word is stored low byte first, and the reads below come back through other mirrors and
    // at other widths: the halfword at +2 is 0x1122 and the byte at +1 is 0x33.
    core.mem_w32(0x80010000, 0x11223344, ExecutableWriteSource::native);
    EXPECT_EQ(core.ram[0x10000], 0x44);
    EXPECT_EQ(core.ram[0x10003], 0x11);
    EXPECT_EQ(core.mem_r32(0x00010000), 0x11223344u);
    EXPECT_EQ(core.mem_r16(0xA0010002), 0x1122u);
    EXPECT_EQ(core.mem_r8(0x80610001), 0x33u);
    // The load takes bytes 33 22 11 of the word and then the byte at 0x80010004, which is still
    // zero here. It has to run before the stores below fill that byte.
    EXPECT_EQ(core.mem_r32(0x80010001), 0x00112233u) << "misaligned mapped loads are performed as they are";

    core.mem_w16(0x80010004, 0xBEEF, ExecutableWriteSource::cpu);
    core.mem_w8(0x80010006, 0x7A, ExecutableWriteSource::debugger);
    core.mem_w8_unnotified(0x80010007, 0x01);
    core.mem_w16_unnotified(0x80010008, 0x0203);
    core.mem_w32_unnotified(0x8001000C, 0x04050607);
    // Three stores of different kinds make up this word: BEEF in the low half, 7A above it and 01
    // on top, the last one from the unnotified byte store.
    EXPECT_EQ(core.mem_r32(0x80010004), 0x017ABEEFu);
    EXPECT_EQ(core.mem_r32(0x80010008), 0x00000203u);
    EXPECT_EQ(core.mem_r32(0x8001000C), 0x04050607u);
    // Invalidated ranges are widened to whole words: the byte stored at offset 0x10006 is reported
    // as 0x10004 to 0x10008, just as the halfword at 0x10004 is.
    const std::vector<Call> expected = {{0x10000, 0x10004, ExecutableWriteSource::native},
                                        {0x10004, 0x10008, ExecutableWriteSource::cpu},
                                        {0x10004, 0x10008, ExecutableWriteSource::debugger}};
    EXPECT_EQ(m.invalidations().calls, expected) << "only notifying stores invalidate";

    core.mem_w32(0x1F8003FC, 0xCAFEF00D, ExecutableWriteSource::cpu);
    EXPECT_EQ(core.mem_r32(0x1F8003FC), 0xCAFEF00Du);
    std::uint32_t word = 0;
    std::memcpy(&word, core.scratch + 0x3FC, 4);
    EXPECT_EQ(word, 0xCAFEF00Du);
    // Crosses the end of the scratchpad: the I/O decoder ignores it.
    core.mem_w32(0x1F8003FE, 0xFFFFFFFF, ExecutableWriteSource::cpu);
    EXPECT_EQ(core.mem_r32(0x1F8003FC), 0xCAFEF00Du);
}

// A byte or halfword store the CPU makes from a register: memory keeps the stored bytes alone, a device
// register takes the whole register.
TEST(GuestMemory, CpuNarrowStoresKeepTheirBytesInMemoryAndHandDevicesTheRegister) {
    struct Case {
        std::uint32_t address;
        std::uint32_t width;
        std::uint32_t wordAfter; // the word at address AND NOT 3, which held 0xA5A5A5A5 in storage
    };
    // The register holds 0x12345678 in each row. A byte store to 0x80010001 replaces byte 1 with
    // 0x78 and gives 0xA5A578A5; a halfword store at +2 puts 0x5678 in the upper half. The two
    // rows at 0x1F8010F0 read back the full register for either width.
    const Case cases[] = {
        {0x80010001, 1, 0xA5A578A5}, {0x80010002, 2, 0x5678A5A5}, {0x1F800010, 1, 0xA5A5A578},
        {0x1F800012, 2, 0x5678A5A5}, {0x1F8010F0, 1, 0x12345678}, {0x1F8010F0, 2, 0x12345678},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.address << " width " << c.width);
        GuestMachine m;
        Core& core = m.core();
        const std::uint32_t word = c.address & ~3u;
        // The background pattern goes into storage alone, because at a device address it would be
        // a register write of its own. The seeding store is itself recorded as an invalidation,
        // hence the clear that follows.
        if (core.host_ptr({word, 4}) != nullptr) core.mem_w32(word, 0xA5A5A5A5, ExecutableWriteSource::native);
        m.invalidations().calls.clear();
        if (c.width == 1)
            core.cpu_w8(c.address, 0x12345678);
        else
            core.cpu_w16(c.address, 0x12345678);
        EXPECT_EQ(core.mem_r32(word), c.wordAfter);
        if (isMainRamAddress(c.address)) {
            const std::uint32_t offset = mainRamOffset(word);
            const std::vector<Call> expected = {{offset, offset + 4, ExecutableWriteSource::cpu}};
            EXPECT_EQ(m.invalidations().calls, expected);
        }
    }
}

TEST(GuestMemory, BlocksAndStrings) {
    GuestMachine m;
    Core& core = m.core();
    const std::string text = "abcdefgh";
    // The terminator is written too, which makes 9 bytes. The range 0x20000 to 0x20009 is rounded
    // up to a word boundary and reported as ending at 0x2000C.
    core.mem_write(0x80020000, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size() + 1),
                   ExecutableWriteSource::savestate);
    EXPECT_EQ(m.invalidations().calls,
              (std::vector<Call>{{0x20000, 0x2000C, ExecutableWriteSource::savestate}}));

    struct Case {
        std::size_t size;
        const char* expected;
    };
    // The size counts the terminator: 5 leaves room for four characters and 1 for none. With 9 the
    // text just fits, and with 64 the copy stops at the guest's own terminator. The '#' fill keeps
    // a leftover zero from passing for a terminator.
    for (const Case c : {Case{5, "abcd"}, Case{1, ""}, Case{9, "abcdefgh"}, Case{64, "abcdefgh"}}) {
        std::array<char, 64> buffer;
        buffer.fill('#');
        core.readCString(0x80020000, buffer.data(), c.size);
        EXPECT_STREQ(buffer.data(), c.expected) << c.size;
    }
    // A zero-size buffer receives nothing, not even a terminator.
    char untouched = '#';
    core.readCString(0x80020000, &untouched, 0);
    EXPECT_EQ(untouched, '#');

    std::array<std::uint8_t, 4> out{};
    core.readBytes(0x80020002, out);
    EXPECT_EQ(std::string(out.begin(), out.end()), "cdef");
    // A span across the end of RAM is read byte by byte, each byte through its own mirror.
    core.ram[kRamSize - 1] = 0x5A;
    core.ram[0] = 0xA5;
    std::array<std::uint8_t, 2> across{};
    // The second byte lies at 0x80200000, which mirrors offset 0.
    core.readBytes(0x801FFFFF, across);
    EXPECT_EQ(across[0], 0x5A);
    EXPECT_EQ(across[1], 0xA5);

    m.invalidations().calls.clear();
    core.mem_write(0x80020000, {}, ExecutableWriteSource::cpu);
    EXPECT_TRUE(m.invalidations().calls.empty()) << "a write of 0 bytes invalidates nothing";

    // A block that runs past the top of the address space goes on at address 0, which is RAM: the code
    // there is invalidated as well.
    const std::array<std::uint8_t, 4> wrapping = {0x11, 0x22, 0x33, 0x44};
    core.mem_write(0xFFFFFFFE, wrapping, ExecutableWriteSource::debugger);
    EXPECT_EQ(core.ram[0], 0x33);
    EXPECT_EQ(core.ram[1], 0x44);
    // The block is reported in two pieces. The first two bytes, at 0xFFFFFFFE, appear as
    // 0x1FFFFFFE with the top three address bits dropped, widened down to 0x1FFFFFFC. The other
    // two start again at 0 and are widened to 4.
    EXPECT_EQ(m.invalidations().calls,
              (std::vector<Call>{{0x1FFFFFFC, 0x20000000, ExecutableWriteSource::debugger},
                                 {0, 4, ExecutableWriteSource::debugger}}));
}

// An armed store watch sees a block store as the byte stores it stands for, in address order, and only the
// bytes that fall in its range.
TEST(GuestMemory, StoreWatchSeesEachByteOfABlockStore) {
    struct Case {
        std::uint32_t address;
        GuestAddressRange watched;
        std::vector<const char*> reports; // in order
    };
    const GuestAddressRange ram{0x80030000, 0x80030100};
    // The end of a watched range is exclusive, so the block at 0x800300FE reports two bytes and
    // leaves out those at 0x80030100 and 0x80030101. A store through another mirror is matched
    // too, and is reported under the address in the watched segment: 0xA0030020 shows up as
    // 80030020.
    const Case cases[] = {
        {0x80030010,
         ram,
         {"w1 [80030010]=000000A1", "w1 [80030011]=000000A2", "w1 [80030012]=000000A3",
          "w1 [80030013]=000000A4"}},
        {0xA0030020,
         ram,
         {"w1 [80030020]=000000A1", "w1 [80030021]=000000A2", "w1 [80030022]=000000A3",
          "w1 [80030023]=000000A4"}},
        {0x8002FFFE, ram, {"w1 [80030000]=000000A3", "w1 [80030001]=000000A4"}},
        {0x800300FE, ram, {"w1 [800300FE]=000000A1", "w1 [800300FF]=000000A2"}},
        {0x80040000, ram, {}},
        // A span that is not storage as a whole goes byte by byte and is seen the same way.
        {0x1F8003FE,
         {0x1F8003F0, 0x1F800410},
         {"w1 [1F8003FE]=000000A1", "w1 [1F8003FF]=000000A2", "w1 [1F800400]=000000A3",
          "w1 [1F800401]=000000A4"}},
    };
    const std::array<std::uint8_t, 4> bytes = {0xA1, 0xA2, 0xA3, 0xA4};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.address);
        GuestMachine m;
        Core& core = m.core();
        core.storeWatch().arm(c.watched);
        LogCapture log;
        core.mem_write(c.address, bytes, ExecutableWriteSource::module_load);
        EXPECT_EQ(core.storeWatch().hits, c.reports.size());
        std::vector<std::string> seen;
        // Other log lines may be captured as well, so the store reports are picked out by their
        // text before they are counted and compared in order.
        for (const std::string& line : log.snapshot())
            if (line.find(" store w") != std::string::npos) seen.push_back(line);
        ASSERT_EQ(seen.size(), c.reports.size());
        for (std::size_t i = 0; i < seen.size(); ++i)
            EXPECT_NE(seen[i].find(c.reports[i]), std::string::npos) << seen[i];
        EXPECT_EQ(core.mem_r8(c.address), 0xA1) << "the block is stored as well";
    }
}

TEST(WriteRollback, ArmedWithoutKeptRangeRollsEveryStoreBack) {
    GuestMachine m;
    Core& core = m.core();
    core.mem_w32(0x80010000, 0xAAAAAAAA, ExecutableWriteSource::cpu);
    m.invalidations().calls.clear();
    EXPECT_EQ(core.writeRollback.arm(), 1u);
    core.mem_w32(0x80010000, 0x12345678, ExecutableWriteSource::cpu);
    // This store overlaps the one before it, so its before-image is 0x5678 and not the original
    // bytes. The journal has to be undone newest first: oldest first would end at 0xAAAA5678.
    core.mem_w16(0x80010000, 0x9999, ExecutableWriteSource::cpu);
    EXPECT_TRUE(m.invalidations().calls.empty()) << "unbooked stores do not invalidate";
    EXPECT_EQ(core.writeRollback.entries().size(), 2u);
    EXPECT_EQ(core.mem_r32(0x80010000), 0x12349999u);
    core.writeRollback.rollBack();
    EXPECT_EQ(core.mem_r32(0x80010000), 0xAAAAAAAAu);
    EXPECT_FALSE(core.writeRollback.armed());
    EXPECT_TRUE(core.writeRollback.entries().empty());
}

TEST(WriteRollback, KeptRangeSurvivesAndIsBooked) {
    GuestMachine m;
    Core& core = m.core();
    core.writeRollback.arm();
    // The span is a start and a length, so it ends before 0x80010100. The first store below fills
    // its last word and is kept; the second begins right behind it and is undone.
    core.keepStores({0x80010000, 0x100});
    core.mem_w32(0x800100FC, 0x11111111, ExecutableWriteSource::cpu);
    core.mem_w32(0x80010100, 0x22222222, ExecutableWriteSource::cpu);
    // A kept store is booked when it is made, before the rollback; the store that will be undone
    // is not reported.
    EXPECT_EQ(m.invalidations().calls, (std::vector<Call>{{0x100FC, 0x10100, ExecutableWriteSource::cpu}}));
    core.writeRollback.rollBack();
    EXPECT_EQ(core.mem_r32(0x800100FC), 0x11111111u);
    EXPECT_EQ(core.mem_r32(0x80010100), 0u);
}

TEST(WriteRollback, NestedRunCarriesKeptEntriesToItsParent) {
    GuestMachine m;
    Core& core = m.core();
    psx::WriteRollback& rb = core.writeRollback;
    EXPECT_EQ(rb.arm(), 1u);
    core.mem_w32(0x80010000, 1, ExecutableWriteSource::cpu);
    EXPECT_EQ(rb.arm(), 2u);
    // The span belongs to the run that is current now, the inner one.
    core.keepStores({0x80010010, 4});
    core.mem_w32(0x80010010, 2, ExecutableWriteSource::cpu); // kept by the inner run only
    core.mem_w32(0x80010020, 3, ExecutableWriteSource::cpu);
    // Ending the inner run undoes the store at 0x80010020 and hands the kept one, with its
    // before-image, to the outer run. Were that entry dropped, the outer rollback could not
    // restore 0x80010010.
    rb.rollBack();
    EXPECT_EQ(rb.currentRun(), 1u);
    EXPECT_EQ(core.mem_r32(0x80010010), 2u);
    EXPECT_EQ(core.mem_r32(0x80010020), 0u);
    ASSERT_EQ(rb.entries().size(), 2u) << "the outer store and the carried kept store";
    rb.rollBack();
    EXPECT_EQ(core.mem_r32(0x80010000), 0u);
    EXPECT_EQ(core.mem_r32(0x80010010), 0u) << "the outer run does not keep what only the inner run kept";
}

TEST(WriteRollback, ARunIsJournaledWholeHoweverLongItGrows) {
    // Far more bytes than a drawing pass stores (every byte of RAM, 40 times over), then one word of
    // scratchpad that no earlier store covers: the rollback takes every one of them back.
    GuestMachine m;
    Core& core = m.core();
    // Set directly in host memory, ahead of the run, so that the word to be restored is not zero
    // and a rollback that merely cleared it would fail.
    core.scratch[0x10] = 0x5A;
    const std::uint32_t scratchWord = core.mem_r32(0x1F800010);
    const std::vector<std::uint8_t> ram(core.ram, core.ram + kRamSize);
    psx::WriteRollback& rb = core.writeRollback;
    m.invalidations().calls.clear();
    LogCapture log;
    rb.arm();
    std::vector<std::uint8_t> fill(kRamSize);
    constexpr int kPasses = 40;
    for (int i = 0; i < kPasses; ++i) {
        // The passes write 1 to 40, so each before-image differs from the next, and RAM comes out
        // right only if the passes are undone in reverse.
        std::fill(fill.begin(), fill.end(), static_cast<std::uint8_t>(i + 1));
        core.mem_write(0x80000000, fill, ExecutableWriteSource::mapped_store);
    }
    core.mem_w32(0x1F800010, 0xC0FFEE00, ExecutableWriteSource::mapped_store);
    EXPECT_EQ(rb.entries().size(), std::size_t{kPasses} + 1);
    // Before-images are kept in full for each store, even where stores overlap: 40 times 2 MiB,
    // plus 4 bytes for the scratchpad word.
    EXPECT_EQ(rb.saved().size(), std::size_t{kPasses} * kRamSize + 4);
    EXPECT_TRUE(m.invalidations().calls.empty()) << "a store that will be undone invalidates no code";
    rb.rollBack();
    EXPECT_TRUE(std::equal(ram.begin(), ram.end(), core.ram));
    EXPECT_EQ(core.mem_r32(0x1F800010), scratchWord);
    EXPECT_TRUE(log.lines.empty());
}

// However many stores a run makes, and however many bytes they cover, each is journaled and rolled back:
// a store the journal let through unjournaled would survive the rollback.
TEST(WriteRollback, EveryStoreIsJournaledAndRolledBack) {
    struct Case {
        std::uint32_t length; // of each store
        std::size_t stores;
    };
    // The buffer is 1 MiB. In the first row each store covers all of it, 65 times over; in the
    // second, single bytes go round it four times and the last store hits byte 0 a fifth time.
    const Case cases[] = {
        {1u << 20, 65},                  // more than 64 MiB of before-images
        {1, (std::size_t{4} << 20) + 1}, // more than 4 Mi entries
    };
    std::vector<std::uint8_t> memory(std::size_t{1} << 20);
    for (std::size_t i = 0; i < memory.size(); ++i)
        memory[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const std::vector<std::uint8_t> before = memory;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.stores << " stores of " << c.length << " bytes");
        psx::WriteRollback rb;
        LogCapture log;
        rb.arm();
        std::size_t unkept = 0;
        for (std::size_t i = 0; i < c.stores; ++i) {
            std::uint8_t* at = memory.data() + (i * c.length) % memory.size();
            // note saves the bytes as they are now, so it must come before the memset. It returns
            // whether the store is kept.
            unkept += rb.note(at, c.length) ? 0 : 1;
            std::memset(at, static_cast<int>(i & 0xFF) ^ 0x5A, c.length);
        }
        EXPECT_EQ(unkept, c.stores) << "no run keeps anything, so every store is rolled back";
        EXPECT_EQ(rb.entries().size(), c.stores);
        EXPECT_EQ(rb.saved().size(), c.stores * c.length);
        EXPECT_EQ(log.snapshot().size(), 0u);
        rb.rollBack();
        EXPECT_TRUE(memory == before) << "the memory is as before the run";
        EXPECT_FALSE(rb.armed());
    }
}

TEST(WriteRollbackDeath, KeepingSpanOutsideStorageAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The expected text is a regular expression, hence the escaped plus sign. A run is armed here
    // so that the address is what is refused; the second case has a valid RAM address and no run.
    EXPECT_DEATH(
        {
            GuestMachine m;
            m.core().writeRollback.arm();
            m.core().keepStores({0x1F801000, 4});
        },
        "kept span 0x1F801000\\+0x4 is not guest storage");
    // With no run to keep it for, the span has nowhere to go either.
    EXPECT_DEATH(
        {
            GuestMachine m;
            m.core().keepStores({0x80010000, 4});
        },
        "kept span 0x80010000\\+0x4 while no rollback run is armed");
}

} // namespace
