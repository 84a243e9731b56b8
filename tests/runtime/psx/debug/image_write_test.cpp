// The image writers and the text capture: pictures land as PPM or PNG by their name and read back the same,
// with the mode a file opened "wb" has; a clip has exactly the chunks a standard animated-PNG reader
// expects, each frame inflating and unfiltering back to its input; bad inputs are refused; a file that
// could not be written is logged on "image_write" (a parent that cannot be made as such, any other failure
// in the words of the call that failed), and nothing is left on disk.
#include "psx/debug/image_write.h"

#include "apng_reader.h"
#include "case_name.h"
#include "file_size_limit.h"
#include "log_capture.h"
#include "reserved_pages.h"
#include "temp_dir.h"
#include "working_directory.h"

#include <SDL3/SDL.h>
#include <SDL3_image/SDL_image.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zentrix::test {
// While set, every flush of a file to the disk fails as a failing device makes it: the one way to make a
// close fail at will on a local file system.
std::atomic<bool> flushFails{false};
} // namespace zentrix::test

extern "C" int fsync(int fd) {
    if (zentrix::test::flushFails.load()) {
        errno = EIO;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace zentrix::test {
namespace {

using psx::debug::captureText;
using psx::debug::writeAnimationRgba;
using psx::debug::writeImageRgb24;

// Frame f is filled with (f*40, 255 - f*40, 7, 255 - f), except pixel (1, 0) of every frame, which is
// transparent black.
std::vector<std::uint8_t> frames(int count, int width, int height) {
    std::vector<std::uint8_t> rgba;
    for (int f = 0; f < count; ++f)
        for (int i = 0; i < width * height; ++i) {
            const bool hole = i == 1;
            rgba.push_back(hole ? 0 : std::uint8_t(f * 40));
            rgba.push_back(hole ? 0 : std::uint8_t(255 - f * 40));
            rgba.push_back(hole ? 0 : 7);
            rgba.push_back(hole ? 0 : std::uint8_t(255 - f));
        }
    return rgba;
}

// Bytes that deflate barely shrinks, so a file of them is far larger than a stdio buffer.
std::vector<std::uint8_t> noise(std::size_t count) {
    std::vector<std::uint8_t> out(count);
    std::uint32_t x = 0x9E3779B9u;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = std::uint8_t(x >> 24);
    }
    return out;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> entries(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
        names.push_back(entry.path().lexically_relative(dir).string());
    std::sort(names.begin(), names.end());
    return names;
}

// A 3 × 2 picture of six different colours.
const std::vector<std::uint8_t> kPicture{255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30, 40, 50, 60, 70, 80, 90};

// The picture as SDL3_image reads it, as RGB bytes.
std::vector<std::uint8_t> loadRgb(const std::string& path, int& width, int& height) {
    SDL_Surface* loaded = IMG_Load(path.c_str());
    if (!loaded) return {};
    SDL_Surface* rgb = SDL_ConvertSurface(loaded, SDL_PIXELFORMAT_RGB24);
    SDL_DestroySurface(loaded);
    if (!rgb) return {};
    width = rgb->w;
    height = rgb->h;
    std::vector<std::uint8_t> out;
    for (int y = 0; y < rgb->h; ++y) {
        const auto* row = static_cast<const std::uint8_t*>(rgb->pixels) + std::size_t(y) * std::size_t(rgb->pitch);
        out.insert(out.end(), row, row + rgb->w * 3);
    }
    SDL_DestroySurface(rgb);
    return out;
}

struct PathCase {
    const char* name;
    bool ppm;
};

class PictureByName : public ::testing::TestWithParam<PathCase> {};

// Paths are relative to the working directory, so that ".ppm" is the whole path.
TEST_P(PictureByName, IsWrittenAsItsNameSaysAndReadsBackTheSame) {
    const PathCase& c = GetParam();
    {
        TempDir dir{"zentrix-picture"};
        LogCapture log;
        const bool written = [&] {
            const WorkingDirectory here(dir.path());
            return writeImageRgb24(c.name, kPicture, 3, 2);
        }();
        ASSERT_TRUE(written);
        EXPECT_TRUE(log.lines.empty()) << "a written picture is not logged";
        std::vector<std::string> expected{c.name};
        const std::filesystem::path parent = std::filesystem::path(c.name).parent_path();
        if (!parent.empty()) expected.insert(expected.begin(), parent.string());
        EXPECT_EQ(entries(dir.path()), expected) << "the parent is made and no temporary is left";
        const std::string path = (dir.path() / c.name).string();
        const std::string bytes = readFile(path);
        if (c.ppm) {
            const std::string header = "P6\n3 2\n255\n";
            ASSERT_EQ(bytes.size(), header.size() + 3 * 3 * 2);
            EXPECT_EQ(bytes.substr(0, header.size()), header);
            EXPECT_EQ(bytes.substr(header.size()), std::string(kPicture.begin(), kPicture.end()));
        } else {
            ASSERT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
            int width = 0, height = 0;
            EXPECT_EQ(loadRgb(path, width, height), kPicture) << SDL_GetError();
            EXPECT_EQ(width, 3);
            EXPECT_EQ(height, 2);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ImageWriter, PictureByName,
                         ::testing::Values(PathCase{"shot.ppm", true}, PathCase{"deep/shot.ppm", true},
                                           PathCase{"shot.PPM", false}, PathCase{"shot.png", false},
                                           PathCase{"deep/shot.png", false}, PathCase{"shot", false},
                                           PathCase{".ppm", false}),
                         [](const auto& info) { return caseName(info.param.name); });

struct RefusalCase {
    const char* name;
    bool nullPath;
    bool nullPixels;
    int width, height;
    std::size_t bytes;
    const char* line;
};

class PictureRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(PictureRefusal, WritesNothingAndSaysSoOnce) {
    const RefusalCase& c = GetParam();
    TempDir dir{"zentrix-picture"};
    const std::string path = (dir.path() / "shot.png").string();
    const std::vector<std::uint8_t> pixels(64, 0x55);
    const std::span<const std::uint8_t> rgb =
        c.nullPixels ? std::span<const std::uint8_t>() : std::span(pixels).first(c.bytes);
    const char* target = c.nullPath ? nullptr : path.c_str();
    LogCapture log;
    EXPECT_FALSE(writeImageRgb24(target, rgb, c.width, c.height));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.count("[image_write:error] refusing to write: path="), 1u) << log.lines[0];
    EXPECT_EQ(log.count(c.line), 1u) << log.lines[0];
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

INSTANTIATE_TEST_SUITE_P(
    ImageWriter, PictureRefusal,
    ::testing::Values(RefusalCase{"null path", true, false, 2, 2, 12, "refusing to write: path=(null) rgb=0x"},
                      RefusalCase{"null pixels", false, true, 2, 2, 0, " rgb=0x0 2x2"},
                      RefusalCase{"zero width", false, false, 0, 2, 0, "refusing to write: path="},
                      RefusalCase{"negative height", false, false, 2, -1, 0, " 2x-1"},
                      // Fewer bytes than the size names would be read past their end.
                      RefusalCase{"one byte short", false, false, 2, 2, 11, " 2x2"},
                      // 65536 × 65536 × 3 is 3 × 2^32: a count kept in 32 bits would wrap to 0 and match.
                      RefusalCase{"count past 32 bits", false, false, 65536, 65536, 0, " 65536x65536"}),
    [](const auto& info) { return caseName(info.param.name); });

// The picture is the first width × height × 3 bytes of what it is given: bytes beyond them are not part
// of it, and no reason to refuse it.
TEST(ImageWriter, BytesBeyondThePictureAreLeftOut) {
    std::vector<std::uint8_t> longer = kPicture;
    longer.insert(longer.end(), {1, 2, 3, 4, 5, 6, 7});
    for (const char* name : {"shot.ppm", "shot.png"}) {
        SCOPED_TRACE(name);
        TempDir dir{"zentrix-picture"};
        const std::string path = (dir.path() / name).string();
        LogCapture log;
        ASSERT_TRUE(writeImageRgb24(path.c_str(), longer, 3, 2));
        EXPECT_TRUE(log.lines.empty());
        if (std::string_view(name).ends_with(".ppm")) {
            EXPECT_EQ(readFile(path), "P6\n3 2\n255\n" + std::string(kPicture.begin(), kPicture.end()));
            continue;
        }
        int width = 0, height = 0;
        EXPECT_EQ(loadRgb(path, width, height), kPicture) << SDL_GetError();
        EXPECT_EQ(width, 3);
        EXPECT_EQ(height, 2);
    }
}

// What the writers logged on "image_write", without the time stamps.
std::vector<std::string> writerLines(const LogCapture& log) {
    std::vector<std::string> out;
    for (const std::string& line : log.lines) {
        const std::size_t at = line.find("[image_write:error] ");
        out.push_back(at == std::string::npos ? line : line.substr(at + 20));
    }
    return out;
}

// Where the file cannot go, or cannot be finished (the file-size limit stands in for a full disk, and a
// failing flush to the disk for a close that fails), the writers say so, a parent directory that cannot be
// made as such and any other failure in the words of the call that failed: a PPM or a clip as fopen, fwrite
// and fclose would, each failure in turn, a PNG once as its saver. Nothing of theirs is left behind.
TEST(ImageWriter, AFileThatCannotBeWrittenIsLoggedAndLeavesNothing) {
    TempDir dir{"zentrix-picture"};
    std::ofstream(dir.path() / "plain") << "x";
    std::filesystem::create_directories(dir.path() / "taken.ppm");
    std::filesystem::create_directories(dir.path() / "taken.png");
    const std::vector<std::uint8_t> big = noise(64 * 64 * 4 * 2);
    const std::vector<std::uint16_t> delays{17, 17};
    struct Case {
        const char* name;
        const char* file;
        bool clip;
        bool limited;
        bool flushFails;
        std::vector<std::string> lines; // "{}" stands for the path
    } cases[] = {
        {"ppm under a file", "plain/shot.ppm", false, false, false,
         {"cannot create the parent directory of {} \u2014 NOTHING written"}},
        {"png under a file", "plain/shot.png", false, false, false,
         {"cannot create the parent directory of {} \u2014 NOTHING written"}},
        {"clip under a file", "plain/clip.png", true, false, false,
         {"cannot create the parent directory of {} \u2014 NOTHING written"}},
        {"ppm over a directory", "taken.ppm", false, false, false, {"fopen({}) failed: Is a directory"}},
        {"png over a directory", "taken.png", false, false, false, {"IMG_SavePNG({}) failed: Is a directory"}},
        {"clip over a directory", "taken.png", true, false, false, {"fopen({}) failed: Is a directory"}},
        {"ppm cut short", "short.ppm", false, true, false, {"short write to {}: File too large"}},
        {"png cut short", "short.png", false, true, false, {"IMG_SavePNG({}) failed: File too large"}},
        {"clip cut short", "short.png", true, true, false, {"short write to {}: File too large"}},
        {"ppm that cannot be closed", "shut.ppm", false, false, true, {"fclose({}) failed: Input/output error"}},
        {"ppm cut short that cannot be closed", "shut.ppm", false, true, true,
         {"short write to {}: File too large", "fclose({}) failed: Input/output error"}},
        {"clip cut short that cannot be closed", "shut.png", true, true, true,
         {"short write to {}: File too large", "fclose({}) failed: Input/output error"}},
        {"png cut short that cannot be closed", "shut.png", false, true, true,
         {"IMG_SavePNG({}) failed: File too large"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (dir.path() / c.file).string();
        LogCapture log;
        std::optional<zentrix::test::FileSizeLimit> limit;
        if (c.limited) {
            limit.emplace(100);
            ASSERT_TRUE(limit->ok());
        }
        flushFails = c.flushFails;
        const bool written = c.clip ? writeAnimationRgba(path.c_str(), big, 64, 64, delays)
                                    : writeImageRgb24(path.c_str(), std::span(big).first(64 * 64 * 3), 64, 64);
        flushFails = false;
        limit.reset();
        EXPECT_FALSE(written);
        std::vector<std::string> expected;
        for (std::string line : c.lines) expected.push_back(line.replace(line.find("{}"), 2, path));
        EXPECT_EQ(writerLines(log), expected);
        EXPECT_EQ(log.count("[image_write:error] "), expected.size()) << "every line an error on the writer's channel";
        EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"plain", "taken.png", "taken.ppm"}))
            << "nothing partial and no temporary";
    }
}

// A new file has the mode fopen(path, "wb") gives one (0666 less the umask); a file written over keeps its
// own, as it would under "wb".
TEST(ImageWriter, AWrittenFileHasTheModeAFileOpenedWbHas) {
    const mode_t umaskWas = ::umask(022);
    TempDir dir{"zentrix-picture"};
    const std::vector<std::uint16_t> delays{17};
    const std::vector<std::uint8_t> rgba = frames(1, 3, 2);
    struct Case {
        const char* name;
        const char* file;
        bool clip;
    } cases[] = {{"ppm", "shot.ppm", false}, {"png", "shot.png", false}, {"clip", "clip.png", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path path = dir.path() / c.file;
        const auto write = [&] {
            return c.clip ? writeAnimationRgba(path.c_str(), rgba, 3, 2, delays)
                          : writeImageRgb24(path.c_str(), kPicture, 3, 2);
        };
        const auto mode = [&] {
            struct stat st {};
            EXPECT_EQ(::stat(path.c_str(), &st), 0);
            return st.st_mode & 07777;
        };
        ASSERT_TRUE(write());
        EXPECT_EQ(mode(), 0644u) << "a new file";
        ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
        ASSERT_TRUE(write());
        EXPECT_EQ(mode(), 0640u) << "a file written over";
    }
    ::umask(umaskWas);
}

// One PNG chunk as the file holds it.
struct Chunk {
    std::string type;
    std::string data;
};

std::uint32_t be32(const std::string& s, std::size_t at) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data() + at);
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

std::uint32_t be16(const std::string& s, std::size_t at) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data() + at);
    return std::uint32_t(p[0]) << 8 | p[1];
}

// The chunks after the signature; every CRC must be the standard CRC-32 of the type and the data.
std::vector<Chunk> chunksOf(const std::string& file) {
    std::vector<Chunk> out;
    EXPECT_EQ(file.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    for (std::size_t at = 8; at + 12 <= file.size();) {
        const std::uint32_t length = be32(file, at);
        if (at + 12 + length > file.size()) {
            ADD_FAILURE() << "chunk past the end";
            break;
        }
        const std::uint32_t crc = std::uint32_t(
            crc32(crc32(0, Z_NULL, 0), reinterpret_cast<const Bytef*>(file.data() + at + 4), length + 4));
        out.push_back({file.substr(at + 4, 4), file.substr(at + 8, length)});
        EXPECT_EQ(crc, be32(file, at + 8 + length)) << "CRC of chunk " << out.size() - 1 << " " << out.back().type;
        at += 12 + length;
    }
    return out;
}

// The rows of one frame's compressed data, inflated; undoing filter 1 gives the frame's RGB bytes.
std::vector<std::uint8_t> inflateRows(const std::string& compressed, int width, int height) {
    std::vector<std::uint8_t> rows(std::size_t(height) * (std::size_t(width) * 3 + 1));
    uLongf size = rows.size();
    EXPECT_EQ(uncompress(rows.data(), &size, reinterpret_cast<const Bytef*>(compressed.data()), compressed.size()),
              Z_OK);
    EXPECT_EQ(size, rows.size());
    return rows;
}

std::vector<std::uint8_t> unfilter(std::vector<std::uint8_t> rows, int width, int height) {
    std::vector<std::uint8_t> rgb;
    const std::size_t stride = std::size_t(width) * 3 + 1;
    for (int y = 0; y < height; ++y) {
        std::uint8_t* line = rows.data() + std::size_t(y) * stride;
        EXPECT_EQ(line[0], 1) << "row " << y << " filtered Sub";
        for (std::size_t i = 4; i < stride; ++i) line[i] = std::uint8_t(line[i] + line[i - 3]);
        rgb.insert(rgb.end(), line + 1, line + stride);
    }
    return rgb;
}

std::vector<std::uint8_t> rgbOf(const std::uint8_t* rgba, std::size_t pixels) {
    std::vector<std::uint8_t> rgb;
    for (std::size_t i = 0; i < pixels; ++i) rgb.insert(rgb.end(), rgba + i * 4, rgba + i * 4 + 3);
    return rgb;
}

struct ClipCase {
    const char* name;
    int frames;
    std::vector<std::string> sequence; // chunk types, with the sequence numbers of fcTL and fdAT
};

class ClipChunks : public ::testing::TestWithParam<ClipCase> {};

TEST_P(ClipChunks, HoldExactlyTheAnimationsChunksAndEveryFrame) {
    const ClipCase& c = GetParam();
    constexpr int kWidth = 5, kHeight = 4;
    TempDir dir{"zentrix-apng"};
    const std::string path = (dir.path() / "clip.png").string();
    const std::vector<std::uint8_t> rgba = noise(std::size_t(c.frames) * kWidth * kHeight * 4);
    std::vector<std::uint16_t> delays;
    for (int f = 0; f < c.frames; ++f) delays.push_back(std::uint16_t(10 + f * 300));
    ASSERT_TRUE(writeAnimationRgba(path.c_str(), rgba, kWidth, kHeight, delays));

    const std::vector<Chunk> chunks = chunksOf(readFile(path));
    std::vector<std::string> sequence;
    std::vector<const Chunk*> data;
    for (const Chunk& chunk : chunks) {
        std::string entry = chunk.type;
        if (chunk.type == "fcTL" || chunk.type == "fdAT") entry += " " + std::to_string(be32(chunk.data, 0));
        sequence.push_back(entry);
        if (chunk.type == "IDAT" || chunk.type == "fdAT") data.push_back(&chunk);
    }
    EXPECT_EQ(sequence, c.sequence);
    ASSERT_EQ(chunks.size(), c.sequence.size());

    const Chunk& ihdr = chunks[0];
    ASSERT_EQ(ihdr.data.size(), 13u);
    EXPECT_EQ(be32(ihdr.data, 0), std::uint32_t(kWidth));
    EXPECT_EQ(be32(ihdr.data, 4), std::uint32_t(kHeight));
    EXPECT_EQ(ihdr.data.substr(8), std::string("\x08\x02\x00\x00\x00", 5)) << "8-bit truecolour";
    const Chunk& actl = chunks[1];
    ASSERT_EQ(actl.data.size(), 8u);
    EXPECT_EQ(be32(actl.data, 0), std::uint32_t(c.frames));
    EXPECT_EQ(be32(actl.data, 4), 1u) << "plays once";
    int frame = 0;
    for (const Chunk& chunk : chunks) {
        if (chunk.type != "fcTL") continue;
        ASSERT_EQ(chunk.data.size(), 26u);
        EXPECT_EQ(be32(chunk.data, 4), std::uint32_t(kWidth));
        EXPECT_EQ(be32(chunk.data, 8), std::uint32_t(kHeight));
        EXPECT_EQ(be32(chunk.data, 12), 0u);
        EXPECT_EQ(be32(chunk.data, 16), 0u);
        EXPECT_EQ(be16(chunk.data, 20), delays[std::size_t(frame)]);
        EXPECT_EQ(be16(chunk.data, 22), 1000u);
        EXPECT_EQ(chunk.data.substr(24), std::string(2, '\0'));
        ++frame;
    }
    ASSERT_EQ(data.size(), std::size_t(c.frames));
    for (int f = 0; f < c.frames; ++f) {
        const std::string compressed = data[std::size_t(f)]->data.substr(f == 0 ? 0 : 4);
        EXPECT_EQ(unfilter(inflateRows(compressed, kWidth, kHeight), kWidth, kHeight),
                  rgbOf(rgba.data() + std::size_t(f) * kWidth * kHeight * 4, kWidth * kHeight))
            << "frame " << f;
    }

    // A reader without animation support shows the first frame.
    int width = 0, height = 0;
    EXPECT_EQ(loadRgb(path, width, height), rgbOf(rgba.data(), kWidth * kHeight)) << SDL_GetError();
}

INSTANTIATE_TEST_SUITE_P(AnimationWriter, ClipChunks,
                         ::testing::Values(ClipCase{"one frame", 1, {"IHDR", "acTL", "fcTL 0", "IDAT", "IEND"}},
                                           ClipCase{"three frames",
                                                    3,
                                                    {"IHDR", "acTL", "fcTL 0", "IDAT", "fcTL 1", "fdAT 2",
                                                     "fcTL 3", "fdAT 4", "IEND"}}),
                         [](const auto& info) { return caseName(info.param.name); });

TEST(AnimationWriter, AFrameOfOneColourFiltersToOneTripleAndZeros) {
    TempDir dir{"zentrix-apng"};
    const std::string path = (dir.path() / "flat.png").string();
    std::vector<std::uint8_t> rgba;
    for (int i = 0; i < 6 * 3; ++i) rgba.insert(rgba.end(), {200, 100, 50, 9});
    const std::vector<std::uint16_t> delays{40};
    ASSERT_TRUE(writeAnimationRgba(path.c_str(), rgba, 6, 3, delays));
    const std::vector<Chunk> chunks = chunksOf(readFile(path));
    ASSERT_EQ(chunks.size(), 5u);
    ASSERT_EQ(chunks[3].type, "IDAT");
    const std::vector<std::uint8_t> rows = inflateRows(chunks[3].data, 6, 3);
    std::vector<std::uint8_t> row{1, 200, 100, 50};
    row.resize(1 + 6 * 3, 0);
    for (int y = 0; y < 3; ++y)
        EXPECT_EQ(std::vector<std::uint8_t>(rows.begin() + y * 19, rows.begin() + (y + 1) * 19), row) << y;
}

TEST(AnimationWriter, WritesEveryFrameWithItsDelayAndReadsBackAsAPng) {
    TempDir dir{"zentrix-apng"};
    LogCapture log;
    const std::string path = (dir.path() / "deep" / "down" / "motion.png").string();
    const auto rgba = frames(3, 5, 4);
    const std::vector<std::uint16_t> delays{33, 1, 17};
    ASSERT_TRUE(writeAnimationRgba(path.c_str(), rgba, 5, 4, delays));
    EXPECT_TRUE(log.lines.empty()) << "a written clip is not logged";

    const ApngFile file = readApng(path);
    ASSERT_EQ(file.error, "");
    EXPECT_EQ(file.width, 5u);
    EXPECT_EQ(file.height, 4u);
    EXPECT_EQ(file.declaredFrames, 3u);
    EXPECT_EQ(file.plays, 1u);
    EXPECT_EQ(file.delaysMs, (std::vector<std::uint32_t>{33, 1, 17}));
    ASSERT_EQ(file.frames.size(), 3u);
    for (int f = 0; f < 3; ++f)
        EXPECT_EQ(rgbOf(file.frames[f].data(), 20), rgbOf(rgba.data() + f * 80, 20)) << f;

    // A reader without animation support shows the first frame; the alpha bytes were dropped, so the
    // transparent pixel reads as opaque black.
    SDL_Surface* still = IMG_Load(path.c_str());
    ASSERT_NE(still, nullptr) << SDL_GetError();
    SDL_Surface* rgbaStill = SDL_ConvertSurface(still, SDL_PIXELFORMAT_ABGR8888);
    SDL_DestroySurface(still);
    ASSERT_NE(rgbaStill, nullptr);
    EXPECT_EQ(rgbaStill->w, 5);
    EXPECT_EQ(rgbaStill->h, 4);
    const auto* px = static_cast<const std::uint8_t*>(rgbaStill->pixels);
    EXPECT_EQ(px[0], 0);
    EXPECT_EQ(px[1], 255);
    EXPECT_EQ(px[2], 7);
    EXPECT_EQ(px[3], 255);
    EXPECT_EQ(px[4] | px[5] | px[6], 0);
    EXPECT_EQ(px[7], 255);
    SDL_DestroySurface(rgbaStill);
}

TEST(AnimationWriter, RefusesBadInputsWithOneLine) {
    TempDir dir{"zentrix-apng"};
    const std::string path = (dir.path() / "clip.png").string();
    const auto rgba = frames(2, 2, 2);
    const std::vector<std::uint16_t> two{17, 17};
    const std::vector<std::uint16_t> none;
    const std::vector<std::uint16_t> four{17, 17, 17, 17};
    struct Case {
        const char* name;
        const char* path;
        int width, height;
        std::span<const std::uint16_t> delays;
        std::size_t bytes;
    } cases[] = {
        {"null path", nullptr, 2, 2, two, rgba.size()},
        {"zero width", path.c_str(), 0, 2, two, rgba.size()},
        {"negative height", path.c_str(), 2, -2, two, rgba.size()},
        {"no delays", path.c_str(), 2, 2, none, rgba.size()},
        {"bytes short", path.c_str(), 2, 2, two, rgba.size() - 1},
        {"bytes for two frames, one delay", path.c_str(), 2, 2, std::span(two).first(1), rgba.size()},
        // Four frames of 16384 × 16384 × 4 are 2^32 bytes: a count kept in 32 bits would wrap to 0 and
        // match no bytes.
        {"count past 32 bits", path.c_str(), 16384, 16384, four, 0},
    };
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_FALSE(writeAnimationRgba(c.path, std::span(rgba).first(c.bytes), c.width, c.height, c.delays))
            << c.name;
        ASSERT_EQ(log.lines.size(), 1u) << c.name;
        EXPECT_EQ(int(log.count("[image_write:error] refusing to write clip ")), 1) << c.name;
        if (!c.path) {
            EXPECT_EQ(log.count("refusing to write clip (null): 2x2, 2 frame(s)"), 1u);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

// A clip is refused as bad input before anything is encoded when what deflate may make of a frame's
// filtered rows passes the 2^31 - 1 bytes one chunk holds (its length field could be wrong), or when it has
// more than 2^30 frames, whose sequence numbers, two a frame, pass 2^31 - 1, the most a PNG number holds. The
// bytes are pages reserved and never touched, so the test needs address space, not memory.
TEST(AnimationWriter, RefusesAClipThatNoChunkOrSequenceNumberCouldHold) {
    constexpr std::size_t kReserved = std::size_t(0x7FFFFFFF) * 4;
    const ReservedPages pages(kReserved, PROT_READ);
    if (!pages.ok()) GTEST_SKIP() << "no address space for the reserved pages";
    const auto* bytes = pages.as<std::uint8_t>();
    const std::vector<std::uint16_t> one{17};
    struct Case {
        const char* name;
        int width, height;
        std::span<const std::uint16_t> delays;
        std::size_t bytes;
        const char* line;
    } cases[] = {
        // 21846 rows of 3 × 32768 + 1 bytes are 2^31 + 87382 bytes before deflate.
        {"a frame past one chunk", 32768, 21846, one, std::size_t(32768) * 21846 * 4,
         "refusing to write clip {}: 32768x21846, 1 frame(s)"},
        {"sequence numbers past 2^31 - 1", 1, 1,
         std::span(reinterpret_cast<const std::uint16_t*>(bytes), 0x40000001), std::size_t(0x40000001) * 4,
         "refusing to write clip {}: 1x1, 1073741825 frame(s)"},
    };
    TempDir dir{"zentrix-apng"};
    const std::string path = (dir.path() / "clip.png").string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        EXPECT_FALSE(writeAnimationRgba(path.c_str(), std::span(bytes, c.bytes), c.width, c.height, c.delays));
        std::string line = c.line;
        line.replace(line.find("{}"), 2, path);
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.count("[image_write:error] " + line), 1u) << log.lines[0];
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// An empty path is not refused as bad input: its open fails as fopen("") does, with the name missing.
TEST(ImageWriter, AnEmptyPathFailsToOpen) {
    const std::vector<std::uint16_t> delays{17};
    const std::vector<std::uint8_t> rgba = frames(1, 3, 2);
    struct Case {
        const char* name;
        std::function<bool()> write;
        const char* line;
    } cases[] = {
        {"clip", [&] { return writeAnimationRgba("", rgba, 3, 2, delays); },
         "[image_write:error] fopen() failed: No such file or directory"},
        {"picture", [&] { return writeImageRgb24("", kPicture, 3, 2); },
         "[image_write:error] IMG_SavePNG() failed: No such file or directory"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_FALSE(c.write()) << c.name;
        ASSERT_EQ(log.lines.size(), 1u) << c.name;
        EXPECT_TRUE(log.lines[0].ends_with(c.line)) << c.name << ": " << log.lines[0];
    }
}

struct TextCase {
    const char* name;
    std::string printed;
};

class TextCapture : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextCapture, ReturnsExactlyWhatWasPrinted) {
    const std::string& printed = GetParam().printed;
    const std::optional<std::string> text =
        captureText([&](std::FILE* out) { std::fwrite(printed.data(), 1, printed.size(), out); });
    ASSERT_TRUE(text.has_value()) << "a capture of nothing is an empty text, not an absent one";
    EXPECT_EQ(*text, printed);
}

INSTANTIATE_TEST_SUITE_P(ImageWriter, TextCapture,
                         ::testing::Values(TextCase{"nothing", ""}, TextCase{"one line", "a line\n"},
                                           TextCase{"lines and no final newline", "one\n\ntwo"},
                                           TextCase{"a zero byte inside", std::string("a\0b\n", 4)},
                                           TextCase{"more than a page", std::string(10000, 'x')}),
                         [](const auto& info) { return caseName(info.param.name); });

} // namespace
} // namespace zentrix::test
