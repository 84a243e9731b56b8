/*
 * Turns pixels and VRAM words into image files, raw files or plain arrays. The two picture writers
 * both go through writePicture and add their own log line on the channel they are given;
 * vramRegion is writeVramPicture fed from the GPU device. vramWords and vramRaw skip the image
 * writer and read the words directly, taking VRAM as rows of 1024 words.
 */
#include "psx/render/readback.h"

#include "psx/core/core.h"
#include "psx/debug/image_write.h"
#include "psx/platform/scratch_path.h"
#include "tallow/log.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace psx::render {

bool writePicture(const char* path, std::span<const std::uint8_t> rgb, int width, int height) {
    // The writer says why on its own channel (a refused path, a full disk); the capture adds its line.
    return psx::debug::writeImageRgb24(path, rgb, width, height);
}

bool writePresentShot(const char* channel, const char* path, const std::uint8_t* pixels,
                      psx::present::PixelSize size, bool bgra) {
    // A negative side is an empty picture: converted as it is, it would ask for an allocation without end.
    const std::size_t total = size.width > 0 && size.height > 0 ? std::size_t(size.width) * std::size_t(size.height) : 0;
    // Three bytes per pixel: the fourth source byte is dropped.
    std::vector<std::uint8_t> rgb(total * 3);
    std::size_t nonBlack = 0;
    for (std::size_t i = 0; i < total; ++i) {
        const std::uint8_t* p = pixels + i * 4;
        rgb[i * 3 + 0] = bgra ? p[2] : p[0];
        rgb[i * 3 + 1] = p[1];
        rgb[i * 3 + 2] = bgra ? p[0] : p[2];
        // Black means all three colour bytes are zero, so the test gives the same count for either
        // channel order, and the fourth byte has no say.
        if (p[0] || p[1] || p[2]) ++nonBlack;
    }
    // An empty picture counts as 0% rather than dividing by zero.
    const double percent = total ? double(nonBlack) * 100.0 / double(total) : 0.0;
    if (writePicture(path, rgb, size.width, size.height)) {
        tallow::info(channel, "wrote {} ({}x{}) non-black {}/{} ({:.2f}%)", path, size.width, size.height, nonBlack,
                     total, percent);
        return true;
    }
    tallow::error(channel, "nothing captured for {}; the picture was {:.2f}% non-black", path, percent);
    return false;
}

bool vramRegion(Core& core, const char* path, psx::gpu::VramRect rect) {
    return writeVramPicture("gpu_vram", path, core.gpuDevice().picture(rect, false), rect);
}

bool writeVramPicture(const char* channel, const char* path, const psx::gpu::Rgb24Picture& picture,
                      psx::gpu::VramRect rect) {
    // An empty picture never reaches the writer and is reported as nothing captured.
    if (picture.width > 0 && picture.height > 0 && writePicture(path, picture.pixels, picture.width, picture.height)) {
        tallow::info(channel, "wrote {} ({}x{} @ {},{})", path, picture.width, picture.height, rect.x, rect.y);
        return true;
    }
    tallow::error(channel, "nothing captured for {}", path);
    return false;
}

void vramWords(Core& core, VramPoint at, std::span<std::uint16_t> out) {
    const std::span<const std::uint16_t> vram = core.gpuDevice().vram();
    // The remainder of a negative number is negative in C++, so 512 is added and the remainder
    // taken again: y = -1 gives row 511.
    const std::size_t row = std::size_t(((at.y % 512) + 512) % 512);
    const std::int32_t x0 = ((at.x % 1024) + 1024) % 1024;
    // The wrap stays in the row: from x 1020, the word at i = 5 is column 1 of the same row. The
    // sum is 64-bit, so a long span cannot overflow it.
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = vram[row * 1024 + std::size_t((x0 + std::int64_t(i)) % 1024)];
}

bool vramRaw(Core& core, const char* path) {
    std::string why;
    std::FILE* file = psx::platform::openStreamForWriting(path, false, why);
    if (!file) {
        tallow::error("gpu_vram", "could not open {}, nothing written", path);
        return false;
    }
    const std::span<const std::uint16_t> vram = core.gpuDevice().vram();
    // The buffer starts as zeros at full size, so the file keeps its length even if the span holds
    // fewer words.
    std::vector<std::uint8_t> bytes(std::size_t(1024) * 512 * 2);
    for (std::size_t i = 0; i < bytes.size() / 2 && i < vram.size(); ++i) {
        // The bytes are split by hand, low byte first, so the file does not depend on the host's
        // byte order.
        bytes[2 * i] = static_cast<std::uint8_t>(vram[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(vram[i] >> 8);
    }
    bool wrote = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // Buffered bytes may reach the disk only at the close, so a full disk can show up here first.
    // The close runs even after a short write, and must come before the file is removed.
    if (std::fclose(file) != 0) wrote = false;
    if (!wrote) {
        // A part of the words under the name would read as a whole VRAM cut short: the file goes.
        psx::platform::removeFile(path, why);
        tallow::error("gpu_vram", "could not write {}, nothing written", path);
        return false;
    }
    tallow::info("gpu_vram", "wrote raw {} ({}x{} u16)", path, 1024, 512);
    return true;
}

} // namespace psx::render
