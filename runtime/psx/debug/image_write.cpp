#include "psx/debug/image_write.h"

#include "psx/platform/scratch_path.h"
#include "tallow/format.h"
#include "tallow/log.h"

#include <SDL3/SDL.h>
#include <SDL3_image/SDL_image.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace psx::debug {
namespace {

constexpr std::array<std::uint8_t, 8> kSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// A PNG chunk holds at most 2^31 - 1 bytes.
constexpr std::uint64_t kMaxChunk = 0x7FFFFFFFull;

std::string systemError(int error) { return std::error_code(error, std::generic_category()).message(); }

const char* shown(const char* path) { return path ? path : "(null)"; }

bool parentDirsMade(const char* path, std::string& message) {
    std::string why;
    if (psx::platform::makeParentFolders(path, why)) return true;
    // A path the scratch/ rule refuses says so in the rule's own words.
    message = errno == 0 ? why
                         : tallow::format("cannot create the parent directory of {} \u2014 NOTHING written", path);
    return false;
}

// The named file is replaced, not rewritten in place, through the shared replacement (never through a link
// beneath scratch/): the bytes go to a unique temporary beside it, which is renamed over the name once it is
// whole and closed. Failing anywhere removes the temporary, so a failed capture leaves nothing behind and an
// older file of the name as it was. The rename is where the name itself is opened for writing, so its
// failure reads like a failed open of the name.
class Replacement {
public:
    explicit Replacement(const char* path) : path_(path) {}
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;
    ~Replacement() {
        if (file_) std::fclose(file_);
    }

    std::FILE* open(std::string& message) {
        std::string why;
        if (!out_.open(path_, why)) {
            // A path the scratch/ rule refuses says so in the rule's own words.
            message = errno == 0 ? why : tallow::format("fopen({}) failed: {}", path_, systemError(errno));
            return nullptr;
        }
        // The stream writes through a duplicate, so that closing it leaves the replacement's own descriptor
        // for the commit.
        const int fd = ::dup(out_.fd());
        file_ = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
        if (!file_) {
            const int err = errno;
            if (fd >= 0) ::close(fd);
            out_.abandon();
            message = tallow::format("fopen({}) failed: {}", path_, systemError(err));
        }
        return file_;
    }

    void shortWrite(std::string& message) const {
        message = tallow::format("short write to {}: {}", path_, systemError(errno ? errno : EIO));
    }

    // Closes the temporary and, when everything was written, puts it in place of the name.
    bool finish(bool written, std::string& message) {
        std::FILE* file = file_;
        file_ = nullptr;
        if (std::fclose(file) != 0) {
            if (written) message = tallow::format("fclose({}) failed: {}", path_, systemError(errno));
            out_.abandon();
            return false;
        }
        if (!written) {
            out_.abandon();
            return false;
        }
        std::string why;
        if (!out_.commit(why)) {
            message = tallow::format("fopen({}) failed: {}", path_, systemError(errno ? errno : EIO));
            return false;
        }
        return true;
    }

private:
    std::string path_;
    psx::platform::Replacement out_;
    std::FILE* file_ = nullptr;
};

bool writeBytes(const char* path, std::string_view bytes, std::string& message) {
    Replacement out(path);
    std::FILE* file = out.open(message);
    if (!file) return false;
    errno = 0;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    if (!written) out.shortWrite(message);
    return out.finish(written, message);
}

bool writePpm(const char* path, std::span<const std::uint8_t> rgb, int width, int height, std::string& message) {
    Replacement out(path);
    std::FILE* file = out.open(message);
    if (!file) return false;
    errno = 0;
    const std::size_t pixels = std::size_t(width) * std::size_t(height);
    const bool written = std::fprintf(file, "P6\n%d %d\n255\n", width, height) > 0 &&
                         std::fwrite(rgb.data(), 3, pixels, file) == pixels;
    if (!written) out.shortWrite(message);
    return out.finish(written, message);
}

// Encoded in memory over the caller's pixels (no copy of them), then written like every other capture.
bool writePng(const char* path, std::span<const std::uint8_t> rgb, int width, int height, std::string& message) {
    SDL_Surface* surface = SDL_CreateSurfaceFrom(width, height, SDL_PIXELFORMAT_RGB24,
                                                 const_cast<std::uint8_t*>(rgb.data()), width * 3);
    if (!surface) {
        message = tallow::format("SDL_CreateSurfaceFrom failed for {}: {}", path, SDL_GetError());
        return false;
    }
    std::string encoded;
    SDL_IOStream* memory = SDL_IOFromDynamicMem();
    bool saved = memory && IMG_SavePNG_IO(surface, memory, false);
    if (saved) {
        const Sint64 size = SDL_GetIOSize(memory);
        const void* data = SDL_GetPointerProperty(SDL_GetIOProperties(memory),
                                                  SDL_PROP_IOSTREAM_DYNAMIC_MEMORY_POINTER, nullptr);
        saved = size > 0 && data;
        if (saved) encoded.assign(static_cast<const char*>(data), static_cast<std::size_t>(size));
    }
    if (!saved) message = tallow::format("IMG_SavePNG({}) failed: {}", path, SDL_GetError());
    if (memory) SDL_CloseIO(memory);
    SDL_DestroySurface(surface);
    return saved && writeBytes(path, encoded, message);
}

bool isPpmPath(std::string_view path) {
    return path.size() > 4 && path.substr(path.size() - 4) == ".ppm";
}

bool writeRgb24(const char* path, std::span<const std::uint8_t> rgb, int width, int height, std::string& message) {
    if (!path || !rgb.data() || width <= 0 || height <= 0) {
        message = tallow::format("refusing to write: path={} rgb={} {}x{}", shown(path),
                                 static_cast<const void*>(rgb.data()), width, height);
        return false;
    }
    // Sizes in 64 bits: a picture whose byte count passes 32 bits must not wrap into a small one, and a
    // PNG row of 3 × width bytes must fit the surface's int pitch.
    const std::uint64_t bytes = std::uint64_t(width) * std::uint64_t(height) * 3;
    if (rgb.size() != bytes || std::uint64_t(width) * 3 > std::uint64_t(INT_MAX)) {
        message = tallow::format("refusing to write {}: {} bytes are not a {}x{} picture of 3 bytes a pixel", path,
                                 rgb.size(), width, height);
        return false;
    }
    if (!parentDirsMade(path, message)) return false;
    return isPpmPath(path) ? writePpm(path, rgb, width, height, message) : writePng(path, rgb, width, height, message);
}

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
    const std::size_t start = out.size();
    out.append(type, 4);
    out.append(data);
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(out.data() + start), static_cast<uInt>(out.size() - start));
    putU32(out, static_cast<std::uint32_t>(crc));
}

// Each row starts with filter type 1 (Sub): the first pixel as it is, every later one as its difference
// from the pixel to its left, channel by channel, modulo 256. The alpha bytes are dropped.
void filterFrame(const std::uint8_t* rgba, int width, int height, std::vector<std::uint8_t>& rows) {
    std::uint8_t* out = rows.data();
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* px = rgba + std::size_t(y) * std::size_t(width) * 4;
        *out++ = 1;
        for (int x = 0; x < width; ++x, px += 4)
            for (int c = 0; c < 3; ++c) *out++ = static_cast<std::uint8_t>(px[c] - (x ? px[c - 4] : 0));
    }
}

} // namespace

bool writeImageRgb24(const char* path, std::span<const std::uint8_t> rgb, int width, int height) {
    std::string message;
    if (writeRgb24(path, rgb, width, height, message)) return true;
    tallow::error("image_write", "{}", message);
    return false;
}

bool writeImageRgb24(const char* path, std::span<const std::uint8_t> rgb, int width, int height,
                     std::string& reason) {
    return writeRgb24(path, rgb, width, height, reason);
}

bool writeAnimationRgba(const char* path, std::span<const std::uint8_t> rgba, int width, int height,
                        std::span<const std::uint16_t> delaysMs) {
    const std::uint64_t frames = delaysMs.size();
    const bool sized = width > 0 && height > 0;
    const std::uint64_t frameBytes = sized ? std::uint64_t(width) * std::uint64_t(height) * 4 : 0;
    const std::uint64_t rowBytes = sized ? std::uint64_t(height) * (std::uint64_t(width) * 3 + 1) : 0;
    // A frame's filtered rows, and what deflate may make of them, must fit one chunk; sequence numbers
    // (two a frame) must fit 32 bits.
    const bool fits = sized && compressBound(rowBytes) + 4 <= kMaxChunk && frames < 0x7FFFFFFFull;
    if (!path || !*path || !sized || frames == 0 || !fits || rgba.size() != frames * frameBytes) {
        tallow::error("image_write", "refusing to write clip {}: {}x{}, {} frame(s)", shown(path), width, height,
                      frames);
        return false;
    }
    std::string message;
    if (!parentDirsMade(path, message)) {
        tallow::error("image_write", "{}", message);
        return false;
    }

    std::string png(kSignature.begin(), kSignature.end());
    std::string data;
    putU32(data, static_cast<std::uint32_t>(width));
    putU32(data, static_cast<std::uint32_t>(height));
    data += std::string_view("\x08\x02\x00\x00\x00", 5); // 8 bits, truecolour, deflate, adaptive, no interlace
    putChunk(png, "IHDR", data);
    data.clear();
    putU32(data, static_cast<std::uint32_t>(frames));
    putU32(data, 1); // plays once
    putChunk(png, "acTL", data);

    std::vector<std::uint8_t> rows(rowBytes);
    std::vector<std::uint8_t> deflated(compressBound(rowBytes));
    std::uint32_t sequence = 0;
    for (std::uint64_t i = 0; i < frames; ++i) {
        filterFrame(rgba.data() + i * frameBytes, width, height, rows);
        uLongf size = deflated.size();
        if (compress2(deflated.data(), &size, rows.data(), rows.size(), Z_BEST_SPEED) != Z_OK) {
            tallow::error("image_write", "deflate failed on frame {} of {}", i, path);
            return false;
        }
        const std::string_view compressed(reinterpret_cast<const char*>(deflated.data()), size);
        data.clear();
        putU32(data, sequence++);
        putU32(data, static_cast<std::uint32_t>(width));
        putU32(data, static_cast<std::uint32_t>(height));
        putU32(data, 0);
        putU32(data, 0);
        putU16(data, delaysMs[i]);
        putU16(data, 1000);
        data.push_back('\0'); // dispose: none
        data.push_back('\0'); // blend: source
        putChunk(png, "fcTL", data);
        if (i == 0) {
            putChunk(png, "IDAT", compressed);
        } else {
            data.clear();
            putU32(data, sequence++);
            data += compressed;
            putChunk(png, "fdAT", data);
        }
    }
    putChunk(png, "IEND", {});

    if (!writeBytes(path, png, message)) {
        tallow::error("image_write", "{}", message);
        return false;
    }
    tallow::info("image_write", "wrote clip {}: {} frame(s) of {}x{}, {} bytes", path, frames, width, height,
                 png.size());
    return true;
}

std::optional<std::string> captureText(const std::function<void(std::FILE*)>& writer) {
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* stream = ::open_memstream(&buffer, &size);
    if (!stream) return std::nullopt;
    writer(stream);
    std::fclose(stream);
    std::string text = buffer ? std::string(buffer, size) : std::string();
    std::free(buffer);
    return text;
}

} // namespace psx::debug
