/*
 * Keeps a ring of recent presented pictures in one GPU array texture and turns it into an
 * animation on request. record makes the texture on first use, blits the picture into the layer at
 * next_, stamps the same index and moves on. write walks the ring from the oldest layer, copies
 * the layers into one transfer buffer, waits for the GPU and hands the pixels to the image writer
 * with the delays worked out from the stamps. next_ and count_ together tell which layers hold a
 * picture.
 */
#include "psx/render/present_clip.h"

#include "psx/debug/image_write.h"
#include "psx/render/render_device.h"
#include "tallow/log.h"

#include <algorithm>
#include <chrono>

namespace psx::render {

// An empty size gives an all-zero placement, which also keeps the divisions below from dividing by
// zero.
PresentClip::Placement PresentClip::fit(psx::present::PixelSize size) {
    const std::int64_t w = size.width, h = size.height;
    if (w < 1 || h < 1) return {};
    std::int64_t fw, fh;
    // Compares the aspects by cross-multiplying, so no fraction is lost. 1920x800 is wider than
    // the frame and becomes 640x266 at y 47; 320x240 is narrower and becomes 480x360 at x 80.
    if (h * kWidth < w * kHeight) {
        fw = kWidth;
        fh = h * kWidth / w;
    } else {
        fh = kHeight;
        fw = w * kHeight / h;
    }
    return {static_cast<std::int32_t>((kWidth - fw) / 2), static_cast<std::int32_t>((kHeight - fh) / 2),
            static_cast<std::int32_t>(fw), static_cast<std::int32_t>(fh)};
}

std::vector<std::uint16_t> PresentClip::delays(std::span<const std::int64_t> stamps) {
    std::vector<std::uint16_t> out(stamps.size(), kLastDelayMs);
    // Writing the test as i + 1 < size keeps an empty list from wrapping below zero, and leaves
    // the last entry at its preset delay.
    for (std::size_t i = 0; i + 1 < stamps.size(); ++i) {
        const std::int64_t ms = (stamps[i + 1] - stamps[i]) / 1'000'000;
        // The division drops the part below a millisecond, so 16.68 ms becomes 16; a gap under 1
        // ms is raised to 1 and a long pause is cut to 1000.
        out[i] = static_cast<std::uint16_t>(std::clamp<std::int64_t>(ms, 1, 1000));
    }
    return out;
}

PresentClip::PresentClip(RenderDevice& device, bool enabled) : device_(device), enabled_(enabled) {}

PresentClip::~PresentClip() {
    if (frames_ && device_.handle()) device_.release(frames_);
}

bool PresentClip::makeFrames() {
    SDL_GPUTextureCreateInfo info{};
    info.type = SDL_GPU_TEXTURETYPE_2D_ARRAY;
    info.format = SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM;
    info.usage = SDL_GPU_TEXTUREUSAGE_SAMPLER | SDL_GPU_TEXTUREUSAGE_COLOR_TARGET;
    info.width = kWidth;
    info.height = kHeight;
    info.layer_count_or_depth = kFrames;
    info.num_levels = 1;
    info.sample_count = SDL_GPU_SAMPLECOUNT_1;
    // On failure frames_ stays null, so the next record tries again and logs again.
    frames_ = device_.handle() ? SDL_CreateGPUTexture(device_.handle(), &info) : nullptr;
    if (!frames_) {
        tallow::error("present_clip", "no {}-frame clip texture: {}", kFrames, SDL_GetError());
        return false;
    }
    return true;
}

void PresentClip::record(SDL_GPUCommandBuffer* cmd, SDL_GPUTexture* image, psx::present::PixelSize size) {
    // A disabled clip leaves before makeFrames, so it never takes the texture's memory.
    if (!enabled_ || !image || size.width < 1 || size.height < 1) return;
    if (!frames_ && !makeFrames()) return;
    const Placement at = fit(size);

    SDL_GPUBlitInfo blit{};
    blit.source.texture = image;
    blit.source.mip_level = 0;
    blit.source.layer_or_depth_plane = 0;
    blit.source.x = 0;
    blit.source.y = 0;
    blit.source.w = static_cast<Uint32>(size.width);
    blit.source.h = static_cast<Uint32>(size.height);
    blit.destination.texture = frames_;
    blit.destination.mip_level = 0;
    blit.destination.layer_or_depth_plane = static_cast<Uint32>(next_);
    blit.destination.x = static_cast<Uint32>(at.x);
    blit.destination.y = static_cast<Uint32>(at.y);
    blit.destination.w = static_cast<Uint32>(at.width);
    blit.destination.h = static_cast<Uint32>(at.height);
    // The bars beside a picture of another aspect are transparent black.
    blit.load_op = SDL_GPU_LOADOP_CLEAR;
    blit.clear_color = SDL_FColor{0.0f, 0.0f, 0.0f, 0.0f};
    blit.flip_mode = SDL_FLIP_NONE;
    blit.filter = SDL_GPU_FILTER_LINEAR;
    // Cycling could swap in fresh storage for the whole array and lose the other layers' pictures.
    blit.cycle = false;
    SDL_BlitGPUTexture(cmd, &blit);

    stamps_[static_cast<std::size_t>(next_)] =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    // Once 60 pictures are held, count_ stays at 60 and next_ points at the oldest, which the
    // following record overwrites.
    next_ = (next_ + 1) % kFrames;
    count_ = std::min(count_ + 1, kFrames);
}

bool PresentClip::write(const char* path) {
    if (!frames_ || count_ == 0) return false;
    // A full ring is 60 * 921600 = 55296000 bytes, well within 32 bits.
    const std::uint32_t bytes = static_cast<std::uint32_t>(count_) * kFrameBytes;
    SDL_GPUTransferBuffer* transfer = device_.makeTransferBuffer(SDL_GPU_TRANSFERBUFFERUSAGE_DOWNLOAD, bytes);
    // Adding kFrames keeps the remainder from going negative: with next_ 1 and count_ 3 the first
    // layer is 58, then 59 and 0.
    const std::int32_t first = (next_ - count_ + kFrames) % kFrames;

    SDL_GPUCommandBuffer* cmd = device_.acquire();
    SDL_GPUCopyPass* copy = SDL_BeginGPUCopyPass(cmd);
    std::vector<std::int64_t> stamps(static_cast<std::size_t>(count_));
    for (std::int32_t i = 0; i < count_; ++i) {
        const std::int32_t layer = (first + i) % kFrames;
        // The stamps are put in the same order as the frames, as delays expects neighbours in
        // time.
        stamps[static_cast<std::size_t>(i)] = stamps_[static_cast<std::size_t>(layer)];
        SDL_GPUTextureRegion region{};
        region.texture = frames_;
        region.mip_level = 0;
        region.layer = static_cast<Uint32>(layer);
        region.w = kWidth;
        region.h = kHeight;
        region.d = 1;
        SDL_GPUTextureTransferInfo destination{};
        destination.transfer_buffer = transfer;
        destination.offset = static_cast<Uint32>(i) * kFrameBytes;
        destination.pixels_per_row = kWidth;
        destination.rows_per_layer = kHeight;
        SDL_DownloadFromGPUTexture(copy, &region, &destination);
    }
    SDL_EndGPUCopyPass(copy);
    // The pixels are in the transfer buffer only once the GPU has finished, so the wait must come
    // before mapping.
    if (!device_.submitAndWait(cmd, "present clip")) {
        device_.release(transfer);
        return false;
    }
    bool written = false;
    {
        // The inner scope destroys the mapping before the transfer buffer is released.
        MappedTransfer mapped(device_.handle(), transfer);
        if (mapped) {
            const std::vector<std::uint16_t> delayList = delays(stamps);
            written = psx::debug::writeAnimationRgba(
                path, {static_cast<const std::uint8_t*>(mapped.data()), bytes}, kWidth, kHeight, delayList);
        }
    }
    device_.release(transfer);
    return written;
}

} // namespace psx::render
