// The cdc, timing, dma, hle, sio and cd sections on a test machine: their payloads from a fresh machine,
// save-load-save identity, and every refusal with its text leaving the machine as it was.
#include "psx/state/device_sections.h"

#include "psx/cd/cd_controller.h"

#include "state_machine_fixture.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <limits>

namespace zentrix::test {
namespace {

using psx::platform::BlobReader;
using psx::platform::BlobWriter;
using namespace psx::state;

// One section's writer and reader over a Game.
struct Section {
    // Key that section() looks up, and the prefix of the failure messages in the loops below.
    const char* name;
    void (*write)(Game&, BlobWriter&);
    // Returns false on a refusal and leaves the reason in the string. The tests compare that text
    // in full and expect the Game to be unchanged.
    bool (*read)(Game&, BlobReader&, std::string&);
};

// The dma functions take the core rather than the Game, so two lambdas adapt them. They must
// capture nothing, since only then do they convert to the plain function pointers that Section
// holds.
const Section kSections[] = {
    {"cdc", writeCdcSection, readCdcSection},
    {"timing", writeTimingSection, readTimingSection},
    {"dma", [](Game& g, BlobWriter& w) { writeDmaSection(g.core, w); },
     [](Game& g, BlobReader& r, std::string& e) { return readDmaSection(g.core, r, e); }},
    {"hle", writeHleSection, readHleSection},
    {"sio", writeSioSection, readSioSection},
    {"cd", writeCdSection, readCdSection},
};

// Saves and loads run on the fixture's own machine. A test that wants to see values arrive must
// therefore change either the payload or the machine between save() and load().
class DeviceSectionTest : public StateMachineTest {
protected:
    // Each save starts an empty writer, so offset 0 of the result is the section's layout byte.
    // Every offset in the tables below counts from there.
    Bytes save(const Section& s) {
        BlobWriter w;
        s.write(*game, w);
        return w.take();
    }
    // A new reader for each call makes the "consumed" counts in the refusal texts start at 0 for
    // the section.
    bool load(const Section& s, const Bytes& bytes, std::string& error) {
        BlobReader r(bytes);
        return s.read(*game, r, error);
    }
    const Section& section(std::string_view name) {
        for (const Section& s : kSections)
            if (name == s.name) return s;
        // A mistyped section name ends the test with an exception, as there is no Section to
        // return a reference to.
        throw std::logic_error("no such section");
    }
    // Moves every section's state away from power-on, so that a load that changes nothing is seen.
    void stir() {
        // These values have to pass the readers' own checks, because the identity test loads them
        // back. A new one must stay within the limits that refusals() lists, such as 0..16 for the
        // parameter count.
        game->cdController.index = 2;
        game->cdController.paramCount = 3;
        game->cdController.responses[4].length = 5;
        game->cdController.responses[4].type = 3;
        game->cdController.responses[7].type = 2;
        game->cdController.responses[0].type = 1;
        // Head 7 and tail 1 make the queue wrap: slots 7 and 0 are queued, and the types given to
        // them above lie within the accepted 1..7. Slot 4 is outside the queue but still holds a
        // type and a length.
        game->cdController.queueHead = 7;
        game->cdController.queueTail = 1;
        game->cdController.owedCount = 2;
        // The second owed deadline is the last one counted. It needs more than 32 bits, so a
        // deadline cut to 32 bits would show, yet it stays below the 2^40 ticks after now at which
        // the reader starts to refuse.
        game->cdController.owedDeadlines[1] = 0x123456789ull;
        game->timing.frameTicks = 9;
        game->timing.presentCounter = 10;
        game->timing.rootCounter2WriteTarget(0x1234);
        game->timing.rootCounter2WriteMode(0x208);
        core().dma.channels[2].madr = 0x80123450;
        core().dma.mdecIn.address = 0x12340;
        core().dma.mdecIn.remaining = 77;
        core().dma.owed = 0x44;
        game->hle.events[3].inUse = 1;
        game->hle.events[3].handler = 0x80011000;
        game->hle.irqChainCount = 2;
        game->hle.irqChain[1] = {0x80020000, 5};
        game->hle.heapBlockCount = 3;
        // The last entry of the heap table, far past the three blocks counted.
        game->hle.heapBlocks[4095] = {0x1, 0x2, 0x3};
        game->hle.padStarted = 1;
        game->hle.deviceCount = 2;
        game->sio0.position = 2;
        game->sio0.rx = 0x5A;
        game->sio0.ackTick = 999;
        // A clear bit is a held button: 0xFFBF has only bit 6 clear.
        game->pad.liveMask = 0xFFBF;
        game->stockCd.position = 1234;
        // Without this flag the eight response bytes set next would be saved as zeros.
        game->stockCd.responseValid = true;
        game->stockCd.response.bytes = {1, 2, 3, 4, 5, 6, 7, 8};
        game->stockCd.reading = 1;
    }
};

// The load goes back into the machine that was just saved, so this shows that loading disturbs
// nothing. That values really travel is shown by the tests that edit the payload or load into a
// second machine.
TEST_F(DeviceSectionTest, SaveLoadSaveIsIdentityForEverySection) {
    stir();
    for (const Section& s : kSections) {
        const Bytes saved = save(s);
        std::string error;
        ASSERT_TRUE(load(s, saved, error)) << s.name << ": " << error;
        EXPECT_EQ(save(s), saved) << s.name;
    }
}

// Pins the sizes and the main offsets of the payloads. The other tests patch bytes by raw offset,
// so a field that is added, moved or resized has to be followed through all of their tables.
TEST_F(DeviceSectionTest, FreshMachinePayloads) {
    const Bytes cdc = save(section("cdc"));
    // The eight response slots start at 2514 and take 25 bytes each: type 1, block length 4, block
    // 16, length 4. That gives 2514 + 8 * 25 = 2714, and puts a slot's length at its offset 21.
    ASSERT_EQ(cdc.size(), 2714u);
    EXPECT_EQ(cdc[0], 8);
    EXPECT_EQ(cdc[2381], 0x1F) << "interrupt enable";
    EXPECT_EQ(cdc[2382], 0x02) << "drive status";
    // Where the length of each block stands, little-endian in four bytes. All but 2340 fit the
    // first byte; 2340 is 0x924, so 0x24 stands at 29 and 0x09 at 30, which is checked on its own
    // below.
    const std::size_t blockAt[] = {5, 29, 2391, 2427, 2457};
    const std::uint8_t blockSize[] = {16, 2340 & 0xFF, 8, 16, 32};
    std::size_t nonZero = 0;
    // Starts past the layout byte. Counting every byte that is not zero proves that the fields not
    // named here are zero on a fresh machine.
    for (std::size_t i = 1; i < cdc.size(); ++i)
        nonZero += cdc[i] != 0;
    for (int b = 0; b < 5; ++b)
        EXPECT_EQ(cdc[blockAt[b]], blockSize[b]) << b;
    EXPECT_EQ(cdc[30], 2340 >> 8);
    // The block length follows the slot's type byte, hence the + 1.
    for (int slot = 0; slot < 8; ++slot)
        EXPECT_EQ(cdc[2514 + 25 * slot + 1], 16) << slot;
    // The sum is interrupt enable and drive status (2), the low length bytes of the five blocks
    // (5), the high byte of 2340 (1) and the block lengths in the eight response slots (8).
    EXPECT_EQ(nonZero, 2u + 5 + 1 + 8) << "block lengths, interrupt enable and status only";

    const Bytes timing = save(section("timing"));
    ASSERT_EQ(timing.size(), 83u);
    // Byte 67 is the low byte of the display-phase denominator. A fresh clock holds the phase 0/1,
    // since a zero denominator would be refused on load.
    for (std::size_t i = 1; i < timing.size(); ++i)
        EXPECT_EQ(timing[i], i == 67 ? 1 : 0) << i;

    const Bytes dma = save(section("dma"));
    ASSERT_EQ(dma.size(), 117u);
    for (std::size_t i = 1; i < dma.size(); ++i) {
        // The only bytes of a fresh dma section that are not zero, apart from its layout: the
        // value 0x07654321, low byte first, at 105..108.
        const std::uint8_t dpcr[] = {0x21, 0x43, 0x65, 0x07};
        EXPECT_EQ(dma[i], i >= 105 && i < 109 ? dpcr[i - 105] : 0) << i;
    }

    EXPECT_EQ(save(section("hle")).size(), 49727u);
    EXPECT_EQ(save(section("sio")).size(), 42u);

    const Bytes cd = save(section("cd"));
    // In order: layout 8, the block length 8 in four bytes, eight response bytes, the response
    // flag at 13, the drive position -1 at 14..17, and zeros to the end.
    const Bytes expected{8, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(cd, expected);
}

// One damaged payload and the exact text its refusal must give. The damage is done to a payload
// saved after stir(), so a text may also show values that stir() set.
struct Refusal {
    const char* section;
    const char* what;
    std::function<void(Bytes&)> damage;
    std::string error;
};

std::vector<Refusal> refusals() {
    // These helpers return functions that run after refusals() has returned, so they capture their
    // arguments by value. The offsets are not checked and must lie inside the payload.
    auto put = [](std::size_t at, std::uint32_t v) { return [at, v](Bytes& b) { putU32(b, at, v); }; };
    auto cut = [](std::size_t size) { return [size](Bytes& b) { b.resize(size); }; };
    auto byte = [](std::size_t at, std::uint8_t v) { return [at, v](Bytes& b) { b[at] = v; }; };
    // Appends the mark and the high 64 bits of now, boundary, phase numerator and denominator, in
    // that order. A now of 2^31 here is 2^95 in raw units, which is tick 2^63 with 32 fraction
    // bits. That row raises the boundary equally, so that it does not lie past now.
    auto extended = [](std::array<std::uint64_t, 4> high) {
        return [high](Bytes& b) {
            b.push_back(0xC4);
            for (std::uint64_t h : high)
                for (int i = 0; i < 8; ++i)
                    b.push_back(static_cast<std::uint8_t>(h >> (8 * i)));
        };
    };
    // The counts in the did-not-decode texts show where reading stopped. A wrong block length
    // stops right after its four bytes: the cdc block at 5 gives 9, the hle block at 461 gives
    // 465, the cd block at 1 gives 5. A shortened payload is consumed to its end. The row with
    // both hle counts wrong fixes the order of the checks: the interrupt elements come before the
    // heap.
    return {
        {"cdc", "layout 7", byte(0, 7), "cdc section layout 7, this build writes 8"},
        {"cdc", "parameter block 15", put(5, 15), "the cdc section is 2714 bytes and did not decode (9 consumed)"},
        {"cdc", "one byte short", cut(2713), "the cdc section is 2713 bytes and did not decode (2713 consumed)"},
        {"cdc", "head 8", [](Bytes& b) { putU32(b, 2493, 8); putU32(b, 2497, 0); },
         "the cdc section carries queue cursors (8,0) outside the 0..7 ring"},
        {"cdc", "tail -1", put(2497, 0xFFFFFFFF), "the cdc section carries queue cursors (7,-1) outside the 0..7 ring"},
        {"cdc", "owed 5", byte(2456, 5), "the cdc section owes 5 read completions; the model holds 4"},
        {"cdc", "parameter count 17", put(25, 17), "the cdc section carries paramCount 17 outside 0..16"},
        {"cdc", "parameter count -1", put(25, 0xFFFFFFFF), "the cdc section carries paramCount -1 outside 0..16"},
        {"cdc", "data position -1", put(2377, 0xFFFFFFFF), "the cdc section carries dataPos -1, below 0"},
        {"cdc", "response position -1", put(2501, 0xFFFFFFFF), "the cdc section carries responsePos -1, below 0"},
        {"cdc", "response length 17", put(2514 + 21, 17), "the cdc section carries response length 17, above 16"},
        {"timing", "layout 9", byte(0, 9), "timing section layout 9, this build writes 8"},
        {"timing", "82 bytes", cut(82), "the timing section is 82 bytes and did not decode (82 consumed)"},
        {"timing", "zero denominator", byte(67, 0),
         "the timing section carries a zero display-phase denominator, which would divide by zero on the next "
         "pacing call"},
        // A phase of whole fields: the next pacing call would raise their VBLANKs one after the other.
        {"timing", "display phase 1/1", byte(59, 1),
         "the timing section carries display-phase numerator 1, not below its denominator 1, which would raise a "
         "VBLANK for every whole field it holds on the next pacing call"},
        {"timing", "display phase 4294967294/1", put(59, 0xFFFFFFFE),
         "the timing section carries display-phase numerator 4294967294, not below its denominator 1, which "
         "would raise a VBLANK for every whole field it holds on the next pacing call"},
        {"timing", "display phase 7/5", [](Bytes& b) { b[59] = 7; b[67] = 5; },
         "the timing section carries display-phase numerator 7, not below its denominator 5, which would raise a "
         "VBLANK for every whole field it holds on the next pacing call"},
        // The high halves of the clock's values follow the 83 bytes after a mark byte.
        {"timing", "display-phase denominator 2^64 + 1", extended({0, 0, 0, 1}),
         "the timing section carries display-phase denominator 18446744073709551617, not below 2^64, which no "
         "running clock reaches (the next pacing call's sums wrap from about 2^96)"},
        {"timing", "field boundary past now", byte(51, 1),
         "the timing section carries field boundary 1 past its now 0 (in 2^-32 ticks), which would move the clock "
         "that far at the next field"},
        {"timing", "now at tick 2^63", extended({std::uint64_t{1} << 31, std::uint64_t{1} << 31, 0, 0}),
         "the timing section carries now at tick 9223372036854775808, not below 2^63, past which the tick count "
         "would wrap"},
        {"dma", "layout 7", byte(0, 7), "dma section layout 7, this build writes 8"},
        {"dma", "116 bytes", cut(116), "the dma section is 116 bytes and did not decode (116 consumed)"},
        {"hle", "chain 9", put(457, 9), "the hle section carries 9 registered interrupt elements, outside 0..8"},
        {"hle", "heap 4097", put(561, 4097), "the hle section carries 4097 heap blocks, outside 0..4096"},
        {"hle", "heap -1", put(561, 0xFFFFFFFF), "the hle section carries -1 heap blocks, outside 0..4096"},
        {"hle", "both counts", [](Bytes& b) { putU32(b, 457, 9); putU32(b, 561, 4097); },
         "the hle section carries 9 registered interrupt elements, outside 0..8"},
        {"hle", "block of 31", put(461, 31), "the hle section is 49727 bytes and did not decode (465 consumed)"},
        {"hle", "ends in the heap", cut(3000), "the hle section is 3000 bytes and did not decode (3000 consumed)"},
        {"sio", "41 bytes", cut(41), "the sio section is 41 bytes and did not decode (41 consumed)"},
        // The next byte the guest sends would step this one past the largest int.
        {"sio", "step 2147483647", put(11, 0x7FFFFFFF),
         "the sio section carries pad exchange step 2147483647, which the next byte sent would step past the "
         "largest int"},
        {"cd", "layout 2", byte(0, 2), "cd section layout 2, this build writes 8"},
        {"cd", "block of 7", put(1, 7), "the cd section is 26 bytes and did not decode (5 consumed)"},
        {"cd", "block of 9", put(1, 9), "the cd section is 26 bytes and did not decode (5 consumed)"},
        {"cd", "in progress", put(22, 1),
         "the cd section claims a native stock read is IN PROGRESS; that is only true while the guest is inside "
         "the read call, and a state cannot be taken there"},
    };
}

// Asks that a reader checks the whole payload before it stores anything. The cd row "in progress"
// is refused for a field at 22, behind the response and the drive position, and even those must
// not have been taken over.
TEST_F(DeviceSectionTest, RefusalsLeaveTheMachine) {
    for (const Refusal& c : refusals()) {
        stir();
        const Section& s = section(c.section);
        Bytes bytes = save(s);
        // The payload comes from a second state, so that a load that went through would show.
        c.damage(bytes);
        game->cdController.index = 1;
        game->timing.frameTicks = 1;
        core().dma.dpcr = 1;
        game->hle.I_MASK = 1;
        game->sio0.baudReload = 1;
        game->stockCd.position = 1;
        // Taken after the changes above and before the load. Only the section under test is
        // compared, so an effect of its reader on another section would not show here.
        const Bytes before = save(s);
        std::string error;
        EXPECT_FALSE(load(s, bytes, error)) << c.section << " " << c.what;
        EXPECT_EQ(error, c.error) << c.section << " " << c.what;
        EXPECT_EQ(save(s), before) << c.section << " " << c.what << ": the machine changed";
    }
}

// Covers values that load but are normalised, and counts exactly at their limits. Nothing calls
// stir() here, so the payloads start from a fresh machine.
TEST_F(DeviceSectionTest, EdgeValuesThatLoad) {
    const Section& cd = section("cd");
    Bytes bytes = save(cd);
    // With the flag at 13 clear, the 0x77 in the first response byte is dropped. With the flag at
    // 2 the same payload loads as a present response: the byte survives and the flag is saved as
    // 1.
    bytes[13] = 0; // no response present, bytes not 0
    bytes[5] = 0x77;
    std::string error;
    ASSERT_TRUE(load(cd, bytes, error)) << error;
    EXPECT_EQ(save(cd)[5], 0) << "an absent response saves as zeros";
    bytes[13] = 2;
    ASSERT_TRUE(load(cd, bytes, error)) << error;
    EXPECT_EQ(save(cd)[13], 1);
    EXPECT_EQ(save(cd)[5], 0x77);

    const Section& hle = section("hle");
    Bytes h = save(hle);
    // Both counts stand at their highest accepted value; 9 and 4097 are refused in the table
    // above.
    putU32(h, 457, 8);
    putU32(h, 561, 4096);
    h[49722] = 2;
    ASSERT_TRUE(load(hle, h, error)) << error;
    EXPECT_EQ(save(hle)[49722], 1) << "pad started 2 saves as 1";

    const Section& sio = section("sio");
    Bytes s = save(sio);
    // Any value but 0 in this flag loads as 1.
    s[15] = 5;
    putU32(s, 7, 256); // a reply the port never holds, stored as it stands
    s[40] = 0xBF; // button 6 held
    s[41] = 0xFF;
    // Leftovers of an earlier pad service, which the load has to replace: the previous mask must
    // become the loaded one and both edge masks 0. Had the previous mask stayed 0xFFFF, bit 6
    // would look newly pressed.
    game->pad.previousMask = 0xFFFF;
    game->pad.pressedEdges = 0x40;
    ASSERT_TRUE(load(sio, s, error)) << error;
    EXPECT_EQ(game->sio0.interruptFlag, 1);
    EXPECT_EQ(game->sio0.rx, 256);
    EXPECT_EQ(game->pad.liveMask, 0xFFBF);
    EXPECT_EQ(game->pad.previousMask, 0xFFBF) << "a held button is not new at the next service";
    EXPECT_EQ(game->pad.pressedEdges, 0);
    EXPECT_EQ(game->pad.releasedEdges, 0);

    const Section& dma = section("dma");
    // The dma load clears these two in the core, even when the payload was saved while they were
    // set.
    core().mdecWedgeReported = true;
    core().mdecLastDeferral = 5;
    ASSERT_TRUE(load(dma, save(dma), error));
    EXPECT_FALSE(core().mdecWedgeReported);
    EXPECT_EQ(core().mdecLastDeferral, 0u);
}

// Values the readers test nothing of load as they stand, and the next save writes them back unchanged.
TEST_F(DeviceSectionTest, UncheckedValuesLoadAsTheyStand) {
    auto put = [](std::size_t at, std::uint32_t v) { return [at, v](Bytes& b) { putU32(b, at, v); }; };
    auto byte = [](std::size_t at, std::uint8_t v) { return [at, v](Bytes& b) { b[at] = v; }; };
    // Several of these are the other side of a check in refusals(). A data position is refused
    // only below 0, a response length only above 16, and a display phase only when it reaches its
    // denominator, so 2/4 passes without being reduced.
    const struct {
        const char* section;
        const char* what;
        std::function<void(Bytes&)> change;
    } cases[] = {
        {"timing", "root counter 2 target 0xFFFFFFFF", put(21, 0xFFFFFFFF)},
        {"timing", "root counter 2 mode 0x400", put(17, 0x400)},
        {"timing", "display phase 4/5", [](Bytes& b) { b[59] = 4; b[67] = 5; }},
        {"timing", "display phase 2/4, not in lowest terms", [](Bytes& b) { b[59] = 2; b[67] = 4; }},
        {"dma", "MDEC input address past 24 bits", put(85, 0x1000000)},
        {"dma", "MDEC output words pending -1", put(97, 0xFFFFFFFF)},
        {"dma", "a callback owed on channel 7", put(113, 0x80)},
        {"hle", "five devices", put(49723, 5)},
        {"hle", "device count 0xFFFFFFFF", put(49723, 0xFFFFFFFF)},
        {"hle", "heap initialised 5", put(557, 5)},
        {"hle", "inside interrupt 2", put(533, 2)},
        {"sio", "exchange step 4", put(11, 4)},
        {"sio", "exchange step -2", put(11, 0xFFFFFFFE)},
        {"sio", "exchange step -2147483648", put(11, 0x80000000)},
        {"cd", "drive position -5", put(14, 0xFFFFFFFB)},
        {"cdc", "register index 4", put(1, 4)},
        {"cdc", "argument count 17", byte(2447, 17)},
        {"cdc", "data position 5 past an empty FIFO", put(2377, 5)},
        {"cdc", "data position 2147483647", put(2377, 0x7FFFFFFF)},
        {"cdc", "response position 17", put(2501, 17)},
        {"cdc", "response length -3", put(2514 + 21, 0xFFFFFFFD)},
    };
    for (const auto& c : cases) {
        const Section& s = section(c.section);
        // The payload comes from the machine as the previous case left it, so changes to one
        // section pile up from case to case. Each loaded value must therefore also get past the
        // reader together with those before it.
        Bytes bytes = save(s);
        c.change(bytes);
        std::string error;
        EXPECT_TRUE(load(s, bytes, error)) << c.section << " " << c.what << ": " << error;
        EXPECT_EQ(save(s), bytes) << c.section << " " << c.what;
    }
}

// A loaded pad exchange step outside the exchange is answered as the port answers any step: past the four
// steps the byte reads 0xFF and the exchange ends; below idle the port waits for the pad's address.
TEST_F(DeviceSectionTest, ALoadedExchangeStepOutsideTheExchangeIsAnswered) {
    // Steps are given unsigned, as putU32 writes them: 0xFFFFFFFE is -2 and 0x80000000 the lowest
    // int. 0x7FFFFFFE is the highest step the reader accepts. From -2 the byte 0x42 is no address
    // and changes nothing, while 0x01 leads to step 0 and not -1, so the port sets the step there
    // instead of counting up.
    const struct {
        std::uint32_t step;
        std::uint8_t sent;
        std::int32_t reply;
        std::int32_t after;
    } cases[] = {
        {4, 0x00, 0xFF, -1},
        {0x7FFFFFFE, 0x00, 0xFF, -1},
        {0xFFFFFFFE, 0x42, 0xFF, -2},
        {0xFFFFFFFE, 0x01, 0xFF, 0},
        {0x80000000, 0x01, 0xFF, 0},
    };
    const Section& sio = section("sio");
    for (const auto& c : cases) {
        Bytes bytes = save(sio);
        putU32(bytes, 11, c.step);
        bytes[3] = 0x03; // transmit enabled, select asserted, port 1
        bytes[4] = 0x00;
        std::string error;
        ASSERT_TRUE(load(sio, bytes, error)) << c.step << ": " << error;
        game->sio0.dataWrite(c.sent);
        EXPECT_EQ(game->sio0.rx, c.reply) << c.step;
        EXPECT_EQ(game->sio0.position, c.after) << c.step;
    }
}

// The fault a phase of whole fields carries: the fraction keeps them, and the next field step takes them
// all as completed fields, one VBLANK each.
TEST_F(DeviceSectionTest, APhaseOfWholeFieldsWouldCompleteThemAllAtTheNextStep) {
    // restoreClockSnapshot takes the phase without the section reader's check, which is how the
    // test can set up a state that the reader refuses.
    psx::frame::Timing::ClockSnapshot snapshot;
    snapshot.vblankRemainder = 0xFFFFFFFE;
    snapshot.vblankDenominator = 1;
    game->timing.restoreClockSnapshot(snapshot);
    // The step adds one whole field to the phase: 0xFFFFFFFE + 1 = 0xFFFFFFFF completed fields
    // from a single call.
    EXPECT_EQ(game->timing.consumeCompletedDisplayFields(psx::frame::FieldCadence{1, 1}), 0xFFFFFFFFu);
    // Here 4/5 + 1 = 9/5, which is one completed field with 4/5 left over. Any phase below 1 gives
    // at most one this way.
    snapshot.vblankRemainder = 4;
    snapshot.vblankDenominator = 5;
    game->timing.restoreClockSnapshot(snapshot);
    EXPECT_EQ(game->timing.consumeCompletedDisplayFields(psx::frame::FieldCadence{1, 1}), 1u)
        << "a phase below one field completes at most the step's own";
}

// The controller keeps within its FIFOs and response slots whatever a loaded section holds that passes the
// reader: the guest reads every register, writes a parameter and a data request, and takes the data by DMA.
TEST_F(DeviceSectionTest, ALoadedControllerStaysWithinItsBuffers) {
    auto put = [](std::size_t at, std::uint32_t v) { return [at, v](Bytes& b) { putU32(b, at, v); }; };
    auto byte = [](std::size_t at, std::uint8_t v) { return [at, v](Bytes& b) { b[at] = v; }; };
    // A response row needs head 0 and tail 1 to make slot 0 the queued one, and a type of 3 there,
    // since the reader refuses a queued type outside 1..7.
    const struct {
        const char* what;
        std::vector<std::function<void(Bytes&)>> changes;
    } cases[] = {
        {"register index 0xFFFFFFFF", {put(1, 0xFFFFFFFF)}},
        {"full parameter FIFO", {put(25, 16)}},
        {"data position at the end of a full FIFO", {put(2373, 2340), put(2377, 2340), byte(2412, 1)}},
        {"data position past the bytes held", {put(2373, 8), put(2377, 2340), byte(2412, 1)}},
        // The DMA read steps 4 bytes past the position before it compares.
        {"data position at the largest int", {put(2373, 2340), put(2377, 0x7FFFFFFF), byte(2412, 1)}},
        {"response position past the response",
         {put(2501, 0x7FFFFFFF), put(2493, 0), put(2497, 1), byte(2514, 3), put(2514 + 21, 16)}},
        {"negative response length", {put(2493, 0), put(2497, 1), byte(2514, 3), put(2514 + 21, 0x80000000)}},
        {"argument count 255", {byte(2447, 255)}},
    };
    const Section& cdc = section("cdc");
    // Every case edits this one copy, so unlike in the test above no change carries over to the
    // next case.
    const Bytes fresh = save(cdc);
    for (const auto& c : cases) {
        Bytes bytes = fresh;
        for (const auto& change : c.changes)
            change(bytes);
        std::string error;
        ASSERT_TRUE(load(cdc, bytes, error)) << c.what << ": " << error;
        psx::cd::CdController& controller = game->cdController;
        // 600 words are 2400 bytes, more than the 2340 the data FIFO holds, so one transfer asks
        // for more than can be there.
        std::uint32_t words[600] = {};
        // The writes at the end of a round change what the next round reads, so the loaded values
        // are met both before and after the guest has touched the registers. Forty reads of a
        // register go well past the 16 bytes of a response.
        for (int round = 0; round < 3; ++round) {
            for (psx::cd::CdcRegister reg = 0; reg < 4; ++reg)
                for (int i = 0; i < 40; ++i)
                    static_cast<void>(controller.read(reg));
            EXPECT_GE(controller.dmaRead(words, 600), 0) << c.what;
            controller.write(2, 0x11);
            controller.write(3, 0x80);
            static_cast<void>(controller.takeCurrentResponse(nullptr, 0));
        }
    }
}

// Stored values that would stop the drive are refused whole: a data length outside the FIFO, a queued
// response that carries no interrupt number, a deadline in use too far after the clock's now, a read running
// with nothing to take its next sector. At their limits they load, and the machine runs on: what was due
// arrives, a Getstat written through the registers is answered and its busy bit clears, a data request is
// taken, and the next save loads again.
TEST_F(DeviceSectionTest, CdcValuesThatWouldStopTheDriveAreRefusedAndTheirLimitsRunOn) {
    using psx::cd::CdController;
    // The furthest a deadline in use may lie after now, itself still accepted: 1099511627776
    // ticks.
    constexpr std::uint64_t kReach = std::uint64_t{1} << 40;
    constexpr std::uint64_t kLoadedNow = 5000; // the clock's now at the load: the reach counts from it
    // Refused as a deadline in use, but accepted where nothing is running or armed, because the
    // reader then leaves the deadline unchecked.
    constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
    constexpr std::uint32_t kCdPort = 0x1F801800;
    const auto cdWrite = [&](std::uint32_t reg, std::uint8_t v) {
        // Goes through the core's memory access, as a guest store does, instead of calling the
        // controller.
        core().mem_w8(kCdPort + reg, v, psx::cpu::ExecutableWriteSource::mapped_store);
    };
    const auto cdRead = [&](std::uint32_t reg) { return core().mem_r8(kCdPort + reg); };
    // Queues one-byte responses of these types from slot `head` on.
    const auto queue = [](CdController& c, std::int32_t head, std::vector<std::uint8_t> types) {
        // The tail stands one past the last queued slot and wraps. Head 6 with two types fills
        // slots 6 and 7 and leaves the tail at 0; head 7 fills slots 7 and 0. Eight types would
        // bring the tail back to the head and look like an empty queue.
        c.queueHead = head;
        c.queueTail = head;
        for (const std::uint8_t type : types) {
            c.responses[static_cast<std::size_t>(c.queueTail)] = {type, {0x02}, 1};
            c.queueTail = (c.queueTail + 1) % psx::cd::kCdcQueueSlots;
        }
    };
    const struct {
        const char* what;
        std::function<void(CdController&)> store;
        std::string error; // empty: the section loads
        // By default no time passes. A clock step takes at most 2^32 - 1 ticks, so running on by
        // 2^40 takes 257 steps: 256 full ones and a last one of 256 ticks.
        std::uint64_t runTo = kLoadedNow;
        std::vector<int> arrive{}; // the interrupt numbers the run-on sees arrive, in order
        bool stockDelivers = false;
    } cases[] = {
        {"a full data FIFO requested",
         [](CdController& c) {
             c.dataLength = psx::cd::kCdcDataCapacity;
             c.dataRequested = true;
             // Neighbouring bytes differ, and the first four are 1, 8, 15 and 22, so the data read
             // at the end of the test would show a wrong starting position.
             for (std::size_t i = 0; i < c.dataFifo.size(); ++i)
                 c.dataFifo[i] = static_cast<std::uint8_t>(i * 7 + 1);
         },
         ""},
        {"data length 2341", [](CdController& c) { c.dataLength = 2341; },
         "the cdc section carries dataLength 2341 outside 0..2340"},
        // The next request write would make the position -1 too, which the next load refuses; and a data
        // request would load no pending sector.
        {"data length -1", [](CdController& c) { c.dataLength = -1; },
         "the cdc section carries dataLength -1 outside 0..2340"},
        {"data length -2147483648",
         [](CdController& c) { c.dataLength = std::numeric_limits<std::int32_t>::min(); },
         "the cdc section carries dataLength -2147483648 outside 0..2340"},
        // Queued from slot 6 round to slot 0; slots outside the queue keep any type.
        {"queued types 1 and 7",
         [&](CdController& c) {
             queue(c, 6, {1, 7});
             // Slot 0 is where the tail stands, just behind the last queued slot, and slot 5 lies
             // before the head. Types 9 and 0 there would be refused if the reader checked all
             // slots.
             c.responses[0].type = 9;
             c.responses[5].type = 0;
         },
         "", kLoadedNow, {1, 7}},
        {"queued type 0", [&](CdController& c) { queue(c, 2, {3, 0}); },
         "the cdc section carries type 0 in queued response slot 3, outside 1..7"},
        {"queued type 8 past the ring's end", [&](CdController& c) { queue(c, 7, {2, 8}); },
         "the cdc section carries type 8 in queued response slot 0, outside 1..7"},
        {"queued type 255", [&](CdController& c) { queue(c, 0, {255}); },
         "the cdc section carries type 255 in queued response slot 0, outside 1..7"},
        {"a seek's second response 2^40 ticks after now",
         [](CdController& c) {
             c.commandBusy = true;
             c.command = 0x15;
             c.phase = 2;
             // With now at 5000 this is 1099511632776, the last deadline accepted. The next case
             // adds one tick and is refused.
             c.phaseDeadline = kLoadedNow + kReach;
         },
         "", kLoadedNow + kReach, {2}},
        {"a seek's second response one tick later",
         [](CdController& c) {
             c.commandBusy = true;
             c.command = 0x15;
             c.phase = 2;
             c.phaseDeadline = kLoadedNow + kReach + 1;
         },
         "the cdc section carries phaseDeadline 1099511632777, more than 1099511627776 ticks after the "
         "clock's now of 5000"},
        {"a command never due", [](CdController& c) { c.commandBusy = true; c.phaseDeadline = kNever; },
         "the cdc section carries phaseDeadline 18446744073709551615, more than 1099511627776 ticks after "
         "the clock's now of 5000"},
        {"a phase deadline with no command", [](CdController& c) { c.phaseDeadline = kNever; }, ""},
        {"a sector due 2^40 ticks after now",
         [](CdController& c) {
             c.continuousRead = 1;
             c.status = 0x22;
             c.sectorEventArmed = true;
             c.sectorDeadline = kLoadedNow + kReach;
         },
         "", kLoadedNow + kReach, {1}},
        {"a sector one tick later",
         [](CdController& c) {
             c.continuousRead = 1;
             c.sectorEventArmed = true;
             c.sectorDeadline = kLoadedNow + kReach + 1;
         },
         "the cdc section carries sectorDeadline 1099511632777, more than 1099511627776 ticks after the "
         "clock's now of 5000"},
        {"a sector deadline with no event armed", [](CdController& c) { c.sectorDeadline = kNever; }, ""},
        {"two owed completions, the last 2^40 ticks after now",
         [](CdController& c) {
             c.owedCount = 2;
             // The first completion was due one tick before now, which is accepted, so both have
             // arrived by the end of the run. The last two entries are not counted by owedCount,
             // and their values are not checked.
             c.owedDeadlines = {kLoadedNow - 1, kLoadedNow + kReach, kNever, kNever};
         },
         "", kLoadedNow + kReach, {1, 1}},
        {"an owed completion one tick later",
         [](CdController& c) {
             c.owedCount = 2;
             // Only the second entry is too late, so the text has to name index 1.
             c.owedDeadlines = {kLoadedNow, kLoadedNow + kReach + 1, 0, 0};
         },
         "the cdc section carries owedDeadlines[1] 1099511632777, more than 1099511627776 ticks after the "
         "clock's now of 5000"},
        {"a read running with its sector event clear", [](CdController& c) { c.continuousRead = 1; },
         "the cdc section carries continuousRead 1 with no sector event armed and no sector held for the CD "
         "library's delivery"},
        {"a pending sector held with no library to deliver it",
         [](CdController& c) {
             // Any value but 0 counts as a running read, and the text prints it unsigned.
             c.continuousRead = 0x80000000u;
             c.sectorPending = true;
         },
         "the cdc section carries continuousRead 2147483648 with no sector event armed and no sector held "
         "for the CD library's delivery"},
        // The one such state the model leaves: the head waits for the library to take the pending sector.
        {"a pending sector held for the library",
         [](CdController& c) {
             // Loads because this case also sets stockDelivers. No interrupt is expected, as the
             // sector waits for the library and not for the guest's registers.
             c.continuousRead = 1;
             c.status = 0x22;
             c.sectorPending = true;
         },
         "", kLoadedNow, {}, true},
    };
    const Section& cdc = section("cdc");
    psx::cd::CdController& controller = game->cdController;
    // A copy of the whole controller. Assigning it back undoes everything an earlier case stored
    // or ran, including fields the section does not carry.
    const CdController fresh = controller;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        controller = fresh;
        // Also set again after the reset below, because the reader looks at it on the live machine
        // to decide whether a held sector may stand without an armed event.
        controller.stockDelivers = c.stockDelivers;
        c.store(controller);
        // Kept for the data check at the end, when the run has already changed the live
        // controller.
        const CdController stored = controller;
        const Bytes bytes = save(cdc);
        // The payload is made, so the controller goes back to fresh. What it holds after the load
        // can then only have come from the payload.
        controller = fresh;
        controller.stockDelivers = c.stockDelivers;
        // The reader measures deadlines against the live clock, so the clock has to be in place
        // before the cdc section is loaded. Raw time has 32 fraction bits, hence the shift.
        psx::frame::Timing::ClockSnapshot clock;
        clock.now = psx::frame::RawTime{kLoadedNow} << 32;
        game->timing.restoreClockSnapshot(clock);
        const Bytes before = save(cdc);
        std::string error;
        if (!c.error.empty()) {
            EXPECT_FALSE(load(cdc, bytes, error));
            EXPECT_EQ(error, c.error);
            EXPECT_EQ(save(cdc), before) << "the controller changed";
            continue;
        }
        ASSERT_TRUE(load(cdc, bytes, error)) << error;
        ASSERT_EQ(save(cdc), bytes);

        // The clock runs on to the latest deadline, and what was due arrives, each acknowledged in turn.
        while (game->timing.emulatedCpuTicks() < c.runTo)
            game->timing.advanceGuestInstructionTicks(static_cast<std::uint32_t>(
                std::min<std::uint64_t>(c.runTo - game->timing.emulatedCpuTicks(), 0xFFFFFFFFu)));
        std::vector<int> arrived;
        // Index 1 makes register 3 the interrupt flags, whose low three bits give the number of
        // the interrupt.
        cdWrite(0, 1);
        // Each interrupt is acknowledged before the next can be seen. The loop ends at the first
        // 0; eight rounds are more than any case expects, so a surplus interrupt would show in the
        // list.
        for (int i = 0; i < 8; ++i) {
            game->timing.serviceCdc();
            const int type = cdRead(3) & 7;
            if (type == 0) break;
            arrived.push_back(type);
            cdWrite(3, 0x07);
        }
        EXPECT_EQ(arrived, c.arrive);

        // Getstat through the registers: busy until its INT3 arrives.
        cdWrite(0, 0);
        // With index 0, register 1 takes the command.
        cdWrite(1, 0x01);
        EXPECT_NE(cdRead(0) & 0x80, 0) << "busy";
        // There is no serviceCdc() call here: advancing the clock must by itself bring the answer
        // and clear the busy bit.
        game->timing.advanceGuestInstructionTicks(20815);
        cdWrite(0, 1);
        EXPECT_EQ(cdRead(3) & 7, 3) << "Getstat's INT3";
        EXPECT_EQ(cdRead(0) & 0x80, 0) << "busy clears";
        cdWrite(3, 0x07);

        // A data request takes what the FIFO holds, and the request is dropped again.
        cdWrite(0, 0);
        cdWrite(3, 0x80);
        // Does nothing for the cases that stored no data. With the full FIFO it reads the first
        // four bytes of the pattern.
        for (std::size_t i = 0; i < 4 && stored.dataLength > 0; ++i)
            EXPECT_EQ(cdRead(2), stored.dataFifo[i]) << i;
        cdWrite(3, 0x00);

        // The state reached by running on must itself be loadable, so no accepted limit may lead
        // to a value that the reader would refuse the next time.
        const Bytes after = save(cdc);
        ASSERT_TRUE(load(cdc, after, error)) << "the next save: " << error;
        EXPECT_EQ(save(cdc), after);
    }
}

// Past 2^32 ticks the clock's 32.32 values outgrow the 64 bits the payload holds for them; their high
// halves follow the 83 bytes after a mark, and a second machine takes the exact clock back.
TEST_F(DeviceSectionTest, AClockPast2To32TicksComesBackWhole) {
    using psx::frame::RawTime;
    const Section& timing = section("timing");
    // Raw values of 128 bits with 32 fraction bits. The first now is 2^32 + 5 ticks. The last is
    // 2^95 - 1, the highest raw value below tick 2^63, where the reader starts to refuse. No
    // boundary is past its now, which would be refused as well.
    const struct {
        const char* what;
        RawTime now, boundary, remainder, denominator;
    } cases[] = {
        {"now", (RawTime{1} << 64) | (RawTime{5} << 32), 7, 0, 1},
        {"now and boundary", (RawTime{3} << 64) | 9, (RawTime{3} << 64) | 7, 0, 1},
        {"now and boundary at the last tick below 2^63", (RawTime{1} << 95) - 1, (RawTime{1} << 95) - 1, 0, 1},
    };
    for (const auto& c : cases) {
        psx::frame::Timing::ClockSnapshot snapshot;
        snapshot.now = c.now;
        snapshot.boundary = c.boundary;
        snapshot.vblankRemainder = c.remainder;
        snapshot.vblankDenominator = c.denominator;
        // Not zero, so that the snapshot comparison would notice this field being lost.
        snapshot.pendingVSyncFields = 2;
        game->timing.restoreClockSnapshot(snapshot);
        const Bytes saved = save(timing);
        // The 83 bytes, the mark and four high halves of 8 bytes make 116. All four are written
        // even when, as in the first case, only now needs one.
        ASSERT_EQ(saved.size(), 83u + 1 + 32) << c.what;
        EXPECT_EQ(saved[83], 0xC4) << c.what;
        const RawTime values[] = {c.now, c.boundary, c.remainder, c.denominator};
        for (int k = 0; k < 4; ++k) {
            std::uint64_t high = 0;
            // Puts the high half together low byte first, the order in which extended() writes it.
            for (int i = 0; i < 8; ++i)
                high |= std::uint64_t{saved[84 + 8 * k + i]} << (8 * i);
            EXPECT_EQ(high, static_cast<std::uint64_t>(values[k] >> 64)) << c.what << " field " << k;
        }
        StateRuntime otherRuntime;
        auto other = std::make_unique<Game>(otherRuntime);
        BlobReader r(saved);
        std::string error;
        ASSERT_TRUE(readTimingSection(*other, r, error)) << c.what << ": " << error;
        // Compares the whole snapshot, so the low halves in the first 83 bytes and the high halves
        // behind the mark must have been joined again without loss.
        EXPECT_TRUE(other->timing.clockSnapshot() == snapshot) << c.what;
        EXPECT_EQ(written([&](BlobWriter& w) { writeTimingSection(*other, w); }), saved) << c.what;
    }

    // A clock that ran there: the tick count, and with it every deadline saved beside it, comes back exact.
    game->timing.restoreClockSnapshot(psx::frame::Timing::ClockSnapshot{});
    // One call takes at most 2^32 - 1 ticks, so passing 2^32 needs more than one. Three give
    // 12884901885.
    for (int i = 0; i < 3; ++i)
        game->timing.advanceGuestInstructionTicks(0xFFFFFFFFu);
    const std::uint64_t ticks = game->timing.emulatedCpuTicks();
    ASSERT_GT(ticks, std::uint64_t{1} << 32);
    const Bytes saved = save(timing);
    StateRuntime otherRuntime;
    auto other = std::make_unique<Game>(otherRuntime);
    BlobReader r(saved);
    std::string error;
    ASSERT_TRUE(readTimingSection(*other, r, error)) << error;
    EXPECT_EQ(other->timing.emulatedCpuTicks(), ticks);
    EXPECT_EQ(other->timing.guestTicks(), game->timing.guestTicks());
}

} // namespace
} // namespace zentrix::test
