#pragma once
// The SDL window the GPU device presents into, shown or hidden, with its present mode, its full-screen
// state and the refresh period of the display that holds it. A hidden window still gives the device a
// swapchain to claim and a size to render at. Owned by the render device; main thread only (SDL runs
// the display watch while the main thread pumps events, and the watch writes only the refresh period).
#include "psx/present/pixel_size.h"

#include <SDL3/SDL.h>

#include <string>

namespace psx::render {

class RenderWindow {
public:
    RenderWindow() = default;
    RenderWindow(const RenderWindow&) = delete;
    RenderWindow& operator=(const RenderWindow&) = delete;

    // Makes the window; `sizeGiven` says the size was set explicitly and is taken in pixels.
    // A refusal ends the process with status 2.
    void create(bool shown, const char* title, psx::present::PixelSize size, bool sizeGiven);
    // Claims the window for the device, picks the present mode and records and returns the swapchain
    // format. A refused claim ends the process with status 2.
    SDL_GPUTextureFormat claim(SDL_GPUDevice* device);
    psx::present::PixelSize pixelSize() const;
    void readRefreshPeriod();
    // SDL event watch: re-reads the refresh period when the window moves to another display or a
    // display's mode changes. Always lets the event through.
    static bool SDLCALL watchDisplay(void* self, SDL_Event* event);
    // Asks for the full-screen setting on a shown window when it differs from the state last asked for
    // (a refusal is not asked again until the setting changes).
    void followFullscreen();
    // Logs the text on one line and, for a shown window, opens an error box with it.
    void showError(const char* title, const std::string& text) const;
    void releaseDevice(SDL_GPUDevice* device);
    void destroy();

    SDL_Window* window() const { return window_; }
    bool shown() const { return shown_; }
    double refreshPeriodMs() const { return refreshPeriodMs_; }
    SDL_GPUTextureFormat swapchainFormat() const { return swapchainFormat_; }

    // 1000 / the mode's refresh rate, or 0 without a mode or a rate.
    static double refreshPeriodOf(const SDL_DisplayMode* mode);
    // MAILBOX, else IMMEDIATE, else VSYNC.
    static SDL_GPUPresentMode choosePresentMode(bool mailbox, bool immediate);
    static const char* presentModeName(SDL_GPUPresentMode mode);
    static const char* presentModeSuffix(SDL_GPUPresentMode mode);

private:
    SDL_Window* window_ = nullptr;
    bool shown_ = false;
    bool fullscreen_ = false;
    double refreshPeriodMs_ = 0.0;
    SDL_GPUTextureFormat swapchainFormat_ = SDL_GPU_TEXTUREFORMAT_INVALID;
    bool watching_ = false;
};

} // namespace psx::render
