#pragma once
// The menu library's lifetime, bound to the render device that creates it at the end of its bring-up
// and destroys it first at teardown. So far it only binds the device's window: the menu library itself
// (documents, fonts, the overlay's GPU render interface and the SDL system interface) is not built
// yet, and nothing here draws. Main thread only.
#include <SDL3/SDL.h>

namespace psx::render {
class RenderDevice;
}

namespace psx::ui {

class RmlUiLibrary {
public:
    explicit RmlUiLibrary(psx::render::RenderDevice& device);
    RmlUiLibrary(const RmlUiLibrary&) = delete;
    RmlUiLibrary& operator=(const RmlUiLibrary&) = delete;
    ~RmlUiLibrary();

    psx::render::RenderDevice& device() const { return device_; }
    SDL_Window* window() const { return window_; }

private:
    psx::render::RenderDevice& device_;
    SDL_Window* window_;
};

} // namespace psx::ui
