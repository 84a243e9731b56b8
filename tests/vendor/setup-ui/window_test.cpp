// A real window under a virtual X server: the bug-report form drawn by the setup renderer with text
// typed through the SDL adapter, read back and saved as a screenshot.
#include "rml/sdl.h"
#include "sdl_rml_renderer.h"

#include "recording_render.h"
#include "rml_documents.h"

#include <SDL3_image/SDL_image.h>
#include <gtest/gtest.h>

#include <filesystem>

// SDL's X11 video driver connects to the session bus, and the bus library keeps one block for the
// life of the process that it frees only when the process goes.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\n";
}

namespace {

TEST(SetupWindow, FormWithTypedTextInARealWindow) {
    SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "x11");
    ASSERT_TRUE(SDL_InitSubSystem(SDL_INIT_VIDEO)) << SDL_GetError();
    SDL_Window* window = SDL_CreateWindow("Report a bug", 960, 540, 0);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    SDL_Renderer* renderer = SDL_CreateRenderer(window, "software");
    ASSERT_NE(renderer, nullptr) << SDL_GetError();
    {
        setup_ui::SdlRmlRenderer render(renderer);
        SystemInterface_SDL system(window);
        Rml::SetRenderInterface(&render);
        Rml::SetSystemInterface(&system);
        ASSERT_TRUE(Rml::Initialise());
        ASSERT_TRUE(Rml::LoadFontFace(rml_test::kDejaVuSans));
        int w = 0, h = 0;
        SDL_GetWindowSizeInPixels(window, &w, &h);
        Rml::Context* context = Rml::CreateContext("form", {w, h});
        Rml::ElementDocument* document =
            context->LoadDocumentFromMemory(rml_test::formDocument("Report a bug", "DejaVu Sans", {}), "/tmp/bug-report.rml");
        ASSERT_NE(document, nullptr);
        document->Show(Rml::ModalFlag::Modal, Rml::FocusFlag::Document, Rml::ScrollFlag::Auto);
        context->Update();
        ASSERT_TRUE(document->GetElementById("summary")->Focus(false));
        EXPECT_TRUE(SDL_TextInputActive(window));
        for (const char* text : {"The bridge ", "vanished \xe2\x80\x94 again"}) {
            SDL_Event e{};
            e.type = SDL_EVENT_TEXT_INPUT;
            e.text.windowID = SDL_GetWindowID(window);
            e.text.text = text;
            RmlSDL::InputEventHandler(context, window, e);
        }
        EXPECT_EQ(dynamic_cast<Rml::ElementFormControl*>(document->GetElementById("summary"))->GetValue(),
                  "The bridge vanished \xe2\x80\x94 again");
        SDL_SetRenderDrawColor(renderer, 40, 60, 90, 255);
        SDL_RenderClear(renderer);
        context->Update();
        context->Render();
        SDL_Surface* shot = SDL_RenderReadPixels(renderer, nullptr);
        ASSERT_NE(shot, nullptr) << SDL_GetError();
        SDL_RenderPresent(renderer);
        std::filesystem::create_directories(SETUP_UI_TEST_OUTPUT);
        EXPECT_TRUE(IMG_SavePNG(shot, (std::filesystem::path(SETUP_UI_TEST_OUTPUT) / "window_form.png").c_str()));
        // The typed text is drawn inside the summary field.
        Rml::Element* summary = document->GetElementById("summary");
        const auto& run = summary->GetTextRuns().at(0);
        int inked = 0;
        for (int y = static_cast<int>(run.line_top); y < static_cast<int>(run.line_top + run.line_height); ++y)
            for (int x = static_cast<int>(run.origin.x); x < static_cast<int>(run.origin.x + run.width); ++x) {
                Uint8 r, g, b, a;
                SDL_ReadSurfacePixel(shot, x, y, &r, &g, &b, &a);
                inked += r > 0x80;
            }
        EXPECT_GT(inked, 50);
        SDL_DestroySurface(shot);
        Rml::Shutdown();
    }
    SDL_DestroyRenderer(renderer);
    SDL_DestroyWindow(window);
    // The video subsystem stays up: quitting it unloads the X libraries SDL opened, and their last
    // blocks would then be reported with no module to suppress them by.
}

} // namespace
