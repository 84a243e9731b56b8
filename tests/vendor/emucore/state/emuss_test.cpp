// The device cores' state walk: chunk format, load by name, stored entries matched by name and size,
// failures (which change nothing) with the position they leave, and buffer growth.
#include "emucore/state/emuss.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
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

// The stored entries of a whole Sample chunk, in table order; a case changes one of them.
struct StoredSample {
    std::string name;
    std::vector<uint8_t> data;
};
std::vector<StoredSample> wholeSample() {
    return {{"word", {1, 0, 0, 0}},
            {"halves", {1, 0, 2, 0, 3, 0, 4, 0}},
            {"raw", {7, 8, 9}},
            {"flags", {2, 0}}};
}
std::vector<uint8_t> payloadOf(const std::vector<StoredSample>& entries) {
    std::vector<uint8_t> payload;
    for (const StoredSample& e : entries)
        storeEntry(payload, e.name, e.data);
    return payload;
}

TEST(StateWalk, AWholeChunkLoadsInAnyOrderAndBoolsReduceToZeroOrOne) {
    std::vector<StoredSample> reordered = wholeSample();
    std::swap(reordered[0], reordered[2]);
    std::swap(reordered[1], reordered[3]);
    for (const auto& entries : {wholeSample(), reordered}) {
        std::vector<uint8_t> bytes = chunk("X", payloadOf(entries));
        Sample v = filled();
        SampleTable t(v);
        StateStream in = reader(bytes);
        ASSERT_EQ(EMUSS_StateAction(&in, 1, 0, t.entries, "X"), 1);
        EXPECT_EQ(v.word, 1u);
        EXPECT_EQ(v.halves[3], 4);
        EXPECT_EQ(v.raw[0], 7);
        EXPECT_EQ(v.flags[0], 1);
        EXPECT_EQ(v.flags[1], 0);
    }
}

// Stored entries are matched to the table by exact name and size: any other stored entry is skipped, a
// table entry the chunk does not hold keeps its value, and the load succeeds. The match searches forward
// from a cursor that moves past the entry it stands on when a stored name finds that entry, whatever its
// size, so a name stored twice sets its entry twice while the cursor has not passed it, and only once after.
TEST(StateWalk, StoredEntriesTheTableDoesNotMatchAreSkipped) {
    const auto with = [](const std::function<void(std::vector<StoredSample>&)>& change) {
        std::vector<StoredSample> entries = wholeSample();
        change(entries);
        return entries;
    };
    // What the load leaves in the fields that start as filled(): word 0xDEADBEEF, halves[3] 0x4444, raw[0]
    // 1, flags[0] 0; the whole sample stores 1, 4, 7 and 1 (a stored 2).
    struct Expected {
        uint32_t word;
        uint16_t halves3;
        uint8_t raw0;
        uint8_t flags0;
    };
    const struct {
        const char* what;
        std::vector<StoredSample> entries;
        Expected expected;
    } cases[] = {
        {"the whole sample", wholeSample(), {1, 4, 7, 1}},
        {"a damaged name", with([](auto& e) { e[1].name = "halvas"; }), {1, 0x4444, 7, 1}},
        {"a name cut short", with([](auto& e) { e[2].name = "ra"; }), {1, 4, 1, 1}},
        {"a name with a NUL after it", with([](auto& e) { e[2].name = std::string("raw\0", 4); }), {1, 4, 7, 1}},
        {"a name in another case", with([](auto& e) { e[0].name = "Word"; }), {0xDEADBEEF, 4, 7, 1}},
        {"a wrong size", with([](auto& e) { e[1].data.resize(2); }), {1, 0x4444, 7, 1}},
        {"a missing entry", with([](auto& e) { e.erase(e.begin() + 3); }), {1, 4, 7, 0}},
        {"an unknown entry besides", with([](auto& e) { e.push_back({"unknown", {9, 9, 9}}); }), {1, 4, 7, 1}},
        {"no entries at all", {}, {0xDEADBEEF, 0x4444, 1, 0}},
        // In table order the cursor has passed "raw" once its first copy is matched: the second is skipped.
        {"a name twice after the cursor passed it",
         with([](auto& e) {
             e[2].data = {5, 5, 5};
             e.insert(e.begin() + 3, {"raw", {6, 6, 6}});
         }),
         {1, 4, 5, 1}},
        // Without "word" the cursor stays on it: "raw" is found ahead of it twice, and the last copy wins.
        {"a name twice ahead of the cursor",
         with([](auto& e) {
             e.erase(e.begin());
             e[1].data = {5, 5, 5};
             e.insert(e.begin() + 2, {"raw", {6, 6, 6}});
         }),
         {0xDEADBEEF, 4, 6, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes = chunk("X", payloadOf(c.entries));
        Sample v = filled();
        SampleTable t(v);
        StateStream in = reader(bytes);
        EXPECT_EQ(EMUSS_StateAction(&in, 1, 0, t.entries, "X"), 1);
        EXPECT_EQ(in.position, 0u);
        EXPECT_EQ(v.word, c.expected.word);
        EXPECT_EQ(v.halves[3], c.expected.halves3);
        EXPECT_EQ(v.raw[0], c.expected.raw0);
        EXPECT_EQ(v.flags[0], c.expected.flags0);
    }
}

// A failed load changes no field, even where entries before the failure would have set theirs; the
// position says where the search or the chunk stopped.
TEST(StateWalk, FailedLoadsChangeNothingAndLeaveThePositionWhereTheyStopped) {
    std::vector<uint8_t> payload = payloadOf(wholeSample());
    const std::vector<uint8_t> whole = chunk("X", payload);
    const std::vector<uint8_t> after = chunk("Y", {9, 9, 9, 9, 9, 9, 9, 9});
    auto join = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    std::vector<uint8_t> cut = whole;
    cut.pop_back(); // the last entry's data is cut short by the end of the stream
    // An entry of another size whose skip would run past the stream's end.
    std::vector<uint8_t> skipPast = payloadOf({{"word", {1, 0, 0, 0}}, {"raw", {7, 8}}});
    skipPast[skipPast.size() - 6] = 200; // the size field of "raw"
    std::vector<uint8_t> head(34, 0);
    head[0] = 'X';

    // The search starts at 2; `position` is where the failed load leaves it, from the start of the stream.
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        uint32_t position;
    } cases[] = {
        {"no chunk of that name", join(after, after), 2},
        {"cut short by the stream's end", cut, static_cast<uint32_t>(2 + cut.size() - 1)},
        {"a skipped entry runs past the stream", chunk("X", skipPast), static_cast<uint32_t>(2 + 36 + skipPast.size())},
        {"a head cut inside its length field", head, 2 + 32},
        {"another chunk claims bytes beyond the stream", join(chunk("Y", {1, 2, 3}, 1000), whole),
         static_cast<uint32_t>(2 + 39 + whole.size())},
        {"another chunk's length runs past 32 bits", join(chunk("Y", {}, 0xFFFFFFF0), whole),
         static_cast<uint32_t>(2 + 36 + whole.size())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes = join({0xAA, 0xBB}, c.bytes);
        Sample v = filled();
        SampleTable t(v);
        StateStream in = reader(bytes);
        in.position = 2;
        EXPECT_EQ(EMUSS_StateAction(&in, 1, 0, t.entries, "X"), 0);
        EXPECT_EQ(in.position, c.position);
        EXPECT_EQ(v.word, 0xDEADBEEFu);
        EXPECT_EQ(v.raw[0], 1);
    }
}

// An entry that starts before the chunk's stated end is read whole, wherever it ends inside the stream;
// bytes after the last entry, and a found chunk whose end wraps past 32 bits, hold no entry.
TEST(StateWalk, EntriesAreReadWholeAndBytesAfterThemAreNotRead) {
    std::vector<uint8_t> payload = payloadOf(wholeSample());
    const std::vector<uint8_t> after = chunk("Y", {9, 9, 9, 9, 9, 9, 9, 9});
    auto join = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        uint32_t word;
        uint8_t flags0;
    } cases[] = {
        // The stated length ends inside the last entry, which is still read whole.
        {"an entry crosses the stated length", join(chunk("X", payload, payload.size() - 1), after), 1, 1},
        {"the whole chunk with a tail after the stream's chunks", join(join(chunk("X", payload), after), {0xEE}),
         1, 1},
        {"a found chunk whose end wraps past 32 bits", join(chunk("X", payload, 0xFFFFFFF0), after),
         0xDEADBEEF, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes = c.bytes;
        Sample v = filled();
        SampleTable t(v);
        StateStream in = reader(bytes);
        EXPECT_EQ(EMUSS_StateAction(&in, 1, 0, t.entries, "X"), 1);
        EXPECT_EQ(in.position, 0u);
        EXPECT_EQ(v.word, c.word);
        EXPECT_EQ(v.flags[0], c.flags0);
    }
}

TEST(StateWalk, EmptyTablesAndEmptyChunks) {
    uint32_t unused = 5;
    StateEntry empty[] = {{&unused, 0, 0, "zero"}, {nullptr, 4, 0, "null"}, {nullptr, 0, 0, nullptr}};
    OwnedStream out;
    EXPECT_EQ(EMUSS_StateAction(&out.s, 0, 0, empty, "E"), 0);
    EXPECT_EQ(out.s.length, 36u);
    EXPECT_EQ(u32At(out.bytes(), 32), 0u);

    // An empty chunk loads and sets nothing, whether the table stores anything or not.
    std::vector<uint8_t> bytes = chunk("E", {});
    StateStream none = reader(bytes);
    EXPECT_EQ(EMUSS_StateAction(&none, 1, 0, empty, "E"), 1);
    EXPECT_EQ(unused, 5u);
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
