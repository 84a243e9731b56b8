// The movie start (its guest calls, the native CD stream start and the first-frame polling) and the
// stream interrupt's completion scope.
#include "media_fixture.h"

#include "media/movie_cleanup.h"
#include "media/stream_interrupt.h"
#include "media/stream_startup.h"

#include "cd/chd_writer.h"
#include "cd/iso9660_writer.h"
#include "temp_dir.h"

#include "cpu/native_dispatch.h"

#include <array>
#include <stdexcept>
#include <thread>

namespace zentrix::test::media {
namespace {

using namespace psx::cpu;
using kr::stream_startup::StreamRequest;

// ---- The stream interrupt ---------------------------------------------------------------------------------

constexpr std::uint32_t kCdReady = 0x800E5D40;
constexpr std::uint32_t kResultIn = 0x80100000;  // the completed result the CD library hands over
constexpr std::uint32_t kResultOut = 0x80100100; // where the routine's CdReady asks for it
constexpr std::uint32_t kNotConsumed = 0x77;     // v0 of a CdReady the completion did not answer

// A CdReady of the completion routine with the given mode and destination.
void consumeAs(Core& c, std::uint32_t mode, std::uint32_t destination) {
    // The completion recognizes the routine's CdReady by its return address, so ra must hold
    // kCdReadyReturn before the call. With another ra the call would be passed over instead of
    // being answered or refused.
    c.regs.r[kRa] = kr::stream_interrupt::kCdReadyReturn;
    c.regs.r[kA0] = mode;
    c.regs.r[kA1] = destination;
    kr::stream_interrupt::consumeCompletedCallback(c);
}

// Stands in for the CD library's CdReady. The completion gets the first chance to answer; when it
// returns false, v0 becomes 0x77, which differs from the codes 1, 2 and 3 the tests expect, so an
// unanswered call shows up in v0.
void cdReadyOverride(Core* core) {
    if (!kr::stream_interrupt::consumeCompletedCallback(*core)) core->regs.r[kV0] = kNotConsumed;
}

// Runs the interrupt through guest code: complete() dispatches kEntry, the registered override
// opens the completion scope, the assembled routine calls kCdReady, and cdReadyOverride hands that
// call back to the completion. v0 then travels through s0 to the test.
class StreamInterruptTest : public MediaTest {
protected:
    void SetUp() override {
        MediaTest::SetUp();
        using namespace mips;
        // The streaming library's completion routine: CdReady(1, result) from its own call edge, v0 kept in s0.
        code(kr::stream_interrupt::kEntry,
             {addiu(sp, sp, -24), sw(ra, 20, sp), sw(s0, 16, sp), addiu(a0, zero, 1), lui(a1, kResultOut >> 16),
              ori(a1, a1, kResultOut & 0xFFFF), j(0x800E8564), nop()});
        // The jal at 0x800E8564 leaves 0x800E856C in ra, past its delay slot, and this is the edge
        // the completion has to match. The tail puts s0 back into v0, reloads ra and s0 from the
        // frame opened in the first fragment and releases its 24 bytes in the delay slot of the
        // jr.
        code(0x800E8564, {jal(kCdReady), nop(), addu(s0, v0, zero), or_(v0, s0, zero), lw(ra, 20, sp),
                          lw(s0, 16, sp), jr(ra), addiu(sp, sp, 24)});
        installNativeOverride(core(), kCdReady, "fast_wait::CdReady", cdReadyOverride);
        kr::stream_interrupt::registerOverride(core());
        // The two possible sources get different patterns, 0x10 to 0x17 for the handed-over result
        // and 0x20 to 0x27 for the parked one, so the copied bytes tell which was used.
        for (std::uint32_t i = 0; i < 8; ++i) {
            setByte(kResultIn + i, 0x10 + i);
            setByte(0x8013BA88 + i, 0x20 + i);
        }
    }
    // The CD library's data-ready callback calling the completion routine.
    void complete(std::uint32_t interruptCode) {
        core().regs.r[kA0] = interruptCode;
        core().regs.r[kA1] = kResultIn;
        core().regs.r[kRa] = kCallerReturn;
        // ra was set to kCallerReturn above, so the dispatch ends when the routine's jr reaches
        // that address. The budget bounds a routine that would not come back.
        dispatchGuestToReturn(core(), kr::stream_interrupt::kEntry, ExecutionBudget{1u << 20, 1u << 20},
                              "stream interrupt test");
    }
};

TEST_F(StreamInterruptTest, TheRoutinesCdReadyIsAnsweredFromTheParkedOrTheCompletedResult) {
    struct Case {
        std::uint8_t parked;
        std::uint32_t v0;
        std::uint32_t source;
        std::uint32_t cleared;
    };
    // With the byte at 0x8011DFFA set, v0 is 1 although the interrupt passes code 2, and the bytes
    // come from 0x8013BA88. With it clear, v0 is the passed code 2 and the bytes come from
    // kResultIn.
    for (const Case c : {Case{1, 1, 0x8013BA88, 0x8011DFFA}, Case{0, 2, kResultIn, 0x8011DFF9}}) {
        SCOPED_TRACE(c.parked);
        setByte(0x8011DFFA, c.parked);
        setByte(0x8011DFF9, 0x5A);
        // The destination is wiped for each case, so bytes copied by the first one cannot satisfy
        // the second.
        for (std::uint32_t i = 0; i < 8; ++i) setByte(kResultOut + i, 0);
        complete(2);
        EXPECT_EQ(reg(kV0), c.v0);
        for (std::uint32_t i = 0; i < 8; ++i) EXPECT_EQ(byteAt(kResultOut + i), byteAt(c.source + i)) << i;
        EXPECT_EQ(byteAt(c.cleared), 0);
        // The byte that belongs to the other source must stay as it was: 0x5A at 0x8011DFF9 when
        // the parked result was taken, 0 at 0x8011DFFA when the completed one was.
        EXPECT_EQ(byteAt(c.parked != 0 ? 0x8011DFF9 : 0x8011DFFA), c.parked != 0 ? 0x5A : 0);
        EXPECT_EQ(reg(kRa), kCallerReturn);
    }
}

TEST_F(StreamInterruptTest, OutsideAScopeOrFromAnotherThreadTheCallFallsThrough) {
    // Return address, mode and destination are those of a valid call, so the absence of an open
    // scope is what makes it return false. The 0x1234 in v0 shows that a call passed over leaves
    // the register alone for the code that handles it next.
    core().regs.r[kRa] = kr::stream_interrupt::kCdReadyReturn;
    core().regs.r[kA0] = 1;
    core().regs.r[kA1] = kResultOut;
    core().regs.r[kV0] = 0x1234;
    EXPECT_FALSE(kr::stream_interrupt::consumeCompletedCallback(core()));
    EXPECT_EQ(reg(kV0), 0x1234u);

    // Static storage lets the lambda given to run() use the flag without a capture. It starts as
    // true, so the later check holds only if the other thread really stored false.
    static bool elsewhere = true;
    core().regs.r[kA0] = 2;
    core().regs.r[kA1] = kResultIn;
    kr::stream_interrupt::run(core(), [](Core& c) {
        c.regs.r[kRa] = kr::stream_interrupt::kCdReadyReturn;
        c.regs.r[kA0] = 1;
        c.regs.r[kA1] = kResultOut;
        // The scope is open on the test's thread while the second thread calls with matching
        // registers, so the scope belongs to a thread and not just to the Core. The join comes
        // before the next register write, which keeps the two threads from using the Core at once.
        std::thread other([&c] { elsewhere = kr::stream_interrupt::consumeCompletedCallback(c); });
        other.join();
        // Another CdReady edge inside the scope is not the routine's.
        c.regs.r[kRa] = 0x800E8570;
        // 0x800E8570 is one instruction past the 0x800E856C that the fixture's jal produces. Mode
        // and destination still match, so ra alone decides. The body then ends with the result
        // unconsumed, and run() accepts that.
        EXPECT_FALSE(kr::stream_interrupt::consumeCompletedCallback(c));
    });
    EXPECT_FALSE(elsewhere);
}

// A scope left open by the exception would show twice: the direct call below would be answered,
// and complete(3) would be refused as nested. Getting 3 back proves that a new scope opens
// normally afterwards.
TEST_F(StreamInterruptTest, TheScopeClosesWhenTheBodyIsLeftByAnException) {
    core().regs.r[kA0] = 2;
    core().regs.r[kA1] = kResultIn;
    EXPECT_THROW(kr::stream_interrupt::run(core(), [](Core&) { throw std::runtime_error("left"); }),
                 std::runtime_error);
    core().regs.r[kRa] = kr::stream_interrupt::kCdReadyReturn;
    core().regs.r[kA0] = 1;
    core().regs.r[kA1] = kResultOut;
    EXPECT_FALSE(kr::stream_interrupt::consumeCompletedCallback(core()));
    // Without a parked result v0 is the code handed to complete(), which makes the 3 below
    // meaningful.
    setByte(0x8011DFFA, 0);
    complete(3);
    EXPECT_EQ(reg(kV0), 3u);
}

TEST_F(StreamInterruptTest, Refusals) {
    struct Case {
        const char* what;
        kr::stream_interrupt::GuestBody body;
        std::uint32_t interruptCode;
        std::uint32_t resultAddress;
        const char* reason;
    };
    // Each row breaks one condition and keeps the others valid, so the message identifies the
    // check that fired. The blocking mode is a0 = 0 instead of 1. The result buffer message covers
    // both ends of the copy: a zero destination from CdReady and a zero source from the
    // interrupt's own a1.
    const Case cases[] = {
        {"nested", [](Core& c) { kr::stream_interrupt::run(c, [](Core&) {}); }, 2, kResultIn,
         "nested callback completion scope"},
        {"no body", nullptr, 2, kResultIn, "the original guest-body dispatcher is absent"},
        {"twice", [](Core& c) { consumeAs(c, 1, kResultOut); consumeAs(c, 1, kResultOut); }, 2, kResultIn,
         "the completed libcd callback was consumed twice"},
        {"blocking mode", [](Core& c) { consumeAs(c, 0, kResultOut); }, 2, kResultIn,
         "retail StCdInterrupt changed its nonblocking CdReady mode"},
        {"no destination", [](Core& c) { consumeAs(c, 1, 0); }, 2, kResultIn, "the callback result buffer is absent"},
        {"no result", [](Core& c) { consumeAs(c, 1, kResultOut); }, 2, 0, "the callback result buffer is absent"},
        {"no code", [](Core& c) { consumeAs(c, 1, kResultOut); }, 0, kResultIn,
         "the completed callback has no published libcd result"},
    };
    // With nothing parked the completion has to use the code and the address from a0 and a1, the
    // values that the "no code" and "no result" rows set to zero.
    setByte(0x8011DFFA, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        core().regs.r[kA0] = c.interruptCode;
        core().regs.r[kA1] = c.resultAddress;
        // The expected text is a regular expression, hence the escaped parenthesis before the pc.
        // The statement runs in a child process, so a scope it opened does not reach the next
        // case.
        EXPECT_DEATH(kr::stream_interrupt::run(core(), c.body),
                     std::string("StCdInterrupt completion refused: ") + c.reason + " \\(pc=0x");
    }
    EXPECT_DEATH(kr::stream_interrupt::run(nullptr), "StCdInterrupt received a null Core");
}

// ---- The movie start ----------------------------------------------------------------------------------------

// The stack arguments 5 to 10 of the movie start.
constexpr std::uint32_t kArg5 = 0x55;
constexpr std::array<std::uint32_t, 3> kFrameBuffers = {0x80180000, 0x80190000, 0x801A0000};
constexpr std::uint32_t kArg10 = 0x0A0A;
constexpr std::uint32_t kLba = 1200;
constexpr std::uint32_t kFrame = 0x80110000;
constexpr std::uint32_t kHeader = 0x80110800;

// What the fakes observe and how they answer. It is a global because countFieldWait and
// fakeCdStream are free functions that get no pointer to the fixture; the fixture resets it before
// each test.
struct StartupRun {
    int fieldWaits = 0;
    std::vector<std::uint32_t> waitA0;
    int servicesStarted = 0;
    // Whether the movie already counted as streaming when the CD service was called. This pins the
    // order inside the start: the state is marked first, then the service runs.
    bool streamingAtService = false;
    StreamRequest request;
    bool serviceAnswer = true;
    kr::movie_cleanup::State* movie = nullptr;
};
StartupRun g_startup;

void countFieldWait(Core& core) {
    ++g_startup.fieldWaits;
    g_startup.waitA0.push_back(core.regs.r[kA0]);
}
// Replaces the native CD start and keeps a copy of the request. It reads the movie state through
// g_startup.movie, so that pointer must be set before a start uses this fake.
bool fakeCdStream(Core&, const StreamRequest& request, kr::stream_startup::FieldWait) {
    ++g_startup.servicesStarted;
    g_startup.request = request;
    g_startup.streamingAtService = g_startup.movie->streaming();
    return g_startup.serviceAnswer;
}

// Calls the start with recorded guest calls, a counting field wait and a fake CD stream. The stubs
// for 0x800E62C0 and 0x800E83F4 supply the two answers the start depends on, the position and the
// frame, and tests replace or delay them to reach the failure paths.
class StreamStartupTest : public MediaTest {
protected:
    void SetUp() override {
        MediaTest::SetUp();
        g_startup = StartupRun{};
        g_startup.movie = &movie;
        // Arguments 5 to 10 at the caller's sp + 16 to sp + 36.
        setWord(kStackTop + 16, kArg5);
        // The three frame buffers are arguments 6 to 8, at sp + 20, 24 and 28. The word at sp + 32
        // is argument 9, which selects the request flags, and argument 10 follows at sp + 36.
        for (std::uint32_t i = 0; i < 3; ++i) setWord(kStackTop + 20 + 4 * i, kFrameBuffers[i]);
        setWord(kStackTop + 32, 1);
        setWord(kStackTop + 36, kArg10);
        core().regs.r[kA0] = kLba;
        core().regs.r[kA1] = 0xA1;
        core().regs.r[kA2] = 0xA2;
        core().regs.r[kA3] = 0xA3;
        // The saved registers get distinct values, 0x5010 in s0 up to 0x5013 in s3, so a swapped
        // or lost register is noticed after the start.
        for (std::uint32_t s = kS0; s <= kS3; ++s) core().regs.r[s] = 0x5000 + s;
        // The library reads the position back at the LBA; the frame is ready at the first try.
        recorder().behaviour[0x800E62C0] = [](Core& c) { c.regs.r[kV0] = kLba; };
        // Each call with frames still missing uses up one and returns 1. Once none is missing it
        // returns 0 and stores the frame and header addresses through the pointers in a0 and a1,
        // so framesMissing = 600 makes try 601 the first success.
        recorder().behaviour[0x800E83F4] = [this](Core& c) {
            if (framesMissing > 0) {
                --framesMissing;
                c.regs.r[kV0] = 1;
                return;
            }
            c.mem_w32(c.regs.r[kA0], kFrame, ExecutableWriteSource::debugger);
            c.mem_w32(c.regs.r[kA1], kHeader, ExecutableWriteSource::debugger);
            c.mem_w32(0x801395EC, 2, ExecutableWriteSource::debugger); // the buffer the library selected
            c.regs.r[kV0] = 0;
        };
        // Each header byte holds its own index, which makes a shifted copy visible. The two
        // halfwords at +16 and +18 are then overwritten with the sizes, 0x0131 (305) and 0xFFF7
        // (-9).
        for (std::uint32_t i = 0; i < 32; ++i) setByte(kHeader + i, static_cast<std::uint8_t>(i));
        core().mem_w16(kHeader + 16, 0x0131, ExecutableWriteSource::debugger);
        core().mem_w16(kHeader + 18, 0xFFF7, ExecutableWriteSource::debugger);
    }
    void start() { kr::stream_startup::run(core(), recordCallAnswering, countFieldWait, fakeCdStream, movie); }

    kr::movie_cleanup::State movie{core(), [](Core&) {}};
    std::uint32_t framesMissing = 0;
};

TEST_F(StreamStartupTest, AFrameAtTheFirstTryBringsTheStreamUp) {
    const std::uint64_t before = machine.ticks();
    start();
    struct Expected {
        std::uint32_t callee, ra, a0, a1;
    };
    // The calls in order, with the registers each one sees. An a1 of 0xA1 is the caller's value
    // that the start has not replaced. The eleventh call gets the addresses of two locals at +24
    // and +28 in the start's 56-byte frame, and the twelfth gets buffer 2 because the frame stub
    // stored 2 at 0x801395EC.
    const Expected expected[] = {
        {0x800190F0, 0x80018824, 0, 0xA1},          {0x800ECDE0, 0x8001882C, 0, 0xA1},
        {0x800ED084, 0x8001883C, 0x80019100, 0xA1}, {0x800E5A9C, 0x80018848, 0xA1, kArg5},
        {0x800E8278, 0x8001886C, kArg10, 0xA1},     {0x800192F8, 0x80018874, kArg10, 0xA1},
        {0x80018FD0, 0x80018888, 127, 0xA1},        {0x800E61BC, 0x80018898, kLba, 0x80139654},
        {0x800E62C0, 0x80018968, 0x8013964D, 0x80139654},
        {0x80019228, 0x8001899C, 0x8013964D, 0x80139654},
        {0x800E83F4, 0x800189A8, kStackTop - 56 + 24, kStackTop - 56 + 28},
        {0x800ED574, 0x80018AA0, kFrame, kFrameBuffers[2]},
        {0x800E8300, 0x80018AAC, kFrame, kFrameBuffers[2]},
    };
    const auto& calls = recorder().calls;
    // This has to stop the test on a mismatch, since the loop indexes the expected table by call
    // number and calls[4] is read afterwards.
    ASSERT_EQ(calls.size(), std::size(expected));
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(calls[i].callee, expected[i].callee);
        EXPECT_EQ(calls[i].ra, expected[i].ra);
        EXPECT_EQ(calls[i].a0, expected[i].a0);
        EXPECT_EQ(calls[i].a1, expected[i].a1);
    }
    EXPECT_EQ(calls[4].a2, 0x0FFFFFFFu);
    EXPECT_EQ(g_startup.servicesStarted, 1);
    EXPECT_TRUE(g_startup.streamingAtService);
    EXPECT_EQ(g_startup.request.lba, kLba);
    EXPECT_EQ(g_startup.request.flags, 0x1C8u);
    EXPECT_EQ(g_startup.request.filterAddress, 0x80175EE8u);
    EXPECT_EQ(g_startup.fieldWaits, 0);

    EXPECT_EQ(reg(kV0), 0u);
    EXPECT_TRUE(movie.streaming());
    EXPECT_EQ(machine.ticks() - before, 99u);
    // The start runs natively on the guest's registers, so it has to leave sp, ra and s0 to s3 as
    // a guest routine would, although it opens a frame of its own.
    EXPECT_EQ(reg(kSp), kStackTop);
    EXPECT_EQ(reg(kRa), kCallerReturn);
    for (std::uint32_t s = kS0; s <= kS3; ++s) EXPECT_EQ(reg(s), 0x5000 + s);

    EXPECT_EQ(wordAt(0x801395E0), 0xA2u);
    EXPECT_EQ(wordAt(0x801395D4), kFrameBuffers[0]);
    EXPECT_EQ(wordAt(0x801395DC), kFrameBuffers[2]);
    EXPECT_EQ(wordAt(0x801395E4), kArg10);
    EXPECT_EQ(wordAt(0x801395E8), kArg10);
    EXPECT_EQ(wordAt(0x800F1D88), 1u);
    EXPECT_EQ(byteAt(0x80175EE8), 1);
    EXPECT_EQ(wordAt(0x80139650), kLba);
    EXPECT_EQ(wordAt(0x801395B0), 0xFFFFFFFFu);
    // The first 16 header bytes arrive unchanged at 0x801395F0. The halfwords from +16 and +18
    // land behind them at 0x80139600 and 0x80139602, rounded: 305 + 8 = 313, and 313 / 16 = 19,
    // which gives 304 or 0x0130.
    for (std::uint32_t i = 0; i < 16; ++i) EXPECT_EQ(byteAt(0x801395F0 + i), i);
    EXPECT_EQ(core().mem_r16(0x80139600), 0x0130);
    EXPECT_EQ(core().mem_r16(0x80139602), 0x0000) << "-9 rounds toward zero";
}

TEST_F(StreamStartupTest, FrameSizesRoundToTheNearestSixteen) {
    struct Case {
        std::uint16_t width, rounded;
    };
    // The sum with 8 is divided toward zero: -9, -16 and -8 give 0, -25 gives -16.
    for (const Case c : {Case{0x0131, 0x0130}, Case{0x0139, 0x0140}, Case{0xFFF7, 0}, Case{0xFFF0, 0},
                         Case{0xFFF8, 0}, Case{0x0007, 0}, Case{0xFFE7, 0xFFF0}, Case{0x0008, 0x0010}}) {
        SCOPED_TRACE(c.width);
        recorder().calls.clear();
        // sp and a0 are set again for every start. a0 in particular must equal the position the
        // stub reports, or the start would give up before it reaches the frame.
        core().regs.r[kSp] = kStackTop;
        core().regs.r[kA0] = kLba;
        core().mem_w16(kHeader + 16, c.width, ExecutableWriteSource::debugger);
        start();
        EXPECT_EQ(core().mem_r16(0x80139600), c.rounded);
    }
}

TEST_F(StreamStartupTest, AbandonsWithoutAStreamAPositionOrAFrame) {
    struct Case {
        const char* what;
        bool serviceAnswer;
        std::uint32_t position;
        std::uint32_t framesMissing;
        std::uint32_t speedWord;
        std::uint32_t v0;
        int fieldWaits;
        std::size_t calls;
    };
    // The window runs from LBA - 20 to LBA + 5 inclusive, here 1180 to 1205. The call counts show
    // where the start gave up: 8 before the CD service, a ninth for the position and a tenth
    // before polling. Polling makes up to 601 tries with one field wait per miss, and success adds
    // two calls, so 600 misses give 12 + 601.
    const Case cases[] = {
        {"the stream did not start", false, kLba, 0, 1, 1, 0, 8},
        {"position behind the window", true, kLba - 21, 0, 1, 1, 0, 9},
        {"position ahead of the window", true, kLba + 6, 0, 1, 1, 0, 9},
        {"position at the window's back edge", true, kLba - 20, 0, 1, 0, 0, 13},
        {"position at the window's front edge", true, kLba + 5, 0, 1, 0, 0, 13},
        {"a frame at the last try", true, kLba, 600, 0, 0, 600, 12 + 601},
        {"no frame in 601 tries", true, kLba, 601, 1, 1, 601, 10 + 601},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        recorder().calls.clear();
        g_startup.fieldWaits = 0;
        g_startup.serviceAnswer = c.serviceAnswer;
        framesMissing = c.framesMissing;
        // The lambda stays in the recorder after this iteration, so it captures a copy of the
        // number and not a reference to the case.
        const std::uint32_t position = c.position;
        recorder().behaviour[0x800E62C0] = [position](Core& core) { core.regs.r[kV0] = position; };
        setWord(kStackTop + 32, c.speedWord);
        core().regs.r[kSp] = kStackTop;
        core().regs.r[kA0] = kLba;
        // Clears the streaming state a successful case left behind. Otherwise the check of
        // movie.streaming() could pass or fail on the previous case's result.
        movie.abandonStream();
        start();
        EXPECT_EQ(reg(kV0), c.v0);
        EXPECT_EQ(movie.streaming(), c.v0 == 0);
        EXPECT_EQ(g_startup.fieldWaits, c.fieldWaits);
        EXPECT_EQ(recorder().calls.size(), c.calls);
        // The request is recorded even when the service declines it, so the flags can be checked
        // in every row. A nonzero ninth argument adds 0x80: 0x148 becomes 0x1C8.
        EXPECT_EQ(g_startup.request.flags, c.speedWord != 0 ? 0x1C8u : 0x148u);
        EXPECT_EQ(reg(kSp), kStackTop);
        // The waits of the polling loop pass 0 in a0, unlike those of the native CD start, which
        // pass 3. The list is emptied afterwards because only fieldWaits is reset at the top of
        // the loop.
        for (std::uint32_t a0 : g_startup.waitA0) EXPECT_EQ(a0, 0u);
        g_startup.waitA0.clear();
    }
}

TEST_F(StreamStartupTest, ThePositionWindowComparesUnsignedNearTheStartOfTheDisc) {
    for (const std::uint32_t lba : {0u, 19u, 20u, 21u}) {
        // Below LBA 20 the back edge wraps past 2^32, so no position lies in the window.
        const std::uint32_t inside = lba < 20 ? 1 : 0;
        // The variable inside holds the expected v0 and is not a flag: 0 means the stream comes
        // up, 1 means it is abandoned. For LBA 19 the back edge is 0xFFFFFFFF and the front edge
        // 24, so no number fits between them. For LBA 20 the edges are 0 and 25, and 21 sectors
        // behind wraps to 0xFFFFFFFF, beyond the front edge.
        struct Case {
            const char* what;
            std::uint32_t position;
            std::uint32_t v0;
        } const cases[] = {
            {"at the LBA", lba, inside},
            {"21 sectors behind", lba - 21, 1},
            {"20 sectors behind", lba - 20, inside},
            {"5 sectors ahead", lba + 5, inside},
            {"6 sectors ahead", lba + 6, 1},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << "LBA " << lba << ", position " << c.what);
            recorder().calls.clear();
            g_startup.serviceAnswer = true;
            const std::uint32_t position = c.position;
            recorder().behaviour[0x800E62C0] = [position](Core& core) { core.regs.r[kV0] = position; };
            core().regs.r[kSp] = kStackTop;
            core().regs.r[kA0] = lba;
            movie.abandonStream();
            start();
            EXPECT_EQ(g_startup.request.lba, lba);
            EXPECT_EQ(reg(kV0), c.v0);
            EXPECT_EQ(movie.streaming(), c.v0 == 0);
        }
    }
}

TEST_F(StreamStartupTest, RefusesMissingServices) {
    EXPECT_DEATH(kr::stream_startup::run(core(), recordCallAnswering, countFieldWait, nullptr, movie),
                 "STR startup requires dispatch, field, and CD services");
    EXPECT_DEATH(kr::stream_startup::run(core(), recordCallAnswering, nullptr, fakeCdStream, movie),
                 "STR startup requires dispatch, field, and CD services");
}

TEST_F(StreamStartupTest, ReadCallbacksFollowTheRequestFlags) {
    struct Case {
        unsigned flags;
        std::uint32_t zeroWord;
        bool installed;
    };
    // Bit 0x100 decides whether the callbacks are installed: 0x0C8 lacks it and all three words
    // keep their 0xEE fill. The word at 0x8013E1C0 becomes 0 for 0x168 and 1 for 0x1C8. The native
    // start's case 0x148 also gives 1, and it differs from 0x168 only in bit 0x20.
    for (const Case c : {Case{0x1C8, 1, true}, Case{0x168, 0, true}, Case{0x0C8, 0xEE, false}}) {
        SCOPED_TRACE(c.flags);
        for (std::uint32_t a : {0x8013E1C0u, 0x8011DC68u, 0x8011DD20u}) setWord(a, 0xEE);
        kr::stream_startup::installReadCallbacks(core(), c.flags);
        EXPECT_EQ(wordAt(0x8013E1C0), c.zeroWord);
        EXPECT_EQ(wordAt(0x8011DC68), c.installed ? 0x800E8188u : 0xEEu);
        EXPECT_EQ(wordAt(0x8011DD20), c.installed ? 0x800E80B0u : 0xEEu);
    }
}

// Runs the real CD start against a disc image made for the test, so the controller, the XA stream
// and the guest's CD variables can be compared after one call.
class NativeStreamStartTest : public MediaTest {
protected:
    void openDisc(std::uint32_t sectors) {
        writeChd(dir / "movie.chd", dataDiscImage(std::vector<UserSector>(sectors)));
        ASSERT_TRUE(game().disc.openImage(dir / "movie.chd"));
    }
    TempDir dir;
};

TEST_F(NativeStreamStartTest, StartsTheReadAndTheXaStreamAtTheLbaOverNineFields) {
    openDisc(64);
    struct Case {
        std::uint32_t lba;
        unsigned flags;
        std::array<std::uint8_t, 3> msf;
    };
    // The expected bytes are minute, second and frame in BCD, counted from 150 sectors before LBA
    // 0. LBA 20 is 170 = 2 * 75 + 20, so 00:02:20, and LBA 4350 is 4500 = 60 * 75, so 01:00:00.
    // That last position still resolves on an image of 64 sectors.
    for (const Case c : {Case{0, 0x1C8, {0x00, 0x02, 0x00}}, Case{20, 0x148, {0x00, 0x02, 0x20}},
                         Case{4350, 0x1C8, {0x01, 0x00, 0x00}}}) {
        SCOPED_TRACE(c.lba);
        g_startup = StartupRun{};
        // The file and channel of the filter are read from guest memory at the request's
        // filterAddress, so these two bytes must come back as filterFile 1 and filterChannel 5.
        setByte(0x80175EE8, 1);
        setByte(0x80175EE9, 5);
        // These starting values differ from the expected results, so the start must really write
        // them: irqEnable drops to 0x07, sectorCursor returns to 0 and sectorLba becomes -1.
        game().cdController.irqEnable = 0x1F;
        game().stockCd.sectorLba = 3;
        game().stockCd.sectorCursor = 99;
        for (std::uint32_t a : {0x8013E1C0u, 0x8011DC68u, 0x8011DD20u}) setWord(a, 0);
        const StreamRequest request{c.lba, c.flags, 0x80175EE8};
        ASSERT_TRUE(kr::stream_startup::startNativeCdStream(core(), request, countFieldWait));
        EXPECT_EQ(g_startup.fieldWaits, 9);
        for (std::uint32_t a0 : g_startup.waitA0) EXPECT_EQ(a0, 3u);
        const psx::cd::CdController& cd = game().cdController;
        // The controller takes the low byte of the flags as its mode, 0xC8 for 0x1C8 and 0x48 for
        // 0x148. Bit 0x100 does not reach it.
        EXPECT_EQ(cd.mode, c.flags & 0xFF);
        EXPECT_EQ(cd.irqEnable, 0x07);
        EXPECT_EQ(cd.filterFile, 1);
        EXPECT_EQ(cd.filterChannel, 5);
        EXPECT_EQ(cd.continuousRead, 1u);
        EXPECT_EQ(cd.headLba, static_cast<std::int32_t>(c.lba));
        EXPECT_TRUE(game().xa.active);
        EXPECT_EQ(game().xa.cursor, c.lba);
        EXPECT_EQ(game().stockCd.position, static_cast<std::int32_t>(c.lba));
        EXPECT_EQ(game().stockCd.streamActive, 1u);
        EXPECT_EQ(game().stockCd.sectorCursor, 0);
        EXPECT_EQ(game().stockCd.sectorLba, -1);
        for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(byteAt(0x80139654 + i), c.msf[i]) << i;
        // The eight bytes at 0x80139648 must equal what the disc reports for the LBA. The sixth of
        // them, at 0x8013964D, is the address the movie start passes to 0x800E62C0 when it asks
        // for the position.
        std::array<std::uint8_t, 8> q{};
        ASSERT_TRUE(game().disc.subqPosition(c.lba, q.data()));
        for (std::uint32_t i = 0; i < 8; ++i) EXPECT_EQ(byteAt(0x80139648 + i), q[i]) << i;
        EXPECT_EQ(wordAt(0x8011DD20), 0x800E80B0u);
        EXPECT_EQ(wordAt(0x8013E1C0), 1u);
    }
}

// No image is opened here, so LBA 7 has no position. The failure comes after six of the nine field
// waits and leaves continuous reading off.
TEST_F(NativeStreamStartTest, WithoutADiscPositionOrAGameTheStartFails) {
    LogCapture log;
    g_startup = StartupRun{};
    EXPECT_FALSE(kr::stream_startup::startNativeCdStream(core(), {7, 0x1C8, 0x80175EE8}, countFieldWait));
    EXPECT_TRUE(log.contains("[kr-stream-startup:error] cannot resolve STR start LBA 7 to a disc position"));
    EXPECT_EQ(g_startup.fieldWaits, 6);
    EXPECT_EQ(game().cdController.continuousRead, 0u);

    // A Core made directly on a runtime has no Game bound to it, and the start reports that and
    // returns false.
    TestRuntime runtime;
    auto bare = std::make_unique<Core>(runtime);
    EXPECT_FALSE(kr::stream_startup::startNativeCdStream(*bare, {7, 0x1C8, 0x80175EE8}, countFieldWait));
    EXPECT_TRUE(log.contains("[kr-stream-startup:error] STR startup requires a bound Game"));
}

} // namespace
} // namespace zentrix::test::media
