// Injected keys, text, mouse, touch and virtual gamepads, read back through the host input as the
// game would see them.
#include "host_input_fixture.h"
#include "psx/config/config.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

using namespace zentrix::test;

namespace {

// The tests push fake input through InputInjection and read the result back on the far side: as
// the pad masks returned by poll(), or as the SDL events that reached the fake overlay. Injected
// events wait in SDL's queue until poll() or drainEvents() runs, so a test drains before it
// counts. A tap is a press plus a scheduled release, and two clocks drive those releases:
// afterInputTurn() for keys, mouse and touch, afterPadFrame() for virtual pad buttons. Refusals
// are checked by their exact wording and by the absence of events, pending releases or attached
// pads.
class InjectionTest : public HostInputTest {
protected:
    // The overlay is attached here, before a test body runs, so seen() counts from the first
    // injected event.
    void SetUp() override {
        HostInputTest::SetUp();
        input_->attachOverlay(overlay_.get());
    }
    InputInjection& inject() { return input_->injection(); }
    // Counts over the whole test: nothing here resets the overlay's event list, so a later
    // expectation includes what earlier steps delivered.
    std::size_t seen(Uint32 type) {
        const auto& events = overlay_.state().events;
        return static_cast<std::size_t>(std::count(events.begin(), events.end(), type));
    }
    FakeOverlay overlay_;
};

// Each turn polls first and advances the clock afterwards, so a tap of 6 is read as down in turns
// 0 to 5 and as up from turn 6 on.
TEST_F(InjectionTest, KeyTapIsSeenDownForItsTurns) {
    EXPECT_EQ(inject().key(windowId_, "Return", InjectedPress::tap, 6), "key Return tap for 6 input turn(s)");
    int downPolls = 0;
    for (int turn = 0; turn < 10; ++turn) {
        // The mask is active low: a cleared 0x0008 means the button bound to Return is held.
        if ((poll().mask[0] & 0x0008) == 0) ++downPolls;
        // If this clock counted too, each pass would use up two of the six turns and downPolls
        // would end at 3.
        inject().afterPadFrame(); // the other clock leaves the key alone
        inject().afterInputTurn();
    }
    EXPECT_EQ(downPolls, 6);
    EXPECT_EQ(seen(SDL_EVENT_KEY_DOWN), 1u);
    EXPECT_EQ(seen(SDL_EVENT_KEY_UP), 1u);
    EXPECT_TRUE(inject().pending().empty());
}

// A key can be given by name or by SDL scancode number; 40 is the scancode of Return, and the
// answer names the key either way.
TEST_F(InjectionTest, KeyNamesAndNumbers) {
    EXPECT_EQ(inject().key(windowId_, "40", InjectedPress::down, 0), "key Return down");
    EXPECT_EQ(inject().key(windowId_, "40", InjectedPress::up, 0), "key Return up");
    // The numbers probe the limits: 0 is SDL's unknown scancode, 512 is one past the last
    // scancode, and the long one does not fit in 32 bits.
    for (const char* bad : {"0", "512", "NoSuchKey", "99999999999"}) {
        const std::string text = inject().key(windowId_, bad, InjectedPress::down, 0);
        // rfind with position 0 can match at the start alone, so a result of 0 means "begins
        // with". The full list of names is left out of the expectation.
        EXPECT_EQ(text.rfind(std::string("key: \"") + bad + "\" is not a key; names: A, B, C", 0), 0u) << text;
        EXPECT_NE(text.find(", Return, "), std::string::npos);
    }
    input_->drainEvents();
    // The one event comes from the valid "40" press, so the four bad names pushed nothing.
    EXPECT_EQ(seen(SDL_EVENT_KEY_DOWN), 1u);
}

// The two keys are injected by separate calls, so this passes only if the held Alt is still in
// force when Return arrives.
TEST_F(InjectionTest, InjectedAltCombinesWithALaterReturn) {
    const bool before = psx::config::fullscreen();
    inject().key(windowId_, "Left Alt", InjectedPress::down, 0);
    inject().key(windowId_, "Return", InjectedPress::tap, 1);
    // Return alone would clear 0x0008. Here the host takes the pair as its fullscreen shortcut and
    // the game sees no button.
    EXPECT_EQ(poll().mask[0], 0xFFFF);
    EXPECT_NE(psx::config::fullscreen(), before);
    // Return's one-turn tap ends here, before Alt is lifted, so Return does not come up as a plain
    // key press.
    inject().afterInputTurn();
    inject().key(windowId_, "Left Alt", InjectedPress::up, 0);
    input_->drainEvents();
    // SDL keeps the modifier state for the whole process, so an Alt left down would affect later
    // tests too.
    EXPECT_EQ(SDL_GetModState() & SDL_KMOD_ALT, 0);
}

TEST_F(InjectionTest, TextIsDeliveredAndEmptyTextRefused) {
    EXPECT_EQ(inject().text(windowId_, ""), "text: nothing to type");
    EXPECT_EQ(inject().text(windowId_, "hello"), "text \"hello\"");
    input_->drainEvents();
    EXPECT_EQ(seen(SDL_EVENT_TEXT_INPUT), 1u);
}

TEST_F(InjectionTest, MouseMovesButtonsAndWheel) {
    EXPECT_EQ(inject().mouseMove(windowId_, {10, 20}), "mouse at 10,20");
    // The button and wheel calls take no position; they answer with the one left by the last
    // mouseMove.
    EXPECT_EQ(inject().mouseButton(windowId_, "right", InjectedPress::tap, 2), "mouse right tap for 2 input turn(s) at 10,20");
    EXPECT_EQ(inject().mouseButton(windowId_, "thumb", InjectedPress::down, 0),
              "mouse: \"thumb\" is not a button; buttons: left, middle, right, x1, x2");
    EXPECT_EQ(inject().mouseWheel(windowId_, {0, 1.5f}), "mouse wheel 0,1.5 at 10,20");
    input_->drainEvents();
    // The first of the tap's two turns. The release must not be out yet, which the zero count
    // below checks after a drain.
    inject().afterInputTurn();
    input_->drainEvents();
    EXPECT_EQ(seen(SDL_EVENT_MOUSE_BUTTON_UP), 0u);
    // The second turn brings the release. The single button-down counted below also shows that the
    // refused "thumb" pushed nothing.
    inject().afterInputTurn();
    input_->drainEvents();
    EXPECT_EQ(seen(SDL_EVENT_MOUSE_BUTTON_DOWN), 1u);
    EXPECT_EQ(seen(SDL_EVENT_MOUSE_BUTTON_UP), 1u);
    EXPECT_EQ(seen(SDL_EVENT_MOUSE_WHEEL), 1u);
}

TEST_F(InjectionTest, TouchRefusalsAndTap) {
    EXPECT_EQ(inject().touch(windowId_, 10, InjectedPress::down, {1, 1}, 0), "touch: finger 10 is outside 0..9");
    EXPECT_EQ(inject().touch(windowId_, -1, InjectedPress::down, {1, 1}, 0), "touch: finger -1 is outside 0..9");
    // The injection keeps an up or down state for each finger and refuses a change that would not
    // alter it.
    EXPECT_EQ(inject().touch(windowId_, 3, InjectedPress::up, {1, 1}, 0), "touch: finger 3 is already up");
    EXPECT_EQ(inject().touchMove(windowId_, 3, {1, 1}), "touch: finger 3 is not down; `down` or `tap` it first");
    // Window id 0 names no window. SDL finger positions are fractions of the window's size, so
    // pixels cannot be converted without one. The reason after the colon varies, hence the prefix
    // check.
    EXPECT_EQ(inject().touch(0, 3, InjectedPress::down, {1, 1}, 0).rfind("touch: the window has no size: ", 0), 0u);
    input_->drainEvents();
    EXPECT_TRUE(overlay_.state().events.empty()) << "a refusal pushes nothing";

    EXPECT_EQ(inject().touch(windowId_, 3, InjectedPress::down, {160, 120}, 0), "touch 3 down at 160,120");
    EXPECT_EQ(inject().touch(windowId_, 3, InjectedPress::down, {1, 1}, 0), "touch: finger 3 is already down; `move` it");
    EXPECT_EQ(inject().touchMove(windowId_, 3, {80, 60}), "touch 3 moved to 80,60");
    EXPECT_EQ(inject().touch(windowId_, 3, InjectedPress::up, {80, 60}, 0), "touch 3 up at 80,60");
    EXPECT_EQ(inject().touch(windowId_, 4, InjectedPress::tap, {0, 0}, 1), "touch 4 tap for 1 input turn(s) at 0,0");
    // Ends finger 4's one-turn tap, so the explicit up that follows is refused because the finger
    // is already up.
    inject().afterInputTurn();
    EXPECT_EQ(inject().touch(windowId_, 4, InjectedPress::up, {0, 0}, 0), "touch: finger 4 is already up");
    input_->drainEvents();
    // Fingers 3 and 4 give one down and one up each, and finger 3 gives the single motion; the
    // refused calls in between add nothing.
    EXPECT_EQ(seen(SDL_EVENT_FINGER_DOWN), 2u);
    EXPECT_EQ(seen(SDL_EVENT_FINGER_MOTION), 1u);
    EXPECT_EQ(seen(SDL_EVENT_FINGER_UP), 2u);
}

// An event filter that drops every event: SDL_PushEvent refuses each one and clears SDL's error.
bool SDLCALL dropEvery(void*, SDL_Event*) { return false; }

// Every operation that pushes an event, refused by SDL, says so, pushes nothing, schedules no release and
// keeps its state: the same operation is taken afterwards as if it had never been tried.
TEST_F(InjectionTest, RefusedEventsAreAnsweredAndLeaveTheStateAsItWas) {
    // Sets the position 10,20 that the button and wheel answers below quote, and drains it so that
    // its event is not counted in a case.
    ASSERT_EQ(inject().mouseMove(windowId_, {10, 20}), "mouse at 10,20");
    input_->drainEvents();
    // The operation runs twice: first refused, answering with the device as prefix, then accepted,
    // answering with the taken text.
    struct Case {
        const char* what;
        std::function<std::string()> operation;
        const char* device;
        const char* taken;
    };
    // The order matters. Finger 2 must go down, move and lift in turn, since each step needs the
    // state the accepted one before it left, and the mouse move comes last because earlier answers
    // expect 10,20.
    const Case cases[] = {
        {"key", [&] { return inject().key(windowId_, "Left Shift", InjectedPress::tap, 1); }, "key",
         "key Left Shift tap for 1 input turn(s)"},
        {"text", [&] { return inject().text(windowId_, "hi"); }, "text", "text \"hi\""},
        {"mouse button", [&] { return inject().mouseButton(windowId_, "left", InjectedPress::tap, 1); }, "mouse",
         "mouse left tap for 1 input turn(s) at 10,20"},
        {"mouse wheel", [&] { return inject().mouseWheel(windowId_, {0, 1}); }, "mouse", "mouse wheel 0,1 at 10,20"},
        {"touch", [&] { return inject().touch(windowId_, 2, InjectedPress::down, {16, 24}, 0); }, "touch",
         "touch 2 down at 16,24"},
        {"touch move", [&] { return inject().touchMove(windowId_, 2, {32, 48}); }, "touch", "touch 2 moved to 32,48"},
        {"touch up", [&] { return inject().touch(windowId_, 2, InjectedPress::up, {32, 48}, 0); }, "touch",
         "touch 2 up at 32,48"},
        {"mouse move", [&] { return inject().mouseMove(windowId_, {30, 40}); }, "mouse", "mouse at 30,40"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t events = overlay_.state().events.size();
        SDL_SetEventFilter(dropEvery, nullptr);
        EXPECT_EQ(c.operation(), std::string(c.device) + ": an SDL event filter dropped the event");
        SDL_SetEventFilter(nullptr, nullptr);
        EXPECT_TRUE(inject().pending().empty()) << "no release for what was not pressed";
        EXPECT_EQ(SDL_GetModState(), SDL_KMOD_NONE);
        input_->drainEvents();
        EXPECT_EQ(overlay_.state().events.size(), events);
        // Had the refused touch marked finger 2 as down, this second try would answer that it is
        // already down.
        EXPECT_EQ(c.operation(), c.taken);
        inject().afterInputTurn(); // a tap's release
        input_->drainEvents();
        // Compared with "greater than" because the number differs by case: a tap delivers a press
        // and a release, a wheel turn a single event.
        EXPECT_GT(overlay_.state().events.size(), events);
        EXPECT_EQ(SDL_GetModState(), SDL_KMOD_NONE);
    }

    // A tap whose release SDL refuses stays down, for an explicit `up` to lift.
    ASSERT_EQ(inject().touch(windowId_, 5, InjectedPress::tap, {8, 8}, 1), "touch 5 tap for 1 input turn(s) at 8,8");
    // The press was accepted before the filter went in, so the refusal hits the scheduled release
    // alone. That release is dropped from pending() and not retried, yet the finger still counts
    // as down.
    SDL_SetEventFilter(dropEvery, nullptr);
    inject().afterInputTurn();
    SDL_SetEventFilter(nullptr, nullptr);
    EXPECT_TRUE(inject().pending().empty());
    EXPECT_EQ(inject().touch(windowId_, 5, InjectedPress::up, {8, 8}, 0), "touch 5 up at 8,8");

    // A full queue: SDL's own error is the answer's reason.
    SDL_Event filler{};
    filler.type = SDL_EVENT_USER;
    int pushed = 0;
    // The bound of 1,048,576 pushes ends the loop even if the queue had no limit; the assertion
    // after it then fails.
    while (pushed < (1 << 20) && SDL_PushEvent(&filler))
        ++pushed;
    ASSERT_LT(pushed, 1 << 20);
    // Read straight after the failed push, before another SDL call can replace the error text.
    const std::string full = SDL_GetError();
    ASSERT_FALSE(full.empty());
    EXPECT_EQ(inject().key(windowId_, "Return", InjectedPress::down, 0), "key: SDL refused the event: " + full);
    // Empties the process-wide queue so that the filler events do not reach later tests.
    SDL_FlushEvents(SDL_EVENT_FIRST, SDL_EVENT_LAST);
}

TEST_F(InjectionTest, GamepadRefusals) {
    const std::string button = inject().gamepadButton("jump", InjectedPress::down, 0);
    EXPECT_EQ(button.rfind("gamepad: \"jump\" is not a button; buttons: a, b, x, y, back", 0), 0u) << button;
    EXPECT_NE(button.find("; or `gamepad axis <name> <value>`"), std::string::npos);
    EXPECT_EQ(inject().gamepadAxis("twist", 0),
              "gamepad axis: \"twist\" is not an axis; axes: leftx, lefty, rightx, righty, lefttrigger, righttrigger");
    // Axis values are signed 16-bit; 40000 and -32769 are answered with a refusal, not wrapped or
    // clamped.
    EXPECT_EQ(inject().gamepadAxis("leftx", 40000), "gamepad axis: 40000 is outside -32768..32767");
    EXPECT_EQ(inject().gamepadAxis("leftx", -32769), "gamepad axis: -32769 is outside -32768..32767");
    EXPECT_EQ(inject().gamepadMake("sega"), "gamepad make: \"sega\" is not one of xbox, playstation, nintendo, generic");
    EXPECT_EQ(inject().virtualPad(0).joystick, nullptr) << "a refusal attaches nothing";
    // 0x0003 has two bits set. padButton takes exactly one, while padButtons takes a set but
    // refuses an empty one.
    EXPECT_EQ(input_->padButton(0x0003, InjectedPress::down, 0, 0), "pad: 0x0003 is not one PSX button");
    EXPECT_EQ(input_->padButtons(0, InjectedPress::down, 0, 0), "pad: no button named");
    EXPECT_EQ(inject().gamepadButton(SDL_GAMEPAD_BUTTON_SOUTH, InjectedPress::down, 0, TapClock::padFrame, 2)
                  .rfind("gamepad: no virtual pad: ", 0),
              0u);
    // A button or axis number past the virtual pad's 26 buttons and 6 axes has no state to set.
    EXPECT_EQ(inject().gamepadButton(26, InjectedPress::down, 0, TapClock::padFrame, 0).rfind("gamepad: no virtual pad: ", 0),
              0u);
    EXPECT_EQ(inject().gamepadTrigger(6, InjectedPress::tap, 2, TapClock::padFrame, 0).rfind("gamepad: no virtual pad: ", 0),
              0u);
    EXPECT_EQ(inject().virtualPad(0).joystick, nullptr) << "nothing is attached for them";
    // The refused trigger tap asked for two pad frames, so a release scheduled by mistake would
    // show up here.
    EXPECT_TRUE(inject().pending().empty());
}

TEST_F(InjectionTest, VirtualGamepadReachesThePortsThroughTheBindings) {
    // Here set bits are the buttons to press: 0x0001 is back and 0x4000 is a. The polled mask is
    // the inverse, 0xFFFF - 0x4001 = 0xBFFE.
    EXPECT_EQ(input_->padButtons(0x4001, InjectedPress::down, 0, 0), "gamepad back down; gamepad a down");
    EXPECT_TRUE(logged("attached for injected port 1 input"));
    EXPECT_EQ(poll().mask[0], 0xBFFE) << "the state set before the host opened the pad is replayed";
    EXPECT_EQ(inject().gamepadAxis("leftx", -30000), "gamepad axis leftx = -30000");
    EXPECT_EQ(input_->padButton(0x0200, InjectedPress::down, 0, 0), "gamepad righttrigger down");
    // The earlier buttons are still held. The stick pushed left clears 0x0080 and the trigger
    // 0x0200: 0xBFFE - 0x0280 = 0xBD7E.
    EXPECT_EQ(poll().mask[0], 0xBD7E);
    input_->padButtons(0x4001, InjectedPress::up, 0, 0);
    input_->padButton(0x0200, InjectedPress::up, 0, 0);
    inject().gamepadAxis("leftx", 0);
    EXPECT_EQ(poll().mask[0], 0xFFFF);

    // Ports are counted from 0 in calls and from 1 in the answers, so port 1 is reported as "port
    // 2".
    EXPECT_EQ(input_->padButton(0x2000, InjectedPress::down, 0, 1), "gamepad port 2 b down");
    HostPads pads = poll(2);
    EXPECT_EQ(pads.mask[0], 0xFFFF);
    EXPECT_EQ(pads.mask[1], 0xDFFF);
    EXPECT_TRUE(pads.secondPresent);
    pads = poll(1);
    EXPECT_EQ(pads.mask[0], 0xDFFF) << "a one-port title reads every pad on port 0";
    EXPECT_FALSE(pads.secondPresent);
}

TEST_F(InjectionTest, PadTapCountsPadFramesNotInputTurns) {
    EXPECT_EQ(input_->padButton(0x4000, InjectedPress::tap, 4, 0), "gamepad a tap for 4 pad frame(s)");
    // Twenty input turns pass without a pad frame, and the four-frame tap must still be held
    // afterwards.
    for (int turn = 0; turn < 20; ++turn) { // the debug server's pause loop
        EXPECT_EQ(poll().mask[0], 0xBFFF);
        inject().afterInputTurn();
    }
    // The poll comes before the clock, so the fourth frame still reads the button as held and the
    // poll after the loop is the first to see it up.
    for (int frame = 1; frame <= 4; ++frame) {
        EXPECT_EQ(poll().mask[0], 0xBFFF) << frame;
        inject().afterPadFrame();
    }
    EXPECT_EQ(poll().mask[0], 0xFFFF);
    EXPECT_FALSE(inject().virtualPad(0).buttons[SDL_GAMEPAD_BUTTON_SOUTH]);
}

TEST_F(InjectionTest, MakeChangeReattachesAndDropsHeldButtons) {
    input_->padButton(0x4000, InjectedPress::down, 0, 0);
    EXPECT_EQ(poll().mask[0], 0xBFFF);
    // Taken before the change, because a re-attached pad gets a new joystick id and the old one no
    // longer names it.
    const SDL_JoystickID before = inject().virtualPad(0).id;
    EXPECT_EQ(inject().gamepadMake("playstation"), "gamepad make playstation (054c:09cc)");
    EXPECT_NE(inject().virtualPad(0).id, before);
    EXPECT_FALSE(inject().virtualPad(0).buttons[SDL_GAMEPAD_BUTTON_SOUTH]);
    EXPECT_EQ(poll().mask[0], 0xFFFF);
    // The ids SDL reports for the device must match the 054c:09cc given in the answer.
    EXPECT_EQ(SDL_GetJoystickVendorForID(inject().virtualPad(0).id), 0x054C);
    EXPECT_EQ(SDL_GetJoystickProductForID(inject().virtualPad(0).id), 0x09CC);
    EXPECT_EQ(input_->glyphs().family(), PadFamily::playstation);
    EXPECT_EQ(input_->padId(0), inject().virtualPad(0).id) << "the re-attached pad is opened again";
}

} // namespace
