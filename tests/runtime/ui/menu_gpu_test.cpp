// The menu document through the real overlay on the software Vulkan driver, with a Game over a runtime
// that declares what each case needs: the document's contract and its faults, navigation by keys and pad
// buttons, rows stepped and saved, readouts and prompts, the per-frame cost of a shown menu, the menu
// drawn over a picture, and the quit that ends the process.
#include "ui_fixture.h"
#include "environment.h"

#include "psx/host/title_catalog.h"
#include "psx/input/glyph_set.h"
#include "psx/input/host_input.h"
#include "psx/render/render_state.h"
#include "rml/core.h"
#include "ui/component.h"
#include "ui/menu_document.h"
#include "ui/menu_readouts.h"

#include <SDL3_image/SDL_image.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <utility>

namespace zentrix::test {
namespace {

class MenuGpu : public FontedUiDevice {
protected:
    void SetUp() override {
        SharedRenderDevice<UiFixture>::SetUp();
        setting("ZENTRIX_SETTINGS", (temp_.path() / "settings.ini").string());
    }
    void TearDown() override {
        game_.reset();
        UiFixture::TearDown();
    }

    // A Game whose overlay loaded `rml` as its menu document.
    psx::ui::MenuDocument* open(const std::string& rml) {
        const auto dir = temp_.path() / "share";
        std::filesystem::create_directories(dir / "assets/rml");
        std::ofstream(dir / "assets/rml/menu.rml", std::ios::trunc) << rml;
        setting("ZENTRIX_ASSET_DIR", dir.string());
        game_ = makeMenuGame(runtime_);
        game_->title = title_;
        game_->productName = productName_;
        game_->attachRenderDevice(*device_);
        game_->pad.hostInput = &input();
        game_->overlay.init(*device_->rmlUi(), {320, 240});
        return game_->overlay.menu();
    }
    // A Game whose overlay loaded the product's own menu document and sheet.
    psx::ui::MenuDocument* openProduct() {
        const auto built = std::filesystem::path(ZENTRIX_UI_BUILT_ASSETS) / "assets/rml";
        std::ifstream in(built / "menu.rml");
        const std::string rml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto dir = temp_.path() / "share/assets/rml";
        std::filesystem::create_directories(dir);
        std::filesystem::copy_file(built / "menu.rcss", dir / "menu.rcss",
                                   std::filesystem::copy_options::overwrite_existing);
        return open(rml);
    }
    psx::ui::RmlOverlay& overlay() { return game_->overlay; }
    void send(const SDL_Event& e) { overlay().event(&e); }
    void key(SDL_Keycode key, SDL_Scancode scancode, bool repeat = false) { send(keyEvent(key, scancode, true, repeat)); }
    void pad(Uint8 button) { send(padEvent(button)); }

    // The key text of the focused row, or "" without one.
    std::string focusedKey() {
        psx::ui::MenuRow* row = overlay().menu()->focused_row();
        if (!row) return "";
        Rml::Element* key = row->element()->QuerySelector("key");
        return key ? key->GetInnerRML() : "";
    }
    int selectedTab() { return overlay().menu()->tab_bar()->selected_index(); }

    static psx::input::HostInput& input() {
        static psx::input::HostInput host;
        return host;
    }

    MenuRuntime runtime_;
    std::unique_ptr<Game> game_;
    // What the Debug pane's About lines name, when a case sets them.
    const psx::host::TitleIdentity* title_ = nullptr;
    std::string_view productName_;
};

const std::string kHead = "<rml><head><style>"
                          "pane { display: none; } pane:shown { display: block; }"
                          "select-button { display: block; height: 10px; tab-index: auto; }"
                          "</style></head><body>";

// Three tabs, three panes: toggles, title settings, actions.
const std::string kThreePanes =
    kHead +
    "<tab-bar><tab>A</tab><tab>B</tab><tab>C</tab></tab-bar>"
    "<pane><select-button toggle=\"aspect\"><key>aspect</key><value/></select-button>"
    "<select-button toggle=\"ires\"><key>ires</key><value/></select-button>"
    "<select-button toggle=\"fullscreen\"><key>fullscreen</key><value/></select-button></pane>"
    "<pane><div id=\"title_settings\">none</div></pane>"
    "<pane><select-button action=\"close\"><key>close</key><value/></select-button>"
    "<select-button action=\"return_to_selector\"><key>back</key><value/></select-button></pane>"
    "<div id=\"video_readout\"></div><glyph button=\"cross\"></glyph><glyph button=\"Cross\"></glyph>"
    "</body></rml>";

tallow::cvar::Var<long> g_menuSetting("zentrix_test_menu_setting", 0);

TEST_F(MenuGpu, TheDocumentsFaultsAreCountedAndInert) {
    LogCapture log;
    psx::ui::MenuDocument* menu = open(
        kHead +
        "<tab-bar><tab>A</tab><tab>B</tab><tab>C</tab></tab-bar>"
        "<pane><select-button action=\"close\" toggle=\"ires\"><key>both</key><value/></select-button>"
        "<select-button action=\"reload\"><key>reload</key><value/></select-button>"
        "<select-button toggle=\"bogus\"><key>bogus</key><value/></select-button>"
        "<select-button adjust=\"title:nope\"><key>nope</key><value/></select-button>"
        "<select-button action=\"debug:0\"><key>debug</key><value/></select-button>"
        "<select-button><key>bare</key><value/></select-button></pane>"
        "<pane><div id=\"title_settings\"><p>own</p></div></pane></body></rml>");
    ASSERT_NE(menu, nullptr);
    EXPECT_TRUE(log.contains("menu row toggle=\"bogus\" is unrecognised and inert (6 toggles exist)"));
    EXPECT_TRUE(log.contains("menu row adjust=\"title:nope\" is unrecognised and inert"));
    EXPECT_TRUE(log.contains("menu row \"debug:0\" names no verb or parameter of the title's debug menu"));
    EXPECT_TRUE(log.contains("menu row has no action/toggle/adjust attribute; it is focusable but inert"));
    EXPECT_EQ(menu->unrecognised_rows(), 4);
    EXPECT_TRUE(log.contains("menu document mismatch: 3 <tab> vs 2 <pane>; 1 of them pair with nothing"));
    EXPECT_TRUE(log.contains("menu built: 3 tabs, 2 panes, 6 rows, 0 readouts, with the unrecognised rows reported above"));
    EXPECT_TRUE(log.contains("overlay up (sink 320x240, 4/4 fonts, 3 tabs / 6 rows, ESC to toggle)"));
    EXPECT_EQ(menu->panes()[1]->element()->QuerySelector("#title_settings")->GetInnerRML(), "<p>own</p>")
        << "a title without settings leaves the placeholder's content";
    EXPECT_FALSE(menu->visible());

    overlay().setVisible(true);
    // The row with an action and a toggle is an action row: activating it closes the menu.
    EXPECT_EQ(focusedKey(), "both");
    key(SDLK_RETURN, SDL_SCANCODE_RETURN);
    EXPECT_FALSE(overlay().visible());
    overlay().setVisible(true);
    key(SDLK_DOWN, SDL_SCANCODE_DOWN);
    EXPECT_EQ(focusedKey(), "reload");
    key(SDLK_RETURN, SDL_SCANCODE_RETURN);
    EXPECT_TRUE(log.contains("menu row action=\"reload\" is unrecognised; the button does nothing"));
    EXPECT_TRUE(overlay().visible());

    // Selecting the third tab shows no pane and focuses nothing.
    menu->tab_bar()->select(2);
    EXPECT_FALSE(menu->panes()[0]->shown());
    EXPECT_FALSE(menu->panes()[1]->shown());

    const std::size_t before = log.lines.size();
    overlay().dumpMenu();
    const std::vector<std::string> dump(log.lines.begin() + long(before), log.lines.end());
    ASSERT_EQ(dump.size(), 9u);
    EXPECT_NE(dump[0].find("MENU: 3 tabs, 2 panes, 6 rows, 0 readouts, 4 unrecognised row(s)"), std::string::npos);
    EXPECT_NE(dump[1].find("  pane 0: 6 row(s)"), std::string::npos) << dump[1];
    EXPECT_NE(dump[2].find("    action=\"close\" \"both\" = \"\""), std::string::npos) << dump[2];
    EXPECT_NE(dump[4].find("    toggle=\"bogus\" \"bogus\" = \"\"   <-- NO BINDING (inert)"), std::string::npos) << dump[4];
    EXPECT_NE(dump[7].find("    INERT=\"\" \"bare\" = \"\"   <-- NO BINDING (inert)"), std::string::npos) << dump[7];
    EXPECT_NE(dump[8].find("  pane 1: 0 row(s)"), std::string::npos) << dump[8];
}

TEST_F(MenuGpu, WithoutATabBarNoPaneIsShown) {
    LogCapture log;
    psx::ui::MenuDocument* menu =
        open(kHead + "<pane><select-button toggle=\"aspect\"><key>aspect</key><value/></select-button></pane></body></rml>");
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->tab_bar(), nullptr);
    EXPECT_TRUE(log.contains("menu built: 0 tabs, 1 panes, 1 rows, 0 readouts"));
    overlay().setVisible(true);
    key(SDLK_RIGHT, SDL_SCANCODE_RIGHT);
    EXPECT_FALSE(menu->panes()[0]->shown());
    EXPECT_EQ(menu->focused_row(), nullptr);
}

TEST_F(MenuGpu, KeysAndPadButtonsNavigateTheShownPane) {
    runtime_.settings = {{.key = "level", .label = "Level <1>", .help = "", .variable = &g_menuSetting, .minimum = 0,
                          .maximum = 10, .step = 4}};
    if (!tallow::cvar::find("zentrix_test_menu_setting")) tallow::cvar::register_var(g_menuSetting);
    g_menuSetting.set(10, tallow::cvar::Layer::file);
    touched_.push_back(tallow::cvar::find("aspect")); // the case steps it, saved in the file layer
    psx::ui::MenuDocument* menu = open(kThreePanes);
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->row_count(), 5) << "one generated title-setting row; return_to_selector hidden";
    EXPECT_FALSE(overlay().holdsInput());

    // A held Escape toggles once; its repeats go on to the menu.
    key(SDLK_ESCAPE, SDL_SCANCODE_ESCAPE);
    EXPECT_TRUE(overlay().visible());
    EXPECT_TRUE(overlay().holdsInput());
    for (int i = 0; i < 3; ++i) key(SDLK_ESCAPE, SDL_SCANCODE_ESCAPE, true);
    EXPECT_TRUE(overlay().visible());

    // Up and down (keys and pad) visit the shown pane's rows only, wrapping.
    EXPECT_EQ(focusedKey(), "aspect");
    const std::vector<std::string> order{"ires", "fullscreen", "aspect", "ires"};
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i % 2 == 0)
            key(SDLK_DOWN, SDL_SCANCODE_DOWN);
        else
            pad(SDL_GAMEPAD_BUTTON_DPAD_DOWN);
        EXPECT_EQ(focusedKey(), order[i]) << i;
    }
    key(SDLK_W, SDL_SCANCODE_W); // bound to Up
    EXPECT_EQ(focusedKey(), "aspect");

    // Activating a toggle advances it, one value forward each time, from the keys and the pad alike (K is
    // bound to Cross); the tab stays.
    psx::ui::MenuRow* aspect = menu->focused_row();
    ASSERT_NE(aspect, nullptr);
    overlay().newFrame();
    const std::vector<std::string> values{"Vanilla", "16:9", "21:9", "Auto"};
    const auto start = std::find(values.begin(), values.end(), aspect->valueElement()->GetInnerRML());
    ASSERT_NE(start, values.end()) << aspect->valueElement()->GetInnerRML();
    int at = static_cast<int>(start - values.begin());
    const std::vector<std::pair<const char*, std::function<void()>>> activations{
        {"Return", [&] { key(SDLK_RETURN, SDL_SCANCODE_RETURN); }},
        {"Space", [&] { key(SDLK_SPACE, SDL_SCANCODE_SPACE); }},
        {"keypad Enter", [&] { key(SDLK_KP_ENTER, SDL_SCANCODE_KP_ENTER); }},
        {"K (Cross)", [&] { key(SDLK_K, SDL_SCANCODE_K); }},
        {"pad Cross", [&] { pad(SDL_GAMEPAD_BUTTON_SOUTH); }},
    };
    for (const auto& [name, press] : activations) {
        press();
        at = (at + 1) % 4;
        EXPECT_EQ(aspect->valueElement()->GetInnerRML(), values[static_cast<std::size_t>(at)]) << name;
        EXPECT_EQ(selectedTab(), 0) << name;
    }

    // Right on a toggle row switches to the next tab and focuses its first row; the toggle keeps its value.
    key(SDLK_RIGHT, SDL_SCANCODE_RIGHT);
    EXPECT_EQ(selectedTab(), 1);
    EXPECT_TRUE(menu->panes()[1]->shown());
    EXPECT_EQ(aspect->valueElement()->GetInnerRML(), values[static_cast<std::size_t>(at)]);

    // On the title-setting row the arrows raise and lower the value.
    EXPECT_EQ(focusedKey(), "Level &lt;1&gt;");
    psx::ui::MenuRow* level = menu->focused_row();
    ASSERT_NE(level, nullptr);
    EXPECT_EQ(level->valueElement()->GetInnerRML(), "8") << "10 on a 0..10 grid of 4 shows 8";
    key(SDLK_RIGHT, SDL_SCANCODE_RIGHT);
    EXPECT_EQ(selectedTab(), 1);
    EXPECT_EQ(level->valueElement()->GetInnerRML(), "8") << "and stays there";
    pad(SDL_GAMEPAD_BUTTON_DPAD_LEFT);
    EXPECT_EQ(level->valueElement()->GetInnerRML(), "4");
    EXPECT_EQ(g_menuSetting.layer_string(tallow::cvar::Layer::file), "4");

    // Keys and buttons outside the menu's tables do nothing to it: no tab changes, no row steps, and the
    // menu leaves them to the layer.
    struct Unhandled {
        const char* name;
        std::function<void()> press;
    };
    const std::vector<Unhandled> unhandled{
        {"Q (L1)", [&] { key(SDLK_Q, SDL_SCANCODE_Q); }},
        {"E (R1)", [&] { key(SDLK_E, SDL_SCANCODE_E); }},
        {"Page Up", [&] { key(SDLK_PAGEUP, SDL_SCANCODE_PAGEUP); }},
        {"Page Down", [&] { key(SDLK_PAGEDOWN, SDL_SCANCODE_PAGEDOWN); }},
        {"[", [&] { key(SDLK_LEFTBRACKET, SDL_SCANCODE_LEFTBRACKET); }},
        {"]", [&] { key(SDLK_RIGHTBRACKET, SDL_SCANCODE_RIGHTBRACKET); }},
        {"left shoulder", [&] { pad(SDL_GAMEPAD_BUTTON_LEFT_SHOULDER); }},
        {"right shoulder", [&] { pad(SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER); }},
        {"pad Triangle", [&] { pad(SDL_GAMEPAD_BUTTON_NORTH); }},
    };
    for (const Unhandled& u : unhandled) {
        u.press();
        EXPECT_EQ(selectedTab(), 1) << u.name;
        EXPECT_EQ(focusedKey(), "Level &lt;1&gt;") << u.name;
        EXPECT_EQ(level->valueElement()->GetInnerRML(), "4") << u.name;
        EXPECT_TRUE(overlay().visible()) << u.name;
    }
    for (const SDL_Keycode code : {SDLK_Q, SDLK_E, SDLK_PAGEUP, SDLK_PAGEDOWN, SDLK_LEFTBRACKET, SDLK_RIGHTBRACKET})
        EXPECT_FALSE(menu->handle_key(code)) << code;
    for (const unsigned short mask : {0x0000, 0x0001, 0x0008, 0x0100, 0x0200, 0x0400, 0x0800, 0x1000, 0x8000})
        EXPECT_FALSE(menu->handle_button(mask)) << mask;

    // Left on a toggle row of the first tab wraps to the last tab.
    menu->tab_bar()->select(0);
    EXPECT_EQ(focusedKey(), "aspect");
    key(SDLK_LEFT, SDL_SCANCODE_LEFT);
    EXPECT_EQ(selectedTab(), 2);
    EXPECT_EQ(aspect->valueElement()->GetInnerRML(), values[static_cast<std::size_t>(at)]);

    // On an action row, which has no value, the arrows move between tabs.
    menu->tab_bar()->select(2);
    EXPECT_EQ(focusedKey(), "close");
    key(SDLK_RIGHT, SDL_SCANCODE_RIGHT);
    EXPECT_EQ(selectedTab(), 0);

    // With no row focused, Left on the first tab wraps to the last as well.
    menu->tab_bar()->select(0);
    Rml::Element* focused = overlay().context()->GetFocusElement();
    ASSERT_NE(focused, nullptr);
    focused->Blur();
    key(SDLK_LEFT, SDL_SCANCODE_LEFT);
    EXPECT_EQ(selectedTab(), 2) << "with no focused row Left switches tab, wrapping";
    EXPECT_EQ(focusedKey(), "close");
    pad(SDL_GAMEPAD_BUTTON_EAST); // Circle hides
    EXPECT_FALSE(overlay().visible());

    // Showing again (twice) focuses the first row of the same tab both times.
    for (int i = 0; i < 2; ++i) {
        overlay().setVisible(true);
        EXPECT_EQ(selectedTab(), 2);
        EXPECT_EQ(focusedKey(), "close") << i;
    }
    pad(SDL_GAMEPAD_BUTTON_GUIDE);
    EXPECT_FALSE(overlay().visible());
    pad(SDL_GAMEPAD_BUTTON_GUIDE);
    EXPECT_TRUE(overlay().visible());
    pad(SDL_GAMEPAD_BUTTON_SOUTH); // Cross runs "close"
    EXPECT_FALSE(overlay().visible());
    g_menuSetting.clear(tallow::cvar::Layer::file);
}

// Records what reaches the overlay's documents: the menu's own and a second, shown one.
class Reached : public Rml::EventListener {
public:
    void ProcessEvent(Rml::Event& event) override { events.push_back(event.GetType()); }
    std::vector<std::string> events;
};

TEST_F(MenuGpu, WhileHiddenNothingReachesTheLayer) {
    psx::ui::MenuDocument* menu = open(kThreePanes);
    ASSERT_NE(menu, nullptr);
    Rml::ElementDocument* other = overlay().context()->LoadDocumentFromMemory(
        "<rml><head><style>body { display: block; width: 320px; height: 240px; }</style></head><body>"
        "<input id=\"f\" type=\"text\"/></body></rml>");
    ASSERT_NE(other, nullptr);
    other->Show();
    overlay().context()->Update();
    Reached reached;
    Rml::ElementDocument* own = overlay().context()->GetDocument(0);
    for (Rml::ElementDocument* doc : {own, other}) {
        doc->AddEventListener(Rml::EventId::Keydown, &reached, true);
        doc->AddEventListener(Rml::EventId::Mousedown, &reached, true);
    }
    SDL_Event click{};
    click.type = SDL_EVENT_MOUSE_BUTTON_DOWN;
    click.button.button = SDL_BUTTON_LEFT;
    click.button.down = true;
    click.button.x = 20;
    click.button.y = 20;
    send(click);
    key(SDLK_A, SDL_SCANCODE_A);
    key(SDLK_DOWN, SDL_SCANCODE_DOWN);
    EXPECT_TRUE(reached.events.empty());
    EXPECT_FALSE(menu->handle_key(SDLK_DOWN));
    EXPECT_FALSE(menu->handle_button(0x4000));
    // Shown, an unbound key goes on to the layer.
    overlay().setVisible(true);
    key(SDLK_F5, SDL_SCANCODE_F5);
    EXPECT_EQ(reached.events, std::vector<std::string>{"keydown"});
    for (Rml::ElementDocument* doc : {own, other}) {
        doc->RemoveEventListener(Rml::EventId::Keydown, &reached, true);
        doc->RemoveEventListener(Rml::EventId::Mousedown, &reached, true);
    }
}

TEST_F(MenuGpu, ReadoutsAndPrompts) {
    LogCapture log;
    tallow::enable_channel("rmlui", true);
    struct Quiet {
        ~Quiet() { tallow::enable_channel("rmlui", false); }
    } quiet;
    runtime_.menu_->readout("one", [](Core&) { return std::string("1"); });
    runtime_.menu_->readout("two", [](Core&) { return std::string("2"); });
    runtime_.menu_->readout("three", [](Core&) { return std::string("3 & more"); });
    psx::ui::MenuDocument* menu = open(kHead + "<tab-bar><tab>A</tab></tab-bar><pane>"
                                               "<div id=\"debug_readout_0\"></div><div id=\"debug_readout_2\"></div>"
                                               "<glyph button=\"cross\"></glyph><glyph button=\"Cross\"></glyph>"
                                               "<glyph button=\"start\"></glyph></pane></body></rml>");
    ASSERT_NE(menu, nullptr);
    EXPECT_TRUE(log.contains("readouts: video=n status=n title 2 of 3"));
    EXPECT_EQ(menu->readouts()->bound_count(), 2);
    EXPECT_TRUE(log.contains("menu prompt button=\"Cross\" names no PSX button; it shows nothing"));
    overlay().setVisible(true);
    overlay().newFrame();
    Rml::ElementDocument* document = overlay().context()->GetDocument(0);
    EXPECT_EQ(Rml::StringUtilities::DecodeRml(document->GetElementById("debug_readout_2")->GetInnerRML()), "three: 3 & more");

    // Prompts follow the glyph set's generation, once per change.
    Rml::ElementList glyphs;
    document->GetElementsByTagName(glyphs, "glyph");
    ASSERT_EQ(glyphs.size(), 3u);
    EXPECT_EQ(glyphs[0]->GetInnerRML(), "\uFF2B") << "the glyph of K, the key bound to Cross";
    EXPECT_EQ(glyphs[1]->GetInnerRML(), "");
    const std::uint64_t writes = psx::ui::markupWrites();
    overlay().newFrame();
    EXPECT_EQ(psx::ui::markupWrites(), writes) << "nothing changed, nothing written";
    const_cast<psx::input::GlyphSet&>(input().glyphs()).noteGamepad(5); // a PS4 pad
    overlay().newFrame();
    EXPECT_EQ(glyphs[0]->GetInnerRML(), "\u21E3") << "the pad's Cross";
    EXPECT_EQ(glyphs[2]->GetInnerRML(), "\u21E8") << "the PS4 pad's Options";
    EXPECT_EQ(psx::ui::markupWrites(), writes + 2);
    const_cast<psx::input::GlyphSet&>(input().glyphs()).noteKeyboard();
}

// Each prompt shows the UTF-8 of its button's glyph in the prompt face, for the family the player used last.
TEST_F(MenuGpu, PromptsShowTheGlyphOfEachButtonForTheFamilyInUse) {
    psx::ui::MenuDocument* menu = open(kHead + "<tab-bar><tab>A</tab></tab-bar><pane>"
                                               "<glyph button=\"up\"></glyph><glyph button=\"cross\"></glyph>"
                                               "<glyph button=\"circle\"></glyph><glyph button=\"l1\"></glyph>"
                                               "<glyph button=\"r1\"></glyph><glyph button=\"start\"></glyph>"
                                               "<glyph button=\"l3\"></glyph></pane></body></rml>");
    ASSERT_NE(menu, nullptr);
    overlay().setVisible(true);
    auto& glyphSet = const_cast<psx::input::GlyphSet&>(input().glyphs());
    struct Case {
        const char* who;
        std::function<void()> use;
        std::vector<std::string> shown; // up, cross, circle, l1, r1, start, l3
    };
    const std::vector<Case> cases{
        // The keys of the bindings: Up, K, L, Q, E, Return; L3 has no key.
        {"keyboard", [&] { glyphSet.noteKeyboard(); },
         {"\u23F6", "\uFF2B", "\uFF2C", "\uFF31", "\uFF25", "\u242E", ""}},
        {"Xbox pad", [&] { glyphSet.noteGamepad(SDL_GAMEPAD_TYPE_XBOXONE); },
         {"\u219F", "\u21D3", "\u21D2", "\u2198", "\u2199", "\u21FB", "\u21BA"}},
        {"PS5 pad", [&] { glyphSet.noteGamepad(SDL_GAMEPAD_TYPE_PS5); },
         {"\u219F", "\u21E3", "\u21E2", "\u21B0", "\u21B1", "\u2208", "\u21BA"}},
        // The Switch pad's south button is labelled B.
        {"Switch pad", [&] { glyphSet.noteGamepad(SDL_GAMEPAD_TYPE_NINTENDO_SWITCH_PRO); },
         {"\u219F", "\u21D2", "\u21D3", "\u219C", "\u219D", "\u21FE", "\u21BA"}},
    };
    Rml::ElementList glyphs;
    overlay().context()->GetDocument(0)->GetElementsByTagName(glyphs, "glyph");
    ASSERT_EQ(glyphs.size(), 7u);
    for (const Case& c : cases) {
        c.use();
        overlay().newFrame();
        for (std::size_t i = 0; i < glyphs.size(); ++i)
            EXPECT_EQ(Rml::StringUtilities::DecodeRml(glyphs[i]->GetInnerRML()), c.shown[i]) << c.who << " " << i;
    }
    glyphSet.noteKeyboard();
}

// The product's menu in ten window sizes from 320x240 up, tall and wide ones among them: the panel lies
// inside the window and centred, and no row's label touches its value, on every tab, with a long label.
TEST_F(MenuGpu, TheProductMenuFitsAndCentresInTenWindowSizes) {
    runtime_.settings = {{.key = "coop", .label = "Co-op (Start on pad 2) for two players on one screen",
                          .help = "", .variable = &g_menuSetting, .minimum = 0, .maximum = 10, .step = 1}};
    if (!tallow::cvar::find("zentrix_test_menu_setting")) tallow::cvar::register_var(g_menuSetting);
    psx::ui::MenuDocument* menu = openProduct();
    ASSERT_NE(menu, nullptr);
    overlay().setVisible(true);
    Rml::Context* context = overlay().context();
    Rml::ElementDocument* document = context->GetDocument(0);
    Rml::Element* panel = document->GetElementById("panel");
    ASSERT_NE(panel, nullptr);
    const std::vector<Rml::Vector2i> sizes{{320, 240}, {400, 300}, {640, 360}, {640, 480}, {800, 600},
                                           {960, 720}, {1280, 720}, {1920, 1080}, {320, 720}, {1920, 240}};
    for (const Rml::Vector2i size : sizes) {
        context->SetDimensions(size);
        for (int tab = 0; tab < menu->tab_count(); ++tab) {
            menu->tab_bar()->select(tab);
            context->Update();
            const std::string where = std::to_string(size.x) + "x" + std::to_string(size.y) + " tab " + std::to_string(tab);
            const Rml::Vector2f at = panel->GetAbsoluteOffset();
            const Rml::Vector2f box = panel->GetBoxSize();
            EXPECT_GE(at.x, 0.f) << where;
            EXPECT_GE(at.y, 0.f) << where;
            EXPECT_LE(at.x + box.x, float(size.x)) << where;
            EXPECT_LE(at.y + box.y, float(size.y)) << where;
            const float left = at.x, right = float(size.x) - at.x - box.x;
            EXPECT_NEAR(left, right, 1.f) << where;
            for (const psx::ui::MenuRow* row : menu->panes()[static_cast<std::size_t>(tab)]->rows()) {
                Rml::Element* key = row->element()->QuerySelector("key");
                Rml::Element* value = row->element()->QuerySelector("value");
                if (!key || !value || !row->element()->IsDisplayed()) continue;
                const Rml::Vector2f k = key->GetAbsoluteOffset(), kb = key->GetBoxSize();
                const Rml::Vector2f v = value->GetAbsoluteOffset();
                const bool belowTheLabel = v.y >= k.y + kb.y;
                EXPECT_TRUE(belowTheLabel || v.x >= k.x + kb.x + 8.f)
                    << where << ": \"" << key->GetInnerRML() << "\" ends at " << k.x + kb.x << ", its value starts at " << v.x;
            }
        }
    }
}

// One line of a pane as laid out: a heading, a row, a readout or a paragraph.
struct PaneLine {
    std::string what;
    Rml::Vector2f at;
    Rml::Vector2f size;
};

// The lines of a pane in document order: the elements that must each stand on a line of their own.
void collectPaneLines(Rml::Element* element, std::vector<PaneLine>& out) {
    for (int i = 0; i < element->GetNumChildren(); ++i) {
        Rml::Element* child = element->GetChild(i);
        if (child->IsTextNode() || !child->IsDisplayed()) continue;
        const bool line = child->GetTagName() == "select-button" || child->GetTagName() == "p" ||
                          child->IsClassSet("section-heading") || child->IsClassSet("readout") ||
                          child->IsClassSet("hint");
        if (!line) {
            collectPaneLines(child, out);
            continue;
        }
        if (child->GetBoxSize().y <= 0.f) continue; // an empty readout takes no line
        std::string what = child->GetTagName() + " \"" + Rml::StringUtilities::DecodeRml(child->GetInnerRML()) + "\"";
        out.push_back({what, child->GetAbsoluteOffset(), child->GetBoxSize()});
    }
}

// The product's menu over a title that fills the Game and Debug panes (its settings, a warp picker, debug
// sections with readouts and verbs, the About lines), at 320x240, 960x720 and 1920x1080: on every pane
// each heading, row, readout and paragraph has a line of its own (it starts at the pane's left edge, spans
// its width and begins below the one before), and every row's label stays apart from its value.
// Changing the picked stage moves nothing, and Go over a stage without parts shows the warp's refusal.
TEST_F(MenuGpu, EveryPaneStacksItsHeadingsRowsAndLinesAtThreeWindowSizes) {
    runtime_.settings = {{.key = "coop", .label = "Co-op (Start on pad 2)", .help = "", .variable = &g_menuSetting,
                          .minimum = 0, .maximum = 1, .step = 1}};
    if (!tallow::cvar::find("zentrix_test_menu_setting")) tallow::cvar::register_var(g_menuSetting);
    psx::game::TitleDebugMenu& debugMenu = *runtime_.menu_;
    debugMenu.warp({.levels = {"stage", "part", "checkpoint"},
                    .places =
                        [](Core&) {
                            const auto stage = [](const char* name, bool parts) {
                                psx::game::WarpPlace place{name, {}, {}};
                                if (parts)
                                    place.children.push_back(
                                        {"part 0", {{"checkpoint 0", {}, [](Core&) { return std::string("ok"); }}}, {}});
                                return place;
                            };
                            return std::vector<psx::game::WarpPlace>{stage("Harbour Gate", true),
                                                                     stage("Salt Flats", false),
                                                                     stage("Old Quarter", true)};
                        },
                    .refusal = {}});
    debugMenu.section("Co-op");
    debugMenu.readout("Player 2", [](Core&) { return std::string("playing"); });
    debugMenu.readout("Seat", [](Core&) { return std::string("pad 2"); });
    debugMenu.verb({.name = "coop-life",
                    .help = "Set player 2's life",
                    .parameters = {psx::game::DebugParam::integer("life", 0, 127)},
                    .action = [](psx::game::DebugCall call) { call.out = "life set"; },
                    .menuRow = true});
    debugMenu.aboutLine("A native port, not an emulator.");
    static const psx::host::TitleIdentity kTitle{.name = "Kestrava", .serial = "DISC_001.01", .userDataSlug = "kestrava"};
    title_ = &kTitle;
    productName_ = "Kestrava";
    psx::ui::MenuDocument* menu = openProduct();
    ASSERT_NE(menu, nullptr);
    overlay().setVisible(true);
    Rml::Context* context = overlay().context();
    ASSERT_EQ(menu->tab_count(), 4);
    // A frame's update of the menu at the size the case sets (the overlay's own frame would follow the
    // suite's small hidden window).
    const auto frame = [&] {
        menu->update();
        context->Update();
    };

    const auto lines = [&](int tab) {
        std::vector<PaneLine> out;
        collectPaneLines(menu->panes()[static_cast<std::size_t>(tab)]->element(), out);
        return out;
    };
    const auto check = [&](int tab, const std::string& where) {
        Rml::Element* pane = menu->panes()[static_cast<std::size_t>(tab)]->element();
        const float left = pane->GetAbsoluteOffset().x, right = left + pane->GetBoxSize().x;
        const std::vector<PaneLine> found = lines(tab);
        EXPECT_GE(found.size(), 2u) << where;
        for (std::size_t i = 0; i < found.size(); ++i) {
            const PaneLine& line = found[i];
            EXPECT_NEAR(line.at.x, left, 0.5f) << where << ": " << line.what << " starts its own line";
            EXPECT_NEAR(line.at.x + line.size.x, right, 0.5f) << where << ": " << line.what << " spans the pane";
            if (i > 0) {
                const PaneLine& above = found[i - 1];
                EXPECT_GE(line.at.y, above.at.y + above.size.y - 0.01f)
                    << where << ": " << line.what << " begins below " << above.what;
            }
        }
        for (const psx::ui::MenuRow* row : menu->panes()[static_cast<std::size_t>(tab)]->rows()) {
            Rml::Element* key = row->element()->QuerySelector("key");
            Rml::Element* value = row->element()->QuerySelector("value");
            if (!key || !value || !row->element()->IsDisplayed()) continue;
            const Rml::Vector2f k = key->GetAbsoluteOffset(), kb = key->GetBoxSize(), v = value->GetAbsoluteOffset();
            EXPECT_TRUE(v.y >= k.y + kb.y || v.x >= k.x + kb.x + 8.f)
                << where << ": \"" << key->GetInnerRML() << "\" ends at " << k.x + kb.x << ", its value starts at " << v.x;
        }
    };

    const struct {
        Rml::Vector2i size;
        const char* name;
    } sizes[] = {{{320, 240}, "320x240"}, {{960, 720}, "960x720"}, {{1920, 1080}, "1920x1080"}};
    for (const auto& size : sizes) {
        context->SetDimensions(size.size);
        for (int tab = 0; tab < menu->tab_count(); ++tab) {
            menu->tab_bar()->select(tab);
            frame();
            check(tab, std::string(size.name) + " tab " + std::to_string(tab));
        }
    }

    // The Game and Debug panes hold what the title gave them, in order, each on its own line.
    menu->tab_bar()->select(1);
    frame();
    std::vector<std::string> game;
    for (const PaneLine& line : lines(1)) game.push_back(line.what);
    ASSERT_EQ(game.size(), 2u);
    EXPECT_EQ(game[0], "div \"Enhancements\"");
    EXPECT_TRUE(game[1].starts_with("select-button \"<key>Co-op (Start on pad 2)</key>")) << game[1];
    menu->tab_bar()->select(2);
    frame();
    std::vector<std::string> debug;
    for (const PaneLine& line : lines(2)) debug.push_back(line.what.substr(0, line.what.find("</key>")));
    EXPECT_EQ(debug, (std::vector<std::string>{"div \"Warp\"", "select-button \"<key>stage", "select-button \"<key>part",
                                               "select-button \"<key>checkpoint", "select-button \"<key>Go",
                                               "div \"Co-op\"", "div \"Player 2: playing\"", "div \"Seat: pad 2\"",
                                               "select-button \"<key>life", "select-button \"<key>Set player 2's life",
                                               "div \"About\"", "p \"Kestrava (DISC_001.01)\"",
                                               "p \"Kestrava, a native port on zentrix\"",
                                               "p \"A native port, not an emulator.\"",
                                               "p \"Build zentrix 0.1 (development)\""}));

    // Another stage's name moves no line; Go over a stage without parts shows the warp's refusal.
    psx::ui::MenuRow* stageRow = nullptr;
    psx::ui::MenuRow* goRow = nullptr;
    for (psx::ui::MenuRow* row : menu->panes()[2]->rows()) {
        const std::string key = row->element()->QuerySelector("key")->GetInnerRML();
        if (key == "stage") stageRow = row;
        if (key == "Go") goRow = row;
    }
    ASSERT_NE(stageRow, nullptr);
    ASSERT_NE(goRow, nullptr);
    for (const auto& size : sizes) {
        context->SetDimensions(size.size);
        frame();
        const std::vector<PaneLine> before = lines(2);
        stageRow->step(1);
        frame();
        EXPECT_EQ(stageRow->valueElement()->GetInnerRML(), "Salt Flats");
        const std::vector<PaneLine> after = lines(2);
        ASSERT_EQ(after.size(), before.size()) << size.name;
        for (std::size_t i = 0; i < after.size(); ++i) {
            EXPECT_EQ(after[i].at.y, before[i].at.y) << size.name << ": " << after[i].what;
            EXPECT_EQ(after[i].size.y, before[i].size.y) << size.name << ": " << after[i].what;
        }
        EXPECT_EQ(goRow->valueElement()->GetInnerRML(), "unavailable");
        goRow->step(1);
        frame();
        EXPECT_EQ(context->GetDocument(0)->GetElementById("debug_status")->GetInnerRML(),
                  "refused: no part '0' in Salt Flats; one of: ");
        check(2, std::string(size.name) + " with the status line");
        stageRow->step(-1);
        context->GetDocument(0)->GetElementById("debug_status")->SetInnerRML("");
    }
}

TEST_F(MenuGpu, ComponentsWithoutAGame) {
    Rml::Context* context = Rml::CreateContext("ui components", {200, 100});
    ASSERT_NE(context, nullptr);
    Rml::ElementDocument* document = context->LoadDocumentFromMemory(
        kHead + "<div id=\"video_readout\"></div><glyph id=\"prompt\" button=\"x\">X</glyph>"
                "<div id=\"outer\"><span>x</span>"
                "<select-button id=\"inner\"><key>k</key></select-button></div></body></rml>");
    ASSERT_NE(document, nullptr);
    document->Show();
    context->Update();
    {
        // Without the host input's glyph set a prompt keeps what the document wrote.
        psx::ui::MenuPrompts prompts(document, nullptr);
        ASSERT_EQ(prompts.prompts().size(), 1u);
        prompts.update();
        EXPECT_EQ(document->GetElementById("prompt")->GetInnerRML(), "X");

        psx::ui::MenuReadouts readouts(document, nullptr);
        EXPECT_EQ(readouts.bound_count(), 1);
        readouts.update();
        EXPECT_EQ(document->GetElementById("video_readout")->GetInnerRML(),
                  "render 320x240 \u00B7 window 0x0 \u00B7 internal 1x");
        const std::uint64_t writes = psx::ui::markupWrites();
        for (int i = 0; i < 5; ++i) readouts.update();
        EXPECT_EQ(psx::ui::markupWrites(), writes) << "an unchanged text is written once";

        // Focus falls to the first child that takes it; a disabled component takes none.
        psx::ui::Component outer(document->GetElementById("outer"));
        outer.adopt<psx::ui::Component>(document->GetElementById("outer")->GetFirstChild());
        auto& inner = outer.adopt<psx::ui::Component>(document->GetElementById("inner"));
        EXPECT_TRUE(outer.focus());
        EXPECT_EQ(context->GetFocusElement(), document->GetElementById("inner"));
        inner.set_disabled(true);
        EXPECT_EQ(context->GetFocusElement(), nullptr) << "disabling blurs";
        EXPECT_FALSE(outer.focus());
        EXPECT_TRUE(outer.contains(document->GetElementById("inner")));
        EXPECT_FALSE(inner.contains(document->GetElementById("outer")));
        EXPECT_FALSE(outer.contains(nullptr));
    }
    Rml::RemoveContext("ui components");
}

TEST_F(MenuGpu, AShownUnchangedMenuCostsNothingPerFrame) {
    psx::ui::MenuDocument* menu = open(kThreePanes);
    ASSERT_NE(menu, nullptr);
    overlay().setVisible(true);
    Target target(*device_, 320, 240);
    auto frame = [&] {
        overlay().newFrame();
        target.draw({0, 0, 0, 255}, [&](SDL_GPUCommandBuffer* cmd, SDL_GPURenderPass* pass) {
            overlay().recordGpu(cmd, pass, 320, 240, SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM);
        });
    };
    frame();
    psx::ui::RmlRenderInterfaceGpu& render = *device_->rmlUi()->renderInterface();
    const std::uint64_t compiled = render.compiled();
    const std::uint64_t writes = psx::ui::markupWrites();
    const std::uint64_t drawn = render.drawn();
    for (int i = 0; i < 3; ++i) frame();
    EXPECT_EQ(render.compiled(), compiled) << "no geometry compiled";
    EXPECT_EQ(psx::ui::markupWrites(), writes) << "no inner RML set";
    EXPECT_GT(render.drawn(), drawn) << "but drawn every frame";
    overlay().setVisible(false);
    const std::uint64_t hidden = render.drawn();
    frame();
    EXPECT_EQ(render.drawn(), hidden) << "a hidden menu is not drawn";
}

TEST_F(MenuGpu, F1OpensTheDebuggerOverTheShownMenuOnly) {
    ASSERT_NE(open(kThreePanes), nullptr);
    psx::ui::RmlRenderInterfaceGpu& render = *device_->rmlUi()->renderInterface();
    Target target(*device_, 320, 240);
    auto frame = [&] {
        overlay().newFrame();
        const std::uint64_t before = render.drawn();
        const auto pixels = target.draw({0, 0, 0, 255}, [&](SDL_GPUCommandBuffer* cmd, SDL_GPURenderPass* pass) {
            overlay().recordGpu(cmd, pass, 320, 240, SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM);
        });
        EXPECT_EQ(pixels.size(), 320u * 240u);
        return std::make_pair(render.drawn() - before, pixels.size());
    };
    overlay().setVisible(true);
    const auto menu = frame();
    ASSERT_GT(menu.first, 0u);
    key(SDLK_F1, SDL_SCANCODE_F1);
    ASSERT_TRUE(Rml::Debugger::IsVisible());
    EXPECT_TRUE(overlay().visible()) << "the menu stays shown under it";
    const auto both = frame();
    EXPECT_GT(both.first, menu.first) << "the panel is drawn after the menu";
    // The menu's keys still work with it shown.
    const std::string focused = focusedKey();
    key(SDLK_DOWN, SDL_SCANCODE_DOWN);
    EXPECT_NE(focusedKey(), focused);
    // With the menu hidden the overlay draws nothing, the debugger included; the game keeps its input.
    overlay().setVisible(false);
    EXPECT_TRUE(Rml::Debugger::IsVisible());
    EXPECT_EQ(frame().first, 0u);
    EXPECT_FALSE(overlay().holdsInput());
    key(SDLK_F1, SDL_SCANCODE_F1);
    EXPECT_FALSE(Rml::Debugger::IsVisible()) << "F1 toggles it with the menu hidden too";
}

TEST_F(MenuGpu, TheMenuDrawsOverAPicture) {
    // The product's own menu document and sheet, over a picture of one colour.
    const auto dir = temp_.path() / "product";
    std::filesystem::create_directories(dir / "assets/rml");
    for (const char* name : {"menu.rml", "menu.rcss"})
        std::filesystem::copy_file(std::filesystem::path(ZENTRIX_UI_BUILT_ASSETS) / "assets/rml" / name,
                                   dir / "assets/rml" / name);
    setting("ZENTRIX_ASSET_DIR", dir.string());
    LogCapture log;
    game_ = makeMenuGame(runtime_);
    game_->attachRenderDevice(*device_);
    game_->pad.hostInput = &input();
    game_->overlay.init(*device_->rmlUi(), {320, 240});
    ASSERT_NE(game_->overlay.menu(), nullptr);
    EXPECT_EQ(log.count("menu row"), 0u) << "the product's menu binds every row";
    EXPECT_TRUE(log.contains("menu built: 4 tabs, 4 panes, 5 rows, 2 readouts"));
    overlay().setVisible(true);
    overlay().context()->Update();
    Target target(*device_, 320, 240);
    const Rgba picture{40, 160, 60, 255};
    const auto pixels = target.draw(picture, [&](SDL_GPUCommandBuffer* cmd, SDL_GPURenderPass* pass) {
        overlay().recordGpu(cmd, pass, 320, 240, SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM);
    });
    ASSERT_EQ(pixels.size(), 320u * 240u);
    // The dimming veil over the whole picture, the panel's own colour inside it.
    EXPECT_NEAR(pixels[2 * 320 + 2][1], 160 / 2, 2) << "half-dimmed picture at the corner";
    int panel = 0, bright = 0;
    for (const Rgba& p : pixels) {
        panel += p[1] < 40 ? 1 : 0;
        bright += p[0] > 200 ? 1 : 0;
    }
    EXPECT_GT(panel, 320 * 240 / 4) << "the panel covers the middle";
    EXPECT_GT(bright, 50) << "text drawn";
    const auto out = std::filesystem::path(ZENTRIX_UI_TEST_OUTPUT);
    std::filesystem::create_directories(out);
    SDL_Surface* surface = SDL_CreateSurfaceFrom(320, 240, SDL_PIXELFORMAT_ABGR8888,
                                                 const_cast<Rgba*>(pixels.data()), 320 * 4);
    ASSERT_NE(surface, nullptr);
    EXPECT_TRUE(IMG_SavePNG(surface, (out / "menu_over_picture.png").c_str()));
    SDL_DestroySurface(surface);
}

TEST_F(MenuGpu, TheDebugPaneRunsTheTitlesVerbIntoTheStatusLine) {
    runtime_.menu_->verb({.name = "heal",
                          .help = "Heal",
                          .parameters = {psx::game::DebugParam::integer("hp", 1, 9)},
                          .action = [](psx::game::DebugCall call) {
                              call.out = "healed " + std::to_string(call.values.value[0]);
                          },
                          .menuRow = true});
    runtime_.menu_->aboutLine("About this title");
    LogCapture log;
    psx::ui::MenuDocument* menu =
        open(kHead + "<tab-bar><tab>Debug</tab></tab-bar><pane><div id=\"debug_status\"></div>"
                     "<div id=\"title_debug\"></div><div id=\"about\"></div></pane></body></rml>");
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(log.count("menu row"), 0u);
    EXPECT_EQ(menu->row_count(), 2);
    overlay().setVisible(true);
    EXPECT_EQ(focusedKey(), "hp");
    key(SDLK_RIGHT, SDL_SCANCODE_RIGHT); // the parameter row steps with the arrows
    key(SDLK_DOWN, SDL_SCANCODE_DOWN);
    EXPECT_EQ(focusedKey(), "Heal");
    key(SDLK_RETURN, SDL_SCANCODE_RETURN);
    Rml::ElementDocument* document = overlay().context()->GetDocument(0);
    EXPECT_EQ(document->GetElementById("debug_status")->GetInnerRML(), "healed 2");
    EXPECT_TRUE(log.contains("debug menu 'heal 2': healed 2"));
    const std::string about = document->GetElementById("about")->GetInnerRML();
    EXPECT_NE(about.find("About this title"), std::string::npos) << about;
    EXPECT_NE(about.find("Build "), std::string::npos) << about;
}

// The menu's quit ends the process at once with status 0, from inside the menu's input handling, while the
// Game and its threads still run (nothing is torn down, no session ends the run). A setting changed just
// before is already in the settings file: nothing the player changed waits for a teardown. The death test
// runs the case again in a fresh process, which takes its settings file from the first one's environment.
TEST_F(MenuGpu, QuitEndsTheProcessAtOnceWithStatusZero) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr const char* kSettingsVariable = "ZENTRIX_TEST_QUIT_SETTINGS";
    if (std::getenv(kSettingsVariable) == nullptr)
        zentrix::test::setEnv(kSettingsVariable, (temp_.path() / "quit-settings.ini").c_str());
    const std::filesystem::path settings = std::getenv(kSettingsVariable);
    touched_.push_back(tallow::cvar::find("ires"));
    EXPECT_EXIT(
        {
            setting("ZENTRIX_SETTINGS", settings.string());
            psx::ui::MenuDocument* menu =
                open(kHead + "<tab-bar><tab>System</tab></tab-bar><pane>"
                             "<select-button toggle=\"ires\"><key>ires</key><value/></select-button>"
                             "<select-button action=\"quit\"><key>quit</key><value/></select-button></pane></body></rml>");
            if (menu == nullptr) std::_Exit(3);
            overlay().setVisible(true);
            key(SDLK_RETURN, SDL_SCANCODE_RETURN); // ires advances and is saved
            key(SDLK_DOWN, SDL_SCANCODE_DOWN);
            if (focusedKey() != "quit") std::_Exit(4);
            key(SDLK_RETURN, SDL_SCANCODE_RETURN);
            std::_Exit(5); // the quit returned
        },
        ::testing::ExitedWithCode(0), "quit from menu");
    std::ifstream in(settings);
    const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(saved.find("ires"), std::string::npos) << "the settings file holds: " << saved;
    zentrix::test::unsetEnv(kSettingsVariable);
}

} // namespace
} // namespace zentrix::test
