// The MDEC core's saved state: the entry list, a round trip that continues a decode exactly, what a load
// reduces and what it keeps as stored, and a fuzz of the load after which the decoder stays inside its arrays.
#include "mdec_test_support.h"

#include "emucore/state/emuss.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace mdec_test;

struct Stored {
    std::string name;
    uint32_t data; // offset of the entry's bytes in the stream
    uint32_t size;
};

std::vector<Stored> storedEntries(const std::vector<uint8_t>& b) {
    std::vector<Stored> out;
    uint32_t length = 0;
    std::memcpy(&length, b.data() + 32, 4);
    uint32_t at = 36;
    while (at < 36 + length) {
        const uint8_t n = b[at];
        Stored e;
        e.name.assign(reinterpret_cast<const char*>(b.data() + at + 1), n);
        std::memcpy(&e.size, b.data() + at + 1 + n, 4);
        e.data = at + 5 + n;
        out.push_back(e);
        at = e.data + e.size;
    }
    return out;
}

std::vector<uint8_t> save() {
    StateStream s{};
    EXPECT_EQ(MDEC_StateAction(&s, 0), 1);
    std::vector<uint8_t> bytes(s.data, s.data + s.length);
    std::free(s.data);
    return bytes;
}

int load(std::vector<uint8_t>& bytes) {
    StateStream s{bytes.data(), 0, static_cast<uint32_t>(bytes.size()), 0, 0};
    return MDEC_StateAction(&s, 1);
}

class MdecState_ : public MdecFixture {
protected:
    // A colour decode stopped halfway through its words, output waiting in the FIFO.
    std::vector<uint32_t> busy() {
        const QuantTable q = flatTable(2);
        loadTables(q, q);
        Macroblock mb;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                mb.y[y][x] = (x * 13 + y * 7) % 200 - 100;
        const auto words = packWords(encodeMacroblock(mb, 2, q, q, true));
        MDEC_Write(0, kData, 0x38000000 | static_cast<uint32_t>(words.size()));
        MDEC_Run(1 << 20);
        for (std::size_t i = 0; i < words.size() / 2; ++i) {
            MDEC_Write(0, kData, words[i]);
            MDEC_Run(1 << 20);
        }
        return {words.begin() + static_cast<std::ptrdiff_t>(words.size() / 2), words.end()};
    }
    static std::vector<uint32_t> finish(const std::vector<uint32_t>& rest) {
        std::vector<uint32_t> out;
        for (uint32_t w : rest) {
            while ((status() & 0x80000000u) == 0)
                out.push_back(MDEC_Read(0, kData));
            MDEC_Write(0, kData, w);
            MDEC_Run(1 << 20);
        }
        while ((status() & 0x80000000u) == 0)
            out.push_back(MDEC_Read(0, kData));
        return out;
    }
};

TEST_F(MdecState_, EntryListAndRoundTrip) {
    const auto rest = busy();
    auto bytes = save();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data())), "MDEC");
    const auto entries = storedEntries(bytes);
    ASSERT_EQ(entries.size(), 33u);
    EXPECT_EQ(entries[2].name, "&(mdec_cur->InFIFO).data[0]");
    EXPECT_EQ(entries[2].size, 128u);
    EXPECT_EQ(entries[15].name, "InCommand");
    EXPECT_EQ(entries[24].name, "&PixelBuffer.pix32[0]");
    EXPECT_EQ(entries[24].size, 192u);
    EXPECT_EQ(entries[30].name, "RAMOffsetWWS");
    EXPECT_EQ(entries[31].name, "CpuFed");
    EXPECT_EQ(entries[31].size, 1u);
    EXPECT_EQ(entries[32].name, "PaceTimestamp");
    EXPECT_EQ(entries[32].size, 4u);

    const auto expected = finish(rest);
    MdecState* other = MDEC_NewState();
    MDEC_BindState(other);
    ASSERT_EQ(load(bytes), 1);
    EXPECT_EQ(finish(rest), expected) << "a loaded state continues the decode exactly";
    MDEC_BindState(block);
    MDEC_FreeState(other);
}

// A state saved while a CPU-fed block waits for its decode time loads into a block that shows the pixels at
// the same clock, neither earlier nor later.
TEST_F(MdecState_, APacedBlockKeepsItsDecodeTimeAcrossALoad) {
    MDEC_WritePaced(100, kData, 0x28000001);
    MDEC_WritePaced(101, kData, 0xFE000000);
    ASSERT_NE(MDEC_ReadPaced(300, kStatus) & 0x80000000u, 0u);
    auto bytes = save();
    MdecState* other = MDEC_NewState();
    MDEC_BindState(other);
    ASSERT_EQ(load(bytes), 1);
    EXPECT_NE(MDEC_ReadPaced(612, kStatus) & 0x80000000u, 0u) << "still decoding";
    EXPECT_EQ(MDEC_ReadPaced(613, kStatus) & 0x80000000u, 0u) << "512 clocks after the block's word";
    MDEC_BindState(block);
    MDEC_FreeState(other);
}

// A load reduces the FIFOs' positions and counts and the pixel count to their ranges, and brings back the
// two fields whose stored values would take the decoder out of its arrays (the block selector, the DMA-out
// words per row); every other field loads as stored, and the decode goes on from it inside its tables (the
// sanitizers watch: a budget at the bottom of its range and a matrix or coefficients whose sums pass 32 bits
// among them).
TEST_F(MdecState_, ALoadReducesOnlyWhatTheDecoderHasNoPlaceFor) {
    const auto rest = busy();
    const auto original = save();
    const auto entries = storedEntries(original);
    const auto find = [&](const char* name) -> const Stored& {
        for (const auto& e : entries)
            if (e.name == name) return e;
        ADD_FAILURE() << "no entry " << name;
        return entries.front();
    };
    struct Field {
        const char* name;
        uint32_t value; // repeated over the whole entry, in its byte width
    };
    const struct {
        const char* name;
        uint32_t stored; // repeated over the whole entry, in its byte width
        uint32_t loaded; // the entry's first four bytes (or fewer) after the load
        std::vector<Field> alongside;
    } cases[] = {
        {"(mdec_cur->InFIFO).in_count", 40, 7, {}},
        {"(mdec_cur->InFIFO).write_pos", 33, 1, {}},
        {"(mdec_cur->OutFIFO).read_pos", 0xFFFFFFFF, 31, {}},
        {"(mdec_cur->OutFIFO).in_count", 32, 32, {}},
        {"PixelBufferCount32", 100, 100 % 49, {}},
        {"DecodeWB", 9, 3, {}},
        {"RAMOffsetWWS", 200, 0, {}},
        {"RAMOffsetWWS", 6, 6, {}},
        {"PixelBufferReadOffset", 1000, 1000, {}},
        {"CoeffIndex", 70000, 70000, {}},
        {"CoeffIndex", 64, 64, {}},
        {"QMIndex", 4000, 4000, {}},
        {"IDCTMIndex", 65, 65, {}},
        {"MDRPhase", 5, 5, {}},
        {"QScale", 0xFF, 0xFF, {}},
        // A command word waits in the input FIFO with the budget at its lowest.
        {"ClockCounter", 0x80000000, 0x80000000, {{"MDRPhase", 0}, {"(mdec_cur->InFIFO).in_count", 1}}},
        // The block's last coefficient is next: the transform then runs on the stored ones.
        {"&IDCTMatrix[0]", 0x7FFF7FFF, 0x7FFF7FFF, {{"&Coeff[0]", 0x7FFF7FFF}, {"CoeffIndex", 63}}},
        {"&Coeff[0]", 0x80008000, 0x80008000, {{"&IDCTMatrix[0]", 0x80008000}, {"CoeffIndex", 63}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " stored as " << c.stored);
        MDEC_BindState(block);
        MDEC_Power();
        auto bytes = original;
        const auto put = [&](const Stored& e, uint32_t value) {
            const uint32_t width = std::min<uint32_t>(e.size, 4);
            for (uint32_t at = 0; at < e.size; at += width)
                std::memcpy(bytes.data() + e.data + at, &value, width);
        };
        for (const Field& f : c.alongside)
            put(find(f.name), f.value);
        const Stored& e = find(c.name);
        const uint32_t width = std::min<uint32_t>(e.size, 4);
        put(e, c.stored);
        ASSERT_EQ(load(bytes), 1);
        const auto again = save();
        uint32_t loaded = 0;
        std::memcpy(&loaded, again.data() + e.data, width);
        EXPECT_EQ(loaded, c.loaded);
        finish(rest);
        MDEC_Run(1 << 20);
        EXPECT_LE(block->PixelBufferCount32, 48u);
        EXPECT_LT(block->DecodeWB, 6u);
    }
}

// A budget loaded at its lowest stays there as clocks are taken from it: the command waiting in the input FIFO
// is taken up and waits for its clocks. Taken in wrapping arithmetic, the budget would jump to its top and the
// decoder would run the queued command at once. (The decoder is run directly: a status read would give the
// waiting command its clocks, as it does for a CPU-fed decoder.)
TEST_F(MdecState_, ABudgetLoadedAtItsLowestDoesNotWrap) {
    MDEC_Power();
    auto bytes = save();
    const auto entries = storedEntries(bytes);
    const auto put = [&](const char* name, uint32_t value) {
        for (const auto& e : entries)
            if (e.name == name) {
                std::memcpy(bytes.data() + e.data, &value, std::min<uint32_t>(e.size, 4));
                return;
            }
        ADD_FAILURE() << "no entry " << name;
    };
    put("&(mdec_cur->InFIFO).data[0]", 0x60000000); // set the transform matrix: 32 words follow
    put("(mdec_cur->InFIFO).write_pos", 1);
    put("(mdec_cur->InFIFO).in_count", 1);
    put("ClockCounter", 0x80000000);
    ASSERT_EQ(load(bytes), 1);
    for (int32_t clocks : {0, 0, 1000}) {
        SCOPED_TRACE(testing::Message() << "run of " << clocks);
        MDEC_Run(clocks);
        EXPECT_LT(block->ClockCounter, INT32_MIN + 1001) << "the budget wrapped";
        EXPECT_EQ(block->MDRPhase, 2u) << "the command started";
        EXPECT_EQ(block->Command, 0x60000000u);
        EXPECT_TRUE(block->InCommand);
    }
}

int64_t fuzzIterations() {
    const char* text = std::getenv("ZENTRIX_MDEC_FUZZ_ITERATIONS");
    return text != nullptr ? std::strtoll(text, nullptr, 10) : 200;
}

TEST_F(MdecState_, FuzzedLoadsKeepTheDecoderInsideItsArrays) {
    const auto rest = busy();
    const auto original = save();
    const auto entries = storedEntries(original);
    const int64_t iterations = fuzzIterations();
    for (int64_t seed = 1; seed <= iterations; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        std::mt19937 rng(static_cast<uint32_t>(seed));
        auto bytes = original;
        const int mutations = 1 + static_cast<int>(rng() % 12);
        for (int m = 0; m < mutations; ++m) {
            const auto& e = entries[rng() % entries.size()];
            for (uint32_t i = 0; i < e.size; ++i)
                bytes[e.data + i] = static_cast<uint8_t>(rng());
        }
        if (rng() % 8 == 0) bytes.resize(rng() % bytes.size());
        load(bytes);
        ASSERT_LT(block->InFIFO.read_pos | block->InFIFO.write_pos, 32u);
        ASSERT_LE(block->InFIFO.in_count, 32u);
        ASSERT_LT(block->OutFIFO.read_pos | block->OutFIFO.write_pos, 32u);
        ASSERT_LE(block->OutFIFO.in_count, 32u);
        ASSERT_LE(block->PixelBufferCount32, 48u);
        ASSERT_LT(block->DecodeWB, 6u);
        ASSERT_TRUE(block->RAMOffsetWWS == 0 || block->RAMOffsetWWS == 4 || block->RAMOffsetWWS == 6);
        // Whatever was loaded, the decoder keeps working inside its tables (the sanitizers watch).
        MDEC_Write(0, kStatus, 0x60000000 | (rng() % 2) << 31);
        for (int i = 0; i < 64; ++i) {
            MDEC_Write(0, kData, rng());
            MDEC_Run(static_cast<int32_t>(rng() % 4096));
            uint32_t offset = 0;
            MDEC_DMARead(&offset);
            MDEC_Read(0, kData);
        }
        MDEC_Power();
    }
    (void)rest;
}

} // namespace
