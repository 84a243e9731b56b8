#include "psx/debug/image_write.h"

#include "tallow/log.h"
#include "tallow/platform.h"

#include <zlib.h>

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace psx::debug {
namespace {

constexpr std::array<std::uint8_t, 8> kSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

void putU32(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v >> 24));
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

void putU16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

void putChunk(std::string& out, const char (&type)[5], std::string_view data) {
    putU32(out, static_cast<std::uint32_t>(data.size()));
    std::size_t start = out.size();
    out.append(type, 4);
    out.append(data);
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(out.data() + start), static_cast<uInt>(out.size() - start));
    putU32(out, static_cast<std::uint32_t>(crc));
}

// One frame as PNG image data: each row prefixed with filter "none", deflated. Fast compression: the
// clip is written while the game waits.
bool deflateFrame(const std::uint8_t* rgba, int width, int height, std::string& out) {
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    std::string raw;
    raw.reserve((row + 1) * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
        raw.push_back('\0');
        raw.append(reinterpret_cast<const char*>(rgba + row * static_cast<std::size_t>(y)), row);
    }
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    out.resize(size);
    int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                       static_cast<uLong>(raw.size()), Z_BEST_SPEED);
    if (rc != Z_OK) return false;
    out.resize(size);
    return true;
}

} // namespace

bool writeAnimationRgba(const char* path, std::span<const std::uint8_t> rgba, int width, int height,
                        std::span<const std::uint16_t> delaysMs) {
    const std::uint64_t frames = delaysMs.size();
    const bool sized = width > 0 && height > 0;
    const std::uint64_t frameBytes = sized ? std::uint64_t(width) * std::uint64_t(height) * 4 : 0;
    // PNG chunks hold at most 2^31 - 1 bytes; a frame's row data must fit one before compression too.
    const bool fits = sized && frameBytes + std::uint64_t(height) <= 0x7FFFFFFFull;
    if (!path || !*path || !sized || frames == 0 || !fits || rgba.size() != frames * frameBytes) {
        tallow::error("image_write", "refusing to write clip {}: {}x{}, {} frame(s)", path ? path : "(null)",
                      width, height, frames);
        return false;
    }

    std::filesystem::path target(path);
    if (target.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(target.parent_path(), ec);
        if (ec) {
            tallow::error("image_write", "could not create the directory of {}: {}", path, ec.message());
            return false;
        }
    }

    std::string png(kSignature.begin(), kSignature.end());
    std::string data;
    putU32(data, static_cast<std::uint32_t>(width));
    putU32(data, static_cast<std::uint32_t>(height));
    data += std::string_view("\x08\x06\x00\x00\x00", 5); // 8 bits, RGBA, deflate, no filter choice, no interlace
    putChunk(png, "IHDR", data);
    data.clear();
    putU32(data, static_cast<std::uint32_t>(frames));
    putU32(data, 0); // loop forever
    putChunk(png, "acTL", data);

    std::uint32_t sequence = 0;
    std::string deflated;
    for (std::uint64_t i = 0; i < frames; ++i) {
        data.clear();
        putU32(data, sequence++);
        putU32(data, static_cast<std::uint32_t>(width));
        putU32(data, static_cast<std::uint32_t>(height));
        putU32(data, 0);
        putU32(data, 0);
        putU16(data, delaysMs[i]);
        putU16(data, 1000);
        data.push_back('\0'); // dispose: none
        data.push_back('\0'); // blend: source, so transparent bars stay transparent
        putChunk(png, "fcTL", data);
        if (!deflateFrame(rgba.data() + i * frameBytes, width, height, deflated)) {
            tallow::error("image_write", "could not compress frame {} of clip {}", i, path);
            return false;
        }
        if (i == 0) {
            putChunk(png, "IDAT", deflated);
        } else {
            data.clear();
            putU32(data, sequence++);
            data += deflated;
            putChunk(png, "fdAT", data);
        }
    }
    putChunk(png, "IEND", {});

    std::string error;
    if (!tallow::platform::write_file_atomically(target, png, error)) {
        tallow::error("image_write", "could not write clip {}: {}", path, error);
        return false;
    }
    tallow::info("image_write", "wrote clip {}: {} frame(s) of {}x{}, {} bytes", path, frames, width, height,
                 png.size());
    return true;
}

bool writeImageRgb24(const char* path, std::span<const std::uint8_t> rgb, int width, int height,
                     std::string& reason) {
    if (!path || !*path || width <= 0 || height <= 0 ||
        rgb.size() != std::uint64_t(width) * std::uint64_t(height) * 3) {
        reason = "refused: " + std::to_string(width) + "x" + std::to_string(height) + " picture of " +
                 std::to_string(rgb.size()) + " bytes";
        return false;
    }
    std::string ppm = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    ppm.append(reinterpret_cast<const char*>(rgb.data()), rgb.size());
    return tallow::platform::write_file_atomically(std::filesystem::path(path), ppm, reason);
}

} // namespace psx::debug
