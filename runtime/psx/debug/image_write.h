#pragma once
// Image files the developer tools write: an animated PNG of RGBA frames (the present clip a bug report
// attaches). The writer checks its inputs, makes the parent directories and replaces the file atomically;
// every failure is one error on channel "image_write", and the "wrote" line appears only for a file that
// is really on disk. Main thread only (it blocks while it compresses and writes).
#include <cstdint>
#include <span>
#include <string>

namespace psx::debug {

// One frame per delay (milliseconds), each of width × height RGBA bytes, oldest first; the animation
// loops forever. Refuses a null or empty path, a non-positive size, no delays, or bytes that are not
// exactly frames × width × height × 4.
bool writeAnimationRgba(const char* path, std::span<const std::uint8_t> rgba, int width, int height,
                        std::span<const std::uint16_t> delaysMs);

// A binary PPM of width × height RGB bytes, replaced atomically. Logs nothing: on failure (refused
// input, a short write, a failed flush, close or rename) it answers false with the reason, no partial
// file is left, and the caller says what could not be written.
bool writeImageRgb24(const char* path, std::span<const std::uint8_t> rgb, int width, int height,
                     std::string& reason);

} // namespace psx::debug
