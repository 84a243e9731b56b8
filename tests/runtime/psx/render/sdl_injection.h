#pragma once
// Failures a real GPU gives only rarely, injected at the SDL calls the renderer makes. The test
// programs link with --wrap for each call named here, so the renderer's own objects reach these
// wrappers; every wrapper but the message box's passes through to SDL until a test arms it. Main
// thread only.
#include <SDL3/SDL.h>

#include <cstdint>
#include <limits>
#include <string>

namespace zentrix::test {

struct SdlInjection {
    // Submissions: fail with this SDL error text when set.
    bool failSubmit = false;
    bool failAcquireFence = false;
    std::string submitError = "injected submission failure";
    // Hands out a fence that is not SDL's, for waits tested without a device; its release is dropped.
    bool fakeFence = false;
    // Claiming a window for the device: fails with this SDL error text when set, as it does where the
    // Vulkan driver offers no surface for the window's video driver.
    bool failClaim = false;
    std::string claimError = "VK_EXT_headless_surface extension is not enabled in the Vulkan instance";

    // A clock of its own: SDL_GetTicks reads it and SDL_Delay advances it, so waits take no time.
    bool fakeClock = false;
    std::uint64_t now = 0;
    // With the fake clock, a queried fence reports signalled from this tick on.
    std::uint64_t signalAt = std::numeric_limits<std::uint64_t>::max();

    // Asking for full screen: refused with this SDL error text when set, leaving the window as it is.
    bool refuseFullscreen = false;
    std::string fullscreenError = "injected full-screen refusal";
    // Acquiring a swapchain image: succeeds without an image when set, as for a minimised window.
    bool noSwapchainImage = false;
    // A window's size in pixels: 0x0 when set, as a window without area reports it.
    bool emptyWindow = false;
    // Present modes: when set, the window supports exactly these (VSYNC always), and the swapchain is
    // set up in SDL's default mode whatever mode is asked for; the mode asked for is kept.
    bool fakePresentModes = false;
    bool mailboxSupported = false;
    bool immediateSupported = false;
    bool refuseSwapchainParameters = false;
    std::string swapchainError = "injected swapchain refusal";
    int requestedPresentMode = -1;

    // Calls counted or captured.
    int unmapCalls = 0;
    // Textures asked for with a side of 0: a validating device stops the program at such a request, while
    // the software driver without validation lets it pass, so the tests count them instead.
    int zeroSidedTextures = 0;
    int fullscreenCalls = 0;
    int messageBoxes = 0;
    std::string messageBoxTitle;
    std::string messageBoxText;
    // How the program stood while the box waited: the watchdog held off, a forked child guarded.
    bool messageBoxWatchdogSuspended = false;
    bool messageBoxChildGuarded = false;

    static SdlInjection& get();
    void reset() { *this = SdlInjection{}; }
};

// A fence handle that is not SDL's: its release never reaches SDL, and with the fake clock neither does
// its query.
SDL_GPUFence* fakeFenceHandle();
// A command buffer that only the injected submissions see; armed failures never hand it to SDL.
SDL_GPUCommandBuffer* fakeCommandHandle();

} // namespace zentrix::test
