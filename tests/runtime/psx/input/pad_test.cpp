// The pad service on a test machine with a real host input (SDL on the offscreen driver, keys set
// directly, injected presses through SDL virtual gamepads): forced input, suppression, edges, the gate of
// the guest's BIOS pad driver, the delivery into the pad buffers, injected presses and their refusals;
// and a guest program built by the test that reads its pads field by field through its BIOS buffers and
// over the serial port.
#include "guest_fixture.h"
#include "host_input_fixture.h"
#include "log_capture.h"
#include "temp_dir.h"

#include "cpu/recomp_executor.h"
#include "psx/game/game.h"
#include "psx/hle/hle.h"
#include "psx/input/pad.h"
#include "psx/platform/fs_util.h"
#include "tallow/cvar.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <vector>

namespace zentrix::test {
namespace {

// The initialiser registers the SDL environment while statics are set up, before the tests run.
// GoogleTest takes ownership of the object, so nothing here deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new SdlEnvironment);

using Bytes = std::array<std::uint8_t, 4>;

// The two pad buffers lie 0x40 bytes apart, so one fill of 0x80 bytes from kFirst covers both.
constexpr std::uint32_t kFirst = 0x80170000;
constexpr std::uint32_t kSecond = 0x80170040;
// Guest word that holds the address of the host routine which advances the guest program by one
// field.
constexpr std::uint32_t kNextField = 0x80170080;
// Start of the words in which the guest program leaves what it read.
constexpr std::uint32_t kResults = 0x80180000;

constexpr int kScancodeI = 12;
constexpr int kScancodeJ = 13;
constexpr int kScancodeK = 14;

// Joins a guest machine to a real host input and gives the tests short ways to press keys and read
// guest memory. A key changes only the host input; it shows in the pad's masks and in the guest's
// buffers once serviceFrame or a poll has run.
class PadServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        input = std::make_unique<HostInput>();
        // First buffer, second buffer, no pointer table, and offset 4 for the second port's entry
        // in such a table.
        machine.runtime().padBuffers = {kFirst, kSecond, 0, 4};
        // The pad borrows the host input through a plain pointer, so TearDown clears it before the
        // input is destroyed.
        pad().hostInput = input.get();
        // The 0xAA pattern shows which bytes a delivery left alone; zeros could be mistaken for a
        // written status byte.
        fill(kFirst, 0xAA, 0x80);
    }
    void TearDown() override {
        pad().hostInput = nullptr;
        input.reset();
        // SDL's event queue belongs to the whole process, so events left over from one test would
        // reach the next one's input.
        SDL_FlushEvents(SDL_EVENT_FIRST, SDL_EVENT_LAST);
    }

    Pad& pad() { return machine.game().pad; }
    Hle& hle() { return machine.game().hle; }
    void key(int scancode, bool down) { input->noteHostKey(scancode, down); }
    // Writes as the debugger, a source that the delivery does not use, so setup and delivery can
    // be told apart in the recorded invalidations.
    void fill(std::uint32_t address, std::uint8_t value, std::uint32_t size) {
        for (std::uint32_t i = 0; i < size; ++i)
            machine.core().mem_w8(address + i, value, psx::cpu::ExecutableWriteSource::debugger);
    }
    // Reads the four bytes a digital pad leaves: status, id 0x41, then the low and the high half
    // of the button mask.
    Bytes bytesAt(std::uint32_t address) {
        Bytes b{};
        for (std::uint32_t i = 0; i < 4; ++i) b[i] = machine.core().mem_r8(address + i);
        return b;
    }
    // The guest's driver as InitPad and StartPad leave it.
    void armDriver() {
        // 0x12 is InitPad and 0x13 is StartPad, in the order in which a title calls them.
        hle().dispatchPadBios(0x12);
        hle().dispatchPadBios(0x13);
    }

    GuestMachine machine;
    std::unique_ptr<HostInput> input;
};

TEST_F(PadServiceTest, ForcedInputFollowsItsScheduleOverTheHost) {
    struct Case {
        const char* name;
        // In order: the mask that is pulsed, the mask that is held, the field at which the hold
        // begins and the field at which all forcing stops, with -1 for no stop.
        psx::config::ForcedInput forced;
        std::map<std::uint32_t, std::uint16_t> expected; // field -> first port's mask
    };
    constexpr std::uint16_t kHost = 0x7FFF; // the host holds Square throughout
    // Pulses are on while field % 32 is below 8: field 96 gives 0 and is on, field 88 gives 24 and
    // is off. Between pulses the mask is 0xFFFF and not the host's Square. A hold replaces the
    // pulses instead of joining them: at field 100, where 100 % 32 = 4, the mask is 0xFFF7 and not
    // 0xBFF7. The stop field itself already belongs to the host.
    const Case cases[] = {
        {"buttons pulse 8 fields in every 32", {0xBFFF, std::nullopt, 0, -1},
         {{0, 0xBFFF}, {7, 0xBFFF}, {8, 0xFFFF}, {31, 0xFFFF}, {32, 0xBFFF}, {39, 0xBFFF}, {40, 0xFFFF}, {96, 0xBFFF}}},
        {"a hold waits for its field", {std::nullopt, 0xFFF7, 100, -1},
         {{0, 0xFFFF}, {99, 0xFFFF}, {100, 0xFFF7}, {140, 0xFFF7}}},
        {"pulses, a hold, then the host", {0xBFFF, 0xFFF7, 100, 150},
         {{0, 0xBFFF}, {8, 0xFFFF}, {64, 0xBFFF}, {88, 0xFFFF}, {100, 0xFFF7}, {149, 0xFFF7}, {150, kHost}, {160, kHost}}},
        {"stop at 0 forces nothing", {0xBFFF, 0xFFF7, 0, 0}, {{0, kHost}, {40, kHost}}},
        {"a hold of nothing leaves the pulses", {0xBFFF, 0xFFFF, 0, -1}, {{0, 0xBFFF}, {8, 0xFFFF}}},
        {"nothing configured", {}, {{0, kHost}, {100, kHost}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new machine per case starts the field count at 0, on which the schedule depends.
        GuestMachine m;
        Pad& p = m.game().pad;
        p.hostInput = input.get();
        p.forced = c.forced;
        // Marks the forced input as loaded, so the first field does not read the configuration
        // over the case's values.
        p.forcedLoaded = true;
        key(kScancodeJ, true);
        // The map is ordered by field, so its last key tells how many fields to run.
        const std::uint32_t last = c.expected.rbegin()->first;
        for (std::uint32_t field = 0; field <= last; ++field) {
            p.serviceFrame();
            if (const auto it = c.expected.find(field); it != c.expected.end()) {
                EXPECT_EQ(p.liveMask, it->second) << "field " << field;
                // The host's own mask is kept up to date even while forced input covers it, which
                // is what lets it take over at the stop field.
                EXPECT_EQ(p.hostMask, kHost) << "field " << field;
            }
        }
        EXPECT_EQ(p.fieldCount, last + 1);
        key(kScancodeJ, false);
    }
}

TEST_F(PadServiceTest, ForcedInputIsReadFromConfigurationAtTheFirstField) {
    tallow::cvar::VarBase* buttons = tallow::cvar::find("ZENTRIX_FORCE_BUTTONS");
    ASSERT_NE(buttons, nullptr);
    ASSERT_TRUE(buttons->apply("0xBFFF", tallow::cvar::Layer::environment));
    pad().serviceFrame();
    EXPECT_TRUE(pad().forcedLoaded);
    EXPECT_EQ(pad().liveMask, 0xBFFF);
    ASSERT_TRUE(buttons->apply("0x7FFF", tallow::cvar::Layer::environment));
    // This is field 1, still inside the first pulse of 8 fields, so a second reading of the
    // configuration would show as 0x7FFF.
    pad().serviceFrame();
    // The variable is looked up by name and outlives this machine; left set, it would force
    // buttons in later tests.
    buttons->clear(tallow::cvar::Layer::environment);
    EXPECT_EQ(pad().liveMask, 0xBFFF) << "read once per Game";
}

TEST_F(PadServiceTest, StockBuffersTakeTheBytesWhereTheDriverKeepsThem) {
    constexpr std::uint32_t kTable = 0x80170100;
    constexpr std::uint32_t kC = 0x80170140;
    constexpr std::uint32_t kD = 0x80170180;
    const Bytes untouched{0xAA, 0xAA, 0xAA, 0xAA};
    const Bytes first{0x00, 0x41, 0xFE, 0xBF};
    const Bytes second{0x00, 0x41, 0xFF, 0xDF};
    const Bytes absent{0xFF, 0xAA, 0xAA, 0xAA};
    struct Case {
        const char* name;
        psx::input::StockPadBuffers buffers;
        // Without entries the table stays all zeros.
        std::map<std::uint32_t, std::uint32_t> table; // table offset -> pointer
        bool secondPresent;
        std::map<std::uint32_t, Bytes> expected;      // address -> bytes; the others stay untouched
    };
    // The first port's pointer sits at the start of the table and the second port's at the given
    // offset. With offset 8 the entry at 4 is ignored, and the zero at 0 sends the first port back
    // to its fixed buffer. An absent pad gets only the status byte 0xFF; the three bytes after it
    // keep what they held.
    const Case cases[] = {
        {"fixed buffers", {kFirst, kSecond, 0, 4}, {}, true, {{kFirst, first}, {kSecond, second}}},
        {"an absent second pad", {kFirst, kSecond, 0, 4}, {}, false, {{kFirst, first}, {kSecond, absent}}},
        {"the table wins", {kFirst, kSecond, kTable, 4}, {{0, kC}, {4, kD}}, true, {{kC, first}, {kD, second}}},
        {"a 0 entry falls back", {kFirst, kSecond, kTable, 4}, {{4, kD}}, false, {{kFirst, first}, {kD, absent}}},
        {"offset 0 means 4", {kFirst, kSecond, kTable, 0}, {{0, kC}, {4, kD}}, true, {{kC, first}, {kD, second}}},
        {"offset 8", {kFirst, kSecond, kTable, 8}, {{4, kC}, {8, kD}}, true, {{kFirst, first}, {kD, second}}},
        {"no buffers at all", {0, 0, 0, 0}, {}, true, {}},
        {"no first buffer", {0, kSecond, 0, 4}, {}, false, {{kSecond, absent}}},
    };
    // In 0xBFFE both halves differ from 0xFF and from each other, so halves written in the wrong
    // order cannot pass as FE BF.
    const psx::input::PadDelivery delivery = psx::input::PadDelivery::of(0xBFFE, 0xDFFF, true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 0x200 bytes from kFirst reach over both buffers, the table, kC and kD. The table words
        // are then zeroed, since the 0xAA pattern would otherwise be taken for pointers.
        fill(kFirst, 0xAA, 0x200);
        for (std::uint32_t offset = 0; offset < 12; offset += 4)
            machine.core().mem_w32(kTable + offset, 0, psx::cpu::ExecutableWriteSource::debugger);
        for (const auto& [offset, pointer] : c.table)
            machine.core().mem_w32(kTable + offset, pointer, psx::cpu::ExecutableWriteSource::debugger);
        // Forgets the writes of the setup, so the list checked below holds only those made by
        // deliver.
        machine.invalidations().calls.clear();
        psx::input::PadDelivery d = delivery;
        d.secondPresent = c.secondPresent;
        c.buffers.deliver(machine.core(), d);
        for (const std::uint32_t address : {kFirst, kSecond, kC, kD}) {
            const auto it = c.expected.find(address);
            EXPECT_EQ(bytesAt(address), it != c.expected.end() ? it->second : untouched) << std::hex << address;
        }
        // Every write of a delivery must be reported as a mapped store, unlike the debugger writes
        // used for the setup.
        for (const RecordingInvalidation::Call& call : machine.invalidations().calls)
            EXPECT_EQ(call.source, psx::cpu::ExecutableWriteSource::mapped_store);
    }
}

TEST_F(PadServiceTest, EdgesSuppressionAndTheDriverGate) {
    armDriver();
    // Two separate ways to stop the delivery: StopPad, and a cleared flag word while the driver
    // itself is still started.
    enum class Driver { armed, stopped, flagCleared };
    struct Field {
        const char* name;
        std::vector<int> keys;
        bool suppressed;
        Driver driver;
        std::uint16_t live;
        // Edges have a set bit for a button that changed, whereas masks have a cleared bit for a
        // button that is down.
        std::uint16_t pressed;
        std::uint16_t released;
        Bytes first; // the first buffer after the field
    };
    // The rows run in sequence on one machine, so edges and kept bytes build on the row before.
    // From 0xBFF7 to 0xFFF7 Cross goes up: released is 0x4000 and pressed is 0, as Start stays
    // down. Suppression turns the live mask into 0xFFFF, so the Start still held on the keyboard
    // counts as released, 0x0008.
    const Field fields[] = {
        {"nothing pressed", {}, false, Driver::armed, 0xFFFF, 0, 0, {0x00, 0x41, 0xFF, 0xFF}},
        {"Cross and Start", {kScancodeK, 40}, false, Driver::armed, 0xBFF7, 0x4008, 0, {0x00, 0x41, 0xF7, 0xBF}},
        {"Start held", {40}, false, Driver::armed, 0xFFF7, 0, 0x4000, {0x00, 0x41, 0xF7, 0xFF}},
        {"suppressed: nothing, still written", {40, kScancodeI}, true, Driver::armed, 0xFFFF, 0, 0x0008,
         {0x00, 0x41, 0xFF, 0xFF}},
        {"driver stopped: edges run, nothing written", {kScancodeI}, false, Driver::stopped, 0xEFFF, 0x1000, 0,
         {0x00, 0x41, 0xFF, 0xFF}},
        {"flag word cleared", {}, false, Driver::flagCleared, 0xFFFF, 0, 0x1000, {0x00, 0x41, 0xFF, 0xFF}},
        {"armed again", {kScancodeJ}, false, Driver::armed, 0x7FFF, 0x8000, 0, {0x00, 0x41, 0xFF, 0x7F}},
    };
    std::vector<int> held;
    for (const Field& f : fields) {
        SCOPED_TRACE(f.name);
        // Keys are released and pressed again before the field is serviced, so a key in two rows
        // running, such as Start, gives no edge.
        for (int k : held) key(k, false);
        for (int k : f.keys) key(k, true);
        held = f.keys;
        // A row with the flag word cleared still starts the driver, so only the flag can be what
        // stops the write.
        hle().dispatchPadBios(f.driver == Driver::stopped ? 0x14 : 0x13);
        hle().applyPadWorkAreaAction(f.driver == Driver::flagCleared ? Hle::PadWorkAreaAction::clear
                                                                    : Hle::PadWorkAreaAction::set);
        pad().setPlayerInputSuppressed(f.suppressed);
        pad().serviceFrame();
        EXPECT_EQ(pad().liveMask, f.live);
        // The previous mask has caught up by the end of the field, ready for the next comparison.
        EXPECT_EQ(pad().previousMask, f.live);
        EXPECT_EQ(pad().pressedEdges, f.pressed);
        EXPECT_EQ(pad().releasedEdges, f.released);
        EXPECT_EQ(pad().secondMask, 0xFFFF);
        EXPECT_EQ(bytesAt(kFirst), f.first);
        EXPECT_EQ(bytesAt(kSecond), (Bytes{0xFF, 0xAA, 0xAA, 0xAA})) << "no pad on the second port";
    }
    for (int k : held) key(k, false);
}

TEST_F(PadServiceTest, InjectedPressesAndTheirRefusals) {
    armDriver();
    // Ports are counted from 0 in the call and from 1 in the message.
    EXPECT_EQ(pad().injectButtons(0x4000, InjectedPress::down, 0, 1),
              "pad: this title reads 1 controller port(s); port 2 was not pressed");
    pad().setPlayerInputSuppressed(true);
    for (const InjectedPress press : {InjectedPress::down, InjectedPress::tap})
        EXPECT_EQ(pad().injectButtons(0x4000, press, 2, 0),
                  "pad: this Game does not hold the player's input; nothing was pressed");
    // Refusing the release as well could leave a button held down with no way to let it go.
    EXPECT_EQ(pad().injectButtons(0x4000, InjectedPress::up, 0, 0), "gamepad a up")
        << "a release goes through while the Game does not hold the input";
    pad().setPlayerInputSuppressed(false);

    // A tap of Cross for two pad frames reaches the guest through the same poll as a real pad.
    EXPECT_EQ(pad().injectButtons(0x4000, InjectedPress::tap, 2, 0), "gamepad a tap for 2 pad frame(s)");
    for (const std::uint16_t expected : {0xBFFF, 0xBFFF, 0xFFFF}) {
        pad().serviceFrame();
        EXPECT_EQ(pad().liveMask, expected);
        // Byte 3 is the high half of the mask, where the bit of Cross lies.
        EXPECT_EQ(bytesAt(kFirst)[3], expected >> 8);
    }

    // With two ports the second answers from its own virtual pad.
    machine.runtime().ports = 2;
    EXPECT_EQ(pad().injectButtons(0x2000, InjectedPress::down, 0, 1), "gamepad port 2 b down");
    pad().serviceFrame();
    EXPECT_TRUE(pad().secondPresent);
    EXPECT_EQ(pad().secondMask, 0xDFFF);
    EXPECT_EQ(bytesAt(kSecond), (Bytes{0x00, 0x41, 0xFF, 0xDF}));
    // The press on port 2 must not show up on the first port.
    EXPECT_EQ(pad().liveMask, 0xFFFF);
}

// The title's port count maps the host's pads: fewer than two ports put every pad on the first, and a
// negative count is one of those rather than billions of ports.
TEST_F(PadServiceTest, ThePortCountMapsTheHostPads) {
    SDL_JoystickID firstId = 0;
    SDL_JoystickID secondId = 0;
    SDL_Joystick* first = attachTestPad(firstId);
    SDL_Joystick* second = attachTestPad(secondId);
    pad().serviceFrame(); // opens both
    // South is Cross, 0x4000, and East is Circle, 0x2000. On a shared port both bits are cleared
    // and the mask is 0x9FFF; with two ports it splits into 0xBFFF and 0xDFFF.
    SDL_SetJoystickVirtualButton(first, SDL_GAMEPAD_BUTTON_SOUTH, true);
    SDL_SetJoystickVirtualButton(second, SDL_GAMEPAD_BUTTON_EAST, true);
    struct Case {
        int ports;
        std::uint16_t live;
        std::uint16_t second;
        bool secondPresent;
    };
    // The pads stay attached and their buttons held from case to case, so only the port count can
    // change the result, and it counts from the very next field.
    for (const Case c : {Case{-1, 0x9FFF, 0xFFFF, false}, Case{0, 0x9FFF, 0xFFFF, false},
                         Case{1, 0x9FFF, 0xFFFF, false}, Case{2, 0xBFFF, 0xDFFF, true}}) {
        machine.runtime().ports = c.ports;
        pad().serviceFrame();
        EXPECT_EQ(pad().liveMask, c.live) << c.ports << " ports";
        EXPECT_EQ(pad().secondMask, c.second) << c.ports << " ports";
        EXPECT_EQ(pad().secondPresent, c.secondPresent) << c.ports << " ports";
    }
    SDL_CloseJoystick(first);
    SDL_CloseJoystick(second);
    SDL_DetachVirtualJoystick(firstId);
    SDL_DetachVirtualJoystick(secondId);
    pad().serviceFrame(); // closes both
}

// A resume through the pad service: the recording's masks reach the guest's buffers, injected presses are
// refused and the Game fast-forwards (muted, unpaced) while the recording still runs, so the field that
// delivers its last frame is already real-time; the next field hands over and delivers the host's own
// mask again.
TEST_F(PadServiceTest, ResumeFastForwardsThenHandsTheFirstPortOver) {
    TempDir dir("padresume");
    const std::string path = (dir / "route.pad").string();
    psx::input::PadRecording route;
    // Two frames of Cross and one of Start, three pad frames in all, which is the number in the
    // handover message.
    for (const std::uint16_t mask : {0xBFFF, 0xBFFF, 0xFFF7})
        route.append({psx::input::kUnkeyedPhase, mask});
    std::string error;
    const std::vector<std::uint8_t> bytes = route.encode();
    ASSERT_TRUE(Fs::writeFile(path, bytes.data(), bytes.size(), error)) << error;
    tallow::cvar::VarBase* resume = tallow::cvar::find("ZENTRIX_PAD_RESUME");
    tallow::cvar::VarBase* record = tallow::cvar::find("ZENTRIX_PAD_RECORD");
    ASSERT_NE(resume, nullptr);
    ASSERT_NE(record, nullptr);
    ASSERT_TRUE(resume->apply(path, tallow::cvar::Layer::environment));
    // The session still keeps its recording in memory with this set to "0"; the check of its runs
    // below relies on that.
    ASSERT_TRUE(record->apply("0", tallow::cvar::Layer::environment));

    // Has to be in place before the first field, which is when the resume is loaded.
    LogCapture log;
    armDriver();
    key(kScancodeJ, true); // the host holds Square throughout
    struct Field {
        std::uint16_t mask;
        bool fastForwarding; // after the field's pad frame
        bool owned;          // before the field: the resume is loaded at the first field
        bool handedOver;
    };
    for (const Field field : {Field{0xBFFF, true, false, false}, Field{0xBFFF, true, true, false},
                              Field{0xFFF7, false, true, false}, Field{0x7FFF, false, false, true}}) {
        // The tap is tried only where it must be refused, so no accepted press can get into the
        // masks compared here.
        if (field.owned) {
            EXPECT_EQ(pad().injectButtons(0x4000, InjectedPress::tap, 1, 0),
                      "pad: a pad replay owns the guest's input; nothing was pressed");
        }
        pad().serviceFrame();
        EXPECT_EQ(pad().liveMask, field.mask);
        EXPECT_EQ(bytesAt(kFirst), (Bytes{0x00, 0x41, static_cast<std::uint8_t>(field.mask),
                                          static_cast<std::uint8_t>(field.mask >> 8)}));
        // The third row is already false: its field delivers the last recorded frame and nothing
        // is left to hurry through.
        EXPECT_EQ(machine.game().fastForwarding(), field.fastForwarding);
        EXPECT_EQ(log.contains("RESUME handed over at pad frame 3"), field.handedOver);
    }
    EXPECT_FALSE(pad().replaying());
    EXPECT_FALSE(pad().fastForwarding());
    // The session recorded the route it resumed and what followed, so it can be resumed in turn.
    const std::vector<psx::input::PadRun> recorded = {{0xBFFF, 2}, {0xFFF7, 1}, {0x7FFF, 1}};
    // The route and the host's field share the unkeyed phase, so they stand in one segment. The
    // host's Square follows the route's runs as a third run.
    EXPECT_EQ(pad().recordReplay.recording().segments().at(0).runs, recorded);
    key(kScancodeJ, false);
    // Both variables outlive this machine, and a later test would otherwise try to resume the same
    // path at its first field.
    resume->clear(tallow::cvar::Layer::environment);
    record->clear(tallow::cvar::Layer::environment);
}

TEST_F(PadServiceTest, InitReleasesEveryButton) {
    // Starts from a mask other than 0xFFFF, so that the check cannot pass on the initial value.
    pad().liveMask = 0x1234;
    pad().init();
    EXPECT_EQ(pad().liveMask, 0xFFFF);
}

TEST_F(PadServiceTest, PauseAndStepKeysDriveTheDebugServer) {
    constexpr int kScancodeP = 19;
    constexpr int kScancodePeriod = 55;
    struct Case {
        const char* name;
        const char* actions; // P and '.' press and release a key with a poll each; F is a field start
        bool typing;
        bool suppressed;
        bool paused;
        std::int32_t stepsLeft;
    };
    // A '.' pauses and adds one step, and a field start uses one up: "...FF" gives 3 - 2 = 1 step
    // left. In ".P" the P finds the server paused, so it resumes and drops the waiting step.
    const Case cases[] = {
        {"P pauses", "P", false, false, true, 0},
        {"P again resumes", "PP", false, false, false, 0},
        {"P drops the steps", ".P", false, false, false, 0},
        {"'.' while running pauses and runs one field", ".F", false, false, true, 0},
        {"three '.' run three", "...FF", false, false, true, 1},
        {"while a text field has focus", "P.", true, false, false, 0},
        {"a Game without the input", "P.", false, true, false, 0},
    };
    FakeOverlay overlay;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DbgServer& server = machine.game().dbgServer;
        // The cases share the fixture's machine, so the server's state is reset by hand.
        server.paused = false;
        server.stepsLeft = 0;
        overlay.state().typingText = c.typing;
        if (c.typing) input->attachOverlay(overlay.get());
        pad().setPlayerInputSuppressed(c.suppressed);
        for (const char* a = c.actions; *a != '\0'; ++a) {
            if (*a == 'F') {
                // honourPause waits while the server is paused with no steps left, and no one here
                // would wake it; this check ends the test instead of hanging it.
                ASSERT_TRUE(!server.paused || server.stepsLeft > 0) << "the field start would wait";
                server.honourPause(&machine.core());
                continue;
            }
            const int scancode = *a == 'P' ? kScancodeP : kScancodePeriod;
            // A poll with the key down and another with it up make two equal characters two
            // separate presses.
            key(scancode, true);
            pad().pollHostInput();
            key(scancode, false);
            pad().pollHostInput();
        }
        EXPECT_EQ(server.paused, c.paused);
        EXPECT_EQ(server.stepsLeft, c.stepsLeft);
        if (c.typing) input->detachOverlay(overlay.get());
        // Lifted for the next case, and for the poll below that collects what the suppressed one
        // left.
        pad().setPlayerInputSuppressed(false);
        if (c.suppressed) {
            // The requests stayed pending in the host input: the next poll that holds the input takes them.
            pad().pollHostInput();
            EXPECT_TRUE(server.paused); // P, then '.': paused with one field to run
            EXPECT_EQ(server.stepsLeft, 1);
        }
    }
}

TEST_F(PadServiceTest, TheBugReportKeyAsksForOneReport) {
    constexpr int kScancodeB = 5;
    struct Case {
        const char* name;
        int presses;
        bool typing;
        bool suppressed;
        bool requested;
    };
    const Case cases[] = {
        {"B asks for a report", 1, false, false, true},
        {"B twice is one request", 2, false, false, true},
        {"B while a text field has focus", 1, true, false, false},
        {"B in a Game without the input", 1, false, true, false},
    };
    FakeOverlay overlay;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A request stays with its Game, so each case needs a machine without one.
        GuestMachine m;
        Pad& p = m.game().pad;
        p.hostInput = input.get();
        overlay.state().typingText = c.typing;
        if (c.typing) input->attachOverlay(overlay.get());
        p.setPlayerInputSuppressed(c.suppressed);
        for (int i = 0; i < c.presses; ++i) {
            key(kScancodeB, true);
            p.pollHostInput();
            key(kScancodeB, false);
            p.pollHostInput();
        }
        EXPECT_EQ(m.game().bugReport.phase() == psx::debug::BugReportSession::kRequested, c.requested);
        if (c.typing) input->detachOverlay(overlay.get());
        p.setPlayerInputSuppressed(false);
        // A press a suppressed Game left stays pending for the next poll that holds the input; one made
        // while typing was never taken.
        p.pollHostInput();
        // By now each case has its request except the one made while typing; the suppressed case
        // gets its own only through this last poll.
        EXPECT_EQ(m.game().bugReport.phase() == psx::debug::BugReportSession::kRequested, !c.typing) << "after";
        p.hostInput = nullptr;
    }
}

// --- A guest program that reads its pads ----------------------------------------------------------------

TEST_F(PadServiceTest, GuestSeesItsPadsFieldByFieldInItsBuffersAndOverTheSerialPort) {
    machine.runtime().ports = 2;
    const psx::cpu::PsxExeLoadResult loaded = machine.loadExe(PAD_EXE);
    ASSERT_TRUE(loaded.identity) << loaded.error;

    // One entry per field that the guest program asks for, read by the host routine before the
    // field and by the checks after the run.
    struct Field {
        std::vector<int> keys;      // port 1, from the keyboard
        std::uint16_t secondDown;   // port 2, injected; 0 leaves it as it was
        std::uint16_t first;
        bool secondPresent;
        std::uint16_t second;
    };
    // The first six fields are read with the driver running and the seventh after StopPad. Circle
    // on port 2 is pressed once, in the third field, and stays down because no release is
    // injected.
    const std::vector<Field> fields{
        {{}, 0, 0xFFFF, false, 0},
        {{kScancodeK}, 0, 0xBFFF, false, 0},
        {{kScancodeK}, 0x2000, 0xBFFF, true, 0xDFFF},
        {{40, 82}, 0, 0xFFE7, true, 0xDFFF}, // Start and Up
        {{}, 0, 0xFFFF, true, 0xDFFF},
        {{kScancodeJ}, 0, 0x7FFF, true, 0xDFFF},
        {{kScancodeI}, 0, 0xEFFF, true, 0xDFFF}, // after StopPad
    };
    std::size_t next = 0;
    std::vector<int> held;
    // The guest program calls this once per field: it moves the keys to the next entry and
    // services the pad, so the guest finds that field's input when the call returns.
    const std::uint32_t routine = machine.hostRoutine([&](Core&) {
        // A guest that asks for too many fields fails here before the list is read past its end.
        // The assertion leaves only this routine, not the test.
        ASSERT_LT(next, fields.size());
        const Field& f = fields[next++];
        for (int k : held) key(k, false);
        for (int k : f.keys) key(k, true);
        held = f.keys;
        if (f.secondDown != 0) pad().injectButtons(f.secondDown, InjectedPress::down, 0, 1);
        pad().serviceFrame();
    });
    machine.core().mem_w32(kNextField, routine, psx::cpu::ExecutableWriteSource::debugger);

    Core& core = machine.core();
    // The budget bounds the run, so a guest program that loops for ever ends with another exit
    // reason instead of hanging the test.
    const psx::cpu::ExecutionResult r =
        core.recompExecutor().executeUntilExit(core.regs.pc, psx::cpu::ExecutionBudget{1u << 24, 1u << 20});
    EXPECT_EQ(r.reason, psx::cpu::ExecutionExitReason::hostService) << r.detail;
    for (int k : held) key(k, false);
    // The guest must have asked for all seven fields; otherwise the words compared below would be
    // incomplete.
    ASSERT_EQ(next, fields.size());
    const auto result = [&](std::uint32_t index) { return machine.ramWord(kResults + 4 * index); };
    // Word 20 comes after the 3 * 6 words of the first six fields and the two taken after StopPad.
    EXPECT_EQ(result(3 * 6 + 2), 0x600DF00Du);

    // A little-endian word over the four buffer bytes: 0xBFFF gives 0xBFFF4100, which is 00 41 FF
    // BF in memory.
    const auto padWord = [](std::uint16_t mask) { return 0x4100u | std::uint32_t{mask} << 16; };
    for (std::uint32_t field = 0; field < 6; ++field) {
        SCOPED_TRACE(testing::Message() << "field " << field);
        const Field& f = fields[field];
        EXPECT_EQ(result(3 * field), padWord(f.first)) << "status 0x00, id 0x41, buttons low, high";
        // Until a pad is on port 2 only the status byte 0xFF is written, and the other three bytes
        // still show the 0xAA fill.
        EXPECT_EQ(result(3 * field + 1), f.secondPresent ? padWord(f.second) : 0xAAAAAAFFu);
        // Over the serial port the id 0x41 is followed by 0x5A and then the buttons, low half
        // first.
        EXPECT_EQ(result(3 * field + 2), 0x5A41u | std::uint32_t{f.first} << 16) << "over the serial port";
    }
    // The host holds Triangle in the seventh field, yet the buffer still shows Square from the
    // sixth.
    EXPECT_EQ(result(18), padWord(0x7FFF)) << "a stopped driver's buffer keeps the last field";
    // The shift binds tighter than the or, so the expected word is 0xEFFF5A41: Triangle, the mask
    // of the seventh field, although the driver is stopped.
    EXPECT_EQ(result(19), 0x5A41u | 0xEFFFu << 16) << "the serial port still answers the live mask";
}

} // namespace
} // namespace zentrix::test
