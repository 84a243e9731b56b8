// The MDEC core's saved state: the entry list, a round trip that continues a decode exactly, the repairs
// after a load, and a fuzz of the load that keeps every index within its table.
#include "mdec_test_support.h"

#include "emucore/state/emuss.h"

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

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

TEST_F(MdecState_, LoadRepairsIndexFields) {
    busy();
    auto bytes = save();
    const auto entries = storedEntries(bytes);
    auto put = [&](const char* name, uint32_t v) {
        for (const auto& e : entries)
            if (e.name == name) std::memcpy(bytes.data() + e.data, &v, e.size);
    };
    put("(mdec_cur->InFIFO).in_count", 40);
    put("(mdec_cur->OutFIFO).read_pos", 0xFFFFFFFF);
    put("PixelBufferCount32", 100);
    put("PixelBufferReadOffset", 1000);
    put("CoeffIndex", 70000);
    put("DecodeWB", 9);
    put("QMIndex", 4000);
    put("IDCTMIndex", 65);
    put("MDRPhase", 5);
    put("RAMOffsetWWS", 200);
    ASSERT_EQ(load(bytes), 1);
    EXPECT_EQ(block->InFIFO.in_count, 7u);
    EXPECT_EQ(block->OutFIFO.read_pos, 31u);
    EXPECT_EQ(block->PixelBufferCount32, 100u % 49);
    EXPECT_LE(block->PixelBufferReadOffset, block->PixelBufferCount32);
    EXPECT_LT(block->CoeffIndex, 64u);
    EXPECT_LT(block->DecodeWB, 6u);
    EXPECT_LT(block->QMIndex, 128u);
    EXPECT_EQ(block->IDCTMIndex, 1u);
    EXPECT_EQ(block->MDRPhase, 0u);
    EXPECT_EQ(block->RAMOffsetWWS, 0u);
}

int64_t fuzzIterations() {
    const char* text = std::getenv("ZENTRIX_MDEC_FUZZ_ITERATIONS");
    return text != nullptr ? std::strtoll(text, nullptr, 10) : 200;
}

TEST_F(MdecState_, FuzzedLoadsKeepEveryIndexInRange) {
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
        ASSERT_LE(block->PixelBufferReadOffset, block->PixelBufferCount32);
        ASSERT_LT(block->CoeffIndex, 64u);
        ASSERT_LT(block->DecodeWB, 6u);
        ASSERT_LT(block->QMIndex, 128u);
        ASSERT_LT(block->IDCTMIndex, 64u);
        ASSERT_EQ(block->MDRPhase % 2, 0u);
        ASSERT_LE(block->MDRPhase, 12u);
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
