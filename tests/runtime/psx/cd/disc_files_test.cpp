// Files of the disc's ISO 9660 file system, the kernel emulation's file reader over them, and the table
// of contents, over images made by the test writers.
#include "psx/cd/disc.h"
#include "psx/cd/disc_file_reader.h"
#include "psx/cd/disc_toc.h"

#include "cd/iso9660_writer.h"
#include "disc_fixture.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace zentrix::test;
using psx::cd::Disc;

std::vector<std::uint8_t> bytes(std::size_t size, std::uint32_t seed) {
    std::vector<std::uint8_t> out(size);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x = x * 1664525u + 1013904223u;
        b = std::uint8_t(x >> 24);
    }
    return out;
}

// One disc for the whole suite: nested directories, a directory of many sectors, files at the size
// limits and a file of several extents.
class DiscFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        Iso9660Writer iso;
        iso.addFile("SYSTEM.CNF;1", bytes(70, 1));
        iso.addFile("DISC_001.01", bytes(5000, 2));
        iso.addFile("DATA\\SUB\\DEEP.BIN", bytes(3000, 3));
        iso.addFile("DATA\\EMPTY.BIN", {});
        iso.addFile("DATA\\LIMIT.BIN", bytes(2097152, 4));
        iso.addFile("DATA\\OVER.BIN", bytes(2097153, 5));
        iso.addFile("DATA\\SPLIT.BIN", bytes(9000, 6), 3);
        for (int i = 0; i < 120; ++i)
            iso.addFile("MANY\\FILE" + std::to_string(1000 + i) + ".DAT", bytes(10, 100 + i));
        sectors_ = new std::vector<UserSector>(iso.build());
        placed_ = new std::map<std::string, Iso9660Writer::Placed>(iso.placed);
        writeChd(*dir_ / "iso.chd", dataDiscImage(*sectors_, ChdHunks::compressed, ChdCodec::cdzl));
    }
    static void TearDownTestSuite() {
        delete placed_;
        delete sectors_;
        delete dir_;
    }
    void SetUp() override { ASSERT_TRUE(disc_.openImage(*dir_ / "iso.chd")); }

    std::vector<std::uint8_t> contents(const std::string& path) const {
        const auto& at = placed_->at(path);
        std::vector<std::uint8_t> out;
        for (std::uint32_t i = 0; i < at.length; ++i)
            out.push_back((*sectors_)[at.lba + i / 2048][i % 2048]);
        return out;
    }

    static TempDir* dir_;
    static std::vector<UserSector>* sectors_;
    static std::map<std::string, Iso9660Writer::Placed>* placed_;
    Disc disc_;
};
TempDir* DiscFiles::dir_ = nullptr;
std::vector<UserSector>* DiscFiles::sectors_ = nullptr;
std::map<std::string, Iso9660Writer::Placed>* DiscFiles::placed_ = nullptr;

TEST_F(DiscFiles, PathsFindTheirFiles) {
    struct Case {
        const char* path;
        const char* expected; // placed path, or null for not found
    };
    const Case cases[] = {
        {"SYSTEM.CNF", "SYSTEM.CNF"},
        {"/SYSTEM.CNF", "SYSTEM.CNF"},
        {"\\SYSTEM.CNF;1", "SYSTEM.CNF"},
        {"//\\system.cnf", "SYSTEM.CNF"},
        {"DISC_001.01", "DISC_001.01"},
        {"disc_001.01", "DISC_001.01"},
        {"DISC_001.01;1", "DISC_001.01"},
        {"DISC_001.01;7", "DISC_001.01"}, // the version is not compared
        {"\\DATA\\SUB\\DEEP.BIN;1", "DATA\\SUB\\DEEP.BIN"},
        {"data/sub/deep.bin", "DATA\\SUB\\DEEP.BIN"},
        {"DATA\\SUB\\", "DATA\\SUB"},
        {"MANY\\FILE1119.DAT", "MANY\\FILE1119.DAT"}, // in the directory's last sector
        {"", nullptr},
        {"/", nullptr},
        {"\\/\\", nullptr},
        {"NOPE.BIN", nullptr},
        {"SYSTEM.CN", nullptr},
        {"DATA\\NOPE\\DEEP.BIN", nullptr},
        {"DISC_001.01\\X", nullptr}, // descended into as a directory: no record of its bytes names X
    };
    for (const auto& c : cases) {
        const auto found = disc_.findFile(c.path);
        EXPECT_EQ(found.found, c.expected != nullptr) << "'" << c.path << "'";
        if (c.expected != nullptr && found.found) {
            EXPECT_EQ(found.location.lba, placed_->at(c.expected).lba) << c.path;
            EXPECT_EQ(found.location.length, placed_->at(c.expected).length) << c.path;
        }
    }
    EXPECT_FALSE(disc_.findFile(nullptr).found);
    EXPECT_GT(placed_->at("MANY").length, 2048u) << "the directory spans several sectors";
}

TEST_F(DiscFiles, WholeFilesAreReadUpToTheLimit) {
    std::vector<std::uint8_t> out{1, 2, 3};
    ASSERT_TRUE(psx::cd::readDiscFile(disc_, "DISC_001.01", out));
    EXPECT_EQ(out, contents("DISC_001.01")); // 2048 + 2048 + 904 bytes
    ASSERT_TRUE(psx::cd::readDiscFile(disc_, "DATA\\LIMIT.BIN", out));
    EXPECT_EQ(out, contents("DATA\\LIMIT.BIN"));

    for (const char* refused : {"DATA\\OVER.BIN", "DATA\\EMPTY.BIN", "NOPE", ""}) {
        out = {1};
        EXPECT_FALSE(psx::cd::readDiscFile(disc_, refused, out)) << refused;
        EXPECT_TRUE(out.empty()) << refused;
    }
    out = {1};
    EXPECT_FALSE(psx::cd::readDiscFile(disc_, nullptr, out));
    EXPECT_TRUE(out.empty());
}

TEST_F(DiscFiles, AFileOfSeveralExtentsIsFoundByItsFirstExtent) {
    const auto found = disc_.findFile("DATA\\SPLIT.BIN");
    ASSERT_TRUE(found.found);
    EXPECT_EQ(found.location.lba, placed_->at("DATA\\SPLIT.BIN").lba);
    EXPECT_EQ(found.location.length, 4096u);
}

TEST_F(DiscFiles, TheKernelsFileReaderReadsThroughTheDisc) {
    const auto reader = psx::hle::discFileReader(disc_);
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(reader("\\DATA\\SUB\\DEEP.BIN;1", out));
    EXPECT_EQ(out, contents("DATA\\SUB\\DEEP.BIN"));
    EXPECT_FALSE(reader("\\NOPE.BIN;1", out));
    EXPECT_TRUE(out.empty());
}

TEST_F(DiscFiles, ASectorThatCannotBeReadFailsTheWholeFile) {
    // An image cut short three sectors into OVER.BIN: the files placed after it lie past the last hunk.
    const auto& at = placed_->at("DATA\\OVER.BIN");
    std::vector<UserSector> cut(sectors_->begin(), sectors_->begin() + at.lba + 3);
    writeChd(*dir_ / "cut.chd", dataDiscImage(cut, ChdHunks::uncompressed, ChdCodec::zlib, kChdFrameBytes));
    Disc disc;
    ASSERT_TRUE(disc.openImage(*dir_ / "cut.chd"));
    LogCapture log;
    std::vector<std::uint8_t> out{9};
    // SPLIT.BIN is listed in a directory that is still there, but its sectors come after the cut.
    EXPECT_TRUE(disc.findFile("DATA\\SPLIT.BIN").found);
    EXPECT_FALSE(psx::cd::readDiscFile(disc, "DATA\\SPLIT.BIN", out));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(log.count("out of range"), 1u);
}

// Directory records are checked against their sector before any field is used.
TEST(DiscFileRecords, MalformedRecordsAreSkippedOrEndTheSector) {
    Iso9660Writer iso;
    iso.addFile("A.BIN", bytes(10, 1));
    iso.addFile("B.BIN", bytes(10, 2));
    auto sectors = iso.build();
    const std::uint32_t root = iso.placed.at("").lba;
    std::uint8_t* dir = sectors[root].data();
    // Records: ".", "..", A.BIN;1, B.BIN;1. Find A's record.
    std::size_t a = dir[0] + dir[dir[0]];
    ASSERT_EQ(dir[a + 33], 'A');
    std::size_t b = a + dir[a];
    ASSERT_EQ(dir[b + 33], 'B');

    struct Case {
        const char* name;
        void (*damage)(std::uint8_t* dir, std::size_t a, std::size_t b);
        bool findA, findB;
        bool findUnnamed; // a record with an empty identifier, found by a name that is only a version suffix
    };
    const Case cases[] = {
        {"intact", [](std::uint8_t*, std::size_t, std::size_t) {}, true, true, false},
        // An identifier longer than its record: that record is skipped, the next still read.
        {"identifierPastRecord", [](std::uint8_t* d, std::size_t a, std::size_t) { d[a + 32] = 200; }, false,
         true, false},
        // A record shorter than the fixed part names nothing; the record after it is read.
        {"shortRecord",
         [](std::uint8_t* d, std::size_t a, std::size_t b) {
             const std::size_t bLength = d[b];
             std::memmove(d + a + 20, d + b, bLength);
             std::memset(d + a, 0, 20);
             d[a] = 20;
             std::memset(d + a + 20 + bLength, 0, 2048 - (a + 20 + bLength));
         },
         false, true, false},
        // A record of the fixed part alone has an empty identifier, and names it; the record after it is read.
        {"fixedPartOnly",
         [](std::uint8_t* d, std::size_t a, std::size_t b) {
             const std::size_t bLength = d[b];
             std::memmove(d + a + 33, d + b, bLength);
             d[a] = 33;
             d[a + 32] = 0;
             std::memset(d + a + 33 + bLength, 0, 2048 - (a + 33 + bLength));
         },
         false, true, true},
        // A length byte of 0 ends the sector.
        {"zeroLength", [](std::uint8_t* d, std::size_t a, std::size_t) { d[a] = 0; }, false, false, false},
        // B moved to the sector's last 40 bytes with a length of 60, past the sector's end; the bytes zeroed
        // ahead of it end the sector first (a length byte of 0), so the long record itself is never reached.
        {"recordPastSector",
         [](std::uint8_t* d, std::size_t, std::size_t b) {
             std::memmove(d + 2048 - 40, d + b, d[b]);
             std::memset(d + b, 0, 2048 - 40 - b);
             d[2048 - 40] = 60;
         },
         true, false, false},
        // A directory claiming 4 GiB is scanned sector by sector until a sector past the image fails.
        {"hugeDirectory",
         [](std::uint8_t* d, std::size_t, std::size_t) {
             for (int i = 0; i < 4; ++i)
                 d[10 + i] = 0xFF;
         },
         true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto damaged = sectors;
        c.damage(damaged[root].data(), a, b);
        // The root record of the volume descriptor must agree for the huge case.
        if (std::string(c.name) == "hugeDirectory") {
            for (int i = 0; i < 4; ++i)
                damaged[16][156 + 10 + i] = 0xFF;
        }
        TempDir tmp;
        writeChd(tmp / "d.chd", dataDiscImage(damaged));
        Disc disc;
        ASSERT_TRUE(disc.openImage(tmp / "d.chd"));
        EXPECT_EQ(disc.findFile("A.BIN").found, c.findA);
        // In the huge case B is found before the scan reaches past the image.
        EXPECT_EQ(disc.findFile("B.BIN").found, c.findB);
        if (std::string(c.name) == "hugeDirectory") {
            EXPECT_FALSE(disc.findFile("C.BIN").found);
        } else {
            // (The huge case scans the files' data too, where any bytes may read as a record.)
            EXPECT_EQ(disc.findFile(";1").found, c.findUnnamed);
        }
    }
}

TEST(DiscFileRecords, AVolumeDescriptorOfAnotherTypeFindsNothing) {
    Iso9660Writer iso;
    iso.addFile("A.BIN", bytes(10, 1));
    auto sectors = iso.build();
    sectors[16][0] = 2;
    TempDir tmp;
    writeChd(tmp / "d.chd", dataDiscImage(sectors));
    Disc disc;
    ASSERT_TRUE(disc.openImage(tmp / "d.chd"));
    EXPECT_FALSE(disc.findFile("A.BIN").found);
}

// ---- Table of contents --------------------------------------------------------------------------------

class DiscToc : public ::testing::Test {
protected:
    void open(std::vector<ChdMetadata> metadata) {
        ChdImage image = patternImage(4);
        image.metadata = std::move(metadata);
        writeChd(dir_ / "toc.chd", image);
        ASSERT_TRUE(disc_.openImage(dir_ / "toc.chd"));
    }
    TempDir dir_;
    Disc disc_;
};

TEST_F(DiscToc, OneTrackDisc) {
    open({ChdTrack{.frames = 200000}.metadata()});
    psx::disc_toc::BcdPair out;
    ASSERT_TRUE(psx::disc_toc::track_range(disc_, out));
    EXPECT_EQ(out, (psx::disc_toc::BcdPair{0x01, 0x01}));
    ASSERT_TRUE(psx::disc_toc::track_start(disc_, 0x01, out));
    EXPECT_EQ(out, (psx::disc_toc::BcdPair{0x00, 0x02}));
    ASSERT_TRUE(psx::disc_toc::track_start(disc_, 0x00, out));
    EXPECT_EQ(out, (psx::disc_toc::BcdPair{0x44, 0x28}));
    for (std::uint8_t bad : {0x1A, 0xA1, 0x02})
        EXPECT_FALSE(psx::disc_toc::track_start(disc_, bad, out)) << int(bad);
}

TEST_F(DiscToc, SeveralTracksAndTheLastPositionAnswered) {
    open(
        {ChdTrack{.frames = 20000}.metadata(),
         ChdTrack{.number = 2, .type = "AUDIO", .frames = 1000, .pregap = 150, .pgtype = "VAUDIO"}.metadata(),
         ChdTrack{.number = 3, .type = "AUDIO", .frames = 449849 - 21150, .pregap = 150, .pgtype = "AUDIO"}
             .metadata()});
    psx::disc_toc::BcdPair out;
    ASSERT_TRUE(psx::disc_toc::track_range(disc_, out));
    EXPECT_EQ(out, (psx::disc_toc::BcdPair{0x01, 0x03}));
    ASSERT_TRUE(psx::disc_toc::track_start(disc_, 0x02, out)); // LBA 20150: absolute 20300 = 04:30
    EXPECT_EQ(out, (psx::disc_toc::BcdPair{0x04, 0x30}));
    ASSERT_TRUE(psx::disc_toc::track_start(disc_, 0x03, out)); // LBA 21150: absolute 21300 = 04:44
    EXPECT_EQ(out, (psx::disc_toc::BcdPair{0x04, 0x44}));
    ASSERT_TRUE(psx::disc_toc::track_start(disc_, 0x00, out)); // lead-out at 449849: 99:59:74
    EXPECT_EQ(out, (psx::disc_toc::BcdPair{0x99, 0x59}));
}

TEST_F(DiscToc, ALeadOutPastTheLastAnsweredPositionFails) {
    open({ChdTrack{.frames = 449850}.metadata()});
    psx::disc_toc::BcdPair out;
    EXPECT_TRUE(psx::disc_toc::track_start(disc_, 0x01, out));
    EXPECT_FALSE(psx::disc_toc::track_start(disc_, 0x00, out));
}

TEST_F(DiscToc, TracksOutOfOrderFailBothQuestions) {
    open({ChdTrack{.number = 2, .frames = 100}.metadata(), ChdTrack{.number = 1, .frames = 100}.metadata()});
    psx::disc_toc::BcdPair out;
    EXPECT_FALSE(psx::disc_toc::track_range(disc_, out));
    EXPECT_FALSE(psx::disc_toc::track_start(disc_, 0x01, out));
}

TEST(DiscTocNoMedia, WithoutAnImageBothQuestionsFail) {
    LogCapture log;
    Disc disc;
    disc.savedChoice[0] = '/'; // a directory: never an image, and no search of the working directory
    psx::disc_toc::BcdPair out;
    EXPECT_FALSE(psx::disc_toc::track_range(disc, out));
    EXPECT_FALSE(psx::disc_toc::track_start(disc, 0x01, out));
    // Each question opens again, and the path that fails is refused again.
    std::size_t refusals = 0;
    for (const auto& line : log.snapshot())
        refusals += line.ends_with("[disc:error] failed to open CHD: /");
    EXPECT_EQ(refusals, 2u);
}

} // namespace
