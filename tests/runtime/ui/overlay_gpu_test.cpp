// The menu overlay and its GPU render interface on the software Vulkan driver, over one shared device
// whose library loaded the built faces (the missing-asset cases bring devices of their own up): bring-up
// without a menu document, the toggles and what reaches the layer, the size it lays out for, and drawings
// into offscreen targets read back.
#include "ui_fixture.h"

#include "psx/input/host_input.h"
#include "psx/render/render_state.h"
#include "reserved_pages.h"
#include "rml/core.h"

#include <SDL3_image/SDL_image.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace zentrix::test {
namespace {

// Drives the overlay and its render interface on a real device and judges them from outside: by
// the lines they log, the overlay's state queries, the debugger's state and pixels read back. The
// fixture points the asset directory at a folder with fonts and no menu document before the shared
// device comes up, so its tests start with fonts loaded and nothing to show. Drawing tests share
// one path: make a mesh or document, render it between BeginFrame and EndFrame inside a target's
// draw, then compare the returned pixels. Device and library outlive the single test, so meshes
// and textures made here are released again.
class OverlayGpu : public SharedRenderDevice<UiFixture> {
public:
    // The order matters: the faces are loaded while the device comes up, so the fonts must be
    // copied and the setting applied before the base class builds the device. Set later, the
    // library would start without them and the 4/4 font counts below would fail.
    static void SetUpTestSuite() {
        assets_ = new TempDir("zentrix-ui-assets");
        copyFonts(assets_->path());
        assetVar()->apply(assets_->str(), tallow::cvar::Layer::runtime);
        SharedRenderDevice<UiFixture>::SetUpTestSuite();
    }
    // Runs the set-up backwards: the device and its library go first, then the setting that names
    // the directory, and the directory itself last, so nothing still points at it when it is
    // deleted.
    static void TearDownTestSuite() {
        SharedRenderDevice<UiFixture>::TearDownTestSuite();
        assetVar()->clear(tallow::cvar::Layer::runtime);
        delete assets_;
        assets_ = nullptr;
    }

protected:
    static tallow::cvar::VarBase* assetVar() { return tallow::cvar::find("ZENTRIX_ASSET_DIR"); }
    psx::ui::RmlUiLibrary& library() { return *device_->rmlUi(); }
    psx::ui::RmlRenderInterfaceGpu& render() { return *library().renderInterface(); }

    // A quad over the whole target in one colour (premultiplied), with texture coordinates 0..1.
    Rml::CompiledGeometryHandle quad(float w, float h, Rml::ColourbPremultiplied colour) {
        // The corners run from the top left to the right, down and back to the left, so a
        // texture's first row lands on the target's top row.
        const Rml::Vertex vertices[4] = {{{0, 0}, colour, {0, 0}}, {{w, 0}, colour, {1, 0}},
                                         {{w, h}, colour, {1, 1}}, {{0, h}, colour, {0, 1}}};
        // Two triangles share the diagonal from corner 0 to corner 2. The handle passes to the
        // caller, who has to give it to ReleaseGeometry.
        const int indices[6] = {0, 1, 2, 0, 2, 3};
        return render().CompileGeometry(vertices, indices);
    }

    // Writes a one-colour PNG into the test's temporary directory and returns its path. The pixel
    // goes into the file as given, with its colour not multiplied by its alpha, which lets a test
    // see what the loader does with it.
    std::string writeImage(const char* name, int width, int height, Rgba pixel) {
        SDL_Surface* surface = SDL_CreateSurface(width, height, SDL_PIXELFORMAT_ABGR8888);
        EXPECT_NE(surface, nullptr);
        // A surface's rows may be padded, so rows are stepped by pitch and not by width * 4. On a
        // little-endian machine ABGR8888 lies in memory as R, G, B, A, the order of the four bytes
        // copied here.
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                std::memcpy(static_cast<std::uint8_t*>(surface->pixels) + y * surface->pitch + x * 4, pixel.data(), 4);
        const std::string path = (temp_.path() / name).string();
        EXPECT_TRUE(IMG_SavePNG(surface, path.c_str())) << SDL_GetError();
        SDL_DestroySurface(surface);
        return path;
    }

    inline static TempDir* assets_ = nullptr;
};

// The overlay comes up without its document all the same (the form can still open there), and says so
// as an error; Escape then warns each time, the Guide button does nothing.
TEST_F(OverlayGpu, WithoutAMenuDocumentTheOverlayIsUpWithNothingToShow) {
    LogCapture log;
    psx::ui::RmlOverlay overlay;
    overlay.init(library(), {40, 30});
    ASSERT_TRUE(overlay.up());
    ASSERT_NE(overlay.context(), nullptr);
    EXPECT_EQ(overlay.menu(), nullptr);
    const std::string root = (assets_->path() / "assets/rml").string();
    // The one missing file is told three times in different forms: where it was looked for, in the
    // 0 of 1 summary and in the list below that. Each form is counted once, so a doubled report
    // fails as much as an absent one.
    EXPECT_EQ(log.count("[rmlui:error] asset MISSING: " + root + "/menu.rml"), 1u);
    EXPECT_EQ(log.count("[rmlui:error] assets: 0 of 1 found in " + root + " — 1 MISSING"), 1u);
    EXPECT_EQ(log.count("[rmlui:error]   missing: " + root + "/menu.rml"), 1u);
    EXPECT_EQ(log.count("[rmlui:error] MENU UNAVAILABLE — the overlay is up but has NOTHING TO SHOW. menu.rml was "
                        "not found (fonts loaded: 4/4; assets dir " + root + ")"),
              1u);
    // A second init on an overlay that is already up must do nothing. Had it tried the document
    // again, the count of MENU UNAVAILABLE would go to 2.
    overlay.init(library(), {40, 30});
    EXPECT_EQ(log.count("MENU UNAVAILABLE"), 1u) << "up once";

    const SDL_Event escape = keyEvent(SDLK_ESCAPE, SDL_SCANCODE_ESCAPE);
    overlay.event(&escape);
    overlay.event(&escape);
    EXPECT_EQ(log.count("[rmlui:warn] ESC ignored: no menu document loaded (see the LoadDocument error above)"), 2u);
    // The Guide button is checked by the total number of log lines, so a message of whatever
    // wording would be noticed, not just the Escape warning.
    const std::size_t before = log.lines.size();
    const SDL_Event guide = padEvent(SDL_GAMEPAD_BUTTON_GUIDE);
    overlay.event(&guide);
    EXPECT_EQ(log.lines.size(), before) << "the Guide button does nothing";
    EXPECT_FALSE(overlay.visible());
    EXPECT_FALSE(overlay.holdsInput());
    EXPECT_FALSE(overlay.typingText());
    // An event pointer of null has to be tolerated, and shutdown must then still take the overlay
    // down.
    overlay.event(nullptr);
    overlay.shutdown();
    EXPECT_FALSE(overlay.up());
}

// A menu document that is there but does not parse gives its own reason.
TEST_F(OverlayGpu, AnUnreadableMenuDocumentIsAnError) {
    const std::filesystem::path share = temp_.path() / "share";
    std::filesystem::create_directories(share / "assets/rml/menu.rml"); // a directory: no document reads from it
    // The overlay resolves the asset directory when it is initialised, so a setting made after the
    // shared device came up still redirects its menu document. The faces were loaded with the
    // device, which is why the message expected below still reports 4/4 fonts beside the new root.
    setting("ZENTRIX_ASSET_DIR", share.string());
    LogCapture log;
    psx::ui::RmlOverlay overlay;
    overlay.init(library(), {40, 30});
    EXPECT_EQ(overlay.menu(), nullptr);
    EXPECT_TRUE(overlay.up());
    const std::string root = (share / "assets/rml").string();
    const std::string path = root + "/menu.rml";
    // The file name exists here, so the reason has to be the failed LoadDocument and not the "was
    // not found" wording of the test before. The message carries the full path, which tells a
    // maintainer which file to look at.
    EXPECT_EQ(log.count("[rmlui:error] MENU UNAVAILABLE — the overlay is up but has NOTHING TO SHOW. LoadDocument(" +
                        path + ") FAILED to parse (fonts loaded: 4/4; assets dir " + root + ")"),
              1u);
    const SDL_Event escape = keyEvent(SDLK_ESCAPE, SDL_SCANCODE_ESCAPE);
    overlay.event(&escape);
    EXPECT_TRUE(log.contains("[rmlui:warn] ESC ignored: no menu document loaded (see the LoadDocument error above)"));
}

// What the menu lacks of its assets is said as errors, whether the run's window is shown or hidden, by
// the library for its faces and by every overlay for its document. Each case brings a device of its own
// up, in a working directory without assets.
class OverlayAssets : public UiFixture {
protected:
    // With the asset variable unset, paths are taken relative to the working directory. Moving
    // into the empty temporary directory keeps assets that lie beside the normal working directory
    // from being found by chance.
    void SetUp() override {
        UiFixture::SetUp();
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(temp_.path());
    }
    // The process leaves the temporary directory before the base fixture tears down, and tests
    // that follow find the working directory they started with.
    void TearDown() override {
        std::filesystem::current_path(previous_);
        UiFixture::TearDown();
    }

    std::filesystem::path previous_;
};

TEST_F(OverlayAssets, MissingAssetsAreErrorsOverAShownAndAHiddenWindowAlike) {
    const std::filesystem::path fontsOnly = temp_.path() / "fonts-only";
    copyFonts(fontsOnly);
    // An unset variable makes the root from the working directory, which the system reports with
    // symbolic links resolved, so the expected path is made canonical too. The other root comes
    // from the setting and is compared as it was given.
    const std::string unsetRoot = (std::filesystem::canonical(temp_.path()) / "assets/rml").string();
    const std::string fontsRoot = (fontsOnly / "assets/rml").string();
    struct Line {
        // Matched as part of a log line, so one text can stand for several files. "  missing:
        // <root>/" with 4 + 2 counts the library's four faces and menu.rml once for each of the
        // two overlays; a count of 3 is the library and both overlays.
        std::string text;
        std::size_t times; // two overlays come up after the library
    };
    const struct {
        const char* name;
        bool shown;
        std::string assetDir; // empty: unset
        int fonts;
        std::vector<Line> errors; // every error line of the case, with how often it is said
    } cases[] = {
        {"hidden, no setting", false, "", 0,
         {{"ASSET DIRECTORY NOT FOUND: " + unsetRoot + " — the overlay has NO fonts and NO menu. "
           "ZENTRIX_ASSET_DIR=<unset, so paths are cwd-relative>", 3},
          {"assets: 0 of 4 found in " + unsetRoot + " — 4 MISSING", 1},
          {"  missing: " + unsetRoot + "/", 4 + 2},
          {"assets: 0 of 1 found in " + unsetRoot + " — 1 MISSING", 2},
          {"MENU UNAVAILABLE — the overlay is up but has NOTHING TO SHOW. menu.rml was not found (fonts loaded: "
           "0/4; assets dir " + unsetRoot + ")", 2}}},
        {"hidden, no menu document", false, fontsOnly.string(), 4,
         {{"asset MISSING: " + fontsRoot + "/menu.rml", 2},
          {"assets: 0 of 1 found in " + fontsRoot + " — 1 MISSING", 2},
          {"  missing: " + fontsRoot + "/menu.rml", 2},
          {"MENU UNAVAILABLE — the overlay is up but has NOTHING TO SHOW. menu.rml was not found (fonts loaded: "
           "4/4; assets dir " + fontsRoot + ")", 2}}},
    };
    for (const bool shown : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (shown ? ", window shown" : ""));
            // An unset variable and an empty one are different things to the message, which says
            // "<unset, so paths are cwd-relative>". The runtime value is therefore cleared here,
            // which also removes what an earlier round had set.
            if (c.assetDir.empty())
                tallow::cvar::find("ZENTRIX_ASSET_DIR")->clear(tallow::cvar::Layer::runtime);
            else
                setting("ZENTRIX_ASSET_DIR", c.assetDir);
            setting("ZENTRIX_SHOW_WINDOW", shown ? "1" : "0");
            setting("ZENTRIX_PRESENT_SINK", "320x240");
            LogCapture log;
            {
                hint(SDL_HINT_VIDEO_DRIVER, "x11");
                // The user data directory names a path that should not exist while the device
                // comes up, so the run does not depend on files of the user's. It is reset before
                // the assertions, because a failed ASSERT returns at once and would leave it in
                // place for later tests.
                tallow::platform::set_user_data_directory("/nonexistent-zentrix-render-test");
                psx::render::RenderDevice device(kTestFenceBudgetMs);
                device.bringUp();
                tallow::platform::set_user_data_directory({});
                ASSERT_TRUE(device.up()) << "no GPU device on the software driver";
                ASSERT_NE(device.rmlUi(), nullptr);
                EXPECT_EQ(device.rmlUi()->fontsLoaded(), c.fonts);
                // Two overlays, as two Games of one run would bring up.
                psx::ui::RmlOverlay first, second;
                // Both overlays are declared after the device, so they are destroyed before it,
                // while the library they were initialised with is still there. The log is read
                // after this block and thus also holds what their shutdown says.
                first.init(*device.rmlUi(), {320, 240});
                second.init(*device.rmlUi(), {320, 240});
                EXPECT_EQ(first.menu(), nullptr);
                EXPECT_TRUE(second.up());
            }
            std::vector<std::string> errors;
            // Collects every line from the layer at warning level or above, whether the case
            // expects it or not. The size check at the end turns this into proof that nothing else
            // was reported.
            for (std::size_t i = 0; i < log.lines.size(); ++i)
                if (log.lines[i].find("[rmlui") != std::string::npos && log.levels[i] >= tallow::Level::warn)
                    errors.push_back(log.lines[i]);
            // Sums the expected repeats: 3 + 1 + 6 + 2 + 2 = 14 without a setting, and 2 + 2 + 2 +
            // 2 = 8 with fonts only. The comparison holds only as long as no log line matches two
            // entries, so a new entry must not be a part of another one's text.
            std::size_t listed = 0;
            for (const Line& line : c.errors) {
                EXPECT_EQ(log.count("[rmlui:error] " + line.text), line.times) << line.text;
                listed += line.times;
            }
            EXPECT_EQ(errors.size(), listed) << ::testing::PrintToString(errors);
        }
    }
}

TEST_F(OverlayGpu, F1TogglesTheDebuggerOverItsOverlaysContext) {
    psx::ui::RmlOverlay first;
    first.init(library(), {40, 30});
    const SDL_Event f1 = keyEvent(SDLK_F1, SDL_SCANCODE_F1);
    // The same key with its repeat mark set, as the system sends while F1 is held down. Without
    // the check for repeats the debugger would flicker as long as the key stays pressed.
    const SDL_Event held = keyEvent(SDLK_F1, SDL_SCANCODE_F1, true, true);
    // The debugger is one per library and not one per overlay, so a debugger left open by another
    // test would turn each expectation below around. This stops the test at once in that case.
    ASSERT_FALSE(Rml::Debugger::IsVisible());
    first.event(&f1);
    EXPECT_TRUE(Rml::Debugger::IsVisible());
    first.event(&held);
    EXPECT_TRUE(Rml::Debugger::IsVisible()) << "a repeat is no toggle";
    first.event(&f1);
    EXPECT_FALSE(Rml::Debugger::IsVisible());
    first.event(&f1);
    EXPECT_TRUE(Rml::Debugger::IsVisible());
    EXPECT_FALSE(first.holdsInput()) << "the debugger takes no input from the game";

    // Another overlay's F1 moves it to that overlay's context: shown there on the second press.
    psx::ui::RmlOverlay second;
    second.init(library(), {40, 30});
    Rml::ElementDocument* document = second.context()->LoadDocumentFromMemory("<rml><body><p/></body></rml>");
    ASSERT_NE(document, nullptr);
    // The debugger is still open over the first overlay's context, so this press closes it and the
    // next one opens it over the second's.
    second.event(&f1);
    EXPECT_FALSE(Rml::Debugger::IsVisible());
    second.event(&f1);
    EXPECT_TRUE(Rml::Debugger::IsVisible());
    ASSERT_FALSE(Rml::Debugger::GetTree().empty());
    // Visibility alone does not tell which context is being inspected. The tree starting with the
    // document that was loaded into the second context does.
    EXPECT_EQ(Rml::Debugger::GetTree().front().element, document);
    first.shutdown();
    EXPECT_TRUE(Rml::Debugger::IsVisible()) << "the first context was no longer the debugger's";
    second.shutdown();
    EXPECT_FALSE(Rml::Debugger::IsVisible()) << "its context went";
}

// Checks the boxes by colour at known pixels, first with the debugger open and then closed, so
// that the outlines are shown to be an addition over the page and not part of it.
TEST_F(OverlayGpu, TheDebuggerOutlinesTheSelectedElementOverThePage) {
    psx::ui::RmlOverlay overlay;
    overlay.init(library(), {64, 48});
    Rml::Context* context = overlay.context();
    ASSERT_NE(context, nullptr);
    // Its border box at (6, 6), 18 x 14: margin box from x = 4, padding box from 8, content from 10.
    Rml::ElementDocument* document = context->LoadDocumentFromMemory(
        "<rml><head><style>div { display: block; position: absolute; left: 4px; top: 4px; width: 10px; height: 6px; "
        "margin: 2px; padding: 2px; border: 2px #ffffff; background-color: #202020; }</style></head>"
        "<body><div id=\"t\"/></body></rml>");
    ASSERT_NE(document, nullptr);
    document->Show();
    const SDL_Event f1 = keyEvent(SDLK_F1, SDL_SCANCODE_F1);
    overlay.event(&f1);
    ASSERT_TRUE(Rml::Debugger::IsVisible());
    ASSERT_TRUE(Rml::Debugger::Select(document->GetElementById("t")));
    Target target(*device_, 64, 48);
    // Update has to run before Render, or a toggle or selection made since the last frame would
    // not be laid out yet. The whole context is rendered, which brings page and debugger into the
    // same picture.
    auto frame = [&] {
        context->Update();
        return target.draw({0, 0, 0, 255}, [&](SDL_GPUCommandBuffer* cmd, SDL_GPURenderPass* pass) {
            render().BeginFrame(cmd, pass, 64, 48, SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM);
            context->Render();
            render().EndFrame();
        });
    };
    auto pixels = frame();
    ASSERT_EQ(pixels.size(), 64u * 48u);
    // The pixels come back row by row, 64 to a row, so (4, 12) is index 12 * 64 + 4 = 772.
    auto at = [&](int x, int y) { return pixels[static_cast<std::size_t>(y * 64 + x)]; };
    // Row 12 lies within the content box, which spans y = 10 to 15, so going right along it
    // crosses left edges only: margin at 4, border at 6, content at 10. At x = 12 the content's
    // outline has ended and the background 0x20 = 32 shows.
    EXPECT_EQ(at(4, 12), (Rgba{240, 160, 48, 255})) << "the margin box's left edge";
    EXPECT_EQ(at(6, 12), (Rgba{240, 224, 64, 255})) << "the border box's, over the element's own border";
    EXPECT_EQ(at(10, 12), (Rgba{74, 160, 255, 255})) << "the content box's";
    EXPECT_EQ(at(12, 12), (Rgba{32, 32, 32, 255})) << "the element itself inside";
    EXPECT_NE(at(60, 40), (Rgba{0, 0, 0, 255})) << "the panel on the right";
    overlay.event(&f1);
    EXPECT_FALSE(Rml::Debugger::IsVisible());
    // The same page without the debugger: the margin shows the cleared black, the border its own
    // white, and the right side is empty again.
    pixels = frame();
    EXPECT_EQ(at(4, 12), (Rgba{0, 0, 0, 255}));
    EXPECT_EQ(at(6, 12), (Rgba{255, 255, 255, 255}));
    EXPECT_EQ(at(60, 40), (Rgba{0, 0, 0, 255}));
}

TEST_F(OverlayGpu, ADegenerateSinkMakesAOnePixelContextThatTheFirstFrameResizes) {
    MenuRuntime runtime;
    auto game = makeMenuGame(runtime);
    // The frame further down is expected to take its size from this device's sink, so the device
    // has to be attached before newFrame runs.
    game->attachRenderDevice(*device_);
    LogCapture log;
    // A zero size is reported but does not stop init: the context is made with the smallest usable
    // size, 1x1, and the real size is left to the first frame.
    game->overlay.init(library(), {0, 0});
    EXPECT_TRUE(log.contains("init got a degenerate sink 0x0; the menu will be laid out for it as given"));
    ASSERT_NE(game->overlay.context(), nullptr);
    EXPECT_EQ(game->overlay.context()->GetDimensions(), (Rml::Vector2i{1, 1}));
    // An odd ratio is put in first, so the comparison at the end passes only if newFrame really
    // wrote the ratio and not because a default happened to agree.
    game->overlay.context()->SetDensityIndependentPixelRatio(2.5f);
    game->overlay.newFrame();
    const psx::present::PixelSize sink = device_->sinkSize();
    ASSERT_GT(sink.width, 0);
    EXPECT_EQ(game->overlay.context()->GetDimensions(), (Rml::Vector2i{sink.width, sink.height}));
    // The frame also takes the window's display scale as the context's pixel ratio.
    const float scale = SDL_GetWindowDisplayScale(library().window());
    // SDL returns 0 when it cannot tell the scale, and comparing against that would prove nothing.
    ASSERT_GT(scale, 0.0f);
    EXPECT_EQ(game->overlay.context()->GetDensityIndependentPixelRatio(), scale);
}

TEST_F(OverlayGpu, AFocusedTextFieldIsTyping) {
    psx::ui::RmlOverlay overlay;
    overlay.init(library(), {200, 100});
    Rml::Context* context = overlay.context();
    ASSERT_NE(context, nullptr);
    Rml::ElementDocument* document = context->LoadDocumentFromMemory(
        "<rml><head><style>input, textarea, button { display: block; width: 80px; height: 16px; }</style></head>"
        "<body><input id=\"p\" type=\"password\"/><input id=\"c\" type=\"checkbox\"/><input id=\"t\"/>"
        "<textarea id=\"a\"></textarea><button id=\"b\">b</button></body></rml>");
    ASSERT_NE(document, nullptr);
    document->Show();
    context->Update();
    struct Case {
        const char* id;
        bool typing;
    };
    // The tag name does not decide: the checkbox is an input too and takes no text, while the
    // input without a type does. The order goes from typing to not typing and back, so an answer
    // that stuck after the first field would be caught.
    for (const Case& c : {Case{"p", true}, Case{"c", false}, Case{"t", true}, Case{"a", true}, Case{"b", false}}) {
        SCOPED_TRACE(c.id);
        ASSERT_TRUE(document->GetElementById(c.id)->Focus(true));
        EXPECT_EQ(overlay.typingText(), c.typing);
        EXPECT_FALSE(overlay.holdsInput()) << "no menu document: the game keeps its input";
    }
}

TEST_F(OverlayGpu, ASuppressedPadKeepsItsOverlayOutOfTheHostInput) {
    MenuRuntime runtime;
    auto game = makeMenuGame(runtime);
    psx::input::HostInput input;
    // The pad keeps a plain pointer to the host input, which is declared after the game and would
    // be destroyed first. The reset at the end makes the game go while the input still exists, so
    // that its overlay can be detached there.
    game->pad.hostInput = &input;
    input.attachOverlay(&game->overlay);
    EXPECT_EQ(input.liveOverlay(), &game->overlay);
    // Suppression hides the overlay but does not detach it: once it is lifted the same overlay is
    // live again without a new attachOverlay.
    game->pad.setPlayerInputSuppressed(true);
    EXPECT_EQ(input.liveOverlay(), nullptr) << "the host input hands it no event";
    game->pad.setPlayerInputSuppressed(false);
    EXPECT_EQ(input.liveOverlay(), &game->overlay);
    game.reset();
    EXPECT_EQ(input.liveOverlay(), nullptr) << "a Game that ends detaches its overlay";
}

TEST_F(OverlayGpu, ImagesAreStoredPremultiplied) {
    const std::string path = writeImage("half.png", 1, 1, {200, 100, 50, 128});
    Rml::Vector2i size;
    const Rml::TextureHandle texture = render().LoadTexture(size, path);
    ASSERT_NE(texture, 0u);
    EXPECT_EQ(size, (Rml::Vector2i{1, 1}));
    Target target(*device_, 4, 4);
    // A white opaque mesh multiplies the texture by one, so what is read back is the texture's own
    // colour.
    const Rml::CompiledGeometryHandle mesh = quad(4, 4, {255, 255, 255, 255});
    // The target is cleared to transparent black, which adds nothing when premultiplied colours
    // are blended. The result is therefore the texel as stored.
    const auto pixels = target.draw({0, 0, 0, 0}, [&](SDL_GPUCommandBuffer* cmd, SDL_GPURenderPass* pass) {
        render().BeginFrame(cmd, pass, 4, 4, SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM);
        render().RenderGeometry(mesh, {0, 0}, texture);
        render().EndFrame();
    });
    ASSERT_EQ(pixels.size(), 16u);
    // Pixel 5 is row 1, column 1, away from the edges. With alpha 128 the file's colour becomes
    // 200 * 128 / 255 = 100, 100 * 128 / 255 = 50 and 50 * 128 / 255 = 25; an unconverted image
    // would give 200, 100, 50.
    EXPECT_EQ(pixels[5], (Rgba{100, 50, 25, 128}));
    render().ReleaseGeometry(mesh);
    render().ReleaseTexture(texture);
}

TEST_F(OverlayGpu, UntexturedGeometryShowsItsVertexColours) {
    Target target(*device_, 4, 4);
    struct Case {
        const char* name;
        Rml::ColourbPremultiplied colour;
        Rml::TextureHandle texture;
        Rgba clear;
        Rgba expected;
    };
    // Blending adds the colour to what lies below times (1 - alpha). Half over white is 50 + 255 *
    // 127 / 255 = 177, then 25 + 127 = 152 and 0 + 127 = 127, with alpha 128 + 127 = 255. A handle
    // that names no texture has to draw like handle 0 and not drop the mesh.
    const Case cases[] = {
        {"opaque, texture 0", {10, 200, 30, 255}, 0, {0, 0, 0, 255}, {10, 200, 30, 255}},
        {"half, texture 0", {50, 25, 0, 128}, 0, {0, 0, 0, 0}, {50, 25, 0, 128}},
        {"half over white", {50, 25, 0, 128}, 0, {255, 255, 255, 255}, {177, 152, 127, 255}},
        {"unknown texture", {10, 200, 30, 255}, 987654, {0, 0, 0, 255}, {10, 200, 30, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Rml::CompiledGeometryHandle mesh = quad(4, 4, c.colour);
        ASSERT_NE(mesh, 0u);
        const auto pixels = target.draw(c.clear, [&](SDL_GPUCommandBuffer* cmd, SDL_GPURenderPass* pass) {
            render().BeginFrame(cmd, pass, 4, 4, SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM);
            render().RenderGeometry(mesh, {0, 0}, c.texture);
            render().EndFrame();
        });
        ASSERT_EQ(pixels.size(), 16u);
        // One step of tolerance leaves room for the driver's rounding when it blends in 8 bits.
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(pixels[5][i], c.expected[i], 1) << i;
        render().ReleaseGeometry(mesh);
    }
}

TEST_F(OverlayGpu, NothingIsDrawnOutsideAFrameOrTheScissor) {
    Target target(*device_, 4, 4);
    const Rml::CompiledGeometryHandle mesh = quad(4, 4, {255, 0, 0, 255});
    const Rgba clear{0, 0, 255, 255};
    struct Case {
        const char* name;
        bool frame;
        bool scissor;
        Rml::Rectanglei region;
    };
    // The corners are in the wrong order, so the regions have a width of 3 to 1 = -2 and a height
    // of -2. Such a region holds no pixels; it must neither be passed on as a huge unsigned size
    // nor be taken as no scissor.
    const Case cases[] = {
        {"outside a frame", false, false, {}},
        {"inverted scissor", true, true, Rml::Rectanglei::FromCorners({3, 0}, {1, 4})},
        {"upside-down scissor", true, true, Rml::Rectanglei::FromCorners({0, 3}, {4, 1})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pixels = target.draw(clear, [&](SDL_GPUCommandBuffer* cmd, SDL_GPURenderPass* pass) {
            if (c.frame) render().BeginFrame(cmd, pass, 4, 4, SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM);
            if (c.scissor) {
                render().EnableScissorRegion(true);
                render().SetScissorRegion(c.region);
            }
            render().RenderGeometry(mesh, {0, 0}, 0);
            // Called in the first case too, where no frame was begun, so EndFrame without
            // BeginFrame must be harmless.
            render().EndFrame();
        });
        ASSERT_EQ(pixels.size(), 16u);
        for (const Rgba& p : pixels) EXPECT_EQ(p, clear);
    }
    // A scissor inside the target clips to it.
    const auto pixels = target.draw(clear, [&](SDL_GPUCommandBuffer* cmd, SDL_GPURenderPass* pass) {
        render().BeginFrame(cmd, pass, 4, 4, SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM);
        render().EnableScissorRegion(true);
        // The region covers columns 0 and 1. Pixel 0 is therefore red and pixel 3, the last of the
        // first row, keeps the clear colour, which also shows that the mesh used in the empty
        // cases can be drawn.
        render().SetScissorRegion(Rml::Rectanglei::FromCorners({0, 0}, {2, 4}));
        render().RenderGeometry(mesh, {0, 0}, 0);
        render().EndFrame();
    });
    EXPECT_EQ(pixels[0], (Rgba{255, 0, 0, 255}));
    EXPECT_EQ(pixels[3], clear);
    EXPECT_EQ(render().CompileGeometry(std::span<const Rml::Vertex>{}, std::span<const int>{}), 0u);
    render().ReleaseGeometry(mesh);
}

TEST_F(OverlayGpu, UnreadableAndOversizedImagesAreRefused) {
    LogCapture log;
    Rml::Vector2i size{7, 7};
    const std::string missing = (temp_.path() / "missing.png").string();
    EXPECT_EQ(render().LoadTexture(size, missing), 0u);
    EXPECT_TRUE(log.contains("cannot load image " + missing + ": "));
    // One pixel past the limit, 16384 + 1 = 16385 as the message has it, and one row high to keep
    // the file small.
    const std::string wide = writeImage("wide.png", psx::ui::RmlRenderInterfaceGpu::kMaxTextureSide + 1, 1, {1, 2, 3, 255});
    // The count is taken before the refusals and compared after them: a refused image must not
    // leave an entry behind for which nobody holds a handle.
    const std::size_t textures = render().textureCount();
    EXPECT_EQ(render().LoadTexture(size, wide), 0u);
    EXPECT_TRUE(log.contains("cannot load image " + wide + ": 16385x1 is larger than a texture may be"));
    EXPECT_EQ(render().textureCount(), textures);
    // 2 x 2 pixels at four bytes each need 16 bytes and there are 8, so accepting the size would
    // read past the end. A width of 0 is refused on its own account.
    const std::vector<Rml::byte> shortPixels(8);
    EXPECT_EQ(render().GenerateTexture(shortPixels, {2, 2}), 0u) << "fewer bytes than the size needs";
    EXPECT_EQ(render().GenerateTexture(shortPixels, {0, 2}), 0u);
    // Pixels the layer makes are held to the same largest side.
    constexpr int kWide = psx::ui::RmlRenderInterfaceGpu::kMaxTextureSide + 1;
    // 16385 * 4 = 65540 bytes are the right length for both shapes, one row or one column, so the
    // side is the sole reason left to refuse them.
    const std::vector<Rml::byte> wideRow(std::size_t(kWide) * 4, 0xFF);
    EXPECT_EQ(render().GenerateTexture(wideRow, {kWide, 1}), 0u) << "wider than a texture may be";
    EXPECT_EQ(render().GenerateTexture(wideRow, {1, kWide}), 0u) << "taller than a texture may be";
    EXPECT_EQ(render().textureCount(), textures);
}

// A span longer than SDL's 32-bit buffer size makes no buffer: cut to 32 bits it would make a 16-byte
// buffer and copy the whole span into it. The span lies over address space reserved and never touched.
TEST_F(OverlayGpu, AnUploadPastThirtyTwoBitsIsRefused) {
    // This is 4294967312 bytes, whose low 32 bits are 16.
    const std::size_t length = std::size_t(UINT32_MAX) + 1 + 16;
    const ReservedPages reserved(length, PROT_READ);
    ASSERT_TRUE(reserved.ok());
    const std::span<const std::byte> bytes(reserved.as<std::byte>(), length);
    EXPECT_EQ(render().UploadBuffer(bytes, SDL_GPU_BUFFERUSAGE_VERTEX), nullptr);
    const std::byte small[16]{};
    SDL_GPUBuffer* buffer = render().UploadBuffer(small, SDL_GPU_BUFFERUSAGE_VERTEX);
    EXPECT_NE(buffer, nullptr) << "16 bytes are uploaded";
    // The buffer belongs to the caller once it is returned and goes back through the device.
    device_->release(buffer);
    EXPECT_EQ(render().UploadBuffer({}, SDL_GPU_BUFFERUSAGE_VERTEX), nullptr) << "no bytes, no buffer";
}

TEST_F(OverlayGpu, ADocumentDrawsThroughTheContext) {
    // This context is made directly in the library, without an overlay, so the test covers the
    // render interface alone.
    Rml::Context* context = Rml::CreateContext("ui readback", {8, 8});
    ASSERT_NE(context, nullptr);
    Rml::ElementDocument* document = context->LoadDocumentFromMemory(
        "<rml><head><style>div { display: block; width: 4px; height: 4px; background-color: #ff000080; }</style></head>"
        "<body><div/></body></rml>");
    ASSERT_NE(document, nullptr);
    document->Show();
    context->Update();
    Target target(*device_, 8, 8);
    const auto pixels = target.draw({0, 0, 0, 255}, [&](SDL_GPUCommandBuffer* cmd, SDL_GPURenderPass* pass) {
        render().BeginFrame(cmd, pass, 8, 8, SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM);
        context->Render();
        render().EndFrame();
    });
    ASSERT_EQ(pixels.size(), 64u);
    // The alpha 0x80 is 128, so full red becomes 128 when premultiplied and stays 128 over black.
    // Pixel (1, 1) is inside the 4 x 4 box and (6, 6) outside it.
    EXPECT_NEAR(pixels[1 * 8 + 1][0], 128, 1) << "half red over black";
    EXPECT_EQ(pixels[1 * 8 + 1][1], 0);
    EXPECT_EQ(pixels[6 * 8 + 6], (Rgba{0, 0, 0, 255}));
    // The library is shared with the other tests, so the context is removed by name; left in
    // place, it would still hold that name.
    Rml::RemoveContext("ui readback");
}

} // namespace
} // namespace zentrix::test
