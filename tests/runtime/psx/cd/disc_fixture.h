#pragma once
// What the disc tests share: deterministic content for test images, and the tests' temporary directory.
#include "cd/chd_writer.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace zentrix::test {

// A user sector whose bytes depend on the LBA and the seed.
inline UserSector patternSector(std::uint32_t lba, std::uint32_t seed = 0) {
    UserSector sector{};
    std::uint32_t x = lba * 2654435761u + seed * 40503u + 1;
    for (auto& b : sector) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = std::uint8_t(x);
    }
    return sector;
}

// An image of `count` mode-2 frames of pattern sectors, one MODE2_RAW track over them.
inline ChdImage patternImage(std::uint32_t count, ChdHunks hunks = ChdHunks::uncompressed,
                             ChdCodec codec = ChdCodec::zlib, std::uint32_t hunkBytes = 8 * kChdFrameBytes) {
    ChdImage image;
    image.hunkBytes = hunkBytes;
    image.hunks = hunks;
    image.codec = codec;
    for (std::uint32_t lba = 0; lba < count; ++lba)
        image.addFrame(mode2Frame(lba, patternSector(lba)));
    ChdTrack track;
    track.frames = count;
    image.metadata.push_back(track.metadata());
    return image;
}

} // namespace zentrix::test
