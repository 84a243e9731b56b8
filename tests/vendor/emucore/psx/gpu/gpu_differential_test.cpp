// Seeded streams of GP0 and GP1 words, run through the core and through the literal reference model: the
// status word, FIFO depth, dropped words and every GPUREAD answer must agree after each operation, and VRAM
// at the end of each stream.
#include "gpu_reference.h"
#include "gpu_test_support.h"

#include <algorithm>
#include <cstdlib>
#include <random>
#include <sstream>

namespace gpu_test {
namespace {

using GpuDifferentialTest = GpuFixture;

// Status bits 13 and 31 are left out of the comparison. They are cleared on the core's side only,
// so the model's status has to report both as 0.
constexpr uint32_t kStatusTimingBits = 1u << 13 | 1u << 31;

// The source of all random choices in a stream. Each choice consumes generator output, so adding,
// removing or reordering a draw changes everything after it for the same seed.
struct Stream {
    std::mt19937 rng;
    explicit Stream(uint64_t seed) : rng(static_cast<uint32_t>(seed)) {}
    uint32_t any() { return static_cast<uint32_t>(rng()); }
    // n must not be 0, since it is the divisor. The result lies in 0 to n - 1.
    uint32_t below(uint32_t n) { return any() % n; }
    // Sizes are mostly small so a stream stays quick; now and then 0 (a whole axis for a copy, nothing for
    // a fill) or a wide one.
    uint32_t size() {
        // Of 40 kinds, one gives 0, two give 0 to 1023 and the other 37 give 1 to 24.
        const uint32_t kind = below(40);
        if (kind == 0) return 0;
        if (kind <= 2) return below(1024);
        return 1 + below(24);
    }
    // Packs x into the low half and y into the high half, each from 0 to 1023.
    uint32_t position() { return below(1024) | below(1024) << 16; }
};

// One operation: a list of GP0 words, one GP1 word or a number of GPUREADs (a read-back sends its GP0 words
// and then reads).
struct Operation {
    // The runner works in a fixed order: GP0 words first, then the GP1 word, then the reads.
    std::vector<uint32_t> gp0;
    bool isGp1 = false;
    uint32_t gp1 = 0;
    int reads = 0;
    bool stalled = false; // the words arrive while the draw-time budget is negative
    std::string what;
};

// Draws one operation out of 14 equally likely cases. Draw mode and gp1 own two cases each and so
// come up twice as often. Word counts often disagree with what a command needs, so later
// operations may start in the middle of an unfinished one.
Operation nextOperation(Stream& s) {
    Operation op;
    switch (s.below(14)) {
    case 0:
        op.what = "fill";
        op.gp0 = {0x02000000 | (s.any() & 0xFFFFFF), s.position(), s.size() | s.size() << 16};
        break;
    case 1:
        op.what = "copy";
        op.gp0 = {0x80000000 | s.below(0x20) << 24, s.position(), s.position(), s.size() | s.size() << 16};
        break;
    case 2: {
        op.what = "upload";
        const uint32_t w = s.below(9), h = s.below(5);
        op.gp0 = {0xA0000000 | s.below(0x20) << 24, s.position(), w | h << 16};
        // Two pixels fit in a word, rounded up. For 3 x 3 that is 5 words, so 0 to 8 are sent: the
        // upload may be cut short, exact or overfed.
        const uint32_t words = s.below(2 + (w * h + 1) / 2 + 2);
        for (uint32_t i = 0; i < words; ++i)
            op.gp0.push_back(s.any());
        break;
    }
    case 3:
        op.what = "read-back";
        op.gp0 = {0xC0000000 | s.below(0x20) << 24, s.position(), s.below(9) | s.below(6) << 16};
        // With neither side 0 the block holds at most 8 x 5 pixels, or 20 words, so up to 29 reads
        // can stop early or run past the end.
        op.reads = static_cast<int>(s.below(30));
        break;
    case 4:
        op.what = "reads";
        op.reads = static_cast<int>(s.below(5));
        break;
    case 5:
    case 6:
        op.what = "draw mode";
        // One of the six settings 0xE1 to 0xE6 with random parameter bits.
        op.gp0 = {(0xE1 + s.below(6)) << 24 | (s.any() & 0xFFFFFF)};
        break;
    case 7: {
        op.what = "drawing command";
        const uint32_t command = 0x20 + s.below(0x60);
        op.gp0 = {command << 24 | (s.any() & 0xFFFFFF)};
        const uint32_t words = s.below(10);
        for (uint32_t i = 0; i < words; ++i)
            op.gp0.push_back(s.any());
        break;
    }
    case 8:
        op.what = "stray words";
        for (uint32_t i = 0, n = 1 + s.below(20); i < n; ++i)
            op.gp0.push_back(s.any());
        break;
    case 9:
    case 10: {
        op.what = "gp1";
        op.isGp1 = true;
        // 0x10 is listed twice to double its share.
        static const uint32_t commands[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                            0x08, 0x09, 0x10, 0x10, 0x0C, 0x20};
        op.gp1 = commands[s.below(std::size(commands))] << 24 | (s.any() & 0xFFFFFF);
        // Keeps the parameter of 0x10 within 0 to 15 instead of 24 random bits.
        if ((op.gp1 >> 24) == 0x10) op.gp1 = 0x10000000 | s.below(16);
        break;
    }
    case 11:
        op.what = "reset";
        op.isGp1 = true;
        // Command 0x00 comes up once in eight here; otherwise 0x01 is sent.
        op.gp1 = s.below(8) == 0 ? 0x00000000 : 0x01000000;
        break;
    case 12:
        op.what = "mask setting";
        op.gp0 = {0xE6000000 | s.below(4)};
        break;
    default:
        op.what = "nop and clear cache";
        // The second word takes a command from 0x03 to 0x1E.
        op.gp0 = {s.below(2) << 24, 0x03000000 | s.below(0x1C) << 24};
        break;
    }
    // Now and then the words queue behind an exhausted budget, so the FIFO fills up to its refusal.
    if (!op.gp0.empty() && s.below(8) == 0) {
        op.stalled = true;
        op.what += " (stalled)";
        // About a third of the extra words are 0xE3 to 0xE5, which the command table marks as
        // running while stalled, so they mix with words that have to wait.
        for (uint32_t i = 0, n = s.below(20); i < n; ++i)
            op.gp0.push_back(s.below(3) == 0 ? (0xE3 + s.below(3)) << 24 : s.any());
    }
    return op;
}

// Returns an empty string when both sides agree, otherwise a list of each field that differs, so
// one failure shows the whole extent of a divergence.
std::string compare(const GpuReference& ref) {
    std::ostringstream out;
    const uint32_t core = GPU_Read(0, 4) & ~kStatusTimingBits;
    if (core != ref.status())
        out << std::hex << "status 0x" << core << " vs 0x" << ref.status() << "; " << std::dec;
    if (zentrix_gpu_fifo_depth() != ref.fifo.size())
        out << "fifo depth " << zentrix_gpu_fifo_depth() << " vs " << ref.fifo.size() << "; ";
    // The conversion to int makes the value print as a number even if it is stored in a
    // character-sized type.
    if (GPU.InCmd != ref.inCmd) out << "InCmd " << int{GPU.InCmd} << " vs " << ref.inCmd << "; ";
    if (GPU.tww != ref.tww || GPU.twh != ref.twh || GPU.twx != ref.twx || GPU.twy != ref.twy)
        out << "window; ";
    if (GPU.ClipX0 != ref.clipX0 || GPU.ClipY0 != ref.clipY0 || GPU.ClipX1 != ref.clipX1 ||
        GPU.ClipY1 != ref.clipY1)
        out << "clip; ";
    if (GPU.OffsX != ref.offsX || GPU.OffsY != ref.offsY) out << "offset; ";
    if (GPU.SpriteFlip != ref.spriteFlip) out << "flip; ";
    if (GPU.DisplayFB_XStart != ref.displayX || GPU.DisplayFB_YStart != ref.displayY ||
        GPU.HorizStart != ref.horizStart || GPU.HorizEnd != ref.horizEnd || GPU.VertStart != ref.vertStart ||
        GPU.VertEnd != ref.vertEnd)
        out << "display ranges; ";
    return out.str();
}

constexpr uint64_t kCiSeeds = 40;

// Feeds each operation to both sides and stops at the first difference, with the seed, the step
// and the trace of operations so far in the message.
TEST_F(GpuDifferentialTest, CommandStreamsMatchTheReferenceModel) {
    uint64_t first = 1, count = kCiSeeds;
    // The start seed is read only when a count is set. GPU_DIFF_SEEDS=1 with GPU_DIFF_SEED=17
    // replays seed 17 alone; a count by itself starts from 1000.
    if (const char* seeds = std::getenv("GPU_DIFF_SEEDS")) {
        count = std::strtoull(seeds, nullptr, 10);
        first = 1000;
        if (const char* start = std::getenv("GPU_DIFF_SEED")) first = std::strtoull(start, nullptr, 10);
    }
    for (uint64_t seed = first; seed < first + count; ++seed) {
        // Each seed begins from a powered-up core and a new model, so a failing seed can be
        // replayed without the ones before it.
        GPU_Power();
        GpuReference ref;
        Stream s(seed);
        // Start from the same random picture.
        for (uint32_t i = 0; i < kGpuVramWords; i += 1 + s.below(64)) {
            // Steps of 1 to 64 words leave gaps, where the comparison at the end relies on both
            // sides starting with equal contents.
            const auto v = static_cast<uint16_t>(s.any());
            GPU.GPURAM[i] = v;
            ref.vram[i] = v;
        }
        // The census is compared as a difference from this baseline, while the new model's own
        // count covers this stream alone.
        const uint64_t droppedBefore = zentrix_gpu_census[kCensusDropped];
        std::string trace;
        for (int step = 0; step < 300; ++step) {
            const Operation op = nextOperation(s);
            trace += op.what + (step % 8 == 7 ? "\n" : ", ");
            for (uint32_t w : op.gp0) {
                if (op.stalled) {
                    // Set again before each word, so that the budget is negative whenever a word
                    // of a stalled operation arrives.
                    GPU.DrawTimeAvail = -1;
                } else {
                    zentrix_gpu_grant_drawtime(); // as the device does before every GP0 word
                }
                // The model must know the stall state before it takes the word, or the two FIFOs
                // would drain differently.
                ref.stalled = op.stalled;
                gp0(w);
                ref.gp0(w);
            }
            if (op.isGp1) {
                gp1(op.gp1);
                ref.gp1(op.gp1);
            }
            for (int i = 0; i < op.reads; ++i) {
                // Both sides are read the same number of times even when no read-back is active,
                // since a read may change state.
                const uint32_t core = read();
                const uint32_t model = ref.read();
                ASSERT_EQ(core, model)
                    << "seed " << seed << " step " << step << " (" << op.what << ") read " << i << "\n"
                    << trace;
            }
            const std::string difference = compare(ref);
            ASSERT_TRUE(difference.empty())
                << "seed " << seed << " step " << step << " (" << op.what << "): " << difference << "\n"
                << trace;
            ASSERT_EQ(zentrix_gpu_census[kCensusDropped] - droppedBefore, ref.dropped) << "seed " << seed;
        }
        // This form of mismatch takes its length from the model's VRAM, so the core's array must
        // be at least as long.
        const auto mismatch = std::mismatch(ref.vram.begin(), ref.vram.end(), GPU.GPURAM);
        if (mismatch.first != ref.vram.end()) {
            // Turns the word index into coordinates with 1024 words to a line: index 2050 is (2,
            // 2).
            const auto i = static_cast<uint32_t>(mismatch.first - ref.vram.begin());
            FAIL() << "seed " << seed << " VRAM (" << i % 1024 << ", " << i / 1024 << "): 0x" << std::hex
                   << *mismatch.second << " vs 0x" << *mismatch.first << std::dec << "\n"
                   << trace;
        }
    }
}

} // namespace
} // namespace gpu_test
