// The MDEC core's saved state: the entry list, a round trip that continues a decode exactly, what a load
// reduces, refuses and keeps as stored, and a fuzz of the load after which the decoder stays inside its
// arrays.
#include "mdec_test_support.h"

#include "core_stream_entries.h"

#include "emucore/state/emuss.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace mdec_test;

using zentrix::test::CoreStreamEntry;
using zentrix::test::coreStreamEntries;

// One stored value of an entry.
struct Field {
    const char* name;
    uint32_t value; // repeated over the whole entry, in its byte width
};

// Stores the field's value over its entry; false (the test failing) when the stream has no such entry.
bool fill(std::vector<uint8_t>& bytes, const Field& f) {
    const std::optional<CoreStreamEntry> e = zentrix::test::coreStreamEntry(bytes, f.name);
    if (!e) return false;
    const uint32_t width = std::min<uint32_t>(e->size, 4);
    for (uint32_t at = 0; at < e->size; at += width)
        std::memcpy(bytes.data() + e->offset + at, &f.value, width);
    return true;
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
    const auto entries = coreStreamEntries(bytes);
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
// words per row); every other field the refusals leave loads as stored, and the decode goes on from it inside
// its tables (the sanitizers watch: a budget at the bottom of its range and a matrix or coefficients whose
// sums pass 32 bits among them).
TEST_F(MdecState_, ALoadReducesOnlyWhatTheDecoderHasNoPlaceFor) {
    const auto rest = busy();
    const auto original = save();
    const struct {
        const char* name;
        uint32_t stored; // repeated over the whole entry, in its byte width
        uint32_t loaded; // the entry's first four bytes (or fewer) after the load
        std::vector<Field> alongside;
    } cases[] = {
        // The positions agree with the count once the count and the write position are reduced.
        {"(mdec_cur->InFIFO).in_count",
         40,
         7,
         {{"(mdec_cur->InFIFO).read_pos", 0}, {"(mdec_cur->InFIFO).write_pos", 7}}},
        {"(mdec_cur->InFIFO).write_pos",
         33,
         1,
         {{"(mdec_cur->InFIFO).read_pos", 0}, {"(mdec_cur->InFIFO).in_count", 1}}},
        {"(mdec_cur->OutFIFO).read_pos", 0xFFFFFFFF, 31, {}},
        {"(mdec_cur->OutFIFO).in_count", 32, 32, {}},
        {"PixelBufferCount32", 100, 100 % 49, {}},
        {"DecodeWB", 9, 3, {}},
        {"RAMOffsetWWS", 200, 0, {}},
        {"RAMOffsetWWS", 6, 6, {}},
        {"PixelBufferReadOffset", 1000, 1000, {}},
        {"QMIndex", 4000, 4000, {}},
        {"IDCTMIndex", 65, 65, {}},
        {"MDRPhase", 5, 5, {}},
        {"QScale", 0xFF, 0xFF, {}},
        // A command word waits in the input FIFO of an idle decoder with the budget at its lowest.
        {"ClockCounter",
         0x80000000,
         0x80000000,
         {{"MDRPhase", 0},
          {"InCommand", 0},
          {"(mdec_cur->InFIFO).read_pos", 0},
          {"(mdec_cur->InFIFO).write_pos", 1},
          {"(mdec_cur->InFIFO).in_count", 1}}},
        // The block's last coefficient is next: the transform then runs on the stored ones.
        {"&IDCTMatrix[0]", 0x7FFF7FFF, 0x7FFF7FFF, {{"&Coeff[0]", 0x7FFF7FFF}, {"CoeffIndex", 63}}},
        {"&Coeff[0]", 0x80008000, 0x80008000, {{"&IDCTMatrix[0]", 0x80008000}, {"CoeffIndex", 63}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " stored as " << c.stored);
        MDEC_BindState(block);
        MDEC_Power();
        auto bytes = original;
        for (const Field& f : c.alongside)
            fill(bytes, f);
        fill(bytes, {c.name, c.stored});
        ASSERT_EQ(load(bytes), 1);
        // The first four bytes of the entry (or fewer) as the block saves them now.
        EXPECT_EQ(static_cast<uint32_t>(zentrix::test::storedInCoreStream(save(), c.name)), c.loaded);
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
    using zentrix::test::patchCoreStream;
    patchCoreStream(bytes, "&(mdec_cur->InFIFO).data[0]", 0x60000000); // set the transform matrix: 32 words follow
    patchCoreStream(bytes, "(mdec_cur->InFIFO).write_pos", 1);
    patchCoreStream(bytes, "(mdec_cur->InFIFO).in_count", 1);
    patchCoreStream(bytes, "ClockCounter", 0x80000000);
    ASSERT_EQ(load(bytes), 1);
    for (int32_t clocks : {0, 0, 1000}) {
        SCOPED_TRACE(testing::Message() << "run of " << clocks);
        MDEC_Run(clocks);
        EXPECT_LT(block->ClockCounter, INT32_MIN + 1001) << "the budget wrapped";
        EXPECT_EQ(block->MDRPhase, 2u) << "the command started";
        EXPECT_EQ(block->Command, 0x60000000u);
        EXPECT_TRUE(block->InCommand) << "a command is in hand";
    }
}

// Where a refusal row's state is taken: an idle decoder with its tables, a decode stopped halfway through
// its words at a luma depth (8 bits) or a colour depth (15 bits), a table upload a third of the way through
// (the quantisation tables or the transform matrix), or a CPU-fed block waiting for its decode time at the
// console's pace.
enum class Stage { Idle, Luma, Colour, QuantTables, Matrix, PacedBlock };
// The decoder's phase at each stage.
constexpr uint32_t kStagePhase[] = {0, 4, 4, 10, 12, 6};

const char* stageName(Stage stage) {
    switch (stage) {
    case Stage::Idle:
        return "idle";
    case Stage::Luma:
        return "8-bit decode";
    case Stage::Colour:
        return "15-bit decode";
    case Stage::QuantTables:
        return "quantisation upload";
    case Stage::Matrix:
        return "matrix upload";
    case Stage::PacedBlock:
        return "paced block";
    }
    return "?";
}

class MdecRefusal : public MdecState_ {
protected:
    // A state taken at a stage, the words its command still expects, and what the decoder gives from there
    // to the command's end.
    struct Taken {
        std::vector<uint8_t> stream;
        std::vector<uint32_t> rest;
        std::vector<uint32_t> output;
    };

    static Macroblock picture() {
        Macroblock mb;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                mb.y[y][x] = (x * 11 + y * 5) % 180 - 90;
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) {
                mb.cb[y][x] = 4 * x - 14;
                mb.cr[y][x] = 20 - 5 * y;
            }
        return mb;
    }

    static std::vector<uint32_t> lumaWords() {
        const QuantTable q = flatTable(2);
        return packWords(encodeMacroblock(picture(), 2, q, q, false));
    }

    // Takes the decoder's output while it has any, as a program polling the status does.
    static void drain(std::vector<uint32_t>& out) {
        while ((status() & 0x80000000u) == 0 && out.size() < 4096)
            out.push_back(MDEC_Read(0, kData));
    }

    // Ends the command in hand as a program does: the words it still expects through the data register, then
    // zero words while it still reads busy. At the console's pace, the pixels of a block waiting for its
    // decode time are read once 1024 clocks have passed since its word.
    static std::vector<uint32_t> endCommand(Stage stage, const std::vector<uint32_t>& rest) {
        std::vector<uint32_t> out;
        if (stage == Stage::PacedBlock) {
            const uint32_t t = mdec_cur->PaceTimestamp + 1024;
            EXPECT_EQ(MDEC_ReadPaced(t, kStatus) & 0x80000000u, 0u) << "no pixels 1024 clocks after the word";
            while ((MDEC_ReadPaced(t, kStatus) & 0x80000000u) == 0 && out.size() < 64)
                out.push_back(MDEC_ReadPaced(t, kData));
        }
        for (uint32_t w : rest) {
            drain(out);
            MDEC_Write(0, kData, w);
            MDEC_Run(1 << 20);
        }
        for (int i = 0; i < 64 && (status() & (1u << 29)) != 0; ++i) {
            drain(out);
            MDEC_Write(0, kData, 0);
            MDEC_Run(1 << 20);
        }
        drain(out);
        return out;
    }

    // Powers the decoder on, loads the tables and goes to the stage; saves there, then ends the command to
    // know its output.
    static Taken take(Stage stage) {
        MDEC_Power();
        const QuantTable q = flatTable(2);
        loadTables(q, q);
        Taken taken;
        std::vector<uint32_t> words;
        uint32_t command = 0;
        switch (stage) {
        case Stage::Idle:
            break;
        case Stage::Luma:
            words = lumaWords();
            command = 0x28000000 | static_cast<uint32_t>(words.size());
            break;
        case Stage::Colour:
            words = packWords(encodeMacroblock(picture(), 2, q, q, true));
            command = 0x38000000 | static_cast<uint32_t>(words.size());
            break;
        case Stage::QuantTables:
            words = quantWords(q, q);
            command = 0x40000001;
            break;
        case Stage::Matrix:
            words = idctMatrixWords();
            command = 0x60000000;
            break;
        case Stage::PacedBlock:
            MDEC_WritePaced(100, kData, 0x28000001);
            MDEC_WritePaced(101, kData, 0xFE000000); // DC 0, then the end code
            break;
        }
        if (command != 0) {
            MDEC_Write(0, kData, command);
            MDEC_Run(1 << 20);
            const std::size_t fed = stage == Stage::Luma || stage == Stage::Colour ? words.size() / 2 : 10;
            std::vector<uint32_t> before;
            for (std::size_t i = 0; i < fed; ++i) {
                drain(before);
                MDEC_Write(0, kData, words[i]);
                MDEC_Run(1 << 20);
            }
            taken.rest.assign(words.begin() + static_cast<std::ptrdiff_t>(fed), words.end());
        }
        taken.stream = save();
        taken.output = endCommand(stage, taken.rest);
        return taken;
    }

    // One luma macroblock at 8 bits as a game decodes it by DMA: the command through the register, the words
    // by channel 0 while the decoder asks for them, the pixels by channel 1 while it offers them.
    static std::vector<uint32_t> decodeByDma() {
        const std::vector<uint32_t> words = lumaWords();
        MDEC_Write(0, kStatus, 0x60000000);
        MDEC_Write(0, kData, 0x28000000 | static_cast<uint32_t>(words.size()));
        std::vector<uint32_t> out;
        std::size_t given = 0;
        for (int round = 0; round < 10000 && out.size() < 4 * 16; ++round) {
            if (given < words.size() && MDEC_DMACanWrite()) {
                MDEC_DMAWrite(words[given++]);
            } else if (MDEC_DMACanRead()) {
                uint32_t offset = 0;
                out.push_back(MDEC_DMARead(&offset));
            } else {
                MDEC_Run(1 << 20);
            }
        }
        return out;
    }

    // What the current block saves loads into a fresh block, which saves the same bytes; the current block
    // stays current.
    static void savesAndLoadsAgain() {
        MdecState* current = mdec_cur;
        auto bytes = save();
        MdecState* fresh = MDEC_NewState();
        MDEC_BindState(fresh);
        EXPECT_EQ(load(bytes), 1) << MDEC_StateRefusal();
        EXPECT_EQ(save(), bytes);
        MDEC_BindState(current);
        MDEC_FreeState(fresh);
    }
};

// A stream holding what no decoder holds and what would stop it or its transfers is refused, with the block
// left byte for byte as it was; at the limits the state loads. Either way the command in hand ends when given
// its words (a refused load's with the output it had), the decoder reads idle, the next macroblock decoded by
// DMA comes out whole, and what the block then saves loads again.
TEST_F(MdecRefusal, ALoadRefusesWhatNoDecoderHolds) {
    MDEC_Power();
    loadTables(flatTable(2), flatTable(2));
    const std::vector<uint32_t> reference = decodeByDma();
    ASSERT_EQ(reference.size(), 4u * 16);

    const struct {
        Stage stage;
        std::vector<Field> stored;
        const char* refusal; // null: the state loads
    } cases[] = {
        {Stage::Idle,
         {{"&(mdec_cur->InFIFO).data[0]", 0},
          {"(mdec_cur->InFIFO).in_count", 32},
          {"(mdec_cur->InFIFO).read_pos", 5},
          {"(mdec_cur->InFIFO).write_pos", 5}},
         nullptr},
        {Stage::Idle,
         {{"&(mdec_cur->InFIFO).data[0]", 0},
          {"(mdec_cur->InFIFO).in_count", 38},
          {"(mdec_cur->InFIFO).read_pos", 30},
          {"(mdec_cur->InFIFO).write_pos", 35}},
         nullptr},
        {Stage::Idle,
         {{"(mdec_cur->InFIFO).in_count", 1},
          {"(mdec_cur->InFIFO).read_pos", 5},
          {"(mdec_cur->InFIFO).write_pos", 5}},
         "InFIFO in_count 1 against read_pos 5 and write_pos 5"},
        {Stage::Idle,
         {{"(mdec_cur->InFIFO).in_count", 0},
          {"(mdec_cur->InFIFO).read_pos", 0},
          {"(mdec_cur->InFIFO).write_pos", 1}},
         "InFIFO in_count 0 against read_pos 0 and write_pos 1"},
        {Stage::Idle, {{"InCommand", 1}}, "InCommand 1 at MDRPhase 0, where no command is in hand"},
        {Stage::Idle, {{"MDRPhase", 2}}, "InCommand 0 at MDRPhase 2, where a command is in hand"},
        {Stage::Idle, {{"MDRPhase", 2}, {"InCommand", 1}, {"Command", 0}}, nullptr},
        {Stage::Idle, {{"MDRPhase", 5}, {"InCommand", 1}}, nullptr},
        {Stage::Luma, {{"CoeffIndex", 63}}, nullptr},
        {Stage::Luma, {{"CoeffIndex", 64}}, "CoeffIndex 64, above 63"},
        {Stage::Luma, {{"CoeffIndex", 70000}}, "CoeffIndex 70000, above 63"},
        {Stage::Luma, {{"DecodeWB", 0}}, "DecodeWB 0 at MDRPhase 4 of a 4- or 8-bit decode, other than 2"},
        {Stage::Luma, {{"DecodeWB", 5}}, "DecodeWB 5 at MDRPhase 4 of a 4- or 8-bit decode, other than 2"},
        {Stage::Colour, {{"DecodeWB", 0}}, nullptr},
        {Stage::Luma, {{"InCommand", 0}}, "InCommand 0 at MDRPhase 4, where a command is in hand"},
        {Stage::Luma, {{"ClockCounter", 1}}, nullptr},
        {Stage::Luma, {{"ClockCounter", 0}}, "ClockCounter 0 at MDRPhase 4 of a CPU-fed decode, below 1"},
        {Stage::Luma, {{"ClockCounter", 0x80000000}, {"CpuFed", 0}}, nullptr},
        {Stage::Luma, {{"MDRPhase", 8}, {"ClockCounter", 1}}, nullptr},
        {Stage::Luma,
         {{"MDRPhase", 8}, {"ClockCounter", 0}},
         "ClockCounter 0 at MDRPhase 8 of a CPU-fed decode, below 1"},
        {Stage::QuantTables, {{"InCounter", 31}}, nullptr},
        {Stage::QuantTables, {{"InCounter", 32}}, "InCounter 32 at MDRPhase 10, above 31"},
        {Stage::QuantTables, {{"InCounter", 0xFFFF}}, "InCounter 65535 at MDRPhase 10, above 31"},
        {Stage::QuantTables, {{"Command", 0x40000000}, {"InCounter", 15}}, nullptr},
        {Stage::QuantTables,
         {{"Command", 0x40000000}, {"InCounter", 16}},
         "InCounter 16 at MDRPhase 10, above 15"},
        {Stage::QuantTables, {{"InCommand", 0}}, "InCommand 0 at MDRPhase 10, where a command is in hand"},
        {Stage::Matrix, {{"InCounter", 31}}, nullptr},
        {Stage::Matrix, {{"InCounter", 32}}, "InCounter 32 at MDRPhase 12, above 31"},
        {Stage::PacedBlock, {{"ClockCounter", static_cast<uint32_t>(-1023)}}, nullptr},
        {Stage::PacedBlock,
         {{"ClockCounter", static_cast<uint32_t>(-1024)}},
         "ClockCounter -1024 at MDRPhase 6 of a CPU-fed decode, below -1023"},
        {Stage::PacedBlock,
         {{"ClockCounter", 0x80000000}},
         "ClockCounter -2147483648 at MDRPhase 6 of a CPU-fed decode, below -1023"},
        {Stage::PacedBlock, {{"ClockCounter", 0x80000000}, {"CpuFed", 0}}, nullptr},
    };
    for (const auto& c : cases) {
        testing::Message what;
        what << stageName(c.stage) << ":";
        for (const Field& f : c.stored)
            what << " " << f.name << " " << f.value;
        SCOPED_TRACE(what);
        MDEC_BindState(block);
        const Taken taken = take(c.stage);
        auto bytes = taken.stream;
        ASSERT_EQ(load(bytes), 1);
        ASSERT_EQ(block->MDRPhase, kStagePhase[static_cast<int>(c.stage)]) << "the state is not at its stage";
        const MdecState before = *block;

        for (const Field& f : c.stored)
            ASSERT_TRUE(fill(bytes, f));
        if (c.refusal == nullptr) {
            EXPECT_EQ(load(bytes), 1);
            EXPECT_STREQ(MDEC_StateRefusal(), "");
        } else {
            EXPECT_EQ(load(bytes), 0);
            EXPECT_STREQ(MDEC_StateRefusal(), c.refusal);
            EXPECT_EQ(std::memcmp(&before, block, sizeof before), 0) << "the refused load changed the block";
        }

        const auto out = endCommand(c.stage, taken.rest);
        if (c.refusal != nullptr) {
            EXPECT_EQ(out, taken.output) << "the command's output differs from the state's own";
        }
        EXPECT_EQ(status() & (1u << 29), 0u) << "the decoder still reads busy";
        loadTables(flatTable(2), flatTable(2));
        EXPECT_EQ(decodeByDma(), reference);
        savesAndLoadsAgain();
    }
}

int64_t fuzzIterations() {
    const char* text = std::getenv("ZENTRIX_MDEC_FUZZ_ITERATIONS");
    return text != nullptr ? std::strtoll(text, nullptr, 10) : 200;
}

TEST_F(MdecState_, FuzzedLoadsKeepTheDecoderInsideItsArrays) {
    const auto rest = busy();
    const auto original = save();
    const auto entries = coreStreamEntries(original);
    const int64_t iterations = fuzzIterations();
    for (int64_t seed = 1; seed <= iterations; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        std::mt19937 rng(static_cast<uint32_t>(seed));
        auto bytes = original;
        const int mutations = 1 + static_cast<int>(rng() % 12);
        for (int m = 0; m < mutations; ++m) {
            const auto& e = entries[rng() % entries.size()];
            for (uint32_t i = 0; i < e.size; ++i)
                bytes[e.offset + i] = static_cast<uint8_t>(rng());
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
