// Sound-RAM transfers through the data port and DMA, power-on, and the SPU core's saved state: its entry
// list, the round trip, the repairs after a load, the voices it refuses, the registers it holds, and a fuzz
// of the load.
#include "spu_test_support.h"

#include "core_stream_entries.h"

#include "emucore/psx/spu/spu_internal.h"
#include "emucore/state/emuss.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace spu_test;
using zentrix::test::coreStreamEntries;
using zentrix::test::patchCoreStream;
using zentrix::test::storedInCoreStream;

using SpuTransfer = SpuFixture;
using SpuState_ = SpuFixture;

TEST_F(SpuTransfer, DataPortRaisesTheInterruptAtTheAddressOrTheOneAfter) {
    struct Case {
        bool read;
        uint32_t irqOffset; // IRQAddr - RWAddr
        bool raised;
    };
    const Case cases[] = {{false, 0, true}, {false, 1, true}, {false, 2, false},
                          {true, 0, true},  {true, 1, true},  {true, 2, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.read ? "read" : "write") << ", offset " << c.irqOffset);
        SPU_Power();
        write(0x1A6, 0x0100);
        write(0x1A4, 0x0100);
        block->IRQAddr = 0x400 + c.irqOffset;
        block->SPURAM[0x400] = 0x1234;
        write(0x1AA, 0x8040);
        block->IRQAsserted = false;
        machine().irqCalls.clear();
        if (c.read) {
            EXPECT_EQ(read(0x1A8), 0x1234);
        } else {
            write(0x1A8, 0xBEEF);
            EXPECT_EQ(block->SPURAM[0x400], 0xBEEF);
        }
        EXPECT_EQ(block->RWAddr, 0x401u);
        EXPECT_EQ(block->IRQAsserted, c.raised);
        EXPECT_EQ(machine().irqCalls.size(), c.raised ? 1u : 0u);
    }
}

TEST_F(SpuTransfer, DmaWrapsAtTheEndOfSoundRam) {
    write(0x1A6, 0xFFFF); // 0x3FFFC
    for (int i = 0; i < 3; ++i)
        write(0x1A8, 0);
    ASSERT_EQ(block->RWAddr, 0x3FFFFu);
    std::vector<uint32_t> words(256);
    for (uint32_t i = 0; i < words.size(); ++i)
        words[i] = 0x10001u * (i + 1) + 0x80000000u;
    for (uint32_t w : words)
        SPU_WriteDMA(w);
    EXPECT_EQ(block->SPURAM[0x3FFFF], static_cast<uint16_t>(words[0]));
    EXPECT_EQ(block->SPURAM[0], static_cast<uint16_t>(words[0] >> 16));
    EXPECT_EQ(block->SPURAM[0x1FE], static_cast<uint16_t>(words[255] >> 16));
    EXPECT_EQ(block->RWAddr, 0x1FFu);

    block->RWAddr = 0x3FFFF;
    for (uint32_t i = 0; i < words.size(); ++i)
        ASSERT_EQ(SPU_ReadDMA(), words[i]) << "word " << i;
    // The data port reads the same halfwords one at a time.
    block->RWAddr = 0x3FFFF;
    EXPECT_EQ(read(0x1A8), static_cast<uint16_t>(words[0]));
    EXPECT_EQ(read(0x1A8), static_cast<uint16_t>(words[0] >> 16));
    EXPECT_EQ(block->RWAddr, 1u);
}

// A DMA word covers two halfwords; the check runs before each and once more after the last, in both
// directions.
TEST_F(SpuTransfer, DmaChecksTheInterruptOnEveryHalfwordAndTheEnd) {
    struct Case {
        bool read;
        uint32_t at;
        bool raised;
    };
    const Case cases[] = {{false, 0x800, true}, {false, 0x801, true}, {false, 0x802, true}, {false, 0x803, false},
                          {true, 0x800, true},  {true, 0x801, true},  {true, 0x802, true},  {true, 0x803, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.read ? "read" : "write") << ", interrupt address " << c.at);
        SPU_Power();
        write(0x1A6, 0x0200);
        write(0x1AA, 0x8040);
        block->IRQAddr = c.at;
        block->IRQAsserted = false;
        if (c.read) {
            block->SPURAM[0x800] = 0x5678;
            block->SPURAM[0x801] = 0x1234;
            EXPECT_EQ(SPU_ReadDMA(), 0x12345678u);
        } else {
            SPU_WriteDMA(0x12345678);
        }
        EXPECT_EQ(block->RWAddr, 0x802u);
        EXPECT_EQ(block->IRQAsserted, c.raised);
    }
}

TEST_F(SpuTransfer, PeekAndPokeCopyAllOfSoundRam) {
    std::vector<uint8_t> bytes(kSpuRamHalfwords * 2);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 7);
    SPU_PokeRAM(bytes.data());
    EXPECT_EQ(block->SPURAM[1], 7 * 2 | (7 * 3) << 8);
    std::vector<uint8_t> back(bytes.size());
    SPU_PeekRAM(back.data());
    EXPECT_EQ(back, bytes);
}

// A stream owned by the test.
struct Stream {
    StateStream s{};
    Stream() = default;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream() { std::free(s.data); }
    StateStream reader() const { return {s.data, 0, s.length, 0, 0}; }
    StateStream reader(const std::vector<uint8_t>& bytes) const {
        return {const_cast<uint8_t*>(bytes.data()), 0, static_cast<uint32_t>(bytes.size()), 0, 0};
    }
    std::vector<uint8_t> bytes() const { return {s.data, s.data + s.length}; }
};

// A busy block: looping voices with envelopes and glides, noise, modulation, reverb and CD capture.
void makeBusy() {
    std::array<uint8_t, 28> nibbles{};
    for (size_t i = 0; i < 28; ++i)
        nibbles[i] = static_cast<uint8_t>((i * 5 + 3) & 0xF);
    SpuFixture::poke(0x1000, adpcmBlock(3, 2, kLoopStart, nibbles));
    SpuFixture::poke(0x1008, adpcmBlock(6, 1, kEnd | kRepeat, nibbles));
    SpuFixture::write(0x1AA, 0xC0C1 | 0x0400);
    SpuFixture::write(0x1A2, 0x9000);
    for (uint32_t off = 0x1C0; off < 0x200; off += 2)
        SpuFixture::write(off, static_cast<uint16_t>(0x0123 * (off - 0x1BE)));
    SpuFixture::write(0x184, 0x3000);
    SpuFixture::write(0x186, 0x3000);
    SpuFixture::write(0x180, 0x3FFF);
    SpuFixture::write(0x182, 0xC005);
    SpuFixture::write(0x198, 0x00FF);
    SpuFixture::write(0x190, 0x0F0F);
    SpuFixture::write(0x194, 0x0100);
    SpuFixture::write(0x1A4, 0x5000);
    for (uint32_t v = 0; v < kSpuVoices; ++v) {
        SpuFixture::voiceWrite(v, 0x0, static_cast<uint16_t>(v % 2 ? 0x3000 : 0x8000 | v));
        SpuFixture::voiceWrite(v, 0x2, 0x2000);
        SpuFixture::voiceWrite(v, 0x4, static_cast<uint16_t>(0x400 + v * 0x100));
        SpuFixture::voiceWrite(v, 0x6, 0x1000 / 4);
        SpuFixture::voiceWrite(v, 0x8, static_cast<uint16_t>(0x2A00 | v));
        SpuFixture::voiceWrite(v, 0xA, static_cast<uint16_t>(0x4405 + v));
    }
    SpuFixture::keyOn(0xFFFFFF);
    SpuFixture::steps(300);
    SpuFixture::keyOff(0x00000F);
    SpuFixture::steps(37);
}

int64_t fuzzIterations() {
    const char* text = std::getenv("ZENTRIX_SPU_FUZZ_ITERATIONS");
    return text != nullptr ? std::strtoll(text, nullptr, 10) : 60;
}

TEST_F(SpuState_, StreamHoldsTheEntryListInOrder) {
    Stream st;
    ASSERT_EQ(SPU_StateAction(&st.s, 0), 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(st.s.data)), "SPU");
    const auto entries = coreStreamEntries(st.bytes());
    ASSERT_EQ(entries.size(), 896u);
    EXPECT_EQ(entries[0].name, "&Voices[0].DecodeBuffer[0]");
    EXPECT_EQ(entries[0].size, 64u);
    EXPECT_EQ(entries[11].name, "((spu_cur->Voices)[0].Sweep[0]).Control");
    EXPECT_EQ(entries[35].name, "Voices[0].ADSR.SustainLevel");
    EXPECT_EQ(entries[36 * 23 + 16].name, "((spu_cur->Voices)[23].Sweep[1]).Divider");
    EXPECT_EQ(entries[864].name, "NoiseDivider");
    EXPECT_EQ(entries[871].name, "((spu_cur->GlobalSweep)[0]).Control");
    EXPECT_EQ(entries[877].name, "ReverbVol");
    EXPECT_EQ(entries[877].size, 8u);
    EXPECT_EQ(entries[889].name, "&RDSB[0][0]");
    EXPECT_EQ(entries[895].name, "SPURAM");
    EXPECT_EQ(entries[895].size, 524288u);
    uint32_t bytes = 0;
    for (const auto& e : entries)
        bytes += e.size;
    // 164 bytes per voice, 525705 for the rest (sound RAM 524288 of it).
    EXPECT_EQ(bytes, 24u * 164 + 525705);
}

TEST_F(SpuState_, RoundTripContinuesExactlyAndKeepsTheOutputBuffer) {
    makeBusy();
    drain();
    Stream saved;
    ASSERT_EQ(SPU_StateAction(&saved.s, 0), 1);
    steps(500);
    const auto expected = drain();

    SpuState* other = SPU_NewState();
    SPU_BindState(other);
    other->OutputCount = 2;
    other->OutputBuffer[1][1] = 1234;
    machine().irqCalls.clear();
    StateStream in = saved.reader();
    ASSERT_EQ(SPU_StateAction(&in, 1), 1);
    EXPECT_EQ(other->OutputCount, 2u);
    EXPECT_EQ(other->OutputBuffer[1][1], 1234);
    ASSERT_EQ(machine().irqCalls.size(), 1u);
    EXPECT_EQ(machine().irqCalls[0], std::make_pair(9, other->IRQAsserted));

    Stream again;
    ASSERT_EQ(SPU_StateAction(&again.s, 0), 1);
    EXPECT_EQ(again.bytes(), saved.bytes());
    other->OutputCount = 0;
    steps(500);
    const auto replay = drain();
    EXPECT_EQ(replay, expected);
    SPU_BindState(block);
    SPU_FreeState(other);
}

// Power-on clears every field but the output buffer and the clock (a full sample step, 768), the envelope
// parameters following from the cleared ADSR registers as on the console (a sustain level of 0x800, not 0),
// and such a block loads back exactly as it was saved.
TEST_F(SpuState_, PowerClearsAllButTheOutputBufferAndLoadsBackUnchanged) {
    makeBusy();
    const uint32_t frames = block->OutputCount;
    ASSERT_GT(frames, 0u);
    std::vector<int16_t> output(&block->OutputBuffer[0][0], &block->OutputBuffer[0][0] + 2 * frames);
    SPU_Power();

    auto allZero = [](const void* from, size_t bytes) {
        const auto* p = static_cast<const uint8_t*>(from);
        for (size_t i = 0; i < bytes; ++i)
            if (p[i] != 0) return false;
        return true;
    };
    SpuVoice cleared;
    std::memset(static_cast<void*>(&cleared), 0, sizeof cleared);
    spu_detail::deriveEnvelope(cleared);
    for (const SpuVoice& voice : block->Voices)
        EXPECT_EQ(std::memcmp(&voice, &cleared, sizeof voice), 0);
    EXPECT_EQ(block->Voices[5].ADSR.SustainLevel, 0x800);
    EXPECT_TRUE(
        allZero(&block->NoiseDivider, offsetof(SpuState, clock_divider) - offsetof(SpuState, NoiseDivider)));
    EXPECT_TRUE(allZero(block->SPURAM, sizeof block->SPURAM));
    EXPECT_EQ(block->clock_divider, 768);
    EXPECT_EQ(block->OutputCount, frames);
    EXPECT_TRUE(std::equal(output.begin(), output.end(), &block->OutputBuffer[0][0]));

    std::vector<uint8_t> image(sizeof(SpuState));
    std::memcpy(image.data(), static_cast<const void*>(block), sizeof(SpuState));
    Stream saved;
    ASSERT_EQ(SPU_StateAction(&saved.s, 0), 1);
    StateStream in = saved.reader();
    ASSERT_EQ(SPU_StateAction(&in, 1), 1);
    EXPECT_EQ(std::memcmp(image.data(), static_cast<const void*>(block), sizeof(SpuState)), 0);
}

// A load masks the ring positions, the addresses (the interrupt address among them) and the pitch fraction,
// clears an interrupt flag whose SPUCNT bit is clear, and resets a clock outside 1..768; every other field
// the refusals leave, the envelope parameters and the decoder's header fields included, is taken as stored,
// and the core runs on with it: a filter index past the table or a rate past seven bits reaches no further
// than the table and no shift past its operand's width (the sanitizers watch).
TEST_F(SpuState_, LoadRepairsTheListedRangesAndKeepsTheRestAsStored) {
    struct Case {
        const char* entry;
        uint32_t stored;
        uint32_t loaded;
    };
    const Case cases[] = {
        {"clock_divider", 0, 768},
        {"clock_divider", static_cast<uint32_t>(-5), 768},
        {"clock_divider", 100000, 768},
        {"clock_divider", 1, 1},
        {"Voices[3].CurAddr", 0x7FFFF, 0x3FFFF},
        {"Voices[3].StartAddr", 0xFFFC1000, 0x1000},
        {"Voices[3].LoopAddr", 0x40008, 8},
        {"Voices[3].DecodeReadPos", 0x12345, 0x05},
        {"Voices[3].DecodeWritePos", 0x3C, 0x1C},
        {"RWAddr", 0x7FFFF, 0x3FFFF},
        {"CWA", 0x1234, 0x034},
        {"ReverbWA", 0xFFFFFFFF, 0x3FFFF},
        {"RvbResPos", 0xFFFF, 0x3F},
        {"ReverbCur", 0xFFFFFFFF, 0x3FFFF},
        {"Voices[3].DecodeWeight", 0xFF, 0xFF},
        {"Voices[5].DecodeWeight", 0xFF, 0xFF},
        {"Voices[5].ADSR.AttackRate", 1000, 1000},
        {"Voices[5].ADSR.AttackRate", 0x80000000, 0x80000000},
        {"Voices[3].ADSR.Phase", 0xFFFFFFFF, 0xFFFFFFFF},
        {"Voices[3].ADSR.AttackRate", 0xFFFFFFFF, 0xFFFFFFFF},
        {"Voices[3].ADSR.SustainLevel", 0x80000000, 0x80000000},
        {"Voices[3].ADSR.ReleaseRate", 3, 3},
        {"Voices[3].DecodePlayDelay", 3, 3},
        {"IRQAddr", 0xFFFFFFFF, 0x3FFFF},
    };
    makeBusy();
    Stream saved;
    ASSERT_EQ(SPU_StateAction(&saved.s, 0), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.entry << " stored as " << c.stored);
        std::vector<uint8_t> bytes = saved.bytes();
        patchCoreStream(bytes, c.entry, c.stored);
        ASSERT_FALSE(HasFailure());
        StateStream in = saved.reader(bytes);
        ASSERT_EQ(SPU_StateAction(&in, 1), 1);

        // The field as the block holds it now, read back through a second save.
        Stream again;
        ASSERT_EQ(SPU_StateAction(&again.s, 0), 1);
        EXPECT_EQ(storedInCoreStream(again.bytes(), c.entry), c.loaded);
        steps(16);
    }
}

// A refused load (a stream cut anywhere, or none) copies no stored field; as after every load not refused for
// a value, the ranges are repaired, so a field out of range comes back in range, and the line is restated
// once at the block's own level.
TEST_F(SpuState_, RefusedLoadCopiesNothingYetRepairsAndRestatesTheLine) {
    makeBusy();
    Stream saved;
    ASSERT_EQ(SPU_StateAction(&saved.s, 0), 1);
    const std::vector<uint8_t> bytes = saved.bytes();
    steps(50); // the block no longer holds what the stream does
    block->IRQAsserted = true;
    StateStream none{nullptr, 0, 0, 0, 0};
    const size_t cuts[] = {0, 3, 200, bytes.size() / 2, bytes.size() - 1};
    for (size_t i = 0; i <= std::size(cuts); ++i) {
        const bool noStream = i == std::size(cuts);
        SCOPED_TRACE(noStream ? std::string("no stream") : "cut at " + std::to_string(cuts[i]));
        block->Voices[23].DecodeWritePos = 0x77;
        block->clock_divider = -1;
        std::vector<uint8_t> expected(sizeof(SpuState));
        {
            SpuState* repaired = SPU_NewState();
            ASSERT_NE(repaired, nullptr);
            std::memcpy(static_cast<void*>(repaired), static_cast<const void*>(block), sizeof(SpuState));
            repaired->Voices[23].DecodeWritePos = 0x17;
            repaired->clock_divider = 768;
            std::memcpy(expected.data(), static_cast<const void*>(repaired), sizeof(SpuState));
            SPU_FreeState(repaired);
        }
        const auto cut = static_cast<std::ptrdiff_t>(noStream ? 0 : cuts[i]);
        std::vector<uint8_t> shorter(bytes.begin(), bytes.begin() + cut);
        StateStream in = noStream ? none : saved.reader(shorter);
        machine().irqCalls.clear();
        EXPECT_EQ(SPU_StateAction(&in, 1), 0);
        EXPECT_EQ(std::memcmp(expected.data(), static_cast<const void*>(block), sizeof(SpuState)), 0);
        EXPECT_EQ(block->Voices[23].DecodeWritePos, 0x17u);
        EXPECT_EQ(block->clock_divider, 768);
        ASSERT_EQ(machine().irqCalls.size(), 1u);
        EXPECT_EQ(machine().irqCalls[0], std::make_pair(9, true));
    }
}

// Loads streams whose entries hold random bytes, then runs the core: no index, shift or address from the
// stream may reach past a table or sound RAM, nor any rate or level overflow (the sanitizers watch), and
// the repaired ring positions, clock, reverb and capture positions and the voices', transfer and reverb
// addresses are in range.
TEST_F(SpuState_, FuzzedLoadsKeepEveryFieldInRange) {
    makeBusy();
    Stream saved;
    ASSERT_EQ(SPU_StateAction(&saved.s, 0), 1);
    const auto entries = coreStreamEntries(saved.bytes());
    const std::vector<uint8_t> original = saved.bytes();
    const int64_t iterations = fuzzIterations();
    std::vector<uint8_t> bytes;
    for (int64_t seed = 1; seed <= iterations; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        std::mt19937 rng(static_cast<uint32_t>(seed));
        bytes = original;
        const int mutations = 1 + static_cast<int>(rng() % 64);
        for (int m = 0; m < mutations; ++m) {
            const auto& e = entries[rng() % (entries.size() - 1)]; // sound RAM is any value anyway
            for (uint32_t i = 0; i < e.size; ++i)
                bytes[e.offset + i] = static_cast<uint8_t>(rng());
        }
        if (rng() % 8 == 0) bytes.resize(rng() % bytes.size());
        StateStream in = saved.reader(bytes);
        SPU_StateAction(&in, 1);
        for (const SpuVoice& v : block->Voices) {
            ASSERT_LE(v.DecodeReadPos, 31u);
            ASSERT_LE(v.DecodeWritePos, 31u);
            ASSERT_LE(v.CurAddr | v.LoopAddr | v.StartAddr, 0x3FFFFu);
        }
        ASSERT_GE(block->clock_divider, 1);
        ASSERT_LE(block->clock_divider, 768);
        ASSERT_LE(block->RvbResPos, 63u);
        ASSERT_LE(block->ReverbCur | block->ReverbWA | block->RWAddr, 0x3FFFFu);
        ASSERT_LE(block->CWA, 0x1FFu);
        block->OutputCount = 0;
        steps(40);
        for (int i = 0; i < 4; ++i) {
            write(static_cast<uint32_t>(rng() % 0x400) & ~1u, static_cast<uint16_t>(rng()));
            read(static_cast<uint32_t>(rng() % 0x400));
        }
        SPU_WriteDMA(static_cast<uint32_t>(rng()));
        steps(8);
    }
}

// Voice 3 plays a one-shot block (its own loop start, the end flag without repeat) at 0x1000, with the
// interrupt address inside it at 0x1004; the state is taken two steps after the key-on, the voice still in
// its delay.
constexpr uint32_t kPlayer = 3;

void keyOnOneShot() {
    std::array<uint8_t, 28> nibbles{};
    for (size_t i = 0; i < 28; ++i)
        nibbles[i] = static_cast<uint8_t>((i * 3 + 1) & 0xF);
    SpuFixture::poke(0x1000, adpcmBlock(4, 1, kLoopStart | kEnd, nibbles));
    SpuFixture::write(0x1A4,
                      0x1004 / 4); // before the interrupt is enabled, which checks the transfer address
    SpuFixture::write(0x1AA, 0xC040);
    SpuFixture::voiceWrite(kPlayer, 0x0, 0x3FFF);
    SpuFixture::voiceWrite(kPlayer, 0x2, 0x3FFF);
    SpuFixture::voiceWrite(kPlayer, 0x4, 0x1000);
    SpuFixture::voiceWrite(kPlayer, 0x6, 0x1000 / 4);
    SpuFixture::voiceWrite(kPlayer, 0x8, 0x00FF);
    SpuFixture::keyOn(1u << kPlayer);
    SpuFixture::steps(2);
}

// What the block did when run on as a game runs it after a load: SPUCNT's interrupt bit set again (a write
// that arms the interrupt), then 200 sample steps.
struct RunOn {
    bool endFlag; // the player's ENDX bit
    bool rise;    // the line rose from the level the load restated, at call `from` of the double
};

RunOn runOn(size_t from) {
    SpuFixture::write(0x1AA, static_cast<uint16_t>(SpuFixture::read(0x1AA) | 0x40));
    SpuFixture::steps(200);
    const auto& calls = machine().irqCalls;
    RunOn r{(SpuFixture::read(0x19C) >> kPlayer & 1) != 0, false};
    if (from >= calls.size()) {
        ADD_FAILURE() << "the load restated no line";
        return r;
    }
    bool level = calls[from].second;
    for (size_t i = from + 1; i < calls.size(); ++i) {
        r.rise = r.rise || (calls[i].second && !level);
        level = calls[i].second;
    }
    return r;
}

// What the current block saves loads into a fresh block, which saves the same bytes; the current block stays
// current.
void savesAndLoadsAgain() {
    SpuState* current = spu_cur;
    Stream saved;
    ASSERT_EQ(SPU_StateAction(&saved.s, 0), 1);
    SpuState* fresh = SPU_NewState();
    ASSERT_NE(fresh, nullptr);
    SPU_BindState(fresh);
    StateStream in = saved.reader();
    EXPECT_EQ(SPU_StateAction(&in, 1), 1) << SPU_StateRefusal();
    Stream again;
    EXPECT_EQ(SPU_StateAction(&again.s, 0), 1);
    EXPECT_EQ(again.bytes(), saved.bytes());
    SPU_BindState(current);
    SPU_FreeState(fresh);
}

// A voice holding more decoded samples than its ring, or a longer delay than a key-on gives, is refused with
// the block left byte for byte as it was; at the limits the state loads. Either way the voice plays its block
// to the end flag and the interrupt inside it, and what the block then saves loads again.
TEST_F(SpuState_, ALoadRefusesAVoiceNoConsoleHolds) {
    keyOnOneShot();
    Stream base;
    ASSERT_EQ(SPU_StateAction(&base.s, 0), 1);
    struct Case {
        const char* entry;
        uint32_t stored;
        const char* refusal; // null: the state loads
    };
    const Case cases[] = {
        {"Voices[3].DecodeAvail", 32, nullptr},
        {"Voices[3].DecodeAvail", 33, "Voices[3].DecodeAvail 33, above 32"},
        {"Voices[3].DecodeAvail", 0x80000000, "Voices[3].DecodeAvail 2147483648, above 32"},
        {"Voices[23].DecodeAvail", 33, "Voices[23].DecodeAvail 33, above 32"},
        {"Voices[3].DecodePlayDelay", 4, nullptr},
        {"Voices[3].DecodePlayDelay", 5, "Voices[3].DecodePlayDelay 5, above 4"},
        {"Voices[3].DecodePlayDelay", 0xFFFFFFFF, "Voices[3].DecodePlayDelay 4294967295, above 4"},
        {"Voices[0].DecodePlayDelay", 5, "Voices[0].DecodePlayDelay 5, above 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.entry << " stored as " << c.stored);
        // The target plays the same block, loaded from the state as it was taken.
        SpuState* target = SPU_NewState();
        ASSERT_NE(target, nullptr);
        SPU_BindState(target);
        StateStream plain = base.reader();
        ASSERT_EQ(SPU_StateAction(&plain, 1), 1);
        std::vector<uint8_t> image(sizeof(SpuState));
        std::memcpy(image.data(), static_cast<const void*>(target), sizeof(SpuState));

        std::vector<uint8_t> bytes = base.bytes();
        patchCoreStream(bytes, c.entry, c.stored);
        const size_t from = machine().irqCalls.size();
        StateStream in = base.reader(bytes);
        if (c.refusal == nullptr) {
            EXPECT_EQ(SPU_StateAction(&in, 1), 1);
            EXPECT_STREQ(SPU_StateRefusal(), "");
        } else {
            EXPECT_EQ(SPU_StateAction(&in, 1), 0);
            EXPECT_STREQ(SPU_StateRefusal(), c.refusal);
            EXPECT_EQ(std::memcmp(image.data(), static_cast<const void*>(target), sizeof(SpuState)), 0)
                << "the refused load changed the block";
        }
        const RunOn r = runOn(from);
        EXPECT_TRUE(r.endFlag) << "the voice never reached its end flag";
        EXPECT_TRUE(r.rise) << "the interrupt never came";
        savesAndLoadsAgain();
        SPU_BindState(block);
        SPU_FreeState(target);
    }
}

// A load holds three fields to what the console's registers hold: the pitch position to its 12-bit fraction,
// the interrupt address to the 18 bits a register write gives it, and the interrupt flag clear while SPUCNT's
// interrupt bit is. The voice then plays to its end flag, the interrupt comes as an edge when the game arms
// it (not while the line is already high, nor at an address the voice never reads), and what the block
// saves loads again.
TEST_F(SpuState_, ALoadHoldsWhatTheConsolesRegistersHold) {
    keyOnOneShot();
    Stream base;
    ASSERT_EQ(SPU_StateAction(&base.s, 0), 1);
    struct Field {
        const char* entry;
        uint32_t value;
    };
    struct Case {
        const char* what;
        std::vector<Field> stored;
        const char* entry;
        uint32_t loaded;
        bool rise;
    };
    const Case cases[] = {
        {"a pitch position past its fraction",
         {{"Voices[3].CurPhase", 0x7FFFF123}},
         "Voices[3].CurPhase",
         0x123,
         true},
        {"a pitch position within its fraction",
         {{"Voices[3].CurPhase", 0xFFF}},
         "Voices[3].CurPhase",
         0xFFF,
         true},
        {"an interrupt address past sound RAM", {{"IRQAddr", 0x41004}}, "IRQAddr", 0x1004, true},
        {"an interrupt address of all ones", {{"IRQAddr", 0xFFFFFFFF}}, "IRQAddr", 0x3FFFF, false},
        {"a raised flag with the interrupt bit clear",
         {{"SPUControl", 0xC000}, {"IRQAsserted", 1}},
         "IRQAsserted",
         0,
         true},
        {"a raised flag with the interrupt bit set", {{"IRQAsserted", 1}}, "IRQAsserted", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SPU_Power();
        std::vector<uint8_t> bytes = base.bytes();
        for (const Field& f : c.stored)
            patchCoreStream(bytes, f.entry, f.value);
        const size_t from = machine().irqCalls.size();
        StateStream in = base.reader(bytes);
        ASSERT_EQ(SPU_StateAction(&in, 1), 1) << SPU_StateRefusal();

        Stream again;
        ASSERT_EQ(SPU_StateAction(&again.s, 0), 1);
        EXPECT_EQ(storedInCoreStream(again.bytes(), c.entry), c.loaded);

        const RunOn r = runOn(from);
        EXPECT_TRUE(r.endFlag) << "the voice never reached its end flag";
        EXPECT_EQ(r.rise, c.rise);
        savesAndLoadsAgain();
    }
}

} // namespace
