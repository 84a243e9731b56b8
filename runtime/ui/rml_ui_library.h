#pragma once
// The process's bring-up of the document layer, bound to the render device that creates it at the end
// of its own bring-up and destroys it first at teardown: the SDL system interface over the device's
// window, the GPU render interface, the layer's initialisation, the four fonts of the UI assets, unique
// context names and the visual debugger's toggle. What is missing of the assets the asset set says
// itself, as errors. Main thread only.
#include <SDL3/SDL.h>

#include <cstdint>
#include <memory>
#include <string>

class SystemInterface_SDL;

namespace Rml {
class Context;
}

namespace psx::render {
class RenderDevice;
}

namespace psx::ui {

class RmlRenderInterfaceGpu;

class RmlUiLibrary {
public:
    // The fonts, in loading order, by their file names in the asset directory.
    static constexpr const char* kFonts[] = {"FiraSans-Regular.ttf", "FiraSans-Bold.ttf",
                                             "FiraSansCondensed-Bold.ttf", "promptfont.ttf"};
    static constexpr int kFontCount = 4;
    static_assert(std::size(kFonts) == kFontCount);

    explicit RmlUiLibrary(psx::render::RenderDevice& device);
    RmlUiLibrary(const RmlUiLibrary&) = delete;
    RmlUiLibrary& operator=(const RmlUiLibrary&) = delete;
    // Shuts the layer down when it came up, then drops the system and render interfaces, in that order.
    ~RmlUiLibrary();

    // Shows or hides the layer's visual debugger over the context, moving it there first when it was
    // over another (it is drawn only while the overlay draws that context).
    void toggleDebugger(Rml::Context* context);
    // "base#1", "base#2", ... in the order asked, across every user of this library.
    std::string nextContextName(const char* base);

    psx::render::RenderDevice& device() const { return device_; }
    SDL_Window* window() const { return window_; }
    RmlRenderInterfaceGpu* renderInterface() const { return render_.get(); }
    bool initialised() const { return initialised_; }
    int fontsLoaded() const { return fontsLoaded_; }

private:
    psx::render::RenderDevice& device_;
    SDL_Window* window_;
    std::unique_ptr<RmlRenderInterfaceGpu> render_;
    std::unique_ptr<SystemInterface_SDL> system_;
    std::uint64_t contexts_ = 0;
    int fontsLoaded_ = 0;
    bool initialised_ = false;
    bool debuggerInitialised_ = false;
};

} // namespace psx::ui
