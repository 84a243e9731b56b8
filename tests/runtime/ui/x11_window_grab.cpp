/*
 * Copies a window's on-screen pixels out of the X server over a short-lived Xlib connection,
 * turning each one into RGBA bytes through the colour masks the fetched image carries.
 */
#include "x11_window_grab.h"

#include <SDL3/SDL.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <bit>

namespace zentrix::test {
namespace {

// Moves the masked field down to bit 0 and scales it so a full field gives 255: with mask 0xF800,
// a field of 16 out of 31 becomes 16 * 255 / 31 = 131.
std::uint8_t channel(unsigned long pixel, unsigned long mask) {
    // An empty mask would make the shift as wide as the type and the divisor zero.
    if (mask == 0) return 0;
    const unsigned long value = (pixel & mask) >> std::countr_zero(mask);
    const unsigned long top = mask >> std::countr_zero(mask);
    return std::uint8_t(value * 255 / top);
}

} // namespace

WindowGrab grabX11Window(SDL_Window* window) {
    WindowGrab grab;
    const SDL_PropertiesID props = SDL_GetWindowProperties(window);
    const auto id = ::Window(SDL_GetNumberProperty(props, SDL_PROP_WINDOW_X11_WINDOW_NUMBER, 0));
    // The property falls back to 0 when SDL's window is not an X11 one; the grab stays empty.
    if (id == 0) return grab;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return grab;
    XWindowAttributes attributes{};
    // XGetImage on an unmapped window raises BadMatch, which Xlib's default handler answers by
    // ending the process.
    if (XGetWindowAttributes(display, id, &attributes) && attributes.map_state == IsViewable) {
        XImage* image = XGetImage(display, id, 0, 0, unsigned(attributes.width), unsigned(attributes.height),
                                  AllPlanes, ZPixmap);
        if (image) {
            grab.width = attributes.width;
            grab.height = attributes.height;
            grab.pixels.reserve(std::size_t(grab.width) * std::size_t(grab.height));
            for (int y = 0; y < grab.height; ++y)
                for (int x = 0; x < grab.width; ++x) {
                    const unsigned long p = XGetPixel(image, x, y);
                    grab.pixels.push_back({channel(p, image->red_mask), channel(p, image->green_mask),
                                           channel(p, image->blue_mask), 255});
                }
            XDestroyImage(image);
        }
    }
    XCloseDisplay(display);
    return grab;
}

} // namespace zentrix::test
