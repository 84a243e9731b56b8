#pragma once
// Pictures and VRAM turned into files and words for developers and bug reports: the present shot's
// conversion and writer, a VRAM region as an image, raw VRAM words and the whole VRAM as a raw file.
// Main thread only.
#include "psx/gpu/gpu_device.h"
#include "psx/present/pixel_size.h"

#include <cstdint>
#include <span>
#include <string>

class Core;

namespace psx::render {

// A VRAM place in words.
struct VramPoint {
    std::int32_t x = 0, y = 0;
};

// Width x height pixels of four bytes to RGB (swapped back from BGRA when `bgra`), written by the image
// writer; logs the non-black share on `channel`. False when nothing was written: the writer's own error
// line on "image_write" says why, then the error line on `channel` gives the picture's non-black share.
bool writePresentShot(const char* channel, const char* path, const std::uint8_t* pixels,
                      psx::present::PixelSize size, bool bgra);
// The rectangle's 15-bit words as an image.
bool vramRegion(Core& core, const char* path, psx::gpu::VramRect rect);
// A picture read from the rectangle, written by the image writer; one line on `channel` either way.
bool writeVramPicture(const char* channel, const char* path, const psx::gpu::Rgb24Picture& picture,
                      psx::gpu::VramRect rect);
// Consecutive words of one VRAM row from the point: the row is y modulo 512 (a negative y wraps the same
// way) and the columns wrap modulo 1024 within that row.
void vramWords(Core& core, VramPoint at, std::span<std::uint16_t> out);
// All 524288 words, row after row, little-endian: 1 MiB. False, with one error line on "gpu_vram", when the
// file cannot be opened or written whole; a file not written whole is removed.
bool vramRaw(Core& core, const char* path);

// The image writer by name: PPM for a ".ppm" path, PNG otherwise; its error line on "image_write" says why
// nothing was written.
bool writePicture(const char* path, std::span<const std::uint8_t> rgb, int width, int height);

} // namespace psx::render
