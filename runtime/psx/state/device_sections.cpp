#include "psx/state/device_sections.h"

#include "psx/core/core.h"
#include "psx/game/game.h"

#include "tallow/log.h"

#include <array>
#include <cstring>
#include <memory>
#include <tuple>
#include <vector>

namespace psx::state {

namespace {

using psx::platform::BlobReader;
using psx::platform::BlobWriter;

constexpr std::uint8_t kDeviceLayout = 8;

// A clock past 2^32 ticks keeps bits of now, the field boundary or the display phase above the low 64
// that the 83-byte payload holds. They follow it as an extension: this mark, then the four high halves.
constexpr std::uint8_t kTimingHighMark = 0xC4;

std::uint64_t low64(psx::frame::RawTime v) {
    return static_cast<std::uint64_t>(v);
}
std::uint64_t high64(psx::frame::RawTime v) {
    return static_cast<std::uint64_t>(v >> 64);
}
psx::frame::RawTime joined(std::uint64_t high, std::uint64_t low) {
    return (psx::frame::RawTime{high} << 64) | low;
}

template <std::size_t N>
void writeBlock(BlobWriter& w, const std::array<std::uint8_t, N>& bytes) {
    w.blob(bytes);
}
template <std::size_t N>
void readBlock(BlobReader& r, std::array<std::uint8_t, N>& out) {
    r.array(std::span<std::uint8_t>(out));
}

} // namespace

// --- timing -----------------------------------------------------------------------------------------------

void writeTimingSection(Game& game, BlobWriter& w) {
    const psx::frame::Timing& t = game.timing;
    const psx::frame::Timing::CounterState c = t.counterState();
    const psx::frame::Timing::ClockSnapshot s = t.clockSnapshot();
    w.u8(kDeviceLayout);
    w.u32(t.frameTicks);
    w.u32(t.presentCounter);
    w.u64(c.guestTicks);
    w.u32(c.counter2Mode);
    w.u32(c.counter2Target);
    w.u16(c.counter2Value);
    w.u64(c.counter2Base);
    w.u64(c.hSyncOffset);
    w.u64(low64(s.now));
    w.u64(low64(s.boundary));
    w.u64(low64(s.vblankRemainder));
    w.u64(low64(s.vblankDenominator));
    w.u32(s.pendingVSyncFields);
    w.u32(s.steppedFields);
    const std::uint64_t highs[] = {high64(s.now), high64(s.boundary), high64(s.vblankRemainder),
                                   high64(s.vblankDenominator)};
    if (highs[0] != 0 || highs[1] != 0 || highs[2] != 0 || highs[3] != 0) {
        w.u8(kTimingHighMark);
        for (std::uint64_t h : highs)
            w.u64(h);
    }
}

bool readTimingSection(Game& game, BlobReader& r, std::string& error) {
    if (!r.expectLayout("timing", kDeviceLayout, error)) return false;
    const std::uint32_t frameTicks = r.u32();
    const std::uint32_t presentCounter = r.u32();
    psx::frame::Timing::CounterState c;
    c.guestTicks = r.u64();
    c.counter2Mode = r.u32();
    c.counter2Target = r.u32();
    c.counter2Value = r.u16();
    c.counter2Base = r.u64();
    c.hSyncOffset = r.u64();
    std::uint64_t low[4];
    for (std::uint64_t& v : low)
        v = r.u64();
    psx::frame::Timing::ClockSnapshot s;
    s.pendingVSyncFields = r.u32();
    s.steppedFields = r.u32();
    std::uint64_t high[4] = {};
    if (r.ok() && r.position() < r.size()) {
        BlobReader ahead = r;
        if (ahead.u8() == kTimingHighMark) {
            r = ahead;
            for (std::uint64_t& v : high)
                v = r.u64();
        }
    }
    if (!r.ended("timing", error)) return false;
    s.now = joined(high[0], low[0]);
    s.boundary = joined(high[1], low[1]);
    s.vblankRemainder = joined(high[2], low[2]);
    s.vblankDenominator = joined(high[3], low[3]);
    if (s.vblankDenominator == 0) {
        error = "the timing section carries a zero display-phase denominator, which would divide by zero on the "
                "next pacing call";
        return false;
    }
    if (c.counter2Target > 0xFFFF) {
        error = tallow::format("the timing section carries root counter 2 target {}, outside 0..65535",
                               c.counter2Target);
        return false;
    }
    if (c.counter2Mode > 0x3FF) {
        error = tallow::format("the timing section carries root counter 2 mode 0x{:X}, wider than its 10 bits",
                               c.counter2Mode);
        return false;
    }
    psx::frame::Timing& t = game.timing;
    t.restoreClockSnapshot(s);
    t.frameTicks = frameTicks;
    t.presentCounter = presentCounter;
    t.restoreCounterState(c);
    return true;
}

// --- dma --------------------------------------------------------------------------------------------------

void writeDmaSection(Core& core, BlobWriter& w) {
    const psx::dma::DmaRegisters& d = core.dma;
    w.u8(kDeviceLayout);
    for (const psx::dma::ChannelRegisters& c : d.channels) {
        w.u32(c.madr);
        w.u32(c.bcr);
        w.u32(c.chcr);
    }
    w.u32(d.mdecIn.address);
    w.i32(d.mdecIn.remaining);
    w.u32(d.mdecOut.address);
    w.i32(d.mdecOut.remaining);
    w.u32(d.spuTransferAddress);
    w.u32(d.dpcr);
    w.u32(d.dicr);
    w.u32(d.owed);
}

bool readDmaSection(Core& core, BlobReader& r, std::string& error) {
    if (!r.expectLayout("dma", kDeviceLayout, error)) return false;
    psx::dma::DmaRegisters d;
    for (psx::dma::ChannelRegisters& c : d.channels) {
        c.madr = r.u32();
        c.bcr = r.u32();
        c.chcr = r.u32();
    }
    d.mdecIn.address = r.u32();
    d.mdecIn.remaining = r.i32();
    d.mdecOut.address = r.u32();
    d.mdecOut.remaining = r.i32();
    d.spuTransferAddress = r.u32();
    d.dpcr = r.u32();
    d.dicr = r.u32();
    d.owed = r.u32();
    if (!r.ended("dma", error)) return false;
    // The live path keeps the MDEC cursors to 24 bits and never lets a count fall below 0; a state that
    // says otherwise would feed the MDEC from outside guest memory.
    for (const auto& [cursor, name] : {std::pair{&d.mdecIn, "input"}, std::pair{&d.mdecOut, "output"}}) {
        if (cursor->address > 0xFFFFFF) {
            error = tallow::format("the dma section carries MDEC {} address 0x{:08X}, wider than 24 bits", name,
                                   cursor->address);
            return false;
        }
        if (cursor->remaining < 0) {
            error = tallow::format("the dma section carries {} MDEC {} words pending, below 0", cursor->remaining,
                                   name);
            return false;
        }
    }
    if ((d.owed >> psx::dma::kChannelCount) != 0) {
        error = tallow::format("the dma section owes callbacks 0x{:08X} beyond channels 0..6", d.owed);
        return false;
    }
    core.dma = d;
    core.mdecWedgeReported = false;
    core.mdecLastDeferral = 0;
    return true;
}

// --- hle --------------------------------------------------------------------------------------------------

void writeHleSection(Game& game, BlobWriter& w) {
    const Hle& h = game.hle;
    w.u8(kDeviceLayout);
    for (const Hle::EventSlot& e : h.events) {
        w.u32(e.inUse);
        w.u32(e.enabled);
        w.u32(e.status);
        w.u32(e.eventClass);
        w.u32(e.spec);
        w.u32(e.mode);
        w.u32(e.handler);
    }
    w.u32(h.I_STAT);
    w.u32(h.I_MASK);
    w.i32(h.irqChainCount);
    std::array<std::uint32_t, Hle::kIrqChainMax> elements{};
    std::array<std::uint32_t, Hle::kIrqChainMax> priorities{};
    for (std::size_t i = 0; i < elements.size(); ++i) {
        elements[i] = h.irqChain[i].element;
        priorities[i] = h.irqChain[i].priority;
    }
    w.array(std::span<const std::uint32_t>(elements));
    w.array(std::span<const std::uint32_t>(priorities));
    w.u32(h.inGuestCallback);
    w.u32(h.eventDeliveryDepth);
    w.u32(h.customExitBuffer);
    w.u32(h.interruptsEnabled);
    w.u32(h.heapBase);
    w.u32(h.heapSize);
    w.u32(h.heapInitialised ? 1 : 0);
    w.i32(h.heapBlockCount);
    for (const Hle::HeapBlock& b : h.heapBlocks) {
        w.u32(b.address);
        w.u32(b.size);
        w.u32(b.inUse);
    }
    w.u32(h.workAreaInstalled);
    w.u8(h.padInitialised != 0 ? 1 : 0);
    w.u8(h.padStarted != 0 ? 1 : 0);
    w.u32(h.deviceCount);
}

bool readHleSection(Game& game, BlobReader& r, std::string& error) {
    if (!r.expectLayout("hle", kDeviceLayout, error)) return false;
    // Staged on the heap: the block table alone is 48 KiB.
    struct Staged {
        std::array<Hle::EventSlot, Hle::kEventSlots> events{};
        std::uint32_t I_STAT = 0, I_MASK = 0;
        std::array<Hle::ChainEntry, Hle::kIrqChainMax> irqChain{};
        int irqChainCount = 0;
        std::uint32_t inGuestCallback = 0, eventDeliveryDepth = 0, customExitBuffer = 0, interruptsEnabled = 0;
        std::uint32_t heapBase = 0, heapSize = 0;
        bool heapInitialised = false;
        int heapBlockCount = 0;
        std::array<Hle::HeapBlock, Hle::kHeapBlockCapacity> heapBlocks{};
        std::uint32_t workAreaInstalled = 0;
        std::uint8_t padInitialised = 0, padStarted = 0;
        std::uint32_t deviceCount = 0;
    };
    auto staged = std::make_unique<Staged>();
    Staged& s = *staged;
    for (Hle::EventSlot& e : s.events) {
        e.inUse = r.u32();
        e.enabled = r.u32();
        e.status = r.u32();
        e.eventClass = r.u32();
        e.spec = r.u32();
        e.mode = r.u32();
        e.handler = r.u32();
    }
    s.I_STAT = r.u32();
    s.I_MASK = r.u32();
    const std::int32_t chainCount = r.i32();
    std::array<std::uint32_t, Hle::kIrqChainMax> elements{};
    std::array<std::uint32_t, Hle::kIrqChainMax> priorities{};
    r.array(std::span<std::uint32_t>(elements));
    r.array(std::span<std::uint32_t>(priorities));
    s.inGuestCallback = r.u32();
    s.eventDeliveryDepth = r.u32();
    s.customExitBuffer = r.u32();
    s.interruptsEnabled = r.u32();
    s.heapBase = r.u32();
    s.heapSize = r.u32();
    s.heapInitialised = r.u32() != 0;
    const std::int32_t blockCount = r.i32();
    for (Hle::HeapBlock& b : s.heapBlocks) {
        b.address = r.u32();
        b.size = r.u32();
        b.inUse = r.u32();
    }
    s.workAreaInstalled = r.u32();
    s.padInitialised = r.u8() != 0 ? 1 : 0;
    s.padStarted = r.u8() != 0 ? 1 : 0;
    s.deviceCount = r.u32();
    if (!r.ended("hle", error)) return false;
    if (static_cast<std::uint32_t>(chainCount) > Hle::kIrqChainMax) {
        error = tallow::format("the hle section carries {} registered interrupt elements, outside 0..8", chainCount);
        return false;
    }
    if (blockCount < 0 || blockCount > Hle::kHeapBlockCapacity) {
        error = tallow::format("the hle section carries {} heap blocks, outside 0..4096", blockCount);
        return false;
    }
    if (s.deviceCount > static_cast<std::uint32_t>(Hle::kDeviceMax)) {
        error = tallow::format("the hle section carries {} BIOS devices, outside 0..{}", s.deviceCount,
                               Hle::kDeviceMax);
        return false;
    }
    s.irqChainCount = chainCount;
    for (std::size_t i = 0; i < elements.size(); ++i)
        s.irqChain[i] = {elements[i], priorities[i]};
    s.heapBlockCount = blockCount;
    Hle& h = game.hle;
    h.events = s.events;
    h.I_STAT = s.I_STAT;
    h.I_MASK = s.I_MASK;
    h.irqChain = s.irqChain;
    h.irqChainCount = s.irqChainCount;
    h.inGuestCallback = s.inGuestCallback;
    h.eventDeliveryDepth = s.eventDeliveryDepth;
    h.customExitBuffer = s.customExitBuffer;
    h.interruptsEnabled = s.interruptsEnabled;
    h.heapBase = s.heapBase;
    h.heapSize = s.heapSize;
    h.heapInitialised = s.heapInitialised;
    h.heapBlockCount = s.heapBlockCount;
    h.heapBlocks = s.heapBlocks;
    h.workAreaInstalled = s.workAreaInstalled;
    h.padInitialised = s.padInitialised;
    h.padStarted = s.padStarted;
    h.deviceCount = s.deviceCount;
    return true;
}

// --- sio --------------------------------------------------------------------------------------------------

void writeSioSection(Game& game, BlobWriter& w) {
    const Sio0& s = game.sio0;
    w.u8(kDeviceLayout);
    w.u16(s.mode);
    w.u16(s.control);
    w.u16(s.baudReload);
    w.i32(s.rx);
    w.i32(s.position);
    w.u8(s.interruptFlag != 0 ? 1 : 0);
    w.u64(s.rxReadyTick);
    w.u64(s.ackTick);
    w.u64(s.ackLowUntilTick);
    w.u16(game.pad.liveMask);
}

bool readSioSection(Game& game, BlobReader& r, std::string& error) {
    if (!r.expectLayout("sio", kDeviceLayout, error)) return false;
    const std::uint16_t mode = r.u16();
    const std::uint16_t control = r.u16();
    const std::uint16_t baudReload = r.u16();
    const std::int32_t rx = r.i32();
    const std::int32_t position = r.i32();
    const bool interruptFlag = r.u8() != 0;
    const std::uint64_t rxReady = r.u64();
    const std::uint64_t ack = r.u64();
    const std::uint64_t ackLowUntil = r.u64();
    const std::uint16_t mask = r.u16();
    if (!r.ended("sio", error)) return false;
    if (position < -1 || position > 3) {
        error = tallow::format("the sio section carries pad exchange step {}, outside -1..3", position);
        return false;
    }
    if (rx < -1 || rx > 255) {
        error = tallow::format("the sio section carries reply {}, outside -1..255", rx);
        return false;
    }
    Sio0& s = game.sio0;
    s.mode = mode;
    s.control = control;
    s.baudReload = baudReload;
    s.rx = rx;
    s.position = position;
    s.interruptFlag = interruptFlag ? 1 : 0;
    s.rxReadyTick = rxReady;
    s.ackTick = ack;
    s.ackLowUntilTick = ackLowUntil;
    Pad& pad = game.pad;
    pad.liveMask = mask;
    // The next pad service measures its edges against the loaded mask, so buttons held in it are not new.
    pad.previousMask = mask;
    pad.pressedEdges = 0;
    pad.releasedEdges = 0;
    return true;
}

// --- cd -------------------------------------------------------------------------------------------------

void writeCdSection(Game& game, BlobWriter& w) {
    const psx::cd::StockCdState& s = game.stockCd;
    w.u8(kDeviceLayout);
    writeBlock(w, s.response.bytes);
    w.u8(s.responseValid ? 1 : 0);
    w.i32(s.position);
    w.u32(s.reading);
    w.u32(s.finiteReadActive);
}

bool readCdSection(Game& game, BlobReader& r, std::string& error) {
    if (!r.expectLayout("cd", kDeviceLayout, error)) return false;
    psx::cd::StockResponse loaded;
    const bool taken = r.array(std::span<std::uint8_t>(loaded.bytes));
    const bool present = r.u8() != 0;
    const std::int32_t position = r.i32();
    const std::uint32_t finiteRead = r.u32();
    const std::uint32_t inProgress = r.u32();
    if (!r.ended("cd", error)) return false;
    if (inProgress != 0) {
        error = "the cd section claims a native stock read is IN PROGRESS; that is only true while the guest is "
                "inside the read call, and a state cannot be taken there";
        return false;
    }
    if (position < -1) {
        error = tallow::format("the cd section carries position {} outside -1..", position);
        return false;
    }
    psx::cd::StockCdState& s = game.stockCd;
    // A response counts only with its present flag; without it the stored bytes are 0.
    s.response = taken && present ? loaded : psx::cd::StockResponse{};
    s.responseValid = taken && present;
    s.position = position;
    s.reading = finiteRead;
    s.finiteReadActive = 0;
    return true;
}

// --- cdc --------------------------------------------------------------------------------------------------

namespace {

bool cdcWithin(std::int64_t value, std::int64_t max, const char* field, std::string& error) {
    if (value >= 0 && value <= max) return true;
    error = "the cdc section carries " + std::string(field) + " " + std::to_string(value) + " outside 0.." +
            std::to_string(max);
    return false;
}

} // namespace

void writeCdcSection(Game& game, BlobWriter& w) {
    const psx::cd::CdController& c = game.cdController;
    w.u8(kDeviceLayout);
    w.u32(c.index);
    writeBlock(w, c.paramFifo);
    w.i32(c.paramCount);
    writeBlock(w, c.dataFifo);
    w.i32(c.dataLength);
    w.i32(c.dataPos);
    w.u8(c.irqEnable);
    w.u8(c.status);
    w.i32(c.headLba);
    w.i32(c.targetLba);
    writeBlock(w, c.latchedHeader);
    w.u8(c.headerLatched ? 1 : 0);
    w.u8(c.mode);
    w.u8(c.filterFile);
    w.u8(c.filterChannel);
    w.u32(c.continuousRead);
    w.u8(c.firstSector ? 1 : 0);
    w.u8(c.dataRequested ? 1 : 0);
    w.u8(c.sectorPending ? 1 : 0);
    w.u8(c.sectorEventArmed ? 1 : 0);
    w.u64(c.sectorDeadline);
    w.u8(c.commandBusy ? 1 : 0);
    w.u8(c.command);
    w.u8(c.phase);
    w.u8(c.currentParam);
    writeBlock(w, c.params);
    w.u8(c.paramsTaken);
    w.u64(c.phaseDeadline);
    w.u8(c.owedCount);
    std::array<std::uint8_t, 8 * psx::cd::kCdcOwedCapacity> owed{};
    for (std::size_t i = 0; i < c.owedDeadlines.size(); ++i)
        for (std::size_t b = 0; b < 8; ++b)
            owed[i * 8 + b] = static_cast<std::uint8_t>(c.owedDeadlines[i] >> (8 * b));
    writeBlock(w, owed);
    w.i32(c.queueHead);
    w.i32(c.queueTail);
    w.i32(c.responsePos);
    w.u64(c.responsesCurrent);
    w.u8(c.irqLatch ? 1 : 0);
    for (const psx::cd::CdcResponse& e : c.responses) {
        w.u8(e.type);
        writeBlock(w, e.bytes);
        w.i32(e.length);
    }
}

bool readCdcSection(Game& game, BlobReader& r, std::string& error) {
    if (!r.expectLayout("cdc", kDeviceLayout, error)) return false;
    // Decoded into a copy of the controller: its wiring (tick source, disc, XA stream, hold settings) comes
    // along unchanged, and the controller changes only once every check has passed.
    auto staged = std::make_unique<psx::cd::CdController>(game.cdController);
    psx::cd::CdController& s = *staged;
    s.index = r.u32();
    readBlock(r, s.paramFifo);
    s.paramCount = r.i32();
    readBlock(r, s.dataFifo);
    s.dataLength = r.i32();
    s.dataPos = r.i32();
    s.irqEnable = r.u8();
    s.status = r.u8();
    s.headLba = r.i32();
    s.targetLba = r.i32();
    readBlock(r, s.latchedHeader);
    s.headerLatched = r.u8() != 0;
    s.mode = r.u8();
    s.filterFile = r.u8();
    s.filterChannel = r.u8();
    s.continuousRead = r.u32();
    s.firstSector = r.u8() != 0;
    s.dataRequested = r.u8() != 0;
    s.sectorPending = r.u8() != 0;
    s.sectorEventArmed = r.u8() != 0;
    s.sectorDeadline = r.u64();
    s.commandBusy = r.u8() != 0;
    s.command = r.u8();
    s.phase = r.u8();
    s.currentParam = r.u8();
    readBlock(r, s.params);
    s.paramsTaken = r.u8();
    s.phaseDeadline = r.u64();
    s.owedCount = r.u8();
    std::array<std::uint8_t, 8 * psx::cd::kCdcOwedCapacity> owed{};
    readBlock(r, owed);
    s.queueHead = r.i32();
    s.queueTail = r.i32();
    s.responsePos = r.i32();
    s.responsesCurrent = r.u64();
    s.irqLatch = r.u8() != 0;
    for (psx::cd::CdcResponse& e : s.responses) {
        e.type = r.u8();
        readBlock(r, e.bytes);
        e.length = r.i32();
    }
    if (!r.ended("cdc", error)) return false;
    if (s.queueHead < 0 || s.queueHead > 7 || s.queueTail < 0 || s.queueTail > 7) {
        error = "the cdc section carries queue cursors (" + std::to_string(s.queueHead) + "," +
                std::to_string(s.queueTail) + ") outside the 0..7 ring";
        return false;
    }
    if (s.owedCount > psx::cd::kCdcOwedCapacity) {
        error = "the cdc section owes " + std::to_string(s.owedCount) + " read completions; the model holds 4";
        return false;
    }
    // The controller indexes its buffers by these: a value past its buffer is refused, never clamped.
    if (!cdcWithin(s.index, 3, "index", error) ||
        !cdcWithin(s.paramCount, psx::cd::kCdcParamCapacity, "paramCount", error) ||
        !cdcWithin(s.dataLength, psx::cd::kCdcDataCapacity, "dataLength", error) ||
        !cdcWithin(s.dataPos, s.dataLength, "dataPos", error) ||
        !cdcWithin(s.paramsTaken, psx::cd::kCdcParamCapacity, "paramsTaken", error) ||
        !cdcWithin(s.responsePos, 16, "responsePos", error))
        return false;
    for (const psx::cd::CdcResponse& e : s.responses)
        if (!cdcWithin(e.length, 16, "response length", error)) return false;
    for (std::size_t i = 0; i < s.owedDeadlines.size(); ++i) {
        std::uint64_t v = 0;
        for (std::size_t b = 0; b < 8; ++b)
            v |= static_cast<std::uint64_t>(owed[i * 8 + b]) << (8 * b);
        s.owedDeadlines[i] = v;
    }
    game.cdController = s;
    return true;
}

// --- card -------------------------------------------------------------------------------------------------

void writeCardSection(Game& game, BlobWriter& w, std::string& error) {
    error.clear();
    Memcard& card = game.memcard;
    card.init();
    if (!card.isOpen()) {
        error = "the memory card is not open (" + card.path() + "), so this run has no card state to save";
        return;
    }
    std::vector<std::uint8_t> image(Memcard::kImageSize);
    for (unsigned frame = 0; frame < Memcard::kFrames; ++frame) {
        if (!card.readFrame(frame, image.data() + frame * Memcard::kFrameSize)) {
            error = tallow::format("memory card frame {} of 1024 could not be read from {}", frame, card.path());
            return;
        }
    }
    BlobWriter out;
    out.u8(kDeviceLayout);
    out.blob(image);
    out.u32(Memcard::kDescriptors);
    for (const Memcard::Descriptor& d : card.descriptors) {
        out.u8(d.inUse != 0 ? 1 : 0);
        out.i32(d.block);
        out.u32(d.position);
        out.u32(d.size);
    }
    const std::size_t patternLength = strnlen(card.scanPattern.data(), card.scanPattern.size() - 1);
    out.u32(static_cast<std::uint32_t>(patternLength + 1));
    out.bytes({reinterpret_cast<const std::uint8_t*>(card.scanPattern.data()), patternLength});
    out.u8(0);
    out.u32(card.scanCursor);
    w.bytes(out.take());
}

bool readCardSection(Game& game, BlobReader& r, std::string& error) {
    if (!r.expectLayout("card", kDeviceLayout, error)) return false;
    Memcard& card = game.memcard;
    card.init();
    if (!card.isOpen()) {
        error = "the memory card is not open (" + card.path() + "), so a state carrying card contents cannot be loaded";
        return false;
    }
    // The whole payload is checked before the card file is touched.
    const std::uint32_t imageLength = r.u32();
    std::vector<std::uint8_t> image;
    if (r.ok() && r.size() - r.position() >= imageLength) {
        image.resize(imageLength);
        r.bytes(image);
    } else {
        r.fail();
    }
    if (image.size() != Memcard::kImageSize) {
        error = tallow::format("the card section carries {} bytes of card image; 131072 were needed", image.size());
        return false;
    }
    const std::uint32_t descriptorCount = r.u32();
    if (!r.ok() || descriptorCount != Memcard::kDescriptors) {
        error = tallow::format("the card section declares {} descriptors; this build has 11", descriptorCount);
        return false;
    }
    std::array<Memcard::Descriptor, Memcard::kDescriptors> descriptors{};
    for (std::size_t d = 0; d < descriptors.size(); ++d) {
        Memcard::Descriptor& out = descriptors[d];
        out.inUse = r.u8() != 0 ? 1 : 0;
        out.block = r.i32();
        out.position = r.u32();
        out.size = r.u32();
        if (!r.ok()) {
            error = "the card section's descriptor table did not decode";
            return false;
        }
        if (out.inUse != 0 && (out.block < 1 || out.block > 15)) {
            error = tallow::format("the card section's descriptor {} names directory frame {}, outside 1..15", d,
                                   out.block);
            return false;
        }
    }
    const std::uint32_t patternLength = r.u32();
    if (!r.ok() || patternLength < 1 || patternLength > card.scanPattern.size()) {
        error = tallow::format("the card section's enumeration cursor names a {}-byte pattern; this build's slot is 64",
                               patternLength);
        return false;
    }
    std::array<char, 64> pattern{};
    if (!r.bytes({reinterpret_cast<std::uint8_t*>(pattern.data()), patternLength})) {
        error = "the card section's enumeration pattern did not decode";
        return false;
    }
    const std::uint32_t cursor = r.u32();
    if (!r.ok()) {
        error = "the card section did not decode to its end";
        return false;
    }
    if (cursor < 1 || cursor > 16) {
        error = tallow::format("the card section's enumeration cursor {} is outside 1..16", cursor);
        return false;
    }
    if (!r.ended("card", error)) return false;
    pattern.back() = '\0';
    if (!card.replaceImage(image, error)) return false;
    card.descriptors = descriptors;
    card.restoreScanCursor(pattern.data(), cursor);
    return true;
}
} // namespace psx::state
