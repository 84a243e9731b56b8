// The test CHD writer against libchdr: every layout and codec decodes to the frames written, and the
// track metadata reads back as written.
#include "disc_fixture.h"

#include <chd.h>
#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace zentrix::test;

// One row of the parameter table at the end of the file. The name becomes the suffix of the
// generated test's name, so it must be unique and hold only letters, digits and underscores.
struct Layout {
    const char* name;
    ChdHunks hunks;
    ChdCodec codec;
    std::uint32_t framesPerHunk;
};

class ChdWriterLayout : public ::testing::TestWithParam<Layout> {};

TEST_P(ChdWriterLayout, LibchdrDecodesEveryHunkAsWritten) {
    const Layout& layout = GetParam();
    // A count of 0 yields an image with the hunk size and codec set but no frames; the frames are
    // appended below.
    ChdImage image = patternImage(0, layout.hunks, layout.codec, layout.framesPerHunk * kChdFrameBytes);
    // A data track followed by an audio track; 37 frames leave the last hunk partly padded wherever a hunk
    // holds more than one frame.
    for (std::uint32_t lba = 0; lba < 20; ++lba)
        image.addFrame(mode2Frame(lba, patternSector(lba)));
    std::vector<std::uint8_t> samples(kChdSectorBytes);
    for (std::uint32_t lba = 20; lba < 37; ++lba) {
        // The product is cut to its low byte, so the step between bytes is the LBA: frame 20 holds
        // 0, 20, 40 and so on, wrapping past 255, and no two of the 17 audio frames are alike.
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = std::uint8_t(i * lba);
        image.addFrame(audioFrame(lba, samples));
    }
    // Assigned rather than appended, because patternImage already left an entry for a track of 0
    // frames. The false argument stores track 2 under the older tag, whose text has no pregap or
    // postgap fields.
    image.metadata = {ChdTrack{.number = 1, .frames = 20}.metadata(),
                      ChdTrack{.number = 2, .type = "AUDIO", .frames = 17}.metadata(false)};
    TempDir dir;
    writeChd(dir / "image.chd", image);

    chd_file* chd = nullptr;
    ASSERT_EQ(chd_open((dir / "image.chd").c_str(), CHD_OPEN_READ, nullptr, &chd), CHDERR_NONE);
    const chd_header* header = chd_get_header(chd);
    ASSERT_EQ(header->hunkbytes, image.hunkBytes);
    // Rounded up so that a partly filled hunk counts: 37 frames make 37 hunks at 1 frame each, 13
    // at 3, 5 at 8 and 2 at 27.
    const std::uint32_t hunks = (37 + layout.framesPerHunk - 1) / layout.framesPerHunk;
    ASSERT_EQ(header->totalhunks, hunks);
    std::vector<std::uint8_t> expected = image.frames;
    // The tail of the last hunk must decode to zeros. At 8 frames per hunk, 5 hunks hold 40
    // frames, so the last 3 are padding.
    expected.resize(std::size_t(hunks) * image.hunkBytes, 0);
    std::vector<std::uint8_t> hunk(image.hunkBytes);
    for (std::uint32_t h = 0; h < hunks; ++h) {
        ASSERT_EQ(chd_read(chd, h, hunk.data()), CHDERR_NONE) << "hunk " << h;
        EXPECT_EQ(
            std::memcmp(hunk.data(), expected.data() + std::size_t(h) * image.hunkBytes, image.hunkBytes), 0)
            << "hunk " << h;
    }

    char text[256];
    std::uint32_t length = 0;
    ASSERT_EQ(
        chd_get_metadata(chd, CDROM_TRACK_METADATA2_TAG, 0, text, sizeof text, &length, nullptr, nullptr),
        CHDERR_NONE);
    const std::string track1 =
        "TRACK:1 TYPE:MODE2_RAW SUBTYPE:NONE FRAMES:20 PREGAP:0 PGTYPE:MODE1 PGSUB:NONE POSTGAP:0";
    // The stored length includes the terminating NUL, hence the extra 1 here and the '\0' in the
    // comparison.
    ASSERT_EQ(length, track1.size() + 1);
    EXPECT_EQ(std::string(text, length), track1 + '\0');
    // The index counts entries of the given tag alone, so index 1 finds nothing here and track 2
    // is index 0 of the older tag.
    EXPECT_NE(
        chd_get_metadata(chd, CDROM_TRACK_METADATA2_TAG, 1, text, sizeof text, &length, nullptr, nullptr),
        CHDERR_NONE);
    ASSERT_EQ(
        chd_get_metadata(chd, CDROM_TRACK_METADATA_TAG, 0, text, sizeof text, &length, nullptr, nullptr),
        CHDERR_NONE);
    EXPECT_EQ(std::string(text), "TRACK:2 TYPE:AUDIO SUBTYPE:NONE FRAMES:17");
    chd_close(chd);
}

TEST(ChdWriterFrames, DataFramesCarrySyncHeaderAndSubheader) {
    std::vector<std::uint8_t> data(2324);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = std::uint8_t(i * 3);
    const CdFrame form2 =
        mode2Form2Frame(4655, {.file = 1, .channel = 2, .submode = 0x64, .coding = 0x01}, data);
    // Twelve sync bytes, then minute, second and frame in BCD, the mode byte 2, and the four
    // subheader bytes stored twice.
    const std::uint8_t head[24] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00,
                                   0x01, 0x04, 0x05, 0x02, 1,    2,    0x64, 0x01, 1,    2,    0x64, 0x01};
    EXPECT_EQ(std::memcmp(form2.data(), head, sizeof head), 0); // 4655 + 150 frames is 01:04:05
    EXPECT_EQ(std::memcmp(form2.data() + 24, data.data(), data.size()), 0);

    // LBA 0 lies 150 frames in, which is 00:02:00, so byte 13 holds the second and byte 14 the
    // frame.
    const CdFrame form1 = mode2Frame(0, patternSector(0));
    EXPECT_EQ(form1[14], 0x00);
    EXPECT_EQ(form1[13], 0x02);
    EXPECT_EQ(form1[18], 0x08);
    EXPECT_EQ(std::memcmp(form1.data() + 24, patternSector(0).data(), 2048), 0);
    // Mode 1 has no subheader, so its data starts at byte 16 instead of 24.
    const CdFrame mode1 = mode1Frame(0, patternSector(1));
    EXPECT_EQ(mode1[15], 1);
    EXPECT_EQ(std::memcmp(mode1.data() + 16, patternSector(1).data(), 2048), 0);
}

// The sizes 3 and 27 do not divide 37: the last hunk holds 1 real frame of 3, or 10 of 27.
INSTANTIATE_TEST_SUITE_P(
    , ChdWriterLayout,
    ::testing::Values(Layout{"uncompressed_1", ChdHunks::uncompressed, ChdCodec::zlib, 1},
                      Layout{"uncompressed_8", ChdHunks::uncompressed, ChdCodec::zlib, 8},
                      Layout{"zlib_8", ChdHunks::compressed, ChdCodec::zlib, 8},
                      Layout{"cdzl_8", ChdHunks::compressed, ChdCodec::cdzl, 8},
                      Layout{"mixed_zlib_3", ChdHunks::mixed, ChdCodec::zlib, 3},
                      Layout{"mixed_cdzl_8", ChdHunks::mixed, ChdCodec::cdzl, 8},
                      Layout{"cdzl_27", ChdHunks::compressed, ChdCodec::cdzl, 27}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
