/*
 * Opens an SDL window for a GPU device to present into, and keeps its full-screen state and
 * refresh period in step with the settings and the display. create() comes first, then claim(),
 * which needs the window; at the end releaseDevice() must run before destroy(), which clears the
 * window pointer it uses. In between, an event watch updates the refresh period and
 * followFullscreen() applies changed settings. A failed creation or claim goes to
 * creationFailed(), while a refused present mode, full-screen switch or error box is only logged.
 */
#include "psx/render/render_window.h"

#include "psx/config/config.h"
#include "psx/platform/forked_child_guard.h"
#include "psx/platform/watchdog.h"
#include "psx/render/render_failure.h"
#include "tallow/log.h"

#include <algorithm>

namespace psx::render {
namespace {

constexpr const char* kRenderWindowChannel = "render";

const char* onOff(bool on) {
    return on ? "on" : "off";
}

} // namespace

double RenderWindow::refreshPeriodOf(const SDL_DisplayMode* mode) {
    // The negated comparison also turns a NaN rate into 0, like the 0 SDL gives for an unknown
    // rate. 60 Hz gives about 16.67 ms.
    if (!mode || !(mode->refresh_rate > 0.0f)) return 0.0;
    return 1000.0 / static_cast<double>(mode->refresh_rate);
}

// Prefers the modes that do not hold up the caller until vblank. VSYNC needs no flag because SDL
// supports it on every claimed window.
SDL_GPUPresentMode RenderWindow::choosePresentMode(bool mailbox, bool immediate) {
    if (mailbox) return SDL_GPU_PRESENTMODE_MAILBOX;
    if (immediate) return SDL_GPU_PRESENTMODE_IMMEDIATE;
    return SDL_GPU_PRESENTMODE_VSYNC;
}

const char* RenderWindow::presentModeName(SDL_GPUPresentMode mode) {
    switch (mode) {
    case SDL_GPU_PRESENTMODE_MAILBOX:
        return "MAILBOX";
    case SDL_GPU_PRESENTMODE_IMMEDIATE:
        return "IMMEDIATE";
    case SDL_GPU_PRESENTMODE_VSYNC:
        return "VSYNC";
    }
    return "?";
}

const char* RenderWindow::presentModeSuffix(SDL_GPUPresentMode mode) {
    return mode == SDL_GPU_PRESENTMODE_VSYNC
               ? " (blocking: every present stalls the guest thread until vblank)"
               : "";
}

void RenderWindow::create(bool shown, const char* title, psx::present::PixelSize size, bool sizeGiven) {
    // An explicit size is taken in pixels, not in the display's points.
    SDL_WindowFlags flags = sizeGiven ? 0 : SDL_WINDOW_HIGH_PIXEL_DENSITY;
    const char* driver = SDL_GetCurrentVideoDriver();
    // The driver name is null when video is not initialised, so it is tested before a string_view
    // is built from it.
    const bool wayland = driver && std::string_view(driver) == "wayland";
    bool roleless = false;
    if (shown) {
        fullscreen_ = psx::config::fullscreen();
        flags |= SDL_WINDOW_RESIZABLE;
        if (fullscreen_) flags |= SDL_WINDOW_FULLSCREEN;
    } else {
        // Gamepads keep reporting to a process whose window never takes the focus.
        SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
        if (!wayland)
            flags |= SDL_WINDOW_HIDDEN;
        else
            roleless = true;
    }

    SDL_PropertiesID props = SDL_CreateProperties();
    SDL_SetStringProperty(props, SDL_PROP_WINDOW_CREATE_TITLE_STRING, title);
    SDL_SetNumberProperty(props, SDL_PROP_WINDOW_CREATE_WIDTH_NUMBER, size.width);
    SDL_SetNumberProperty(props, SDL_PROP_WINDOW_CREATE_HEIGHT_NUMBER, size.height);
    SDL_SetNumberProperty(props, SDL_PROP_WINDOW_CREATE_FLAGS_NUMBER, static_cast<Sint64>(flags));
    // Under Wayland a hidden window cannot be claimed; a surface that never gets a role is never
    // mapped, yet the device can still claim it.
    if (roleless) SDL_SetBooleanProperty(props, "SDL.window.create.wayland.surface_role_custom", true);
    window_ = SDL_CreateWindowWithProperties(props);
    // The properties are needed only for the creation call and are released before its result is
    // checked, so both outcomes free them.
    SDL_DestroyProperties(props);
    shown_ = shown;
    if (!window_) creationFailed("SDL_CreateWindow");

    // Read once here because the watch reports only later changes.
    readRefreshPeriod();
    // SDL keeps the raw pointer to this object, so destroy() must remove the watch before the
    // object goes away.
    if (!SDL_AddEventWatch(&RenderWindow::watchDisplay, this)) creationFailed("SDL_AddEventWatch");
    watching_ = true;

    const psx::present::PixelSize pixels = pixelSize();
    const char* visibility = shown ? "shown" : roleless ? "roleless, never mapped" : "hidden";
    tallow::info(kRenderWindowChannel, "window {}x{} pixels {} (video driver {})", pixels.width, pixels.height,
                 visibility, driver ? driver : "(null)");
}

SDL_GPUTextureFormat RenderWindow::claim(SDL_GPUDevice* device) {
    if (!SDL_ClaimWindowForGPUDevice(device, window_)) creationFailed("SDL_ClaimWindowForGPUDevice");
    // Support can be queried only for a window the device has already claimed, hence the order.
    SDL_GPUPresentMode mode =
        choosePresentMode(SDL_WindowSupportsGPUPresentMode(device, window_, SDL_GPU_PRESENTMODE_MAILBOX),
                          SDL_WindowSupportsGPUPresentMode(device, window_, SDL_GPU_PRESENTMODE_IMMEDIATE));
    if (!SDL_SetGPUSwapchainParameters(device, window_, SDL_GPU_SWAPCHAINCOMPOSITION_SDR, mode)) {
        tallow::warn(kRenderWindowChannel, "SDL_SetGPUSwapchainParameters({}) failed: {}", presentModeName(mode),
                     SDL_GetError());
        // The swapchain keeps SDL's default mode.
        mode = SDL_GPU_PRESENTMODE_VSYNC;
    }
    tallow::info(kRenderWindowChannel, "swapchain present mode: {}{}", presentModeName(mode), presentModeSuffix(mode));
    // Asked for after the swapchain parameters are set, since the composition decides the format.
    swapchainFormat_ = SDL_GetGPUSwapchainTextureFormat(device, window_);
    return swapchainFormat_;
}

psx::present::PixelSize RenderWindow::pixelSize() const {
    int width = 0;
    int height = 0;
    // Without a window, or when SDL refuses, the size is the default PixelSize.
    if (!window_ || !SDL_GetWindowSizeInPixels(window_, &width, &height)) return {};
    return {width, height};
}

void RenderWindow::readRefreshPeriod() {
    refreshPeriodMs_ = refreshPeriodOf(SDL_GetCurrentDisplayMode(SDL_GetDisplayForWindow(window_)));
}

bool SDLCALL RenderWindow::watchDisplay(void* self, SDL_Event* event) {
    auto* window = static_cast<RenderWindow*>(self);
    if (!window || !event || !window->window_) return true;
    // A move counts only for this window's ID. A mode change on any display is accepted, because
    // reading the period again gives the right value even if another display changed.
    if ((event->type == SDL_EVENT_WINDOW_DISPLAY_CHANGED &&
         event->window.windowID == SDL_GetWindowID(window->window_)) ||
        event->type == SDL_EVENT_DISPLAY_CURRENT_MODE_CHANGED) {
        window->readRefreshPeriod();
    }
    return true;
}

void RenderWindow::followFullscreen() {
    if (!shown_) return;
    const bool wanted = psx::config::fullscreen();
    if (wanted == fullscreen_) return;
    // Stored before asking, so that a refusal is not retried until the setting changes again.
    fullscreen_ = wanted;
    if (SDL_SetWindowFullscreen(window_, wanted)) {
        tallow::info(kRenderWindowChannel, "fullscreen {}", onOff(wanted));
    } else {
        tallow::warn(kRenderWindowChannel, "fullscreen {} refused: {}", onOff(wanted), SDL_GetError());
    }
}

void RenderWindow::showError(const char* title, const std::string& text) const {
    // Only the log gets the flattened copy; the box below shows the text with its line breaks.
    std::string line = text;
    std::replace(line.begin(), line.end(), '\n', ' ');
    tallow::error(kRenderWindowChannel, "{}: {}", title, line);
    // A hidden window gets the log line alone, so nothing waits for a click that nobody can make.
    if (!shown_) return;
    // The box waits for the player, which is no stall of the program; and the process that shows it
    // (a fork of this one on X11) must hold none of the program's sockets nor outlive it.
    psx::platform::WatchdogSuspension waiting;
    psx::platform::ForkedChildGuard child;
    if (!SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, title, text.c_str(), window_)) {
        tallow::warn(kRenderWindowChannel, "the error box could not open: {}", SDL_GetError());
    }
}

void RenderWindow::releaseDevice(SDL_GPUDevice* device) {
    // Does nothing once destroy() has cleared the window.
    if (window_) SDL_ReleaseWindowFromGPUDevice(device, window_);
}

void RenderWindow::destroy() {
    if (window_) {
        // Removed before the window is destroyed, so that events sent during the destruction do
        // not reach watchDisplay() through this object. SDL finds the watch by callback and
        // pointer together, so both must match those given in create().
        if (watching_) SDL_RemoveEventWatch(&RenderWindow::watchDisplay, this);
        watching_ = false;
        SDL_DestroyWindow(window_);
        window_ = nullptr;
    }
    // Reset even without a window, so a second call only repeats these two lines and the accessors
    // report no period and no format.
    refreshPeriodMs_ = 0.0;
    swapchainFormat_ = SDL_GPU_TEXTUREFORMAT_INVALID;
}

} // namespace psx::render
