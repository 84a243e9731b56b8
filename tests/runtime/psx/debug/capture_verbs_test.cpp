// The capture, render and sound verbs over a test machine: their replies and usage texts, the console's
// path rule, VRAM images and words, the live render path and resolution, the ordering-table position of a
// packet, and an XA channel decoded off a synthetic disc into a WAV.
#include "psx/debug/debug_commands.h"

#include "cd/chd_writer.h"
#include "cd/xa_encoder.h"
#include "executor_fixture.h"
#include "log_capture.h"
#include "temp_dir.h"

#include "psx/audio/xa_stream.h"
#include "psx/debug/command_args.h"
#include "psx/gpu/gpu_device.h"
#include "psx/gpu/host_packets.h"
#include "psx/render/render_state.h"
#include "tallow/format.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using psx::debug::CommandArgs;
using zentrix::test::TempDir;

// A file that cannot be opened gives an empty vector rather than an error, so a caller that goes
// on to index the result must check the size first.
std::vector<std::uint8_t> readBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// PNG stores its integers with the most significant byte first: 00 00 04 00 reads as 1024. The
// bytes are widened before shifting so that a high first byte does not overflow a signed int.
// Nothing checks the range, so the caller must make sure that four bytes follow at.
std::uint32_t bigEndian32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// Runs each test with a temporary directory as the current one, because the console's scratch/
// paths are relative. What a verb writes lands there, and a test starts without a scratch folder.
class CaptureVerbs : public zentrix::test::ExecutorTest {
protected:
    void SetUp() override {
        ExecutorTest::SetUp();
        // The old directory has to be read before the change, or TearDown would have nowhere to go
        // back to.
        home = std::filesystem::current_path();
        std::filesystem::current_path(dir.path());
    }
    void TearDown() override {
        // The current directory belongs to the whole process, so it is put back while dir still
        // exists. The fixture's members are destroyed only after TearDown, and the next test would
        // otherwise start in this test's folder.
        std::filesystem::current_path(home);
        ExecutorTest::TearDown();
    }

    // Sends one console line through the machine's command table and gathers its replies, one
    // element for each call of the callback. The texts arrive as views and are copied, since they
    // need not outlive the call. A line the table does not accept fails the test but still returns
    // whatever was gathered.
    std::vector<std::string> run(const std::string& line) {
        std::vector<std::string> lines;
        const CommandArgs args(line);
        EXPECT_TRUE(machine.game().debugCommands.run(core(), args,
                                                     [&](std::string_view text) { lines.emplace_back(text); }))
            << line;
        return lines;
    }
    // For verbs that answer with exactly one line. A silent verb gives an empty string, so the
    // caller's comparison fails normally instead of front() being called on an empty vector.
    std::string one(const std::string& line) {
        const std::vector<std::string> lines = run(line);
        EXPECT_EQ(lines.size(), 1u) << line;
        return lines.empty() ? std::string() : lines.front();
    }
    // The size a written PNG declares.
    std::pair<std::uint32_t, std::uint32_t> pngSize(const char* path) {
        // The PNG signature takes 8 bytes and the first chunk's length and type another 8, so the
        // width stands at byte 16 and the height at byte 20. Anything shorter than 24 bytes, a
        // missing file included, counts as 0 by 0, which matches no expected size.
        const std::vector<std::uint8_t> bytes = readBytes(path);
        if (bytes.size() < 24) return {0, 0};
        return {bigEndian32(bytes, 16), bigEndian32(bytes, 20)};
    }

    TempDir dir{"zentrix-capture-verbs"};
    std::filesystem::path home;
};

TEST_F(CaptureVerbs, RepliesAndUsageTexts) {
    struct Case {
        const char* line;
        std::vector<std::string> reply;
    };
    // The rows run in order on one machine, so the renderpath rows depend on each other: DEVICE
    // switches the path, the unknown name leaves it at device and says so, and Record switches it
    // back. The mixed case shows that path names are matched without regard to case.
    const Case cases[] = {
        {"vram", {"usage: vram <path> [x y w h] (VRAM is 1024x512)"}},
        {"vramraw", {"usage: vramraw <path>"}},
        {"wav", {"usage: wav <path>"}},
        {"spu", {"usage: spu <path>"}},
        {"xadump 1 2", {"usage: xadump <channel> <lba> <path> [seconds]"}},
        {"xadump x 2 scratch/a.wav", {"usage: xadump <channel> <lba> <path> [seconds]"}},
        {"xadump 1 2 scratch/a.wav", {"xadump: no disc is open"}},
        {"otwhere 80030000", {"usage: otwhere <packet-hex> <ot-base-hex> [entries=2048]"}},
        {"otwhere 80030000 80040000", {"otwhere: no ordering table walked yet"}},
        {"setires", {"setires <0..4> (0 = auto)"}},
        {"setires x", {"setires <0..4> (0 = auto)"}},
        {"renderpath", {"render path = record"}},
        {"renderpath DEVICE", {"render path = device"}},
        {"renderpath sideways", {"renderpath: 'sideways' is not a path; valid: record | device", "render path = device"}},
        {"renderpath Record", {"render path = record"}},
        {"vram /tmp/v.png", {"vram REFUSED: '/tmp/v.png' is refused: a console path must start with scratch/, name a file and have no .."}},
        {"vramraw scratch/../v.raw", {"vramraw REFUSED: 'scratch/../v.raw' is refused: a console path must start with scratch/, name a file and have no .."}},
        {"wav out.wav", {"wav REFUSED: 'out.wav' is refused: a console path must start with scratch/, name a file and have no .."}},
        {"spu scratch", {"spu REFUSED: 'scratch' is refused: a console path must start with scratch/, name a file and have no .."}},
        {"shot /tmp/s.png", {"shot REFUSED: '/tmp/s.png' is refused: a console path must start with scratch/, name a file and have no .."}},
        {"vkshot ../s.png", {"vkshot REFUSED: '../s.png' is refused: a console path must start with scratch/, name a file and have no .."}},
        {"pshot", {"pshot: this machine has no render state; nothing captured"}},
        {"preseq 0", {"preseq <N> [dir]"}},
        {"preseq", {"preseq <N> [dir]"}},
        {"preseq 3", {"preseq: this machine has no render state; nothing armed"}},
        {"gpufault", {"gpufault: this machine has no presentation device; nothing was latched"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(run(c.line), c.reply) << c.line;
    // The test started in a fresh directory, so even a folder made ahead of a write that then
    // failed would show up here.
    EXPECT_FALSE(std::filesystem::exists("scratch")) << "a refused or usage line writes nothing";
}

// A folder beneath scratch/ that is a link leads out of it: every verb that writes a file, and the state verb
// both ways, refuses the path and nothing lands where the link points. xadump, which takes the same check
// through consoleFile, is left out: without a disc it answers before it looks at the path.
TEST_F(CaptureVerbs, EveryFileVerbRefusesAPathThroughALinkedFolder) {
    std::filesystem::create_directories("scratch");
    std::filesystem::create_directories("outside");
    // The target is built from dir.path() because a relative link target is resolved from the
    // folder that holds the link: a bare "outside" would point at scratch/outside.
    std::filesystem::create_directory_symlink(dir.path() / "outside", "scratch/linkdir");
    // line is what is typed before the path and verb is the name the refusal opens with. They
    // differ only for preseq, whose frame count comes before its folder.
    const struct {
        std::string line;
        std::string verb;
        std::string path;
    } cases[] = {
        {"shot", "shot", "scratch/linkdir/s.png"},
        {"vkshot", "vkshot", "scratch/linkdir/v.png"},
        {"pshot", "pshot", "scratch/linkdir/p.png"},
        {"vram", "vram", "scratch/linkdir/vram.png"},
        {"vramraw", "vramraw", "scratch/linkdir/vram.raw"},
        {"dumpram", "dumpram", "scratch/linkdir/ram.bin"},
        {"wav", "wav", "scratch/linkdir/a.wav"},
        {"spu", "spu", "scratch/linkdir/spu.wav"},
        {"preseq 3", "preseq", "scratch/linkdir/seq"},
        {"padrec save", "padrec save", "scratch/linkdir/pads.rec"},
        {"state save", "state save", "scratch/linkdir/a.state"},
        {"state load", "state load", "scratch/linkdir/a.state"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The refusal names both the whole path and the component that is the link. For pshot and
        // preseq it also shows the order of the checks: this machine has no render state, yet the
        // path is what they answer about.
        EXPECT_EQ(run(c.line + " " + c.path),
                  std::vector<std::string>{c.verb + " REFUSED: '" + c.path +
                                           "' goes through 'scratch/linkdir', which is a link; a path under "
                                           "scratch/ must not go through a link"});
    }
    // The replies alone would not reveal a verb that wrote first and refused afterwards, so the
    // link's target is checked as well.
    EXPECT_TRUE(std::filesystem::is_empty("outside"));
}

TEST_F(CaptureVerbs, TheRenderPathSettingPointsAtTheVerb) {
    const std::vector<std::string> lines = run("cvar ZENTRIX_RENDER_PATH device");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "NOTE: read at boot; `renderpath device` switches the running renderer");
    // The setting is found by its lower-case name too, and the note repeats the value just given,
    // so its hint can be typed as it stands.
    EXPECT_EQ(run("cvar zentrix_render_path record").back(),
              "NOTE: read at boot; `renderpath record` switches the running renderer");
    run("cvar ZENTRIX_RENDER_PATH");
    // A setting without a live counterpart answers with a single line, which shows that the note
    // is tied to the render path and not added to every assignment.
    EXPECT_EQ(run("cvar ZENTRIX_SHOW_WINDOW 0").size(), 1u);
    run("cvar ZENTRIX_SHOW_WINDOW");
}

TEST_F(CaptureVerbs, VramWritesTheWholeVramOrARegionFromAnOrigin) {
    // reply echoes the size that was asked for, while width and height are what the written PNG
    // declares. The two are kept apart because they differ for sizes past VRAM: 1025x1 is echoed
    // as such but gives a picture 1024 wide.
    struct Case {
        const char* line;
        const char* reply;
        const char* path;
        std::uint32_t width, height;
    };
    const Case cases[] = {
        {"vram scratch/all.png", "vram (0,0 1024x512) -> scratch/all.png", "scratch/all.png", 1024, 512},
        {"vram scratch/from.png 100 20", "vram (100,20 1024x512) -> scratch/from.png", "scratch/from.png", 1024, 512},
        {"vram scratch/part.png 1000 500 48 16", "vram (1000,500 48x16) -> scratch/part.png", "scratch/part.png", 48, 16},
        // A size past VRAM is asked of the device as given; the device's picture holds at most all of it.
        {"vram scratch/wide.png 0 0 1025 1", "vram (0,0 1025x1) -> scratch/wide.png", "scratch/wide.png", 1024, 1},
        {"vram scratch/tall.png 0 0 1 513", "vram (0,0 1x513) -> scratch/tall.png", "scratch/tall.png", 1, 512},
        // An origin at the top of the signed range: the picture wraps there without overflowing on the way.
        {"vram scratch/far.png 2147483647 0 2 1", "vram (2147483647,0 2x1) -> scratch/far.png", "scratch/far.png", 2, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.line), std::vector<std::string>{c.reply});
        EXPECT_EQ(pngSize(c.path), std::make_pair(c.width, c.height)) << c.line;
    }
    // Nothing has made scratch/raw before this, so the verb has to create the folder itself. The
    // raw file is VRAM's 16-bit words with no header, hence the exact size checked next.
    EXPECT_EQ(one("vramraw scratch/raw/vram.bin"), "vramraw -> scratch/raw/vram.bin");
    EXPECT_EQ(std::filesystem::file_size("scratch/raw/vram.bin"), 1024u * 512u * 2u);
}

TEST_F(CaptureVerbs, VkpixCopiesAtMostSixtyFourWordsAlongTheRow) {
    std::vector<std::uint16_t> row(1024);
    // Each word encodes its own column, so a reply shows directly which columns were read.
    for (std::size_t i = 0; i < row.size(); ++i)
        row[i] = static_cast<std::uint16_t>(0x1000 + i);
    core().gpuDevice().loadImage({0, 3, 1024, 1}, row, 0);
    // A distinct word at the origin identifies the default position and count of a bare vkpix.
    core().gpuDevice().loadImage({0, 0, 1, 1}, std::vector<std::uint16_t>{0xBEEF}, 0);

    EXPECT_EQ(one("vkpix"), "vkpix (0,0 x1): BEEF");
    const std::string many = one("vkpix 1000 3 100");
    std::string expected = "vkpix (1000,3 x64):";
    for (int i = 0; i < 64; ++i)
        expected += tallow::format(" {:04X}", 0x1000 + (1000 + i) % 1024);
    EXPECT_EQ(many, expected) << "64 words, wrapping to the row's start";
    EXPECT_EQ(one("vkpix 2 515 2"), "vkpix (2,515 x2): 1002 1003") << "line 515 is line 3";
}

TEST_F(CaptureVerbs, SetIresStoresAnyValueAndTheRendererKeepsItsOwnRange) {
    struct Case {
        const char* line;
        std::int32_t stored;
        std::int32_t scale;
    };
    // The stored value and the scale in use are checked separately: 99 stays in mods.ires as typed
    // while the renderer reports 8. The final 2 shows that the scale follows the setting down
    // again after being held at its limit.
    const Case cases[] = {{"setires 7", 7, 7}, {"setires 99", 99, 8}, {"setires 2", 2, 2}};
    for (const Case& c : cases) {
        EXPECT_EQ(one(c.line), tallow::format("mods.ires = {}", c.stored));
        EXPECT_EQ(machine.game().mods.ires, c.stored);
        EXPECT_EQ(psx::render::videoStatus(core()).scale, c.scale) << c.line;
    }
}

TEST_F(CaptureVerbs, FilesGoWhereTheDefaultsAndPathsSay) {
    // A marker in the first byte of RAM shows that the dump starts at address 0 with no header in
    // front.
    core().ram[0] = 0x5A;
    EXPECT_EQ(one("dumpram"), "dumpram -> scratch/bin/dbg_ram.bin (+ .spad)");
    EXPECT_EQ(std::filesystem::file_size("scratch/bin/dbg_ram.bin"), sizeof core().ram);
    EXPECT_EQ(readBytes("scratch/bin/dbg_ram.bin")[0], 0x5A);
    EXPECT_EQ(std::filesystem::file_size("scratch/bin/dbg_ram.bin.spad"), sizeof core().scratch);
    // A directory already holding the file's name makes the open fail whatever rights the test
    // runs with, which removing write permission would not do for a superuser.
    std::filesystem::create_directories("scratch/bin/taken.bin");
    EXPECT_EQ(one("dumpram scratch/bin/taken.bin"), "dumpram: cannot write scratch/bin/taken.bin");
    EXPECT_EQ(one("dumpram /tmp/ram.bin"),
              "dumpram REFUSED: '/tmp/ram.bin' is refused: a console path must start with scratch/, name a file and have no ..");
    // Only the start of the reply is compared, because the byte count after it is not fixed here;
    // rfind with position 0 can match only at the beginning.
    EXPECT_EQ(one("spu scratch/sound/spu.bin").rfind("spu -> scratch/sound/spu.bin bytes=", 0), 0u);
    EXPECT_GT(std::filesystem::file_size("scratch/sound/spu.bin"), 0u);
    EXPECT_EQ(one("wav scratch/sound/out.wav"), "wav -> scratch/sound/out.wav");
    EXPECT_TRUE(std::filesystem::exists("scratch/sound/out.wav"));
    // The recording is dropped while its folder still exists: dir is a member of this fixture and
    // is destroyed before the machine, which comes from the base class.
    machine.game().audio.wav.reset();
}

// An ordering table of four slots at 0x80030000 linked from the last to the first, two packets in slot 2
// and a host packet registered before the second; then a chain that comes back to a packet once before its
// loop is caught.
TEST_F(CaptureVerbs, OtwherePlacesPacketsAndSlotsInTheLastWalkedTable) {
    constexpr std::uint32_t kBase = 0x80030000;
    constexpr std::uint32_t kP1 = 0x80031000, kP2 = 0x80031100;
    // The mask turns a KSEG0 address into an offset in the 2 MB of RAM, 0x80031000 into 0x31000.
    // memcpy stores the word without treating the byte array as an array of words.
    const auto poke = [&](std::uint32_t at, std::uint32_t word) { std::memcpy(core().ram + (at & 0x1FFFFF), &word, 4); };
    // A link word holds the packet's length in words in its top 8 bits and the next address in the
    // lower 24. For the first packet that is 1 and 0x031100, giving the 0x01031100 that its reply
    // shows as hdr.
    const auto link = [&](std::uint32_t at, std::uint32_t words, std::uint32_t next) {
        poke(at, words << 24 | (next & 0xFFFFFF));
    };
    // The chain in walking order, with the chainIdx each node gets: slot 3 (0), slot 2 (1), first
    // packet (2), second packet (3), slot 1 (4), slot 0 (5). The link 0xFFFFFF ends it.
    link(kBase + 12, 0, kBase + 8);
    link(kBase + 8, 0, kP1);
    link(kP1, 1, kP2);
    poke(kP1 + 4, 0x02000000);
    link(kP2, 1, kBase + 4);
    poke(kP2 + 4, 0x02000000);
    link(kBase + 4, 0, kBase);
    link(kBase, 0, 0xFFFFFF);
    const std::uint32_t host[] = {0x02000000};
    // The host packet is registered beside the chain and not linked into guest memory. It
    // therefore takes a position in the bucket but no chainIdx, and the second packet comes out at
    // posInBucket 3 with chainIdx 3.
    core().hostPackets().insertBefore(core(), kBase + 12, kP2, host);
    // No walk has been run, so the head is recorded by hand, as a word-aligned RAM offset:
    // 0x8003000C becomes 0x3000C. otwhere starts from this word and not from the base on its
    // command line.
    core().lastOrderingTable = (kBase + 12) & 0x1FFFFC;

    struct Case {
        const char* line;
        std::vector<std::string> reply;
    };
    // The base and entry count only decide which nodes count as slots. With 2 entries, slots 3 and
    // 2 are ordinary nodes at positions 1 and 2 before any bucket, so the first packet gets bucket
    // -1 and position 3. The default 2048 entries reach up to 0x80031FFF and so take in the
    // packets' own addresses, which is why the rows that ask for a packet by its place pass a
    // count.
    const Case cases[] = {
        {"otwhere 80031000 80030000 4",
         {"otwhere 0x80031000: bucket=2 posInBucket=1 chainIdx=2 hdr=0x01031100 hostPacketsBefore=0 movedX=0"}},
        {"otwhere 00031100 80030000 4",
         {"otwhere 0x80031100: bucket=2 posInBucket=3 chainIdx=3 hdr=0x01030004 hostPacketsBefore=1 movedX=0"}},
        // An address inside the packet's first word finds the packet and is shown as it was given, in KSEG0.
        {"otwhere A0031102 80030000 4",
         {"otwhere 0x80031102: bucket=2 posInBucket=3 chainIdx=3 hdr=0x01030004 hostPacketsBefore=1 movedX=0"}},
        {"otwhere 80030008 80030000 4",
         {"otwhere 0x80030008: bucket=2 posInBucket=0 chainIdx=1 hdr=0x00031000 hostPacketsBefore=0 movedX=0"}},
        {"otwhere 80030000 80030000",
         {"otwhere 0x80030000: bucket=0 posInBucket=0 chainIdx=5 hdr=0x00FFFFFF hostPacketsBefore=0 movedX=0"}},
        {"otwhere 80031000 80030000 2",
         {"otwhere 0x80031000: bucket=-1 posInBucket=3 chainIdx=2 hdr=0x01031100 hostPacketsBefore=0 movedX=0"}},
        {"otwhere 80032000 80030000", {"otwhere 0x80032000: not in the last-walked ordering table"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(run(c.line), c.reply) << c.line;

    // H -> P -> Q -> P: the walk meets P a second time before the loop check stops it.
    constexpr std::uint32_t kH = 0x80034000, kP = 0x80034100, kQ = 0x80034200;
    // None of these addresses lies in the four slots named below, so the bucket stays -1 and
    // positions count from the head: H is 1, P is 2, Q is 3 and P again is 4. Each meeting gets a
    // reply line of its own, with the same hdr because P's link word has not changed.
    link(kH, 0, kP);
    link(kP, 0, kQ);
    link(kQ, 0, kP);
    core().lastOrderingTable = kH & 0x1FFFFC;
    zentrix::test::LogCapture logs;
    EXPECT_EQ(run("otwhere 80034100 80030000 4"),
              (std::vector<std::string>{
                  "otwhere 0x80034100: bucket=-1 posInBucket=2 chainIdx=1 hdr=0x00034200 hostPacketsBefore=0 movedX=0",
                  "otwhere 0x80034100: bucket=-1 posInBucket=4 chainIdx=3 hdr=0x00034200 hostPacketsBefore=0 movedX=0"}));
}

// The listings and attribution reply through the console line by line, from the last walked table.
TEST_F(CaptureVerbs, SceneDispAndOtattrReplyTheirListings) {
    constexpr std::uint32_t kBase = 0x80030000, kFill = 0x80031000;
    const auto poke = [&](std::uint32_t at, std::uint32_t word) { std::memcpy(core().ram + (at & 0x1FFFFF), &word, 4); };
    // Slot 1 leads to slot 0, which leads to a fill packet of three words that ends the chain. The
    // zero top byte marks the slots as carrying no words of their own.
    poke(kBase + 4, 0x00000000 | (kBase & 0xFFFFFF));
    poke(kBase, 0x00000000 | (kFill & 0xFFFFFF));
    poke(kFill, 3u << 24 | 0xFFFFFF);
    poke(kFill + 4, 0x02102030); // fill, colour (0x30, 0x20, 0x10)
    poke(kFill + 8, 0x00080004); // at (4, 8)
    poke(kFill + 12, 0x00200010); // 16 x 32
    core().lastOrderingTable = (kBase + 4) & 0x1FFFFC;

    const std::vector<std::string> scene = run("scene");
    ASSERT_FALSE(scene.empty());
    EXPECT_EQ(scene[0].rfind("[scene] ", 0), 0u) << scene[0];
    // The colour's low byte is red, so 0x102030 reads as 48, 32, 16. In the position and size
    // words the low half is x or width and the high half y or height.
    EXPECT_NE(std::find(scene.begin(), scene.end(), "  FILL rgb=(48,32,16) at(4,8) 16x32"), scene.end());
    const std::vector<std::string> disp = run("disp");
    ASSERT_EQ(disp.size(), 2u);
    EXPECT_EQ(disp[0].rfind("[disp] ", 0), 0u) << disp[0];
    EXPECT_EQ(disp[1].rfind("  draw area origin = (", 0), 0u) << disp[1];
    // For these two only the presence of a reply is checked; their wording is left open.
    EXPECT_FALSE(run("otattr").empty());
    EXPECT_FALSE(run("otattr who 80031000").empty());
}

// A disc of XA audio: channel 0 of file 1 for 60 sectors from LBA 2 (about 3.2 seconds at 37800 Hz), then
// 4 sectors of channel 1.
class XaDump : public CaptureVerbs {
protected:
    static constexpr std::uint32_t kLongSectors = 60;
    static constexpr std::uint32_t kShortSectors = 4;
    // The short channel starts at sector 62, right after the 60 long ones, and the disc ends with
    // sector 65.
    static constexpr std::uint32_t kShortStart = 2 + kLongSectors;

    // The disc is encoded once for the whole suite, and the tests only read it. Each test opens
    // the image in its own machine.
    static void SetUpTestSuite() {
        disc = new TempDir("zentrix-xadump");
        zentrix::test::ChdImage image;
        const zentrix::test::XaFormat stereo{true, false, false};
        zentrix::test::XaEncoder encoder(stereo);
        zentrix::test::UserSector user{};
        image.addFrame(zentrix::test::mode2Frame(0, user));
        image.addFrame(zentrix::test::mode2Frame(1, user));
        for (std::uint32_t lba = 2; lba < kShortStart + kShortSectors; ++lba) {
            std::vector<std::int16_t> pcm(static_cast<std::size_t>(2 * stereo.frames()));
            for (std::size_t f = 0; f < pcm.size() / 2; ++f) {
                // A stereo sector holds 2016 frames, so counting from lba * 2016 keeps the sine
                // continuous across sector borders. The right channel has half the amplitude, so
                // swapped channels would not compare equal.
                const auto v = static_cast<std::int16_t>(6000 * std::sin(double(lba * 2016 + f) * 0.03));
                pcm[2 * f] = v;
                pcm[2 * f + 1] = static_cast<std::int16_t>(v / 2);
            }
            image.addFrame(encoder.encode(lba, pcm, 1, lba < kShortStart ? 0 : 1));
        }
        zentrix::test::ChdTrack track;
        // The track's length and metadata are taken only after the last frame has been added,
        // since frameCount() has to cover the whole disc.
        track.frames = image.frameCount();
        image.metadata.push_back(track.metadata());
        zentrix::test::writeChd(*disc / "xa.chd", image);
    }
    static void TearDownTestSuite() {
        delete disc;
        disc = nullptr;
    }
    void SetUp() override {
        CaptureVerbs::SetUp();
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without
        // its disc.
        ASSERT_TRUE(machine.game().disc.openImage(*disc / "xa.chd"));
    }

    // What a stream of its own plays of the channel from the LBA, at most `budget` frames.
    std::vector<std::int16_t> reference(std::uint8_t channel, std::uint32_t lba, std::uint64_t budget) {
        // The expected samples come from the same decoder on a separate stream. The comparison
        // therefore tests what xadump adds, namely the choice of sectors, the length and the file,
        // and not whether the decoding itself is right.
        auto stream = std::make_unique<psx::audio::XaStream>();
        stream->reset();
        stream->disc = &machine.game().disc;
        stream->play(channel, lba, kShortStart + kShortSectors - 1, false);
        std::vector<std::int16_t> out;
        // Two samples make one frame, so the size is halved before it meets the budget. The loop
        // ends at the budget or at the end of the channel, whichever comes first.
        while (stream->isActive() && out.size() / 2 < budget) {
            std::int32_t s[2];
            stream->pullSample(s);
            out.push_back(static_cast<std::int16_t>(s[0]));
            out.push_back(static_cast<std::int16_t>(s[1]));
        }
        return out;
    }
    // The PCM of a written WAV, after checking its header's data size and rate.
    std::vector<std::int16_t> wavPcm(const char* path) {
        const std::vector<std::uint8_t> bytes = readBytes(path);
        EXPECT_GE(bytes.size(), 44u);
        // The check above cannot be an ASSERT, because those return without a value. This early
        // return keeps the header reads and the subtraction of 44 from running on a file that is
        // too short.
        if (bytes.size() < 44) return {};
        std::uint32_t rate = 0, data = 0;
        // In the plain 44-byte WAV header the sample rate stands at byte 24 and the data size at
        // byte 40. Both are little-endian and copied as they are, so this relies on a
        // little-endian host.
        std::memcpy(&rate, bytes.data() + 24, 4);
        std::memcpy(&data, bytes.data() + 40, 4);
        EXPECT_EQ(rate, 44100u);
        EXPECT_EQ(data, bytes.size() - 44);
        std::vector<std::int16_t> pcm((bytes.size() - 44) / 2);
        std::memcpy(pcm.data(), bytes.data() + 44, pcm.size() * 2);
        return pcm;
    }

    static inline TempDir* disc = nullptr;
};

TEST_F(XaDump, WritesTheChannelsFramesForTheAskedSeconds) {
    struct Case {
        const char* line;
        std::uint8_t channel;
        std::uint32_t lba;
        std::uint64_t budget;
        const char* path;
    };
    // No seconds and 0 seconds both mean three, 3 * 44100 = 132300 frames. The last row asks for
    // more than its channel has, so there the end of the channel sets the length.
    const Case cases[] = {
        {"xadump 0 2 scratch/xa/default.wav", 0, 2, 132300, "scratch/xa/default.wav"},
        {"xadump 0 2 scratch/xa/zero.wav 0", 0, 2, 132300, "scratch/xa/zero.wav"},
        {"xadump 0 2 scratch/xa/one.wav 1", 0, 2, 44100, "scratch/xa/one.wav"},
        {"xadump 1 2 scratch/xa/short.wav 5", 1, 2, 5 * 44100, "scratch/xa/short.wav"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const std::vector<std::int16_t> expected = reference(c.channel, c.lba, c.budget);
        // Without this, a reference that decoded nothing would match an empty recording.
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(one(c.line),
                  tallow::format("xadump -> {} ({} frames @ 44100 Hz)", c.path, expected.size() / 2));
        EXPECT_EQ(wavPcm(c.path), expected);
    }
    // Four sectors give 4 * 2016 = 8064 frames at 37800 Hz, or 9408 at 44100 Hz, well under a
    // second. The 60 sectors give 141120, so the three-second rows are cut by the budget and not
    // by the end of the channel.
    EXPECT_LT(reference(1, 2, 5 * 44100).size() / 2, 44100u) << "the short channel ends early";
    EXPECT_EQ(reference(0, 2, 132300).size() / 2, 132300u) << "the long channel lasts past three seconds";
}

// Seconds have no bound of their own: a channel that lasts past ten minutes is decoded whole when that many
// seconds are asked for. One half-rate mono sector is 4032 frames at 18900 Hz (9408 at 44100 Hz), so 2830
// of them last about 604 seconds.
TEST_F(CaptureVerbs, XadumpDecodesAsManySecondsAsAsked) {
    constexpr std::uint32_t kSectors = 2830;
    TempDir disc("zentrix-xadump-long");
    {
        // The image and the encoder live only in this block, so the 2830 sectors held in memory
        // are released before decoding starts.
        zentrix::test::ChdImage image;
        const zentrix::test::XaFormat format{false, true, false};
        zentrix::test::XaEncoder encoder(format);
        // The buffer has two samples per frame even for mono. Only the first of each pair is
        // filled and the second stays zero.
        std::vector<std::int16_t> pcm(static_cast<std::size_t>(2 * format.frames()));
        for (std::size_t f = 0; f < pcm.size() / 2; ++f)
            pcm[2 * f] = static_cast<std::int16_t>(4000 * std::sin(double(f) * 0.05));
        // Every sector holds the same audio: the stream reads the mode byte, the subheader and the sound
        // groups, never a sector's own address.
        const zentrix::test::CdFrame sector = encoder.encode(0, pcm, 1, 0);
        for (std::uint32_t lba = 0; lba < kSectors; ++lba) image.addFrame(sector);
        zentrix::test::ChdTrack track;
        track.frames = image.frameCount();
        image.metadata.push_back(track.metadata());
        zentrix::test::writeChd(disc / "long.chd", image);
    }
    ASSERT_TRUE(machine.game().disc.openImage(disc / "long.chd"));
    // The largest 32-bit number of seconds times 44100 is about 1.9e14 frames, which needs a
    // 64-bit budget; a product cut to 32 bits could stop the decode early. Here the end of the
    // disc has to end it.
    const std::vector<std::string> reply = run("xadump 0 0 scratch/xa/long.wav 4294967295");
    ASSERT_EQ(reply.size(), 1u);
    std::uint64_t frames = 0;
    ASSERT_EQ(std::sscanf(reply[0].c_str(), "xadump -> scratch/xa/long.wav (%" SCNu64 " frames @ 44100 Hz)", &frames),
              1)
        << reply[0];
    // The bounds enclose the channel's length: more than ten minutes, 26460000 frames, and at most
    // 2830 * 9408 = 26624640, what the sectors can yield after resampling.
    EXPECT_GT(frames, 600u * 44100u) << reply[0];
    EXPECT_LE(frames, std::uint64_t{kSectors} * 9408u) << reply[0];
    // The file is stereo with 16-bit samples even for a mono channel, so each frame takes 4 bytes
    // after the 44-byte header.
    EXPECT_EQ(std::filesystem::file_size("scratch/xa/long.wav"), 44 + frames * 4);
}

TEST_F(XaDump, AFileThatCannotBeOpenedIsReported) {
    std::filesystem::create_directories("scratch/xa/taken.wav");
    EXPECT_EQ(one("xadump 0 2 scratch/xa/taken.wav"), "xadump: cannot open scratch/xa/taken.wav");
    // With a disc open the verb gets as far as the path check, so the refusal can be tested here.
    EXPECT_EQ(one("xadump 0 2 /tmp/zentrix-xa.wav"),
              "xadump REFUSED: '/tmp/zentrix-xa.wav' is refused: a console path must start with scratch/, name a file and have no ..");
}

} // namespace
