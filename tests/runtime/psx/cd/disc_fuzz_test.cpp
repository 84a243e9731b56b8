// Seeded random inputs for every parser of the disc image: CHD headers and maps, CD track metadata and
// ISO 9660 directories. Nothing may crash or read outside a buffer (the sanitizers watch), and every
// refused image is refused with one of the disc's sentences. A failure prints its seed; more iterations
// through DISC_FUZZ_ITERATIONS, another first seed through DISC_FUZZ_SEED.
#include "psx/cd/disc.h"

#include "cd/iso9660_writer.h"
#include "disc_fixture.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

namespace {

using namespace zentrix::test;
using psx::cd::Disc;

std::uint64_t firstSeed() {
    const char* text = std::getenv("DISC_FUZZ_SEED");
    return text != nullptr ? std::strtoull(text, nullptr, 10) : 1;
}

int iterations(int ci) {
    const char* text = std::getenv("DISC_FUZZ_ITERATIONS");
    return text != nullptr ? std::max(1, std::atoi(text)) : ci;
}

// The error lines of the disc channel, each of which must be one of its refusals.
void expectRefusalsAreSentences(const LogCapture& log, bool opened, std::uint64_t seed) {
    static const char* const kRefusals[] = {
        "failed to open CHD: ", "invalid CHD hunk geometry: ", "invalid or unsupported CHD track metadata ",
        "CHD contains no CD track metadata", "cannot start the hunk cache for "};
    int refusals = 0;
    for (const auto& line : log.snapshot()) {
        if (line.find("[disc:error]") == std::string::npos) continue;
        ++refusals;
        bool known = false;
        for (const char* refusal : kRefusals)
            known |= line.find(refusal) != std::string::npos;
        EXPECT_TRUE(known) << "seed " << seed << ": " << line;
    }
    EXPECT_EQ(refusals, opened ? 0 : 1) << "seed " << seed;
}

void exercise(Disc& disc, std::mt19937_64& random) {
    std::uint8_t sector[2352];
    std::uint8_t q[8];
    for (int i = 0; i < 4; ++i) {
        const std::uint32_t lba = i == 3 ? std::uint32_t(random()) : std::uint32_t(random() % 64);
        disc.readSector(lba, sector);
        disc.readRaw(lba, sector, 2352);
        disc.subqPosition(lba, q);
    }
    std::vector<std::uint8_t> file;
    psx::cd::readDiscFile(disc, "\\DIR\\SUB\\FILE.BIN;1", file);
}

// Random damage to a small valid image: header fields set to edge values, random bytes, or the file cut
// short.
TEST(DiscFuzz, ChdHeadersMapsAndMetadata) {
    TempDir dir;
    const auto path = dir / "fuzz.chd";
    const int count = iterations(60);
    for (int it = 0; it < count; ++it) {
        const std::uint64_t seed = firstSeed() + std::uint64_t(it);
        std::mt19937_64 random(seed);
        const ChdHunks hunks =
            std::array{ChdHunks::uncompressed, ChdHunks::compressed, ChdHunks::mixed}[random() % 3];
        const ChdCodec codec = random() % 2 ? ChdCodec::zlib : ChdCodec::cdzl;
        ChdImage image = patternImage(24, hunks, codec, std::uint32_t(1 + random() % 4) * kChdFrameBytes);
        image.metadata.push_back(
            ChdTrack{.number = 2, .type = "AUDIO", .frames = 4}.metadata(random() % 2 != 0));
        auto bytes = buildChd(image);

        const int damage = 1 + int(random() % 4);
        for (int d = 0; d < damage; ++d) {
            switch (random() % 4) {
            case 0: { // a header word set to an edge value
                static const std::uint32_t kEdges[] = {0,        1,        2447,       2448,
                                                       0x100000, 0x100001, 0x7FFFFFFF, 0xFFFFFFFF};
                static const std::size_t kFields[] = {8, 12, 16, 36, 44, 52, 56, 60};
                const std::size_t at = kFields[random() % std::size(kFields)];
                const std::uint32_t v = kEdges[random() % std::size(kEdges)];
                // A file cut short before may no longer hold the field.
                for (std::size_t b = 0; b < 4 && at + b < bytes.size(); ++b)
                    bytes[at + b] = std::uint8_t(v >> (24 - 8 * b));
                break;
            }
            case 1: // a byte of the header or what follows it (map or metadata)
                bytes[random() % std::min<std::size_t>(bytes.size(), 512)] = std::uint8_t(random());
                break;
            case 2: // a byte anywhere
                bytes[random() % bytes.size()] = std::uint8_t(random());
                break;
            default: // cut short
                bytes.resize(random() % bytes.size());
                break;
            }
            if (bytes.empty()) break;
        }
        writeFile(path, bytes);

        LogCapture log;
        Disc disc;
        const bool opened = disc.openImage(path);
        if (opened) {
            EXPECT_GE(disc.framesPerHunk(), 1u) << "seed " << seed;
            EXPECT_LE(disc.hunkBytes(), psx::cd::kMaxHunkBytes) << "seed " << seed;
            disc.savedChoice[0] = '/';
            exercise(disc, random);
        }
        disc.close();
        expectRefusalsAreSentences(log, opened, seed);
        if (HasFailure()) return;
    }
}

// Metadata texts made of the right keys in a random order, with random values and separators, handed
// over as a view of exactly their length.
TEST(DiscFuzz, TrackMetadataTexts) {
    static const char* const kKeys[] = {
        "TRACK:", "TYPE:", "SUBTYPE:", "FRAMES:", "PREGAP:", "PGTYPE:", "PGSUB:", "POSTGAP:"};
    static const char* const kValues[] = {
        "1",          "2",           "99",    "100",       "0",     "-1",   "-150", "150",    "2147483647",
        "2147483648", "-2147483648", "AUDIO", "MODE2_RAW", "MODE1", "NONE", "RW",   "VAUDIO", "V",
        "",           "12x",         "+5",    "0x10",      "007"};
    static const std::string_view kSeparators[] = {" ", "\t", "\r\n", "  ", "", std::string_view("\0", 1)};
    const int count = iterations(4000);
    for (int it = 0; it < count; ++it) {
        const std::uint64_t seed = firstSeed() + std::uint64_t(it);
        std::mt19937_64 random(seed);
        std::string text;
        const int tokens = int(random() % 10);
        for (int t = 0; t < tokens; ++t) {
            const bool inOrder = random() % 4 != 0;
            text += kKeys[inOrder ? t % 8 : random() % 8];
            text += kValues[random() % std::size(kValues)];
            text += kSeparators[random() % std::size(kSeparators)];
        }
        if (!text.empty() && random() % 3 == 0) text.resize(random() % text.size());
        const auto buffer = std::make_unique<char[]>(text.size() + 1);
        std::memcpy(buffer.get(), text.data(), text.size());
        const std::string_view view(buffer.get(), text.size()); // the byte after it is never read

        const bool extended = random() % 2 != 0;
        const int before = int(std::int32_t(random() % 2 ? random() % 500000 : random()));
        int cursor = before;
        psx::cd::DiscTrackInfo track;
        if (psx::cd::parseTrackMetadata(view, extended, &cursor, &track)) {
            EXPECT_TRUE(track.number >= 1 && track.number <= 99) << "seed " << seed;
            EXPECT_GT(track.frames + track.storedPregap, 0u) << "seed " << seed;
            EXPECT_EQ(std::int64_t{cursor}, std::int64_t{track.start} + track.postgap + track.frames)
                << "seed " << seed;
            EXPECT_EQ(std::int64_t{track.start}, std::int64_t{before} + track.pregap + track.storedPregap)
                << "seed " << seed;
        } else {
            EXPECT_EQ(cursor, before) << "seed " << seed;
        }
        if (HasFailure()) return;
    }
}

// Random damage to the volume descriptor's root record and the directory sectors of a small file system.
TEST(DiscFuzz, Iso9660Directories) {
    Iso9660Writer iso;
    iso.addFile("SYSTEM.CNF", std::vector<std::uint8_t>(100, 1));
    iso.addFile("DIR\\SUB\\FILE.BIN", std::vector<std::uint8_t>(5000, 2));
    iso.addFile("DIR\\OTHER.BIN", std::vector<std::uint8_t>(3000, 3), 2);
    for (int i = 0; i < 70; ++i)
        iso.addFile("DIR\\F" + std::to_string(i) + ".DAT", std::vector<std::uint8_t>(5, 4));
    const auto sectors = iso.build();
    std::vector<std::uint32_t> directorySectors;
    for (const char* d : {"", "DIR", "DIR\\SUB"}) {
        const auto& at = iso.placed.at(d);
        for (std::uint32_t s = 0; s < at.length / 2048; ++s)
            directorySectors.push_back(at.lba + s);
    }
    TempDir dir;
    const auto path = dir / "iso.chd";
    static const char* const kPaths[] = {"SYSTEM.CNF",   "\\DIR\\SUB\\FILE.BIN;1", "DIR\\OTHER.BIN",
                                         "DIR\\F69.DAT", "DIR\\SUB\\FILE.BIN\\X",  "DIR\\..\\SYSTEM.CNF"};
    const int count = iterations(50);
    for (int it = 0; it < count; ++it) {
        const std::uint64_t seed = firstSeed() + std::uint64_t(it);
        std::mt19937_64 random(seed);
        auto damaged = sectors;
        const int damage = 1 + int(random() % 12);
        for (int d = 0; d < damage; ++d) {
            std::uint8_t* target;
            std::size_t size;
            if (random() % 4 == 0) {
                target = damaged[16].data() + 156; // the root record
                size = 34;
            } else {
                target = damaged[directorySectors[random() % directorySectors.size()]].data();
                size = 2048;
            }
            const std::size_t at = random() % size;
            switch (random() % 3) {
            case 0:
                target[at] = std::uint8_t(random());
                break;
            case 1:
                target[at] = std::array<std::uint8_t, 6>{0, 1, 33, 34, 0xFF, 0x80}[random() % 6];
                break;
            default: // a length or extent word set to an edge value
                for (std::size_t b = 0; b < 4 && at + b < size; ++b)
                    target[at + b] = random() % 2 ? 0xFF : 0x00;
                break;
            }
        }
        writeChd(path, dataDiscImage(damaged, ChdHunks::uncompressed, ChdCodec::zlib, 4 * kChdFrameBytes));
        LogCapture log;
        Disc disc;
        ASSERT_TRUE(disc.openImage(path)) << "seed " << seed;
        disc.savedChoice[0] = '/';
        for (const char* p : kPaths) {
            std::vector<std::uint8_t> out;
            const bool read = psx::cd::readDiscFile(disc, p, out);
            EXPECT_EQ(read, !out.empty()) << "seed " << seed << " " << p;
            EXPECT_LE(out.size(), 2097152u) << "seed " << seed;
        }
        if (HasFailure()) return;
    }
}

} // namespace
