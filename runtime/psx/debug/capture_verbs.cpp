/*
 * Implements console verbs that capture machine state to files or report it as text. Each verb
 * takes its operands from the call, falls back to defaults or a usage line, and answers through
 * call.reply. Verbs that take a path here pass it to consoleFile first, and all but preseq then
 * create the parent folders, run a writer and reply with the path. Some verbs change the machine,
 * such as its render path, resolution factor or device fault latch. The functions keep no state of
 * their own between calls.
 */
#include "psx/cd/disc.h"
#include "psx/audio/sound_pump.h"
#include "psx/audio/wav_writer.h"
#include "psx/audio/xa_stream.h"
#include "psx/core/core.h"
#include "psx/debug/command_args.h"
#include "psx/debug/debug_verbs.h"
#include "psx/debug/image_write.h"
#include "psx/debug/ot_attr.h"
#include "psx/debug/scene_dump.h"
#include "psx/debug/snapshotter.h"
#include "psx/game/game.h"
#include "psx/gpu/host_packets.h"
#include "psx/gpu/ordering_table.h"
#include "psx/platform/fs_util.h"
#include "psx/present/display_presenter.h"
#include "psx/present/owner_journal.h"
#include "psx/render/readback.h"
#include "psx/render/render_device.h"
#include "psx/render/render_state.h"
#include "psx/state/emu_device_state.h"
#include "psx/state/state_command.h"
#include "tallow/format.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace psx::debug::verbs {

namespace {

using psx::present::RenderPath;

constexpr std::uint32_t kVramWidth = 1024;
constexpr std::uint32_t kVramHeight = 512;
constexpr std::uint32_t kMaxPixWords = 64;
constexpr std::uint32_t kXaDefaultSeconds = 3;
constexpr std::uint32_t kXaChunkFrames = 4096;
constexpr std::uint32_t kKseg0 = 0x80000000u;
// Reduces an address to a word-aligned offset in the 2 MiB of RAM, so aliases of one word compare
// equal: 0x800A1236 and 0x000A1234 both give 0x0A1234. kRamAddress keeps the low two bits and
// serves only the printed address.
constexpr std::uint32_t kRamKey = 0x1FFFFCu;
constexpr std::uint32_t kRamAddress = 0x1FFFFFu;

const char* pathName(RenderPath path) {
    switch (path) {
    case RenderPath::record:
        return "record";
    case RenderPath::device:
        return "device";
    }
    return "?";
}

// Folds ASCII letters only, whatever the locale. The four-iterator std::equal also compares
// lengths, so "rec" does not match "record".
bool sameIgnoringCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

} // namespace

// Sends the refusal itself, so a caller just returns on false. Verbs call it before
// ensureParentDirs, so a refused path leaves no new folders behind.
bool consoleFile(const Call& call, std::string_view verb, const std::string& path) {
    std::string error;
    if (!psx::state::consoleStatePath(path, false, error)) {
        call.reply(tallow::format("{} REFUSED: {}", verb, error));
        return false;
    }
    return true;
}

void owners(const Call& call) {
    Game& game = *call.core.game;
    std::uint64_t n = call.args.number(1).value_or(20);
    // The word stands where a count would, so n is set back to 20 whatever number() made of it.
    // The flush comes before the listing.
    if (call.args.word(1) == "write") {
        game.ownerJournal.flush(call.core);
        n = 20;
    }
    replyLines(call.reply, game.ownerJournal.describe(n));
}

// Without an operand this is a query. An unknown word leaves the path as it was and gives two
// replies: the complaint, then the path still in force.
void renderPath(const Call& call) {
    const std::string_view word = call.args.word(1);
    if (!word.empty()) {
        if (sameIgnoringCase(word, "record"))
            call.core.renderPath = RenderPath::record;
        else if (sameIgnoringCase(word, "device"))
            call.core.renderPath = RenderPath::device;
        else
            call.reply(tallow::format("renderpath: '{}' is not a path; valid: record | device", word));
    }
    call.reply(tallow::format("render path = {}", pathName(call.core.renderPath)));
}

void gpuFault(const Call& call) {
    psx::render::RenderDevice* device = call.core.game->renderDevice;
    if (device == nullptr) {
        call.reply("gpufault: this machine has no presentation device; nothing was latched");
        return;
    }
    device->latchFault(psx::render::FaultCause::Gpu, "control channel", "latched through the control channel");
    call.reply("the presentation device is latched off; the session ends at its next step");
}

// A missing or unreadable number gets the usage line and leaves the factor alone, while setires 9
// is stored and echoed as 9.
void setIres(const Call& call) {
    const std::optional<std::uint32_t> n = call.args.number(1);
    if (!n) {
        call.reply("setires <0..4> (0 = auto)");
        return;
    }
    // Deliberately unchecked: the renderer holds the factor to its own range when it reads it.
    call.core.game->mods.ires = static_cast<std::int32_t>(*n);
    call.reply(tallow::format("mods.ires = {}", call.core.game->mods.ires));
}

// Goes through the presenter, where vkShot and presentShot go to the render state. The reply adds
// the render path and the height of the presented rectangle, so the picture can be read together
// with the settings in force.
void shot(const Call& call) {
    const std::string path = pathOr(call, 1, "scratch/screenshots/dbg.png");
    if (!consoleFile(call, "shot", path)) return;
    Game& game = *call.core.game;
    Fs::ensureParentDirs(path);
    game.presenter.shot(path.c_str());
    const psx::gpu::VramRect rect = psx::present::DisplayPresenter::presentedRect(call.core);
    call.reply(tallow::format("shot -> {} [render path = {}] guest_scan={}", path, pathName(call.core.renderPath),
                              rect.height));
}

void vkShot(const Call& call) {
    const std::string path = pathOr(call, 1, "scratch/screenshots/dbg_vk.png");
    if (!consoleFile(call, "vkshot", path)) return;
    psx::render::RenderState* state = call.core.game->renderState.get();
    // Checked before the folders are made, so a machine without a render state gets no new ones.
    if (state == nullptr) {
        call.reply("vkshot: this machine has no render state; nothing captured");
        return;
    }
    Fs::ensureParentDirs(path);
    state->shot(path.c_str());
    call.reply(tallow::format("vkshot -> {}", path));
}

// Replies under the name pshot. It makes the same presentShot call that the bug report session
// uses for its screen picture.
void presentShot(const Call& call) {
    const std::string path = pathOr(call, 1, "scratch/screenshots/dbg_present.png");
    if (!consoleFile(call, "pshot", path)) return;
    psx::render::RenderState* state = call.core.game->renderState.get();
    if (state == nullptr) {
        call.reply("pshot: this machine has no render state; nothing captured");
        return;
    }
    Fs::ensureParentDirs(path);
    state->presentShot(path.c_str());
    call.reply(tallow::format("pshot -> {}", path));
}

// Only arms the capture: the pictures come from the presents that follow this reply. A count of 0
// is treated like a missing one.
void preseq(const Call& call) {
    const std::uint32_t n = call.args.number(1).value_or(0);
    if (n == 0) {
        call.reply("preseq <N> [dir]");
        return;
    }
    const std::string dir = pathOr(call, 2, "scratch/screenshots/preseq");
    if (!consoleFile(call, "preseq", dir)) return;
    psx::render::RenderState* state = call.core.game->renderState.get();
    if (state == nullptr) {
        call.reply("preseq: this machine has no render state; nothing armed");
        return;
    }
    // The capture makes its folder itself and logs on its own channel when it cannot: the reply confirms
    // the request, as the other captures' replies do.
    state->preseqArm(n, dir);
    call.reply(tallow::format("preseq armed: next {} presents -> {}/p%04d.ppm", n, dir));
}

// The path comes first, so the rectangle starts at operand 2 and defaults to the whole of VRAM.
// With x 1030 and y 600 the capture starts at 6 and 88, while the reply repeats the numbers as
// typed.
void vram(const Call& call) {
    if (call.args.size() < 2) {
        call.reply("usage: vram <path> [x y w h] (VRAM is 1024x512)");
        return;
    }
    const std::string path(call.args.word(1));
    const std::uint32_t x = call.args.number(2).value_or(0);
    const std::uint32_t y = call.args.number(3).value_or(0);
    const std::uint32_t w = call.args.number(4).value_or(kVramWidth);
    const std::uint32_t h = call.args.number(5).value_or(kVramHeight);
    if (!consoleFile(call, "vram", path)) return;
    // The picture wraps at the VRAM edges, so the origin is taken modulo its size (an origin past what a
    // signed coordinate holds would overflow on the way). A size larger than VRAM is the device's to hold.
    const psx::gpu::VramRect rect{static_cast<std::int32_t>(x % kVramWidth), static_cast<std::int32_t>(y % kVramHeight),
                                  static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)};
    Fs::ensureParentDirs(path);
    psx::render::vramRegion(call.core, path.c_str(), rect);
    call.reply(tallow::format("vram ({},{} {}x{}) -> {}", x, y, w, h, path));
}

void vramRaw(const Call& call) {
    if (call.args.size() < 2) {
        call.reply("usage: vramraw <path>");
        return;
    }
    const std::string path(call.args.word(1));
    if (!consoleFile(call, "vramraw", path)) return;
    Fs::ensureParentDirs(path);
    psx::render::vramRaw(call.core, path.c_str());
    call.reply(tallow::format("vramraw -> {}", path));
}

void vramPixels(const Call& call) {
    const std::uint32_t x = call.args.number(1).value_or(0);
    const std::uint32_t y = call.args.number(2).value_or(0);
    // Cut to the array size before the span is built: 100 becomes 64, and the reply shows 64. A
    // count of 0 gives an empty span and a reply with the heading alone.
    const std::uint32_t n = std::min(call.args.number(3).value_or(1), kMaxPixWords);
    std::array<std::uint16_t, kMaxPixWords> words{};
    psx::render::vramWords(call.core,
                           {static_cast<std::int32_t>(x % kVramWidth), static_cast<std::int32_t>(y % kVramHeight)},
                           std::span<std::uint16_t>(words.data(), n));
    std::string line = tallow::format("vkpix ({},{} x{}):", x, y, n);
    for (std::uint32_t i = 0; i < n; ++i)
        line += tallow::format(" {:04X}", words[i]);
    call.reply(line);
}

void dumpRam(const Call& call) {
    const std::string path = pathOr(call, 1, "scratch/bin/dbg_ram.bin");
    if (!consoleFile(call, "dumpram", path)) return;
    Fs::ensureParentDirs(path);
    if (psx::debug::Snapshotter::writeRam(call.core, path))
        call.reply(tallow::format("dumpram -> {} (+ .spad)", path));
    else
        call.reply(tallow::format("dumpram: cannot write {}", path));
}

void wav(const Call& call) {
    if (call.args.size() < 2) {
        call.reply("usage: wav <path>");
        return;
    }
    const std::string path(call.args.word(1));
    if (!consoleFile(call, "wav", path)) return;
    Fs::ensureParentDirs(path);
    call.core.game->audio.wavReopen(path.c_str());
    call.reply(tallow::format("wav -> {}", path));
}

void spu(const Call& call) {
    if (call.args.size() < 2) {
        call.reply("usage: spu <path>");
        return;
    }
    const std::string path(call.args.word(1));
    if (!consoleFile(call, "spu", path)) return;
    std::string error;
    psx::state::EmuDeviceState state;
    // The device state is gathered in memory before the file is touched, so a refused save leaves
    // an existing file as it was.
    if (!state.save(call.core, psx::state::EmuDevice::SPU, error)) {
        call.reply(tallow::format("spu REFUSED: {}", error));
        return;
    }
    const std::vector<std::uint8_t> bytes = state.bytesOut();
    if (!Fs::writeFile(path, bytes.data(), bytes.size(), error)) {
        call.reply(tallow::format("spu REFUSED: {}", error));
        return;
    }
    // These figures come from the audio field summary and not from the bytes just written, so they
    // describe the mixed output, not the file.
    const SpuAudio::FieldSummary& mix = call.core.game->audio.fieldSummary;
    call.reply(tallow::format("spu -> {} bytes={} samples={} nonzero={} peak={}", path, bytes.size(),
                              mix.renderedFrames, mix.nonZero, mix.peak));
}

void xaDump(const Call& call) {
    const std::optional<std::uint32_t> channel = call.args.number(1);
    const std::optional<std::uint32_t> lba = call.args.number(2);
    // The four words are the verb, channel, lba and path. Seconds is optional, and both 0 and a
    // missing value mean 3.
    if (!channel || !lba || call.args.size() < 4) {
        call.reply("usage: xadump <channel> <lba> <path> [seconds]");
        return;
    }
    psx::cd::Disc& disc = call.core.game->disc;
    if (!disc.isOpen()) {
        call.reply("xadump: no disc is open");
        return;
    }
    const std::string path(call.args.word(3));
    if (!consoleFile(call, "xadump", path)) return;
    std::uint32_t seconds = call.args.number(4).value_or(kXaDefaultSeconds);
    if (seconds == 0) seconds = kXaDefaultSeconds;
    // No bound beyond the disc: the stream stops at its last sector, the frames go to the file a chunk at a
    // time, and the writer stops at the most bytes a WAV header can state.
    const std::uint64_t budget = std::uint64_t{seconds} * psx::audio::XaStream::kOutputRate;

    Fs::ensureParentDirs(path);
    psx::audio::WavWriter writer(path, psx::audio::XaStream::kOutputRate);
    if (!writer.isOpen()) {
        call.reply(tallow::format("xadump: cannot open {}", path));
        return;
    }
    // A stream of its own, so the game's music carries on where it was; the ring is too large for the stack.
    auto stream = std::make_unique<psx::audio::XaStream>();
    stream->disc = &disc;
    // The last sector is the count less one: 100 hunks of 8 frames give 800 sectors and a last one
    // of 799. An empty disc yields 0 instead of wrapping, and the result is capped to fit 32 bits.
    const std::uint64_t sectors = std::uint64_t{disc.hunkCount()} * disc.framesPerHunk();
    const std::uint32_t last = sectors == 0 ? 0 : static_cast<std::uint32_t>(std::min<std::uint64_t>(sectors - 1, UINT32_MAX));
    stream->play(static_cast<std::uint8_t>(*channel), *lba, last, false);

    // A long decode never sits whole in memory.
    std::vector<std::int16_t> chunk(std::size_t{kXaChunkFrames} * 2);
    std::uint64_t frames = 0;
    while (stream->isActive() && frames < budget) {
        std::uint32_t n = 0;
        // A chunk ends when the buffer is full, the stream has ended or the budget is spent; a
        // budget of 10000 gives chunks of 4096, 4096 and 1808. The outer loop has just tested the
        // stream and the budget, so each pass appends at least one frame.
        while (n < kXaChunkFrames && stream->isActive() && frames + n < budget) {
            std::int32_t sample[2];
            stream->pullSample(sample);
            chunk[2 * std::size_t{n}] = static_cast<std::int16_t>(sample[0]);
            chunk[2 * std::size_t{n} + 1] = static_cast<std::int16_t>(sample[1]);
            ++n;
        }
        // The length is in frames, each a pair of samples at slots 2n and 2n+1, which is why the
        // buffer is twice kXaChunkFrames long.
        writer.append(chunk.data(), n);
        frames += n;
    }
    writer.syncSizes();
    call.reply(tallow::format("xadump -> {} ({} frames @ {} Hz)", path, frames, psx::audio::XaStream::kOutputRate));
}

// Walks the last ordering table again and reports each place where the wanted packet sits in the
// chain. The table's base and entry count are the caller's claim and are not checked against the
// walk, so the bucket number is only as good as those operands.
void otWhere(const Call& call) {
    const std::optional<std::uint32_t> packet = call.args.hex(1);
    const std::optional<std::uint32_t> base = call.args.hex(2);
    if (!packet || !base) {
        call.reply("usage: otwhere <packet-hex> <ot-base-hex> [entries=2048]");
        return;
    }
    const std::uint64_t entries = call.args.number(3).value_or(2048);
    Core& core = call.core;
    if (core.lastOrderingTable == 0) {
        call.reply("otwhere: no ordering table walked yet");
        return;
    }
    const std::uint32_t wanted = *packet & kRamKey;
    const std::uint64_t tableBase = *base & kRamKey;
    // Kept in 64 bits so that a huge entry count does not wrap. The default 2048 entries of 4
    // bytes put the end 0x2000 past the base.
    const std::uint64_t tableEnd = tableBase + 4 * entries;
    psx::gpu::OrderingTableWalk walk(core, core.lastOrderingTable);
    const psx::gpu::HostPackets& host = walk.hostPackets;
    // Stays -1 until the walk meets a node inside the table, so a match ahead of that is reported
    // with bucket=-1.
    std::int64_t bucket = -1;
    std::uint64_t position = 0;
    std::uint64_t matches = 0;
    do {
        const std::uint32_t node = walk.cursor.node.address & kRamKey;
        const std::uint32_t key = psx::gpu::HostPackets::ramOffset(node);
        std::uint64_t before = 0;
        const std::vector<std::uint32_t>& index = host.packetIndex();
        // Counts the host packets tied to this node that come before it. The early break relies on
        // packetIndex() keeping one node's packets together, with those whose after flag is clear
        // ahead of the rest.
        for (std::size_t i = host.first(key, false); i < index.size(); ++i) {
            const psx::gpu::HostPackets::Packet& p = host.packets()[index[i]];
            if (p.node != key || p.after) break;
            ++before;
        }
        // A node inside the table is a bucket head and restarts the position: with base 0x0A0000,
        // node 0x0A0010 is bucket 4. Another node adds one plus the host packets before it, so a
        // first node with none gets 1 and a next one with two gets 4.
        if (node >= tableBase && node < tableEnd) {
            bucket = static_cast<std::int64_t>((node - tableBase) / 4);
            position = 0;
        } else {
            position += 1 + before;
        }
        // The walk goes on after a hit, so a packet met more than once is reported each time.
        // Asking for a table entry itself gives posInBucket=0.
        if (node == wanted) {
            call.reply(tallow::format(
                "otwhere 0x{:08X}: bucket={} posInBucket={} chainIdx={} hdr=0x{:08X} hostPacketsBefore={} movedX={}",
                (*packet & kRamAddress) | kKseg0, bucket, position, walk.cursor.steps - 1, walk.cursor.node.header,
                before, walk.move));
            ++matches;
        }
    } while (walk.advance());
    if (matches == 0) call.reply(tallow::format("otwhere 0x{:08X}: not in the last-walked ordering table", *packet));
}

// A text dump replied line by line, as the console's other listings are.
void replyView(const Call& call, int (*dump)(Core&, std::FILE*)) {
    Core& core = call.core;
    // The whole dump is collected before the first line is sent, so a failed capture gives one
    // message and no partial listing.
    const std::optional<std::string> text = captureText([&](std::FILE* file) { dump(core, file); });
    if (!text) {
        call.reply("no reply stream");
        return;
    }
    replyLines(call.reply, *text);
}

void scene(const Call& call) {
    replyView(call, &psx::debug::dumpScene);
}

void display(const Call& call) {
    replyView(call, &psx::debug::dumpDisplay);
}

void otAttr(const Call& call) {
    // Passes the whole argument list on; no operand is read or checked at this level.
    call.core.otAttr().runCommand(call.core, call.args, call.reply);
}

} // namespace psx::debug::verbs
