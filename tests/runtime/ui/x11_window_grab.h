#pragma once
// A screenshot of one window as the X server holds it: what the player sees, after the swapchain handed
// its image over, rather than a read-back of the GPU's own target. Apart from the tests' other headers
// because Xlib's macros (None, Status, True) collide with names of the project.
#include <array>
#include <cstdint>
#include <vector>

struct SDL_Window;

namespace zentrix::test {

struct WindowGrab {
    int width = 0;
    int height = 0;
    std::vector<std::array<std::uint8_t, 4>> pixels; // RGBA rows, alpha 255; empty when the grab failed
};

// The window's pixels through a connection of its own to the X server SDL's window lives on.
WindowGrab grabX11Window(SDL_Window* window);

} // namespace zentrix::test
