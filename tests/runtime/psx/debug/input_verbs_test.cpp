// The input verbs of the shared table over a test machine with a real host input (SDL on the offscreen
// driver, injected pad presses through SDL virtual gamepads): the pad verbs' port selector, counts and
// active-low masks, the pad recording's count and cut under the console's path rule, and the key, text,
// mouse, gamepad and touch verbs' grammar and what reaches SDL's queue.
#include "guest_fixture.h"
#include "host_input_fixture.h"
#include "temp_dir.h"

#include "psx/debug/command_args.h"
#include "psx/debug/debug_commands.h"
#include "psx/game/game.h"
#include "psx/input/pad.h"
#include "psx/input/pad_recording.h"
#include "psx/platform/fs_util.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zentrix::test {
namespace {

// Registering at namespace scope runs during static initialisation, ahead of main, so the
// environment is in place before GoogleTest sets up its first test. The pointer exists only to
// make the call happen; GoogleTest owns the environment, so it must not be deleted here.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new SdlEnvironment);

using psx::debug::CommandArgs;
using Pending = InputInjection::PendingRelease;

// GoogleTest builds a new fixture for each test, so held buttons, pending releases and captured
// frames don't carry over. The SDL event queue and the working directory belong to the whole
// process, which is why TearDown has to put them back.
class InputVerbs : public ::testing::Test {
protected:
    // The old directory is saved before the switch, as TearDown needs it to return. Console paths
    // such as scratch/cut/a.pad are relative, so they land in the temporary directory. Two ports
    // are set so that "p2" is accepted; the pad only borrows the host input, which the fixture
    // owns.
    void SetUp() override {
        home = std::filesystem::current_path();
        std::filesystem::current_path(dir.path());
        input = std::make_unique<HostInput>();
        machine.runtime().ports = 2;
        machine.game().pad.hostInput = input.get();
    }
    // The pad's raw pointer is cleared before the object behind it is destroyed. Queued events are
    // dropped so the next test can't read them, and the process leaves the temporary directory
    // before the dir member is destroyed.
    void TearDown() override {
        machine.game().pad.hostInput = nullptr;
        input.reset();
        SDL_FlushEvents(SDL_EVENT_FIRST, SDL_EVENT_LAST);
        std::filesystem::current_path(home);
    }

    // The one reply line of a command line.
    std::string one(const std::string& line) {
        std::vector<std::string> lines;
        const CommandArgs args(line);
        // The callback copies each reply into a string, as a string_view doesn't keep its text
        // alive after the call.
        EXPECT_TRUE(machine.game().debugCommands.run(machine.core(), args, [&](std::string_view text) {
            lines.emplace_back(text);
        })) << line;
        EXPECT_EQ(lines.size(), 1u) << line;
        // The count check above doesn't stop the test, so an empty list has to be handled: front()
        // on an empty vector is undefined.
        return lines.empty() ? std::string() : lines.front();
    }
    InputInjection& injection() { return input->injection(); }
    // Ports count from 0 here but from 1 on the command line: "p2" is port 1.
    bool padButton(unsigned port, SDL_GamepadButton button) {
        return injection().virtualPad(port).buttons[static_cast<std::size_t>(button)];
    }

    // Members are destroyed in reverse order, so the directory goes last, after the input and the
    // machine.
    TempDir dir{"input-verbs"};
    std::filesystem::path home;
    GuestMachine machine;
    std::unique_ptr<HostInput> input;
};

TEST_F(InputVerbs, GrammarErrorsGiveTheUsageAndInjectNothing) {
    const std::string mouseUsage =
        "usage: mouse move <x> <y> | mouse <left|middle|right|x1|x2> [down|up|tap] "
        "[frames] | mouse wheel <dy> [dx]";
    const std::string gamepadUsage = "usage: gamepad <button> [down|up|tap] [frames] | gamepad axis <name> "
                                     "<value> | gamepad make <xbox|playstation|nintendo|generic>";
    const std::string touchUsage = "usage: touch <finger> <down|move|up|tap> <x> <y> [frames]";
    struct Case {
        const char* line;
        std::string reply;
    };
    // "p2" is taken as the port selector and not as a button, so "press p2" has no button left and
    // gets the usage. Mouse and gamepad reply with a short usage once the subcommand is known
    // ("mouse move 10") and with the full one otherwise. An axis value must be a whole number, so
    // 1.5 is refused.
    const Case cases[] = {
        {"press", "usage: press <button> [p2]"},
        {"press p2", "usage: press <button> [p2]"},
        {"release p2", "usage: release <button> [p2]"},
        {"tap", "usage: tap <button> [frames] [p2]"},
        {"tap p2", "usage: tap <button> [frames] [p2]"},
        {"hold", "usage: hold <active-low-hex> [p2]"},
        {"hold p2", "usage: hold <active-low-hex> [p2]"},
        {"hold nothex", "usage: hold <active-low-hex> [p2]"},
        {"key", "usage: key <name|scancode> [down|up|tap] [frames]"},
        {"key Return sideways", "usage: key <name|scancode> [down|up|tap] [frames]"},
        {"mouse move 10", "usage: mouse move <x> <y>"},
        {"mouse wheel", "usage: mouse wheel <dy> [dx]"},
        {"mouse", mouseUsage},
        {"mouse left twice", mouseUsage},
        {"gamepad", gamepadUsage},
        {"gamepad a sideways", gamepadUsage},
        {"gamepad axis leftx", "usage: gamepad axis <name> <value>"},
        {"gamepad axis leftx 1.5", "usage: gamepad axis <name> <value>"},
        {"touch 0 move 10", touchUsage},
        {"touch 0 slide 10 10", touchUsage},
        {"touch x down 10 10", touchUsage},
        {"touch", touchUsage},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(one(c.line), c.reply) << c.line;
    }
    // "make" without a make is no grammar error: the word names a button, which the injector refuses.
    const std::string make = one("gamepad make");
    // rfind with position 0 can match only at the start, so this is a prefix test; the button
    // names that follow are left open.
    EXPECT_EQ(make.rfind("gamepad: \"make\" is not a button; buttons: ", 0), 0u) << make;
    EXPECT_TRUE(injection().pending().empty());
    // A null joystick shows that the refused commands did not even create a virtual pad, on either
    // port.
    EXPECT_EQ(injection().virtualPad(0).joystick, nullptr);
    EXPECT_EQ(injection().virtualPad(1).joystick, nullptr);
    SDL_PumpEvents();
    // The range runs from the key events through mouse, joystick and gamepad to the touch events,
    // so one call covers what these verbs could have pushed.
    EXPECT_FALSE(SDL_HasEvents(SDL_EVENT_KEY_DOWN, SDL_EVENT_FINGER_CANCELED)) << "no event was pushed";
}

TEST_F(InputVerbs, PadVerbsPressOnTheirPortForTheirCounts) {
    EXPECT_EQ(one("press x p2"), "gamepad port 2 a down");
    EXPECT_TRUE(padButton(1, SDL_GAMEPAD_BUTTON_SOUTH));
    EXPECT_FALSE(padButton(0, SDL_GAMEPAD_BUTTON_SOUTH));
    EXPECT_EQ(one("release x p2"), "gamepad port 2 a up");
    EXPECT_FALSE(padButton(1, SDL_GAMEPAD_BUTTON_SOUTH));

    struct Tap {
        const char* line;
        std::int32_t frames;
        std::uint32_t port;
    };
    // A count that is missing, 0 or not a number falls back to 4 frames instead of giving an
    // error.
    const Tap taps[] = {
        {"tap start", 4, 0}, {"tap start 0", 4, 0}, {"tap start x", 4, 0}, {"tap start 10 p2", 10, 1},
        // Past the pad's signed count: held at its largest, not wrapped to a one-frame tap.
        {"tap start 4294967295", INT_MAX, 0}};
    for (const Tap& t : taps) {
        SCOPED_TRACE(t.line);
        // Releases pile up over the loop because no pad frame is serviced, so each case is judged
        // by the growth of the list and its last entry. For the same reason turnsLeft still holds
        // the full count.
        const std::size_t before = injection().pending().size();
        EXPECT_NE(one(t.line).find("start tap for " + std::to_string(t.frames) + " pad frame(s)"),
                  std::string::npos);
        ASSERT_EQ(injection().pending().size(), before + 1);
        const Pending& p = injection().pending().back();
        EXPECT_EQ(p.device, InputInjection::Device::gamepadButton);
        EXPECT_EQ(p.code, SDL_GAMEPAD_BUTTON_START);
        EXPECT_EQ(p.clock, TapClock::padFrame);
        EXPECT_EQ(p.turnsLeft, t.frames);
        EXPECT_EQ(p.port, t.port);
    }
}

TEST_F(InputVerbs, HoldTakesAnActiveLowMask) {
    // Bit 14 clear: cross held, every other button let go; the reply is both calls' texts.
    const std::string held = one("hold BFFF");
    EXPECT_EQ(held.rfind("gamepad a down; ", 0), 0u) << held;
    EXPECT_NE(held.find("gamepad start up"), std::string::npos) << held;
    EXPECT_TRUE(padButton(0, SDL_GAMEPAD_BUTTON_SOUTH));
    EXPECT_FALSE(padButton(0, SDL_GAMEPAD_BUTTON_START));
    // Start is pressed on top of the held cross so that the all-ones mask below has two buttons to
    // let go.
    one("press start");
    EXPECT_TRUE(padButton(0, SDL_GAMEPAD_BUTTON_START));
    // All ones: nothing held, one call only.
    const std::string released = one("hold 0xFFFF");
    EXPECT_EQ(released.find(" down"), std::string::npos) << released;
    EXPECT_EQ(released.rfind("gamepad back up; ", 0), 0u) << released;
    EXPECT_FALSE(padButton(0, SDL_GAMEPAD_BUTTON_SOUTH));
    EXPECT_FALSE(padButton(0, SDL_GAMEPAD_BUTTON_START));
    // Port 2 and a mask wider than a pad: only its low 16 bits count.
    EXPECT_EQ(one("hold 1DFFF p2").rfind("gamepad port 2 b down; ", 0), 0u);
    EXPECT_TRUE(padButton(1, SDL_GAMEPAD_BUTTON_EAST));
    EXPECT_FALSE(padButton(0, SDL_GAMEPAD_BUTTON_EAST));
}

TEST_F(InputVerbs, PadVerbsPassThePadsRefusalsOn) {
    machine.runtime().ports = 1;
    EXPECT_EQ(one("press x p2"), "pad: this title reads 1 controller port(s); port 2 was not pressed");
    // Each refusal is set up alone: the suppression is lifted again before the host input is taken
    // away, so each reply has a single cause.
    machine.game().pad.setPlayerInputSuppressed(true);
    EXPECT_EQ(one("tap x"), "pad: this Game does not hold the player's input; nothing was pressed");
    machine.game().pad.setPlayerInputSuppressed(false);
    machine.game().pad.hostInput = nullptr;
    EXPECT_EQ(one("press x"), "pad: this process has no host input; nothing was pressed");
    EXPECT_EQ(one("key Return"), "input: this process has no host input; nothing was injected");
    EXPECT_EQ(one("text hello"), "input: this process has no host input; nothing was injected");
}

TEST_F(InputVerbs, PadrecCountsAndCutsUnderScratchOnly) {
    EXPECT_EQ(one("padrec"), "padrec: 0 frames captured; 'padrec save <path> [nframes]' cuts a replay");
    // The path is allowed, yet with no frames captured the save reports FAILED.
    EXPECT_EQ(one("padrec save scratch/bin/none.pad"),
              "padrec save -> scratch/bin/none.pad (0 of 0 frames) FAILED");
    // Each serviced frame is captured even though no button is pressed, giving 5 frames to cut
    // from.
    for (int i = 0; i < 5; ++i)
        machine.game().pad.serviceFrame();
    struct Case {
        const char* line;
        std::string reply;
        const char* file; // written, or null when nothing may be
        std::uint64_t frames;
    };
    // The text opens with the closing quote, so each case supplies the quoted path in front of it.
    const std::string refusal = "' is refused: a console path must start with scratch/, name a file and have no ..";
    // A count of 0 or none means all frames, 3 cuts to 3, and 99 is limited to the 5 captured.
    // Nothing here creates scratch/cut, so the save must do it. "scratch" alone is refused because
    // it names no file.
    const Case cases[] = {
        {"padrec", "padrec: 5 frames captured; 'padrec save <path> [nframes]' cuts a replay", nullptr, 0},
        {"padrec save", "padrec: 5 frames captured; 'padrec save <path> [nframes]' cuts a replay", nullptr,
         0},
        {"padrec save scratch/cut/a.pad", "padrec save -> scratch/cut/a.pad (5 of 5 frames)",
         "scratch/cut/a.pad", 5},
        {"padrec save scratch/cut/b.pad 0", "padrec save -> scratch/cut/b.pad (5 of 5 frames)",
         "scratch/cut/b.pad", 5},
        {"padrec save scratch/cut/c.pad 3", "padrec save -> scratch/cut/c.pad (3 of 5 frames)",
         "scratch/cut/c.pad", 3},
        {"padrec save scratch/cut/d.pad 5", "padrec save -> scratch/cut/d.pad (5 of 5 frames)",
         "scratch/cut/d.pad", 5},
        {"padrec save scratch/cut/e.pad 99", "padrec save -> scratch/cut/e.pad (5 of 5 frames)",
         "scratch/cut/e.pad", 5},
        {"padrec save cut.pad", "padrec save REFUSED: 'cut.pad" + refusal, nullptr, 0},
        {"padrec save scratch/../cut.pad", "padrec save REFUSED: 'scratch/../cut.pad" + refusal, nullptr, 0},
        {"padrec save scratch/x/../../cut.pad", "padrec save REFUSED: 'scratch/x/../../cut.pad" + refusal,
         nullptr, 0},
        {"padrec save /tmp/cut.pad", "padrec save REFUSED: '/tmp/cut.pad" + refusal, nullptr, 0},
        {"padrec save scratch", "padrec save REFUSED: 'scratch" + refusal, nullptr, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(one(c.line), c.reply) << c.line;
        if (c.file == nullptr) continue;
        std::string error;
        const std::optional<std::vector<std::uint8_t>> bytes = Fs::readFile(c.file, error);
        ASSERT_TRUE(bytes) << error;
        // Decoding the written file checks its real frame count, not just the number the reply
        // claims.
        const psx::input::DecodedPadRecording cut = psx::input::PadRecording::decode(*bytes);
        ASSERT_TRUE(cut.ok) << cut.error;
        EXPECT_EQ(cut.recording.frames(), c.frames) << c.line;
    }
    // Both the bare name and the two ".." paths would resolve to this one file in the working
    // directory.
    EXPECT_FALSE(std::filesystem::exists("cut.pad"));
}

TEST_F(InputVerbs, EventVerbsReachSdlsQueue) {
    // Start from an empty queue, so the events read back below are the ones this test injects.
    SDL_FlushEvents(SDL_EVENT_FIRST, SDL_EVENT_LAST);
    // Without a count a key tap lasts 6 input turns, whereas a pad tap lasts 4 pad frames.
    EXPECT_EQ(one("key Return"), "key Return tap for 6 input turn(s)");
    ASSERT_FALSE(injection().pending().empty());
    EXPECT_EQ(injection().pending().back().device, InputInjection::Device::key);
    EXPECT_EQ(injection().pending().back().code, kReturn);
    EXPECT_EQ(injection().pending().back().turnsLeft, 6);
    // A number is read as an SDL scancode, and the reply gives the key's name: 226 is Left Alt.
    EXPECT_EQ(one("key 226 down"), "key Left Alt down");
    EXPECT_EQ(one("key 226 up"), "key Left Alt up");
    EXPECT_EQ(one("key Return tap 2"), "key Return tap for 2 input turn(s)");
    EXPECT_EQ(injection().pending().back().turnsLeft, 2);

    // The command takes dy first, but the reply prints x,y, so "wheel 2" reads 0,2. The pointer is
    // at 0,0 until the first move; the click below then uses the moved position.
    EXPECT_EQ(one("mouse wheel 2"), "mouse wheel 0,2 at 0,0");
    EXPECT_EQ(one("mouse move 10 -4.5"), "mouse at 10,-4.5");
    EXPECT_EQ(one("mouse right"), "mouse right tap for 6 input turn(s) at 10,-4.5");
    EXPECT_EQ(one("text  two words "), "text \"two words\"");
    EXPECT_EQ(one("gamepad make playstation"), "gamepad make playstation (054c:09cc)");
    EXPECT_EQ(one("gamepad axis leftx -100"), "gamepad axis leftx = -100");
    EXPECT_EQ(one("gamepad a down"), "gamepad a down");

    SDL_PumpEvents();
    SDL_Event event{};
    // SDL_GETEVENT removes the oldest event of the given type and leaves the others queued, so the
    // types can be checked in any order. The first key-down is therefore Return, pushed before
    // Left Alt.
    ASSERT_TRUE(SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_EVENT_MOUSE_WHEEL, SDL_EVENT_MOUSE_WHEEL) == 1);
    EXPECT_EQ(event.wheel.x, 0.0f);
    EXPECT_EQ(event.wheel.y, 2.0f);
    ASSERT_TRUE(SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_EVENT_TEXT_INPUT, SDL_EVENT_TEXT_INPUT) == 1);
    EXPECT_STREQ(event.text.text, "two words");
    ASSERT_TRUE(SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_EVENT_KEY_DOWN, SDL_EVENT_KEY_DOWN) == 1);
    EXPECT_EQ(event.key.scancode, SDL_SCANCODE_RETURN);
    EXPECT_EQ(
        SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_EVENT_MOUSE_BUTTON_DOWN, SDL_EVENT_MOUSE_BUTTON_DOWN), 1);
    EXPECT_EQ(event.button.button, SDL_BUTTON_RIGHT);
}

} // namespace
} // namespace zentrix::test
