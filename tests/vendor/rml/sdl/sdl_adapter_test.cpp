// The SDL adapter driving the bug-report form loaded from memory: typing, the length limit, pasting,
// line breaks, the form's keys caught in the capture phase, clicks, SDL text input started exactly
// while a text field has focus, the window's pixel size reaching the context and SDL's keys converted.
// The window is SDL's offscreen one.
#include "rml/sdl.h"

#include "recording_render.h"
#include "rml_documents.h"

#include <gtest/gtest.h>

namespace {

// The clipboard of the test (whether text input is on is read back from SDL itself).
class TestSystem : public SystemInterface_SDL {
public:
    using SystemInterface_SDL::SystemInterface_SDL;
    // Paste and copy go through this in-memory string, so a test decides what Ctrl+V inserts
    // without touching the desktop's clipboard.
    void GetClipboardText(Rml::String& text) override { text = clipboard; }
    void SetClipboardText(const Rml::String& text) override { clipboard = text; }
    std::string clipboard;
};

// What the form's own logic does with keys and clicks, as the test needs it.
class FormLogic : public Rml::EventListener {
public:
    // SetUp registers this one listener for two events: clicks as they bubble and key presses in
    // the capture phase. The click branch returns before any key parameter is read.
    void ProcessEvent(Rml::Event& e) override {
        if (e.GetId() == Rml::EventId::Click) {
            // The target of a click can be the text inside a button, which has no id of its own,
            // so the walk climbs the parents until one matches. A click elsewhere runs off the
            // root and leaves clicked as it was.
            for (Rml::Element* at = e.GetTargetElement(); at; at = at->GetParentNode())
                if (at->GetId() == "save" || at->GetId() == "cancel") {
                    clicked = at->GetId();
                    break;
                }
            return;
        }
        int key = e.GetParameter<int>("key_identifier", 0);
        bool ctrl = e.GetParameter<int>("ctrl_key", 0) != 0;
        // Recorded before the decision to stop, so a test can also inspect the keys that go no
        // further.
        keys.push_back({key, ctrl});
        // Return without Ctrl is let through, because the textarea needs it to add a line.
        if (key == Rml::Input::KI_ESCAPE || (key == Rml::Input::KI_RETURN && ctrl)) {
            stopped = key;
            e.StopPropagation();
        }
    }
    std::vector<std::pair<int, bool>> keys;
    int stopped = 0;
    std::string clicked;
};

// Counts the key events that get as far as the element it listens on. A count of zero shows that
// propagation ended earlier.
class Watcher : public Rml::EventListener {
public:
    void ProcessEvent(Rml::Event&) override { ++seen; }
    int seen = 0;
};

// Sets up a window, the layer and a shown form for each test, with the summary field focused.
class SdlForm : public ::testing::Test {
protected:
    void SetUp() override {
        // SDL picks its video driver when the subsystem starts, so the hint has to come first.
        SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "offscreen");
        ASSERT_TRUE(SDL_InitSubSystem(SDL_INIT_VIDEO)) << SDL_GetError();
        window = SDL_CreateWindow("form", 1280, 720, 0);
        ASSERT_NE(window, nullptr) << SDL_GetError();
        // The interface is built on the window and has to be in place before the layer is
        // initialised.
        system = std::make_unique<TestSystem>(window);
        Rml::SetSystemInterface(system.get());
        Rml::SetRenderInterface(&render);
        ASSERT_TRUE(Rml::Initialise());
        ASSERT_TRUE(Rml::LoadFontFace(rml_test::kDejaVuSans));
        context = Rml::CreateContext("form", {1280, 720});
        document = context->LoadDocumentFromMemory(rml_test::formDocument("Report a bug", "DejaVu Sans", {}), "/tmp/d/bug-report.rml");
        ASSERT_NE(document, nullptr);
        // The last argument picks the phase: false hears clicks bubbling up from a button, true on
        // the next line hears keys before the focused field does.
        document->AddEventListener(Rml::EventId::Click, &logic, false);
        document->AddEventListener(Rml::EventId::Keydown, &logic, true);
        document->Show(Rml::ModalFlag::Modal, Rml::FocusFlag::Document, Rml::ScrollFlag::Auto);
        context->Update();
        // Typed text goes to the focused element, so tests that type at once rely on this.
        ASSERT_TRUE(byId("summary")->Focus(false));
    }
    void TearDown() override {
        // The layer shuts down while the interfaces it was given still exist, and the system
        // interface goes before the window it was built on. The window is checked because
        // googletest runs TearDown even after a failed assertion in SetUp.
        Rml::Shutdown();
        system.reset();
        if (window) SDL_DestroyWindow(window);
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }
    Rml::Element* byId(const char* id) { return document->GetElementById(id); }
    // The id must name a form control, as the result of the cast is used without a check.
    std::string value(const char* id) { return dynamic_cast<Rml::ElementFormControl*>(byId(id))->GetValue(); }
    void send(SDL_Event e) { RmlSDL::InputEventHandler(context, window, e); }
    // Sends the whole string as one text event, with no key events around it, the way SDL delivers
    // composed text.
    void type(const char* text) {
        SDL_Event e{};
        e.type = SDL_EVENT_TEXT_INPUT;
        e.text.windowID = SDL_GetWindowID(window);
        e.text.text = text;
        send(e);
    }
    // One event struct serves for press and release, so both carry the same key and modifiers.
    void key(SDL_Keycode k, SDL_Keymod mod = SDL_KMOD_NONE) {
        SDL_Event e{};
        e.type = SDL_EVENT_KEY_DOWN;
        e.key.key = k;
        e.key.mod = mod;
        e.key.down = true;
        send(e);
        e.type = SDL_EVENT_KEY_UP;
        e.key.down = false;
        send(e);
    }
    // SDL keeps the position of a motion and of a button event in different union members, so the
    // type decides which one is filled.
    void mouse(Uint32 type, float x, float y) {
        SDL_Event e{};
        e.type = type;
        if (type == SDL_EVENT_MOUSE_MOTION) {
            e.motion.x = x;
            e.motion.y = y;
        } else {
            e.button.button = SDL_BUTTON_LEFT;
            e.button.x = x;
            e.button.y = y;
            e.button.down = type == SDL_EVENT_MOUSE_BUTTON_DOWN;
        }
        send(e);
    }

    SDL_Window* window = nullptr;
    std::unique_ptr<TestSystem> system;
    rml_test::RecordingRender render;
    Rml::Context* context = nullptr;
    Rml::ElementDocument* document = nullptr;
    FormLogic logic;
};

// Editing must move by characters, not bytes. Left stops before the last e and Backspace turns
// bridge into bride; Home and Delete then take the C, and End lets the exclamation mark land last.
TEST_F(SdlForm, TypedTextReachesTheSummary) {
    type("Crash ");
    type("after the \xe2\x86\x92 bridge");
    EXPECT_EQ(value("summary"), "Crash after the \xe2\x86\x92 bridge");
    key(SDLK_LEFT);
    key(SDLK_BACKSPACE);
    key(SDLK_HOME);
    key(SDLK_DELETE);
    key(SDLK_END);
    type("!");
    EXPECT_EQ(value("summary"), "rash after the \xe2\x86\x92 bride!");
}

TEST_F(SdlForm, SummaryStopsAtTwoHundredCharacters) {
    std::string chunk(50, 'x');
    // Five chunks offer 250 characters, so the last one has to be dropped entirely.
    for (int i = 0; i < 5; ++i) type(chunk.c_str());
    EXPECT_EQ(value("summary").size(), 200u);
    // Counted in code points, not bytes.
    dynamic_cast<Rml::ElementFormControl*>(byId("summary"))->SetValue("");
    // This character takes two bytes in UTF-8, so 200 of the 250 typed fill 400 bytes.
    for (int i = 0; i < 250; ++i) type("\xc2\xb7");
    EXPECT_EQ(value("summary").size(), 400u);
}

TEST_F(SdlForm, CtrlVPastesWithinTheLimit) {
    // With 190 characters present there is room for 10 of the clipboard's 16: the paste is cut
    // short, not refused.
    type(std::string(190, 'a').c_str());
    system->clipboard = "0123456789ABCDEF";
    key(SDLK_V, SDL_KMOD_LCTRL);
    EXPECT_EQ(value("summary"), std::string(190, 'a') + "0123456789");
}

TEST_F(SdlForm, ReturnInTheTextareaAddsALine) {
    ASSERT_TRUE(byId("description")->Focus(false));
    type("first");
    key(SDLK_RETURN);
    type("second");
    EXPECT_EQ(value("description"), "first\nsecond");
    key(SDLK_KP_ENTER);
    EXPECT_EQ(value("description"), "first\nsecond\n");
    context->Update();
    // The empty line after the last line break also has a text run, which makes three.
    EXPECT_EQ(byId("description")->GetTextRuns().size(), 3u);
}

TEST_F(SdlForm, CtrlReturnAndEscapeStopInTheCapturePhase) {
    Watcher on_summary, bubbling;
    byId("summary")->AddEventListener(Rml::EventId::Keydown, &on_summary);
    document->AddEventListener(Rml::EventId::Keydown, &bubbling, false);
    // The right Ctrl key is used here and the left one in the paste test, so both have to count as
    // ctrl_key.
    key(SDLK_RETURN, SDL_KMOD_RCTRL);
    EXPECT_EQ(logic.stopped, Rml::Input::KI_RETURN);
    ASSERT_FALSE(logic.keys.empty());
    EXPECT_EQ(logic.keys.back(), (std::pair<int, bool>{Rml::Input::KI_RETURN, true}));
    key(SDLK_ESCAPE);
    EXPECT_EQ(logic.stopped, Rml::Input::KI_ESCAPE);
    // The false shows that Ctrl from the previous key does not linger.
    EXPECT_EQ(logic.keys.back(), (std::pair<int, bool>{Rml::Input::KI_ESCAPE, false}));
    EXPECT_EQ(on_summary.seen, 0);
    EXPECT_EQ(bubbling.seen, 0);
    EXPECT_EQ(value("summary"), "");
    // Another key passes on to the target and bubbles.
    key(SDLK_A);
    EXPECT_EQ(on_summary.seen, 1);
    EXPECT_EQ(bubbling.seen, 1);
    // The watchers are locals while the document lives until TearDown, so they must be detached
    // before they go out of scope.
    byId("summary")->RemoveEventListener(Rml::EventId::Keydown, &on_summary);
    document->RemoveEventListener(Rml::EventId::Keydown, &bubbling, false);
}

TEST_F(SdlForm, AClickOnTheTextInsideSaveReachesTheButton) {
    Rml::Element* label = byId("save")->GetFirstChild();
    ASSERT_TRUE(label && label->IsTextNode());
    const auto& run = label->GetTextRuns().at(0);
    // Aims at the middle of the run and slightly above its origin, so that the hit lands on the
    // text itself.
    float x = run.origin.x + run.width / 2, y = run.origin.y - 3;
    mouse(SDL_EVENT_MOUSE_MOTION, x, y);
    EXPECT_TRUE(byId("save")->IsPseudoClassSet("hover"));
    mouse(SDL_EVENT_MOUSE_BUTTON_DOWN, x, y);
    mouse(SDL_EVENT_MOUSE_BUTTON_UP, x, y);
    EXPECT_EQ(logic.clicked, "save");
    // The press also moves focus, to the button and not to the text that was hit.
    EXPECT_EQ(context->GetFocusElement(), byId("save"));
    // Press on Cancel, release on Save: no click.
    logic.clicked.clear();
    const auto& cancel = byId("cancel")->GetFirstChild()->GetTextRuns().at(0);
    // No motion event precedes this press, so the adapter has to take the position from the button
    // event. Were it to keep the old position over Save, the release would count as a click.
    mouse(SDL_EVENT_MOUSE_BUTTON_DOWN, cancel.origin.x + 2, cancel.origin.y - 3);
    mouse(SDL_EVENT_MOUSE_BUTTON_UP, x, y);
    EXPECT_EQ(logic.clicked, "");
}

TEST_F(SdlForm, TextInputIsActiveExactlyWhileATextFieldHasFocus) {
    EXPECT_TRUE(SDL_TextInputActive(window));
    key(SDLK_TAB);
    EXPECT_EQ(context->GetFocusElement(), byId("description"));
    // Moving from one text field to another must leave text input on, not just switch it off with
    // the first.
    EXPECT_TRUE(SDL_TextInputActive(window));
    key(SDLK_TAB);
    EXPECT_EQ(context->GetFocusElement(), byId("cancel"));
    EXPECT_FALSE(SDL_TextInputActive(window));
    ASSERT_TRUE(byId("summary")->Focus(false));
    EXPECT_TRUE(SDL_TextInputActive(window));
    byId("summary")->Blur();
    EXPECT_FALSE(SDL_TextInputActive(window));
    ASSERT_TRUE(byId("description")->Focus(false));
    document->Close();
    // Checked before the next Update: closing the document has to end text input by itself, even
    // though a field was focused.
    EXPECT_FALSE(SDL_TextInputActive(window));
    context->Update();
}

TEST_F(SdlForm, WindowPixelSizeReachesTheContextAndKeysConvert) {
    SDL_SetWindowSize(window, 800, 600);
    // The event's size fields stay zero, so the expected dimensions can only come from asking the
    // window.
    SDL_Event e{};
    e.type = SDL_EVENT_WINDOW_PIXEL_SIZE_CHANGED;
    e.window.windowID = SDL_GetWindowID(window);
    send(e);
    int w = 0, h = 0;
    // The size is read back from SDL because the pixel size need not equal the one requested.
    SDL_GetWindowSizeInPixels(window, &w, &h);
    EXPECT_EQ(context->GetDimensions(), (Rml::Vector2i{w, h}));
    EXPECT_EQ(RmlSDL::ConvertKey(SDLK_F1), Rml::Input::KI_F1);
    EXPECT_EQ(RmlSDL::ConvertKey(SDLK_Q), Rml::Input::KI_Q);
}

} // namespace
