// The XA stream: push-mode priming, re-priming and overflow, the output step and its rounding, and pull mode
// over a test disc (clips, loops, end of file, the controller's filter, sectors skipped on the way, a looping
// clip with nothing of its channel).
#include "psx/audio/xa_stream.h"

#include "cd/chd_writer.h"
#include "cd/xa_encoder.h"
#include "log_capture.h"
#include "psx/cd/cd_controller.h"
#include "psx/cd/disc.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using psx::audio::XaStream;
using zentrix::test::CdFrame;
using zentrix::test::LogCapture;
using zentrix::test::TempDir;
using zentrix::test::XaEncoder;
using zentrix::test::XaFormat;

constexpr XaFormat kStereo4{true, false, false}; // 2016 frames a sector at 37800 Hz
constexpr XaFormat kMono4{false, false, false};  // 4032 frames

// A tone that starts away from zero, so the first output sample of a sector is not silent by chance.
std::vector<std::int16_t> tone(int frames, int level) {
    std::vector<std::int16_t> pcm(static_cast<std::size_t>(2 * frames));
    for (int f = 0; f < frames; ++f) {
        const auto v = static_cast<std::int16_t>(level + 2000 * std::sin(f * 0.05));
        pcm[static_cast<std::size_t>(2 * f)] = v;
        pcm[static_cast<std::size_t>(2 * f + 1)] = static_cast<std::int16_t>(-v);
    }
    return pcm;
}

struct Sectors {
    explicit Sectors(XaFormat format) : encoder(format), format(format) {}
    CdFrame next(std::uint32_t lba, int level = 8000, std::uint8_t channel = 0) {
        return encoder.encode(lba, tone(format.frames(), level), 1, channel);
    }
    XaEncoder encoder;
    XaFormat format;
};

struct Pulled {
    int silent = 0;
    int sounding = 0;
};
Pulled pullMany(XaStream& xa, int count) {
    Pulled p;
    for (int i = 0; i < count; ++i) {
        std::int32_t out[2] = {1, 1};
        xa.pullSample(out);
        (out[0] == 0 && out[1] == 0 ? p.silent : p.sounding) += 1;
    }
    return p;
}

std::unique_ptr<XaStream> freshStream() {
    auto xa = std::make_unique<XaStream>();
    xa->reset();
    return xa;
}

TEST(XaStreamPush, WaitsForTheReserveBeforeSounding) {
    auto xa = freshStream();
    Sectors sectors(kStereo4);
    xa->pushAudioSector(sectors.next(0).data(), 0);
    xa->pushAudioSector(sectors.next(1).data(), 1);
    EXPECT_TRUE(xa->pushMode);
    EXPECT_EQ(xa->fill(), 4032u) << "two sectors are short of the 4096-frame reserve";
    EXPECT_EQ(pullMany(*xa, 100).sounding, 0);
    EXPECT_EQ(xa->silentPulls, 100u);
    EXPECT_EQ(xa->readPosition, 0.0) << "silent pulls consume nothing";
    xa->pushAudioSector(sectors.next(2).data(), 2);
    std::int32_t out[2] = {};
    xa->pullSample(out);
    EXPECT_TRUE(xa->primed);
    EXPECT_NE(out[0], 0);
    EXPECT_LT(out[1], 0) << "the right channel carries the inverted tone";
}

TEST(XaStreamPush, OneSectorPlaysAfterTheSilentPullLimit) {
    auto xa = freshStream();
    Sectors sectors(kStereo4);
    xa->pushAudioSector(sectors.next(0).data(), 0);
    EXPECT_EQ(pullMany(*xa, XaStream::kPrimeSilentPulls).sounding, 0);
    std::int32_t out[2] = {};
    xa->pullSample(out);
    EXPECT_NE(out[0], 0) << "pull 4779 plays the lone sector";
    EXPECT_TRUE(xa->primed);
}

TEST(XaStreamPush, AnEmptyRingBuildsTheReserveAgain) {
    auto xa = freshStream();
    Sectors sectors(kStereo4);
    for (std::uint32_t lba = 0; lba < 3; ++lba)
        xa->pushAudioSector(sectors.next(lba).data(), lba);
    // 6048 frames at a step near 0.86: the ring is empty after about 7000 pulls.
    pullMany(*xa, 8000);
    EXPECT_EQ(xa->fill(), 0u);
    EXPECT_FALSE(xa->primed);
    EXPECT_EQ(xa->silentPulls, 0u);
    xa->pushAudioSector(sectors.next(3).data(), 3);
    EXPECT_EQ(pullMany(*xa, 50).sounding, 0) << "a new reserve is built after the underrun";
}

TEST(XaStreamPush, OverflowDropsTheOldestFramesAndWarnsAtPowersOfTwo) {
    auto xa = freshStream();
    Sectors sectors(kMono4);
    LogCapture log(tallow::Level::warn);
    for (std::uint32_t lba = 0; lba < 16; ++lba)
        xa->pushAudioSector(sectors.next(lba).data(), lba);
    EXPECT_EQ(xa->fill(), 64512u);
    EXPECT_EQ(xa->overflows, 0u);
    xa->pushAudioSector(sectors.next(16).data(), 16);
    EXPECT_EQ(xa->overflows, 1u);
    EXPECT_EQ(xa->fill(), 61504u + 4032u);
    EXPECT_TRUE(log.contains("ring overflow (wr=64512 rd=3008): dropped 3008 oldest frames for audio sector LBA "
                             "16 (1 consecutive); the SPU is not draining CD audio"));
    for (std::uint32_t lba = 17; lba < 24; ++lba)
        xa->pushAudioSector(sectors.next(lba).data(), lba);
    EXPECT_EQ(xa->overflows, 8u);
    EXPECT_EQ(log.lines.size(), 4u) << "warnings at overflows 1, 2, 4 and 8";
    EXPECT_TRUE(log.contains("dropped 4032 oldest frames for audio sector LBA 23 (8 consecutive)"));
    EXPECT_EQ(xa->decodedSectors, 24u) << "the new sector is never the one lost";
}

// The step is (1 + (fill - 4096) / 65536 * 0.06) * rate / 44100, rounded in that order: at three of these
// four fills, dividing the rate first lands one unit in the last place away, and the read position sums
// every step.
TEST(XaStreamPush, StepFollowsTheFill) {
    constexpr XaFormat kMono4Half{false, true, false};
    struct Case {
        XaFormat format;
        std::uint32_t sectors;
    };
    for (const Case c : {Case{kMono4, 4}, Case{kMono4, 5}, Case{kMono4, 16}, Case{kMono4Half, 11}}) {
        SCOPED_TRACE(testing::Message()
                     << c.sectors << " sectors at " << (c.format.halfRate ? 18900 : 37800));
        auto xa = freshStream();
        Sectors sectors(c.format);
        for (std::uint32_t lba = 0; lba < c.sectors; ++lba)
            xa->pushAudioSector(sectors.next(lba).data(), lba);
        std::int32_t out[2];
        xa->pullSample(out);
        const double fill = c.sectors * 4032.0;
        const double rate = c.format.halfRate ? 18900 : 37800;
        EXPECT_EQ(xa->readPosition, (1 + (fill - 4096) / 65536 * 0.06) * rate / 44100);
    }
}

TEST(XaStreamPush, StopForModeSilencesAndTheNextSectorRestarts) {
    auto xa = freshStream();
    Sectors sectors(kStereo4);
    xa->pushAudioSector(sectors.next(0).data(), 0);
    xa->stopForMode(0x00);
    EXPECT_FALSE(xa->isActive());
    EXPECT_EQ(pullMany(*xa, 10).silent, 10);
    EXPECT_EQ(xa->pulls, 0u) << "an idle stream counts no pulls";
    xa->pushAudioSector(sectors.next(1).data(), 1);
    EXPECT_TRUE(xa->isActive());
}

// Interpolation and rounding on hand-set ring contents.
TEST(XaStreamOutput, InterpolatesRoundsAndClamps) {
    struct Case {
        std::int16_t a, b;
        double position;
        std::uint32_t buffered;
        std::int32_t expected;
    };
    for (const Case c : {Case{32767, 0, 0.0, 2, 32767}, Case{-32768, 0, 0.0, 2, -32768},
                         Case{100, 101, 0.5, 2, 101}, Case{-100, -101, 0.5, 2, -101},
                         Case{100, 200, 0.25, 2, 125}, Case{-7, 30000, 0.75, 1, -7}, // one frame: no partner
                         Case{1, 2, 0.499, 2, 1}}) {
        SCOPED_TRACE(testing::Message() << c.a << " " << c.b << " @" << c.position);
        auto xa = freshStream();
        xa->active = xa->pushMode = xa->primed = true;
        xa->ring[0] = {c.a, c.a};
        xa->ring[1] = {c.b, c.b};
        xa->readPosition = c.position;
        xa->writeIndex = c.buffered;
        std::int32_t out[2] = {};
        xa->pullSample(out);
        EXPECT_EQ(out[0], c.expected);
        EXPECT_EQ(out[1], c.expected);
    }
}

TEST(XaStreamOutput, SamplePullServesTheBoundStreamOnly) {
    auto xa = freshStream();
    xa->active = xa->pushMode = xa->primed = true;
    xa->ring[0] = {1234, -1234};
    xa->writeIndex = 1;
    std::int32_t out[2] = {9, 9};
    CDC_GetCDAudioSample(out);
    EXPECT_EQ(out[0], 0) << "nothing bound";
    xa->bindSamplePull();
    CDC_GetCDAudioSample(out);
    EXPECT_EQ(out[0], 1234);
    EXPECT_EQ(out[1], -1234);
    auto other = freshStream();
    other->releaseSamplePull();
    EXPECT_EQ(XaStream::boundStream(), xa.get()) << "releasing another stream keeps this one";
    xa->releaseSamplePull();
    EXPECT_EQ(XaStream::boundStream(), nullptr);
}

// A disc with XA audio of file 1: LBAs 2-3 channel 0, 4 channel 1 (end of file), 5 channel 0 (end of file),
// then data; LBA 7 is channel 3 with the end-of-file bit.
struct XaDisc : ::testing::Test {
    static inline TempDir* dir = nullptr;
    static void SetUpTestSuite() {
        dir = new TempDir("xa");
        zentrix::test::ChdImage image;
        Sectors sectors(kStereo4);
        for (std::uint32_t lba = 0; lba < 12; ++lba) {
            const int channel = lba == 4 ? 1 : lba == 7 ? 3 : lba <= 5 ? 0 : -1;
            if (channel < 0 || lba < 2) {
                zentrix::test::UserSector user{};
                user.fill(static_cast<std::uint8_t>(lba));
                image.addFrame(zentrix::test::mode2Frame(lba, user));
                continue;
            }
            CdFrame frame = sectors.next(lba, 4000 + 1000 * static_cast<int>(lba),
                                         static_cast<std::uint8_t>(channel));
            if (lba == 4 || lba == 5 || lba == 7) frame[18] = frame[22] = frame[18] | 0x80;
            image.addFrame(frame);
        }
        zentrix::test::ChdTrack track;
        track.frames = 12;
        image.metadata.push_back(track.metadata());
        zentrix::test::writeChd(*dir / "xa.chd", image);
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(disc.openImage(*dir / "xa.chd"));
        cd.reset();
        xa = freshStream();
        xa->disc = &disc;
        xa->controller = &cd;
    }
    psx::cd::Disc disc;
    psx::cd::CdController cd;
    std::unique_ptr<XaStream> xa;
};

TEST_F(XaDisc, StartNeedsTheControllersXaMode) {
    xa->setLoc(2);
    xa->start();
    EXPECT_FALSE(xa->isActive()) << "a data read";
    cd.mode = 0x40;
    xa->start();
    EXPECT_TRUE(xa->isActive());
}

// What the stream says of itself on the "xa" and "xasec" channels as the CD library and the debug console
// drive it.
TEST_F(XaDisc, SaysWhatItDoesOnItsChannel) {
    LogCapture log;
    tallow::enable_channel("xa", true);
    tallow::enable_channel("xasec", true);
    xa->setLoc(2);
    cd.mode = 0x20;
    xa->start();
    cd.mode = 0x48;
    xa->start();
    xa->stopForMode(0x08);
    xa->stopForMode(0x08); // already idle: nothing
    cd.filterFile = 1;
    xa->start();
    pullMany(*xa, 10);
    xa->stop();
    xa->stop(); // already idle: nothing
    xa->play(3, 7, 9, true);
    tallow::enable_channel("xa", false);
    tallow::enable_channel("xasec", false);
    const std::vector<std::string> said{
        "[xa] setloc LBA 2",
        "[xa] ReadS without STRSND (mode=20) is a data read",
        "[xa] start @ LBA 2 (mode=48)",
        "[xa] stop (STRSND cleared, mode=08)",
        "[xa] start @ LBA 2 (mode=48)",
        "[xasec] LBA 2 file=1 chan=0 submode=64 n=2016 freq=37800 (wr=2016 rd=0)",
        "[xa] stop @ LBA 3: 10 pull(s) from the SPU, 1 audio sector(s) decoded",
        "[xa] play clip chan=3 [7..9] loop=true",
    };
    ASSERT_EQ(log.lines.size(), said.size());
    for (std::size_t i = 0; i < said.size(); ++i) {
        const std::string& line = log.lines[i];
        EXPECT_TRUE(line.ends_with(said[i])) << line << "\nwanted " << said[i];
    }
}

TEST_F(XaDisc, StreamReadingFollowsTheFilterAndEndsAtEndOfFile) {
    cd.mode = 0x48;
    cd.filterFile = 1;
    cd.filterChannel = 0;
    xa->setLoc(2);
    xa->start();
    LogCapture log;
    tallow::enable_channel("xa", true);
    // Sectors 2 and 3 of channel 0 (4032 frames), then 4 (channel 1, end of file) skipped and 5 taken.
    const Pulled first = pullMany(*xa, 4600);
    EXPECT_EQ(first.silent, 0);
    EXPECT_EQ(xa->decodedSectors, 2u);
    std::int32_t out[2] = {};
    while (xa->decodedSectors < 3 && xa->isActive())
        xa->pullSample(out);
    tallow::enable_channel("xa", false);
    EXPECT_TRUE(log.contains("skipping non-matching EOF @ LBA 4 (file=1 chan=1)"));
    EXPECT_TRUE(log.contains("EOF @ LBA 5"));
    EXPECT_FALSE(xa->isActive()) << "the end-of-file sector stops the stream";
    EXPECT_NE(out[0], 0) << "the pull that reached it still sounds";
    EXPECT_EQ(pullMany(*xa, 10).silent, 10);
}

TEST_F(XaDisc, ClipsStopOrLoopWithTheHistoryCleared) {
    xa->play(0, 2, 3, false);
    pullMany(*xa, 5000); // two sectors at 0.857 frames a pull
    EXPECT_FALSE(xa->isActive()) << "the cursor passed the clip's end";
    EXPECT_EQ(xa->decodedSectors, 2u);

    xa->play(0, 2, 3, true);
    std::int32_t out[2] = {};
    while (xa->decodedSectors < 3)
        xa->pullSample(out);
    EXPECT_TRUE(xa->isLooping());
    EXPECT_EQ(xa->cursor, 3u) << "back at the start, one sector read";
    // The restart decodes LBA 2 exactly as the first pass did: its filter history started from zero.
    for (std::uint32_t k = 0; k < 2016; ++k) {
        ASSERT_EQ(xa->ring[4032 + k].left, xa->ring[k].left) << "frame " << k;
        ASSERT_EQ(xa->ring[4032 + k].right, xa->ring[k].right) << "frame " << k;
    }
}

// A scan that passes the clip's end stops there, even when a sector of the clip's channel follows: LBA 4 (the
// clip's last) is channel 1, LBA 5 is channel 0 again and lies outside the clip.
TEST_F(XaDisc, AClipNeverPlaysPastItsEnd) {
    for (const bool loop : {false, true}) {
        SCOPED_TRACE(loop ? "looping" : "once");
        xa->play(0, 2, 4, loop);
        std::int32_t out[2] = {};
        for (int i = 0; i < 5000 && xa->decodedSectors < 3 && xa->isActive(); ++i)
            xa->pullSample(out);
        EXPECT_EQ(xa->isActive(), loop);
        EXPECT_EQ(xa->decodedSectors, loop ? 3u : 2u);
        EXPECT_EQ(xa->cursor, loop ? 3u : 5u) << "a loop comes back to LBA 2 rather than taking LBA 5";
    }
}

TEST_F(XaDisc, PullsGiveUpOnAClipWithNoSectorOfItsChannel) {
    xa->play(5, 2, 11, true); // no sector of channel 5 anywhere: every scan comes back empty
    std::int32_t out[2] = {7, 7};
    for (int i = 0; i < 20; ++i)
        xa->pullSample(out);
    EXPECT_EQ(out[0], 0);
    EXPECT_TRUE(xa->isActive()) << "still looping; each pull came round the clip without a sector and answered silence";
    EXPECT_EQ(xa->pulls, 20u);
    // An end before the start would restart forever without reading anything.
    xa->play(0, 9, 3, true);
    xa->pullSample(out);
    EXPECT_EQ(out[0], 0);
}

// However many sectors a pull skips (other channels, data), it goes on until it takes one: two audio
// sectors with 150 sectors between them play exactly as they do side by side, in stream reading and in a
// clip.
TEST(XaPull, SkippedSectorsChangeNothingThatIsHeard) {
    const TempDir dir("xagap");
    auto writeDisc = [&](const char* name, std::uint32_t gap) {
        zentrix::test::ChdImage image;
        Sectors ours(kStereo4);
        Sectors others(kStereo4);
        const std::uint32_t last = 1 + gap;
        for (std::uint32_t lba = 0; lba <= last + 1; ++lba) {
            if (lba == 0 || lba == last) {
                image.addFrame(ours.next(lba, lba == 0 ? 5000 : 9000, 0));
            } else if (lba % 3 == 0 || lba > last) {
                zentrix::test::UserSector user{};
                user.fill(0x5A);
                image.addFrame(zentrix::test::mode2Frame(lba, user));
            } else {
                image.addFrame(others.next(lba, 3000, 1));
            }
        }
        zentrix::test::ChdTrack track;
        track.frames = image.frameCount();
        image.metadata.push_back(track.metadata());
        zentrix::test::writeChd(dir / name, image);
        return last;
    };
    const std::uint32_t adjacentEnd = writeDisc("adjacent.chd", 0);
    const std::uint32_t apartEnd = writeDisc("apart.chd", 150);
    for (const bool clip : {false, true}) {
        SCOPED_TRACE(clip ? "clip" : "stream reading");
        auto play = [&](const char* name, std::uint32_t end) {
            psx::cd::Disc disc;
            EXPECT_TRUE(disc.openImage(dir / name));
            psx::cd::CdController cd;
            cd.reset();
            cd.mode = 0x48;
            cd.filterFile = 1;
            cd.filterChannel = 0;
            auto xa = freshStream();
            xa->disc = &disc;
            xa->controller = &cd;
            if (clip) {
                xa->play(0, 0, end, false);
            } else {
                xa->setLoc(0);
                xa->start();
            }
            std::vector<std::int32_t> heard;
            for (int i = 0; i < 6000 && xa->isActive(); ++i) {
                std::int32_t out[2] = {};
                xa->pullSample(out);
                heard.push_back(out[0]);
                heard.push_back(out[1]);
            }
            EXPECT_EQ(xa->decodedSectors, 2u);
            return heard;
        };
        const std::vector<std::int32_t> adjacent = play("adjacent.chd", adjacentEnd);
        const std::vector<std::int32_t> apart = play("apart.chd", apartEnd);
        EXPECT_GT(adjacent.size(), 2u * 4000);
        ASSERT_EQ(apart.size(), adjacent.size());
        const auto differ = std::mismatch(apart.begin(), apart.end(), adjacent.begin());
        EXPECT_EQ(differ.first, apart.end()) << "first difference at pull " << (differ.first - apart.begin()) / 2;
    }
}

TEST_F(XaDisc, AReadFailureEndsTheStream) {
    xa->play(0, 40, 50, false); // past the end of the image
    std::int32_t out[2] = {7, 7};
    xa->pullSample(out);
    EXPECT_EQ(out[0], 0);
    EXPECT_FALSE(xa->isActive());
    xa->play(0, 0, 3, false); // LBA 0 is a mode-2 data sector: skipped (no audio bit, file 0), not an end
    pullMany(*xa, 10);
    EXPECT_EQ(xa->decodedSectors, 1u);
}

} // namespace
