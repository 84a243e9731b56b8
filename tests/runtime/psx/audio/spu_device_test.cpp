// The SPU device on a machine: binding per machine, lazy catch-up to the emulated clock within a field, the
// forced sample steps between key writes, the field bracket's carry and timeline, the interrupt reaching
// the machine, the field-run record, and the developer tracing of register writes.
#include "psx/audio/spu.h"

#include "guest_fixture.h"
#include "log_capture.h"

#include "psx/platform/blob_codec.h"

#include "tallow/log.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace zentrix::test {
namespace {

constexpr std::uint32_t kKeyOnLow = 0x1F801D88;
constexpr std::uint32_t kKeyOffLow = 0x1F801D8C;

struct SpuDeviceTest : ::testing::Test {
    GuestMachine machine;
    SpuDevice& spu() { return machine.game().spu; }
    // Opens a field of `clocks`, handing the device the machine's current time (a start within a field length
    // of the one its timeline expects keeps the expected one).
    void openField(int clocks = 566203) { psx::audio::spu::beginField(machine.ticks(), clocks); }
    int drainFrames() {
        std::vector<std::int16_t> frames(2 * 4096);
        return psx::audio::spu::render(frames.data(), 4096);
    }
};

// The field-run record a device saves.
std::vector<std::uint8_t> savedField(const SpuDevice& d) {
    psx::platform::BlobWriter out;
    d.saveField(out);
    return out.take();
}

// A field-run record with the key latches clear and a field open and seen: its start, its length, the clocks
// rendered of it and the clocks to the next sample step.
std::vector<std::uint8_t> fieldRun(std::uint64_t start, std::int32_t field, std::int32_t rendered,
                                   std::int32_t toNext) {
    psx::platform::BlobWriter out;
    for (int latch = 0; latch < 4; ++latch)
        out.u16(0);
    out.boolean(true);
    out.boolean(true);
    out.u64(start);
    out.i32(field);
    out.i32(rendered);
    out.i32(toNext);
    return out.take();
}

TEST_F(SpuDeviceTest, EachMachineBindsItsOwnBlock) {
    EXPECT_TRUE(spu().isBound());
    EXPECT_TRUE(spu().powered());
    EXPECT_EQ(spu_cur, spu().block());
    EXPECT_EQ(SpuDevice::bound(), &spu());
    {
        auto other = std::make_unique<Game>(machine.runtime());
        other->spu.bind(other->core);
        EXPECT_EQ(spu_cur, other->spu.block());
        spu().unbind();
        EXPECT_EQ(spu_cur, other->spu.block()) << "unbinding a device that is not bound changes nothing";
        psx::audio::spu::write(0x1F801D80, 0x1234);
        EXPECT_EQ(psx::audio::spu::read(0x1F801D80), 0x1234u);
    }
    EXPECT_EQ(spu_cur, &spu_default_state) << "the other Game released its block when it went";
    spu().bind(machine.core());
    EXPECT_EQ(psx::audio::spu::read(0x1F801D80), 0u) << "this machine's block never saw the other's write";
}

TEST_F(SpuDeviceTest, GuestAccessesCatchUpWithinTheOpenField) {
    machine.advanceClock(5000);
    psx::audio::spu::read(0x1F801C00);
    EXPECT_EQ(spu().renderedClocks, 0) << "no field open: the core stays where it is";
    openField(1000);
    machine.advanceClock(700);
    psx::audio::spu::read(0x1F801C00);
    EXPECT_EQ(spu().renderedClocks, 700);
    machine.advanceClock(5000);
    psx::audio::spu::write(0x1F801C00, 0);
    EXPECT_EQ(spu().renderedClocks, 2000) << "never more than two field lengths past the field's start";
}

TEST_F(SpuDeviceTest, FinishFieldDeliversTheWholeFieldAndCarriesTheExcess) {
    drainFrames();
    psx::audio::spu::finishField(566203);
    EXPECT_EQ(drainFrames(), 737) << "a closed field gets all of its clocks at once";
    EXPECT_FALSE(spu().fieldOpen);

    openField(10000);
    machine.advanceClock(10800);
    psx::audio::spu::read(0x1F801C00);
    psx::audio::spu::finishField(10000);
    EXPECT_EQ(spu().renderedClocks, 800) << "clocks given beyond the field are carried";
    openField(10000);
    EXPECT_EQ(spu().renderedClocks, 800);
    psx::audio::spu::finishField(10000);
    EXPECT_EQ(spu().renderedClocks, 0);
    // Over the two fields the core got exactly 20000 clocks.
    EXPECT_EQ(spu().clocksToNextStep, 768 - (566203 + 20000) % 768);
}

TEST_F(SpuDeviceTest, FieldStartsFollowTheTimelineUnlessFarOff) {
    psx::audio::spu::beginField(1000, 500);
    EXPECT_EQ(spu().fieldStart, 1000u);
    psx::audio::spu::finishField(500);
    psx::audio::spu::beginField(1600, 500);
    EXPECT_EQ(spu().fieldStart, 1500u) << "a small gap keeps the expected start";
    psx::audio::spu::finishField(500);
    psx::audio::spu::beginField(1700, 500);
    EXPECT_EQ(spu().fieldStart, 2000u) << "a small overlap too";
    psx::audio::spu::finishField(500);
    psx::audio::spu::beginField(9000, 500);
    EXPECT_EQ(spu().fieldStart, 9000u) << "more than a field away restarts the timeline";
    // A field of negative length: the next one is expected that much earlier.
    psx::audio::spu::finishField(500);
    psx::audio::spu::beginField(20000, -100);
    psx::audio::spu::finishField(-100);
    psx::audio::spu::beginField(19920, 50);
    EXPECT_EQ(spu().fieldStart, 19900u);
}

TEST_F(SpuDeviceTest, KeyWritesOfOneSamplePeriodAreSeparatedByAStep) {
    struct Case {
        const char* name;
        std::uint32_t first, firstValue, second, secondValue;
        bool step;
    };
    const Case cases[] = {
        {"key on twice", kKeyOnLow, 1, kKeyOnLow, 2, true},
        {"key off of a voice keyed on", kKeyOnLow, 1, kKeyOffLow, 1, true},
        {"key off of another voice", kKeyOnLow, 1, kKeyOffLow, 2, false},
        {"key on high after low", kKeyOnLow, 1, kKeyOnLow + 2, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuestMachine m;
        SpuDevice& d = m.game().spu;
        psx::audio::spu::beginField(m.ticks(), 566203);
        psx::audio::spu::write(c.first, c.firstValue);
        const std::int32_t before = d.renderedClocks;
        psx::audio::spu::write(c.second, c.secondValue);
        EXPECT_EQ(d.renderedClocks - before, c.step ? 768 : 0);
    }
    // A key-on after a catch-up that crossed a sample step finds the latches empty.
    spu().bind(machine.core());
    openField();
    psx::audio::spu::write(kKeyOnLow, 1);
    machine.advanceClock(1000);
    psx::audio::spu::write(kKeyOnLow, 2);
    EXPECT_EQ(spu().renderedClocks, 1000);
    EXPECT_EQ(spu().keyLatches[0], 2);
}

TEST_F(SpuDeviceTest, TheInterruptLineRaisesInterruptNineOnItsRisingEdge) {
    Game& g = machine.game();
    psx::audio::spu::raiseIrq(machine.core(), true);
    EXPECT_NE(g.hle.I_STAT & (1u << 9), 0u);
    g.hle.I_STAT = 0;
    psx::audio::spu::raiseIrq(machine.core(), true);
    EXPECT_EQ(g.hle.I_STAT, 0u) << "raised twice without falling: one interrupt";
    psx::audio::spu::raiseIrq(machine.core(), false);
    IRQ_Assert(2, true);
    EXPECT_EQ(g.hle.I_STAT, 0u) << "other sources are dropped";
    // The core's own interrupt: a data-port write at the interrupt address.
    psx::audio::spu::write(0x1F801DA4, 0x100);  // interrupt address (× 8 bytes)
    psx::audio::spu::write(0x1F801DAA, 0xC040); // enabled, unmuted, interrupt on
    psx::audio::spu::write(0x1F801DA6, 0x100);
    psx::audio::spu::write(0x1F801DA8, 0x5555);
    EXPECT_NE(g.hle.I_STAT & (1u << 9), 0u);
    EXPECT_NE(spu().irqLineWord & (1u << 9), 0u);
}

TEST_F(SpuDeviceTest, FieldRunRecordRoundTripsAndRefusesDamage) {
    openField(1000);
    psx::audio::spu::write(kKeyOnLow, 0x00F0);
    machine.advanceClock(300);
    psx::audio::spu::read(0x1F801C00);
    const std::vector<std::uint8_t> record = savedField(spu());
    ASSERT_EQ(record.size(), SpuDevice::kFieldRecordBytes);

    GuestMachine other;
    std::string error;
    psx::platform::BlobReader in(record);
    ASSERT_TRUE(other.game().spu.loadField(in, error)) << error;
    const SpuDevice& loaded = other.game().spu;
    EXPECT_EQ(loaded.keyLatches, spu().keyLatches);
    EXPECT_EQ(loaded.fieldOpen, true);
    EXPECT_EQ(loaded.fieldStart, spu().fieldStart);
    EXPECT_EQ(loaded.fieldClocks, 1000);
    EXPECT_EQ(loaded.renderedClocks, 300);
    EXPECT_EQ(loaded.clocksToNextStep, spu().clocksToNextStep);

    // Refused: a record cut short, or a negative field length or rendered count, in one sentence; a field
    // longer than the pump opens, or a wait for the next sample step longer than a step, each in its own. A
    // refused record changes nothing.
    const std::string cutOrNegative = "emu.spu section: the SPU's field run does not decode";
    struct Case {
        const char* name;
        std::size_t cut; // bytes kept
        std::size_t at;  // a u32 written at this offset
        std::uint32_t value;
        std::string refusal; // empty: accepted
    };
    const Case cases[] = {
        {"cut short", 29, 18, 1000, cutOrNegative},
        {"negative field", 30, 18, 0xFFFFFF00, cutOrNegative},
        {"negative rendered", 30, 22, 0x80000000, cutOrNegative},
        {"negative clocks to the next step", 30, 26, 0xFFFFFFFF, ""},
        {"the longest field the pump opens", 30, 18, 680824, ""},
        {"a field longer than the pump opens", 30, 18, 680825,
         "emu.spu section: the SPU's field run carries fieldClocks 680825, above 680824"},
        {"a field of the largest length", 30, 18, 0x7FFFFFFF,
         "emu.spu section: the SPU's field run carries fieldClocks 2147483647, above 680824"},
        {"rendered far beyond the field", 30, 22, 0x7FFFFFFF, ""},
        {"a whole step to the next", 30, 26, 768, ""},
        {"more than a step to the next", 30, 26, 769,
         "emu.spu section: the SPU's field run carries clocksToNextStep 769, above 768"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> damaged = record;
        for (int i = 0; i < 4; ++i)
            damaged[c.at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(c.value >> (8 * i));
        damaged.resize(c.cut);
        GuestMachine target;
        psx::platform::BlobReader reader(damaged);
        std::string why;
        SpuDevice& d = target.game().spu;
        const std::vector<std::uint8_t> before = savedField(d);
        EXPECT_EQ(d.loadField(reader, why), c.refusal.empty());
        if (!c.refusal.empty()) {
            EXPECT_EQ(why, c.refusal);
            EXPECT_EQ(savedField(d), before) << "the refused record changed the device";
            continue;
        }
        EXPECT_TRUE(d.fieldOpen);
        const std::int32_t fields[] = {d.fieldClocks, d.renderedClocks, d.clocksToNextStep};
        EXPECT_EQ(fields[(c.at - 18) / 4], static_cast<std::int32_t>(c.value));
    }
}

// A field run at the limits loads and the machine runs on: a catch-up to a field's start far behind gives the
// core two field lengths, a second key-on in one sample period forces one sample step of at most 768 clocks,
// and once the clocks run ahead are carried, a field comes out whole. A run beyond the limits is refused and
// the machine runs on with its own; what the device then saves loads again.
TEST_F(SpuDeviceTest, AFieldRunAtItsLimitsLoadsAndTheMachineRunsOn) {
    struct Case {
        std::int32_t field;
        std::int32_t toNext;
        bool accepted;
    };
    const Case cases[] = {
        {680824, 768, true},
        {680825, 768, false},
        {680824, 769, false},
        {1000, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "field " << c.field << ", next step in " << c.toNext);
        GuestMachine m;
        SpuDevice& d = m.game().spu;
        m.advanceClock(3000000);
        psx::audio::spu::beginField(m.ticks(), 566203);
        // The field's start lies further behind than two fields of either length.
        const std::vector<std::uint8_t> record = fieldRun(m.ticks() - 2000000, c.field, 0, c.toNext);
        psx::platform::BlobReader in(record);
        std::string error;
        ASSERT_EQ(d.loadField(in, error), c.accepted) << error;
        const std::int32_t field = d.fieldClocks;
        // The catch-up owes two loaded field lengths; the machine's own field started now and owes nothing.
        const std::int32_t owed = c.accepted ? 2 * field : 0;

        psx::audio::spu::write(kKeyOnLow, 1);
        EXPECT_EQ(d.renderedClocks, owed);
        psx::audio::spu::write(kKeyOnLow, 2);
        EXPECT_GT(d.renderedClocks, owed);
        EXPECT_LE(d.renderedClocks, owed + 768) << "the forced step runs one sample step";
        EXPECT_EQ(psx::audio::spu::read(kKeyOnLow), 2u);
        EXPECT_NEAR(drainFrames(), d.renderedClocks / 768.0, 1.0)
            << "a frame for each sample step run";
        // The clocks run ahead of the field are carried: within four fields one comes out whole.
        psx::audio::spu::finishField(field);
        int whole = 0;
        for (int f = 0; f < 4 && whole == 0; ++f) {
            psx::audio::spu::beginField(m.ticks(), 566203);
            psx::audio::spu::finishField(566203);
            if (drainFrames() >= 737) whole = f + 1;
        }
        EXPECT_NE(whole, 0) << "no field came out whole";

        const std::vector<std::uint8_t> saved = savedField(d);
        GuestMachine other;
        psx::platform::BlobReader back(saved);
        EXPECT_TRUE(other.game().spu.loadField(back, error)) << error;
    }
}

// A loaded field run may hold the largest rendered count an i32 does: a forced step on top of it keeps the
// count in range rather than overflowing it, and the write still reaches the core.
TEST_F(SpuDeviceTest, ALoadedRunAtTheTopOfItsRangeStaysInRange) {
    const std::vector<std::uint8_t> record = fieldRun(machine.ticks(), 680824, 0x7FFFFFFF, 0);
    psx::platform::BlobReader in(record);
    std::string error;
    ASSERT_TRUE(spu().loadField(in, error)) << error;
    machine.advanceClock(100);
    psx::audio::spu::write(kKeyOnLow, 1);
    psx::audio::spu::write(kKeyOnLow, 2); // the second key-on of the period forces a step
    EXPECT_EQ(spu().renderedClocks, 0x7FFFFFFF);
    EXPECT_EQ(spu().keyLatches[0], 2);
    EXPECT_EQ(psx::audio::spu::read(kKeyOnLow), 2u);
}

// The messages of one channel, in order, with their levels (the time stamp and channel cut off).
std::vector<std::pair<tallow::Level, std::string>> channelLines(const LogCapture& log,
                                                                std::string_view channel) {
    const std::string tag = "] [" + std::string(channel) + "] ";
    std::vector<std::pair<tallow::Level, std::string>> out;
    for (std::size_t i = 0; i < log.lines.size(); ++i) {
        const std::size_t at = log.lines[i].find(tag);
        if (at != std::string::npos) out.emplace_back(log.levels[i], log.lines[i].substr(at + tag.size()));
    }
    return out;
}

TEST_F(SpuDeviceTest, WritesAreTracedOnTheSpuChannelWhileItIsOn) {
    struct Write {
        std::uint32_t offset;
        std::uint16_t value;
        const char* message; // null: no line
    };
    const Write writes[] = {
        {0x024, 0x1234, "[spudbg] V02 pitch=1234"},
        {0x0B6, 0x0400, "[spudbg] V11 start=0400"},
        {0x178, 0x80FF, "[spudbg] V23 adsr1=80FF"},
        {0x17A, 0x1F00, "[spudbg] V23 adsr2=1F00"},
        {0x000, 0x3FFF, nullptr},
        {0x188, 0x0003, "[spudbg] KON off=188 val=0003 (writes=6) field+0"},
        {0x18E, 0x0001, "[spudbg] KOFF off=18E val=0001 (writes=7) field+0"},
        {0x184, 0x1000, "[spudbg] REVERB off=184 val=1000 (writes=8)"},
        {0x19A, 0x00FF, "[spudbg] REVERB off=19A val=00FF (writes=9)"},
        {0x1A2, 0x8000, "[spudbg] REVERB off=1A2 val=8000 (writes=10)"},
        {0x1FE, 0x7000, "[spudbg] REVERB off=1FE val=7000 (writes=11)"},
        {0x1AA, 0xC0B1, "[spudbg] SPUCNT=C0B1 enable=1 cdaudio=1 reverb=1 xfermode=3 (writes=12)"},
        {0x1B2, 0x4000, "[spudbg] CDVOL off=1B2 val=4000 (writes=13)"},
        {0x1A6, 0x0200, "[spudbg] SPU xfer ADDR=0x01000"},
        {0x1A8, 0xAAAA, "[spudbg] SPU DATA-port write #1 (val=AAAA)"},
        {0x182, 0x3FFF, nullptr},
        {0x1AC, 0x0004, nullptr},
    };
    const ChannelsOn on{"spu"};
    LogCapture log;
    std::vector<std::pair<tallow::Level, std::string>> expected;
    for (const Write& w : writes) {
        psx::audio::spu::write(0x1F801C00 + w.offset, w.value);
        if (w.message != nullptr) expected.emplace_back(tallow::Level::debug, w.message);
    }
    // Every thousandth data-port write, counted from the first.
    for (int i = 2; i <= 2001; ++i)
        psx::audio::spu::write(0x1F801DA8, static_cast<std::uint32_t>(i));
    expected.emplace_back(tallow::Level::debug, "[spudbg] SPU DATA-port write #1001 (val=03E9)");
    expected.emplace_back(tallow::Level::debug, "[spudbg] SPU DATA-port write #2001 (val=07D1)");
    // The summary comes after the message of each 20000th write.
    spu().registerWrites = 19999 - 1;
    psx::audio::spu::write(0x1F801D80, 0x3FFF);
    psx::audio::spu::write(0x1F801D8C, 0x0002);
    expected.emplace_back(tallow::Level::debug, "[spudbg] KOFF off=18C val=0002 (writes=20000) field+0");
    expected.emplace_back(tallow::Level::debug,
                          "[spudbg] SUMMARY writes=20000 voice=5 koff=2 mainvol=2 cdvol=1");
    const std::uint32_t words[] = {1, 2, 3};
    psx::audio::spu::dmaWrite(words, 3);
    psx::audio::spu::dmaWrite(words, 2);
    expected.emplace_back(tallow::Level::debug,
                          "[spudbg] SPU-RAM DMA write: 3 words (call 1, total 3 words)");
    expected.emplace_back(tallow::Level::debug,
                          "[spudbg] SPU-RAM DMA write: 2 words (call 2, total 5 words)");
    EXPECT_EQ(channelLines(log, "spu"), expected);
    EXPECT_EQ(spu().dataPortWrites, 2001);
    EXPECT_EQ(spu().transferAddress, 0x1000u);
}

TEST_F(SpuDeviceTest, WritesAreNeitherCountedNorTracedWhileTheChannelIsOff) {
    LogCapture log;
    psx::audio::spu::write(0x1F801D88, 1);
    psx::audio::spu::write(0x1F801DA6, 0x200);
    const std::uint32_t word = 7;
    psx::audio::spu::dmaWrite(&word, 1);
    EXPECT_TRUE(channelLines(log, "spu").empty());
    EXPECT_EQ(spu().registerWrites, 0);
    EXPECT_EQ(spu().transferAddress, 0u);
    EXPECT_EQ(spu().dmaWriteCalls, 0);
}

TEST_F(SpuDeviceTest, WritesOfTheTracedOffsetLogTheHostStack) {
    spu().tracing = true;
    spu().tracedOffset = 0x1AA;
    LogCapture log;
    psx::audio::spu::write(0x1F801DA8, 0x1234);
    psx::audio::spu::write(0x1F801DAA, 0xC000);
    const auto lines = channelLines(log, "spubt");
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), std::make_pair(tallow::Level::info, std::string("off=1AA val=C000")));
    EXPECT_EQ(lines.back(), std::make_pair(tallow::Level::info, std::string("----")));
    EXPECT_EQ(psx::audio::spu::read(0x1F801DAA), 0xC000u) << "the write still reaches the core";
}

} // namespace
} // namespace zentrix::test
