/*
 * Wrappers that take the place of SDL calls and consult one shared SdlInjection before deciding
 * what to do. A test arms flags on that object, the renderer's SDL call lands in a wrapper, and
 * the wrapper either plays out the injected result or passes the call to its __real_ counterpart.
 * Refusals set SDL's error text before returning, so the renderer reads it as it would after a
 * genuine failure. Counters and captured values travel back to the test through the same object,
 * and what is armed stays armed until the test clears it.
 */
#include "sdl_injection.h"

#include "psx/platform/forked_child_guard.h"
#include "psx/platform/watchdog.h"

namespace zentrix::test {

SdlInjection& SdlInjection::get() {
    // Built on first use and kept for the whole program. reset() assigns over this same object, so
    // a reference taken earlier stays valid and sees the defaults.
    static SdlInjection injection;
    return injection;
}

SDL_GPUFence* fakeFenceHandle() {
    // Only the address matters: it is non-null, matches no other object and is compared, not read
    // through.
    static int token;
    return reinterpret_cast<SDL_GPUFence*>(&token);
}

SDL_GPUCommandBuffer* fakeCommandHandle() {
    static int token;
    return reinterpret_cast<SDL_GPUCommandBuffer*>(&token);
}

} // namespace zentrix::test

using zentrix::test::SdlInjection;

extern "C" {

// The linker resolves these to SDL when the program links with --wrap for the name. The message
// box has no such declaration because its wrapper does not call through.
bool __real_SDL_SubmitGPUCommandBuffer(SDL_GPUCommandBuffer* cmd);
SDL_GPUFence* __real_SDL_SubmitGPUCommandBufferAndAcquireFence(SDL_GPUCommandBuffer* cmd);
bool __real_SDL_QueryGPUFence(SDL_GPUDevice* device, SDL_GPUFence* fence);
void __real_SDL_ReleaseGPUFence(SDL_GPUDevice* device, SDL_GPUFence* fence);
Uint64 __real_SDL_GetTicks(void);
void __real_SDL_Delay(Uint32 ms);
void __real_SDL_UnmapGPUTransferBuffer(SDL_GPUDevice* device, SDL_GPUTransferBuffer* buffer);
SDL_GPUTexture* __real_SDL_CreateGPUTexture(SDL_GPUDevice* device, const SDL_GPUTextureCreateInfo* info);
bool __real_SDL_SetWindowFullscreen(SDL_Window* window, bool fullscreen);
bool __real_SDL_AcquireGPUSwapchainTexture(SDL_GPUCommandBuffer* cmd, SDL_Window* window,
                                           SDL_GPUTexture** texture, Uint32* width, Uint32* height);
bool __real_SDL_ClaimWindowForGPUDevice(SDL_GPUDevice* device, SDL_Window* window);
bool __real_SDL_GetWindowSizeInPixels(SDL_Window* window, int* w, int* h);
bool __real_SDL_WindowSupportsGPUPresentMode(SDL_GPUDevice* device, SDL_Window* window, SDL_GPUPresentMode mode);
bool __real_SDL_SetGPUSwapchainParameters(SDL_GPUDevice* device, SDL_Window* window,
                                          SDL_GPUSwapchainComposition composition, SDL_GPUPresentMode mode);

bool __wrap_SDL_SubmitGPUCommandBuffer(SDL_GPUCommandBuffer* cmd) {
    auto& in = SdlInjection::get();
    if (in.failSubmit) {
        // A real command buffer is still given back to SDL, so nothing is left acquired.
        if (cmd && cmd != zentrix::test::fakeCommandHandle()) SDL_CancelGPUCommandBuffer(cmd);
        // Set after the cancel, so an error raised by cancelling cannot replace the injected text.
        // The "%s" keeps a percent sign in that text from being read as a format.
        SDL_SetError("%s", in.submitError.c_str());
        return false;
    }
    return __real_SDL_SubmitGPUCommandBuffer(cmd);
}

SDL_GPUFence* __wrap_SDL_SubmitGPUCommandBufferAndAcquireFence(SDL_GPUCommandBuffer* cmd) {
    auto& in = SdlInjection::get();
    if (in.failAcquireFence) {
        if (cmd && cmd != zentrix::test::fakeCommandHandle()) SDL_CancelGPUCommandBuffer(cmd);
        SDL_SetError("%s", in.submitError.c_str());
        return nullptr;
    }
    // The failure above wins when both flags are set. Here cmd is neither submitted nor cancelled,
    // so this mode belongs with fakeCommandHandle(); a real buffer would stay acquired.
    if (in.fakeFence) return zentrix::test::fakeFenceHandle();
    return __real_SDL_SubmitGPUCommandBufferAndAcquireFence(cmd);
}

bool __wrap_SDL_QueryGPUFence(SDL_GPUDevice* device, SDL_GPUFence* fence) {
    auto& in = SdlInjection::get();
    // The clock alone decides, even for a real fence. With signalAt 30 and delays of 10 from 0,
    // the answers are false at 0, 10 and 20, then true at 30.
    if (in.fakeClock) return in.now >= in.signalAt;
    return __real_SDL_QueryGPUFence(device, fence);
}

void __wrap_SDL_ReleaseGPUFence(SDL_GPUDevice* device, SDL_GPUFence* fence) {
    // Recognised by address and not by the flag, so a fake fence released after reset() still
    // stays away from SDL.
    if (fence == zentrix::test::fakeFenceHandle()) return;
    __real_SDL_ReleaseGPUFence(device, fence);
}

Uint64 __wrap_SDL_GetTicks(void) {
    auto& in = SdlInjection::get();
    return in.fakeClock ? in.now : __real_SDL_GetTicks();
}

void __wrap_SDL_Delay(Uint32 ms) {
    auto& in = SdlInjection::get();
    if (in.fakeClock) {
        // The wrappers move the fake clock only here, so a loop that polls without a delay sees no
        // time pass.
        in.now += ms;
        return;
    }
    __real_SDL_Delay(ms);
}

void __wrap_SDL_UnmapGPUTransferBuffer(SDL_GPUDevice* device, SDL_GPUTransferBuffer* buffer) {
    ++SdlInjection::get().unmapCalls;
    __real_SDL_UnmapGPUTransferBuffer(device, buffer);
}

SDL_GPUTexture* __wrap_SDL_CreateGPUTexture(SDL_GPUDevice* device, const SDL_GPUTextureCreateInfo* info) {
    // A 0x0 request counts once, and the request still goes on to SDL.
    if (info && (info->width == 0 || info->height == 0)) ++SdlInjection::get().zeroSidedTextures;
    return __real_SDL_CreateGPUTexture(device, info);
}

bool __wrap_SDL_SetWindowFullscreen(SDL_Window* window, bool fullscreen) {
    auto& in = SdlInjection::get();
    // Counted before the refusal, so a refused request counts as well.
    ++in.fullscreenCalls;
    if (in.refuseFullscreen) {
        SDL_SetError("%s", in.fullscreenError.c_str());
        return false;
    }
    return __real_SDL_SetWindowFullscreen(window, fullscreen);
}

bool __wrap_SDL_AcquireGPUSwapchainTexture(SDL_GPUCommandBuffer* cmd, SDL_Window* window, SDL_GPUTexture** texture,
                                           Uint32* width, Uint32* height) {
    if (SdlInjection::get().noSwapchainImage) {
        // Success with a null texture: the caller has to test the texture and not just the result.
        // Width and height are left untouched.
        if (texture) *texture = nullptr;
        return true;
    }
    return __real_SDL_AcquireGPUSwapchainTexture(cmd, window, texture, width, height);
}

bool __wrap_SDL_GetWindowSizeInPixels(SDL_Window* window, int* w, int* h) {
    if (SdlInjection::get().emptyWindow) {
        if (w) *w = 0;
        if (h) *h = 0;
        return true;
    }
    return __real_SDL_GetWindowSizeInPixels(window, w, h);
}

bool __wrap_SDL_ClaimWindowForGPUDevice(SDL_GPUDevice* device, SDL_Window* window) {
    auto& in = SdlInjection::get();
    if (in.failClaim) {
        SDL_SetError("%s", in.claimError.c_str());
        return false;
    }
    return __real_SDL_ClaimWindowForGPUDevice(device, window);
}

bool __wrap_SDL_WindowSupportsGPUPresentMode(SDL_GPUDevice* device, SDL_Window* window, SDL_GPUPresentMode mode) {
    auto& in = SdlInjection::get();
    if (!in.fakePresentModes) return __real_SDL_WindowSupportsGPUPresentMode(device, window, mode);
    switch (mode) {
    case SDL_GPU_PRESENTMODE_MAILBOX:
        return in.mailboxSupported;
    case SDL_GPU_PRESENTMODE_IMMEDIATE:
        return in.immediateSupported;
    case SDL_GPU_PRESENTMODE_VSYNC:
        return true;
    }
    return false;
}

bool __wrap_SDL_SetGPUSwapchainParameters(SDL_GPUDevice* device, SDL_Window* window,
                                          SDL_GPUSwapchainComposition composition, SDL_GPUPresentMode mode) {
    auto& in = SdlInjection::get();
    if (!in.fakePresentModes) return __real_SDL_SetGPUSwapchainParameters(device, window, composition, mode);
    // Kept before the refusal, so a test can read which mode was asked for even when the call
    // fails.
    in.requestedPresentMode = static_cast<int>(mode);
    if (in.refuseSwapchainParameters) {
        SDL_SetError("%s", in.swapchainError.c_str());
        return false;
    }
    // The driver need not offer the mode the test pretends it does; the default one it always offers.
    return __real_SDL_SetGPUSwapchainParameters(device, window, composition, SDL_GPU_PRESENTMODE_VSYNC);
}

// A real box would wait for someone to close it.
bool __wrap_SDL_ShowSimpleMessageBox(SDL_MessageBoxFlags, const char* title, const char* message,
                                     SDL_Window*) {
    auto& in = SdlInjection::get();
    ++in.messageBoxes;
    // A std::string must not be built from a null pointer, so null becomes empty text.
    in.messageBoxTitle = title ? title : "";
    in.messageBoxText = message ? message : "";
    // Sampled inside the call because the caller holds these states only while the box is open;
    // afterwards there would be nothing to see.
    in.messageBoxWatchdogSuspended = psx::platform::Watchdog::suspended();
    in.messageBoxChildGuarded = psx::platform::ForkedChildGuard::active();
    return true;
}

} // extern "C"
