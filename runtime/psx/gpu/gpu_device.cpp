#include "psx/gpu/gpu_device.h"

#include "emucore/psx/gpu/gpu.h"
#include "emucore/state/emuss.h"
#include "tallow/log.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace psx::gpu {

int GpuDevice::sLive = 0;
GpuDevice* GpuDevice::sBound = nullptr;

namespace {

constexpr std::uint32_t kGp0Address = 0;
constexpr std::uint32_t kGp1Address = 4;

[[noreturn]] void fatal(std::string_view message) {
    tallow::error("gpu-device", "{}", message);
    std::abort();
}

std::uint8_t coreStateOf(std::uint8_t inCmd) {
    switch (inCmd) {
    case kInCmdPolyLine:
        return 1;
    case kInCmdQuadHalf:
        return 2;
    case kInCmdVramWrite:
        return 3;
    case kInCmdVramRead:
        return 4;
    default:
        return 0;
    }
}

bool interlaced(const GpuCoreState& g) {
    return (g.DisplayMode & 0x24) == 0x24;
}

std::vector<std::uint8_t> captureCore() {
    StateStream stream{};
    const int ok = GPU_StateAction(&stream, 0, 0);
    std::vector<std::uint8_t> blob;
    if (ok != 0 && stream.length != 0) blob.assign(stream.data, stream.data + stream.length);
    std::free(stream.data);
    if (blob.empty()) fatal("Emu GPU_StateAction refused to save");
    return blob;
}

// The core's whole state as bytes (registers, caches, FIFO, VRAM), taken and put back by copy. Parking uses
// it because the state stream leaves out the core's caches (the CLUT cache and its key, the texture cache,
// the texel offsets): a device put back through the stream would keep the other device's cached palette
// and texels and draw with them. A refused load uses it to put the core back exactly as it was, without
// passing it through the load's checks and repairs.
static_assert(std::is_trivially_copyable_v<GpuCoreState> && std::is_trivially_copyable_v<GpuBlitterFifo>);
constexpr std::size_t kCoreImageBytes =
    sizeof(GpuCoreState) + sizeof(GpuBlitterFifo) + std::size_t{kGpuVramWords} * sizeof(std::uint16_t);

std::vector<std::uint8_t> copyCore() {
    std::vector<std::uint8_t> image(kCoreImageBytes);
    std::uint8_t* at = image.data();
    std::memcpy(at, &GPU, sizeof(GpuCoreState));
    at += sizeof(GpuCoreState);
    std::memcpy(at, &GPU_BlitterFIFO, sizeof(GpuBlitterFifo));
    at += sizeof(GpuBlitterFifo);
    std::memcpy(at, GPU.GPURAM, std::size_t{kGpuVramWords} * sizeof(std::uint16_t));
    return image;
}

void putCoreBack(std::span<const std::uint8_t> image) {
    if (image.size() != kCoreImageBytes) fatal("a parked GPU core image has the wrong size");
    // The VRAM buffer and the frame attachment are the live core's own.
    std::uint16_t* const vram = GPU.GPURAM;
    GpuFrameDescriptor* const frame = GPU.frame;
    const std::uint8_t* at = image.data();
    std::memcpy(&GPU, at, sizeof(GpuCoreState));
    at += sizeof(GpuCoreState);
    std::memcpy(&GPU_BlitterFIFO, at, sizeof(GpuBlitterFifo));
    at += sizeof(GpuBlitterFifo);
    GPU.GPURAM = vram;
    GPU.frame = frame;
    std::memcpy(GPU.GPURAM, at, std::size_t{kGpuVramWords} * sizeof(std::uint16_t));
    ++zentrix_gpu_register_changes;
}

bool restoreCore(std::span<const std::uint8_t> blob) {
    if (blob.size() > 0xFFFFFFFFu) return false;
    StateStream stream{const_cast<std::uint8_t*>(blob.data()), 0, static_cast<std::uint32_t>(blob.size()), 0,
                       0};
    return GPU_StateAction(&stream, 1, 0) != 0;
}

void endOfField() {
    GpuDevice::noteFieldEnd();
}

} // namespace

GpuDevice::Scanout::Scanout()
    : pixels(std::size_t{1024} * 512, 0), lineWidths(512, 0), frame(std::make_unique<GpuFrameDescriptor>()) {
    *frame = GpuFrameDescriptor{};
    frame->pixels = pixels.data();
    frame->width = 1024;
    frame->height = 512;
    frame->pitch = 1024;
    frame->rectX = 0;
    frame->rectY = 0;
    frame->rectWidth = 1024;
    frame->rectHeight = 512;
    frame->lineWidths = lineWidths.data();
}

GpuDevice::Scanout::~Scanout() = default;

GpuDevice::GpuDevice() {
    try {
        scanout = std::make_unique<Scanout>();
    } catch (const std::bad_alloc&) {
        fatal("scanout surface allocation failed");
    }
    if (sLive == 0) {
        if (!GPU_Init(false, 0, 239, 0)) fatal("Emu GPU_Init failed");
        GPU_SetEndOfFieldHook(&endOfField);
    }
    ++sLive;
}

GpuDevice::~GpuDevice() {
    if (sBound == this) {
        GPU_StartFrame(nullptr);
        sBound = nullptr;
    }
    if (--sLive == 0) {
        GPU_SetEndOfFieldHook(nullptr);
        GPU_Destroy();
    }
}

void GpuDevice::attachFrame() {
    GPU_StartFrame(scanout->frame.get());
    fieldEnded = false;
}

void GpuDevice::bind() {
    if (sBound == this) return;
    if (sBound != nullptr) sBound->parked = copyCore();
    if (powered) {
        putCoreBack(parked);
    } else {
        GPU_Power();
        powered = true;
    }
    std::vector<std::uint8_t>().swap(parked);
    sBound = this;
    attachFrame();
}

void GpuDevice::noteFieldEnd() {
    if (sBound != nullptr) sBound->fieldEnded = true;
}

void GpuDevice::grant() {
    GPU.DrawTimeAvail = kGpuDrawTimeGrant;
}

void GpuDevice::advanceTo(psx::frame::CpuTicks t) {
    bind();
    if (clockSet && t >= clock) {
        while (clock < t) {
            const std::uint64_t step = std::min<std::uint64_t>(t - clock, 2048);
            GPU_ResetTS();
            GPU_Update(static_cast<std::uint32_t>(step));
            clock += step;
            if (fieldEnded) attachFrame();
        }
    } else {
        clock = t;
        clockSet = true;
    }
    grant();
}

GpuDevice::CensusMark GpuDevice::censusMark() const {
    return {zentrix_gpu_census[kCensusExecuted], zentrix_gpu_census[kCensusDropped]};
}

DeviceProbe GpuDevice::probe(CensusMark mark) const {
    DeviceProbe p = lazyProbe(mark);
    p.registers();
    return p;
}

DeviceProbe GpuDevice::lazyProbe(CensusMark mark) const {
    DeviceProbe p;
    refreshProbe(p, mark);
    return p;
}

void GpuDevice::refreshProbe(DeviceProbe& p, CensusMark mark) const {
    const GpuCoreState& g = GPU;
    p.coreState = coreStateOf(g.InCmd);
    p.fifoDepth = GPU_BlitterFIFO.in_count;
    p.commands = static_cast<std::int32_t>(zentrix_gpu_census[kCensusExecuted] - mark.executed);
    p.dropped = zentrix_gpu_census[kCensusDropped] != mark.dropped;
    p.drawRegisters.reset();
    p.readRegisters = [](const void* device, Gp0DrawRegisters& out) {
        static_cast<const GpuDevice*>(device)->readRegisters(out);
    };
    p.clutKey = g.CLUT_Cache_Tag;
    p.registerChanges = zentrix_gpu_register_changes;
    // The rest holds for as long as this device and the core's VRAM do; a refill of the same probe skips it.
    if (p.device == this && p.vram.data() == g.GPURAM && g.GPURAM != nullptr) return;
    p.registersMatch = [](const void* device, const Gp0DrawRegisters& registers) {
        return static_cast<const GpuDevice*>(device)->registersAre(registers);
    };
    p.device = this;
    p.clutCache = std::span<const std::uint16_t>(g.CLUT_Cache, 256);
    p.vram = g.GPURAM != nullptr ? std::span<const std::uint16_t>(g.GPURAM, kGpuVramWords)
                                 : std::span<const std::uint16_t>();
}

void GpuDevice::readRegisters(Gp0DrawRegisters& r) const {
    const GpuCoreState& g = GPU;
    r.state = drawState();
    r.texDisable = g.TexDisable;
    r.texDisableAllowChange = g.TexDisableAllowChange;
    r.flipX = (g.SpriteFlip >> 12 & 1) != 0;
    r.flipY = (g.SpriteFlip >> 13 & 1) != 0;
    r.dfe = g.dfe;
    r.displaySkip = interlaced(g) ? static_cast<std::int32_t>((g.field_ram_readout + g.DisplayFB_YStart) & 1) : -1;
}

bool GpuDevice::registersAre(const Gp0DrawRegisters& r) const {
    // The core's registers are read out again only after they changed: the tap asks after every command,
    // and most commands change none of them.
    if (heldChanges != zentrix_gpu_register_changes) {
        readRegisters(held);
        heldChanges = zentrix_gpu_register_changes;
    }
    // The draw state's fields before maskSet are compared as one block; the fields after them one by one, as
    // padding lies between them.
    const RecordDrawState& a = held.state;
    const RecordDrawState& b = r.state;
    return std::memcmp(&a, &b, offsetof(RecordDrawState, maskSet)) == 0 && a.maskSet == b.maskSet &&
           a.maskCheck == b.maskCheck && a.skipParity == b.skipParity && held.texDisable == r.texDisable &&
           held.texDisableAllowChange == r.texDisableAllowChange && held.flipX == r.flipX && held.flipY == r.flipY &&
           held.dfe == r.dfe && held.displaySkip == r.displaySkip;
}

RecordDrawState GpuDevice::drawState() const {
    const GpuCoreState& g = GPU;
    RecordDrawState s;
    s.areaX0 = g.ClipX0;
    s.areaY0 = g.ClipY0;
    s.areaX1 = g.ClipX1;
    s.areaY1 = g.ClipY1;
    s.offsetX = g.OffsX;
    s.offsetY = g.OffsY;
    s.pageX = static_cast<std::int32_t>(g.TexPageX);
    s.pageY = static_cast<std::int32_t>(g.TexPageY);
    s.mode = static_cast<std::int32_t>(std::min<std::uint32_t>(g.TexMode, 2));
    s.blend = static_cast<std::int32_t>(g.abr);
    s.windowMaskX = g.tww;
    s.windowMaskY = g.twh;
    s.windowOffsetX = g.twx;
    s.windowOffsetY = g.twy;
    s.maskSet = g.MaskSetOR != 0;
    s.maskCheck = g.MaskEvalAND != 0;
    s.skipParity = interlaced(g) && g.dfe == 0
                       ? static_cast<std::int32_t>((g.field_ram_readout + g.DisplayFB_YStart) & 1)
                       : -1;
    return s;
}

// One GP0 word into the bound core and the tap, inline in both entries below: a table's words come here one
// after another, and a call per word cost more than a word that only queues.
// The word's place is the origin's when kOwnPlace, else `place`.
template <bool kOwnPlace>
[[gnu::always_inline]] inline void GpuDevice::gp0Word(std::uint32_t word, const Gp0Origin& origin,
                                                      const psx::cpu::NotedPlace* place) {
    // The grant, the census and the FIFO depth are read here directly: the exported accessors are calls a
    // position-independent build does not inline.
    GPU.DrawTimeAvail = kGpuDrawTimeGrant;
    const std::optional<Gp0RecordTap::QuietWord> quiet = tap.quietWord(word);
    // A word the core only queues executes and drops nothing and charges nothing, so the census needs no
    // mark around it; the probe of such a word is read in place, as building one cost more than the word.
    if (GPU_QueueQuietWord(word)) {
        if (quiet && coreStateOf(GPU.InCmd) == quiet->coreState && GPU_BlitterFIFO.in_count == quiet->fifoDepth) {
            if constexpr (kOwnPlace)
                tap.takeQuietWord(word, origin);
            else
                tap.takeQuietWord(word, origin, place);
            return;
        }
        refreshProbe(wordProbe, censusMark());
        if constexpr (kOwnPlace)
            tap.onGp0(word, origin, wordProbe);
        else
            tap.onGp0(word, origin, place, wordProbe);
        return;
    }
    const CensusMark mark{zentrix_gpu_census[kCensusExecuted], zentrix_gpu_census[kCensusDropped]};
    // The port's GP0 write without the byte-lane decode of a general register access, past the quiet test
    // just made.
    GPU_WriteDMAUnqueued(word);
    if (quiet && zentrix_gpu_census[kCensusExecuted] == mark.executed &&
        zentrix_gpu_census[kCensusDropped] == mark.dropped && coreStateOf(GPU.InCmd) == quiet->coreState &&
        GPU_BlitterFIFO.in_count == quiet->fifoDepth) {
        if constexpr (kOwnPlace)
            tap.takeQuietWord(word, origin);
        else
            tap.takeQuietWord(word, origin, place);
        return;
    }
    refreshProbe(wordProbe, mark);
    if constexpr (kOwnPlace)
        tap.onGp0(word, origin, wordProbe);
    else
        tap.onGp0(word, origin, place, wordProbe);
}

void GpuDevice::gp0(std::uint32_t word, const Gp0Origin& origin) {
    if (sBound != this) bind();
    gp0Word<true>(word, origin, nullptr);
}

// A packet with places and one without are sent by separate bodies: a walk without tracking sends every
// packet without places, and its words' path keeps no test of them. The origin's own place is not read.
template <bool kPlaced>
[[gnu::always_inline]] inline void GpuDevice::sendPacket(std::span<const std::uint32_t> words, Gp0Origin origin,
                                                         const psx::cpu::NotedPlace* const* places) {
    const std::size_t n = words.size();
    std::size_t i = 0;
    while (i < n) {
        // The words the core only queues go straight into its FIFO while the tap takes each as a quiet word
        // in the core state and FIFO depth it shows: the same as gp0Word makes of them, without the core's
        // test of each. The grant before each word is the one made here, as queueing spends none of it.
        GPU.DrawTimeAvail = kGpuDrawTimeGrant;
        const GpuQuietRun run = GPU_QuietRun(words[i]);
        const std::size_t end = std::min(n, i + run.words);
        const std::uint8_t state = coreStateOf(GPU.InCmd);
        for (; i < end; ++i) {
            const std::uint32_t word = words[i];
            const std::optional<Gp0RecordTap::QuietWord> quiet = tap.quietWord(word);
            if (!quiet || quiet->coreState != state || quiet->fifoDepth != GPU_BlitterFIFO.in_count + 1)
                break;
            GPU_QueueRunWord(word, run.need);
            tap.takeQuietWord(word, origin, kPlaced ? places[i] : nullptr);
            origin.wordAddress = ((origin.wordAddress + 4) & 0x1FFFFC) | 0x80000000u;
        }
        if (i == n) break;
        gp0Word<false>(words[i], origin, kPlaced ? places[i] : nullptr);
        origin.wordAddress = ((origin.wordAddress + 4) & 0x1FFFFC) | 0x80000000u;
        ++i;
    }
}

void GpuDevice::gp0Packet(std::span<const std::uint32_t> words, const Gp0Origin& origin) {
    if (sBound != this) bind();
    sendPacket<false>(words, origin, nullptr);
}

void GpuDevice::gp0Packet(std::span<const std::uint32_t> words, const Gp0Origin& origin,
                          const psx::cpu::NotedPlace* const* places) {
    if (sBound != this) bind();
    if (places != nullptr)
        sendPacket<true>(words, origin, places);
    else
        sendPacket<false>(words, origin, nullptr);
}

void GpuDevice::gp1(std::uint32_t word, psx::frame::CpuTicks now) {
    bind();
    const CensusMark mark = censusMark();
    advanceTo(now);
    GPU_Write(0, kGp1Address, word);
    const DeviceProbe p = probe(mark);
    switch (word >> 24) {
    case 0x00:
        tap.onSoftReset(p);
        tap.onCommandReset(p);
        break;
    case 0x01:
        tap.onCommandReset(p);
        break;
    default:
        tap.onDeviceStep(p);
        break;
    }
}

std::uint32_t GpuDevice::read() {
    bind();
    const CensusMark mark = censusMark();
    const std::uint32_t value = GPU_Read(0, kGp0Address);
    tap.onDeviceStep(probe(mark));
    return value;
}

std::uint32_t GpuDevice::status(psx::frame::CpuTicks now) {
    bind();
    const CensusMark mark = censusMark();
    advanceTo(now);
    const std::uint32_t value = GPU_Read(0, kGp1Address);
    tap.onDeviceStep(probe(mark));
    return value;
}

void GpuDevice::noteDrawEntry(std::uint32_t displayField) {
    auto& record = tap.recordInProgress();
    if (!record.drawEntryField) record.drawEntryField = static_cast<std::int32_t>(displayField);
}

void GpuDevice::beginChain(std::uint32_t address) {
    tap.recordInProgress().beginChain(address, drawState());
}

void GpuDevice::endChain() {
    tap.recordInProgress().endChain();
}

void GpuDevice::enterSlot(const std::optional<OtSlot>& slot, bool descending) {
    tap.enterSlot(slot, descending, drawState());
}

void GpuDevice::loadImage(VramRect rect, std::span<const std::uint16_t> pixels, std::uint32_t writer) {
    if (rect.width <= 0 || rect.height <= 0) return;
    const std::uint64_t given = std::uint64_t(rect.width) * std::uint64_t(rect.height);
    if (pixels.size() < given) {
        tallow::error("gpu-device", "loadImage {}x{} given {} pixels", rect.width, rect.height, pixels.size());
        std::abort();
    }
    // The transfer names at most the whole of VRAM: a size word past it would be cut to its low bits, and the
    // pixels beyond the cut would reach the core as commands. What lies beyond VRAM would only wrap onto
    // itself, so the part of each row and the rows that fit are sent.
    const std::uint32_t width = static_cast<std::uint32_t>(std::min(rect.width, 1024));
    const std::uint32_t height = static_cast<std::uint32_t>(std::min(rect.height, 512));
    const Gp0Origin origin{0, 0, writer, std::nullopt};
    gp0(0xA0000000u, origin);
    gp0((static_cast<std::uint32_t>(rect.y) & 0x1FF) << 16 | (static_cast<std::uint32_t>(rect.x) & 0x3FF),
        origin);
    // Width 1024 and height 512 travel as 0, which the transfer reads as the full size.
    gp0((height & 0x1FF) << 16 | (width & 0x3FF), origin);
    const std::uint64_t count = std::uint64_t{width} * height;
    const bool wholeRows = width == static_cast<std::uint32_t>(rect.width);
    const auto pixel = [&](std::uint64_t i) -> std::uint32_t {
        return wholeRows ? pixels[i] : pixels[(i / width) * std::uint64_t(rect.width) + i % width];
    };
    for (std::uint64_t i = 0; i < count; i += 2) {
        const std::uint32_t high = i + 1 < count ? pixel(i + 1) : 0;
        gp0(pixel(i) | high << 16, origin);
    }
}

std::span<std::uint16_t> GpuDevice::vram() {
    bind();
    return {GPU.GPURAM, kGpuVramWords};
}

DisplayArea GpuDevice::displayArea() {
    bind();
    const GpuCoreState& g = GPU;
    DisplayArea a;
    a.xStart = g.DisplayFB_XStart;
    a.yStart = g.DisplayFB_YStart;
    static constexpr std::int32_t kWidths[4] = {256, 320, 512, 640};
    a.width = (g.DisplayMode & 0x40) != 0 ? 368 : kWidths[g.DisplayMode & 3];
    const int shift = interlaced(g) ? 1 : 0;
    a.pal = (g.DisplayMode & 0x08) != 0;
    a.height = std::max<std::int32_t>(0, static_cast<std::int32_t>(g.VertEnd) -
                                             static_cast<std::int32_t>(g.VertStart))
               << shift;
    a.fieldHeight = (a.pal ? 288 : 240) << shift;
    a.top = (static_cast<std::int32_t>(g.VertStart) - (a.pal ? 20 : 16)) * (1 << shift);
    a.colour24 = (g.DisplayMode & 0x10) != 0;
    a.enabled = g.DisplayOff == 0;
    return a;
}

std::pair<std::int32_t, std::int32_t> GpuDevice::drawAreaOrigin() {
    bind();
    return {GPU.ClipX0, GPU.ClipY0};
}

Rgb24Picture GpuDevice::picture(VramRect rect, bool rgb24) {
    bind();
    Rgb24Picture out;
    // Both sizes are held within VRAM, which a larger picture would only repeat: a size typed at the debug
    // console reaches here unchecked, and 2^31 x 2^31 pixels would ask for an allocation that ends the process.
    // A negative height is an empty picture, as a negative width is.
    out.width = std::clamp(rect.width, 0, 1024);
    out.height = std::clamp(rect.height, 0, 512);
    const std::uint64_t rowBytes = std::uint64_t(out.width) * 3;
    out.pixels.assign(rowBytes * std::uint64_t(out.height), 0);
    const std::uint16_t* vramWords = GPU.GPURAM;
    for (std::int32_t i = 0; i < out.height; ++i) {
        const std::uint32_t row = static_cast<std::uint32_t>(rect.y + i) & 0x1FF;
        const std::uint16_t* line = vramWords + std::size_t{row} * 1024;
        std::uint8_t* dst = out.pixels.data() + rowBytes * static_cast<std::uint64_t>(i);
        if (rgb24) {
            for (std::uint64_t k = 0; k < rowBytes; ++k) {
                const std::uint16_t word = line[(static_cast<std::uint32_t>(rect.x) + k / 2) & 0x3FF];
                dst[k] = static_cast<std::uint8_t>(k % 2 == 0 ? word & 0xFF : word >> 8);
            }
            continue;
        }
        for (std::int32_t j = 0; j < out.width; ++j) {
            const std::uint32_t p = line[static_cast<std::uint32_t>(rect.x + j) & 0x3FF];
            dst[3 * j + 0] = static_cast<std::uint8_t>((p << 3) | ((p >> 2) & 7));
            dst[3 * j + 1] = static_cast<std::uint8_t>(((p >> 5) << 3) | ((p >> 7) & 7));
            dst[3 * j + 2] = static_cast<std::uint8_t>(((p >> 7) & 0xF8) | ((p >> 12) & 7));
        }
    }
    return out;
}

std::vector<std::uint8_t> GpuDevice::saveState() {
    bind();
    return captureCore();
}

bool GpuDevice::loadState(std::span<const std::uint8_t> blob, std::optional<std::uint64_t> newClock) {
    bind();
    // A refused load must leave the core exactly as it was, whatever the core's own load does on failure.
    const std::vector<std::uint8_t> before = copyCore();
    if (!restoreCore(blob)) {
        putCoreBack(before);
        return false;
    }
    attachFrame();
    clockSet = newClock.has_value();
    clock = newClock.value_or(0);
    tap.onStateReplaced(probe(censusMark()));
    return true;
}

bool GpuDevice::acceptsState(std::span<const std::uint8_t> blob) {
    bind();
    const std::vector<std::uint8_t> before = copyCore();
    const bool accepted = restoreCore(blob);
    putCoreBack(before);
    return accepted;
}

} // namespace psx::gpu
