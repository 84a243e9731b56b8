#include "psx/state/device_sections.h"

#include "psx/core/core.h"
#include "psx/game/game.h"

#include "tallow/log.h"

#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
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

std::string decimal(psx::frame::RawTime v) {
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    } while (v != 0);
    return digits;
}

// A section's fields are listed once, in payload order, by a function template over a field codec: run
// with FieldWriter over the live object (the clock's: a payload gathered from it) it appends the payload,
// run with FieldReader over a staged copy it decodes the payload into that copy. Each field names its
// encoding; a number's width must match the field's.
template <typename T, std::size_t Bytes>
constexpr bool kFits = (std::is_integral_v<T> || std::is_enum_v<T>) && sizeof(T) == Bytes;

class FieldWriter {
public:
    explicit FieldWriter(BlobWriter& w) : w_(w) {}
    template <typename T>
    void u8(const T& v) {
        static_assert(kFits<T, 1>);
        w_.u8(static_cast<std::uint8_t>(v));
    }
    template <typename T>
    void u16(const T& v) {
        static_assert(kFits<T, 2>);
        w_.u16(static_cast<std::uint16_t>(v));
    }
    template <typename T>
    void u32(const T& v) {
        static_assert(kFits<T, 4>);
        w_.u32(static_cast<std::uint32_t>(v));
    }
    template <typename T>
    void u64(const T& v) {
        static_assert(kFits<T, 8>);
        w_.u64(static_cast<std::uint64_t>(v));
    }
    // A flag byte, written 0 or 1.
    template <typename T>
    void flag(const T& v) {
        w_.u8(v ? 1 : 0);
    }
    // A block: its byte count as a u32, then the bytes.
    template <std::size_t N>
    void block(const std::array<std::uint8_t, N>& bytes) {
        w_.blob(bytes);
    }
    // A block of u64 values, little-endian.
    template <std::size_t N>
    void block(const std::array<std::uint64_t, N>& values) {
        w_.u32(static_cast<std::uint32_t>(8 * N));
        for (const std::uint64_t v : values)
            w_.u64(v);
    }
    // One u32 member of every row, as a block.
    template <typename Row, std::size_t N>
    void column(const std::array<Row, N>& rows, std::uint32_t Row::*member) {
        w_.u32(static_cast<std::uint32_t>(4 * N));
        for (const Row& row : rows)
            w_.u32(row.*member);
    }

private:
    BlobWriter& w_;
};

class FieldReader {
public:
    explicit FieldReader(BlobReader& r) : r_(r) {}
    template <typename T>
    void u8(T& v) {
        static_assert(kFits<T, 1>);
        v = static_cast<T>(r_.u8());
    }
    template <typename T>
    void u16(T& v) {
        static_assert(kFits<T, 2>);
        v = static_cast<T>(r_.u16());
    }
    template <typename T>
    void u32(T& v) {
        static_assert(kFits<T, 4>);
        v = static_cast<T>(r_.u32());
    }
    template <typename T>
    void u64(T& v) {
        static_assert(kFits<T, 8>);
        v = static_cast<T>(r_.u64());
    }
    // Any non-zero byte is set.
    template <typename T>
    void flag(T& v) {
        v = static_cast<T>(r_.u8() != 0);
    }
    // A block of another length, or one cut short, takes nothing and fails the reader.
    template <std::size_t N>
    void block(std::array<std::uint8_t, N>& bytes) {
        r_.array(std::span<std::uint8_t>(bytes));
    }
    template <std::size_t N>
    void block(std::array<std::uint64_t, N>& values) {
        std::array<std::uint8_t, 8 * N> bytes{};
        if (!r_.array(std::span<std::uint8_t>(bytes))) return;
        for (std::size_t i = 0; i < N; ++i) {
            std::uint64_t v = 0;
            for (std::size_t b = 0; b < 8; ++b)
                v |= std::uint64_t{bytes[8 * i + b]} << (8 * b);
            values[i] = v;
        }
    }
    template <typename Row, std::size_t N>
    void column(std::array<Row, N>& rows, std::uint32_t Row::*member) {
        std::array<std::uint8_t, 4 * N> bytes{};
        if (!r_.array(std::span<std::uint8_t>(bytes))) return;
        for (std::size_t i = 0; i < N; ++i)
            rows[i].*member = std::uint32_t{bytes[4 * i]} | std::uint32_t{bytes[4 * i + 1]} << 8 |
                              std::uint32_t{bytes[4 * i + 2]} << 16 | std::uint32_t{bytes[4 * i + 3]} << 24;
    }

private:
    BlobReader& r_;
};

} // namespace

// --- timing -----------------------------------------------------------------------------------------------

namespace {

// The 83 bytes: the clock's counters, then its snapshot with each time value's low 64 bits.
struct TimingPayload {
    std::uint32_t frameTicks = 0;
    std::uint32_t presentCounter = 0;
    psx::frame::Timing::CounterState counters;
    std::array<std::uint64_t, 4> low{}; // now, boundary, phase numerator, phase denominator
    std::uint32_t pendingVSyncFields = 0;
    std::uint32_t steppedFields = 0;
};

template <typename Fields, typename Payload>
void timingFields(Fields& f, Payload& p) {
    f.u32(p.frameTicks);
    f.u32(p.presentCounter);
    f.u64(p.counters.guestTicks);
    f.u32(p.counters.counter2Mode);
    f.u32(p.counters.counter2Target);
    f.u16(p.counters.counter2Value);
    f.u64(p.counters.counter2Base);
    f.u64(p.counters.hSyncOffset);
    for (auto& v : p.low)
        f.u64(v);
    f.u32(p.pendingVSyncFields);
    f.u32(p.steppedFields);
}

} // namespace

void writeTimingSection(Game& game, BlobWriter& w) {
    const psx::frame::Timing& t = game.timing;
    const psx::frame::Timing::ClockSnapshot s = t.clockSnapshot();
    const psx::frame::RawTime times[] = {s.now, s.boundary, s.vblankRemainder, s.vblankDenominator};
    TimingPayload p{t.frameTicks, t.presentCounter, t.counterState(), {}, s.pendingVSyncFields, s.steppedFields};
    std::array<std::uint64_t, 4> high{};
    for (std::size_t i = 0; i < 4; ++i) {
        p.low[i] = low64(times[i]);
        high[i] = high64(times[i]);
    }
    w.u8(kDeviceLayout);
    FieldWriter f(w);
    timingFields(f, p);
    if (high != std::array<std::uint64_t, 4>{}) {
        w.u8(kTimingHighMark);
        for (const std::uint64_t h : high)
            w.u64(h);
    }
}

bool readTimingSection(Game& game, BlobReader& r, std::string& error) {
    if (!r.expectLayout("timing", kDeviceLayout, error)) return false;
    TimingPayload p;
    FieldReader f(r);
    timingFields(f, p);
    // The high halves are taken only when the mark and all four follow; any other bytes after the 83 are
    // not read.
    std::array<std::uint64_t, 4> high{};
    if (r.ok() && r.size() - r.position() >= 1 + sizeof high) {
        BlobReader ahead = r;
        if (ahead.u8() == kTimingHighMark) {
            for (std::uint64_t& v : high)
                v = ahead.u64();
            r = ahead;
        }
    }
    if (!r.decoded("timing", error)) return false;
    psx::frame::Timing::ClockSnapshot s;
    s.now = joined(high[0], p.low[0]);
    s.boundary = joined(high[1], p.low[1]);
    s.vblankRemainder = joined(high[2], p.low[2]);
    s.vblankDenominator = joined(high[3], p.low[3]);
    s.pendingVSyncFields = p.pendingVSyncFields;
    s.steppedFields = p.steppedFields;
    if (s.vblankDenominator == 0) {
        error = "the timing section carries a zero display-phase denominator, which would divide by zero on the "
                "next pacing call";
        return false;
    }
    // A live clock keeps the phase below one field. A numerator at or above its denominator holds whole
    // fields, and the next pacing call raises a VBLANK for each of them, one after the other: up to
    // 4294967295 of them, a hang.
    if (s.vblankRemainder >= s.vblankDenominator) {
        error = "the timing section carries display-phase numerator " + decimal(s.vblankRemainder) +
                ", not below its denominator " + decimal(s.vblankDenominator) +
                ", which would raise a VBLANK for every whole field it holds on the next pacing call";
        return false;
    }
    // A running clock's phase denominator comes from its cadences' parts (each below 2^31): in play a small
    // number, far below 2^64. From about 2^96 on, the products and sums of the next pacing call pass 2^128
    // and wrap, and a denominator near 2^128 then raises no VBLANK for ~2^121 fields.
    if ((s.vblankDenominator >> 64) != 0) {
        error = "the timing section carries display-phase denominator " + decimal(s.vblankDenominator) +
                ", not below 2^64, which no running clock reaches (the next pacing call's sums wrap from about "
                "2^96)";
        return false;
    }
    // A running clock lifts now to every field boundary it sets. A boundary ahead of now would move the clock
    // that far at the next field, and the devices would then run every tick of the jump.
    if (s.boundary > s.now) {
        error = "the timing section carries field boundary " + decimal(s.boundary) + " past its now " +
                decimal(s.now) + " (in 2^-32 ticks), which would move the clock that far at the next field";
        return false;
    }
    // Whole ticks stay below 2^63 (about 8,600 years of play): nearer 2^64 the tick count wraps, and every
    // device deadline armed before the wrap lies 2^64 ticks ahead of it.
    if ((s.now >> 95) != 0) {
        error = "the timing section carries now at tick " + decimal(s.now >> 32) +
                ", not below 2^63, past which the tick count would wrap";
        return false;
    }
    psx::frame::Timing& t = game.timing;
    t.restoreClockSnapshot(s);
    t.frameTicks = p.frameTicks;
    t.presentCounter = p.presentCounter;
    t.restoreCounterState(p.counters);
    return true;
}

// --- dma --------------------------------------------------------------------------------------------------

namespace {

template <typename Fields, typename Registers>
void dmaFields(Fields& f, Registers& d) {
    for (auto& c : d.channels) {
        f.u32(c.madr);
        f.u32(c.bcr);
        f.u32(c.chcr);
    }
    f.u32(d.mdecIn.address);
    f.u32(d.mdecIn.remaining);
    f.u32(d.mdecOut.address);
    f.u32(d.mdecOut.remaining);
    f.u32(d.spuTransferAddress);
    f.u32(d.dpcr);
    f.u32(d.dicr);
    f.u32(d.owed);
}

} // namespace

void writeDmaSection(Core& core, BlobWriter& w) {
    w.u8(kDeviceLayout);
    FieldWriter f(w);
    dmaFields(f, core.dma);
}

bool readDmaSection(Core& core, BlobReader& r, std::string& error) {
    if (!r.expectLayout("dma", kDeviceLayout, error)) return false;
    psx::dma::DmaRegisters d;
    FieldReader f(r);
    dmaFields(f, d);
    if (!r.decoded("dma", error)) return false;
    // Carried as the machine keeps them: the pump masks its cursors into RAM and moves no word while a
    // count is not above 0.
    core.dma = d;
    core.mdecWedgeReported = false;
    core.mdecLastDeferral = 0;
    return true;
}


// --- hle --------------------------------------------------------------------------------------------------

namespace {

template <typename Fields, typename State>
void hleFields(Fields& f, State& h) {
    for (auto& e : h.events) {
        f.u32(e.inUse);
        f.u32(e.enabled);
        f.u32(e.status);
        f.u32(e.eventClass);
        f.u32(e.spec);
        f.u32(e.mode);
        f.u32(e.handler);
    }
    f.u32(h.I_STAT);
    f.u32(h.I_MASK);
    f.u32(h.irqChainCount);
    f.column(h.irqChain, &Hle::ChainEntry::element);
    f.column(h.irqChain, &Hle::ChainEntry::priority);
    f.u32(h.inGuestCallback);
    f.u32(h.eventDeliveryDepth);
    f.u32(h.customExitBuffer);
    f.u32(h.interruptsEnabled);
    f.u32(h.heapBase);
    f.u32(h.heapSize);
    f.u32(h.heapInitialised);
    f.u32(h.heapBlockCount);
    for (auto& b : h.heapBlocks) {
        f.u32(b.address);
        f.u32(b.size);
        f.u32(b.inUse);
    }
    f.u32(h.workAreaInstalled);
    f.flag(h.padInitialised);
    f.flag(h.padStarted);
    f.u32(h.deviceCount);
}

} // namespace

void writeHleSection(Game& game, BlobWriter& w) {
    w.u8(kDeviceLayout);
    FieldWriter f(w);
    hleFields(f, game.hle);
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
        std::uint32_t heapInitialised = 0;
        int heapBlockCount = 0;
        std::array<Hle::HeapBlock, Hle::kHeapBlockCapacity> heapBlocks{};
        std::uint32_t workAreaInstalled = 0;
        std::uint8_t padInitialised = 0, padStarted = 0;
        std::uint32_t deviceCount = 0;
    };
    auto staged = std::make_unique<Staged>();
    Staged& s = *staged;
    FieldReader f(r);
    hleFields(f, s);
    if (!r.decoded("hle", error)) return false;
    if (static_cast<std::uint32_t>(s.irqChainCount) > Hle::kIrqChainMax) {
        error = tallow::format("the hle section carries {} registered interrupt elements, outside 0..8",
                               s.irqChainCount);
        return false;
    }
    if (s.heapBlockCount < 0 || s.heapBlockCount > Hle::kHeapBlockCapacity) {
        error = tallow::format("the hle section carries {} heap blocks, outside 0..4096", s.heapBlockCount);
        return false;
    }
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

namespace {

template <typename Fields, typename Port, typename Mask>
void sioFields(Fields& f, Port& s, Mask& buttons) {
    f.u16(s.mode);
    f.u16(s.control);
    f.u16(s.baudReload);
    f.u32(s.rx);
    f.u32(s.position);
    f.flag(s.interruptFlag);
    f.u64(s.rxReadyTick);
    f.u64(s.ackTick);
    f.u64(s.ackLowUntilTick);
    f.u16(buttons);
}

} // namespace

void writeSioSection(Game& game, BlobWriter& w) {
    w.u8(kDeviceLayout);
    FieldWriter f(w);
    sioFields(f, game.sio0, game.pad.liveMask);
}

bool readSioSection(Game& game, BlobReader& r, std::string& error) {
    if (!r.expectLayout("sio", kDeviceLayout, error)) return false;
    Sio0 s = game.sio0;
    std::uint16_t mask = 0;
    FieldReader f(r);
    sioFields(f, s, mask);
    if (!r.decoded("sio", error)) return false;
    // The port steps the exchange on by one at the next byte the guest sends, before it looks at the step:
    // from the largest int that step would overflow. Any other step is answered (a step past the
    // exchange's four ends it, one below idle waits for the pad's address).
    if (s.position == std::numeric_limits<std::int32_t>::max()) {
        error = tallow::format("the sio section carries pad exchange step {}, which the next byte sent would "
                               "step past the largest int",
                               s.position);
        return false;
    }
    game.sio0 = s;
    Pad& pad = game.pad;
    pad.liveMask = mask;
    // The next pad service measures its edges against the loaded mask, so buttons held in it are not new.
    pad.previousMask = mask;
    pad.pressedEdges = 0;
    pad.releasedEdges = 0;
    return true;
}

// --- cd -------------------------------------------------------------------------------------------------

namespace {

// The response block, its present flag, the drive position, the finite-read flag and the read-in-progress
// latch.
template <typename Fields, typename Response, typename Present, typename Position, typename Word>
void cdFields(Fields& f, Response& response, Present& present, Position& position, Word& finiteRead,
              Word& inProgress) {
    f.block(response.bytes);
    f.flag(present);
    f.u32(position);
    f.u32(finiteRead);
    f.u32(inProgress);
}

} // namespace

void writeCdSection(Game& game, BlobWriter& w) {
    const psx::cd::StockCdState& s = game.stockCd;
    w.u8(kDeviceLayout);
    FieldWriter f(w);
    cdFields(f, s.response, s.responseValid, s.position, s.reading, s.finiteReadActive);
}

bool readCdSection(Game& game, BlobReader& r, std::string& error) {
    if (!r.expectLayout("cd", kDeviceLayout, error)) return false;
    psx::cd::StockResponse loaded;
    bool present = false;
    std::int32_t position = 0;
    std::uint32_t finiteRead = 0;
    std::uint32_t inProgress = 0;
    FieldReader f(r);
    cdFields(f, loaded, present, position, finiteRead, inProgress);
    if (!r.decoded("cd", error)) return false;
    if (inProgress != 0) {
        error = "the cd section claims a native stock read is IN PROGRESS; that is only true while the guest is "
                "inside the read call, and a state cannot be taken there";
        return false;
    }
    psx::cd::StockCdState& s = game.stockCd;
    // A response counts only with its present flag; without it the stored bytes are 0.
    s.response = present ? loaded : psx::cd::StockResponse{};
    s.responseValid = present;
    s.position = position;
    s.reading = finiteRead;
    s.finiteReadActive = 0;
    return true;
}

// --- cdc --------------------------------------------------------------------------------------------------

namespace {

// The refusals of fields the controller indexes a buffer by: a value past the buffer is refused, never
// clamped.
bool cdcWithin(std::int64_t value, std::int64_t max, const char* field, std::string& error) {
    if (value >= 0 && value <= max) return true;
    error = "the cdc section carries " + std::string(field) + " " + std::to_string(value) + " outside 0.." +
            std::to_string(max);
    return false;
}
bool cdcAtMost(std::int64_t value, std::int64_t max, const char* field, std::string& error) {
    if (value <= max) return true;
    error = "the cdc section carries " + std::string(field) + " " + std::to_string(value) + ", above " +
            std::to_string(max);
    return false;
}
bool cdcNotNegative(std::int64_t value, const char* field, std::string& error) {
    if (value >= 0) return true;
    error = "the cdc section carries " + std::string(field) + " " + std::to_string(value) + ", below 0";
    return false;
}

// How far after the clock's now a deadline in use may lie: 2^40 ticks, about nine hours of emulated time.
// It is safe, as every command, seek and read the model arms falls due sooner: its longest seek, across
// the whole signed LBA range, within 4.5e11 ticks, and four owed reads of a whole disc (450000 sectors at
// single speed, the first after a seek from any head) within 1.04e12. A later deadline stalls the drive,
// and at 2^64-1 for good: the command, the read or the owed completion never comes.
constexpr std::uint64_t kCdcDeadlineReach = std::uint64_t{1} << 40;

bool cdcDeadlineWithinReach(std::uint64_t deadline, std::uint64_t now, const std::string& field,
                            std::string& error) {
    if (deadline <= now || deadline - now <= kCdcDeadlineReach) return true;
    error = "the cdc section carries " + field + " " + std::to_string(deadline) + ", more than " +
            std::to_string(kCdcDeadlineReach) + " ticks after the clock's now of " + std::to_string(now);
    return false;
}

template <typename Fields, typename Controller>
void cdcFields(Fields& f, Controller& c) {
    f.u32(c.index);
    f.block(c.paramFifo);
    f.u32(c.paramCount);
    f.block(c.dataFifo);
    f.u32(c.dataLength);
    f.u32(c.dataPos);
    f.u8(c.irqEnable);
    f.u8(c.status);
    f.u32(c.headLba);
    f.u32(c.targetLba);
    f.block(c.latchedHeader);
    f.flag(c.headerLatched);
    f.u8(c.mode);
    f.u8(c.filterFile);
    f.u8(c.filterChannel);
    f.u32(c.continuousRead);
    f.flag(c.firstSector);
    f.flag(c.dataRequested);
    f.flag(c.sectorPending);
    f.flag(c.sectorEventArmed);
    f.u64(c.sectorDeadline);
    f.flag(c.commandBusy);
    f.u8(c.command);
    f.u8(c.phase);
    f.u8(c.currentParam);
    f.block(c.params);
    f.u8(c.paramsTaken);
    f.u64(c.phaseDeadline);
    f.u8(c.owedCount);
    f.block(c.owedDeadlines);
    f.u32(c.queueHead);
    f.u32(c.queueTail);
    f.u32(c.responsePos);
    f.u64(c.responsesCurrent);
    f.flag(c.irqLatch);
    for (auto& e : c.responses) {
        f.u8(e.type);
        f.block(e.bytes);
        f.u32(e.length);
    }
}

} // namespace

void writeCdcSection(Game& game, BlobWriter& w) {
    w.u8(kDeviceLayout);
    FieldWriter f(w);
    cdcFields(f, game.cdController);
}

bool readCdcSection(Game& game, BlobReader& r, std::string& error) {
    if (!r.expectLayout("cdc", kDeviceLayout, error)) return false;
    // Decoded into a copy of the controller: its wiring (tick source, disc, XA stream, hold settings) comes
    // along unchanged, and the controller changes only once every check has passed.
    auto staged = std::make_unique<psx::cd::CdController>(game.cdController);
    psx::cd::CdController& s = *staged;
    FieldReader f(r);
    cdcFields(f, s);
    if (!r.decoded("cdc", error)) return false;
    if (s.queueHead < 0 || s.queueHead > 7 || s.queueTail < 0 || s.queueTail > 7) {
        error = "the cdc section carries queue cursors (" + std::to_string(s.queueHead) + "," +
                std::to_string(s.queueTail) + ") outside the 0..7 ring";
        return false;
    }
    if (s.owedCount > psx::cd::kCdcOwedCapacity) {
        error = "the cdc section owes " + std::to_string(s.owedCount) + " read completions; the model holds 4";
        return false;
    }
    // A negative count or position indexes before its buffer, and a data length or response length past
    // the FIFO's 2340 or the entry's 16 bytes reads past it. A negative data length breaks the read besides:
    // a data request then loads no pending sector, so the guest reads zeros, and a write that drops the
    // request copies the length into the position, which the next load refuses. A parameter count past 16
    // claims bytes the FIFO cannot hold; the next command would move them one by one at 1815 ticks apiece,
    // so the drive would not answer for up to hours of emulated time. The register index and the argument
    // count are loaded as they stand (the index only selects a bank, and an argument is stored only below
    // 16), as are positions at or past what a FIFO or a response holds, which read nothing.
    if (!cdcWithin(s.paramCount, psx::cd::kCdcParamCapacity, "paramCount", error) ||
        !cdcWithin(s.dataLength, psx::cd::kCdcDataCapacity, "dataLength", error) ||
        !cdcNotNegative(s.dataPos, "dataPos", error) || !cdcNotNegative(s.responsePos, "responsePos", error))
        return false;
    for (const psx::cd::CdcResponse& e : s.responses)
        if (!cdcAtMost(e.length, 16, "response length", error)) return false;
    // A queued response's type is the INT number the guest reads from the interrupt register's low three
    // bits; 0 or 8 and above gives none there, so the interrupt the guest waits for never comes and the
    // responses behind it stay queued. Slots outside the queue are never read as a type.
    for (std::int32_t slot = s.queueHead; slot != s.queueTail; slot = (slot + 1) % psx::cd::kCdcQueueSlots) {
        const std::uint8_t type = s.responses[static_cast<std::size_t>(slot)].type;
        if (type >= 1 && type <= 7) continue;
        error = "the cdc section carries type " + std::to_string(type) + " in queued response slot " +
                std::to_string(slot) + ", outside 1..7";
        return false;
    }
    // Deadlines in use are measured from now as the controller reads it; the timing section is applied
    // first. Deadlines not in use, and deadlines already passed, are loaded as they stand.
    const std::uint64_t now = s.tickSourceBound() ? s.tickSource()(s.tickContext()) : 0;
    if (s.commandBusy && !cdcDeadlineWithinReach(s.phaseDeadline, now, "phaseDeadline", error)) return false;
    if (s.sectorEventArmed && !cdcDeadlineWithinReach(s.sectorDeadline, now, "sectorDeadline", error))
        return false;
    for (std::size_t i = 0; i < s.owedCount; ++i)
        if (!cdcDeadlineWithinReach(s.owedDeadlines[i], now, "owedDeadlines[" + std::to_string(i) + "]",
                                    error))
            return false;
    // Only the sector event takes a running read on to its next sector, and nothing arms it again once it is
    // clear. With a clock, the model leaves a read running without it only while a pending sector waits for
    // the stock library's delivery, whose data request arms it again; without one it arms no event at all.
    if (s.tickSourceBound() && s.continuousRead != 0 && !s.sectorEventArmed &&
        !(s.sectorPending && s.stockDelivers)) {
        error = "the cdc section carries continuousRead " + std::to_string(s.continuousRead) +
                " with no sector event armed and no sector held for the CD library's delivery";
        return false;
    }
    game.cdController = s;
    return true;
}

// --- card -------------------------------------------------------------------------------------------------

namespace {

template <typename Fields, typename Descriptor>
void descriptorFields(Fields& f, Descriptor& d) {
    f.flag(d.inUse);
    f.u32(d.block);
    f.u32(d.position);
    f.u32(d.size);
}

std::string cardNotOpen(const Memcard& card, const char* consequence) {
    return "the memory card is not open (" + card.path() + "), so " + consequence;
}

} // namespace

void writeCardSection(Game& game, BlobWriter& w, std::string& error) {
    error.clear();
    w.u8(kDeviceLayout);
    Memcard& card = game.memcard;
    card.init();
    if (!card.isOpen()) {
        error = cardNotOpen(card, "this run has no card state to save");
        return;
    }
    std::vector<std::uint8_t> image(Memcard::kImageSize);
    if (!card.readImage(image.data(), error)) return;
    w.blob(image);
    w.u32(Memcard::kDescriptors);
    FieldWriter f(w);
    for (const Memcard::Descriptor& d : card.descriptors)
        descriptorFields(f, d);
    const std::size_t patternLength = strnlen(card.scanPattern.data(), card.scanPattern.size() - 1);
    w.u32(static_cast<std::uint32_t>(patternLength + 1));
    w.bytes({reinterpret_cast<const std::uint8_t*>(card.scanPattern.data()), patternLength});
    w.u8(0);
    w.u32(card.scanCursor);
}

bool readCardSection(Game& game, BlobReader& r, std::string& error) {
    if (!r.expectLayout("card", kDeviceLayout, error)) return false;
    Memcard& card = game.memcard;
    card.init();
    if (!card.isOpen()) {
        error = cardNotOpen(card, "a state carrying card contents cannot be loaded");
        return false;
    }
    // The whole payload is checked before the card file is touched, and the card is then replaced whole:
    // written frame by frame as the payload decodes, a payload refused part way, or a write failing part
    // way, would leave the player's card overwritten or torn while the load reports a failure.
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
    // Written as the card file, an image that is not a card would have the next start refuse the player's
    // card, which is kept only beside it as "<card>.before-state".
    if (image[0] != 'M' || image[1] != 'C') {
        error = "the card section's card image does not start with \"MC\", so it is not a memory card image";
        return false;
    }
    const std::uint32_t descriptorCount = r.u32();
    if (!r.ok() || descriptorCount != Memcard::kDescriptors) {
        error = tallow::format("the card section declares {} descriptors; this build has 11", descriptorCount);
        return false;
    }
    std::array<Memcard::Descriptor, Memcard::kDescriptors> descriptors{};
    FieldReader f(r);
    for (std::size_t d = 0; d < descriptors.size(); ++d) {
        descriptorFields(f, descriptors[d]);
        if (!r.ok()) {
            error = "the card section's descriptor table did not decode";
            return false;
        }
        // Open names directory frames 1 to 15 only; a file of any other frame writes its bytes into the
        // card's header or directory frames (frame 0 into frames 1 to 64, a frame whose blocks wrap past
        // 2^32 into the header), destroying the player's saves.
        if (descriptors[d].inUse != 0 && (descriptors[d].block < 1 || descriptors[d].block > 15)) {
            error = tallow::format("the card section's descriptor {} names directory frame {}, outside 1..15", d,
                                   descriptors[d].block);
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
    pattern.back() = '\0';
    if (!card.replaceImage(image, error)) return false;
    card.descriptors = descriptors;
    card.restoreScanCursor(pattern.data(), cursor);
    return true;
}
} // namespace psx::state
