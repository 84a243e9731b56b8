/*
 * Keeps the SPU core's clock in step with the emulated CPU and carries register, DMA and interrupt
 * traffic between the two. beginField opens a field at a CPU tick, register and DMA accesses first
 * call catchUp to render as far as the current tick, and finishField renders what is left and
 * carries any excess into the next field. renderedClocks ties these together: it counts the clocks
 * already given to the core for the field. The free functions work on the bound device; with none
 * bound, reads, writes and DMA go straight to the core without catching up.
 */
#include "psx/audio/spu.h"

#include "psx/audio/sound_pump.h"
#include "psx/config/diagnostic_config.h"
#include "psx/core/core.h"
#include "psx/debug/host_backtrace.h"
#include "psx/game/game.h"
#include "psx/platform/blob_codec.h"
#include "tallow/log.h"

#include <algorithm>
#include <limits>
#include <span>
#include <string>

namespace {

const tallow::Channel kSpuChannel("spu");
// Keeps the low ten bits of a bus address, so 0x1F801D88 becomes offset 0x188.
constexpr std::uint32_t kOffsetMask = 0x3FF;
constexpr std::uint32_t kKeyOnLow = 0x188;
constexpr std::uint32_t kKeyOffHigh = 0x18E;
constexpr std::int32_t kClocksPerStep = 768;
constexpr int kTraceFrames = 32;

// The most CPU clocks the sound pump gives a field at `rate`: its whole share plus one carried from the
// remainders.
constexpr std::int32_t mostFieldClocks(psx::frame::DisplayFieldRate rate) {
    // Ceiling division: adding numerator - 1 first rounds any remainder up, as 10 clocks over 3
    // fields gives 4. The product is widened to 64 bits before it is formed.
    return static_cast<std::int32_t>(
        (std::uint64_t{rate.denominator} * SpuFieldCadence::kCpuClockHz + rate.numerator - 1) /
        rate.numerator);
}
// The longest field the pump opens: a PAL field.
constexpr std::int32_t kLongestField =
    std::max(mostFieldClocks(psx::frame::kPalFieldRate), mostFieldClocks(psx::frame::kNtscFieldRate));
// loadField refuses saved fields longer than this, so a change to a rate or the clock stops the
// build here instead of quietly moving that limit.
static_assert(kLongestField == 680824);

// A loaded field run may hold a rendered count up to the largest i32, and a catch-up may owe up to two field
// lengths: summed or narrowed as they are, they would overflow the core's 32-bit clock arguments and the
// rendered count (undefined behaviour, or a wrapped count that stops the core).
std::int32_t saturate(std::int64_t v) {
    // Negative values become 0 as well, so the result can serve as a clock count without a further
    // check.
    return static_cast<std::int32_t>(
        std::clamp<std::int64_t>(v, 0, std::numeric_limits<std::int32_t>::max()));
}

} // namespace

SpuDevice::SpuDevice() {
    if (const std::optional<std::uint32_t> offset = psx::config::spu_write_backtrace()) {
        tracedOffset = *offset;
        tracing = true;
    }
}

void SpuDevice::bind(Core& owner) {
    core = &owner;
    bindBlock();
}

void SpuDevice::unbind() {
    unbindBlock();
}

// Every clock the core is given passes through here or forceStep, which keeps renderedClocks equal
// to what the core has consumed. SPU_UpdateFromCDC answers the clocks left until its next sample
// step.
void SpuDevice::runClocks(std::int32_t clocks) {
    if (clocks <= 0) return;
    const std::int32_t before = clocksToNextStep;
    clocksToNextStep = SPU_UpdateFromCDC(clocks);
    renderedClocks = saturate(std::int64_t{renderedClocks} + clocks);
    // The key latches cover writes since the last sample step. With 300 clocks to go, a run of 299
    // keeps them and a run of 300 reaches the step and clears them.
    if (clocks >= before) keyLatches.fill(0);
}

// Runs the core exactly to its next sample step, ahead of CPU time if need be. The clocks are
// still counted, so the following catchUp calls run nothing until the CPU has passed that point.
void SpuDevice::forceStep() {
    // Zero or less means no usable wait is known, as before the core has first answered, so a
    // whole step is run.
    const std::int32_t step = clocksToNextStep > 0 ? clocksToNextStep : kClocksPerStep;
    clocksToNextStep = SPU_UpdateFromCDC(step);
    renderedClocks = saturate(std::int64_t{renderedClocks} + step);
    keyLatches.fill(0);
}

// Renders up to the present CPU tick. With fieldStart 1,000,000, now 1,010,000 and 9,232 clocks
// rendered, the target is 10,000 and 768 clocks are run. Between finishField and beginField no
// field is open and nothing is run.
void SpuDevice::catchUp() {
    if (!fieldOpen || core == nullptr || core->game == nullptr) return;
    const std::uint64_t now = core->game->timing.emulatedCpuTicks();
    std::int64_t target = 0;
    // The ticks are unsigned, so a clock still short of the field's start must be caught before
    // subtracting; the target then stays 0.
    if (now > fieldStart) {
        const std::uint64_t elapsed = now - fieldStart;
        // At most two field lengths are owed, however far the CPU clock has moved. The comparison
        // is made unsigned only once the limit is known not to be negative.
        const std::int64_t limit = 2 * std::int64_t{fieldClocks};
        const bool capped = limit < 0 || elapsed > static_cast<std::uint64_t>(limit);
        target = capped ? limit : static_cast<std::int64_t>(elapsed);
    }
    const std::int64_t delta = target - renderedClocks;
    if (delta > 0) runClocks(saturate(delta));
}

void SpuDevice::finishField(std::int32_t clocks) {
    const std::int64_t delta = std::int64_t{clocks} - renderedClocks;
    if (delta > 0) runClocks(saturate(delta));
    // Rendering may already be past the field's end, through a forced step or a late catchUp. With
    // 565,000 rendered in a field of 564,480, the next field starts with 520 already counted, so
    // no clock is rendered twice.
    const std::int64_t carry = std::int64_t{renderedClocks} - clocks;
    renderedClocks = carry > 0 ? saturate(carry) : 0;
    fieldOpen = false;
}

void SpuDevice::beginField(std::uint64_t startTick, std::int32_t clocks) {
    // The previous length is added sign-extended: modulo 2^64 that is the signed sum.
    const std::uint64_t expected =
        fieldSeen ? fieldStart + static_cast<std::uint64_t>(std::int64_t{fieldClocks}) : startTick;
    // Fields are laid end to end: the expected start is the previous start plus its length. If
    // that was 1,000,000 plus 564,480 and startTick is 1,564,600, the gap of 120 is within a field
    // and 1,564,480 is kept, so small differences do not shift the timeline. A gap longer than the
    // new field takes startTick instead.
    const std::uint64_t gap = startTick > expected ? startTick - expected : expected - startTick;
    const bool farOff = clocks < 0 || gap > static_cast<std::uint64_t>(clocks);
    fieldStart = farOff ? startTick : expected;
    fieldOpen = true;
    fieldSeen = true;
    fieldClocks = clocks;
}

// Runs only while the spu channel is enabled, so its counters and transferAddress cover just the
// writes made in that time.
void SpuDevice::trace(std::uint32_t offset, std::uint16_t v) {
    registerWrites += 1;
    if (offset == 0x1A8) dataPortWrites += 1;
    if (offset < 0x180) voiceRegisterWrites += 1;
    if (offset == 0x18C || offset == 0x18E) keyOffWrites += 1;
    if (offset == 0x180 || offset == 0x182) mainVolumeWrites += 1;
    if (offset == 0x1B0 || offset == 0x1B2) cdVolumeWrites += 1;
    const std::int64_t n = registerWrites;
    if (offset < 0x180) {
        // Each voice has 16 bytes of registers: offset 0x034 is voice 3, register 4, its pitch.
        const std::uint32_t voice = offset >> 4;
        switch (offset & 0xF) {
        case 0x4:
            tallow::debug(kSpuChannel, "[spudbg] V{:02} pitch={:04X}", voice, v);
            break;
        case 0x6:
            tallow::debug(kSpuChannel, "[spudbg] V{:02} start={:04X}", voice, v);
            break;
        case 0x8:
        case 0xA:
            tallow::debug(kSpuChannel, "[spudbg] V{:02} adsr{}={:04X}", voice, (offset & 0xF) == 0x8 ? 1 : 2, v);
            break;
        default:
            break;
        }
    } else if (offset == 0x188 || offset == 0x18A) {
        tallow::debug(kSpuChannel, "[spudbg] KON off={:03X} val={:04X} (writes={}) field+{}", offset, v, n,
                      renderedClocks);
    } else if (offset == 0x18C || offset == 0x18E) {
        tallow::debug(kSpuChannel, "[spudbg] KOFF off={:03X} val={:04X} (writes={}) field+{}", offset, v, n,
                      renderedClocks);
    } else if (offset == 0x184 || offset == 0x186 || offset == 0x198 || offset == 0x19A || offset == 0x1A2 ||
               (offset >= 0x1C0 && offset <= 0x1FF)) {
        tallow::debug(kSpuChannel, "[spudbg] REVERB off={:03X} val={:04X} (writes={})", offset, v, n);
    } else if (offset == 0x1AA) {
        tallow::debug(kSpuChannel, "[spudbg] SPUCNT={:04X} enable={} cdaudio={} reverb={} xfermode={} (writes={})", v,
                      (v >> 15) & 1, v & 1, (v >> 7) & 1, (v >> 4) & 3, n);
    } else if (offset == 0x1B0 || offset == 0x1B2) {
        tallow::debug(kSpuChannel, "[spudbg] CDVOL off={:03X} val={:04X} (writes={})", offset, v, n);
    } else if (offset == 0x1A8) {
        // Logs the 1st, 1001st, 2001st write and so on, since sample uploads through this port
        // would flood the log.
        if (dataPortWrites % 1000 == 1)
            tallow::debug(kSpuChannel, "[spudbg] SPU DATA-port write #{} (val={:04X})", dataPortWrites, v);
    } else if (offset == 0x1A6) {
        // The register counts in units of 8 bytes: 0x0200 is address 0x01000.
        transferAddress = std::uint32_t{v} * 8;
        tallow::debug(kSpuChannel, "[spudbg] SPU xfer ADDR=0x{:05X}", transferAddress);
    }
    if (n % 20000 == 0)
        tallow::debug(kSpuChannel, "[spudbg] SUMMARY writes={} voice={} koff={} mainvol={} cdvol={}", n,
                      voiceRegisterWrites, keyOffWrites, mainVolumeWrites, cdVolumeWrites);
}

// The order matters. catchUp renders the time before the write with the old register values, a key
// conflict then forces a step, and only after that does the new value reach the core.
void SpuDevice::writeRegister(std::uint32_t address, std::uint16_t v) {
    catchUp();
    const std::uint32_t offset = address & kOffsetMask;
    if (kSpuChannel.enabled()) trace(offset, v);
    if (tracing && offset == tracedOffset) {
        void* frames[kTraceFrames];
        const int count = zentrix::host::captureBacktrace(frames, kTraceFrames);
        tallow::info("spubt", "off={:03X} val={:04X}", offset, v);
        // The first captured frame is left out, so at least two are needed for anything to print.
        if (count > 1)
            zentrix::host::emitBacktrace(tallow::Level::info, "spubt",
                                         std::span(frames).first(static_cast<std::size_t>(count)).subspan(1));
        tallow::info("spubt", "----");
    }
    // The latches hold the bits written to the four key registers since the last sample step:
    // index 0 and 1 for key-on low and high, 2 and 3 for key-off low and high.
    if (offset >= kKeyOnLow && offset <= kKeyOffHigh && (offset & 1) == 0) {
        const std::uint32_t j = (offset - kKeyOnLow) / 2;
        // Two cases need a step between writes: a second write to a register already holding bits,
        // and a key-off for a voice keyed on since the last step. Key-on 0x0001 to 0x188, then
        // key-off 0x0001 to 0x18C, gives j = 2 and meets latch 0, so the core steps once with the
        // voice keyed on. Key-off followed by key-on does not conflict.
        const bool conflict = keyLatches[j] != 0 || (j >= 2 && (v & keyLatches[j - 2]) != 0);
        if (conflict) forceStep();
        // After a forced step the latches are all 0, so this records v alone as the first write of
        // the new step.
        keyLatches[j] = static_cast<std::uint16_t>(keyLatches[j] | v);
    }
    SPU_Write(0, offset, v);
}

// The field order and widths are the save format; loadField must read them in the same order.
// Trace counters and the interrupt line are not part of it.
void SpuDevice::saveField(psx::platform::BlobWriter& out) const {
    for (const std::uint16_t latch : keyLatches)
        out.u16(latch);
    out.boolean(fieldOpen);
    out.boolean(fieldSeen);
    out.u64(fieldStart);
    out.i32(fieldClocks);
    out.i32(renderedClocks);
    out.i32(clocksToNextStep);
}

// The record is decoded whole before any field is set, so a refused one leaves the device as it was.
bool SpuDevice::loadField(psx::platform::BlobReader& in, std::string& error) {
    std::array<std::uint16_t, 4> latches{};
    for (std::uint16_t& latch : latches)
        latch = in.u16();
    const bool open = in.u8() != 0;
    const bool seen = in.u8() != 0;
    const std::uint64_t start = in.u64();
    const auto field = static_cast<std::int32_t>(in.u32());
    const auto rendered = static_cast<std::int32_t>(in.u32());
    const auto toNext = static_cast<std::int32_t>(in.u32());
    // The lengths are read as unsigned and cast back, so a value with its top bit set shows up as
    // negative and is refused here.
    if (!in.ok() || field < 0 || rendered < 0) {
        error = "emu.spu section: the SPU's field run does not decode";
        return false;
    }
    // A longer field, or a longer wait for the next sample step, than the pump and the core give: the
    // catch-up to a field's start far behind, or the next forced step, could run millions of sample steps in
    // one call, and the rendered count would stay ahead of the fields, with no sound and no interrupt 9, for
    // about a minute.
    if (field > kLongestField) {
        error = "emu.spu section: the SPU's field run carries fieldClocks " + std::to_string(field) +
                ", above " + std::to_string(kLongestField);
        return false;
    }
    // Zero and negative waits are let through, since forceStep replaces them with a whole step.
    if (toNext > kClocksPerStep) {
        error = "emu.spu section: the SPU's field run carries clocksToNextStep " + std::to_string(toNext) +
                ", above " + std::to_string(kClocksPerStep);
        return false;
    }
    keyLatches = latches;
    fieldOpen = open;
    fieldSeen = seen;
    fieldStart = start;
    fieldClocks = field;
    renderedClocks = rendered;
    clocksToNextStep = toNext;
    return true;
}

namespace psx::audio::spu {

// Catching up first lets the core answer with its state at the present tick, not at the last
// access.
std::uint32_t read(std::uint32_t address) {
    if (SpuDevice* device = SpuDevice::bound()) device->catchUp();
    return SPU_Read(0, address & kOffsetMask);
}

void write(std::uint32_t address, std::uint32_t value) {
    // The registers are 16 bits wide, so the upper half of the value is dropped.
    const auto v = static_cast<std::uint16_t>(value);
    if (SpuDevice* device = SpuDevice::bound()) {
        device->writeRegister(address, v);
        return;
    }
    SPU_Write(0, address & kOffsetMask, v);
}

void dmaWrite(const std::uint32_t* words, int count) {
    if (SpuDevice* device = SpuDevice::bound()) {
        // One catch-up serves the whole block: the words then go in back to back with no clocks
        // between them.
        device->catchUp();
        if (kSpuChannel.enabled()) {
            device->dmaWriteCalls += 1;
            device->dmaWordsWritten += count;
            tallow::debug(kSpuChannel, "[spudbg] SPU-RAM DMA write: {} words (call {}, total {} words)", count,
                          device->dmaWriteCalls, device->dmaWordsWritten);
        }
    }
    for (int i = 0; i < count; ++i)
        SPU_WriteDMA(words[i]);
}

// The caller's buffer must hold count words. The answer is count itself, not a measure of what the
// core had.
int dmaRead(std::uint32_t* words, int count) {
    if (SpuDevice* device = SpuDevice::bound()) device->catchUp();
    for (int i = 0; i < count; ++i)
        words[i] = SPU_ReadDMA();
    return count;
}

void init() {
    SPU_Init();
    SPU_Power();
}

void finishField(int clocks) {
    if (SpuDevice* device = SpuDevice::bound()) device->finishField(clocks);
}

void beginField(std::uint64_t startTick, int clocks) {
    if (SpuDevice* device = SpuDevice::bound()) device->beginField(startTick, clocks);
}

int render(std::int16_t* frames, int maximum) {
    return SPU_Render(frames, maximum);
}

// Turns the core's line level into an interrupt on its rising edge. Repeated calls with the line
// high raise nothing more until it has gone low, so irqLineWord must be updated on both levels.
void raiseIrq(Core& core, bool level) {
    if (core.game == nullptr) return;
    SpuDevice& device = core.game->spu;
    const bool was = (device.irqLineWord & (1u << kIrqSpu)) != 0;
    if (level)
        device.irqLineWord |= 1u << kIrqSpu;
    else
        device.irqLineWord &= ~(1u << kIrqSpu);
    if (level && !was) core.raiseInterrupt(kIrqSpu);
}

} // namespace psx::audio::spu

// The core's callback carries no device, so the bound one is used. Other sources are ignored, and
// so is a call before bind has given the device its Core.
extern "C" void IRQ_Assert(int source, bool level) {
    if (source != kIrqSpu) return;
    SpuDevice* device = SpuDevice::bound();
    if (device == nullptr || device->core == nullptr) return;
    psx::audio::spu::raiseIrq(*device->core, level);
}
