#pragma once
// The present clip: the last 60 presented pictures, kept on the GPU fitted into 640x360 with the
// moment each was made, written out on request as an animated PNG whose delays reproduce the real
// pacing (a bug report's "motion.png"). Recording is one scaled blit per present and no readback; only
// writing reads back. A member of the render state; main thread only.
#include "psx/present/pixel_size.h"

#include <SDL3/SDL.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace psx::render {

class RenderDevice;

class PresentClip {
public:
    static constexpr std::int32_t kFrames = 60;
    static constexpr std::int32_t kWidth = 640;
    static constexpr std::int32_t kHeight = 360;
    static constexpr std::uint32_t kFrameBytes = kWidth * kHeight * 4;
    // The delay of the newest frame, which has no successor to measure against.
    static constexpr std::uint16_t kLastDelayMs = 17;

    // Where a picture lands inside a frame: fitted into 640x360 keeping its aspect, centred.
    struct Placement {
        std::int32_t x = 0, y = 0, width = 0, height = 0;
        friend bool operator==(const Placement&, const Placement&) = default;
    };
    static Placement fit(psx::present::PixelSize size);
    // The delays (ms) of frames stamped at these steady-clock nanoseconds, oldest first: the time to the
    // next frame held to 1..1000, and 17 for the last.
    static std::vector<std::uint16_t> delays(std::span<const std::int64_t> stamps);

    PresentClip(RenderDevice& device, bool enabled);
    PresentClip(const PresentClip&) = delete;
    PresentClip& operator=(const PresentClip&) = delete;
    ~PresentClip();

    // Adds the picture to the ring on the caller's command buffer.
    void record(SDL_GPUCommandBuffer* cmd, SDL_GPUTexture* image, psx::present::PixelSize size);
    // Writes the frames held, oldest first; false when none are held or the readback or file failed.
    bool write(const char* path);

    bool enabled() const { return enabled_; }
    std::int32_t count() const { return count_; }
    std::int32_t next() const { return next_; }

private:
    bool makeFrames();

    RenderDevice& device_;
    bool enabled_;
    SDL_GPUTexture* frames_ = nullptr;
    std::int32_t next_ = 0;
    std::array<std::int64_t, kFrames> stamps_{};
    std::int32_t count_ = 0;
};

} // namespace psx::render
