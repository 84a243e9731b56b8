// Seeded random register programs on random ADPCM data, the core against the reference model, compared
// field by field after every sample step.
#include "spu_reference.h"
#include "spu_test_support.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace spu_test;

constexpr uint32_t kSampleArea = 0x1000; // halfwords 0x1000 to 0x17FF hold random ADPCM blocks
constexpr uint32_t kSampleSize = 0x800;

int seedCount() {
    const char* text = std::getenv("ZENTRIX_SPU_DIFF_SEEDS");
    return text != nullptr ? std::atoi(text) : 6;
}

// All random draws of a run come from this one generator, so the seed named in a failure replays
// the same program in the same build. Adding, removing or reordering a draw changes what is drawn
// after it.
class Source {
public:
    explicit Source(uint32_t seed) : rng_(seed) {}
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }
    bool chance(uint32_t percent) { return below(100) < percent; }
    uint16_t half() {
        static constexpr uint16_t kEdges[] = {0, 1, 0x7FFF, 0x8000, 0xFFFF, 0x3FFF, 0x4000, 0xC000, 0x1000};
        // A quarter of the draws take a value where sign or range tests turn, such as 0x7FFF and
        // 0x8000, which uniform draws over 65536 values would seldom hit.
        return chance(25) ? kEdges[below(std::size(kEdges))] : static_cast<uint16_t>(below(0x10000));
    }
    uint16_t sampleBlockAddress() {
        // Address registers count units of 4 halfwords and an ADPCM block fills 8, so the result
        // is even and lies in 0x400 to 0x5FE: the last block starts at halfword 0x17F8, and 0x17F8
        // / 4 = 0x5FE.
        return static_cast<uint16_t>((kSampleArea + 8 * below(kSampleSize / 8)) / 4);
    }

private:
    std::mt19937 rng_;
};

// Where two blocks first differ, as a readable field position.
std::string firstDifference(const SpuState& a, const SpuState& b) {
    const auto* pa = reinterpret_cast<const uint8_t*>(&a);
    const auto* pb = reinterpret_cast<const uint8_t*>(&b);
    for (size_t i = 0; i < sizeof(SpuState); ++i) {
        if (pa[i] == pb[i]) continue;
        // The voice number holds as long as the voices start the block and run up to NoiseDivider:
        // byte 2 * sizeof(SpuVoice) + 4 reads as voice 2 byte 4.
        if (i < offsetof(SpuState, NoiseDivider)) {
            const size_t v = i / sizeof(SpuVoice);
            return "voice " + std::to_string(v) + " byte " + std::to_string(i % sizeof(SpuVoice));
        }
        return "block byte " + std::to_string(i);
    }
    return {};
}

struct Pair {
    SpuState* core = SPU_NewState();
    std::unique_ptr<SpuState> model = std::make_unique<SpuState>();
    spu_reference::Calls modelCalls;

    // Unbinding comes first so that the core is not left pointing at a freed block.
    ~Pair() {
        SPU_BindState(nullptr);
        SPU_FreeState(core);
    }
    void write(uint32_t offset, uint16_t value) {
        SPU_Write(0, offset, value);
        spu_reference::write(*model, modelCalls, offset, value);
    }
};

void randomWrite(Pair& pair, Source& src) {
    const uint32_t kind = src.below(100);
    if (kind < 45) {
        const uint32_t v = src.below(kSpuVoices);
        const uint32_t reg = 2 * src.below(8);
        uint16_t value = src.half();
        // Start and repeat addresses point into the random ADPCM blocks.
        if (reg == 0x6 || reg == 0xE) value = src.sampleBlockAddress();
        if (reg == 0x4) value = static_cast<uint16_t>(src.chance(80) ? src.below(0x4800) : value);
        pair.write(v * 16 + reg, value);
    } else if (kind < 60) {
        const uint32_t reg = 0x188 + 2 * src.below(4);
        // ANDing two draws leaves a bit set one time in four, so a key-on or key-off write hits
        // about a quarter of its voices and leaves the others alone.
        pair.write(reg, static_cast<uint16_t>(src.below(0x10000) & src.below(0x10000)));
    } else if (kind < 70) {
        pair.write(0x1C0 + 2 * src.below(32), src.half());
    } else if (kind < 75) {
        // Enabled and unmuted most of the time; the other bits at random.
        uint16_t control = src.half();
        if (src.chance(85)) control |= 0xC000;
        pair.write(0x1AA, control);
    } else if (kind < 80) {
        pair.write(0x190 + 2 * src.below(6), src.half());
    } else if (kind < 84) {
        // The lowest work area start is 0x2000 * 4 = halfword 0x8000, above the sample area's end
        // at 0x17FF, so reverb writes do not overwrite the ADPCM blocks.
        pair.write(0x1A2, static_cast<uint16_t>(0x2000 + src.below(0xE000)));
    } else if (kind < 88) {
        // Most interrupt and transfer addresses land among the samples, where voice reads can meet
        // the first and later data-port writes change blocks in use.
        pair.write(src.chance(50) ? 0x1A4 : 0x1A6, src.chance(70) ? src.sampleBlockAddress() : src.half());
    } else if (kind < 92) {
        const uint32_t regs[] = {0x180, 0x182, 0x184, 0x186, 0x1AC, 0x1B0,
                                 0x1B2, 0x1B4, 0x1B8, 0x1BA, 0x19C, 0x19E};
        pair.write(regs[src.below(std::size(regs))], src.half());
    } else if (kind < 96) {
        pair.write(0x200 + 2 * src.below(0x40), src.half());
    } else {
        pair.write(0x1A8, src.half());
    }
}

TEST(SpuDifferential, CoreMatchesTheReferenceModelStepByStep) {
    const int seeds = seedCount();
    for (int seed = 1; seed <= seeds; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed << " (ZENTRIX_SPU_DIFF_SEEDS runs more)");
        Source src(static_cast<uint32_t>(seed));
        machine() = MachineDouble{};
        Pair pair;
        ASSERT_NE(pair.core, nullptr);
        SPU_BindState(pair.core);
        SPU_Power();
        // The model starts from the core's powered-up bytes, padding included, because the
        // comparison below is a memcmp over the whole block.
        std::memcpy(static_cast<void*>(pair.model.get()), pair.core, sizeof(SpuState));

        // Random ADPCM blocks: each header's shift, filter and flags drawn at random, values past the
        // console's ranges among them.
        pair.write(0x1A6, kSampleArea / 4);
        for (uint32_t i = 0; i < kSampleSize; ++i)
            pair.write(0x1A8, static_cast<uint16_t>(src.below(0x10000)));
        pair.write(0x1AA, 0xC000);

        const int kSteps = 1200;
        std::vector<std::array<int32_t, 2>> cd(kSteps);
        for (auto& frame : cd) {
            frame[0] = static_cast<int32_t>(src.below(0x10000)) - 0x8000;
            frame[1] = static_cast<int32_t>(src.below(0x10000)) - 0x8000;
            machine().cdFrames.push_back(frame);
        }
        spu_reference::CdSource modelCd{reinterpret_cast<const int32_t(*)[2]>(cd.data()), cd.size(), 0};

        for (int step = 0; step < kSteps; ++step) {
            const uint32_t writes = src.chance(30) ? 1 + src.below(4) : 0;
            for (uint32_t w = 0; w < writes; ++w)
                randomWrite(pair, src);
            SPU_UpdateFromCDC(kSpuClocksPerSample);
            // The core's clock count is copied across before the comparison, so this field is not
            // itself checked.
            pair.model->clock_divider = pair.core->clock_divider;
            spu_reference::sampleStep(*pair.model, pair.modelCalls, modelCd);
            if (std::memcmp(pair.core, pair.model.get(), sizeof(SpuState)) != 0) {
                FAIL() << "step " << step << ": " << firstDifference(*pair.core, *pair.model);
            }
            if (pair.core->OutputCount > 2048) {
                pair.core->OutputCount = 0;
                pair.model->OutputCount = 0;
            }
        }
        std::vector<bool> coreLevels;
        for (const auto& call : machine().irqCalls)
            coreLevels.push_back(call.second);
        // The memcmp covers state alone; the number and order of interrupt level calls are
        // compared here, once per seed.
        EXPECT_EQ(coreLevels, pair.modelCalls.irq);
    }
}

} // namespace
