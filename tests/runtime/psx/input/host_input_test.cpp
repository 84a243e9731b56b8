// The host input under SDL with no hardware: the offscreen video driver gives a window for keyboard
// events, and SDL virtual joysticks of gamepad type stand in for real gamepads. The menu overlay is a
// recording overlay that answers as the test sets it.
#include "host_input_fixture.h"
#include "psx/config/config.h"

#include <cstdlib>

using namespace psx::input;
using psx::ui::RmlOverlay;


using namespace zentrix::test;

// The variable exists only so that the registration runs during static initialisation, before the
// tests start. GoogleTest owns the environment from then on and runs its SetUp ahead of the first
// test, which the fixture needs because it creates an SDL window.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new SdlEnvironment);

// Names match exactly, case and spaces included. The coverage checked is the binding tables': the
// gamepad's binds every button, the keyboard's all but L3 and R3.
TEST(ButtonNamed, NamesAreExactAndCoverEveryButton) {
    // Several names may share a mask, as "t" and "triangle" both give 0x1000. A name that matches
    // nothing gives 0, which is no button's bit.
    const std::vector<std::pair<std::string_view, std::uint16_t>> cases{
        {"select", 0x0001}, {"l3", 0x0002}, {"start", 0x0008}, {"left", 0x0080}, {"r2", 0x0200},
        {"t", 0x1000}, {"triangle", 0x1000}, {"o", 0x2000}, {"cross", 0x4000}, {"sq", 0x8000},
        {"Cross", 0}, {"", 0}, {"square ", 0}};
    for (const auto& [name, mask] : cases) {
        EXPECT_EQ(buttonNamed(name), mask) << name;
    }
    // Joining every row's mask shows which buttons the table can reach: 0xFFF9 lacks just 0x0002
    // and 0x0004.
    std::uint16_t all = 0;
    for (const KeyBinding& row : kKeyboardBindings) all |= static_cast<std::uint16_t>(row.mask);
    EXPECT_EQ(all, 0xFFF9); // every button but L3 and R3
    all = 0;
    for (const GamepadBinding& row : kGamepadBindings) all |= static_cast<std::uint16_t>(row.mask);
    EXPECT_EQ(all, 0xFFFF);
}

// Pad masks are active low: idle is 0xFFFF and a pressed button clears its bit, so Up (0x0010)
// reads 0xFFEF. Two keys bound to one button hold it until both are let go.
TEST_F(HostInputTest, KeyboardBindingsCombineTwoKeysOfOneButton) {
    EXPECT_EQ(poll().mask[0], 0xFFFF);
    key(kKeyW, true);
    key(kUpArrow, true);
    EXPECT_EQ(poll().mask[0], 0xFFEF);
    key(kKeyW, false);
    EXPECT_EQ(poll().mask[0], 0xFFEF) << "the Up arrow still holds Up";
    key(kUpArrow, false);
    key(13, true); // J: Square
    key(43, true); // Tab: Select
    const HostPads pads = poll();
    // Square (0x8000) and Select (0x0001) together clear 0x8001, which leaves 0x7FFE. W and Up
    // were both released before this poll, so bit 0x0010 is set again.
    EXPECT_EQ(pads.mask[0], 0x7FFE);
    EXPECT_EQ(pads.mask[1], 0xFFFF);
    EXPECT_FALSE(pads.secondPresent);
}

// The two shortcuts flip the same setting, so Alt+Enter changes it and F11 brings it back to the
// value the test began with. Neither key press may reach the overlay.
TEST_F(HostInputTest, AltEnterAndF11ToggleFullScreenAndAreConsumed) {
    FakeOverlay overlay;
    input_->attachOverlay(overlay.get());
    const bool before = psx::config::fullscreen();
    key(kReturn, true, SDL_KMOD_LALT);
    EXPECT_EQ(poll().mask[0], 0xFFFF) << "Alt+Enter is not Start";
    EXPECT_NE(psx::config::fullscreen(), before);
    EXPECT_TRUE(overlay.state().events.empty());
    key(68, true); // F11
    // Draining alone handles the shortcut; no pad poll is needed for it.
    input_->drainEvents();
    EXPECT_EQ(psx::config::fullscreen(), before);
    EXPECT_TRUE(overlay.state().events.empty());
    key(kReturn, true);
    EXPECT_EQ(poll().mask[0], 0xFFF7) << "Enter alone is Start";
    EXPECT_EQ(overlay.state().events.size(), 1u);
}

// A poll latches a request when a hotkey goes down, and taking the request clears it, so a second
// take answers false until the key has been released and pressed again.
TEST_F(HostInputTest, HotkeysLatchOnEdgesAndAreSuppressedWhileTyping) {
    key(kKeyP, true);
    poll();
    EXPECT_TRUE(input_->takePauseRequest());
    EXPECT_FALSE(input_->takePauseRequest());
    poll();
    EXPECT_FALSE(input_->takePauseRequest()) << "a held key is one press";
    key(kKeyP, false);
    key(55, true); // period
    key(5, true);  // B
    poll();
    EXPECT_FALSE(input_->takePauseRequest());
    EXPECT_TRUE(input_->takeFrameStepRequest());
    EXPECT_TRUE(input_->takeBugReportRequest());
    key(55, false);
    key(5, false);

    FakeOverlay overlay;
    input_->attachOverlay(overlay.get());
    // The key goes down while text is being typed and is still down when typing ends. That must
    // not turn into a late request: only a release and a new press, further down, count as a
    // hotkey again.
    overlay.state().typingText = true;
    key(kKeyP, true);
    poll();
    overlay.state().typingText = false;
    poll();
    EXPECT_FALSE(input_->takePauseRequest()) << "the press made while typing stays ignored";
    key(kKeyP, false);
    poll();
    key(kKeyP, true);
    poll();
    EXPECT_TRUE(input_->takePauseRequest());
}

TEST_F(HostInputTest, MenuHoldingInputIdlesThePortsButKeepsHotkeys) {
    FakeOverlay overlay;
    FakeOverlay other;
    input_->attachOverlay(other.get());
    input_->attachOverlay(overlay.get());
    // Both overlays stay attached, but with this one switched off the other becomes the live one,
    // whose answers decide whether the ports idle.
    input_->setOverlayLive(other.get(), false);
    EXPECT_EQ(input_->liveOverlay(), overlay.get());
    overlay.state().holdsInput = true;
    SDL_Joystick* pad = attachPad();
    // This poll lets the host input open the new pad before its button is pressed.
    poll(2);
    SDL_SetJoystickVirtualButton(pad, SDL_GAMEPAD_BUTTON_SOUTH, true);
    key(kReturn, true);
    key(kKeyP, true);
    HostPads pads = poll(2);
    EXPECT_EQ(pads.mask[0], 0xFFFF);
    EXPECT_EQ(pads.mask[1], 0xFFFF);
    EXPECT_TRUE(input_->takePauseRequest());
    EXPECT_FALSE(other.state().events.size() > 0) << "only the live overlay sees events";
    input_->detachOverlay(overlay.get());
    // The other overlay is still attached but was switched off above, so detaching the live one
    // leaves none.
    EXPECT_EQ(input_->liveOverlay(), nullptr);
    pads = poll(2);
    // The menu hid the held inputs without forgetting them. Cross (0x4000) from the pad and Start
    // (0x0008) from Enter are still down, so 0xFFFF loses 0x4008 and reads 0xBFF7.
    EXPECT_EQ(pads.mask[0], 0xBFF7);
}

// Sticks and triggers count as pressed only beyond 22000: 22000 itself leaves the mask idle, while
// 22001 clears the direction's bit.
TEST_F(HostInputTest, GamepadButtonsTriggersAndStickThresholds) {
    SDL_Joystick* pad = attachPad();
    EXPECT_EQ(poll().mask[0], 0xFFFF);
    EXPECT_TRUE(logged("opened in slot 0: "));
    // A row drives either a button or an axis; -1 marks the one it does not use.
    struct Case {
        int button;
        int axis;
        int value;
        std::uint16_t mask;
    };
    const std::vector<Case> cases{
        {SDL_GAMEPAD_BUTTON_SOUTH, -1, 0, 0xBFFF},
        {SDL_GAMEPAD_BUTTON_WEST, -1, 0, 0x7FFF},
        {SDL_GAMEPAD_BUTTON_BACK, -1, 0, 0xFFFE},
        {SDL_GAMEPAD_BUTTON_RIGHT_STICK, -1, 0, 0xFFFB},
        // A trigger's joystick range is spread over the gamepad's 0..32767: 11234 reads 22000.
        {-1, SDL_GAMEPAD_AXIS_LEFT_TRIGGER, 11234, 0xFFFF},
        {-1, SDL_GAMEPAD_AXIS_LEFT_TRIGGER, 11236, 0xFEFF},
        {-1, SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, 32767, 0xFDFF},
        {-1, SDL_GAMEPAD_AXIS_LEFTX, 22000, 0xFFFF},
        {-1, SDL_GAMEPAD_AXIS_LEFTX, 22001, 0xFFDF},
        {-1, SDL_GAMEPAD_AXIS_LEFTX, -22001, 0xFF7F},
        {-1, SDL_GAMEPAD_AXIS_LEFTY, -22000, 0xFFFF},
        {-1, SDL_GAMEPAD_AXIS_LEFTY, -22001, 0xFFEF},
        {-1, SDL_GAMEPAD_AXIS_LEFTY, 32767, 0xFFBF},
    };
    for (const Case& c : cases) {
        if (c.button >= 0) {
            SDL_SetJoystickVirtualButton(pad, c.button, true);
        } else {
            SDL_SetJoystickVirtualAxis(pad, c.axis, static_cast<Sint16>(c.value));
        }
        EXPECT_EQ(poll().mask[0], c.mask) << "button " << c.button << " axis " << c.axis << " = " << c.value;
        // Reads the trigger back through SDL's gamepad layer, to show that the two raw values
        // really fall on either side of the threshold: exactly 22000 for 11234, more for 11236.
        if (c.axis == SDL_GAMEPAD_AXIS_LEFT_TRIGGER) {
            const int read = SDL_GetGamepadAxis(SDL_GetGamepadFromID(attached_[0]), SDL_GAMEPAD_AXIS_LEFT_TRIGGER);
            if (c.value == 11234) {
                EXPECT_EQ(read, 22000);
            } else {
                EXPECT_GT(read, 22000);
            }
        }
        if (c.button >= 0) {
            SDL_SetJoystickVirtualButton(pad, c.button, false);
        } else {
            // For a trigger, raw 0 is the middle of its range and not its rest position. It reads
            // about 16383 of 32767, which is still under 22000, so the button counts as released.
            SDL_SetJoystickVirtualAxis(pad, c.axis, 0);
        }
        EXPECT_EQ(poll().mask[0], 0xFFFF);
    }
}

// The number of ports is given to each poll, so the same three held buttons are read again under
// different layouts without reconnecting a pad.
TEST_F(HostInputTest, PortAssignmentForOneTwoAndThreePorts) {
    SDL_Joystick* first = attachPad();
    SDL_Joystick* second = attachPad();
    SDL_Joystick* third = attachPad();
    poll(2);
    SDL_SetJoystickVirtualButton(first, SDL_GAMEPAD_BUTTON_SOUTH, true);
    SDL_SetJoystickVirtualButton(second, SDL_GAMEPAD_BUTTON_EAST, true);
    SDL_SetJoystickVirtualButton(third, SDL_GAMEPAD_BUTTON_NORTH, true);

    HostPads one = poll(1);
    // South, East and North clear 0x4000, 0x2000 and 0x1000, so all three pads on one port give
    // 0x8FFF. With two ports the first pad keeps 0xBFFF and the others join as 0xCFFF.
    EXPECT_EQ(one.mask[0], 0x8FFF) << "every pad drives the one port";
    EXPECT_EQ(one.mask[1], 0xFFFF);
    EXPECT_FALSE(one.secondPresent);

    HostPads two = poll(2);
    EXPECT_EQ(two.mask[0], 0xBFFF);
    EXPECT_EQ(two.mask[1], 0xCFFF) << "the third pad shares the last port";
    EXPECT_TRUE(two.secondPresent);

    // A title that reads three ports: the third pad's port has no mask of its own, so it lands on the
    // second rather than past the two a poll returns.
    HostPads three = poll(3);
    EXPECT_EQ(three.mask[0], 0xBFFF);
    EXPECT_EQ(three.mask[1], 0xCFFF);
    EXPECT_TRUE(three.secondPresent);
}

TEST_F(HostInputTest, HotPlugRescansAndDirectionsWarningIsLoggedOnce) {
    // Polls once with no pad attached, so the pad below arrives as a hot plug and is not found by
    // the first scan.
    poll();
    SDL_Joystick* pad = attachPad();
    SDL_SetJoystickVirtualAxis(pad, SDL_GAMEPAD_AXIS_LEFTX, -32768);
    EXPECT_EQ(poll().mask[0], 0xFF7F);
    EXPECT_TRUE(logged("a game controller is driving DIRECTIONS (host pad mask=0xff7f)"));
    // Clearing the log makes the next check prove that a direction still held does not repeat the
    // warning.
    logs_.clear();
    EXPECT_EQ(poll().mask[0], 0xFF7F);
    EXPECT_FALSE(logged("DIRECTIONS"));
    EXPECT_EQ(input_->padId(0), attached_[0]);
    closePads();
    SDL_DetachVirtualJoystick(attached_[0]);
    // The pad is already detached, so its id is dropped here to keep TearDown from detaching it a
    // second time.
    attached_.clear();
    EXPECT_EQ(poll().mask[0], 0xFFFF);
    // An empty port reports -1 converted to the unsigned id type, its largest value, and not 0.
    EXPECT_EQ(input_->padId(0), static_cast<SDL_JoystickID>(-1));
}

// Connecting a pad is enough to turn the family to the pad's. After that a key press turns it to
// the keyboard, and only a real use of the pad turns it back.
TEST_F(HostInputTest, ControllerFamilyFollowsTheLastDevice) {
    EXPECT_EQ(input_->glyphs().family(), PadFamily::keyboard);
    SDL_Joystick* pad = attachPad(0x054C, 0x09CC);
    poll();
    EXPECT_EQ(input_->glyphs().family(), PadFamily::playstation);
    EXPECT_TRUE(logged("button prompts show the playstation glyphs"));
    const int type = input_->glyphs().gamepadType();
    key(kKeyW, true);
    poll();
    EXPECT_EQ(input_->glyphs().family(), PadFamily::keyboard);
    EXPECT_EQ(input_->glyphs().gamepadType(), type) << "the gamepad type is kept";
    const std::uint32_t generation = input_->glyphs().generation();
    SDL_SetJoystickVirtualAxis(pad, SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, 11234); // reads 22000
    poll();
    EXPECT_EQ(input_->glyphs().family(), PadFamily::keyboard) << "a weak axis is not a use";
    SDL_SetJoystickVirtualButton(pad, SDL_GAMEPAD_BUTTON_SOUTH, true);
    poll();
    // The button is still held in this second poll; the generation checked below may rise by one
    // only, so holding it is not a further change.
    poll();
    EXPECT_EQ(input_->glyphs().family(), PadFamily::playstation);
    EXPECT_EQ(input_->glyphs().generation(), generation + 1);
}

TEST_F(HostInputTest, QuitSetsTheOwnersFlag) {
    SDL_Event event{};
    event.type = SDL_EVENT_QUIT;
    ASSERT_TRUE(SDL_PushEvent(&event));
    input_->drainEvents();
    EXPECT_TRUE(quit_.load());
}

// The window's close request counts by itself: SDL derives a quit from it only while it counts no other
// window of the process as shown, and a request without one must not be lost.
TEST_F(HostInputTest, AWindowCloseRequestSetsTheOwnersFlag) {
    SDL_Event event{};
    event.type = SDL_EVENT_WINDOW_CLOSE_REQUESTED;
    event.window.windowID = windowId_;
    ASSERT_TRUE(SDL_PushEvent(&event));
    input_->drainEvents();
    EXPECT_TRUE(quit_.load());
    EXPECT_TRUE(input_->quitRequested());
}

// A plain TEST is used because the fixture would give the host input a quit flag, and this case
// needs one without it.
TEST(HostInputDeathTest, QuitWithoutAFlagEndsTheProcess) {
    // In this style GoogleTest runs the binary again for the child process and does not simply
    // fork in the middle of the test, which matters when other threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The abort is reached only if draining the quit event returns. It ends the child by a signal,
    // which does not match an exit with code 0, so the test would fail.
    EXPECT_EXIT(
        {
            HostInput input;
            SDL_Event event{};
            event.type = SDL_EVENT_QUIT;
            SDL_PushEvent(&event);
            input.drainEvents();
            std::abort();
        },
        ::testing::ExitedWithCode(0), "");
}
