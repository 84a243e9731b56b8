#include "psx/state/device_gpu.h"

#include "psx/game/game.h"
#include "psx/gpu/gpu_device.h"
#include "psx/gpu/host_packets.h"
#include "psx/render/render_state.h"

#include "tallow/log.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace psx::state {

namespace {

using psx::platform::BlobReader;
using psx::platform::BlobWriter;
using psx::render::CanvasWindows;

constexpr std::uint8_t kGpuLayout = 10;
constexpr std::int32_t kVramWidth = 1024;
constexpr std::int32_t kVramHeight = 512;
constexpr std::uint64_t kMostClockLag = std::uint64_t{1} << 32;

psx::present::HorizontalMargins readMargins(BlobReader& r) {
    psx::present::HorizontalMargins m;
    m.left = r.i32();
    m.right = r.i32();
    return m;
}

void writeMargins(BlobWriter& w, const psx::present::HorizontalMargins& m) {
    w.i32(m.left);
    w.i32(m.right);
}

// Records copy only on purpose (they are large): this is the copy a restore hands the record rasterizer.
psx::present::FrameRecord copyOf(const psx::present::FrameRecord& from) {
    psx::present::FrameRecord r;
    r.sequence = from.sequence;
    r.complete = from.complete;
    r.entries = from.entries;
    r.clutPool = from.clutPool;
    r.uploadPool = from.uploadPool;
    r.slotStarts = from.slotStarts;
    r.tableExits = from.tableExits;
    r.chainRuns = from.chainRuns;
    r.drawEntryField = from.drawEntryField;
    r.frameWindows = from.frameWindows;
    return r;
}

bool windowsInRange(const CanvasWindows& c) {
    const psx::gpu::RecordRect& b = c.picture;
    return b.x0 >= 0 && b.y0 >= 0 && b.x1 > b.x0 && b.y1 > b.y0 && b.x1 <= kVramWidth && b.y1 <= kVramHeight &&
           c.margins.left >= 0 && c.margins.right >= 0;
}

} // namespace

bool writeGpuSection(Game& game, BlobWriter& out, std::string& error) {
    Core& core = game.core;
    psx::gpu::GpuDevice& device = core.gpuDevice();
    BlobWriter w;
    w.u8(kGpuLayout);
    w.blob(device.saveState());
    const std::optional<std::uint64_t> clock = device.clockTicks();
    w.u8(clock ? 1 : 0);
    w.u64(clock.value_or(0));
    core.hostPackets().save(w);
    device.recordTap().save(w);
    const std::vector<CanvasWindows> windows =
        game.renderState ? game.renderState->canvasWindows() : std::vector<CanvasWindows>{};
    w.u8(static_cast<std::uint8_t>(windows.size()));
    for (const CanvasWindows& c : windows) {
        w.i32(c.picture.x0);
        w.i32(c.picture.y0);
        w.i32(c.picture.x1);
        w.i32(c.picture.y1);
        writeMargins(w, c.frameWindow);
        writeMargins(w, c.margins);
    }
    if (!game.framePresenter.save(w, error)) return false;
    out.bytes(w.take());
    return true;
}

bool readGpuSection(Game& game, BlobReader& r, std::string& error) {
    if (!r.expectLayout("gpu", kGpuLayout, error)) return false;
    const std::uint32_t streamLength = r.u32();
    std::vector<std::uint8_t> stream;
    if (r.ok() && r.size() - r.position() >= streamLength) {
        stream.resize(streamLength);
        r.bytes(stream);
    } else {
        r.fail();
    }
    const bool clockSet = r.u8() != 0;
    const std::uint64_t ticks = r.u64();
    if (!r.ok()) return r.decoded("gpu", error);

    // The core judges its stream first, as loading it would; it is handed the stream only once every
    // later part has decoded too, and everything after the stream is decoded into locals or scratch
    // objects until then.
    Core& core = game.core;
    psx::gpu::GpuDevice& device = core.gpuDevice();
    const auto refusedStream = [&] {
        error = "the GPU device did not accept its " + std::to_string(streamLength) + "-byte state stream";
        return false;
    };
    if (!device.acceptsState(stream)) return refusedStream();
    // The device runs the core through every tick its clock lags the machine's at the next GPUSTAT read or GP1
    // write, 2048 at a time. A lag of 2^32 ticks or more (over two minutes of play without either) would hold
    // that access for minutes to years of host time.
    const std::uint64_t now = game.timing.emulatedCpuTicks();
    if (clockSet && ticks < now && now - ticks >= kMostClockLag) {
        error = "gpu section: the GPU's clock lies " + std::to_string(now - ticks) +
                " ticks behind the machine's, not below 2^32";
        return false;
    }

    psx::gpu::HostPackets::Loaded packets;
    if (!psx::gpu::HostPackets::decode(r, packets, error)) return false;

    psx::gpu::TapResume resume;
    if (!device.recordTap().read(r, resume, error)) return false;

    // The record rasterizer keeps at most two canvases of what it is given.
    const std::uint8_t canvasCount = r.u8();
    std::vector<CanvasWindows> windows(canvasCount);
    for (CanvasWindows& c : windows) {
        c.picture.x0 = r.i32();
        c.picture.y0 = r.i32();
        c.picture.x1 = r.i32();
        c.picture.y1 = r.i32();
        c.frameWindow = readMargins(r);
        c.margins = readMargins(r);
        if (!r.ok() || !windowsInRange(c)) {
            error = "gpu section: a record canvas's buffer or windows do not decode";
            return false;
        }
    }

    const BlobReader presenterAt = r;
    auto scratch = std::make_unique<psx::frame::FramePresenter>();
    if (!scratch->load(r, error)) return false;
    if (!r.decoded("gpu", error)) return false;
    // The field a picture was last shown at lies between 0 and the display field; another sets the latency of
    // the next in-between pictures past what 32 and 64 bits hold.
    const auto displayField = static_cast<std::int64_t>(game.timing.displayField().field);
    if (scratch->lastShownField && (*scratch->lastShownField < 0 || *scratch->lastShownField > displayField)) {
        error = "gpu section: the presenter last showed a picture at field " +
                std::to_string(*scratch->lastShownField) + ", outside 0.." + std::to_string(displayField);
        return false;
    }
    scratch.reset();

    if (!device.loadState(stream, clockSet ? std::optional<std::uint64_t>(ticks) : std::nullopt))
        return refusedStream();
    core.hostPackets().adopt(std::move(packets));
    device.recordTap().resume(std::move(resume));
    BlobReader presenter = presenterAt;
    if (!game.framePresenter.load(presenter, error)) {
        // The same bytes loaded into a scratch presenter a moment ago.
        tallow::error("state", "the frame presenter refused a payload it had accepted: {}", error);
        std::abort();
    }
    std::vector<psx::present::FrameRecord> records;
    for (const psx::present::FrameRecord* held : game.framePresenter.heldRecords())
        records.push_back(copyOf(*held));
    if (game.renderState) game.renderState->restoreRecords(std::move(windows), std::move(records));
    return true;
}

} // namespace psx::state
