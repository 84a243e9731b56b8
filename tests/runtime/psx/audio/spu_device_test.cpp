// The SPU device on a machine: binding per machine, lazy catch-up to the emulated clock within a field, the
// forced sample steps between key writes, the field bracket's carry and timeline, the interrupt reaching
// the machine, and the field-run record.
#include "psx/audio/spu.h"

#include "guest_fixture.h"
#include "log_capture.h"

#include "psx/platform/blob_codec.h"

#include <gtest/gtest.h>

#include <vector>

namespace zentrix::test {
namespace {

constexpr std::uint32_t kKeyOnLow = 0x1F801D88;
constexpr std::uint32_t kKeyOffLow = 0x1F801D8C;

struct SpuDeviceTest : ::testing::Test {
    GuestMachine machine;
    SpuDevice& spu() { return machine.game().spu; }
    // Opens a field of `clocks` at the machine's current time.
    void openField(int clocks = 566203) { psx::audio::spu::beginField(machine.ticks(), clocks); }
    int drainFrames() {
        std::vector<std::int16_t> frames(2 * 4096);
        return psx::audio::spu::render(frames.data(), 4096);
    }
};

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
    psx::platform::BlobWriter out;
    spu().saveField(out);
    const std::vector<std::uint8_t> record = out.take();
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

    struct Case {
        const char* name;
        std::size_t cut;        // bytes kept
        std::size_t at;         // a u32 written at this offset, when `value` is set
        std::int64_t value;
        const char* message;
    };
    const Case cases[] = {
        {"cut short", 29, 0, -1, "emu.spu section: the SPU's field run does not decode"},
        {"negative field", 30, 18, 0xFFFFFF00, "emu.spu section: the SPU's field run does not decode"},
        {"negative rendered", 30, 22, 0x80000000, "emu.spu section: the SPU's field run does not decode"},
        {"field beyond two fields", 30, 18, 1361649, "field clocks 1361649 outside 0..1361648"},
        {"rendered beyond", 30, 22, 2723297, "rendered clocks 2723297 outside 0..2723296"},
        {"next step beyond", 30, 26, 1361649, "clocks to the next step 1361649 outside 0..1361648"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> damaged(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(c.cut));
        if (c.value >= 0) {
            const auto v = static_cast<std::uint32_t>(c.value);
            for (int i = 0; i < 4; ++i)
                damaged[c.at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
        }
        GuestMachine target;
        psx::platform::BlobReader reader(damaged);
        std::string why;
        EXPECT_FALSE(target.game().spu.loadField(reader, why));
        EXPECT_NE(why.find(c.message), std::string::npos) << why;
        EXPECT_EQ(target.game().spu.fieldClocks, 0) << "a refused record changes nothing";
    }
}

} // namespace
} // namespace zentrix::test
