#pragma once
// The emulated console of one booted title: the MIPS register file, 2 MiB of main RAM, the 1 KiB
// scratchpad, the COP0 bank, the DMA registers, the GPU, the pending-work word and the per-machine services
// guest execution needs. Everything else that belongs to the session rather than to the CPU (the BIOS
// emulation with I_STAT and I_MASK, the SIO0 port, the CD controller, the emulated clock) lives in the owning
// Game and is reached through the back-pointer `game`, which is null until the Game wires it; nothing that
// reaches the Game (the interrupt latch, I/O decoding, DMA) may run before that.
//
// Core has no base class and no virtual operations. It is large, lives by value inside Game and is never
// copied or moved. It belongs to the game thread.
#include "cpu/deferred_events.h"
#include "cpu/guest_call_census.h"
#include "cpu/guest_writer_latch.h"
#include "cpu/host_turn.h"
#include "cpu/image_identity.h"
#include "cpu/write_invalidation.h"
#include "psx/core/guest_memory.h"
#include "psx/cpu/emu/gte.h"
#include "psx/cpu/vertex_places.h"
#include "psx/platform/dma_irq.h"
#include "psx/platform/spin_detector.h"
#include "psx/present/announced_picture.h"
#include "psx/present/owner_ledger.h"
#include "psx/present/render_path.h"
#include "tallow/log.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

class Game;

namespace psx::debug {
class OtAttr;
class StoreWatch;
} // namespace psx::debug
namespace psx::game {
class GameRuntime;
}
namespace psx::gpu {
class GpuDevice;
class HostPackets;
class OtTables;
} // namespace psx::gpu
namespace psx::cpu {
class ExecutionControl;
class NativeDispatcher;
class RecompExecutor;
class SideEffectJournal;
} // namespace psx::cpu

// The guest register file: r0 to r31, then hi, lo and pc. Host code that must not disturb guest state
// copies these 140 bytes whole and restores them.
struct GuestRegisters {
    std::uint32_t r[32] = {};
    std::uint32_t hi = 0;
    std::uint32_t lo = 0;
    std::uint32_t pc = 0;
};
static_assert(sizeof(GuestRegisters) == 140);

namespace psx::cpu {
// Register numbers of the MIPS calling convention.
enum Gpr : std::uint32_t {
    kZero = 0,
    kAt = 1,
    kV0 = 2,
    kV1 = 3,
    kA0 = 4,
    kA1 = 5,
    kA2 = 6,
    kA3 = 7,
    kT0 = 8,
    kT1 = 9,
    kT2 = 10,
    kT3 = 11,
    kS0 = 16,
    kS1 = 17,
    kS2 = 18,
    kS3 = 19,
    kS4 = 20,
    kS5 = 21,
    kS6 = 22,
    kS7 = 23,
    kGp = 28,
    kSp = 29,
    kFp = 30,
    kRa = 31,
};
inline constexpr std::array<const char*, 32> kGprNames = {
    "zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7",
    "s0",   "s1", "s2", "s3", "s4", "s5", "s6", "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra"};
} // namespace psx::cpu

// An interrupt bit of I_STAT and I_MASK (bits 0 to 10). This system raises VBLANK, CD-ROM, the pad and
// memory-card port and the SPU; DMA completion marks the channel owed instead of raising bit 3.
using IrqBit = std::uint32_t;
inline constexpr IrqBit kIrqVblank = 0;
inline constexpr IrqBit kIrqCdrom = 2;
inline constexpr IrqBit kIrqPad = 7;
inline constexpr IrqBit kIrqSpu = 9;

class Core {
public:
    explicit Core(psx::game::GameRuntime& runtime);
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // --- Interrupts -----------------------------------------------------------------------------------
    // Brings the interrupt sources up to date (SIO0, the CD controller's pending flag) and returns I_STAT.
    std::uint32_t irqStatLatch();
    // Sets the bit in I_STAT and the interrupt-pending bit of the pending-work word, masked or not.
    void raiseInterrupt(IrqBit bit);
    // After the latch: I_STAT AND I_MASK.
    std::uint32_t irqPendingEnabled();
    // After the latch: whether that bit is pending and enabled.
    bool irqPendingEnabled(IrqBit bit);

    // --- Pending-work word --------------------------------------------------------------------------
    // Bit 0 (interrupt pending) is changed with plain operations on the game thread; bits 1 (host turn
    // due) and 2 (deferred kernel events) only with the atomic ones.
    std::uint32_t pendingWorkWord() const { return pendingWork; }
    void setPendingInterrupt() { pendingWork |= psx::cpu::kPendingInterrupt; }
    void clearPendingInterrupt() { pendingWork &= ~psx::cpu::kPendingInterrupt; }
    std::uint32_t atomicOrPendingWork(std::uint32_t bits) {
        return std::atomic_ref<std::uint32_t>(pendingWork).fetch_or(bits);
    }
    std::uint32_t atomicAndPendingWork(std::uint32_t bits) {
        return std::atomic_ref<std::uint32_t>(pendingWork).fetch_and(bits);
    }

    // --- Guest memory (guest_memory.cpp) ----------------------------------------------------------
    // Host address of a span wholly in RAM (after the mirror fold) or wholly in the scratchpad; null
    // otherwise. No alignment check.
    std::uint8_t* host_ptr(GuestSpan span);
    const std::uint8_t* host_ptr(GuestSpan span) const;
    // RAM offsets [offset, offset + length) of a non-empty span that host_ptr maps into main RAM.
    std::optional<GuestAddressRange> mappedMainRamRange(std::uint32_t address, std::uint32_t length) const;

    std::uint8_t mem_r8(std::uint32_t address);
    std::uint16_t mem_r16(std::uint32_t address);
    std::uint32_t mem_r32(std::uint32_t address);
    std::uint32_t deviceRead(std::uint32_t address, std::uint32_t width);
    void deviceWrite(std::uint32_t address, std::uint32_t value, std::uint32_t width);

    // Notifying stores: translated code over the written bytes is invalidated under `source`.
    void mem_w8(std::uint32_t address, std::uint8_t value, psx::cpu::ExecutableWriteSource source);
    void mem_w16(std::uint32_t address, std::uint16_t value, psx::cpu::ExecutableWriteSource source);
    void mem_w32(std::uint32_t address, std::uint32_t value, psx::cpu::ExecutableWriteSource source);
    // A byte or halfword store the guest CPU makes from a register: memory takes the register's low byte or
    // halfword, a device register the whole register, since the CPU drives all 32 data lines whatever the
    // store's width.
    void cpu_w8(std::uint32_t address, std::uint32_t registerValue);
    void cpu_w16(std::uint32_t address, std::uint32_t registerValue);
    // The same stores without invalidation, for paths that invalidate a whole range once afterwards.
    void mem_w8_unnotified(std::uint32_t address, std::uint8_t value);
    void mem_w16_unnotified(std::uint32_t address, std::uint16_t value);
    void mem_w32_unnotified(std::uint32_t address, std::uint32_t value);
    // A block store.
    void mem_write(std::uint32_t address, std::span<const std::uint8_t> bytes,
                   psx::cpu::ExecutableWriteSource source);
    void readBytes(std::uint32_t address, std::span<std::uint8_t> out);
    // Copies a NUL-terminated guest string into buffer[0..size), always terminated when size is at least
    // 1; a zero size writes nothing.
    void readCString(std::uint32_t address, char* buffer, std::size_t size);
    // Marks a span as kept by the current rollback run. Aborts for a span outside RAM and scratchpad.
    void keepStores(GuestSpan span);
    // The bookkeeping of one store; false means the store will be rolled back, so it is not booked and a
    // notifying store leaves the code over it valid (paths that invalidate a whole range afterwards do not
    // ask).
    bool bookStore(std::uint8_t* host, GuestSpan span);

    // --- I/O decoding and DMA (mem.cpp) ---------------------------------------------------------------
    std::uint32_t io_read(std::uint32_t address, std::uint32_t width);
    void io_write(std::uint32_t address, std::uint32_t value, std::uint32_t width);
    // Logs the general registers that point at readable strings (for the unmapped-RAM fault).
    void dumpStringishRegs();
    // Advances the MDEC transfers as far as the MDEC accepts or produces words.
    void mdec_dma_pump();

    // --- Owned services -------------------------------------------------------------------------------
    psx::cpu::ExecutionControl& executionControl() { return *executionControl_; }
    const psx::cpu::ExecutionControl& executionControl() const { return *executionControl_; }
    psx::cpu::ImageCatalog& imageCatalog() { return *catalog_; }
    const psx::cpu::ImageCatalog& imageCatalog() const { return *catalog_; }
    psx::cpu::RecompExecutor& recompExecutor() { return *executor_; }
    const psx::cpu::RecompExecutor& recompExecutor() const { return *executor_; }
    psx::cpu::NativeDispatcher& nativeDispatcher() { return *dispatcher_; }
    const psx::cpu::NativeDispatcher& nativeDispatcher() const { return *dispatcher_; }
    psx::gpu::GpuDevice& gpuDevice() { return *gpu_; }
    psx::gpu::HostPackets& hostPackets() { return *hostPackets_; }
    const psx::gpu::HostPackets& hostPackets() const { return *hostPackets_; }
    psx::gpu::OtTables& otTables() { return *otTables_; }
    // The developer tools' store watch; the store paths offer it each store while it is armed, a block
    // store byte by byte.
    psx::debug::StoreWatch& storeWatch() { return *storeWatch_; }
    const psx::debug::StoreWatch& storeWatch() const { return *storeWatch_; }
    // Ordering-table attribution: bookStore hands it each store it books while the "otattr" channel is on or
    // a watch slot exists, the GTE each perspective transform while the channel is on.
    psx::debug::OtAttr& otAttr() { return *otAttr_; }
    const psx::debug::OtAttr& otAttr() const { return *otAttr_; }
    tallow::Channel otAttrChannel{"otattr"};

    // Where writes report changed guest bytes: the recompiler executor, which the machine installs when it
    // is built and takes away when its destruction begins. Tests may put a recorder in front of it.
    void setCodeInvalidation(psx::cpu::CodeInvalidation* sink) { codeInvalidation_ = sink; }
    psx::cpu::CodeInvalidation* codeInvalidation() const { return codeInvalidation_; }

    // --- Kernel events from devices ---------------------------------------------------------------------
    // Delivers a kernel event through the BIOS emulation; while translated guest code is on the host stack
    // (a device reached from a guest load or store) the event is queued and delivered at the next block
    // boundary instead, so that no guest handler starts inside a memory callback. An event that finds the
    // queue full is lost, with an error line.
    void deliverKernelEvent(std::uint32_t eventClass, std::uint32_t specMask);
    // Delivers the queued events (the executor's pending-work service).
    void deliverDeferredKernelEvents();

    // --- State, in declaration order ------------------------------------------------------------------
    // The register file, RAM and scratchpad lie back to back in this order.
    GuestRegisters regs;
    std::uint8_t ram[kRamSize];
    std::uint8_t scratch[kScratchSize];

    Game* game = nullptr;
    psx::game::GameRuntime& runtime;

    // How fields reach the screen; set by the Game's wiring from the configuration.
    psx::present::RenderPath renderPath = psx::present::RenderPath::record;
    // The picture the display builds last announced (aspect, native and render width).
    psx::picture::AnnouncedPicture announcedPicture;

    // The guest entries host dispatch is running, innermost last.
    psx::cpu::GuestCallAttribution guestCallAttribution;
    psx::cpu::GuestCallCensus guestCallCensus;
    // The guest functions dispatchGuest ran most recently.
    psx::cpu::GuestDispatchRing guestDispatchRing;

    psx::dma::DmaRegisters dma;

    // The guest calls block entries tell of; names the guest function that is running.
    psx::cpu::GuestWriterLatch guestWriterLatch;
    psx::cpu::DispatchEpoch dispatchEpoch;

    // The last writer of every word of RAM; every booked store goes through it.
    psx::present::OwnerLedger ownerLedger{*this};
    // The last ordering table submitted by DMA channel 2 (address & 0x1FFFFC).
    std::uint32_t lastOrderingTable = 0;

    // Installed while the override differential's shadow run or the guest redraw's discarded run goes on;
    // null otherwise.
    psx::cpu::SideEffectJournal* sideEffectJournal = nullptr;
    // Guest address of the native override or host service that is running; 0 when none.
    std::uint32_t activeHostEntry = 0;

    psx::WriteRollback writeRollback;
    // Where the GTE's screen words went, journaled into writeRollback; bookStore forgets the places of
    // overwritten words and keepStores keeps those of kept spans.
    psx::cpu::VertexPlaces vertexPlaces{writeRollback};

    // Bit 0: interrupt pending; bit 1: host turn due; bit 2: kernel events deferred out of translated code.
    // Saved and restored whole with the CPU state.
    std::uint32_t pendingWork = 0;
    psx::cpu::DeferredKernelEvents deferredKernelEvents;

    psx::cpu::HostTurnClock hostTurnClock;
    psx::platform::SpinDetectorState spinDetector;

    std::uint32_t cop0[16] = {};

    // This machine's geometry coprocessor.
    psx::cpu::Gte gte{*this};

private:
    std::unique_ptr<psx::gpu::GpuDevice> gpu_;
    std::unique_ptr<psx::gpu::HostPackets> hostPackets_;
    std::unique_ptr<psx::gpu::OtTables> otTables_;
    std::unique_ptr<psx::cpu::ExecutionControl> executionControl_;
    std::unique_ptr<psx::cpu::ImageCatalog> catalog_;
    std::unique_ptr<psx::cpu::RecompExecutor> executor_;
    std::unique_ptr<psx::cpu::NativeDispatcher> dispatcher_;
    std::unique_ptr<psx::debug::StoreWatch> storeWatch_;
    std::unique_ptr<psx::debug::OtAttr> otAttr_;
    psx::cpu::CodeInvalidation* codeInvalidation_ = nullptr;

public:
    // MDEC pump diagnostics: the wedge was reported for the current start; the last deferral note.
    bool mdecWedgeReported = false;
    std::uint32_t mdecLastDeferral = 0;

    // The CD-ROM and SPU transfers move their words through this one buffer, a chunk at a time; the MDEC
    // input batches its words in a small buffer of its own.
    std::array<std::uint32_t, psx::dma::kTransferBufferWords> dmaBuffer{};

    tallow::Channel spuDmaChannel{"spudma"};

private:
    // `deviceValue`: what a device register receives (the value itself, or the CPU's whole source register).
    template <typename T, bool Notify>
    void writeGuestMemory(std::uint32_t address, T value, psx::cpu::ExecutableWriteSource source,
                          std::uint32_t deviceValue);
    template <typename T>
    T readGuestMemory(std::uint32_t address);

    void dmaChannelStart(psx::dma::DmaChannel channel);
    void dmaComplete(psx::dma::DmaChannel channel);
    void dmaGpu();
    void dmaCdrom();
    void dmaSpu();
    void dmaOtc();
    void mdecStart(psx::dma::DmaChannel channel);
    bool mdecTransferPending() const;
    std::uint32_t ioDmaRead(std::uint32_t physical, std::uint32_t width, bool& handled);
    bool ioDmaWrite(std::uint32_t physical, std::uint32_t value, std::uint32_t width);
};
