// The device cores' state walk: chunk format, load by name, skipping, failures and buffer growth.
#include "emucore/state/emuss.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A written stream that frees its buffer.
struct OwnedStream {
    StateStream s{};
    ~OwnedStream() { std::free(s.data); }
    std::vector<uint8_t> bytes() const { return {s.data, s.data + s.length}; }
};

StateStream reader(std::vector<uint8_t>& bytes) {
    return StateStream{bytes.data(), 0, static_cast<uint32_t>(bytes.size()), 0, 0};
}

struct Sample {
    uint32_t word = 0;
    uint16_t halves[4] = {};
    uint8_t raw[3] = {};
    uint8_t flags[2] = {};
};

// A table over `v`: a word, 16-bit elements, raw bytes and two bools.
struct SampleTable {
    StateEntry entries[5];
    explicit SampleTable(Sample& v)
        : entries{{&v.word, 4, kStateFlagScalar, "word"},
                  {v.halves, 8, kStateFlag16, "halves"},
                  {v.raw, 3, 0, "raw"},
                  {v.flags, 2, kStateFlagScalar | kStateFlagBool, "flags"},
                  {nullptr, 0, 0, nullptr}} {}
};

Sample filled() {
    Sample v;
    v.word = 0xDEADBEEF;
    for (int i = 0; i < 4; ++i)
        v.halves[i] = static_cast<uint16_t>(0x1111 * (i + 1));
    v.raw[0] = 1, v.raw[1] = 2, v.raw[2] = 3;
    v.flags[0] = 0, v.flags[1] = 1;
    return v;
}

uint32_t u32At(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// Appends one stored entry to raw chunk bytes.
void storeEntry(std::vector<uint8_t>& out, const std::string& name, const std::vector<uint8_t>& data) {
    out.push_back(static_cast<uint8_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    const auto size = static_cast<uint32_t>(data.size());
    const auto* p = reinterpret_cast<const uint8_t*>(&size);
    out.insert(out.end(), p, p + 4);
    out.insert(out.end(), data.begin(), data.end());
}

// A chunk with the given name and payload; `claimed` overrides the stored length.
std::vector<uint8_t> chunk(const std::string& name, const std::vector<uint8_t>& payload,
                           int64_t claimed = -1) {
    std::vector<uint8_t> out(32, 0);
    std::memcpy(out.data(), name.data(), std::min<size_t>(name.size(), 32));
    const uint32_t length =
        claimed < 0 ? static_cast<uint32_t>(payload.size()) : static_cast<uint32_t>(claimed);
    const auto* p = reinterpret_cast<const uint8_t*>(&length);
    out.insert(out.end(), p, p + 4);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

TEST(StateWalk, SavedChunkHasItsNameLengthAndEntriesAndLoadsBack) {
    Sample v = filled();
    v.flags[0] = 7; // stored as 1
    SampleTable t(v);
    OwnedStream out;
    ASSERT_EQ(EMUSS_StateAction(&out.s, 0, 0, t.entries, "MDEC"), 1);
    std::vector<uint8_t> b = out.bytes();
    ASSERT_GE(b.size(), 36u);
    EXPECT_EQ(std::memcmp(b.data(), "MDEC", 4), 0);
    for (int i = 4; i < 32; ++i)
        EXPECT_EQ(b[i], 0) << i;
    EXPECT_EQ(u32At(b, 32), b.size() - 36);
    EXPECT_EQ(b[36], 4); // name length of "word"
    EXPECT_EQ(std::memcmp(&b[37], "word", 4), 0);
    EXPECT_EQ(u32At(b, 41), 4u);
    EXPECT_EQ(u32At(b, 45), 0xDEADBEEFu);
    EXPECT_EQ(b[b.size() - 2], 1) << "a bool is stored as 0 or 1";

    Sample back;
    SampleTable tb(back);
    StateStream in = reader(b);
    ASSERT_EQ(EMUSS_StateAction(&in, 1, 0, tb.entries, "MDEC"), 1);
    EXPECT_EQ(in.position, 0u);
    EXPECT_EQ(back.word, 0xDEADBEEFu);
    EXPECT_EQ(back.halves[3], 0x4444);
    EXPECT_EQ(back.raw[2], 3);
    EXPECT_EQ(back.flags[0], 1);
    EXPECT_EQ(back.flags[1], 1);
}

TEST(StateWalk, ChunksLoadInAnyOrderFromTheSamePosition) {
    Sample a = filled(), b = filled();
    b.word = 0x12345678;
    SampleTable ta(a), tb(b);
    OwnedStream out;
    ASSERT_EQ(EMUSS_StateAction(&out.s, 0, 0, ta.entries, "SPU"), 1);
    ASSERT_EQ(EMUSS_StateAction(&out.s, 0, 0, tb.entries, "MDEC"), 1);
    std::vector<uint8_t> bytes = out.bytes();

    Sample la, lb;
    SampleTable tla(la), tlb(lb);
    StateStream in = reader(bytes);
    ASSERT_EQ(EMUSS_StateAction(&in, 1, 0, tlb.entries, "MDEC"), 1);
    ASSERT_EQ(EMUSS_StateAction(&in, 1, 0, tla.entries, "SPU"), 1);
    EXPECT_EQ(in.position, 0u);
    EXPECT_EQ(la.word, 0xDEADBEEFu);
    EXPECT_EQ(lb.word, 0x12345678u);

    Sample missing;
    SampleTable tm(missing);
    EXPECT_EQ(EMUSS_StateAction(&in, 1, 0, tm.entries, "GPU"), 0);
    EXPECT_EQ(in.position, 0u);
    EXPECT_EQ(missing.word, 0u);
}

TEST(StateWalk, LoadSkipsUnknownAndMismatchedEntriesAndKeepsMissingOnes) {
    std::vector<uint8_t> payload;
    storeEntry(payload, "unknown", {9, 9, 9});
    storeEntry(payload, "halves", {1, 2}); // wrong size: skipped
    storeEntry(payload, "raw", {7, 8, 9});
    storeEntry(payload, "flags", {2, 0}); // bools reduce to 0 or 1
    std::vector<uint8_t> bytes = chunk("X", payload);

    Sample v = filled();
    SampleTable t(v);
    StateStream in = reader(bytes);
    ASSERT_EQ(EMUSS_StateAction(&in, 1, 0, t.entries, "X"), 1);
    EXPECT_EQ(v.word, 0xDEADBEEFu) << "an entry the chunk lacks keeps its value";
    EXPECT_EQ(v.halves[0], 0x1111);
    EXPECT_EQ(v.raw[0], 7);
    EXPECT_EQ(v.flags[0], 1);
    EXPECT_EQ(v.flags[1], 0);
}

TEST(StateWalk, EntriesOutOfTableOrderAreStillFound) {
    std::vector<uint8_t> payload;
    storeEntry(payload, "raw", {4, 5, 6});
    storeEntry(payload, "word", {1, 0, 0, 0});
    std::vector<uint8_t> bytes = chunk("X", payload);
    Sample v;
    SampleTable t(v);
    StateStream in = reader(bytes);
    ASSERT_EQ(EMUSS_StateAction(&in, 1, 0, t.entries, "X"), 1);
    EXPECT_EQ(v.raw[1], 5);
    EXPECT_EQ(v.word, 1u);
}

TEST(StateWalk, RefusedChunksChangeNothingAndKeepThePosition) {
    std::vector<uint8_t> payload;
    storeEntry(payload, "word", {1, 0, 0, 0});
    storeEntry(payload, "raw", {7, 8, 9});
    const std::vector<uint8_t> whole = chunk("X", payload);
    const std::vector<uint8_t> after = chunk("Y", {9, 9, 9, 9, 9, 9, 9, 9});
    auto join = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    std::vector<uint8_t> cut = whole;
    cut.pop_back(); // the last entry's data is cut short by the end of the stream
    std::vector<uint8_t> trailing = payload;
    trailing.push_back(3); // a name length with nothing after it, inside the chunk
    std::vector<uint8_t> head(34, 0);
    head[0] = 'X';

    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"cut short by the stream's end", cut},
        // The stated length ends inside the last entry; its data would come from the next chunk.
        {"an entry crosses the stated length", join(chunk("X", payload, payload.size() - 2), after)},
        {"bytes after the last entry", join(chunk("X", trailing), after)},
        {"a head cut inside its length field", head},
        {"another chunk claims bytes beyond the stream", chunk("Y", {1, 2, 3}, 1000)},
        {"a length running past 32 bits", chunk("X", {}, 0xFFFFFFF0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes = join({0xAA, 0xBB}, c.bytes); // the search starts at 2
        Sample v = filled();
        SampleTable t(v);
        StateStream in = reader(bytes);
        in.position = 2;
        EXPECT_EQ(EMUSS_StateAction(&in, 1, 0, t.entries, "X"), 0);
        EXPECT_EQ(in.position, 2u);
        EXPECT_EQ(v.word, 0xDEADBEEFu);
        EXPECT_EQ(v.raw[0], 1);
    }

    // The same chunk whole, with the next chunk after it, loads.
    std::vector<uint8_t> good = join(whole, after);
    Sample v = filled();
    SampleTable t(v);
    StateStream in = reader(good);
    EXPECT_EQ(EMUSS_StateAction(&in, 1, 0, t.entries, "X"), 1);
    EXPECT_EQ(v.word, 1u);
    EXPECT_EQ(v.raw[0], 7);
}

TEST(StateWalk, EmptyTablesAndEmptyChunks) {
    uint32_t unused = 5;
    StateEntry empty[] = {{&unused, 0, 0, "zero"}, {nullptr, 4, 0, "null"}, {nullptr, 0, 0, nullptr}};
    OwnedStream out;
    EXPECT_EQ(EMUSS_StateAction(&out.s, 0, 0, empty, "E"), 0);
    EXPECT_EQ(out.s.length, 36u);
    EXPECT_EQ(u32At(out.bytes(), 32), 0u);

    std::vector<uint8_t> bytes = chunk("E", {});
    Sample v = filled();
    SampleTable t(v);
    StateStream in = reader(bytes);
    EXPECT_EQ(EMUSS_StateAction(&in, 1, 0, t.entries, "E"), 1);
    EXPECT_EQ(v.word, 0xDEADBEEFu);
}

TEST(StateWalk, LongChunkNamesKeepTheirFirst32Characters) {
    const std::string name = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    Sample v = filled();
    SampleTable t(v);
    OwnedStream out;
    ASSERT_EQ(EMUSS_StateAction(&out.s, 0, 0, t.entries, name.c_str()), 1);
    std::vector<uint8_t> bytes = out.bytes();
    EXPECT_EQ(std::memcmp(bytes.data(), name.data(), 32), 0);
    Sample back;
    SampleTable tb(back);
    StateStream in = reader(bytes);
    EXPECT_EQ(EMUSS_StateAction(&in, 1, 0, tb.entries, name.c_str()), 1);
    EXPECT_EQ(back.word, 0xDEADBEEFu);
}

TEST(StateWalk, LinkedTablesAreWalkedInPlace) {
    Sample v = filled();
    SampleTable inner(v);
    uint32_t outer = 0xAB;
    StateEntry table[] = {{&outer, 4, kStateFlagScalar, "outer"},
                          {inner.entries, kStateEntryLink, 0, "link"},
                          {nullptr, 0, 0, nullptr}};
    OwnedStream out;
    ASSERT_EQ(EMUSS_StateAction(&out.s, 0, 0, table, "L"), 1);
    EXPECT_EQ(FindSF("raw", table), &inner.entries[2]);
    EXPECT_EQ(FindSF("absent", table), nullptr);

    std::vector<uint8_t> bytes = out.bytes();
    Sample back;
    SampleTable innerBack(back);
    uint32_t outerBack = 0;
    StateEntry tableBack[] = {{&outerBack, 4, kStateFlagScalar, "outer"},
                              {innerBack.entries, kStateEntryLink, 0, "link"},
                              {nullptr, 0, 0, nullptr}};
    StateStream in = reader(bytes);
    ASSERT_EQ(EMUSS_StateAction(&in, 1, 0, tableBack, "L"), 1);
    EXPECT_EQ(outerBack, 0xABu);
    EXPECT_EQ(back.halves[2], 0x3333);
}

TEST(StateWalk, WrittenStreamsGrowByDoubling) {
    struct Case {
        uint32_t initial;
        uint32_t bytes;
        uint32_t capacity;
    };
    const Case cases[] = {{0, 40000 - 36 - 6, 65536}, {100, 40000 - 36 - 6, 51200}, {0, 1, 32768}};
    for (const Case& c : cases) {
        std::vector<uint8_t> data(c.bytes, 0x5A);
        StateEntry table[] = {{data.data(), c.bytes, 0, "d"}, {nullptr, 0, 0, nullptr}};
        OwnedStream out;
        out.s.initialCapacity = c.initial;
        ASSERT_EQ(EMUSS_StateAction(&out.s, 0, 0, table, "G"), 1);
        EXPECT_EQ(out.s.capacity, c.capacity) << c.initial << " " << c.bytes;
        EXPECT_EQ(out.s.length, 36 + 6 + c.bytes);
    }
}

} // namespace
