#pragma once
// Reads back the animated PNGs the program writes: checks the signature and every chunk's CRC, and
// returns the size, the frame count the file declares, the play count, each frame's delay in milliseconds
// and its RGBA pixels (alpha 255 for a truecolour file). Only what the writers produce is understood (8-bit
// truecolour with or without alpha, frames covering the whole image, any of the five row filters, so a
// still PNG from SDL3_image reads back too); other depths, colour types, frame areas and filters are
// errors. The frames' dispose and blend operations are not read: each frame comes back as stored, which is
// what the writers' (no dispose, source blend) show.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zentrix::test {

struct ApngFile {
    std::uint32_t width = 0, height = 0;
    std::uint32_t declaredFrames = 0;
    std::uint32_t plays = 0;
    std::uint32_t channels = 0;                    // 3 (truecolour) or 4 (with alpha)
    std::vector<std::uint32_t> delaysMs;
    std::vector<std::vector<std::uint8_t>> frames; // width * height * 4 bytes each
    std::string error;                             // empty when the file read back
};

inline ApngFile readApng(const std::string& path) {
    ApngFile out;
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    auto u32 = [&](std::size_t at) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data() + at);
        return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
    };
    auto u16 = [&](std::size_t at) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data() + at);
        return std::uint32_t(p[0]) << 8 | p[1];
    };
    if (bytes.size() < 8 || bytes.compare(0, 8, std::string("\x89PNG\r\n\x1a\n", 8)) != 0) {
        out.error = "no PNG signature";
        return out;
    }
    std::vector<std::string> compressed;
    bool ended = false;
    for (std::size_t at = 8; at < bytes.size() && !ended;) {
        if (at + 12 > bytes.size()) {
            out.error = "truncated chunk";
            return out;
        }
        const std::uint32_t length = u32(at);
        if (at + 12 + length > bytes.size()) {
            out.error = "chunk past the end";
            return out;
        }
        const std::string type = bytes.substr(at + 4, 4);
        const std::size_t data = at + 8;
        uLong crc = crc32(0L, Z_NULL, 0);
        crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data() + at + 4), length + 4);
        if (crc != u32(data + length)) {
            out.error = "bad CRC in " + type;
            return out;
        }
        if (type == "IHDR") {
            out.width = u32(data);
            out.height = u32(data + 4);
            if (bytes[data + 8] != 8 || (bytes[data + 9] != 6 && bytes[data + 9] != 2))
                out.error = "not 8-bit RGB or RGBA";
            out.channels = bytes[data + 9] == 6 ? 4 : 3;
        } else if (type == "acTL") {
            out.declaredFrames = u32(data);
            out.plays = u32(data + 4);
        } else if (type == "fcTL") {
            if (u32(data + 4) != out.width || u32(data + 8) != out.height || u32(data + 12) || u32(data + 16))
                out.error = "partial frame";
            const std::uint32_t num = u16(data + 20), den = u16(data + 22);
            out.delaysMs.push_back(den == 0 ? num * 10 : num * 1000 / den);
            compressed.emplace_back();
        } else if (type == "IDAT" || type == "fdAT") {
            if (compressed.empty()) compressed.emplace_back();
            const std::size_t skip = type == "fdAT" ? 4 : 0;
            compressed.back().append(bytes, data + skip, length - skip);
        } else if (type == "IEND") {
            ended = true;
        }
        at = data + length + 4;
    }
    if (!ended) out.error = "no IEND";
    if (!out.error.empty()) return out;
    const std::size_t row = std::size_t(out.width) * out.channels;
    for (const std::string& z : compressed) {
        std::vector<std::uint8_t> raw((row + 1) * out.height);
        uLongf size = raw.size();
        if (uncompress(raw.data(), &size, reinterpret_cast<const Bytef*>(z.data()), z.size()) != Z_OK ||
            size != raw.size()) {
            out.error = "frame data does not inflate to the image size";
            return out;
        }
        std::vector<std::uint8_t> pixels;
        pixels.reserve(std::size_t(out.width) * 4 * out.height);
        for (std::uint32_t y = 0; y < out.height; ++y) {
            std::uint8_t* line = raw.data() + y * (row + 1);
            const std::uint8_t filter = line[0];
            if (filter > 4) {
                out.error = "unknown row filter";
                return out;
            }
            const std::uint8_t* above = y > 0 ? raw.data() + (y - 1) * (row + 1) : nullptr;
            for (std::size_t i = 1; i <= row; ++i) {
                const int a = i > out.channels ? line[i - out.channels] : 0;
                const int b = above ? above[i] : 0;
                const int c = above && i > out.channels ? above[i - out.channels] : 0;
                int predicted = 0;
                if (filter == 1) predicted = a;
                if (filter == 2) predicted = b;
                if (filter == 3) predicted = (a + b) / 2;
                if (filter == 4) {
                    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
                    predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
                }
                line[i] = std::uint8_t(line[i] + predicted);
            }
            for (std::uint32_t x = 0; x < out.width; ++x) {
                const std::uint8_t* p = line + 1 + std::size_t(x) * out.channels;
                pixels.insert(pixels.end(), {p[0], p[1], p[2], out.channels == 4 ? p[3] : std::uint8_t(255)});
            }
        }
        out.frames.push_back(std::move(pixels));
    }
    return out;
}

} // namespace zentrix::test
