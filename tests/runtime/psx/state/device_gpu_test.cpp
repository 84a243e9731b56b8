// The gpu section on test machines: a round trip that carries a record in progress, the clock byte, the
// canvas windows' bounds, and every other refusal leaving the core (of a stream the core refuses, its clock
// and VRAM), the host packets, the record tap and the presenter as they were. The core's CLUT cache never
// travels.
#include "psx/state/device_gpu.h"

#include "psx/gpu/gpu_device.h"
#include "psx/gpu/host_packets.h"

#include "state_machine_fixture.h"

#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>

namespace zentrix::test {
namespace {

using psx::platform::BlobReader;
using psx::platform::BlobWriter;
using psx::state::readGpuSection;
using psx::state::writeGpuSection;

// A payload cut into its parts, so that a test can replace one of them.
struct GpuParts {
    Bytes head;   // layout, stream length, stream, clock
    Bytes middle; // host packets and record tap
    Bytes canvases;
    Bytes presenter;
    Bytes join() const {
        Bytes out = head;
        for (const Bytes* part : {&middle, &canvases, &presenter})
            out.insert(out.end(), part->begin(), part->end());
        return out;
    }
};

Bytes canvasBlock(std::vector<std::array<std::int32_t, 8>> windows) {
    BlobWriter w;
    w.u8(static_cast<std::uint8_t>(windows.size()));
    for (const auto& window : windows)
        for (std::int32_t v : window)
            w.i32(v);
    return w.take();
}

class GpuSectionTest : public StateMachineTest {
protected:
    psx::gpu::GpuDevice& device(Game& g) { return g.core.gpuDevice(); }

    void gp0(Game& g, std::initializer_list<std::uint32_t> words) {
        for (std::uint32_t word : words)
            device(g).gp0(word, psx::gpu::Gp0Origin{});
    }

    // Seals an empty record into a presenter slot and commits it, so that the presenter has a state.
    void commitRecord(Game& g, std::uint64_t sequence) {
        psx::present::FrameRecord& r = g.framePresenter.freeSlot();
        r.reset(sequence, true);
        r.complete = true;
        g.framePresenter.commitSealed(g.core, r, 1);
    }

    Bytes section(Game& g) {
        BlobWriter w;
        std::string error;
        EXPECT_TRUE(writeGpuSection(g, w, error)) << error;
        return w.take();
    }

    GpuParts parts(Game& g) {
        GpuParts p;
        const Bytes whole = section(g);
        const std::vector<std::uint8_t> stream = device(g).saveState();
        BlobWriter middle;
        g.core.hostPackets().save(middle);
        device(g).recordTap().save(middle);
        p.middle = middle.take();
        std::string error;
        BlobWriter presenter;
        EXPECT_TRUE(g.framePresenter.save(presenter, error));
        p.presenter = presenter.take();
        const std::size_t headSize = 1 + 4 + stream.size() + 9;
        p.head.assign(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(headSize));
        p.canvases.assign(whole.begin() + static_cast<std::ptrdiff_t>(headSize + p.middle.size()),
                          whole.end() - static_cast<std::ptrdiff_t>(p.presenter.size()));
        EXPECT_EQ(p.join(), whole);
        return p;
    }

    std::uint16_t pixel(Game& g, std::uint32_t x, std::uint32_t y) { return device(g).vram()[y * 1024 + x]; }
};

TEST_F(GpuSectionTest, RoundTripCarriesTheRecordInProgressAndSavesTheSameBytes) {
    commitRecord(*game, 1);
    // An upload, then a fill: the record in progress holds both.
    gp0(*game, {0xA0000000, 0x00000000, 0x00010002, 0x7FFF7FFF});
    gp0(*game, {0x02FF0000, 0x00100020, 0x00040008}); // fill (32, 16) 8x4 with blue
    ASSERT_EQ(device(*game).recordTap().recordInProgress().entries.size(), 2u);
    device(*game).advanceTo(psx::frame::CpuTicks{5000});
    const Bytes saved = section(*game);
    EXPECT_EQ(saved[0], 10);

    StateRuntime otherRuntime;
    auto other = std::make_unique<Game>(otherRuntime);
    BlobReader r(saved);
    std::string error;
    ASSERT_TRUE(readGpuSection(*other, r, error)) << error;
    EXPECT_EQ(pixel(*other, 33, 17), pixel(*game, 33, 17));
    EXPECT_NE(pixel(*other, 33, 17), 0);
    EXPECT_EQ(device(*other).clockTicks(), device(*game).clockTicks());
    const auto& resumed = device(*other).recordTap().recordInProgress();
    EXPECT_EQ(resumed.entries.size(), 2u) << "the record in progress came along";
    EXPECT_EQ(resumed.sequence, device(*game).recordTap().recordInProgress().sequence);
    EXPECT_EQ(other->framePresenter.currentRecord()->sequence, 1u);
    EXPECT_EQ(section(*other), saved);
}

TEST_F(GpuSectionTest, TheClockByteDecidesAlone) {
    commitRecord(*game, 1);
    device(*game).advanceTo(psx::frame::CpuTicks{1234});
    GpuParts p = parts(*game);
    const std::size_t clockAt = p.head.size() - 9;
    const struct {
        std::uint8_t flag;
        std::uint64_t ticks;
        std::optional<std::uint64_t> expected;
    } cases[] = {{0, 777, std::nullopt}, {2, 777, 777}, {1, 0, 0}};
    for (const auto& c : cases) {
        GpuParts q = p;
        q.head[clockAt] = c.flag;
        for (int i = 0; i < 8; ++i)
            q.head[clockAt + 1 + i] = static_cast<std::uint8_t>(c.ticks >> (8 * i));
        const Bytes bytes = q.join();
        BlobReader r(bytes);
        std::string error;
        ASSERT_TRUE(readGpuSection(*game, r, error)) << error;
        EXPECT_EQ(device(*game).clockTicks(), c.expected) << int(c.flag);
    }
}

TEST_F(GpuSectionTest, CanvasWindowsWithinVram) {
    commitRecord(*game, 1);
    const GpuParts p = parts(*game);
    ASSERT_EQ(p.canvases, Bytes{0}) << "a machine without a render state saves no canvas";
    using W = std::array<std::int32_t, 8>;
    const W whole{0, 0, 1024, 512, 0, 0, 0, 0};
    const struct {
        const char* what;
        std::vector<W> windows;
        bool accepted;
    } cases[] = {
        {"whole VRAM", {whole}, true},
        {"two canvases", {whole, W{0, 0, 320, 240, 4, 4, 2, 2}}, true},
        {"three canvases", {whole, W{0, 0, 320, 240, 4, 4, 2, 2}, W{0, 0, 8, 8, 0, 0, 0, 0}}, true},
        {"negative frame window", {W{0, 0, 320, 240, -4, -1, 0, 0}}, true},
        {"right 1025", {W{0, 0, 1025, 512, 0, 0, 0, 0}}, false},
        {"bottom 513", {W{0, 0, 1024, 513, 0, 0, 0, 0}}, false},
        {"left equals right", {W{5, 0, 5, 512, 0, 0, 0, 0}}, false},
        {"top equals bottom", {W{0, 7, 1024, 7, 0, 0, 0, 0}}, false},
        {"negative left", {W{-1, 0, 10, 10, 0, 0, 0, 0}}, false},
        {"negative top", {W{0, -1, 10, 10, 0, 0, 0, 0}}, false},
        {"negative margin", {W{0, 0, 10, 10, 0, 0, 0, -1}}, false},
        {"second canvas bad", {whole, W{0, 0, 10, 10, 0, 0, -3, 0}}, false},
    };
    for (const auto& c : cases) {
        GpuParts q = p;
        q.canvases = canvasBlock(c.windows);
        const Bytes bytes = q.join();
        BlobReader r(bytes);
        std::string error;
        EXPECT_EQ(readGpuSection(*game, r, error), c.accepted) << c.what;
        EXPECT_EQ(error, c.accepted ? "" : "gpu section: a record canvas's buffer or windows do not decode") << c.what;
    }
}

TEST_F(GpuSectionTest, RefusalsChangeNothing) {
    commitRecord(*game, 1);
    gp0(*game, {0x02FF0000, 0x00100020, 0x00040008});
    device(*game).advanceTo(psx::frame::CpuTicks{4000});
    const GpuParts p = parts(*game);

    StateRuntime otherRuntime;
    auto other = std::make_unique<Game>(otherRuntime);
    commitRecord(*other, 7);
    commitRecord(*other, 8);
    gp0(*other, {0x0200FF00, 0x00000000, 0x00100010}); // green at (0, 0)
    device(*other).advanceTo(psx::frame::CpuTicks{9000});
    const std::uint16_t green = pixel(*other, 1, 1);
    ASSERT_NE(green, 0);
    // The clock of the far-clock row: 2^32 + 5000 ticks.
    psx::frame::Timing::ClockSnapshot farClock;
    farClock.now = farClock.boundary = static_cast<psx::frame::RawTime>((std::uint64_t{1} << 32) + 5000) << 32;
    const auto field = static_cast<std::int64_t>(other->timing.displayField().field);

    // A machine with one host packet (one word, with a GTE place) registered, for the rows that change it.
    const std::size_t packetBytes = [&] {
        BlobWriter w;
        game->core.hostPackets().save(w);
        return w.take().size();
    }();
    GpuParts packetsAt = p;
    {
        StateRuntime packetRuntime;
        auto withPacket = std::make_unique<Game>(packetRuntime);
        commitRecord(*withPacket, 1);
        const std::uint32_t word = 0x02000000;
        const std::optional<psx::present::GtePlace> place = psx::present::GtePlace{1.0f, 2.0f, 100.0f, 1.0f, 7};
        withPacket->core.hostPackets().insertAfter(withPacket->core, 0x80010000, 0x80012340,
                                                   {std::span(&word, 1), std::span(&place, 1)}, 0);
        packetsAt = parts(*withPacket);
    }
    // The one packet: its table at 4, its node at 8 (after the count); then no replacement, the word count,
    // the word and its place (x, y, z, w, tag).
    constexpr std::size_t kPlaceAt = 4 + 22 + 4 + 4 + 4 + 1;
    const struct {
        const char* what;
        std::uint32_t table, node;
        const char* error;
    } keyed[] = {
        {"a packet keyed by an address", 0x00010000, 0x80012340,
         "host packets: a packet keyed by table 0x00010000 and node 0x80012340, which are not both RAM word "
         "offsets (0x1FFFFC)"},
        {"a packet keyed by a word not aligned", 0x00010002, 0x00012340,
         "host packets: a packet keyed by table 0x00010002 and node 0x00012340, which are not both RAM word "
         "offsets (0x1FFFFC)"},
    };
    // The presenter of a machine that last showed a picture at a given field.
    const auto shownAt = [&](std::int64_t field) {
        const std::optional<std::int64_t> kept = game->framePresenter.lastShownField;
        game->framePresenter.lastShownField = field;
        Bytes bytes = parts(*game).join();
        game->framePresenter.lastShownField = kept;
        return bytes;
    };

    struct Case {
        const char* what;
        Bytes bytes;
        std::string error; // empty: the did-not-decode text at 5 consumed
        bool coreRefuses = false;
        bool farClock = false; // loaded while the other machine's clock stands past 2^32 ticks
    };
    std::vector<Case> cases;
    {
        Bytes b = p.join();
        b[0] = 9;
        cases.push_back({"layout 9", b, "gpu section layout 9, this build writes 10"});
    }
    {
        Bytes b = p.join();
        putU32(b, 1, static_cast<std::uint32_t>(b.size()));
        cases.push_back({"stream longer than the payload", b, ""});
    }
    {
        GpuParts q = p;
        BlobWriter w;
        w.u8(10);
        w.blob(Bytes{'G', 'P', 'X', 0});
        w.u8(0);
        w.u64(0);
        q.head = w.take();
        // The core's own refusal is its device's to keep byte-identical; here everything beside it must
        // stay.
        cases.push_back({"stream the core refuses", q.join(), "the GPU device did not accept its 4-byte state stream",
                         true});
    }
    {
        GpuParts q = p;
        q.middle[0] = 0xFF;
        q.middle[1] = 0xFF;
        cases.push_back({"host packets", q.join(), "host packets: more than the 32768 packets or replacements held"});
    }
    {
        // The core judges its stream before anything after it is read.
        GpuParts q = p;
        BlobWriter w;
        w.u8(10);
        w.blob(Bytes{'G', 'P', 'X', 0});
        w.u8(0);
        w.u64(0);
        q.head = w.take();
        q.middle[0] = 0xFF;
        q.middle[1] = 0xFF;
        cases.push_back({"stream the core refuses and host packets", q.join(),
                         "the GPU device did not accept its 4-byte state stream", true});
    }
    {
        GpuParts q = p;
        q.presenter[0] = 3;
        cases.push_back({"presenter", q.join(), "presenter: its drawing record count does not decode"});
    }
    // Values the machine never holds, each of which would stop or break it after the load.
    {
        // A GPU clock 2^32 ticks behind the machine's: the next GPUSTAT read would run the core through all of
        // them.
        GpuParts q = p;
        const std::size_t clockAt = q.head.size() - 9;
        q.head[clockAt] = 1;
        for (int i = 0; i < 8; ++i)
            q.head[clockAt + 1 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(std::uint64_t{5000} >> (8 * i));
        cases.push_back({"a clock 2^32 ticks behind", q.join(),
                         "gpu section: the GPU's clock lies 4294967296 ticks behind the machine's, not below 2^32",
                         false, true});
    }
    for (const auto& [what, table, node, error] : keyed) {
        GpuParts q = packetsAt;
        putU32(q.middle, 4, table);
        putU32(q.middle, 8, node);
        cases.push_back({what, q.join(), error});
    }
    {
        // A place whose depth is not a number would reach the record's vertices and make its next save unloadable.
        GpuParts q = packetsAt;
        putU32(q.middle, kPlaceAt + 8, 0x7FC00000);
        cases.push_back({"a place of depth NaN", q.join(),
                         "host packets: a word's GTE place has depth nan and extent 1, which no projection gives"});
    }
    {
        GpuParts q = packetsAt;
        putU32(q.middle, kPlaceAt + 12, std::bit_cast<std::uint32_t>(1e30f));
        cases.push_back({"a place of extent 1e30", q.join(),
                         "host packets: a word's GTE place has depth 100 and extent 1e+30, which no projection "
                         "gives"});
    }
    {
        GpuParts q = p;
        const std::size_t tapAt = packetBytes;
        for (int i = 0; i < 8; ++i)
            q.middle[tapAt + 8 + static_cast<std::size_t>(i)] = 0xFF;
        cases.push_back({"a next record sequence of 2^64 - 1", q.join(),
                         "record tap: its next sequence 18446744073709551615 is not below 2^63, the most fields a "
                         "run counts"});
    }
    for (const std::int64_t shown : {std::int64_t{-1}, field + 1, std::numeric_limits<std::int64_t>::min()}) {
        cases.push_back({"a picture last shown outside the fields so far", shownAt(shown),
                         "gpu section: the presenter last showed a picture at field " + std::to_string(shown) +
                             ", outside 0.." + std::to_string(field)});
    }
    {
        GpuParts q = p;
        q.presenter.clear();
        cases.push_back({"no presenter", q.join(), "presenter: its drawing record count does not decode"});
    }
    for (Case& c : cases) {
        std::string expected;
        if (!c.error.empty()) {
            expected = c.error;
        } else {
            expected = "the gpu section is " + std::to_string(c.bytes.size()) + " bytes and did not decode (5 consumed)";
        }
        const GpuParts before = parts(*other);
        if (c.farClock) other->timing.restoreClockSnapshot(farClock);
        BlobReader r(c.bytes);
        std::string error;
        EXPECT_FALSE(readGpuSection(*other, r, error)) << c.what;
        other->timing.restoreClockSnapshot(psx::frame::Timing::ClockSnapshot{});
        EXPECT_EQ(error, expected) << c.what;
        const GpuParts after = parts(*other);
        EXPECT_EQ(after.middle, before.middle) << c.what << ": host packets or record tap changed";
        EXPECT_EQ(after.canvases, before.canvases) << c.what;
        EXPECT_EQ(after.presenter, before.presenter) << c.what << ": presenter changed";
        const std::size_t clockAt = before.head.size() - 9;
        EXPECT_TRUE(std::equal(after.head.end() - 9, after.head.end(), before.head.begin() + clockAt)) << c.what;
        if (!c.coreRefuses) {
            EXPECT_EQ(after.head, before.head) << c.what << ": the core changed";
        }
        EXPECT_EQ(pixel(*other, 1, 1), green) << c.what << ": VRAM changed";
    }
}

// Before the first committed record the presenter has nothing to save: the writer refuses with its
// sentence and appends nothing, so a capture fails instead of reaching for a record that is not there.
TEST_F(GpuSectionTest, BeforeTheFirstCommitTheWriterRefusesAndAppendsNothing) {
    BlobWriter w;
    w.u8(0xAB);
    std::string error;
    EXPECT_FALSE(writeGpuSection(*game, w, error));
    EXPECT_EQ(error, "presenter: no record committed yet");
    EXPECT_EQ(w.take(), Bytes{0xAB});
}

TEST_F(GpuSectionTest, LoadingLeavesTheClutCacheAndItsKey) {
    commitRecord(*game, 1);
    // A 4-bit textured 16x16 sprite loads the cache from the CLUT its word names, in this machine only.
    gp0(*game, {0xE1000000, 0x7C808080, 0x00000000, 0x00100000});
    ASSERT_EQ(device(*game).probe(device(*game).censusMark()).clutKey, 0x10u);
    const Bytes saved = section(*game);

    StateRuntime otherRuntime;
    auto other = std::make_unique<Game>(otherRuntime);
    device(*other).bind();
    gp0(*other, {0xE1000000, 0x7C808080, 0x00000000, 0x00200000});
    const psx::gpu::DeviceProbe before = device(*other).probe(device(*other).censusMark());
    ASSERT_EQ(before.clutKey, 0x20u);
    const std::vector<std::uint16_t> cacheBefore(before.clutCache.begin(), before.clutCache.end());
    BlobReader r(saved);
    std::string error;
    ASSERT_TRUE(readGpuSection(*other, r, error)) << error;
    const psx::gpu::DeviceProbe after = device(*other).probe(device(*other).censusMark());
    EXPECT_EQ(after.clutKey, 0x20u);
    EXPECT_EQ(std::vector<std::uint16_t>(after.clutCache.begin(), after.clutCache.end()), cacheBefore);
}

} // namespace
} // namespace zentrix::test
