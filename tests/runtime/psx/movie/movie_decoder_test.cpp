// The movie decoder: video sectors recognised and gathered into frames (from a test disc image as well as
// from sectors in memory), bitstreams turned into the MDEC's codes and back checked against the test
// encoder, and pictures decoded through the machine's own MDEC block compared with their source.
#include "psx/movie/bs_decoder.h"
#include "psx/movie/frame_assembler.h"
#include "psx/movie/frame_decoder.h"

#include "cd/chd_writer.h"
#include "emucore/psx/mdec/mdec.h"
#include "mdec/bs_encoder.h"
#include "mdec/mdec_encoder.h"
#include "psx/cd/disc.h"
#include "psx/config/config.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace zentrix::test;
using namespace zentrix::test::mdec;
using psx::movie::FrameDecoder;
using psx::movie::FramePixels;
using psx::present::PixelSize;

constexpr std::uint8_t kQuantRaster[64] = {
    2,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37, 19, 22, 26, 27, 29, 34,
    34, 38, 22, 22, 26, 27, 29, 34, 37, 40, 22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32,
    35, 40, 48, 58, 26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83,
};

QuantTable movieTable() {
    QuantTable t{};
    for (std::size_t k = 0; k < 64; ++k)
        t[k] = kQuantRaster[kZigZag[k]];
    return t;
}

// A picture in signed YCbCr samples, chroma at half resolution; smooth colour ramps with a little texture.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<int> y, cb, cr;

    Picture(int w, int h, unsigned seed) : width(w), height(h) {
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> grain(-12, 12);
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i)
                y.push_back(std::clamp(-90 + 150 * i / w + 30 * j / h + grain(rng), -128, 127));
        for (int j = 0; j < (h + 1) / 2; ++j)
            for (int i = 0; i < (w + 1) / 2; ++i) {
                cb.push_back(-40 + 80 * j / h);
                cr.push_back(35 - 70 * i / w);
            }
    }
    int lumaAt(int i, int j) const { return y[std::min(j, height - 1) * width + std::min(i, width - 1)]; }
    int chromaAt(const std::vector<int>& plane, int i, int j) const {
        const int cw = (width + 1) / 2;
        const int ch = (height + 1) / 2;
        return plane[std::min(j, ch - 1) * cw + std::min(i, cw - 1)];
    }
    // The unsigned 24-bit colour the MDEC should give back.
    std::array<int, 3> rgb(int i, int j) const {
        const double l = lumaAt(i, j);
        const double b = chromaAt(cb, i / 2, j / 2);
        const double r = chromaAt(cr, i / 2, j / 2);
        auto c = [](double v) { return std::clamp(static_cast<int>(std::lround(v)), -128, 127) + 128; };
        return {c(l + 1.402 * r), c(l - 0.344 * b - 0.714 * r), c(l + 1.772 * b)};
    }
    // The codes of every macroblock, column by column as the MDEC gives them out.
    std::vector<std::uint16_t> codes(int qscale) const {
        const QuantTable q = movieTable();
        std::vector<std::uint16_t> out;
        for (int mx = 0; mx < (width + 15) / 16; ++mx)
            for (int my = 0; my < (height + 15) / 16; ++my) {
                Macroblock mb;
                for (int j = 0; j < 16; ++j)
                    for (int i = 0; i < 16; ++i)
                        mb.y[j][i] = lumaAt(mx * 16 + i, my * 16 + j);
                for (int j = 0; j < 8; ++j)
                    for (int i = 0; i < 8; ++i) {
                        mb.cb[j][i] = chromaAt(cb, mx * 8 + i, my * 8 + j);
                        mb.cr[j][i] = chromaAt(cr, mx * 8 + i, my * 8 + j);
                    }
                const auto h = encodeMacroblock(mb, qscale, q, q, true);
                out.insert(out.end(), h.begin(), h.end());
            }
        return out;
    }
};

// Largest difference of any component from the source; alpha must be 255 in RGBA.
int worstError(const Picture& p, const std::vector<std::uint8_t>& pixels, FramePixels form) {
    const std::size_t bpp = static_cast<std::size_t>(form);
    int worst = 0;
    for (int j = 0; j < p.height; ++j)
        for (int i = 0; i < p.width; ++i) {
            const std::uint8_t* px = &pixels[(static_cast<std::size_t>(j) * p.width + i) * bpp];
            const auto want = p.rgb(i, j);
            for (int c = 0; c < 3; ++c)
                worst = std::max(worst, std::abs(px[c] - want[c]));
            if (bpp == 4 && px[3] != 255) return 1000;
        }
    return worst;
}

std::vector<std::uint8_t> randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v)
        b = static_cast<std::uint8_t>(rng());
    return v;
}

TEST(VideoChunk, OnlyDataSectorsWithTheVideoMarkAreChunks) {
    const auto sectors = videoSectors(randomBytes(3000, 1), 9, 0x140, 0xF0, 100);
    ASSERT_EQ(sectors.size(), 2u);
    const auto chunk = psx::movie::videoChunk(sectors[1].data());
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->index, 1u);
    EXPECT_EQ(chunk->count, 2u);
    EXPECT_EQ(chunk->frame, 9u);
    EXPECT_EQ(chunk->width, 0x140u);
    EXPECT_EQ(chunk->height, 0xF0u);

    CdFrame audio = sectors[0];
    audio[18] |= 0x04;
    EXPECT_FALSE(psx::movie::videoChunk(audio.data()));
    CdFrame unmarked = sectors[0];
    unmarked[25] = 0x02;
    EXPECT_FALSE(psx::movie::videoChunk(unmarked.data()));
}

TEST(FrameAssembler, GathersOneFrameAndDropsChunksOfAnyOther) {
    const auto a = randomBytes(3000, 2);
    const auto b = randomBytes(5000, 3);
    const auto aSectors = videoSectors(a, 5, 48, 32, 0);
    const auto bSectors = videoSectors(b, 6, 0, 0, 10); // 0 × 0 stands for 320 × 240
    ASSERT_EQ(bSectors.size(), 3u);
    psx::movie::FrameAssembler assembler;
    auto add = [&assembler](const CdFrame& raw) {
        return assembler.add(*psx::movie::videoChunk(raw.data()), raw.data());
    };

    EXPECT_FALSE(add(bSectors[1])) << "nothing begun";
    EXPECT_FALSE(add(aSectors[0]));
    EXPECT_FALSE(add(bSectors[2])) << "another frame's chunk is dropped";
    auto frame = add(aSectors[1]);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->frame, 5u);
    EXPECT_EQ(frame->chunks, 2u);
    EXPECT_EQ(frame->size, 2u * 2016);
    EXPECT_EQ(frame->width, 48u);
    EXPECT_EQ(frame->height, 32u);
    EXPECT_EQ(std::memcmp(frame->bytes, a.data(), a.size()), 0);

    EXPECT_FALSE(add(bSectors[1])) << "after a frame, chunks wait for the next index 0";
    EXPECT_FALSE(add(bSectors[0]));
    EXPECT_FALSE(add(bSectors[1]));
    frame = add(bSectors[2]);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->frame, 6u);
    EXPECT_EQ(frame->width, 320u);
    EXPECT_EQ(frame->height, 240u);
    EXPECT_EQ(std::memcmp(frame->bytes, b.data(), b.size()), 0);
}

TEST(FrameAssembler, NeverWritesPastItsBuffer) {
    // A frame that claims more chunks than 512 KiB holds keeps only what fits.
    UserSector user{};
    user[0] = 0x60;
    user[1] = 0x01;
    user[6] = 0xFF; // 255 chunks... and then some
    user[7] = 0x01;
    psx::movie::FrameAssembler assembler;
    std::optional<psx::movie::AssembledFrame> frame;
    for (std::uint32_t i = 0; i < 0x1FF && !frame; ++i) {
        user[4] = static_cast<std::uint8_t>(i);
        user[5] = static_cast<std::uint8_t>(i >> 8);
        const CdFrame raw = mode2Frame(i, user, 0x48);
        frame = assembler.add(*psx::movie::videoChunk(raw.data()), raw.data());
    }
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->size, (psx::movie::FrameAssembler::kCapacity / 2016) * 2016);
}

// A frame whose first block carries every code pair (runs 0 to 63, each with levels 1 to 40, a few negative
// levels and some that need the escape), then blocks of a DC alone.
std::vector<std::uint16_t> everyPair(int qscale) {
    std::vector<std::uint16_t> h{static_cast<std::uint16_t>(qscale << 10 | 0x3F5)};
    for (int run = 0; run < 64; ++run)
        for (int level :
             {1, 2, 3, 5, 8, 11, 15, 16, 18, 31, 32, 40, 41, 100, 511, -1, -2, -7, -18, -40, -512, 0})
            for (int l = (level == 1 ? 1 : level); l <= (level == 1 ? 40 : level); ++l) {
                const auto v = static_cast<std::uint16_t>(run << 10 | (l & 0x3FF));
                if (v != 0xFE00) h.push_back(v); // run 63, level -512 would read as the end code
            }
    h.push_back(0xFE00);
    for (int b = 1; b < 6; ++b) {
        h.push_back(static_cast<std::uint16_t>(qscale << 10 | (b * 37)));
        h.push_back(0xFE00);
    }
    return h;
}

TEST(BsDecoder, TheCodeTableAgreesWithTheEncoders) {
    int codes = 0;
    for (int run = 0; run < 64; ++run)
        for (int level = 1; level <= 40; ++level) {
            const std::string bits = acCode(run, level);
            if (bits.empty()) continue;
            ++codes;
            const std::uint32_t value = std::stoul(bits, nullptr, 2);
            const auto& entry = bits.starts_with("000000")
                                    ? psx::movie::kAcTables[psx::movie::kAcShortEntries +
                                                            ((value << (16 - bits.size())) & 0x3FF)]
                                    : psx::movie::kAcTables[value << (8 - bits.size())];
            EXPECT_EQ(entry.length, bits.size()) << bits;
            EXPECT_EQ(entry.run, run) << bits;
            EXPECT_EQ(entry.level, level) << bits;
        }
    EXPECT_EQ(codes, 111);
    const std::size_t used = static_cast<std::size_t>(std::count_if(
        psx::movie::kAcTables.begin(), psx::movie::kAcTables.end(), [](auto& e) { return e.length != 0; }));
    // Every prefix of a code is a table entry: the short codes fill 256 - 64 (0b10) - 4 (0b000001) - 4
    // (0b000000) entries, the long ones 1024 - 16 (twelve 0 bits).
    EXPECT_EQ(used, 256u - 64 - 4 - 4 + 1024 - 16);
}

TEST(BsDecoder, DecodesEveryCodeAndEscapeBackToTheCodes) {
    for (int qscale : {1, 17, 63}) {
        const auto h = everyPair(qscale);
        const auto frame = encodeBsFrame(h, qscale);
        std::vector<std::uint16_t> out(h.size() + 10);
        ASSERT_EQ(psx::movie::decodeBsFrame(frame, {16, 16}, out), static_cast<int>(h.size())) << qscale;
        out.resize(h.size());
        EXPECT_EQ(out, h) << qscale;
    }
}

TEST(BsDecoder, HeaderSizeScaleAndLimits) {
    const auto h = everyPair(1);
    const auto frame = encodeBsFrame(h, 0);
    std::vector<std::uint16_t> out(h.size());
    EXPECT_EQ(psx::movie::decodeBsFrame(std::span(frame).first(7), {16, 16}, out), -1);
    // No bits at all read as zero bits: one DC of 0, then twelve 0 bits, which are no code.
    EXPECT_EQ(psx::movie::decodeBsFrame(std::span(frame).first(8), {16, 16}, out), 1) << "no bits";
    EXPECT_EQ(out[0], 1 << 10);
    for (const PixelSize none : {PixelSize{0, 16}, PixelSize{16, -16}, PixelSize{-20, -20}})
        EXPECT_EQ(psx::movie::decodeBsFrame(frame, none, out), 0)
            << "no blocks in " << none.width << " x " << none.height;

    ASSERT_EQ(psx::movie::decodeBsFrame(frame, {16, 16}, out), static_cast<int>(h.size()));
    EXPECT_EQ(out[0] >> 10, 1) << "a scale of 0 is taken as 1";
    EXPECT_EQ(out[0] & 0x3FF, 0x3F5);

    std::vector<std::uint16_t> small(3);
    EXPECT_EQ(psx::movie::decodeBsFrame(frame, {16, 16}, small), 3) << "writing stops at a full span";
    // A frame cut short ends with what its bits hold.
    const int cut = psx::movie::decodeBsFrame(std::span(frame).first(frame.size() / 2), {16, 16}, out);
    EXPECT_GT(cut, 10);
    EXPECT_LT(cut, static_cast<int>(h.size()));
    // Twelve 0 bits are no code: decoding stops there.
    std::vector<std::uint8_t> stuck = {0, 0, 0, 0, 1, 0, 0, 0, 0x40, 0x00, 0x00, 0x00, 0xFF, 0xFF};
    EXPECT_EQ(psx::movie::decodeBsFrame(stuck, {16, 16}, out), 1);
}

// A frame cut short reads zero bits past its end: they complete the code in hand, and decoding stops at the
// first place where they make no code.
TEST(BsDecoder, AFrameCutShortEndsWithWhatItsZeroPaddingCompletes) {
    struct Case {
        const char* name;
        std::string bits; // whole 16-bit words, most significant bit first
        std::vector<std::uint16_t> codes;
    };
    const Case cases[] = {
        {"escape without its run and level",
         "0000000011"
         "000001",
         {0x0403, 0x0000}},
        {"code without its sign bit",
         "0000000011"
         "000110",
         {0x0403, 1 << 10 | 2}},
        {"next block's DC cut after four bits",
         "0000000011"
         "10"
         "0001",
         {0x0403, 0xFE00, 0x0440}},
        {"whole block, then nothing",
         "0000000011"
         "10"
         "0000",
         {0x0403, 0xFE00, 0x0400}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.bits.size() % 16, 0u);
        std::vector<std::uint8_t> frame = {0, 0, 0, 0x38, 1, 0, 2, 0}; // scale 1
        for (std::size_t at = 0; at < c.bits.size(); at += 16) {
            const auto word = static_cast<std::uint16_t>(std::stoul(c.bits.substr(at, 16), nullptr, 2));
            frame.push_back(static_cast<std::uint8_t>(word));
            frame.push_back(static_cast<std::uint8_t>(word >> 8));
        }
        std::vector<std::uint16_t> out(64, 0xAAAA);
        const int n = psx::movie::decodeBsFrame(frame, {16, 16}, out);
        out.resize(static_cast<std::size_t>(std::max(n, 0)));
        EXPECT_EQ(out, c.codes);
    }
}

TEST(BsDecoder, DcOnlyModeKeepsTwoHalfwordsPerBlock) {
    const Picture picture(32, 16, 4);
    const auto h = picture.codes(2);
    const auto frame = encodeBsFrame(h, 2);
    ASSERT_TRUE(psx::config::set_runtime("ZENTRIX_FMV_DCONLY", "1"));
    std::vector<std::uint16_t> out(h.size());
    const int n = psx::movie::decodeBsFrame(frame, {32, 16}, out);
    psx::config::clear_runtime("ZENTRIX_FMV_DCONLY");
    ASSERT_EQ(n, 2 * 6 * 2);
    std::vector<std::uint16_t> want;
    bool start = true;
    for (std::uint16_t v : h) {
        if (start) want.insert(want.end(), {v, 0xFE00});
        start = v == 0xFE00;
    }
    out.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(out, want);
}

class FrameDecoderTest : public testing::Test {
protected:
    void SetUp() override { core_.bind(); }
    MdecCoreInstance core_;
    MdecDevice mdec_;
    FrameDecoder decoder_;
};

TEST_F(FrameDecoderTest, TablesAreTheMovieQuantisationAndTheScaledCosines) {
    // Table bytes in stream order: raster 0, 8, 1, 2 (the transposed zig-zag), both tables alike.
    EXPECT_EQ(decoder_.quantWords()[0], 0x13101002u);
    EXPECT_EQ(decoder_.quantWords()[16], 0x13101002u);
    EXPECT_EQ(decoder_.quantWords()[15], static_cast<std::uint32_t>(83u << 24 | 69u << 16 | 69u << 8 | 56u));
    EXPECT_EQ(decoder_.idctWords()[0], 0x5A825A82u);
    EXPECT_EQ(decoder_.idctWords()[4],
              static_cast<std::uint32_t>(27246u << 16 | 32138u));                 // cos(pi/16), cos(3pi/16)
    EXPECT_EQ(decoder_.idctWords()[31] >> 16, static_cast<std::uint16_t>(-6393)); // cos(105pi/16)

    decoder_.start(mdec_);
    EXPECT_EQ(mdec_cur->Control, 0x60000000u);
    EXPECT_FALSE(mdec_cur->InCommand);
    EXPECT_EQ(mdec_cur->QMatrix[0][1], 16u);
    EXPECT_EQ(mdec_cur->QMatrix[1][63], 83u);
    EXPECT_EQ(mdec_cur->IDCTMatrix[0], 23170 >> 3);
}

TEST_F(FrameDecoderTest, AFrameFromTheDiscDecodesToItsSource) {
    // 88 × 40: six columns of three macroblocks, the last column and row only half visible.
    const Picture picture(88, 40, 5);
    const auto codes = picture.codes(1);
    const auto bitstream = encodeBsFrame(codes, 1);
    const auto sectors = videoSectors(bitstream, 7, 88, 40, 3);
    ASSERT_GE(sectors.size(), 2u) << bitstream.size() << " bytes";

    // Two plain data sectors, the frame's chunks with an XA audio sector and a stray chunk of frame 8
    // between.
    ChdImage image;
    image.addFrame(mode2Frame(0, UserSector{}));
    image.addFrame(mode2Frame(1, UserSector{}));
    image.addFrame(sectors[0]);
    CdFrame audio = sectors[1];
    audio[18] = 0x64;
    image.addFrame(audio);
    image.addFrame(videoSectors(bitstream, 8, 88, 40, 4)[1]);
    for (std::size_t i = 1; i < sectors.size(); ++i)
        image.addFrame(sectors[i]);
    image.metadata = {ChdTrack{.frames = image.frameCount()}.metadata()};
    TempDir dir;
    writeChd(dir.path() / "movie.chd", image);
    psx::cd::Disc disc;
    ASSERT_TRUE(disc.openImage(dir.path() / "movie.chd"));

    psx::movie::FrameAssembler assembler;
    std::optional<psx::movie::AssembledFrame> frame;
    std::array<std::uint8_t, 2352> raw{};
    for (std::uint32_t lba = 0; lba < image.frameCount() && !frame; ++lba) {
        ASSERT_TRUE(disc.readRaw(lba, raw.data(), 2352));
        if (auto chunk = psx::movie::videoChunk(raw.data())) frame = assembler.add(*chunk, raw.data());
    }
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->frame, 7u);
    const PixelSize size{static_cast<std::int32_t>(frame->width), static_cast<std::int32_t>(frame->height)};
    EXPECT_EQ(size, (PixelSize{88, 40}));

    std::vector<std::uint16_t> decoded(FrameDecoder::kMaxHalfwords);
    const int n = psx::movie::decodeBsFrame({frame->bytes, frame->size}, size, decoded);
    ASSERT_EQ(n, static_cast<int>(codes.size()));
    decoded.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(decoded, codes);

    decoder_.start(mdec_);
    for (FramePixels form : {FramePixels::rgba, FramePixels::rgb}) {
        std::vector<std::uint8_t> pixels(88 * 40 * static_cast<std::size_t>(form), 0x5A);
        ASSERT_EQ(decoder_.decode(mdec_, decoded, size, form, pixels.data()), 88 * 40);
        EXPECT_LE(worstError(picture, pixels, form), 8) << "within the quantiser's steps";
    }
}

TEST_F(FrameDecoderTest, MissingMacroblocksComeOutBlackAndAnOddStreamIsClosed) {
    const Picture picture(48, 16, 6);
    const auto codes = picture.codes(1);
    decoder_.start(mdec_);
    std::vector<std::uint8_t> full(48 * 16 * 4);
    ASSERT_EQ(decoder_.decode(mdec_, codes, {48, 16}, FramePixels::rgba, full.data()), 48 * 16);
    ASSERT_LE(worstError(picture, full, FramePixels::rgba), 6);

    // Without its final end code, and made odd (where it is not already) with a skipped end code in front,
    // the stream still closes its last block through the padding.
    std::vector<std::uint16_t> odd(codes.begin(), codes.end() - 1);
    if (odd.size() % 2 == 0) odd.insert(odd.begin(), 0xFE00);
    std::vector<std::uint8_t> pixels(full.size());
    ASSERT_EQ(decoder_.decode(mdec_, odd, {48, 16}, FramePixels::rgba, pixels.data()), 48 * 16);
    EXPECT_EQ(pixels, full);

    // Two of three macroblocks' codes: the third column is black and opaque.
    std::size_t ends = 0;
    std::size_t cut = 0;
    for (; cut < codes.size() && ends < 12; ++cut)
        ends += codes[cut] == 0xFE00;
    ASSERT_EQ(decoder_.decode(mdec_, std::span(codes).first(cut), {48, 16}, FramePixels::rgba, pixels.data()),
              48 * 16);
    for (int j = 0; j < 16; ++j)
        for (int i = 0; i < 48; ++i) {
            const std::size_t at = (static_cast<std::size_t>(j) * 48 + i) * 4;
            if (i < 32) {
                ASSERT_EQ(std::memcmp(&pixels[at], &full[at], 4), 0) << i << "," << j;
            } else {
                ASSERT_EQ(pixels[at] | pixels[at + 1] | pixels[at + 2], 0) << i << "," << j;
                ASSERT_EQ(pixels[at + 3], 255);
            }
        }
}

// One decode command counts at most 65535 words in its low 16 bits: a stream of that many is decoded whole,
// and one halfword more (a 65536th word, which the count would wrap to 0) is refused.
TEST_F(FrameDecoderTest, TheLongestStreamIsWhatOneDecodeCommandCounts) {
    const Picture picture(16, 16, 3);
    const auto codes = picture.codes(1);
    struct Case {
        std::size_t halfwords;
        int answer;
    };
    for (const Case c : {Case{131070, 16 * 16}, Case{131071, -1}}) {
        SCOPED_TRACE(c.halfwords);
        // End codes in front of the picture's own are skipped.
        std::vector<std::uint16_t> stream(c.halfwords - codes.size(), 0xFE00);
        stream.insert(stream.end(), codes.begin(), codes.end());
        decoder_.start(mdec_);
        std::vector<std::uint8_t> pixels(16 * 16 * 3, 0x5A);
        ASSERT_EQ(decoder_.decode(mdec_, stream, {16, 16}, FramePixels::rgb, pixels.data()), c.answer);
        if (c.answer > 0) {
            EXPECT_LE(worstError(picture, pixels, FramePixels::rgb), 6);
        }
    }
}

TEST_F(FrameDecoderTest, OversizedInputIsRefusedBeforeTheMdecIsTouched) {
    decoder_.start(mdec_);
    MDEC_Write(0, 0x1F801824, 0x40000000); // DMA in only: a reset would be visible
    std::vector<std::uint16_t> codes(FrameDecoder::kMaxHalfwords + 1, 0xFE00);
    EXPECT_EQ(decoder_.decodeMacroblocks(mdec_, codes, {16, 16}), -1);
    codes.resize(4);
    EXPECT_EQ(decoder_.decodeMacroblocks(mdec_, codes, {1000, 700}), -2);
    EXPECT_EQ(decoder_.decodeMacroblocks(mdec_, codes, {16, -16}), -2);
    EXPECT_EQ(decoder_.decodeMacroblocks(mdec_, codes, {-16, -16}), -2) << "a positive product of negative sides";
    std::vector<std::uint8_t> pixels(16);
    EXPECT_EQ(decoder_.decode(mdec_, codes, {1000, 700}, FramePixels::rgb, pixels.data()), -2);
    EXPECT_EQ(mdec_cur->Control, 0x40000000u);
    // The largest picture is taken, and so is an empty one: it decodes its codes and has no pixel to write.
    EXPECT_EQ(decoder_.decodeMacroblocks(mdec_, codes, {1, 699051}), 0);
    for (const PixelSize empty : {PixelSize{0, 16}, PixelSize{16, 0}, PixelSize{0, 0}}) {
        SCOPED_TRACE(testing::Message() << empty.width << " x " << empty.height);
        EXPECT_GE(decoder_.decodeMacroblocks(mdec_, codes, empty), 0);
        EXPECT_EQ(decoder_.decode(mdec_, codes, empty, FramePixels::rgb, pixels.data()), 0);
    }
}

} // namespace
