// The CD-ROM controller against a fake clock: registers and the response queue, DMA, sector routing, command
// phases and their tick-exact timing, the continuous read over a test disc image, and owed read completions.
#include "psx/cd/cd_controller.h"

#include "cd/chd_writer.h"
#include "disc_fixture.h"
#include "log_capture.h"
#include "psx/audio/xa_stream.h"
#include "psx/cd/disc.h"
#include "tallow/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <cstring>
#include <string>
#include <memory>
#include <vector>

namespace {

using psx::cd::CdController;
using zentrix::test::LogCapture;
using zentrix::test::TempDir;

// Time moves only when a test assigns this variable, so a check at tick N and another at N + 1 can
// pin an event to one exact tick.
std::uint64_t gNow = 0;
std::uint64_t fakeTicks(void*) {
    return gNow;
}

// Fixture that gives each test a freshly reset controller at tick 0 on the fake clock.
// Table-driven tests call SetUp again inside their loops, so a case inherits no queued response,
// busy command or head position from the one before it. A reset leaves register index 0 selected,
// which the tests that write parameters without selecting an index depend on.
struct Controller : ::testing::Test {
    CdController cd;
    void SetUp() override {
        gNow = 0;
        cd.reset();
        cd.bindTickSource(nullptr, &fakeTicks);
    }
    // The queue is a ring of eight slots in which equal head and tail mean empty, so it can hold
    // seven. Adding 8 before the remainder handles a wrapped tail: head 6 and tail 1 give (1 - 6 +
    // 8) % 8 = 3.
    int queued() const { return (cd.queueTail - cd.queueHead + 8) % 8; }
    // Issues a command as a guest does: select index 0, fill the parameter FIFO through register
    // 2, then write the command byte to register 1. The parameters have to go in first because the
    // command write starts the timed phases. Index 0 stays selected afterwards, and no time passes
    // until the test moves the clock.
    void command(std::uint8_t c, std::initializer_list<std::uint8_t> params = {}) {
        cd.write(0, 0);
        for (const std::uint8_t p : params)
            cd.write(2, p);
        cd.write(1, c);
    }
    // Runs the controller at `t` and every deadline before it.
    void runTo(std::uint64_t t) {
        // Stepping from deadline to deadline lets every event run at its own tick, so whatever it
        // schedules is measured from there and not from `t`. A single jump to `t` would shift the
        // later sector events of a continuous read.
        std::uint64_t d = 0;
        // A deadline earlier than gNow ends the loop, since the clock must not run backwards. That
        // happens with an owed completion held back by the queue: its deadline may be 0 while gNow
        // is 1000, and the service after the loop then does all the work.
        while (cd.nextDeadlineTicks(&d) && d <= t && d >= gNow) {
            gNow = d;
            const std::uint64_t before = cd.phaseDeadline;
            const bool armed = cd.sectorEventArmed;
            const std::uint64_t sector = cd.sectorDeadline;
            cd.service();
            // When service changed neither the command phase nor the sector event, the same
            // deadline would be offered again without end. A second response waiting behind an
            // unacknowledged first one is such a case.
            if (cd.phaseDeadline == before && cd.sectorEventArmed == armed && cd.sectorDeadline == sector)
                break;
        }
        // Time always ends exactly at `t`, even if the last deadline came earlier. Callers rely on
        // this when they use gNow as the start of the next measurement.
        gNow = t;
        cd.service();
    }
    // Writing 7 to register 3 at index 1 acknowledges the current response, which lets the next
    // queued one become current. Index 1 stays selected, so a test must select index 0 again
    // before it touches the request register or the parameter FIFO.
    void acknowledge() {
        cd.write(0, 1);
        cd.write(3, 0x07);
    }
    // Drains the current response into a vector cut to the number of bytes the controller reports,
    // so a comparison checks the length as well as the content. It does not acknowledge the
    // response.
    std::vector<std::uint8_t> response() {
        std::vector<std::uint8_t> out(16);
        out.resize(static_cast<std::size_t>(cd.takeCurrentResponse(out.data(), 16)));
        return out;
    }
};

// Eight raises meet a ring with room for seven: the last is dropped and the older ones stay in
// order. Acknowledging then promotes exactly one response, which takes the count from 7 to 6.
TEST_F(Controller, ResponseQueueHoldsSevenAndDropsTheEighth) {
    const std::uint8_t b = 0x42;
    for (int i = 0; i < 8; ++i)
        cd.raise(psx::cd::kCdcAcknowledge, &b, 1);
    EXPECT_EQ(queued(), 7);
    EXPECT_EQ(cd.responsesCurrent, 1u) << "only the first became current";
    EXPECT_TRUE(cd.irqLatch);
    cd.write(0, 1);
    // The low three bits hold the type of the current response, 3 for an acknowledge, and the
    // upper three bits read as ones: 0xE0 | 0x03 = 0xE3.
    EXPECT_EQ(cd.read(3), 0xE3);
    EXPECT_EQ(cd.read(1), 0x42);
    EXPECT_EQ(cd.read(1), 0) << "past the end of a one-byte response";
    // Cleared by hand so that the check below can only pass if promoting the next response sets
    // the latch again.
    cd.irqLatch = false;
    // 0x47 combines the acknowledge bits 0x07 with 0x40, the bit that empties the parameter FIFO.
    cd.write(3, 0x47);
    EXPECT_EQ(queued(), 6);
    EXPECT_EQ(cd.responsesCurrent, 2u);
    EXPECT_TRUE(cd.irqLatch) << "the next response became current with its type enabled";
}

// Acknowledging empties the queue but keeps the response bytes. Status bit 0x20 stays set while a
// byte is unread: it is set before the one byte is taken and clear after it, and further reads
// give 0.
TEST_F(Controller, AcknowledgedResponseStaysReadableUntilAnotherBecomesCurrent) {
    const std::uint8_t b = 0x99;
    cd.raise(psx::cd::kCdcAcknowledge, &b, 1);
    acknowledge();
    EXPECT_TRUE(cd.queueEmpty());
    cd.write(0, 0);
    EXPECT_NE(cd.read(0) & 0x20, 0);
    EXPECT_EQ(cd.read(1), 0x99);
    EXPECT_EQ(cd.read(0) & 0x20, 0);
    EXPECT_EQ(cd.read(1), 0);
}

TEST_F(Controller, DisabledTypeLatchesOnlyWhenEnabled) {
    cd.write(0, 1);
    // At index 1 register 2 is the interrupt enable mask, not the parameter FIFO. With the mask at
    // 0 the response still becomes current, but neither the latch nor the interrupt line rises.
    cd.write(2, 0x00);
    const std::uint8_t s = 0x22;
    cd.raise(psx::cd::kCdcDataReady, &s, 1);
    EXPECT_FALSE(cd.irqLatch);
    EXPECT_FALSE(cd.irqLine());
    cd.write(2, 0x1F);
    EXPECT_TRUE(cd.irqLatch) << "enabling its type latches it at once";
    EXPECT_TRUE(cd.irqLine());
}

TEST_F(Controller, StatusRegisterAndParameterFifo) {
    // With the FIFO empty both parameter bits are set, 0x08 for empty and 0x10 for room to write.
    // The two low bits show the selected index, 0 after a reset.
    EXPECT_EQ(cd.read(0), 0x18);
    cd.write(0, 0);
    for (int i = 0; i < 17; ++i)
        cd.write(2, static_cast<std::uint8_t>(i));
    EXPECT_EQ(cd.paramCount, 16) << "a full FIFO ignores the seventeenth";
    // Sixteen bytes fill the FIFO, so it is neither empty nor writable and both bits are clear.
    EXPECT_EQ(cd.read(0) & 0x18, 0);
    cd.write(0, 1);
    cd.write(3, 0x40);
    EXPECT_EQ(cd.paramCount, 0);
    cd.write(0, 0);
    cd.write(1, 0x01);
    EXPECT_EQ(cd.read(0) & 0x80, 0x80) << "busy before the first response";
    cd.write(0, 2);
    // The mask has five bits and the upper three read as ones: 0xE0 | 0x1F = 0xFF.
    EXPECT_EQ(cd.read(3), 0xFF) << "index 2: the enable mask";
}

// A transfer needs a data request. Without one the destination is filled with zeros and the result
// is 0 words. With one, the result counts the words that came from the FIFO, and the rest of the
// destination is zeroed so that no old memory contents remain.
TEST_F(Controller, DmaCopiesWholeWordsAndZeroFillsTheRest) {
    // 2340 bytes are 585 whole words, fewer than the 600 asked for, so the last 15 words test the
    // zero fill.
    cd.dataLength = 2340;
    for (int i = 0; i < 2340; ++i)
        cd.dataFifo[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    std::vector<std::uint32_t> dst(600, 0xDEADBEEF);
    EXPECT_EQ(cd.dmaRead(dst.data(), 600), 0) << "no data request";
    EXPECT_EQ(dst[0], 0u);
    cd.dataRequested = true;
    std::fill(dst.begin(), dst.end(), 0xDEADBEEF);
    EXPECT_EQ(cd.dmaRead(dst.data(), 600), 585);
    EXPECT_EQ(dst[0], 0x03020100u);
    // Word 584 starts at byte 2336. The pattern repeats every 256 bytes and 2336 - 9 * 256 = 32,
    // so its bytes are 0x20 to 0x23, lowest first.
    EXPECT_EQ(dst[584], 0x23222120u);
    EXPECT_EQ(dst[585], 0u);
    // Taking the last word empties the FIFO and drops the request, as reading the last byte
    // through the data register does.
    EXPECT_EQ(cd.dataLength, 0);
    EXPECT_FALSE(cd.dataRequested);
    EXPECT_EQ(cd.dmaRead(dst.data(), 0), 0);
}

TEST_F(Controller, DataRegisterEmptiesTheFifoAfterItsLastByte) {
    cd.dataLength = 2;
    cd.dataFifo[0] = 7;
    cd.dataFifo[1] = 8;
    // A read without a request returns 0 and consumes nothing: the 7 is still first once the
    // request is set.
    EXPECT_EQ(cd.read(2), 0) << "not requested";
    cd.dataRequested = true;
    EXPECT_NE(cd.read(0) & 0x40, 0);
    EXPECT_EQ(cd.read(2), 7);
    EXPECT_EQ(cd.read(2), 8);
    EXPECT_EQ(cd.dataLength, 0);
    EXPECT_FALSE(cd.dataRequested);
    EXPECT_EQ(cd.read(2), 0);
}

// The routes are 0 for a data sector, 1 for XA audio that goes to the stream and 2 for XA audio
// the filter rejects. Audio needs mode bit 0x40, a mode-2 header and a submode with both the
// real-time bit 0x40 and the audio bit 0x04. The file and channel filter applies only with mode
// bit 0x08, so channel 2 against filter channel 1 gives 2 in mode 0x48 but 1 in mode 0x40.
TEST_F(Controller, SectorRouting) {
    std::uint8_t raw[2352] = {};
    // Byte 15 is the mode in the sector header, and bytes 16, 17 and 18 are the subheader's file,
    // channel and submode.
    raw[15] = 2;
    raw[16] = 1;
    raw[17] = 2;
    raw[18] = 0x64;
    cd.filterFile = 1;
    cd.filterChannel = 1;
    struct Case {
        std::uint8_t mode;
        std::uint8_t submode;
        std::uint8_t route;
    };
    for (const Case c : {Case{0x48, 0x64, 2}, Case{0x40, 0x64, 1}, Case{0x08, 0x64, 0}, Case{0x40, 0x60, 0},
                         Case{0x40, 0x24, 0}}) {
        cd.mode = c.mode;
        raw[18] = c.submode;
        EXPECT_EQ(cd.sectorRoute(raw), c.route) << int(c.mode) << " " << int(c.submode);
    }
    raw[17] = 1;
    cd.mode = 0x48;
    raw[18] = 0x64;
    EXPECT_EQ(cd.sectorRoute(raw), 1);
    raw[15] = 1;
    EXPECT_EQ(cd.sectorRoute(raw), 0) << "mode-1 header";
}

TEST_F(Controller, GetstatAnswersAfterTheExactPhases) {
    command(0x01);
    // A command without parameters runs two phases, 12315 and 8500 ticks, and so answers at tick
    // 20815. One tick earlier the queue must still be empty.
    runTo(20814);
    EXPECT_TRUE(cd.queueEmpty());
    runTo(20815);
    ASSERT_EQ(cd.currentIrqType(), psx::cd::kCdcAcknowledge);
    EXPECT_EQ(response(), std::vector<std::uint8_t>{0x02});
    EXPECT_FALSE(cd.commandBusy);
    std::uint64_t d = 0;
    // With the answer queued and no read running, the controller asks for no further service.
    EXPECT_FALSE(cd.nextDeadlineTicks(&d));
}

TEST_F(Controller, ParametersAddTheirPhases) {
    command(0x02, {0x00, 0x02, 0x16}); // 00:02:16 is LBA 16
    // The three parameter bytes cost 1815 ticks each, 5445 in all, which puts the answer at tick
    // 26260. This line stops one tick before it.
    runTo(12315 + 3 * 1815 + 8500 - 1);
    EXPECT_TRUE(cd.queueEmpty());
    runTo(12315 + 3 * 1815 + 8500);
    EXPECT_EQ(cd.currentIrqType(), psx::cd::kCdcAcknowledge);
    EXPECT_EQ(cd.targetLba, 16);
}

TEST_F(Controller, RefusalsAnswerError) {
    struct Case {
        std::uint8_t command;
        std::vector<std::uint8_t> params;
        std::vector<std::uint8_t> answer;
    };
    const Case cases[] = {
        {0x02, {0x00, 0x02}, {0x03, 0x20}}, // Setloc with two parameters
        {0x07, {}, {0x03, 0x20}},           // MotorOn with the motor on
        {0x00, {}, {0x03, 0x20}},           {0x17, {}, {0x03, 0x20}},
        {0x1F, {}, {0x03, 0x20}},           {0x01, {0x01}, {0x03, 0x20}}, // Getstat takes none
        {0x10, {}, {0x03, 0x80}},                                         // GetlocL with no latched header
        {0x13, {}, {0x03, 0x10}},                                         // GetTN with no disc
        {0x14, {0x01}, {0x03, 0x10}},       {0x19, {0x20}, {0x94, 0x09, 0x19, 0xC0}},
    };
    for (const Case& c : cases) {
        SetUp();
        // A recognisable target, checked after each case: the refused Setloc must not have stored
        // a partial position.
        cd.targetLba = 77;
        cd.write(0, 0);
        for (const std::uint8_t p : c.params)
            cd.write(2, p);
        // The bytes go in by hand because command() takes an initializer list, which cannot be
        // made from the vector in the table.
        cd.write(1, c.command);
        runTo(100000);
        ASSERT_FALSE(cd.queueEmpty()) << int(c.command);
        // The one four-byte answer in the table belongs to a command that succeeds. The others are
        // two bytes long: the status with its error bit, 0x02 | 0x01 = 0x03, then the reason.
        EXPECT_EQ(cd.currentIrqType(), c.answer.size() == 4 ? psx::cd::kCdcAcknowledge : psx::cd::kCdcError);
        EXPECT_EQ(response(), c.answer) << int(c.command);
        EXPECT_EQ(cd.targetLba, 77);
    }
}

// The first half leaves the acknowledge standing past the seek's end and finds the completion held
// back, then delivered once the way is free. The second half acknowledges promptly and finds the
// completion on its exact tick.
TEST_F(Controller, SecondResponseWaitsForTheFirstToBeAcknowledged) {
    cd.headLba = 100;
    cd.targetLba = 105;
    command(0x15); // SeekL, spinning, 5 sectors away, single speed
    const std::uint64_t exec = 12315 + 8500;
    // Five sectors come to 5 * 33868800 / 324000 = 522 ticks, below the minimum of 20000, so the
    // delay is 20000 + 2475904 = 2495904.
    const std::uint64_t delay = std::max<std::uint64_t>(5 * 33868800 / 324000, 20000) + 2475904;
    EXPECT_EQ(cd.seekTime(105), delay);
    runTo(exec);
    EXPECT_EQ(cd.currentIrqType(), psx::cd::kCdcAcknowledge);
    runTo(exec + delay + 1000);
    EXPECT_EQ(queued(), 1) << "held back behind the unacknowledged INT3";
    acknowledge();
    runTo(exec + delay + 1001);
    EXPECT_EQ(cd.currentIrqType(), psx::cd::kCdcComplete);
    EXPECT_EQ(cd.headLba, 105);

    // The same seek starts over from a fresh controller at tick 0, so `exec` and `delay` hold for
    // it unchanged.
    SetUp();
    cd.headLba = 100;
    cd.targetLba = 105;
    command(0x15);
    runTo(exec);
    acknowledge();
    runTo(exec + delay - 1);
    EXPECT_TRUE(cd.queueEmpty());
    runTo(exec + delay);
    EXPECT_EQ(cd.currentIrqType(), psx::cd::kCdcComplete) << "counted from the execution";
}

// Each case plants the drive's state directly, with no disc or earlier command, and checks that
// the completion comes on its exact tick after the command executes. Pausing a read costs time
// that depends on the signed head position, doubled at single speed. For LBA -150 the division
// gives -6389400 / 4500 = -1419, rounded towards zero. A time that is not positive is raised to 1
// tick before the doubling, hence 2 ticks at single speed and 1 at double.
TEST_F(Controller, SecondResponseDelays) {
    struct Case {
        std::uint8_t command;
        std::uint8_t status;
        std::uint32_t continuousRead;
        std::uint8_t mode;
        std::uint64_t delay;
        std::int32_t head = 4500;
    };
    const Case cases[] = {
        {0x09, 0x22, 1, 0x00, (4500 * 42596 / 4500 + 1124584) * 2}, // Pause reading at LBA 4500
        {0x09, 0x22, 1, 0x80, 4500 * 42596 / 4500 + 1124584},
        // A read begun in the lead-in (Setloc 00:00:00) paused before its first sector: the head is signed.
        {0x09, 0x22, 1, 0x00, (-1419 + 1124584) * 2, -150},
        {0x09, 0x22, 1, 0x80, -1419 + 1124584, -150},
        // A head loaded so far before the disc that the time is not positive: the pause completes at once
        // rather than never.
        {0x09, 0x22, 1, 0x00, 2, -118806},
        {0x09, 0x22, 1, 0x80, 1, std::numeric_limits<std::int32_t>::min()},
        {0x09, 0x02, 0, 0x00, 5000},
        {0x08, 0x02, 0, 0x00, 33868},
        {0x08, 0x00, 0, 0x00, 5000},
        {0x07, 0x00, 0, 0x00, 3386880},
        {0x0A, 0x02, 0, 0x00, 4100000},
        {0x1A, 0x02, 0, 0x00, 33868},
        {0x12, 0x02, 0, 0x00, 33868},
        {0x1E, 0x02, 0, 0x00, 0},
    };
    for (const Case& c : cases) {
        SetUp();
        SCOPED_TRACE(testing::Message() << "command " << int(c.command) << " head " << c.head);
        cd.status = c.status;
        cd.continuousRead = c.continuousRead;
        cd.mode = c.mode;
        cd.headLba = c.head;
        // The delay of command 0x1E contains a seek to LBA 0, which depends on the status, mode
        // and head, so it can only be worked out after those are set above.
        const std::uint64_t delay = c.command == 0x1E ? cd.seekTime(0) + 30000000 : c.delay;
        // Command 0x12 takes one parameter, which also adds a 1815-tick phase to `exec` below.
        if (c.command == 0x12) cd.write(2, 1);
        cd.write(1, c.command);
        const std::uint64_t exec = 12315 + 8500 + (c.command == 0x12 ? 1815 : 0);
        runTo(exec);
        ASSERT_EQ(cd.currentIrqType(), psx::cd::kCdcAcknowledge) << int(c.command);
        acknowledge();
        runTo(exec + delay - 1);
        EXPECT_TRUE(cd.queueEmpty()) << int(c.command);
        runTo(exec + delay);
        EXPECT_EQ(cd.currentIrqType(), psx::cd::kCdcComplete) << int(c.command);
    }
    EXPECT_GE(cd.seekTime(0) + 30000000, 30020000u);
}

// A seek lasts the distance's time, at least 20000 ticks, plus a settling time that depends on the
// distance, on whether a read is running and on the speed. A stopped motor adds its spin-up.
TEST_F(Controller, SeekTimeModel) {
    cd.status = 0x02;
    cd.headLba = 1000;
    EXPECT_EQ(cd.seekTime(1000), 20000u + 2475904);
    // 3000 sectors take 313600 ticks, well above the minimum, and a move this long has a larger
    // settling time than a short one.
    EXPECT_EQ(cd.seekTime(1000 + 3000), 3000ull * 33868800 / 324000 + 10160640);
    cd.continuousRead = 1;
    EXPECT_EQ(cd.seekTime(1005), 20000u + 1806336);
    // During a read, a target 20 sectors ahead costs the bare minimum, while one 5 sectors ahead
    // pays the extra 1806336 ticks as well.
    EXPECT_EQ(cd.seekTime(1020), 20000u);
    cd.mode = 0x80;
    EXPECT_EQ(cd.seekTime(1005), 20000u + 903168);
    cd.status = 0;
    // Measured from the head at LBA 1000, the 995 sectors would take 104010 ticks. From LBA 0 the
    // 5 sectors fall under the minimum, so the 20000 here shows where the distance is counted
    // from. The spin-up is 33868800 ticks.
    EXPECT_EQ(cd.seekTime(5), 20000u + 33868800 + 903168) << "spin-up, from LBA 0";
}

// A Setloc into the lead-in (00:00:00 to 00:01:74) targets LBAs -150 to -1: a seek there from a head on
// the disc is as short as its distance says, and ends on the signed target.
TEST_F(Controller, ASeekIntoTheLeadInLastsItsDistance) {
    // The targets follow from minutes, seconds and frames less 150: 00:00:10 is 10 - 150 = -140,
    // and 00:01:74 is 75 + 74 - 150 = -1. The distances fall on both sides of the minimum: 240
    // sectors take 25088 ticks, while 1 sector is raised to 20000.
    const struct {
        std::uint8_t command;
        std::array<std::uint8_t, 3> setloc;
        std::int32_t head;
        std::int32_t target;
        std::uint64_t distance;
    } cases[] = {
        {0x15, {0x00, 0x00, 0x10}, 100, -140, 240}, // SeekL to 00:00:10 from LBA 100
        {0x16, {0x00, 0x00, 0x10}, 100, -140, 240}, // SeekP
        {0x15, {0x00, 0x01, 0x74}, 0, -1, 1},
        {0x16, {0x00, 0x00, 0x00}, 2000, -150, 2150},
    };
    for (const auto& c : cases) {
        SetUp();
        SCOPED_TRACE(testing::Message() << "command " << int(c.command) << " to " << c.target);
        cd.headLba = c.head;
        command(0x02, {c.setloc[0], c.setloc[1], c.setloc[2]});
        // A Setloc answers 26260 ticks after it is written, so it is done by tick 30000, and the
        // seek is then issued at exactly that tick.
        runTo(30000);
        acknowledge();
        ASSERT_EQ(cd.targetLba, c.target);
        // Spinning and not reading: the distance's time, at least 20000 ticks, and the settling time.
        const std::uint64_t delay = std::max<std::uint64_t>(c.distance * 33868800 / 324000, 20000) + 2475904;
        command(c.command);
        const std::uint64_t exec = 30000 + 12315 + 8500;
        runTo(exec);
        ASSERT_EQ(cd.currentIrqType(), psx::cd::kCdcAcknowledge);
        acknowledge();
        runTo(exec + delay - 1);
        EXPECT_TRUE(cd.queueEmpty()) << "not before the seek's time";
        runTo(exec + delay);
        EXPECT_EQ(cd.currentIrqType(), psx::cd::kCdcComplete);
        EXPECT_EQ(cd.headLba, c.target);
    }
}

// The clock stands still throughout, so both responses come from the retire calls alone. Stopping
// at the first response keeps the command busy with its second still to come; completing it queues
// that one behind the unacknowledged first.
TEST_F(Controller, RetireProducesResponsesAtOnce) {
    command(0x1A); // GetID
    cd.retirePendingCommand(CdController::RetireTo::firstResponse);
    EXPECT_EQ(queued(), 1);
    EXPECT_TRUE(cd.commandBusy);
    cd.retirePendingCommand(CdController::RetireTo::complete);
    EXPECT_EQ(queued(), 2);
    EXPECT_FALSE(cd.commandBusy);
    acknowledge();
    EXPECT_EQ(response().size(), 8u);
}

// A disc of data sectors with XA audio sectors at LBAs 3 (channel 2) and 4 (channel 1), and the first
// sector of a second read at LBA 10 XA audio.
struct ReadingController : Controller {
    // One image serves the whole suite: it is written once before the first test, opened again by
    // each test and deleted after the last. Tests must therefore not change it.
    static inline TempDir* dir = nullptr;
    psx::cd::Disc disc;
    static void SetUpTestSuite() {
        dir = new TempDir("cdc");
        zentrix::test::ChdImage image;
        for (std::uint32_t lba = 0; lba < 16; ++lba) {
            if (lba == 3 || lba == 4 || lba == 10) {
                zentrix::test::Mode2Subheader sh;
                sh.file = 1;
                sh.channel = lba == 3 ? 2 : 1;
                // Real-time 0x40, form 2 0x20 and audio 0x04 together make the submode that
                // sectorRoute takes for XA audio.
                sh.submode = 0x64;
                std::vector<std::uint8_t> data(2324, static_cast<std::uint8_t>(lba));
                image.addFrame(zentrix::test::mode2Form2Frame(lba, sh, data));
            } else {
                image.addFrame(zentrix::test::mode2Frame(lba, zentrix::test::patternSector(lba)));
            }
        }
        zentrix::test::ChdTrack track;
        track.frames = 16;
        image.metadata.push_back(track.metadata());
        zentrix::test::writeChd(*dir / "read.chd", image);
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(disc.openImage(*dir / "read.chd"));
        // The disc is wired before the base SetUp resets the controller, and the reset leaves the
        // pointer in place. A test can therefore call Controller::SetUp again and go on reading
        // without reopening the image.
        cd.disc = &disc;
        Controller::SetUp();
    }
    // Starts a continuous read and returns at the tick at which the read command executed, with
    // its acknowledge already cleared. Callers take gNow as the start from which sector periods
    // count. The argument is the frame number in BCD: 0x10 means LBA 10, and 0x20 means LBA 20.
    void readN(std::uint8_t lba) {
        command(0x02, {0x00, 0x02, lba});
        runTo(gNow + 30000);
        acknowledge();
        command(0x06);
        runTo(gNow + 20815);
        ASSERT_EQ(cd.currentIrqType(), psx::cd::kCdcAcknowledge);
        acknowledge();
    }
    // Takes the pending sector's 2048 bytes through the request and data registers.
    std::vector<std::uint8_t> takeSector() {
        // Index 0 must be selected first, because register 3 is the request register there and
        // takes acknowledges at index 1. Index 0 is still selected on return, so a caller can
        // write another request directly.
        cd.write(0, 0);
        cd.write(3, 0x80);
        std::vector<std::uint8_t> out;
        for (int i = 0; i < 2048; ++i)
            out.push_back(cd.read(2));
        return out;
    }
    static std::vector<std::uint8_t> expected(std::uint32_t lba) {
        const auto s = zentrix::test::patternSector(lba);
        return {s.begin(), s.end()};
    }
};

// The first sector is announced one full period after the command executed, not a tick sooner, and
// the next one a period after that. Taking each sector in time keeps the FIFO, the announcements
// and the head in step.
TEST_F(ReadingController, ReadNDeliversOneSectorPerPeriod) {
    readN(0x00);
    const std::uint64_t start = gNow;
    EXPECT_NE(cd.status & 0x20, 0);
    runTo(start + psx::cd::kCdcSinglePeriod - 1);
    EXPECT_TRUE(cd.queueEmpty());
    runTo(start + psx::cd::kCdcSinglePeriod);
    ASSERT_EQ(cd.currentIrqType(), psx::cd::kCdcDataReady);
    acknowledge();
    EXPECT_EQ(takeSector(), expected(0));
    runTo(start + 2 * psx::cd::kCdcSinglePeriod);
    ASSERT_EQ(cd.currentIrqType(), psx::cd::kCdcDataReady);
    acknowledge();
    EXPECT_EQ(takeSector(), expected(1));
    EXPECT_EQ(cd.headLba, 1);
    // Pause: INT3, and the read stops.
    command(0x09);
    // The read is already off when Pause gives its first answer. The completion that follows much
    // later is not needed for that.
    runTo(gNow + 20815);
    EXPECT_EQ(cd.continuousRead, 0u);
    EXPECT_EQ(cd.status & 0x20, 0);
}

// A Setmode re-arms the armed sector event one period of the new speed from the Setmode, through the arming
// every event takes, which tells it on "cdcpace". With no event armed it arms nothing.
TEST_F(ReadingController, SetmodeReArmsTheArmedSectorEventAtTheNewSpeed) {
    struct Case {
        std::uint8_t mode;
        std::uint64_t period;
    };
    for (const Case c : {Case{0x80, psx::cd::kCdcDoublePeriod}, Case{0x00, psx::cd::kCdcSinglePeriod}}) {
        Controller::SetUp(); // the disc stays open and wired
        SCOPED_TRACE(testing::Message() << "mode " << int(c.mode));
        cd.mode = 0x80 ^ c.mode; // the read starts at the other speed
        readN(0x00);
        ASSERT_TRUE(cd.sectorEventArmed);
        // One parameter makes the Setmode execute 12315 + 1815 + 8500 = 22630 ticks after it is
        // written. That is before the first sector arrives, so the event being moved is still the
        // read's first.
        const std::uint64_t setmode = gNow + 12315 + 1815 + 8500;
        // The capture starts after readN, so the arming done by the read itself is not counted and
        // the single line expected below belongs to the Setmode.
        LogCapture log;
        const zentrix::test::ChannelsOn on({"cdcpace"});
        command(0x0E, {c.mode});
        runTo(setmode);
        ASSERT_EQ(cd.mode, c.mode);
        EXPECT_TRUE(cd.sectorEventArmed);
        EXPECT_EQ(cd.sectorDeadline, setmode + c.period);
        EXPECT_EQ(log.count(tallow::format("armed sector event origin={} deadline={} mode=0x{:02X} first=true",
                                           setmode, setmode + c.period, c.mode)),
                  1u);
    }

    // Stopped, nothing is armed and a Setmode arms nothing.
    command(0x09);
    runTo(gNow + 20815);
    ASSERT_FALSE(cd.sectorEventArmed);
    LogCapture log;
    const zentrix::test::ChannelsOn on({"cdcpace"});
    // Called directly and not through a command, so that nothing else can arm an event in between.
    cd.setMode(0x80);
    EXPECT_FALSE(cd.sectorEventArmed);
    EXPECT_EQ(log.count("armed sector event"), 0u);
}

TEST_F(ReadingController, UntakenSectorsAreReadPast) {
    cd.mode = 0x80;
    readN(0x05);
    const std::uint64_t start = gNow;
    LogCapture log;
    for (int i = 1; i <= 4; ++i)
        runTo(start + i * psx::cd::kCdcDoublePeriod);
    // The first two periods announce LBA 5 and the sector after it while the head stays at 5. With
    // nothing taken, the third and fourth periods each step it by one, to 7.
    EXPECT_EQ(cd.headLba, 7) << "the head advanced past two untaken sectors";
    // Every announcement is queued, although none before it was acknowledged.
    EXPECT_EQ(queued(), 4);
}

TEST_F(ReadingController, AHeadAtTheLastSignedSectorStepsWithoutOverflow) {
    // A loaded state may place the head on any sector; reading past the last signed one steps like the
    // counter's u32 form instead of overflowing.
    cd.mode = 0x80;
    readN(0x00);
    const std::uint64_t start = gNow;
    runTo(start + 2 * psx::cd::kCdcDoublePeriod); // the first sector, then the second announced
    ASSERT_TRUE(cd.sectorPending);
    cd.headLba = std::numeric_limits<std::int32_t>::max();
    runTo(start + 3 * psx::cd::kCdcDoublePeriod);
    EXPECT_EQ(static_cast<std::uint32_t>(cd.headLba), 0x80000000u) << "the untaken sector was read past";
    EXPECT_TRUE(cd.sectorPending);
}

TEST_F(ReadingController, StockDeliveriesHoldTheHead) {
    // With this flag set, an untaken sector stops the read instead of being passed over: no
    // further sector event is armed until the guest takes the data and requests again.
    cd.stockDelivers = true;
    readN(0x00);
    const std::uint64_t start = gNow;
    runTo(start + 2 * psx::cd::kCdcSinglePeriod); // the first sector, then the second announced
    EXPECT_TRUE(cd.sectorPending);
    runTo(start + 10 * psx::cd::kCdcSinglePeriod);
    EXPECT_FALSE(cd.sectorEventArmed) << "the untaken sector holds the head";
    EXPECT_EQ(cd.headLba, 0);
    takeSector();
    const std::uint64_t wrote = gNow;
    // The FIFO was read out by takeSector, so this second request moves on to the waiting sector.
    // The head steps to 1, and the next event is armed one period from this write, not from where
    // the old schedule would have been.
    cd.write(3, 0x80);
    EXPECT_EQ(cd.headLba, 1);
    EXPECT_EQ(cd.sectorDeadline, wrote + psx::cd::kCdcSinglePeriod);
}

// In this mode the FIFO holds 2340 bytes, the sector without its sync field: 12 bytes of header
// and subheader, 2048 of data and the rest. A new request moves on to the waiting sector once the
// first 12 + 2048 = 2060 bytes are read, so 2000 are too few and 60 more are enough.
TEST_F(ReadingController, WholeSectorModeNeedsTheHeaderAndData) {
    cd.mode = 0x20;
    readN(0x00);
    runTo(gNow + 2 * psx::cd::kCdcSinglePeriod);
    EXPECT_EQ(cd.dataLength, 2340);
    EXPECT_TRUE(cd.sectorPending);
    cd.write(0, 0);
    cd.write(3, 0x80);
    for (int i = 0; i < 2000; ++i)
        cd.read(2);
    cd.write(3, 0x80);
    EXPECT_EQ(cd.headLba, 0) << "2000 bytes are not enough";
    for (int i = 0; i < 60; ++i)
        cd.read(2);
    cd.write(3, 0x80);
    EXPECT_EQ(cd.headLba, 1);
    EXPECT_EQ(cd.dataPos, 0);
    EXPECT_EQ(cd.dataFifo[2], 0x01) << "the header of LBA 1 (00:02:01) starts the FIFO";
}

TEST_F(ReadingController, RequestingAgainRewindsAFullyReadFifo) {
    readN(0x00);
    runTo(gNow + psx::cd::kCdcSinglePeriod);
    const auto first = takeSector();
    EXPECT_EQ(cd.dataLength, 0) << "the data register emptied it";
    // A FIFO read to its end but not emptied, as a request write below 0x40 leaves it: requesting again
    // starts it over.
    cd.dataLength = 2048;
    cd.dataPos = 2048;
    cd.write(3, 0x80);
    EXPECT_EQ(cd.dataPos, 0);
    EXPECT_EQ(cd.read(2), first[0]);
}

// Walks the read over three kinds of sector. LBA 2 is data and is announced, LBA 3 is audio of
// another channel and is dropped, and LBA 4 is audio of the chosen channel and goes to the stream.
// Both audio sectors use up their period and move the head, but the guest gets no response for
// either.
TEST_F(ReadingController, XaSectorsAreFilteredWithoutResponses) {
    cd.mode = 0x48;
    cd.filterFile = 1;
    cd.filterChannel = 1;
    auto xa = std::make_unique<psx::audio::XaStream>();
    xa->reset();
    cd.xa = xa.get();
    readN(0x02);
    const std::uint64_t start = gNow;
    runTo(start + psx::cd::kCdcSinglePeriod);
    ASSERT_EQ(cd.currentIrqType(), psx::cd::kCdcDataReady) << "LBA 2 is data";
    acknowledge();
    takeSector();
    runTo(start + 2 * psx::cd::kCdcSinglePeriod); // LBA 3: channel 2, skipped
    EXPECT_EQ(xa->decodedSectors, 0u);
    runTo(start + 3 * psx::cd::kCdcSinglePeriod); // LBA 4: channel 1, to the XA stream
    EXPECT_TRUE(cd.queueEmpty());
    EXPECT_EQ(xa->decodedSectors, 1u);
    EXPECT_TRUE(xa->pushMode);
    EXPECT_EQ(cd.headLba, 4);
    runTo(start + 4 * psx::cd::kCdcSinglePeriod);
    EXPECT_EQ(cd.currentIrqType(), psx::cd::kCdcDataReady) << "LBA 5 is data again";
    std::uint8_t loc[8] = {};
    // The sectors read so far have latched a header, so the position query succeeds, unlike on a
    // controller that has read nothing.
    EXPECT_TRUE(cd.getlocL(loc));
    // Setmode without XA-ADPCM stops the stream.
    command(0x0E, {0x00});
    runTo(gNow + 30000);
    EXPECT_FALSE(xa->isActive());
}

TEST_F(ReadingController, FirstSectorXaAudioHasNoResponse) {
    // XA audio without the filter bit, so the sector's channel does not matter.
    cd.mode = 0x40;
    readN(0x10); // LBA 10
    const std::uint64_t start = gNow;
    {
        LogCapture log;
        tallow::enable_channel("cdcpace", true);
        runTo(start + psx::cd::kCdcSinglePeriod);
        tallow::enable_channel("cdcpace", false);
        const std::vector<std::string> lines = log.snapshot();
        const auto first = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("first sector @ 10 was XA audio -> SPU ring") != std::string::npos;
        });
        ASSERT_NE(first, lines.end());
        // A line must come before the match, or first[-1] below would reach in front of the
        // vector.
        ASSERT_NE(first, lines.begin());
        EXPECT_NE(first[-1].find(tallow::format("armed sector event origin={} deadline={}",
                                                start + psx::cd::kCdcSinglePeriod,
                                                start + 2 * psx::cd::kCdcSinglePeriod)),
                  std::string::npos)
            << "the next event is armed before the audio sector is told";
    }
    EXPECT_TRUE(cd.queueEmpty());
    runTo(start + 2 * psx::cd::kCdcSinglePeriod);
    EXPECT_EQ(cd.currentIrqType(), psx::cd::kCdcDataReady);
}

// Stopping with notice answers whether it queued the data-ready response, whether or not that response
// became current at once; a full queue loses it with the error line.
TEST_F(Controller, StoppingWithNoticeAnswersWhetherItQueuedTheResponse) {
    struct Case {
        int queuedBefore;
        CdController::ReadStop notify;
        bool answer;
        int queuedAfter;
    };
    const Case cases[] = {
        {0, CdController::ReadStop::notify, true, 1},
        {2, CdController::ReadStop::notify, true, 3}, // behind two unacknowledged responses
        {7, CdController::ReadStop::notify, false, 7},
        {0, CdController::ReadStop::silent, false, 0},
    };
    for (const Case& c : cases) {
        SetUp();
        SCOPED_TRACE(testing::Message() << "queued " << c.queuedBefore);
        const std::uint8_t b = 0x02;
        for (int i = 0; i < c.queuedBefore; ++i)
            cd.raise(psx::cd::kCdcAcknowledge, &b, 1);
        // The running read is set up by hand, the counter and status bit 0x20 together. Stopping
        // must clear both and leave the motor bit, 0x22 to 0x02.
        cd.continuousRead = 1;
        cd.status = 0x22;
        LogCapture log;
        EXPECT_EQ(cd.stopContinuousRead(c.notify), c.answer);
        EXPECT_EQ(queued(), c.queuedAfter);
        EXPECT_EQ(cd.continuousRead, 0u);
        EXPECT_EQ(cd.status, 0x02);
        EXPECT_EQ(log.contains("with the response queue full; the guest will not learn the read ended"),
                  c.queuedBefore == 7);
    }
}

TEST_F(ReadingController, UnreadableSectorStopsTheReadWithNotice) {
    LogCapture log;
    readN(0x20); // LBA 20: past the image
    runTo(gNow + psx::cd::kCdcSinglePeriod);
    ASSERT_EQ(cd.currentIrqType(), psx::cd::kCdcDataReady);
    // The guest learns of the end from this status byte: the motor bit is set and the reading bit
    // 0x20 is not.
    EXPECT_EQ(response(), std::vector<std::uint8_t>{0x02}) << "its status lacks 0x20";
    EXPECT_EQ(cd.continuousRead, 0u);
    EXPECT_TRUE(log.contains("read: no data for LBA 20; data FIFO left empty"));
}

TEST_F(ReadingController, TableOfContentsAndPosition) {
    command(0x13);
    runTo(20815);
    // The answer is the status, then the first and the last track number, both 1 on this
    // single-track image.
    EXPECT_EQ(response(), (std::vector<std::uint8_t>{0x02, 0x01, 0x01}));
    acknowledge();
    command(0x11);
    runTo(gNow + 20815);
    EXPECT_EQ(response().size(), 8u);
}

// A due read completion and a due second response meet in one service: the completion goes first, and the
// second response waits until the guest has acknowledged it.
TEST_F(Controller, ADueCompletionGoesAheadOfASecondResponse) {
    command(0x1A); // GetID
    runTo(20815);
    ASSERT_EQ(cd.currentIrqType(), psx::cd::kCdcAcknowledge);
    acknowledge();
    ASSERT_TRUE(cd.postDataReadyAfterRead(20, 1, 0x00, psx::cd::ReadTiming::atOnce));
    // GetID's second response is due 33868 ticks after its first, and the completion has been due
    // since tick 20815, so one service call finds both ready.
    gNow = 20815 + 33868; // the second response is due too
    EXPECT_TRUE(cd.service());
    EXPECT_EQ(cd.currentIrqType(), psx::cd::kCdcDataReady);
    EXPECT_EQ(queued(), 1);
    EXPECT_TRUE(cd.commandBusy);
    acknowledge();
    EXPECT_TRUE(cd.service());
    EXPECT_EQ(cd.currentIrqType(), psx::cd::kCdcComplete);
    EXPECT_EQ(response().size(), 8u);
}

// An owed completion that cannot be posted yet (its queue holds a response the guest has not acknowledged)
// is still the controller's earliest deadline: it has passed and is due now. The command behind it runs
// all the same when the controller is serviced at its time.
TEST_F(Controller, ABlockedCompletionIsStillTheEarliestDeadline) {
    ASSERT_TRUE(cd.postDataReadyAfterRead(20, 1, 0x00, psx::cd::ReadTiming::atOnce));
    const std::uint8_t s = 0x02;
    cd.raise(psx::cd::kCdcAcknowledge, &s, 1);
    // The clock jumps past the owed deadline of 0 without a service, so the completion becomes
    // overdue while the raised response occupies the queue.
    gNow = 1000;
    command(0x01);
    std::uint64_t d = 0;
    ASSERT_TRUE(cd.nextDeadlineTicks(&d));
    EXPECT_EQ(d, 0u) << "the owed completion's deadline, though the queue holds it back";
    // The overdue deadline ends runTo's loop at once, so the one service at tick 21815 has to
    // carry Getstat through both of its phases.
    runTo(1000 + 20815);
    EXPECT_EQ(queued(), 2) << "the command's answer queued behind the unacknowledged response";
    EXPECT_EQ(cd.owedCount, 1);
    acknowledge();
    ASSERT_TRUE(cd.nextDeadlineTicks(&d));
    EXPECT_EQ(d, 0u) << "still blocked, behind Getstat's answer, and still named";
    EXPECT_FALSE(cd.service());
    // The completion needs an empty queue, not merely an acknowledgement: the first one only
    // brought Getstat's answer forward, and this one clears the way.
    acknowledge();
    EXPECT_TRUE(cd.service());
    EXPECT_EQ(cd.currentIrqType(), psx::cd::kCdcDataReady);
    EXPECT_FALSE(cd.nextDeadlineTicks(&d)) << "nothing owed, nothing busy";
}

// Owed completions form a first-in, first-out list of at most four. Each deadline builds on the
// one before it, and a completion is posted only when its time has come, the hold is off and the
// response queue is empty.
TEST_F(Controller, OwedReadCompletionsFollowTheDriveTime) {
    using psx::cd::ReadTiming;
    cd.status = 0x02; // spinning
    cd.headLba = 100;
    gNow = 1000;
    // Worked out before the call, because posting moves the head on to 104 and seekTime measures
    // from the head.
    const std::uint64_t first = 1000 + cd.seekTime(100) + 4 * psx::cd::kCdcSinglePeriod;
    ASSERT_TRUE(cd.postDataReadyAfterRead(100, 4, 0x00, ReadTiming::afterDriveTime));
    EXPECT_EQ(cd.headLba, 104);
    const std::uint64_t second = first + cd.seekTime(104) + 4 * psx::cd::kCdcSinglePeriod;
    ASSERT_TRUE(cd.postDataReadyAfterRead(104, 4, 0x00, ReadTiming::afterDriveTime));
    EXPECT_EQ(cd.owedDeadlines[0], first);
    EXPECT_EQ(cd.owedDeadlines[1], second) << "measured from the first deadline, not from now";
    ASSERT_TRUE(cd.postDataReadyAfterRead(108, 1, 0x80, ReadTiming::atOnce));
    EXPECT_EQ(cd.owedDeadlines[2], second) << "at once still follows the older ones";
    ASSERT_TRUE(cd.postDataReadyAfterRead(109, 1, 0x80, ReadTiming::afterDriveTime));
    EXPECT_FALSE(cd.postDataReadyAfterRead(110, 1, 0x80, ReadTiming::atOnce)) << "a fifth is refused";
    EXPECT_FALSE(cd.postDataReadyAfterRead(110, 0, 0x80, ReadTiming::atOnce));

    std::uint64_t d = 0;
    ASSERT_TRUE(cd.nextDeadlineTicks(&d));
    EXPECT_EQ(d, first);
    gNow = first - 1;
    EXPECT_FALSE(cd.serviceReadCompletions());
    gNow = first;
    cd.owedHold = true;
    EXPECT_FALSE(cd.serviceReadCompletions()) << "held";
    ASSERT_TRUE(cd.nextDeadlineTicks(&d));
    EXPECT_EQ(d, first) << "a held completion is still the oldest owed deadline";
    cd.owedHold = false;
    // The data-ready type has to be enabled for the posted response to set the latch checked
    // below.
    cd.irqEnable = 0x1F;
    EXPECT_TRUE(cd.service());
    EXPECT_EQ(cd.currentIrqType(), psx::cd::kCdcDataReady);
    EXPECT_EQ(response(), std::vector<std::uint8_t>{0x02});
    EXPECT_TRUE(cd.irqLatch);
    EXPECT_EQ(cd.owedCount, 3);
    gNow = second;
    // The second deadline has come, but the first completion's response is not yet acknowledged.
    EXPECT_FALSE(cd.serviceReadCompletions()) << "the queue is not empty";
    acknowledge();
    EXPECT_TRUE(cd.serviceReadCompletions());
    EXPECT_EQ(cd.owedCount, 2);
    // The remaining entries move down to the front. The third completion, which took over the
    // second's deadline, is now first, and the vacated slots read 0.
    EXPECT_EQ(cd.owedDeadlines[0], second);
    EXPECT_EQ(cd.owedDeadlines[2], 0u);

    // Without a clock the response is queued at once.
    CdController unclocked;
    unclocked.reset();
    EXPECT_TRUE(unclocked.postDataReadyAfterRead(5, 1, 0, ReadTiming::afterDriveTime));
    EXPECT_EQ(unclocked.currentIrqType(), psx::cd::kCdcDataReady);
    EXPECT_EQ(unclocked.owedCount, 0);
}

} // namespace
