// The MDEC core's decoding: pictures made by the test encoder come back within the transform's rounding at
// every depth; block order, clocks, status bits, FIFOs, a data read during a decode, the data-out request at
// every depth, the edge cases of the coefficient code, and the DMA placement of 24-bit output.
#include "mdec_test_support.h"

#include "psx/movie/mdec_device.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

using namespace mdec_test;

// A smooth picture with detail in both directions and colour that changes across the macroblock.
Macroblock testPicture() {
    Macroblock mb;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            mb.y[y][x] =
                static_cast<int>(std::lround(90 * std::sin(x * 0.31 + 0.2) * std::cos(y * 0.23) - 10));
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            mb.cb[y][x] = 7 * x - 25;
            mb.cr[y][x] = 30 - 6 * y;
        }
    return mb;
}

// The colour a source pixel stands for, by the decoder's conversion in real numbers.
std::array<double, 3> sourceColour(const Macroblock& mb, int x, int y) {
    const double l = mb.y[y][x];
    const double cb = mb.cb[y / 2][x / 2];
    const double cr = mb.cr[y / 2][x / 2];
    return {l + 359.0 / 256 * cr, l - 88.0 / 256 * cb - 183.0 / 256 * cr, l + 454.0 / 256 * cb};
}

// Runs one decode command over `words` and collects the output through the data register.
std::vector<uint32_t> decode(uint32_t command, const std::vector<uint32_t>& words) {
    std::vector<uint32_t> out;
    MDEC_Write(0, kData, command | static_cast<uint32_t>(words.size()));
    MDEC_Run(1 << 20);
    auto drain = [&out] {
        while ((status() & 0x80000000u) == 0)
            out.push_back(MDEC_Read(0, kData));
    };
    for (uint32_t w : words) {
        MDEC_Write(0, kData, w);
        MDEC_Run(1 << 20);
        drain();
    }
    MDEC_Run(1 << 20);
    drain();
    return out;
}

class MdecDecode : public MdecFixture {};

TEST_F(MdecDecode, ColourPictureComesBackAt24And15Bit) {
    const QuantTable q = flatTable(2);
    loadTables(q, q);
    const Macroblock mb = testPicture();
    const auto words = packWords(encodeMacroblock(mb, 8, q, q, true));

    // 24 bit, unsigned: four luma blocks of 48 words, each 8 rows of 8 RGB triplets.
    auto out = decode(0x30000000, words);
    ASSERT_EQ(out.size(), 4u * 48);
    const auto* bytes = reinterpret_cast<const uint8_t*>(out.data());
    int worst = 0;
    for (int n = 0; n < 4; ++n)
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) {
                const int px = x + 8 * (n % 2);
                const int py = y + 8 * (n / 2);
                const auto want = sourceColour(mb, px, py);
                for (int c = 0; c < 3; ++c) {
                    const int got = static_cast<int8_t>(bytes[n * 192 + (y * 8 + x) * 3 + c] ^ 0x80);
                    const int expect = std::clamp(static_cast<int>(std::lround(want[c])), -128, 127);
                    worst = std::max(worst, std::abs(got - expect));
                }
            }
    EXPECT_LE(worst, 3) << "24-bit pixels differ from the source beyond the transform's rounding";

    // 15 bit with bit 15 forced: 32 words a block, every pixel with bit 15 set.
    out = decode(0x3A000000, words);
    ASSERT_EQ(out.size(), 4u * 32);
    const auto* half = reinterpret_cast<const uint16_t*>(out.data());
    worst = 0;
    for (int n = 0; n < 4; ++n)
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) {
                const uint16_t p = half[n * 64 + y * 8 + x];
                ASSERT_NE(p & 0x8000, 0);
                const auto want = sourceColour(mb, x + 8 * (n % 2), y + 8 * (n / 2));
                for (int c = 0; c < 3; ++c) {
                    const int expect = std::min(
                        31, (std::clamp(static_cast<int>(std::lround(want[c])), -128, 127) + 132) >> 3);
                    worst = std::max(worst, std::abs(static_cast<int>((p >> (5 * c)) & 31) - expect));
                }
            }
    EXPECT_LE(worst, 1);
}

TEST_F(MdecDecode, SignedFifteenBitIsTheUnsignedXoredWith4210) {
    const QuantTable q = flatTable(2);
    loadTables(q, q);
    const auto words = packWords(encodeMacroblock(testPicture(), 8, q, q, true));
    const auto plain = decode(0x38000000, words);
    const auto sign = decode(0x3C000000, words);
    ASSERT_EQ(plain.size(), sign.size());
    for (std::size_t i = 0; i < plain.size(); ++i)
        ASSERT_EQ(plain[i] ^ 0x42104210u, sign[i]) << i;
}

TEST_F(MdecDecode, LumaDepthsGivePixelsAfterEveryBlock) {
    const QuantTable q = flatTable(2);
    loadTables(q, q);
    const Macroblock mb = testPicture();
    const auto words = packWords(encodeMacroblock(mb, 8, q, q, false));
    const auto signed8 = decode(0x2C000000, words); // 8 bit, signed
    ASSERT_EQ(signed8.size(), 4u * 16);
    const auto* y8 = reinterpret_cast<const int8_t*>(signed8.data());
    for (int n = 0; n < 4; ++n)
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x)
                ASSERT_NEAR(y8[n * 64 + y * 8 + x], mb.y[y + 8 * (n / 2)][x + 8 * (n % 2)], 2) << n << y << x;
    const auto unsigned8 = decode(0x28000000, words);
    for (std::size_t i = 0; i < signed8.size(); ++i)
        ASSERT_EQ(signed8[i] ^ 0x80808080u, unsigned8[i]);

    // 4 bit: each nibble is min(v + 8, 127) >> 4 of the 8-bit value, XORed with 8 when unsigned.
    const auto four = decode(0x20000000, words);
    ASSERT_EQ(four.size(), 4u * 8);
    const auto* b4 = reinterpret_cast<const uint8_t*>(four.data());
    auto nibble = [](int8_t v) { return static_cast<uint8_t>(std::min(v + 8, 127)) >> 4; };
    for (int i = 0; i < 4 * 64; i += 2)
        ASSERT_EQ(b4[i / 2], (nibble(y8[i]) | nibble(y8[i + 1]) << 4) ^ 0x88) << i;
    EXPECT_EQ(nibble(-1), 0);
    EXPECT_EQ(nibble(127), 7);
}

TEST_F(MdecDecode, ABlockCosts512ClocksBeforeItsPixelsAppear) {
    loadTables(flatTable(1), flatTable(1));
    MDEC_Write(0, kStatus, 0x80000000); // reset: no clock budget left over, tables kept
    MDEC_Write(0, kData, 0x28000001);   // 8-bit luma, one word; the CPU's command word leaves one clock
    MDEC_DMAWrite(0xFE000000);          // by DMA, which paces by clocks: DC 0 then end of block
    EXPECT_EQ(block->OutFIFO.in_count, 0u) << "the block's 512 clocks are not paid yet";
    MDEC_Run(511);
    EXPECT_EQ(block->OutFIFO.in_count, 0u);
    MDEC_Run(1);
    EXPECT_EQ(block->OutFIFO.in_count, 16u);
    EXPECT_EQ(status() & 0x2000FFFFu, 0xFFFFu) << "command over once its pixels are out";
}

// The console decodes while the CPU polls: a block given by DMA with no read transfer shows its pixels to a
// status poll, although no transfer gave the core the block's clocks.
TEST_F(MdecDecode, AStatusPollSeesTheBlockDmaGave) {
    loadTables(flatTable(1), flatTable(1));
    MDEC_Write(0, kStatus, 0x80000000);
    MDEC_Write(0, kData, 0x28000001);
    MDEC_DMAWrite(0xFE000000);
    EXPECT_EQ(status() & 0x80000000u, 0u) << "output not empty";
    EXPECT_EQ(block->OutFIFO.in_count, 16u);

    // The machine's paced access decodes what DMA gave at once too: the poll at the clock of the command
    // word sees the block.
    MDEC_WritePaced(5000, kStatus, 0x80000000);
    MDEC_WritePaced(5000, kData, 0x28000001);
    MDEC_DMAWrite(0xFE000000);
    EXPECT_EQ(MDEC_ReadPaced(5000, kStatus) & 0x80000000u, 0u) << "output not empty at once";
}

// The machine's access paces what the CPU writes: a block is decoded in its 512 clocks, from its last word or
// from the end of the block before, whichever comes later, so that the first pixels show the decode time of
// Cr, Cb and the first luma block (of the first block at a luma depth) after the first block's word, however
// fast the words come, and time in which the decoder waited for a word counts for nothing.
TEST_F(MdecDecode, PacedCpuFedBlocksShowPixelsOnlyOnceTheirDecodeTimeHasPassed) {
    loadTables(flatTable(1), flatTable(1));
    const struct {
        uint32_t command;
        int blocksUntilOutput;
        uint32_t firstWord; // clock of the first block's word; the command is written at 100
        uint32_t step;      // clocks between words
    } cases[] = {
        {0x20000000, 1, 101, 4},   {0x28000000, 1, 9000, 4},   {0x38000000, 3, 101, 2},
        {0x38000000, 3, 101, 300}, {0x30000000, 3, 7000, 700}, {0x30000000, 3, 104, 511},
        {0x38000000, 3, 105, 513},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.command << std::dec << " first word at "
                                        << c.firstWord << ", one every " << c.step);
        MDEC_WritePaced(0, kStatus, 0x80000000);
        const uint32_t words = 6;
        MDEC_WritePaced(100, kData, c.command | words);
        // One-word blocks: a DC and the end code. Block k ends its 512 clocks after its word or after block
        // k - 1 ends, whichever is later.
        std::vector<uint32_t> ends;
        for (uint32_t k = 0; static_cast<int>(k) < c.blocksUntilOutput; ++k)
            ends.push_back(std::max(c.firstWord + k * c.step, ends.empty() ? 0 : ends.back()) + 512);
        // Status bits 16-18 name each block from the end of the block before until it ends, whether or not
        // its word has come: at a colour depth Cr (4) from the start, Cb (5) once Cr has ended, then the luma
        // blocks 0 and 1.
        std::vector<std::pair<uint32_t, uint32_t>> order{{100, 4}};
        if (c.blocksUntilOutput == 3) order.insert(order.end(), {{ends[0], 5}, {ends[1], 0}, {ends[2], 1}});
        std::size_t written = 0;
        uint32_t seen = 0;
        std::vector<std::pair<uint32_t, uint32_t>> blocks; // (clock, current block) at each change
        for (uint32_t t = 100; t <= ends.back() + 2 && seen == 0; ++t) {
            if (written < words && t == c.firstWord + written * c.step) {
                MDEC_WritePaced(t, kData, 0xFE000000u | (5u << 10) | (written * 9));
                ++written;
            }
            const uint32_t status = MDEC_ReadPaced(t, kStatus);
            if (blocks.empty() || blocks.back().second != ((status >> 16) & 7))
                blocks.emplace_back(t, (status >> 16) & 7);
            if ((status & 0x80000000u) == 0) seen = t;
        }
        EXPECT_EQ(seen, ends.back()) << "the first pixels show when the first luma block has ended";
        EXPECT_EQ(blocks, order);
    }
}

// Fed and read by the CPU at the console's pace, waiting on the status as a guest program does, a decode
// longer than both FIFOs goes through whole at every depth: the FIFOs never jam, the remaining-word count
// runs out, and the words are those a clocked decode gives.
TEST_F(MdecDecode, APacedCpuFedCpuReadDecodeGoesThroughWholeAtEveryDepth) {
    const QuantTable q = flatTable(2);
    loadTables(q, q);
    for (const uint32_t command : {0x20000000u, 0x28000000u, 0x30000000u, 0x38000000u}) {
        const bool colour = (command >> 28) & 1;
        std::vector<uint32_t> words;
        for (int i = 0; i < 3; ++i) {
            const auto mb = packWords(encodeMacroblock(testPicture(), 8, q, q, colour));
            words.insert(words.end(), mb.begin(), mb.end());
        }
        const std::vector<uint32_t> clocked = decode(command, words);
        for (const uint32_t tick : {1u, 7u, 60u}) { // clocks a guest's loop spends on each access
            SCOPED_TRACE(testing::Message()
                         << std::hex << command << std::dec << ", " << tick << " clocks an access");
            uint32_t now = 0;
            auto access = [&now, tick] { return now += tick; };
            MDEC_WritePaced(access(), kStatus, 0x80000000);
            MDEC_WritePaced(access(), kData, command | static_cast<uint32_t>(words.size()));
            std::vector<uint32_t> out;
            std::size_t given = 0;
            // Bounded well beyond the decode's time, so that a jam fails instead of hanging.
            for (std::size_t polls = 0; polls < 4000000 && out.size() < clocked.size(); ++polls) {
                const uint32_t status = MDEC_ReadPaced(access(), kStatus);
                if ((status & 0x80000000u) == 0)
                    out.push_back(MDEC_ReadPaced(access(), kData));
                else if (given < words.size() && (status & 0x40000000u) == 0)
                    MDEC_WritePaced(access(), kData, words[given++]);
            }
            EXPECT_EQ(given, words.size());
            EXPECT_EQ(out, clocked);
            EXPECT_EQ(MDEC_ReadPaced(access(), kStatus) & 0xA000FFFFu, 0x8000FFFFu)
                << "output drained, command over";
        }
    }
}

// Fed and read by the CPU alone, with no clocks from anywhere else, a decode longer than both FIFOs goes
// through whole: every read makes room and the decoder goes on, and the words are those a clocked decode
// gives.
TEST_F(MdecDecode, ACpuFedCpuReadDecodeGoesThroughWhole) {
    const QuantTable q = flatTable(2);
    loadTables(q, q);
    std::vector<uint32_t> words;
    for (int i = 0; i < 3; ++i) {
        const auto mb = packWords(encodeMacroblock(testPicture(), 8, q, q, false));
        words.insert(words.end(), mb.begin(), mb.end());
    }
    for (const uint32_t command : {0x28000000u, 0x20000000u}) { // 8-bit and 4-bit luma
        SCOPED_TRACE(testing::Message() << std::hex << command);
        const std::vector<uint32_t> clocked = decode(command, words);
        MDEC_Write(0, kStatus, 0x80000000);
        std::vector<uint32_t> out;
        MDEC_Write(0, kData, command | static_cast<uint32_t>(words.size()));
        for (const uint32_t w : words) {
            while ((status() & 0x40000000u) != 0) // input full: take output to make room
                out.push_back(MDEC_Read(0, kData));
            MDEC_Write(0, kData, w);
        }
        for (std::size_t guard = 0; (status() & 0x80000000u) == 0 && guard < clocked.size(); ++guard)
            out.push_back(MDEC_Read(0, kData));
        EXPECT_EQ(out, clocked);
        EXPECT_EQ(status() & 0x2000FFFFu, 0xFFFFu) << "command over";
    }
}

// Fed word by word by the CPU, the decoder shows no output until the words of the first luma block are all
// in (after Cr and Cb at the colour depths): output empty after every earlier word, not after the last.
TEST_F(MdecDecode, ACpuFedDecodeShowsNoOutputBeforeItsFirstWholeLumaBlock) {
    loadTables(flatTable(1), flatTable(1));
    // A 32-word block: a DC, 62 levels and the end code.
    std::vector<uint16_t> one{static_cast<uint16_t>(1u << 10 | 40)};
    for (int k = 1; k < 63; ++k)
        one.push_back(static_cast<uint16_t>((k % 7) - 3) & 0x3FF);
    one.push_back(0xFE00);
    const auto blockWords = packWords(one);
    ASSERT_EQ(blockWords.size(), 32u);
    const struct {
        uint32_t command;
        std::size_t blocksUntilOutput; // Cr and Cb come first at the colour depths
        uint32_t firstWords;
    } depths[] = {{0x20000000, 1, 8}, {0x28000000, 1, 16}, {0x30000000, 3, 32}, {0x38000000, 3, 32}};
    for (const auto& d : depths) {
        SCOPED_TRACE(testing::Message() << std::hex << d.command);
        MDEC_Write(0, kStatus, 0x80000000);
        MDEC_Write(0, kData, d.command | static_cast<uint32_t>(32 * (d.blocksUntilOutput + 1)));
        const std::size_t total = 32 * d.blocksUntilOutput;
        for (std::size_t i = 0; i < total; ++i) {
            MDEC_Write(0, kData, blockWords[i % 32]);
            ASSERT_EQ((status() & 0x80000000u) == 0, i + 1 == total) << "after word " << i + 1;
        }
        EXPECT_EQ(block->OutFIFO.in_count, d.firstWords);
    }
}

// Status bits 16-18 name the block being decoded: 4 (Cr) and 5 (Cb), then the luma blocks 0 to 3; always 4
// for a luma-only depth and after a reset.
TEST_F(MdecDecode, StatusNamesTheCurrentBlock) {
    MDEC_Write(0, kStatus, 0x80000000);
    EXPECT_EQ(status(), 0x80040000u) << "after a reset";
    loadTables(flatTable(1), flatTable(1));
    MDEC_Write(0, kData, 0x38000006); // 15 bit: six one-word blocks
    std::vector<uint32_t> seen{(status() >> 16) & 7};
    for (int i = 0; i < 6; ++i) {
        MDEC_Write(0, kData, 0xFE000000);
        seen.push_back((status() >> 16) & 7);
        while ((status() & 0x80000000u) == 0)
            MDEC_Read(0, kData);
    }
    EXPECT_EQ(seen, (std::vector<uint32_t>{4, 5, 0, 1, 2, 3, 4}));
    MDEC_Write(0, kData, 0x28000001);
    EXPECT_EQ((status() >> 16) & 7, 4u) << "luma only";
}

TEST_F(MdecDecode, CoefficientCodeEdgeCases) {
    loadTables(flatTable(1), flatTable(1));
    // 0xFE00 where a block begins is skipped; the next halfword is the DC.
    MDEC_Write(0, kData, 0x28000004);
    MDEC_Run(1 << 20);
    feed({0x0005FE00});
    EXPECT_EQ(block->CoeffIndex, 1u);
    EXPECT_EQ(block->Coeff[0], 5 * 1 * 16 - 8);
    // A run reaching 64 finishes the block without storing its level.
    feed({0x00000000 | (62u << 10 | 3) << 16 | (1u << 10 | 1)}); // level at index 2, then run 62 + level
    EXPECT_EQ(block->CoeffIndex, 0u);
    EXPECT_EQ(block->DecodeWB, 2u) << "luma only: every block is a luma block";
    EXPECT_EQ(block->Coeff[8], 0) << "index 1 (block 8) was skipped by the run";
    EXPECT_EQ(block->Coeff[1], 32) << "index 2 with quantiser scale 0 stores the level × 32";
}

TEST_F(MdecDecode, CommandsAndStatus) {
    // Unknown command: only its word is consumed and the low half shows in the status.
    feed({0xE0001234});
    EXPECT_EQ(status() & 0x2000FFFFu, 0x1234u);
    // Luma-only table load leaves the chroma table alone.
    loadTables(flatTable(3), flatTable(4));
    std::vector<uint32_t> luma{0x40000000};
    for (int i = 0; i < 16; ++i)
        luma.push_back(0x09090909);
    feed(luma);
    EXPECT_EQ(block->QMatrix[0][63], 9);
    EXPECT_EQ(block->QMatrix[1][0], 4);
    // A decode whose count is 0 expects 65536 words.
    feed({0x30000000});
    EXPECT_EQ(status() & 0x2000FFFFu, 0x2000FFFFu);
    EXPECT_EQ((status() >> 23) & 15, 8u) << "bits 25 to 28 of the command";
    feed({0xFE00FE00});
    EXPECT_EQ(status() & 0xFFFFu, 0xFFFEu);
    // DMA requests follow the control bits.
    EXPECT_FALSE(MDEC_DMACanWrite());
    MDEC_Write(0, kStatus, 0x60000000);
    EXPECT_TRUE(MDEC_DMACanWrite());
    EXPECT_NE(status() & (1u << 28), 0u);
    // Reset: command machinery cleared, tables kept; the current block reads 4.
    MDEC_Write(0, kStatus, 0x80000000);
    EXPECT_EQ(status(), 0x80040000u);
    EXPECT_EQ(block->QMatrix[0][0], 9);
    EXPECT_EQ(MDEC_Read(0, kData), 0u) << "an empty output FIFO reads 0";
}

TEST_F(MdecDecode, FullInputFifoLosesWords) {
    // A decode whose output is never read stops once the output FIFO is full (two 8-bit blocks and the
    // pixels of a third waiting), so the input FIFO fills.
    MDEC_Write(0, kData, 0x28000000);
    for (uint32_t i = 0; i < 3; ++i)
        MDEC_Write(0, kData, 0xFE000000);
    EXPECT_EQ(block->OutFIFO.in_count, 32u);
    EXPECT_EQ(block->InFIFO.in_count, 0u);
    for (uint32_t i = 0; i < 40; ++i)
        MDEC_Write(0, kData, 0x00010000 + i);
    EXPECT_EQ(block->InFIFO.in_count, 32u);
    EXPECT_NE(status() & 0x40000000u, 0u);
    EXPECT_EQ(block->InFIFO.data[(block->InFIFO.read_pos + 31) % 32], 0x0001001Fu) << "the last 8 were lost";
}

// Words written by the CPU alone, with no clocks from anywhere else: each command is taken and finishes once
// its last word is written, as on the console, and the pixels of a decode come out without a DMA transfer.
TEST_F(MdecDecode, CommandsWrittenByTheCpuAloneComplete) {
    MDEC_Write(0, kStatus, 0x80000000);
    const QuantTable luma = flatTable(1);
    QuantTable chroma{};
    for (std::size_t i = 0; i < chroma.size(); ++i)
        chroma[i] = static_cast<uint8_t>(i + 1);
    const struct {
        const char* name;
        std::vector<uint32_t> words;
    } commands[] = {
        {"quantisation tables", [&] {
             std::vector<uint32_t> w{0x40000001};
             const auto q = quantWords(luma, chroma);
             w.insert(w.end(), q.begin(), q.end());
             return w;
         }()},
        {"IDCT matrix", [] {
             std::vector<uint32_t> w{0x60000000};
             const auto m = idctMatrixWords();
             w.insert(w.end(), m.begin(), m.end());
             return w;
         }()},
        {"an 8-bit luma block", {0x28000001, 0xFE000000}},
    };
    for (const auto& c : commands) {
        SCOPED_TRACE(c.name);
        for (std::size_t i = 0; i < c.words.size(); ++i) {
            MDEC_Write(0, kData, c.words[i]);
            EXPECT_EQ(block->InFIFO.in_count, 0u) << "word " << i << " is taken as it is written";
            if (i + 1 < c.words.size()) {
                EXPECT_NE(status() & (1u << 29), 0u) << "running after word " << i;
            }
        }
        EXPECT_EQ(status() & 0x2000FFFFu, 0xFFFFu) << "command over";
    }
    EXPECT_EQ(block->QMatrix[1][63], 64);
    EXPECT_EQ(block->OutFIFO.in_count, 16u) << "the block's pixels";
}

// One-word blocks (a DC of quantiser scale 5 and the end code), luma only or Cr, Cb and four luma blocks.
std::vector<uint32_t> oneWordBlocks(bool colour) {
    std::vector<uint32_t> words;
    for (uint32_t b = 0; b < (colour ? 6u : 4u); ++b)
        words.push_back(0xFE000000u | 5u << 10 | (b * 9 + 3));
    return words;
}

// A program that writes its blocks and reads the data port at once, without polling the status, gets its
// pixels at every depth: a read while a block is being decoded waits for the block (and, at the colour
// depths, for the chroma blocks before it), and later reads wait for each later block in turn.
TEST_F(MdecDecode, ADataReadWaitsForTheBlockBeingDecoded) {
    loadTables(flatTable(1), flatTable(1));
    const struct {
        uint32_t command;
        std::size_t words; // of output
    } depths[] = {{0x20000000, 4 * 8}, {0x28000000, 4 * 16}, {0x30000000, 4 * 48}, {0x38000000, 4 * 32}};
    for (const auto& d : depths) {
        SCOPED_TRACE(testing::Message() << std::hex << d.command);
        const std::vector<uint32_t> words = oneWordBlocks((d.command >> 28) & 1);
        const std::vector<uint32_t> clocked = decode(d.command, words);
        ASSERT_EQ(clocked.size(), d.words);
        uint32_t t = 1000; // one access a clock: far quicker than a block's 512
        MDEC_WritePaced(t, kStatus, 0x80000000);
        MDEC_WritePaced(++t, kData, d.command | static_cast<uint32_t>(words.size()));
        for (const uint32_t w : words)
            MDEC_WritePaced(++t, kData, w);
        EXPECT_NE(MDEC_ReadPaced(t, kStatus) & 0x80000000u, 0u) << "the status shows the decode under way";
        std::vector<uint32_t> out;
        for (std::size_t i = 0; i < clocked.size(); ++i)
            out.push_back(MDEC_ReadPaced(++t, kData));
        EXPECT_EQ(out, clocked);
        EXPECT_EQ(MDEC_ReadPaced(t, kStatus) & 0xA000FFFFu, 0x8000FFFFu) << "output drained, command over";
        EXPECT_EQ(MDEC_ReadPaced(t, kData), 0u) << "with no block under way an empty FIFO reads 0";
    }
}

// The data-out request (DMA1, status bit 27) comes with a block's pixels at every depth, a 4-bit block of 8
// words and an 8-bit block of 16 as well as the 32 of a 15-bit block; a 24-bit block of 48 words asks with
// the 32 the FIFO holds and goes out whole. It stays down while DMA out is off.
TEST_F(MdecDecode, TheDataOutRequestComesWithABlockOfEveryDepth) {
    loadTables(flatTable(1), flatTable(1));
    const struct {
        uint32_t command;
        uint32_t blocks;     // up to the first luma block's pixels
        uint32_t fifoWords;  // in the output FIFO then
        uint32_t blockWords; // taken while the request stands
    } depths[] = {
        {0x20000000, 1, 8, 8}, {0x28000000, 1, 16, 16}, {0x38000000, 3, 32, 32}, {0x30000000, 3, 32, 48}};
    for (const auto& d : depths) {
        for (const bool enabled : {true, false}) {
            SCOPED_TRACE(testing::Message() << std::hex << d.command << (enabled ? " DMA out on" : " DMA out off"));
            MDEC_Write(0, kStatus, 0x80000000);
            MDEC_Write(0, kStatus, enabled ? 0x20000000 : 0);
            MDEC_Write(0, kData, d.command | (d.blocks + 1));
            for (uint32_t b = 0; b < d.blocks; ++b) {
                EXPECT_FALSE(MDEC_DMACanRead()) << "before block " << b;
                EXPECT_EQ(status() & (1u << 27), 0u) << "before block " << b;
                MDEC_Write(0, kData, 0xFE000000u | 5u << 10 | (b + 1));
            }
            EXPECT_EQ(block->OutFIFO.in_count, d.fifoWords);
            EXPECT_EQ(MDEC_DMACanRead(), enabled);
            EXPECT_EQ((status() >> 27) & 1, enabled ? 1u : 0u);
            if (!enabled) continue;
            uint32_t taken = 0;
            for (uint32_t offset = 0; MDEC_DMACanRead() && taken < 100; ++taken)
                MDEC_DMARead(&offset);
            EXPECT_EQ(taken, d.blockWords);
            EXPECT_EQ(status() & (1u << 27), 0u) << "the block is out";
        }
    }
}

TEST_F(MdecDecode, DeviceTransfersPlaceTwentyFourBitBlocksSideBySide) {
    const QuantTable q = flatTable(2);
    loadTables(q, q);
    const auto words = packWords(encodeMacroblock(testPicture(), 8, q, q, true));
    const auto byRegister = decode(0x30000000, words);

    MDEC_Write(0, kStatus, 0x60000000);
    MDEC_Write(0, kData, 0x30000000 | static_cast<uint32_t>(words.size()));
    MdecDevice device;
    std::vector<uint32_t> rows(192 + 64, 0xDEADDEAD);
    uint32_t* out = rows.data() + 32; // room for the negative offsets
    int taken = 0;
    int given = 0;
    for (int round = 0; round < 1000 && given < 192; ++round) {
        taken += device.dmaIn(words.data() + taken, static_cast<int>(words.size()) - taken);
        given += device.dmaOut(out + given, 192 - given);
        // The output request stands while the decoder has words, the tail of the last block's too: nothing is
        // left to drain without it.
        if (taken == static_cast<int>(words.size()) && !MDEC_DMACanRead()) {
            EXPECT_EQ(device.dmaOutRest(out + given, 192 - given), 0);
        }
    }
    EXPECT_EQ(taken, static_cast<int>(words.size()));
    EXPECT_EQ(given, 192);
    // RAM holds 16 rows of 12 words (16 pixels × 3 bytes); block n's row y sits at row y + 8 (n / 2),
    // words 6 (n mod 2) onward.
    for (int n = 0; n < 4; ++n)
        for (int y = 0; y < 8; ++y)
            for (int w = 0; w < 6; ++w)
                ASSERT_EQ(out[(y + 8 * (n / 2)) * 12 + 6 * (n % 2) + w], byRegister[n * 48 + y * 6 + w])
                    << "block " << n << " row " << y << " word " << w;
    EXPECT_EQ(rows[31], 0xDEADDEADu);
    EXPECT_EQ(rows[32 + 192], 0xDEADDEADu);
}

// The drain takes what the output FIFO holds and gives the decoder no clocks: a block still owed its decode
// time stays where it is, and the words already out come out in order.
TEST_F(MdecDecode, TheDeviceDrainTakesOnlyWhatIsAlreadyOut) {
    loadTables(flatTable(1), flatTable(1));
    MdecDevice device;
    std::vector<uint32_t> out(64, 0xDEADDEAD);
    MDEC_Write(0, kStatus, 0x80000000);
    MDEC_Write(0, kStatus, 0x60000000);
    MDEC_Write(0, kData, 0x28000001); // 8-bit luma, one word
    MDEC_DMAWrite(0xFE000000);        // DC 0 then end of block, its 512 clocks not paid
    EXPECT_EQ(device.dmaOutRest(out.data(), 64), 0);
    EXPECT_EQ(block->OutFIFO.in_count, 0u);
    EXPECT_EQ(block->MDRPhase, 6u) << "the block still waits for its clocks";
    EXPECT_EQ(out[0], 0xDEADDEADu);

    MDEC_Run(512);
    ASSERT_EQ(block->OutFIFO.in_count, 16u);
    EXPECT_EQ(device.dmaOutRest(out.data(), 10), 10) << "at most the count asked for";
    EXPECT_EQ(device.dmaOutRest(out.data() + 10, 64), 6);
    EXPECT_EQ(out[15], 0x80808080u) << "DC 0 at 8 bit unsigned";
    EXPECT_EQ(out[16], 0xDEADDEADu);
}

} // namespace
