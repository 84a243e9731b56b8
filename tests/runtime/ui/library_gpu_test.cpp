// The menu library's bring-up on the software Vulkan driver, each case with a device of its own (the
// document layer comes up once per process at a time): the four faces from the asset directory, what a
// face the engine refuses does to the others, and the context names handed out.
#include "ui_fixture.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include "psx/input/glyph_set.h"
#include "psx/input/host_input.h"
#include "rml/core.h"

// SDL's X11 video driver connects to the session bus, and the bus library keeps one block for the
// life of the process that it frees only when the process goes. The menu's quit ends a process whose
// device was never released, and the software Vulkan driver's blocks are then the driver's to lose: the
// program is judged on its own leaks.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\nleak:libvulkan_lvp.so\n";
}

namespace zentrix::test {
namespace {

class LibraryBringUp : public UiFixture {
protected:
    // A device brought up as the shared suites do it (a hidden window on the virtual X server), with the
    // menu assets looked for under `assets`.
    std::unique_ptr<psx::render::RenderDevice> device(const std::filesystem::path& assets) {
        setting("ZENTRIX_ASSET_DIR", assets.string());
        hint(SDL_HINT_VIDEO_DRIVER, "x11");
        setting("ZENTRIX_PRESENT_SINK", "16x16");
        tallow::platform::set_user_data_directory("/nonexistent-zentrix-ui-test");
        auto made = std::make_unique<psx::render::RenderDevice>(kTestFenceBudgetMs);
        made->bringUp();
        tallow::platform::set_user_data_directory({});
        return made;
    }
};

TEST_F(LibraryBringUp, FourFacesLoadAndAnswerToTheirFamilies) {
    copyFonts(temp_.path());
    LogCapture log;
    auto made = device(temp_.path());
    ASSERT_TRUE(made->up());
    psx::ui::RmlUiLibrary* library = made->rmlUi();
    ASSERT_NE(library, nullptr);
    EXPECT_TRUE(library->initialised());
    EXPECT_EQ(library->fontsLoaded(), 4);
    EXPECT_TRUE(log.contains("assets: 4 of 4 found in " + (temp_.path() / "assets/rml").string())) << log.snapshot().size();

    // The faces answer to the families the documents ask for, with the weights the files say.
    FT_Library freetype = nullptr;
    ASSERT_EQ(FT_Init_FreeType(&freetype), 0);
    struct Face {
        const char* file;
        const char* family;
        bool bold;
    };
    for (const Face& face : {Face{"FiraSans-Regular.ttf", "Fira Sans", false}, Face{"FiraSans-Bold.ttf", "Fira Sans", true},
                             Face{"FiraSansCondensed-Bold.ttf", "Fira Sans Condensed", true},
                             Face{"promptfont.ttf", "promptfont", false}}) {
        SCOPED_TRACE(face.file);
        FT_Face ft = nullptr;
        const std::string path = (temp_.path() / "assets/rml" / face.file).string();
        ASSERT_EQ(FT_New_Face(freetype, path.c_str(), 0, &ft), 0);
        EXPECT_STREQ(ft->family_name, face.family);
        EXPECT_EQ((ft->style_flags & FT_STYLE_FLAG_BOLD) != 0, face.bold);
        FT_Done_Face(ft);
    }

    // Every glyph the host input's glyph set can hand out, in every family and make, has a glyph in the
    // prompt face.
    FT_Face prompt = nullptr;
    ASSERT_EQ(FT_New_Face(freetype, (temp_.path() / "assets/rml/promptfont.ttf").c_str(), 0, &prompt), 0);
    psx::input::GlyphSet glyphs;
    int asked = 0;
    for (int type : {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}) {
        if (type < 0)
            glyphs.noteKeyboard();
        else
            glyphs.noteGamepad(type);
        for (int bit = 0; bit < 16; ++bit) {
            const auto glyph = glyphs.glyph(static_cast<std::uint16_t>(1u << bit));
            if (!glyph) continue;
            ++asked;
            EXPECT_NE(FT_Get_Char_Index(prompt, *glyph), 0u) << "U+" << std::hex << std::uint32_t(*glyph) << " type " << type;
        }
    }
    EXPECT_GT(asked, 150);
    FT_Done_Face(prompt);
    FT_Done_FreeType(freetype);
}

TEST_F(LibraryBringUp, AFaceTheEngineRefusesLeavesTheOthers) {
    copyFonts(temp_.path());
    const auto bad = temp_.path() / "assets/rml/FiraSans-Bold.ttf";
    std::ofstream(bad, std::ios::trunc) << "not a font at all";
    LogCapture log;
    auto made = device(temp_.path());
    ASSERT_NE(made->rmlUi(), nullptr);
    EXPECT_EQ(made->rmlUi()->fontsLoaded(), 3);
    EXPECT_EQ(log.count("font present but rejected by the font engine: " + bad.string()), 1u);
}

TEST_F(LibraryBringUp, EachGameGetsTheNextContextName) {
    copyFonts(temp_.path());
    auto made = device(temp_.path());
    psx::ui::RmlUiLibrary* library = made->rmlUi();
    ASSERT_NE(library, nullptr);
    MenuRuntime runtime;
    auto first = makeMenuGame(runtime);
    auto second = makeMenuGame(runtime);
    first->overlay.init(*library, {32, 24});
    second->overlay.init(*library, {32, 24});
    ASSERT_NE(first->overlay.context(), nullptr);
    ASSERT_NE(second->overlay.context(), nullptr);
    EXPECT_EQ(first->overlay.context()->GetName(), "zentrix_menu#1");
    EXPECT_EQ(second->overlay.context()->GetName(), "zentrix_menu#2");
    EXPECT_EQ(first->overlay.game(), first.get());
    // A Game whose overlay is up and goes first removes its context.
    first.reset();
    EXPECT_EQ(Rml::GetContext("zentrix_menu#1"), nullptr);
    EXPECT_NE(Rml::GetContext("zentrix_menu#2"), nullptr);
    second.reset();
}

// A Game whose overlay outlives the render device (whose library shut the layer down and its contexts
// with it) lets the overlay go without reaching into the context the layer already destroyed.
TEST_F(LibraryBringUp, AnOverlayThatOutlivesTheLayerLeavesItsContextAlone) {
    copyFonts(temp_.path());
    auto made = device(temp_.path());
    ASSERT_NE(made->rmlUi(), nullptr);
    MenuRuntime runtime;
    auto game = makeMenuGame(runtime);
    game->overlay.init(*made->rmlUi(), {32, 24});
    ASSERT_TRUE(game->overlay.up());
    made.reset();
    EXPECT_EQ(Rml::GetContext("zentrix_menu#1"), nullptr);
    game->overlay.shutdown();
    EXPECT_FALSE(game->overlay.up());
    EXPECT_EQ(game->overlay.context(), nullptr);
    EXPECT_EQ(game->overlay.library(), nullptr);
    game.reset();
}

} // namespace
} // namespace zentrix::test
