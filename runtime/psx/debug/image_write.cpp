#include "psx/debug/image_write.h"

#include "psx/platform/scratch_path.h"
#include "tallow/log.h"

#include <SDL3/SDL.h>
#include <SDL3_image/SDL_image.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <vector>

namespace psx::debug {
namespace {

constexpr std::string_view kChannel = "image_write";
constexpr std::array<std::uint8_t, 8> kSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// A PNG chunk holds at most 2^31 - 1 bytes.
constexpr std::uint64_t kMaxChunk = 0x7FFFFFFFull;

std::string systemError(int error) { return std::error_code(error, std::generic_category()).message(); }

const char* shown(const char* path) { return path ? path : "(null)"; }

bool parentDirsMade(const char* path) {
    std::string why;
    if (psx::platform::makeParentFolders(path, why)) return true;
    // A path the scratch/ rule refuses says so in the rule's own words.
    if (errno == 0)
        tallow::error(kChannel, "{}", why);
    else
        tallow::error(kChannel, "cannot create the parent directory of {} \u2014 NOTHING written", path);
    return false;
}

// One thing that went wrong while a file was written, in the order it happened.
struct Failure {
    enum class Stage { refused, open, write, close } stage;
    int error = 0;
    std::string refusal; // the scratch/ rule's sentence, for a refused path
};

// Writes what `body` prints to the file `path` as fopen(path, "wb") would, except that the name takes the
// bytes only when they are whole: they go to a unique temporary beside it (through the shared replacement,
// never through a link beneath scratch/), made with the mode "wb" gives a new file (0666 less the umask) or
// given the mode of the file it replaces, and renamed over the name once written, flushed to the disk and
// closed. So a link at the name (outside scratch/, where one is refused) is replaced by the file, not
// written through. A failure anywhere removes the temporary, so the name keeps what it held. The rename is
// where the name itself is opened for writing, so its failure is a failed open of the name. Everything that
// went wrong comes back in order (a short write, then a close that failed as well); a path the scratch/
// rule refuses comes back as the rule's sentence.
std::vector<Failure> writeThrough(const char* path, const std::function<bool(std::FILE*)>& body) {
    // fopen refuses an empty name as missing; the replacement would call it a folder.
    if (*path == '\0') return {{Failure::Stage::open, ENOENT, {}}};
    psx::platform::Replacement out;
    std::string why;
    if (!out.open(path, why, 0666)) {
        if (errno == 0) return {{Failure::Stage::refused, 0, why}};
        return {{Failure::Stage::open, errno, {}}};
    }
    struct stat existing {};
    if (::stat(path, &existing) == 0 && S_ISREG(existing.st_mode)) ::fchmod(out.fd(), existing.st_mode & 07777);
    // The stream writes through a duplicate, so that closing it leaves the replacement's own descriptor for
    // the rename.
    const int fd = ::dup(out.fd());
    std::FILE* file = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
    if (file == nullptr) {
        const int err = errno;
        if (fd >= 0) ::close(fd);
        return {{Failure::Stage::open, err, {}}};
    }
    std::vector<Failure> failures;
    errno = 0;
    if (!body(file)) failures.push_back({Failure::Stage::write, errno != 0 ? errno : EIO, {}});
    errno = 0;
    bool closed = std::fflush(file) == 0 && ::fsync(::fileno(file)) == 0;
    int err = errno;
    if (std::fclose(file) != 0 && closed) {
        closed = false;
        err = errno;
    }
    if (!closed) failures.push_back({Failure::Stage::close, err != 0 ? err : EIO, {}});
    if (!failures.empty()) return failures; // the replacement removes its temporary
    if (!out.commit(why)) return {{Failure::Stage::open, errno != 0 ? errno : EIO, {}}};
    return {};
}

// The failures of a PPM or an animation, each in the words of the stdio call that met it; a refused path in
// the scratch/ rule's.
bool reportStdio(const char* path, const std::vector<Failure>& failures) {
    for (const Failure& f : failures) {
        switch (f.stage) {
        case Failure::Stage::refused:
            tallow::error(kChannel, "{}", f.refusal);
            break;
        case Failure::Stage::open:
            tallow::error(kChannel, "fopen({}) failed: {}", path, systemError(f.error));
            break;
        case Failure::Stage::write:
            tallow::error(kChannel, "short write to {}: {}", path, systemError(f.error));
            break;
        case Failure::Stage::close:
            tallow::error(kChannel, "fclose({}) failed: {}", path, systemError(f.error));
            break;
        }
    }
    return failures.empty();
}

bool writePpm(const char* path, std::span<const std::uint8_t> rgb, int width, int height) {
    const std::size_t pixels = std::size_t(width) * std::size_t(height);
    return reportStdio(path, writeThrough(path, [&](std::FILE* file) {
                           return std::fprintf(file, "P6\n%d %d\n255\n", width, height) > 0 &&
                                  std::fwrite(rgb.data(), 3, pixels, file) == pixels;
                       }));
}

// Encoded in memory over the caller's pixels (no copy of them), then written as the PPM and the clip are.
// Once the surface is made, a failed encoding or write is the PNG saver's failure, a refused path the
// scratch/ rule's.
bool writePng(const char* path, std::span<const std::uint8_t> rgb, int width, int height) {
    SDL_Surface* surface = SDL_CreateSurfaceFrom(width, height, SDL_PIXELFORMAT_RGB24,
                                                 const_cast<std::uint8_t*>(rgb.data()), width * 3);
    if (!surface) {
        tallow::error(kChannel, "SDL_CreateSurfaceFrom failed for {}: {}", path, SDL_GetError());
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
    if (!saved) tallow::error(kChannel, "IMG_SavePNG({}) failed: {}", path, SDL_GetError());
    if (memory) SDL_CloseIO(memory);
    SDL_DestroySurface(surface);
    if (!saved) return false;
    const std::vector<Failure> failures = writeThrough(path, [&](std::FILE* file) {
        return std::fwrite(encoded.data(), 1, encoded.size(), file) == encoded.size();
    });
    if (failures.empty()) return true;
    const Failure& first = failures.front();
    if (first.stage == Failure::Stage::refused)
        tallow::error(kChannel, "{}", first.refusal);
    else
        tallow::error(kChannel, "IMG_SavePNG({}) failed: {}", path, systemError(first.error));
    return false;
}

bool isPpmPath(std::string_view path) {
    return path.size() > 4 && path.substr(path.size() - 4) == ".ppm";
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
    const bool sized = width > 0 && height > 0;
    // Sizes in 64 bits: a picture whose byte count passes 32 bits must not wrap into a small one. Fewer
    // bytes than the size names would be read past their end, and a PNG row of 3 × width bytes must fit
    // the surface's int pitch; both are refused as the bad arguments they are.
    const std::uint64_t bytes = sized ? std::uint64_t(width) * std::uint64_t(height) * 3 : 0;
    const bool fits = sized && rgb.size() >= bytes &&
                      (isPpmPath(path ? path : "") || std::uint64_t(width) * 3 <= std::uint64_t(INT_MAX));
    if (!path || !rgb.data() || !fits) {
        tallow::error(kChannel, "refusing to write: path={} rgb={} {}x{}", shown(path),
                      static_cast<const void*>(rgb.data()), width, height);
        return false;
    }
    if (!parentDirsMade(path)) return false;
    return isPpmPath(path) ? writePpm(path, rgb, width, height) : writePng(path, rgb, width, height);
}

bool writeAnimationRgba(const char* path, std::span<const std::uint8_t> rgba, int width, int height,
                        std::span<const std::uint16_t> delaysMs) {
    const std::uint64_t frames = delaysMs.size();
    const bool sized = width > 0 && height > 0;
    const std::uint64_t frameBytes = sized ? std::uint64_t(width) * std::uint64_t(height) * 4 : 0;
    const std::uint64_t rowBytes = sized ? std::uint64_t(height) * (std::uint64_t(width) * 3 + 1) : 0;
    // A frame's filtered rows, and what deflate may make of them, must fit one chunk; sequence numbers
    // (two a frame after the first) must fit 32 bits.
    const bool fits = sized && compressBound(rowBytes) + 4 <= kMaxChunk && frames < 0x7FFFFFFFull;
    if (!path || !sized || frames == 0 || !fits || rgba.size() != frames * frameBytes) {
        tallow::error(kChannel, "refusing to write clip {}: {}x{}, {} frame(s)", shown(path), width, height, frames);
        return false;
    }
    if (!parentDirsMade(path)) return false;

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
            tallow::error(kChannel, "deflate failed on frame {} of {}", i, path);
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

    return reportStdio(path, writeThrough(path, [&](std::FILE* file) {
                           return std::fwrite(png.data(), 1, png.size(), file) == png.size();
                       }));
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
