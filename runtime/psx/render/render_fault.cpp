// Submission through the render device and its fault latch: the first GPU failure (or a draw list
// that never ends) turns the renderer off for the rest of the process; a failed submission also leaves
// a marker in the runtime's per-user directory, so that the next run can say what happened.
#include "psx/render/render_device.h"

#include "tallow/log.h"
#include "tallow/platform.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>

namespace psx::render {
namespace {

// The log channel shared by the messages in this file.
constexpr const char* kRenderFaultChannel = "render";
constexpr const char* kMarkerName = "gpu_fault";
// The next run's report quotes at most this many bytes of the marker; a longer one is cut in the
// log line, not on disk.
constexpr std::size_t kMarkerReportBytes = 511;

// The marker's path, creating the runtime's per-user directory when missing; none without one.
std::optional<std::filesystem::path> markerPath() {
    const auto directory = tallow::platform::user_data_directory("zentrix");
    if (!directory) return std::nullopt;
    std::string error;
    if (!tallow::platform::ensure_user_data_directory(*directory, error)) {
        tallow::warn(kRenderFaultChannel, "cannot create {}: {}", directory->string(), error);
        return std::nullopt;
    }
    // The directory exists by now, but the marker itself may not, so a reader has to cope with a
    // failed open.
    return *directory / kMarkerName;
}

} // namespace

const char* faultCauseName(FaultCause cause) {
    switch (cause) {
    case FaultCause::Gpu:
        return "GPU fault";
    case FaultCause::DrawListCycle:
        return "draw-list cycle";
    }
    // Reached only by a value outside the enumeration, since both causes return above.
    return "?";
}

const char* faultCauseSentence(FaultCause cause) {
    switch (cause) {
    case FaultCause::Gpu:
        return "The graphics device failed and the game cannot draw any more, so it will close.";
    case FaultCause::DrawListCycle:
        return "The game asked to draw a list that never ends, which hangs a PlayStation, so it will close.";
    }
    return "?";
}

bool RenderDevice::submit(SDL_GPUCommandBuffer* cmd, const char* label) {
    // A missing command buffer is a plain refusal: nothing is latched and no marker is written.
    if (!cmd) return false;
    if (SDL_SubmitGPUCommandBuffer(cmd)) return true;
    // Copied at once, because later SDL calls on this thread may replace the error text.
    const std::string detail = SDL_GetError();
    latchFault(FaultCause::Gpu, label, detail);
    persistFault(label, detail.c_str());
    return false;
}

// Polls the fence about once a millisecond instead of blocking on it, so a GPU that never finishes
// costs the caller at most the budget and then becomes a latched fault.
bool RenderDevice::submitAndWait(SDL_GPUCommandBuffer* cmd, const char* label) {
    if (!cmd) return false;
    std::string detail;
    if (SDL_GPUFence* fence = SDL_SubmitGPUCommandBufferAndAcquireFence(cmd)) {
        const Uint64 start = SDL_GetTicks();
        for (;;) {
            // The fence is asked before the clock, so work that finished during the last sleep
            // still counts as done even when the budget has just run out.
            if (SDL_QueryGPUFence(device_, fence)) {
                SDL_ReleaseGPUFence(device_, fence);
                return true;
            }
            if (SDL_GetTicks() - start >= fenceBudgetMs_) {
                // The fence belongs to this function once acquired, so both ways out of the loop
                // release it.
                SDL_ReleaseGPUFence(device_, fence);
                detail = "fence did not signal within the wall-clock budget";
                break;
            }
            SDL_Delay(1);
        }
    } else {
        detail = SDL_GetError();
    }
    latchFault(FaultCause::Gpu, label, detail);
    persistFault(label, detail.c_str());
    return false;
}

void RenderDevice::latchFault(FaultCause cause, std::string_view where, std::string_view detail) {
    // The first fault wins: later ones change neither the cause nor the text that the player is
    // shown.
    if (latched_) return;
    latched_ = true;
    cause_ = cause;
    // A failed submission labelled "present build" reads "GPU fault at present build: " followed
    // by SDL's error text.
    faultText_ = fmt::format("{} at {}: {}", faultCauseName(cause), where, detail);
    live_ = false;
    tallow::error(
        kRenderFaultChannel,
        "{}; the renderer is latched off for the rest of this process and no later capture is a picture "
        "of the game",
        faultText_);
}

// Touches no latch state, and a marker that cannot be written costs only a warning. Opening with
// "wb" replaces an older marker, so the file holds the latest recorded failure while faultText_
// keeps the first.
void RenderDevice::persistFault(const char* where, const char* detail) {
    const auto path = markerPath();
    if (!path) {
        tallow::warn(kRenderFaultChannel, "cannot record the GPU fault: no user data directory");
        return;
    }
    std::FILE* file = std::fopen(path->c_str(), "wb");
    if (!file) {
        tallow::warn(kRenderFaultChannel, "could not write the GPU-fault marker {}", path->string());
        return;
    }
    // Null strings are written as empty ones, since passing null to %s is undefined.
    std::fprintf(file, "zentrix GPU fault\nwhere: %s\ndetail: %s\n", where ? where : "",
                 detail ? detail : "");
    std::fclose(file);
    tallow::error(kRenderFaultChannel, "GPU fault recorded in {}", path->string());
}

void RenderDevice::failDevice(const char* where, const char* detail) {
    // A string_view must not be built from a null pointer, so null becomes an empty string here;
    // persistFault checks for null itself.
    latchFault(FaultCause::Gpu, where ? where : "", detail ? detail : "");
    persistFault(where, detail);
}

void RenderDevice::reportRecordedFault() {
    const auto path = markerPath();
    if (!path) return;
    std::FILE* file = std::fopen(path->c_str(), "rb");
    // No marker is the ordinary case and is passed over in silence.
    if (!file) return;
    char buffer[kMarkerReportBytes];
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, file);
    std::fclose(file);
    // Built from the byte count, because fread does not terminate the buffer.
    std::string text(buffer, got);
    // The marker's three lines are joined so that the report stays on one log line. The file is
    // left in place.
    std::replace(text.begin(), text.end(), '\n', ' ');
    tallow::warn(kRenderFaultChannel,
                 "an earlier run recorded a GPU fault in {}: {}; the kernel log names the process it hit",
                 path->string(), text);
}

void RenderDevice::reportFaultToPlayer() const {
    const std::string message = fmt::format("{}\n{}", faultCauseSentence(cause_), faultText_);
    window_.showError(title_ ? title_ : "zentrix", message);
}

} // namespace psx::render
