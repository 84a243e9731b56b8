#pragma once
// The runtime's face of the emulated GPU. The GPU core is one process-wide state machine; a GpuDevice owns
// one machine's worth of that state, a scanout surface and the GP0 record tap that turns the GP0 word
// stream into the frame record in progress. Several devices may exist; at most one is bound (its state
// lives in the core), the others keep theirs parked as a byte copy of the core, and one never bound has
// none yet: its first binding powers the core up. Every port access binds the device and drives the core,
// then tells the tap: a GP0 word with its origin and a probe of the core (a word that only queued where the
// tap expected it goes without a probe); a GP1 write, a GPUREAD or a GPUSTAT read as a device step (GP1
// resets as resets) with a probe.
//
// Game thread only: the binding and the core are process-wide and unsynchronised.
#include "psx/core/guest_memory.h"
#include "psx/frame/emulated_time.h"
#include "psx/gpu/gp0_record_tap.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

class Core;
struct GpuFrameDescriptor;

namespace psx::gpu {

// The displayed part of VRAM and the video mode, as GP1 last set them.
struct DisplayArea {
    std::uint32_t xStart = 0;
    std::uint32_t yStart = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t fieldHeight = 0;
    std::int32_t top = 0;
    bool colour24 = false;
    bool pal = false;
    bool enabled = false;
};

struct VramRect {
    std::int32_t x = 0, y = 0, width = 0, height = 0;
};

struct Rgb24Picture {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> pixels; // R, G, B per pixel, rows top-down
};

class GpuDevice {
public:
    // The core counters read before a port access.
    struct CensusMark {
        std::uint64_t executed = 0;
        std::uint64_t dropped = 0;
    };

    // A surface the core's scanout writes into: 1024 x 512 pixels and one width per line.
    struct Scanout {
        Scanout();
        ~Scanout();
        std::vector<std::uint32_t> pixels;
        std::vector<std::int32_t> lineWidths;
        std::unique_ptr<GpuFrameDescriptor> frame;
    };

    GpuDevice();
    ~GpuDevice();
    GpuDevice(const GpuDevice&) = delete;
    GpuDevice& operator=(const GpuDevice&) = delete;

    void bind();
    void advanceTo(psx::frame::CpuTicks ticks);
    void gp0(std::uint32_t word, const Gp0Origin& origin);
    // The words of one packet in order, as gp0 takes each: `origin` is the first word's, and each next word's
    // address is 4 further through main RAM (wrapping at its end); `places`, when given, holds one place per
    // word (null: none); the origin's own place is not read.
    void gp0Packet(std::span<const std::uint32_t> words, const Gp0Origin& origin,
                   const psx::cpu::NotedPlace* const* places);
    // The same with no places, in a body of its own: most walks track none.
    void gp0Packet(std::span<const std::uint32_t> words, const Gp0Origin& origin);
    void gp1(std::uint32_t word, psx::frame::CpuTicks now);
    // GPUREAD.
    std::uint32_t read();
    // GPUSTAT after advancing the core to `now`.
    std::uint32_t status(psx::frame::CpuTicks now);
    DeviceProbe probe(CensusMark mark) const;
    // The same probe with the draw registers read when the tap asks for them.
    DeviceProbe lazyProbe(CensusMark mark) const;
    void readRegisters(Gp0DrawRegisters& out) const;
    // Whether readRegisters would give exactly these.
    bool registersAre(const Gp0DrawRegisters& registers) const;
    RecordDrawState drawState() const;
    // Called with the current display field before every direct GP0 port write, every block DMA towards the
    // GPU and every table walk: the first one of a record is its draw-entry field.
    void noteDrawEntry(std::uint32_t displayField);
    void beginChain(std::uint32_t address);
    void endChain();
    void enterSlot(const std::optional<OtSlot>& slot, bool descending);
    void sealRecord(FrameRecord& out) { tap.seal(out); }
    bool hasUnsealedWork() const { return tap.hasPendingWork(); }
    void loadImage(VramRect rect, std::span<const std::uint16_t> pixels, std::uint32_t writer);
    std::span<std::uint16_t> vram();
    DisplayArea displayArea();
    std::pair<std::int32_t, std::int32_t> drawAreaOrigin();
    Rgb24Picture picture(VramRect rect, bool rgb24);
    std::vector<std::uint8_t> saveState();
    bool loadState(std::span<const std::uint8_t> blob, std::optional<std::uint64_t> clock);
    // Whether loadState would take the stream. Binds this device; the core's state (registers, caches, FIFO
    // and VRAM) is then put back by copy as it was before the check.
    bool acceptsState(std::span<const std::uint8_t> blob);
    std::optional<std::uint64_t> clockTicks() const {
        return clockSet ? std::optional<std::uint64_t>(clock) : std::nullopt;
    }
    CensusMark censusMark() const;
    // Sets the bound device's field-ended flag (what the core's end-of-field request does).
    static void noteFieldEnd();

    Gp0RecordTap& recordTap() { return tap; }
    bool isBound() const { return sBound == this; }
    static int liveDevices() { return sLive; }

private:
    void attachFrame();
    void grant();
    // Refills a probe in place: gp0 keeps one for its words instead of building a new one for each.
    void refreshProbe(DeviceProbe& probe, CensusMark mark) const;
    template <bool kOwnPlace>
    void gp0Word(std::uint32_t word, const Gp0Origin& origin, const psx::cpu::NotedPlace* place);
    template <bool kPlaced>
    void sendPacket(std::span<const std::uint32_t> words, Gp0Origin origin, const psx::cpu::NotedPlace* const* places);

    std::unique_ptr<Scanout> scanout;
    std::vector<std::uint8_t> parked;
    bool powered = false;
    bool clockSet = false;
    std::uint64_t clock = 0;
    bool fieldEnded = false;
    Gp0RecordTap tap;
    DeviceProbe wordProbe;
    // The core's registers as readRegisters gave them when the core's register-change count was heldChanges.
    mutable Gp0DrawRegisters held;
    mutable std::uint64_t heldChanges = ~std::uint64_t{0};

    static int sLive;
    static GpuDevice* sBound;
};

} // namespace psx::gpu
