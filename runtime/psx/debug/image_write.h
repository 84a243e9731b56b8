#pragma once
// The small writers behind every developer capture: a 24-bit RGB picture (binary PPM for a ".ppm" path,
// PNG for any other), an animated PNG of a sequence of frames (the present clip a bug report attaches),
// and the text a stdio printer produces. The image writers make missing parent directories, write the
// named file by replacing it (a reader never sees half a file, and a failed write leaves no partial file
// and no temporary), never throw and never end the process. Main thread only: they block while they
// encode and write.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace psx::debug {

// width × height RGB pixels, rows top to bottom, red, green, blue. Written as a binary PPM when the path
// is longer than ".ppm" and ends in exactly ".ppm" (case matters), as PNG otherwise. Every failure is one
// error on channel "image_write" and false: a null path, null pixels, a non-positive size, or a byte
// count other than width × height × 3 is refused.
bool writeImageRgb24(const char* path, std::span<const std::uint8_t> rgb, int width, int height);

// The same writer for callers that log their own line on their own channel: it logs nothing and hands
// back, on failure, the sentence the form above would have logged.
bool writeImageRgb24(const char* path, std::span<const std::uint8_t> rgb, int width, int height,
                     std::string& reason);

// One frame per delay (milliseconds), each of width × height RGBA pixels, oldest first, written as an
// animated PNG that plays once and whose first frame is what a plain PNG reader shows. The alpha bytes
// are dropped (the file is truecolour). Refuses a null or empty path, a non-positive size, no delays, or
// bytes that are not exactly frames × width × height × 4. Failures are errors on channel "image_write".
bool writeAnimationRgba(const char* path, std::span<const std::uint8_t> rgba, int width, int height,
                        std::span<const std::uint16_t> delaysMs);

// Runs `writer` on a memory stream and returns what it printed (an empty text when it printed nothing);
// nothing when no memory stream could be opened.
std::optional<std::string> captureText(const std::function<void(std::FILE*)>& writer);

} // namespace psx::debug
