// The whole-stream form over the SPU and MDEC cores' default blocks, and the dataOnly argument of their
// state actions reaching the walk unchanged. The walk is wrapped at link time (see CMakeLists.txt) so that
// the test sees each call's arguments.
#include "emucore/psx/mdec/mdec.h"
#include "emucore/psx/spu/spu.h"
#include "emucore/state/emuss.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// The walk's C++ name, wrapped by the linker.
extern "C" int __real__Z17EMUSS_StateActionP11StateStreamiiP10StateEntryPKc(StateStream*, int, int, StateEntry*,
                                                                           const char*);

// The SPU's interrupt line, which its state load re-asserts; nothing listens here.
extern "C" void IRQ_Assert(int, bool) {}

namespace {

struct WalkCall {
    std::string name;
    int load = 0;
    int dataOnly = 0;
};
std::vector<WalkCall> g_calls;

} // namespace

extern "C" int __wrap__Z17EMUSS_StateActionP11StateStreamiiP10StateEntryPKc(StateStream* stream, int load,
                                                                           int dataOnly, StateEntry* table,
                                                                           const char* name) {
    g_calls.push_back({name, load, dataOnly});
    return __real__Z17EMUSS_StateActionP11StateStreamiiP10StateEntryPKc(stream, load, dataOnly, table, name);
}

namespace {

struct OwnedStream {
    StateStream s{};
    ~OwnedStream() { std::free(s.data); }
    std::vector<uint8_t> bytes() const { return {s.data, s.data + s.length}; }
};

uint32_t u32At(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

class WholeStream : public ::testing::Test {
protected:
    void SetUp() override {
        SPU_BindState(nullptr);
        SPU_Power();
        MDEC_BindState(nullptr);
        MDEC_Power();
        g_calls.clear();
    }
};

// The header's end field and the position the save leaves are the header's own: a save into a stream that
// already holds a chunk writes into the header it appended, never over the chunk before it (whose name field
// covers the stream's byte 20), and the whole-stream load reads it back from there.
TEST_F(WholeStream, SaveWritesTheHeaderAndBothChunks) {
    uint32_t word = 0x600DF00D;
    StateEntry before[] = {{&word, 4, kStateFlagScalar, "word"}, {nullptr, 0, 0, nullptr}};
    for (const bool afterAChunk : {false, true}) {
        SCOPED_TRACE(afterAChunk ? "after another chunk" : "at the start of the stream");
        OwnedStream out;
        if (afterAChunk) {
            ASSERT_EQ(EMUSS_StateAction(&out.s, 0, 0, before, "EARLIER"), 1);
        }
        const std::vector<uint8_t> earlier = out.bytes();
        const size_t at = earlier.size();
        ASSERT_EQ(EMUSS_SaveSM(&out.s), 1);
        const std::vector<uint8_t> b = out.bytes();
        ASSERT_GT(b.size(), at + 32u + 36u);
        EXPECT_TRUE(std::equal(earlier.begin(), earlier.end(), b.begin())) << "the chunk before is kept";
        EXPECT_EQ(std::memcmp(b.data() + at, "EMUCSVST", 8), 0);
        for (size_t i = 8; i < 20; ++i)
            EXPECT_EQ(b[at + i], 0) << i;
        EXPECT_EQ(u32At(b, at + 20), b.size()) << "the end of the last chunk";
        for (size_t i = 24; i < 32; ++i)
            EXPECT_EQ(b[at + i], 0) << i;
        EXPECT_EQ(out.s.position, at + 24u);
        EXPECT_EQ(std::memcmp(b.data() + at + 32, "SPU\0", 4), 0);
        const size_t mdecAt = at + 32 + 36 + u32At(b, at + 32 + 32);
        ASSERT_LT(mdecAt + 36, b.size());
        EXPECT_EQ(std::memcmp(b.data() + mdecAt, "MDEC\0", 5), 0);
        EXPECT_EQ(mdecAt + 36 + u32At(b, mdecAt + 32), b.size());

        std::vector<uint8_t> bytes = b;
        StateStream in{bytes.data(), static_cast<uint32_t>(at), static_cast<uint32_t>(bytes.size()), 0, 0};
        EXPECT_EQ(EMUSS_LoadSM(&in), 1);
    }
}

TEST_F(WholeStream, LoadTakesEitherMagicAndNothingElse) {
    OwnedStream out;
    ASSERT_EQ(EMUSS_SaveSM(&out.s), 1);
    const std::vector<uint8_t> saved = out.bytes();
    std::vector<uint8_t> longMagic = saved;
    std::memcpy(longMagic.data(), "EMUCORESAVESTATE", 16);
    std::vector<uint8_t> wrong = saved;
    wrong[7] = 'X';
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        int expected;
    } cases[] = {
        {"EMUCSVST", saved, 1},
        {"EMUCORESAVESTATE", longMagic, 1},
        {"another magic", wrong, 0},
        {"31 bytes", std::vector<uint8_t>(saved.begin(), saved.begin() + 31), 0},
        {"header only", std::vector<uint8_t>(saved.begin(), saved.begin() + 32), 0},
    };
    for (auto c : cases) {
        StateStream in{c.bytes.data(), 0, static_cast<uint32_t>(c.bytes.size()), 0, 0};
        EXPECT_EQ(EMUSS_LoadSM(&in), c.expected) << c.what;
    }
}

TEST_F(WholeStream, DataOnlyReachesTheWalkThroughBothStateActions) {
    OwnedStream out;
    ASSERT_EQ(SPU_StateAction(&out.s, 0, 1), 1);
    ASSERT_EQ(MDEC_StateAction(&out.s, 0, 1), 1);
    std::vector<uint8_t> bytes = out.bytes();
    StateStream in{bytes.data(), 0, static_cast<uint32_t>(bytes.size()), 0, 0};
    ASSERT_EQ(StateAction(&in, 1, 1), 1);
    ASSERT_EQ(SPU_StateAction(&in, 1), 1) << "the two-argument form still works";
    ASSERT_EQ(g_calls.size(), 5u);
    const WalkCall expected[] = {{"SPU", 0, 1}, {"MDEC", 0, 1}, {"SPU", 1, 1}, {"MDEC", 1, 1}, {"SPU", 1, 0}};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(g_calls[i].name, expected[i].name) << i;
        EXPECT_EQ(g_calls[i].load, expected[i].load) << i;
        EXPECT_EQ(g_calls[i].dataOnly, expected[i].dataOnly) << i;
    }
}

} // namespace
