// A guest program keys an SPU voice on through the registers; over the following fields the sound pump's
// output carries the voice's square wave. The clip is also written as spu_voice.wav in the test's working
// directory for a person to listen to.
#include "guest_fixture.h"

#include "cpu/recomp_executor.h"
#include "psx/audio/sound_pump.h"
#include "psx/core/guest_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace zentrix::test {
namespace {

// Keeps what the pump hands the title each field.
struct Tap : psx::game::TitleAudio {
    std::vector<std::int16_t> samples;
    void fieldSamples(const std::int16_t* frames, int count) override {
        samples.insert(samples.end(), frames, frames + 2 * count);
    }
};

TEST(SpuVoiceGuest, AKeyedOnVoiceIsHeardThroughThePump) {
    GuestMachine machine;
    Tap tap;
    machine.runtime().tap = &tap;
    SpuAudio& pump = machine.game().audio;
    pump.wavOpen("spu_voice.wav");
    ASSERT_TRUE(pump.wav);
    pump.frame(); // opens the field the guest runs in

    Core& core = machine.core();
    const psx::cpu::PsxExeLoadResult loaded = machine.loadExe(SPU_VOICE_EXE);
    ASSERT_TRUE(loaded.identity) << loaded.error;
    const psx::cpu::ExecutionResult r =
        core.recompExecutor().executeUntilExit(core.regs.pc, psx::cpu::ExecutionBudget{1u << 20, 1u << 20});
    ASSERT_EQ(r.reason, psx::cpu::ExecutionExitReason::hostService) << r.detail;
    ASSERT_EQ(core.regs.r[2], 0u);
    EXPECT_EQ(machine.game().spu.keyLatches[0], 1) << "the key-on went through the device";
    const std::size_t silentBefore = tap.samples.size();

    for (int field = 0; field < 30; ++field) {
        machine.advanceClock(566204);
        pump.frame();
    }
    machine.runtime().tap = nullptr;
    pump.wav.reset();

    const std::vector<std::int16_t> heard(tap.samples.begin() + static_cast<std::ptrdiff_t>(silentBefore),
                                          tap.samples.end());
    ASSERT_GT(heard.size(), 2u * 737 * 29);
    // The last field: a loud square wave of 28 samples a period, both channels alike.
    const std::size_t last = heard.size() - 2 * 700;
    int peak = 0;
    int crossings = 0;
    for (std::size_t i = last; i + 2 < heard.size(); i += 2) {
        peak = std::max(peak, std::abs(static_cast<int>(heard[i])));
        EXPECT_EQ(heard[i], heard[i + 1]) << "frame " << (i - last) / 2;
        if ((heard[i] < 0) != (heard[i + 2] < 0)) ++crossings;
    }
    EXPECT_GT(peak, 4000);
    EXPECT_NEAR(crossings, 700 / 14, 3);
}

} // namespace
} // namespace zentrix::test
