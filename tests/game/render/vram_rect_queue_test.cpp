// Kestrava's VRAM upload queue against stand-ins of the game's decompressor and VRAM upload routine: the
// split of a graphic into rectangles, the capacity bound and its once-per-field report, the uploader's walk
// over all eight slots, the clear, the host decompression that leaves the staging buffer as it was, and the
// registers each routine leaves.
#include "render/vram_rect_queue.h"
#include "guest_fixture.h"
#include "kr_machine.h"

#include "cpu/recomp_executor.h"

#include "log_capture.h"
#include "mips_asm.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace zentrix::test::mips;
namespace vr = kr::vram_rect;
using psx::cpu::kA0;
using psx::cpu::kA1;
using psx::cpu::kA2;
using psx::cpu::kA3;
using psx::cpu::kAt;
using psx::cpu::kRa;
using psx::cpu::kV0;
using psx::cpu::kV1;

constexpr std::uint32_t kObject = 0x80180000;
constexpr std::uint32_t kTable = 0x80181000;
constexpr std::uint32_t kDecompressCalls = 0x80001000;
constexpr std::uint32_t kUploadLog = 0x80002000; // count, then (a0, a1) per call
constexpr std::uint32_t kCaller = 0x80020000;

// A machine with the title's session.
struct QueueMachine : zentrix::test::KrMachine {
    void w8(std::uint32_t a, std::uint8_t v) { core().mem_w8(a, v, psx::cpu::ExecutableWriteSource::debugger); }
    void w16(std::uint32_t a, std::uint16_t v) { core().mem_w16(a, v, psx::cpu::ExecutableWriteSource::debugger); }
    void w32(std::uint32_t a, std::uint32_t v) { core().mem_w32(a, v, psx::cpu::ExecutableWriteSource::debugger); }
    std::uint8_t r8(std::uint32_t a) { return core().mem_r8(a); }
    std::uint16_t r16(std::uint32_t a) { return core().mem_r16(a); }
    std::uint32_t r32(std::uint32_t a) { return core().mem_r32(a); }
    // The budget is large enough that a short guest routine ends at its own exit, not by running
    // out; the exit is wrapped so that a test can ask whether it stopped at a break.
    zentrix::test::GuestStop runUntilExit(std::uint32_t pc) {
        zentrix::test::GuestStop stop;
        stop.exit = core().recompExecutor().executeUntilExit(pc, psx::cpu::ExecutionBudget{1u << 30, 1u << 30});
        return stop;
    }

    QueueMachine() {
        // The decompressor counts its calls and leaves a0 and a1 in the first two words of the buffer.
        code(vr::kDecompressor, {lui(t1, 0x8000), lw(t0, 0x1000, t1), nop(), addiu(t0, t0, 1), sw(t0, 0x1000, t1),
                                 sw(a0, 0, a1), sw(a1, 4, a1), jr(ra), nop()});
        // The upload routine logs a0 and a1.
        code(vr::kVramUpload, {lui(t1, 0x8000), lw(t0, 0x2000, t1), nop(), sll(t2, t0, 3), addu(t2, t2, t1),
                               sw(a0, 0x2004, t2), sw(a1, 0x2008, t2), addiu(t0, t0, 1), sw(t0, 0x2000, t1), jr(ra),
                               nop()});
        // append writes at the address held here, so the pointer must name the first slot before a
        // test appends.
        w32(vr::kWritePointer, vr::kQueue);
    }
    // An object whose requested graphic has `bands` bands at table offset 0x40 + 0x100 * index.
    void object(std::uint8_t requested, std::uint8_t latched, std::int8_t selector, std::uint32_t bands) {
        w32(kObject + vr::kObjectGraphicTable, kTable);
        w8(kObject + vr::kObjectRequested, requested);
        w8(kObject + vr::kObjectLatched, latched);
        w8(kObject + vr::kObjectSelector, static_cast<std::uint8_t>(selector));
        // The table word packs the band count from bit 20 up and the graphic's offset from the
        // table below it. Graphic 2 with 17 bands gives 0x01100240.
        w32(kTable + 4u * requested, bands << 20 | (0x40u + 0x100u * requested));
    }
    // An entry is four halfwords (x, y, width, height) and then the source word at +8. putEntry
    // writes the same layout, so the two must change together.
    vr::Entry entryAt(std::uint32_t index) {
        const std::uint32_t e = vr::kQueue + vr::kEntryBytes * index;
        return {r16(e), r16(e + 2), r16(e + 4), r16(e + 6), r32(e + 8)};
    }
    void putEntry(std::uint32_t index, vr::Entry entry) {
        const std::uint32_t e = vr::kQueue + vr::kEntryBytes * index;
        w16(e, entry.x), w16(e + 2, entry.y), w16(e + 4, entry.width), w16(e + 6, entry.height);
        w32(e + 8, entry.offset);
    }
};

// The counters run on for the whole process, so a test takes a census first and checks what its
// own calls added. The order matters when reading the expected values below: append calls, entries
// emitted, refusals, clears, uploads, entries published.
vr::Census delta(const vr::Census& before) {
    const vr::Census now = vr::census();
    return {now.appendCalls - before.appendCalls,       now.entriesEmitted - before.entriesEmitted,
            now.refusals - before.refusals,             now.clears - before.clears,
            now.uploads - before.uploads,               now.entriesPublished - before.entriesPublished};
}

TEST(VramRectQueue, AQueueNeverTouchedReportsThatItMeasuredNothing) {
    // A process of its own, so that no other test has counted anything yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style starts the test binary again for the child, so its counters begin at
    // zero; a plain fork would inherit whatever earlier tests had counted. The pattern is matched
    // against the child's stderr, and the child must exit with code 0.
    EXPECT_EXIT(
        {
            vr::reportCensus("run end");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "\\[kr-vram-rect\\] run-end \\(run end\\): the queue was never touched — 0 clear\\(s\\), 0 "
        "upload\\(s\\), 0 append call\\(s\\)\\. This run measured nothing about it");
}

TEST(VramRectQueue, CountersAreProcessWideAndNeverReset) {
    const vr::Census before = vr::census();
    {
        // The scope destroys the first machine before the second is built, so the counts can
        // survive only if they are kept outside the session.
        QueueMachine first;
        first.object(1, 0, 0, 2);
        vr::append(first.core(), kObject, {0, 0});
        vr::clear(first.core());
    }
    // A later session adds to what the first, now gone, counted.
    QueueMachine second;
    vr::upload(second.core());
    // Two bands make one entry. The upload publishes none, because it runs on the second machine,
    // whose own queue is empty.
    EXPECT_EQ(delta(before), (vr::Census{1, 1, 0, 1, 1, 0}));
    zentrix::test::LogCapture log;
    vr::reportCensus("run end");
    // The totals depend on which tests ran earlier in the process, so the expected line is built
    // from the current census instead of fixed numbers.
    const vr::Census now = vr::census();
    EXPECT_EQ(log.count(tallow::format("[kr-vram-rect] run-end (run end): {} clear(s), {} upload(s) publishing {} "
                                       "entry/entries, {} append call(s) emitting {} entry/entries",
                                       now.clears, now.uploads, now.entriesPublished, now.appendCalls,
                                       now.entriesEmitted)),
              1u);
    EXPECT_FALSE(log.contains("never touched"));
}

// Selectors 0 to 2 step up by 0x1000 from 0x8016eea8. Selector 3 does not continue the row but
// takes the buffer 0x1000 below it, and -1 lands on that same buffer.
TEST(VramRectQueue, StagingBufferBySelector) {
    EXPECT_EQ(vr::stagingBuffer(3), 0x8016dea8u);
    EXPECT_EQ(vr::stagingBuffer(0), 0x8016eea8u);
    EXPECT_EQ(vr::stagingBuffer(2), 0x80170ea8u);
    EXPECT_EQ(vr::stagingBuffer(-1), 0x8016dea8u);
}

TEST(VramRectQueue, LatchedGraphicChangesOnlyV0AndV1) {
    QueueMachine m;
    // Requested and latched are both 5, so append stops before decompressing. Slot 0 holds a
    // nonzero entry to show that not even a terminator is written.
    m.object(5, 5, 0, 4);
    m.putEntry(0, {1, 2, 3, 4, 0x1234});
    Core& core = m.core();
    GuestRegisters before = core.regs;
    before.r[kA0] = 0xAAAA;
    core.regs = before;
    const vr::Census census = vr::census();
    vr::append(core, kObject, {10, 20});
    EXPECT_EQ(m.r32(kDecompressCalls), 0u);
    EXPECT_EQ(m.entryAt(0), (vr::Entry{1, 2, 3, 4, 0x1234}));
    EXPECT_EQ(m.r32(vr::kWritePointer), vr::kQueue);
    // The whole register block is compared, with a marked a0 in it, so a change to any register
    // other than v0 and v1 fails the test. Those two end up equal to the graphic number.
    GuestRegisters expected = before;
    expected.r[kV0] = 5;
    expected.r[kV1] = 5;
    EXPECT_EQ(std::memcmp(&core.regs, &expected, sizeof expected), 0);
    EXPECT_EQ(delta(census), (vr::Census{1, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(vr::decompress(core, kObject, {10, 20}).has_value());
}

// A band is 4 wide and 16 high, and up to 16 of them stand side by side: 15 bands give a width of
// 60, and the 17th starts a second rectangle 16 rows down. Exactly 32 bands become one rectangle
// of 64 by 32. v1 is left with the band count of the last rectangle, so 17 gives 1 and 32 gives
// 32.
struct SplitCase {
    std::uint32_t bands;
    std::vector<vr::Entry> entries; // offset: bytes past the staging buffer
    std::uint32_t v1;
};

class VramRectSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(VramRectSplit, AppendWritesTheRectanglesAndATerminator) {
    const SplitCase& c = GetParam();
    QueueMachine m;
    Core& core = m.core();
    m.object(2, 0, 1, c.bands);
    // The slot after the last expected entry is filled with nonzero values beforehand, so the
    // terminator's write can be told from memory that was zero anyway.
    m.putEntry(static_cast<std::uint32_t>(c.entries.size()), {9, 9, 9, 9, 0xFFFF});
    const std::uint32_t buffer = vr::stagingBuffer(1);
    // append calls the decompressor on the way, which needs ra for itself; this value checks that
    // the caller's return address is put back.
    core.regs.r[kRa] = 0x80123450;
    const vr::Census census = vr::census();
    vr::append(core, kObject, {100, 200});

    EXPECT_EQ(m.r8(kObject + vr::kObjectLatched), 2u);
    EXPECT_EQ(m.r32(kDecompressCalls), 1u);
    EXPECT_EQ(m.r32(buffer), kTable + 0x240u) << "a0: the table plus the word's offset bits";
    EXPECT_EQ(m.r32(buffer + 4), buffer);
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
        vr::Entry want = c.entries[i];
        // The queue holds guest addresses, while the cases list offsets from the buffer. With
        // selector 1 the buffer is 0x8016fea8, so a second rectangle at 2048 has its source at
        // 0x801706a8.
        want.offset += buffer;
        EXPECT_EQ(m.entryAt(static_cast<std::uint32_t>(i)), want) << "entry " << i;
    }
    const std::uint32_t p = vr::kQueue + vr::kEntryBytes * static_cast<std::uint32_t>(c.entries.size());
    EXPECT_EQ(m.r32(p + 8), 0u) << "terminator";
    EXPECT_EQ(m.r16(p), 9u) << "the terminator clears the source word only";
    // The pointer stays on the terminator instead of moving past it, so the next append overwrites
    // it and the list goes on without a gap.
    EXPECT_EQ(m.r32(vr::kWritePointer), p);
    EXPECT_EQ(core.regs.r[kAt], 0x8014u);
    EXPECT_EQ(core.regs.r[kV0], 0u);
    EXPECT_EQ(core.regs.r[kV1], c.v1);
    // a0 to a3 end the same way for each band count, even for 0 bands, where no rectangle was
    // written.
    EXPECT_EQ(core.regs.r[kA0], p);
    EXPECT_EQ(core.regs.r[kA1], p);
    EXPECT_EQ(core.regs.r[kA2], 64u);
    EXPECT_EQ(core.regs.r[kA3], 16u);
    EXPECT_EQ(core.regs.r[kRa], 0x80123450u);
    EXPECT_EQ(delta(census), (vr::Census{1, c.entries.size(), 0, 0, 0, 0}));
}

// The counts sit on both sides of the step at 16 and on the step at 32, where the shape changes.
// The name is built from the band count alone, so a count may appear once only; GoogleTest does
// not accept two tests of one name.
INSTANTIATE_TEST_SUITE_P(
    BandCounts, VramRectSplit,
    ::testing::Values(SplitCase{0, {}, 0}, SplitCase{1, {{100, 200, 4, 16, 0}}, 1},
                      SplitCase{15, {{100, 200, 60, 16, 0}}, 15}, SplitCase{16, {{100, 200, 64, 16, 0}}, 16},
                      SplitCase{17, {{100, 200, 64, 16, 0}, {100, 216, 4, 16, 2048}}, 1},
                      SplitCase{31, {{100, 200, 64, 16, 0}, {100, 216, 60, 16, 2048}}, 15},
                      SplitCase{32, {{100, 200, 64, 32, 0}}, 32},
                      SplitCase{40, {{100, 200, 64, 32, 0}, {100, 232, 32, 16, 2048}}, 8}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return "bands" + std::to_string(info.param.bands); });

TEST(VramRectQueue, FullQueueRefusesOncePerFieldWithoutWritingPastIt) {
    QueueMachine m;
    Core& core = m.core();
    zentrix::test::LogCapture log;
    // Slot 7 is the last of the eight, so the append below finds room for exactly one entry.
    const std::uint32_t last = vr::kQueue + vr::kEntryBytes * 7;
    // This is where the source word of a terminator would land if one were written after slot 7.
    m.w32(vr::kQueueEnd + 8, 0x5A5A5A5A); // the next guest structure
    m.w32(vr::kFieldCounter, 90001);
    m.w32(vr::kWritePointer, last);
    // 17 bands need two entries. The first 16 fill the last slot, and the remaining one is
    // refused, which is why v1 is left at 1 and the census shows one entry emitted and one
    // refusal.
    m.object(1, 0, 0, 17);
    const vr::Census census = vr::census();
    vr::append(core, kObject, {0, 0});
    EXPECT_EQ(m.entryAt(7), (vr::Entry{0, 0, 64, 16, vr::stagingBuffer(0)}));
    EXPECT_EQ(m.r32(vr::kQueueEnd + 8), 0x5A5A5A5Au) << "no terminator past the queue";
    EXPECT_EQ(m.r32(vr::kWritePointer), vr::kQueueEnd);
    EXPECT_EQ(core.regs.r[kV1], 1u) << "the bands still wanted";
    EXPECT_EQ(core.regs.r[kA0], vr::kQueueEnd);
    EXPECT_EQ(delta(census), (vr::Census{1, 1, 1, 0, 0, 0}));
    EXPECT_EQ(log.count("field 90001: the queue is FULL. The appender call from"), 1u);

    // A ninth entry is refused even with empty slots before it; in the same field it is only counted.
    m.putEntry(0, {});
    // The latched byte must differ from the requested one, or append would return early and never
    // reach the capacity check. The write pointer still stands at the end of the queue, and that
    // decides, not whether a slot is empty.
    m.object(2, 1, 0, 1);
    vr::append(core, kObject, {0, 0});
    EXPECT_EQ(m.r32(vr::kQueueEnd + 8), 0x5A5A5A5Au);
    EXPECT_EQ(core.regs.r[kV1], 1u);
    EXPECT_EQ(delta(census).refusals, 2u);
    EXPECT_EQ(log.count("the queue is FULL"), 1u);

    // A new field number allows one more report. The refusal count rises with each refused call,
    // reported or not.
    m.w32(vr::kFieldCounter, 90002);
    m.object(3, 2, 0, 1);
    vr::append(core, kObject, {0, 0});
    EXPECT_EQ(log.count("field 90002: the queue is FULL"), 1u);
    EXPECT_EQ(delta(census).refusals, 3u);
    EXPECT_EQ(m.r32(kDecompressCalls), 3u) << "a refused call has decompressed already";
}

TEST(VramRectQueue, UploadVisitsEverySlotAndRewindsTheWritePointer) {
    QueueMachine m;
    Core& core = m.core();
    m.putEntry(0, {1, 1, 4, 16, 0x80170000});
    m.putEntry(1, {2, 2, 8, 16, 0x80170800});
    m.putEntry(2, {0, 0, 0, 0, 0}); // terminator
    // Slots 3 and 5 to 7 have a zero source and are skipped, but the walk does not stop at the
    // terminator in slot 2. An entry left over from earlier is therefore uploaded again until
    // clear removes it.
    m.putEntry(4, {3, 3, 4, 16, 0x80171000}); // stale, sent again
    m.w32(vr::kWritePointer, vr::kQueue + 2 * vr::kEntryBytes);
    core.regs.r[kRa] = 0x80123460;
    const vr::Census census = vr::census();
    vr::upload(core);
    ASSERT_EQ(m.r32(kUploadLog), 3u);
    const std::uint32_t slots[] = {0, 1, 4};
    const std::uint32_t sources[] = {0x80170000, 0x80170800, 0x80171000};
    // The log holds the count in its first word and then pairs of a0 and a1. a0 is the address of
    // the slot, whose first four halfwords are the rectangle, and a1 is the source address.
    for (std::uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(m.r32(kUploadLog + 4 + 8 * i), vr::kQueue + vr::kEntryBytes * slots[i]);
        EXPECT_EQ(m.r32(kUploadLog + 8 + 8 * i), sources[i]);
    }
    EXPECT_EQ(m.entryAt(1), (vr::Entry{2, 2, 8, 16, 0x80170800})) << "entries are not cleared";
    EXPECT_EQ(m.r32(vr::kWritePointer), vr::kQueue);
    EXPECT_EQ(core.regs.r[kAt], 0x8014u);
    // The registers show how the walk ended: v0 holds the rewound write pointer and v1 the address
    // just past the last slot.
    EXPECT_EQ(core.regs.r[kV0], vr::kQueue);
    EXPECT_EQ(core.regs.r[kV1], vr::kQueueEnd);
    EXPECT_EQ(core.regs.r[kRa], 0x80123460u);
    EXPECT_EQ(delta(census), (vr::Census{0, 0, 0, 0, 1, 3}));
}

TEST(VramRectQueue, ClearEmptiesEverySlot) {
    QueueMachine m;
    Core& core = m.core();
    for (std::uint32_t i = 0; i < vr::kEntryCapacity; ++i)
        m.putEntry(i, {7, 7, 7, 7, 0x80170000 + i});
    // The word right after the eighth slot belongs to something else and must survive, which
    // catches a loop that runs one entry too far.
    m.w32(vr::kQueueEnd, 0x11111111);
    m.w32(vr::kWritePointer, vr::kQueueEnd);
    const vr::Census census = vr::census();
    vr::clear(core);
    for (std::uint32_t i = 0; i < vr::kEntryCapacity; ++i)
        EXPECT_EQ(m.entryAt(i), (vr::Entry{})) << i;
    EXPECT_EQ(m.r32(vr::kQueueEnd), 0x11111111u);
    EXPECT_EQ(m.r32(vr::kWritePointer), vr::kQueue);
    EXPECT_EQ(core.regs.r[kAt], 0x8014u);
    EXPECT_EQ(core.regs.r[kV0], 0u);
    EXPECT_EQ(core.regs.r[kV1], 0x80165a38u);
    EXPECT_EQ(core.regs.r[kA0], vr::kQueueEnd);
    EXPECT_EQ(core.regs.r[kA1], 8u);
    EXPECT_EQ(delta(census), (vr::Census{0, 0, 0, 1, 0, 0}));
}

TEST(VramRectQueue, HostDecompressionLeavesTheStagingBufferAsItWas) {
    QueueMachine m;
    Core& core = m.core();
    const std::uint32_t buffer = vr::stagingBuffer(3);
    // A pattern that changes from one halfword to the next, so that a buffer put back only in
    // part, or at the wrong place, does not compare equal.
    for (std::uint32_t i = 0; i < vr::kStagingHalfwords; ++i)
        m.w16(buffer + 2 * i, static_cast<std::uint16_t>(i * 31 + 7));
    std::vector<std::uint8_t> kept(vr::kStagingBytes);
    core.readBytes(buffer, kept);
    m.object(4, 0, 3, 20);
    const vr::Census census = vr::census();
    // Runs the game's decompressor into the guest buffer, hands the result back in host memory and
    // restores the buffer. The negative x is on purpose: as a halfword it becomes 0xFFF8.
    const std::optional<vr::Graphic> g = vr::decompress(core, kObject, {-8, 48});
    ASSERT_TRUE(g.has_value());
    std::vector<std::uint8_t> after(vr::kStagingBytes);
    core.readBytes(buffer, after);
    EXPECT_EQ(after, kept);
    EXPECT_EQ(g->pixels[0] | g->pixels[1] << 16, kTable + 0x440u) << "the decompressor's output";
    EXPECT_EQ(g->pixels[2] | g->pixels[3] << 16, buffer);
    EXPECT_EQ(g->pixels[4], 4 * 31 + 7);
    // 20 bands split into 16 and 4. The offsets count from the start of the returned pixels and
    // are not guest addresses as in the queue.
    EXPECT_EQ(g->entries, (std::vector<vr::Entry>{{0xFFF8, 48, 64, 16, 0}, {0xFFF8, 64, 16, 16, 2048}}));
    // The graphic counts as latched from here on, so asking for the same one again, through
    // decompress or append, yields nothing.
    EXPECT_EQ(m.r8(kObject + vr::kObjectLatched), 4u);
    EXPECT_EQ(core.regs.r[kA1], buffer);
    EXPECT_EQ(m.r32(vr::kWritePointer), vr::kQueue) << "nothing is queued";
    EXPECT_EQ(delta(census), (vr::Census{}));
}

TEST(VramRectQueue, OverridesServeTheGamesCalls) {
    QueueMachine m;
    Core& core = m.core();
    // The fixture places no code at kAppend and kUpload, so the two jal instructions below depend
    // on the overrides installed here.
    vr::install(core);
    m.object(1, 0, 0, 2);
    // a0 = object, a1 = -16 in the low half, a2 = 0x20 in the low half, then the append and the upload.
    m.code(kCaller, {lui(a0, kObject >> 16), lui(a1, 0x7), ori(a1, a1, 0xFFF0), lui(a2, 0x1), ori(a2, a2, 0x20),
                     jal(vr::kAppend), nop(), jal(vr::kUpload), nop(), break_(0)});
    const vr::Census census = vr::census();
    const zentrix::test::GuestStop stop = m.runUntilExit(kCaller);
    ASSERT_TRUE(stop.atBreak()) << stop.exit.detail;
    // a1 arrives as 0x0007FFF0 and a2 as 0x00010020. The position is taken from the low halves, so
    // the 7 and the 1 above them must not show up in the entry.
    EXPECT_EQ(m.entryAt(0), (vr::Entry{0xFFF0, 0x20, 8, 16, vr::stagingBuffer(0)}));
    EXPECT_EQ(m.r32(kUploadLog), 1u);
    // v0 comes from the upload, which ran last and left the rewound write pointer there.
    EXPECT_EQ(core.regs.r[kV0], vr::kQueue);
    EXPECT_EQ(delta(census), (vr::Census{1, 1, 0, 0, 1, 1}));

    zentrix::test::LogCapture log;
    vr::reportCensus("test");
    const vr::Census now = vr::census();
    EXPECT_EQ(log.count(tallow::format("run-end (test): {} clear(s), {} upload(s) publishing {} entry/entries, {} "
                                       "append call(s) emitting {} entry/entries; {} entry/entries REFUSED",
                                       now.clears, now.uploads, now.entriesPublished, now.appendCalls,
                                       now.entriesEmitted, now.refusals)),
              1u);
    // The total is the entries emitted plus those refused, both counted over the whole process, so
    // refusals from earlier tests are part of it.
    EXPECT_EQ(log.count(tallow::format("Denominator: {} of {} emitted entries fit inside the 8 the array holds",
                                       now.entriesEmitted, now.entriesEmitted + now.refusals)),
              1u);
}

} // namespace
