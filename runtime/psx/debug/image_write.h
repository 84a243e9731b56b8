#pragma once
// The small writers behind the developer captures' pictures, clips and listings: a 24-bit RGB picture
// (binary PPM for a ".ppm" path, PNG for any other), an animated PNG of a sequence of frames (the present
// clip a bug report attaches), and the text a stdio printer produces. The image writers make missing
// parent directories and log every failure themselves, at error level on channel "image_write"; they never
// throw and never end the process.
// The named file takes its new bytes only once they are whole (a reader never sees half a file, and a
// failed write leaves neither a partial file nor a temporary), with the mode a file opened "wb" has. Main
// thread only: they block while they encode and write.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace psx::debug {

// width × height RGB pixels, rows top to bottom, red, green, blue, from the first bytes of `rgb`. Written
// as a binary PPM when the path is longer than ".ppm" and ends in exactly ".ppm" (case matters), as PNG
// otherwise. A null path, null pixels, a non-positive size, or fewer bytes than width × height × 3 is
// refused and writes nothing.
bool writeImageRgb24(const char* path, std::span<const std::uint8_t> rgb, int width, int height);

// One frame per delay (milliseconds), each of width × height RGBA pixels, oldest first, written as an
// animated PNG that plays once and whose first frame is what a plain PNG reader shows. The alpha bytes
// are dropped (the file is truecolour). Refuses a null path, a non-positive size, no delays, or bytes that
// are not exactly frames × width × height × 4.
bool writeAnimationRgba(const char* path, std::span<const std::uint8_t> rgba, int width, int height,
                        std::span<const std::uint16_t> delaysMs);

// Runs `writer` on a memory stream and returns what it printed (an empty text when it printed nothing);
// nothing when no memory stream could be opened.
std::optional<std::string> captureText(const std::function<void(std::FILE*)>& writer);

} // namespace psx::debug
