// The callbacks translated code calls: guest loads and stores of the map entries that carry operations
// (main RAM, the BIOS, the scratchpad, the I/O window and the open-bus ranges), the placed-store note, the
// two GTE notifications, the block-boundary hook and the fallback admission. They run inside a recompiler
// segment, with generated code below them on the host stack: nothing here runs guest code or a host
// service, and an exception thrown by host code they reach is held and rethrown by the executor once the
// segment has returned.
#include "cpu/guest_writer_latch.h"
#include "cpu/native_dispatch.h"
#include "cpu/recomp_executor_impl.h"
#include "psx/core/core.h"
#include "psx/debug/store_watch.h"
#include "psx/game/game.h"
#include "psx/hle/hle.h"
#include "tallow/log.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace psx::cpu::executor_callbacks {

namespace {

using Impl = RecompExecutor::Impl;

// Opcodes (bits 26 to 31) the place tracking looks at.
constexpr std::uint32_t kOpCop2 = 0x12;
constexpr std::uint32_t kOpUnalignedLoad = 0x1B;
constexpr std::uint32_t kOpLb = 0x20;
constexpr std::uint32_t kOpLh = 0x21;
constexpr std::uint32_t kOpLwl = 0x22;
constexpr std::uint32_t kOpLw = 0x23;
constexpr std::uint32_t kOpLbu = 0x24;
constexpr std::uint32_t kOpLhu = 0x25;
constexpr std::uint32_t kOpLwr = 0x26;
constexpr std::uint32_t kOpSw = 0x2B;
constexpr std::uint32_t kOpSwc2 = 0x3A;

constexpr std::uint32_t rtOf(std::uint32_t instruction) {
    return (instruction >> 16) & 31;
}

[[noreturn]] void outsideRun() {
    tallow::error("executor", "Recomp callback reached outside recomp_execute");
    std::abort();
}

NotedPlace placeOf(const psx::gte::ProjectedVertex& vertex, std::uint32_t owner) {
    return NotedPlace{vertex.x, vertex.y, vertex.depth, vertex.w, vertex.tag, owner, {}};
}

// Keeps the device clock level with the guest: an I/O access sees the emulated time of the instruction that
// makes it, not the time at which the segment began.
void commitDeviceClock(Impl& impl, std::uint32_t address) {
    ++impl.counters.memoryCallbacks;
    if (address - Impl::kIoBase >= Impl::kIoSize) return;
    Core& core = impl.core;
    if (core.game == nullptr) return;
    if (core.sideEffectJournal != nullptr && core.sideEffectJournal->withholdsGuestTime()) return;
    const recomp_execution_stats* stats = recomp_get_execution_stats(impl.state);
    const std::uint32_t n =
        impl.ledger.commitThrough(stats->compiled_instructions + stats->fallback_instructions);
    if (n == 0) return;
    ++impl.counters.deviceClockCommits;
    impl.counters.deviceClockCommitInstructions += n;
    core.game->timing.advanceGuestInstructionTicks(n);
}

// An armed store watch reports a store with the guest's pc and its general registers (ra and sp, or all of
// them). While translated code runs they live in the recompiler's state, which has them as the store saw
// them for a store that came through C: the machine's copies take them before the store reaches the watch
// (the segment's end overwrites them with the same registers anyway).
void showStoreToWatch(Impl& impl) {
    Core& core = impl.core;
    if (!core.storeWatch().armed()) return;
    const recomp_registers* r = recomp_get_registers(impl.state);
    core.regs.pc = recomp_access_pc(impl.state);
    std::memcpy(core.regs.r, r->gpr, sizeof core.regs.r);
    core.regs.r[0] = 0;
}

// Host code reached from translated code may change what the inline accesses' gates depend on, and what
// the block-boundary hook would answer (pending work above all): when a memory callback returns, the gates
// are looked at again and no block entry is repeatable until the hook has seen one.
// Except after a load or store of RAM or the scratchpad: it does what the inline access does and besides
// only tracks places, journals, books the owner, invalidates and feeds the store watch and the attribution,
// nothing the hook reads. So it keeps the marked entries and the gates when it left the pending work, the
// dispatcher's address classes, the image catalog and the translated code as they were, the gates stand
// and no exception is held: with places tracked, every load the watch names comes through here (its
// stores go on inline after placedStore), so a loop would otherwise reach the hook at every pass. An I/O
// access (device, clock) is always looked at again.
class GateRefresh {
public:
    GateRefresh(Impl& impl, std::uint32_t address)
        : impl_(impl), memory_(isMainRamAddress(address) || address - kScratchBase < kScratchSize),
          pending_(impl.core.pendingWorkWord()), epoch_(impl.core.dispatchEpoch.value()),
          revision_(impl.core.imageCatalog().revision()), codeHits_(codeHits(impl)) {
        impl.applyDrops();
    }
    ~GateRefresh() {
        // The access may have noted, carried or dropped a place: the watched gates look at the places anew.
        impl_.syncWatch();
        const Core& core = impl_.core;
        if (memory_ && !impl_.contained && core.pendingWorkWord() == pending_ &&
            core.dispatchEpoch.value() == epoch_ && core.imageCatalog().revision() == revision_ &&
            codeHits(impl_) == codeHits_ && impl_.gatesStand())
            return;
        impl_.forgetRepeatableEntries();
        impl_.refreshInlineGatesAfterCallback();
    }
    GateRefresh(const GateRefresh&) = delete;
    GateRefresh& operator=(const GateRefresh&) = delete;

private:
    // Invalidations that met translated code.
    static std::uint64_t codeHits(const Impl& impl) {
        const recomp_execution_stats* s = recomp_get_execution_stats(impl.state);
        return s->invalidations - s->invalidations_without_code;
    }

    Impl& impl_;
    bool memory_;
    std::uint32_t pending_;
    std::uint64_t epoch_, revision_, codeHits_;
};

} // namespace

// --- Place tracking ---------------------------------------------------------------------------------------

namespace {

// What a store of `value` from register rt (SW) or screen register rt (SWC2) does to the places: the
// word of `slot` gets the screen register's place, or the place the general register carries when it
// stores the carried word (moved by the open face when the register was loaded with a place of the face's
// function). A register that stores another word keeps its carry: it may hold the carried word again by
// its next store.
void storedPlaceAt(Core& core, bool swc2, std::uint32_t rt, std::uint32_t slot, std::uint32_t value) {
    VertexPlaces& places = core.vertexPlaces;
    if (!places.tracking()) return;
    if (swc2) {
        if (rt < 12 || rt > 15) return;
        // SXYP reads as SXY2, so its store carries SXY2's place.
        const psx::gte::ProjectedVertex vertex = core.gte.projected(std::min(rt, 14u) - 12);
        if (vertex.word == value)
            places.noteSlot(slot, value, placeOf(vertex, core.guestWriterLatch.currentFunction()));
        return;
    }
    if (!places.carries(rt) || places.carried(rt).value != value) return;
    const NotedPlace& carried = places.carried(rt).place;
    const std::uint32_t face = places.openFace().entry;
    const bool loaded = ((places.loadedMask() >> rt) & 1) != 0;
    places.noteSlot(slot, value, loaded && face != 0 && carried.owner == face ? places.inFace(carried) : carried);
}

} // namespace

void storedPlace(Core& core, std::uint32_t instruction, std::uint32_t address, std::uint32_t value) {
    const std::uint32_t opcode = instruction >> 26;
    if (opcode != kOpSw && opcode != kOpSwc2) return;
    storedPlaceAt(core, opcode == kOpSwc2, rtOf(instruction), VertexPlaces::slotOf(address), value);
}

void loadedPlace(Core& core, std::uint32_t instruction, std::uint32_t address, std::uint32_t value) {
    VertexPlaces& places = core.vertexPlaces;
    if (!places.tracking()) return;
    const std::uint32_t opcode = instruction >> 26;
    const std::uint32_t rt = rtOf(instruction);
    switch (opcode) {
    case kOpUnalignedLoad:
    case kOpLb:
    case kOpLh:
    case kOpLwl:
    case kOpLbu:
    case kOpLhu:
    case kOpLwr:
        if (places.carries(rt)) places.drop(rt);
        return;
    case kOpLw: {
        if ((places.faceLoadFilter() & VertexPlaces::faceLoadBit(instruction)) != 0)
            places.faceLoaded(LoadedWord{core.guestWriterLatch.currentFunction(), instruction, value});
        if (rt == 0) return;
        const std::uint32_t slot = VertexPlaces::slotOf(address);
        if (places.carries(rt) || (slot != VertexPlaces::kNoSlot && places.placed(slot)))
            places.loadedPlaced(rt, places.at(address, value), value);
        return;
    }
    default:
        return;
    }
}

void transferPlace(Core& core, std::uint32_t instruction, std::uint32_t value) {
    if ((instruction >> 26) != kOpCop2) return;
    VertexPlaces& places = core.vertexPlaces;
    const std::uint32_t rs = (instruction >> 21) & 31;
    const std::uint32_t rt = rtOf(instruction);
    const std::uint32_t rd = (instruction >> 11) & 31;
    if (rs == 6 && rd == 7) {
        // A move into TRZ: the projection adjustment follows the place of the word moved, and the face
        // being drawn ends, whether or not places are tracked.
        if (places.tracking() && places.carries(rt) && places.carried(rt).value == value)
            core.gte.setAdjustment(places.carried(rt).place.adjustment);
        else
            core.gte.clearAdjustment();
        places.endFace();
        return;
    }
    if (!places.tracking()) return;
    if (rs == 2) {
        if (places.carries(rt)) places.drop(rt);
        return;
    }
    if (rs == 0) {
        if (rd >= 12 && rd <= 15) {
            const psx::gte::ProjectedVertex vertex = core.gte.projected(std::min(rd, 14u) - 12);
            if (vertex.word == value) {
                places.carry(rt, value, placeOf(vertex, core.guestWriterLatch.currentFunction()));
                return;
            }
        }
        if (places.carries(rt)) places.drop(rt);
    }
}

// --- Memory operations ------------------------------------------------------------------------------------

// A narrow store hands the device side the storing register's other bytes too (recomp_store_data): the CPU
// drives all 32 data lines. The stored byte or halfword itself is always `value`.
void storeByte(recomp_state* state, std::uint32_t, void*, std::uint32_t address, std::uint8_t value) {
    Impl& impl = Impl::of(state);
    const GateRefresh refresh(impl, address);
    try {
        commitDeviceClock(impl, address);
        showStoreToWatch(impl);
        impl.core.cpu_w8(address, (recomp_store_data(state) & ~0xFFu) | value);
    } catch (...) {
        impl.containException();
    }
}

void storeHalf(recomp_state* state, std::uint32_t, void*, std::uint32_t address, std::uint16_t value) {
    Impl& impl = Impl::of(state);
    const GateRefresh refresh(impl, address);
    try {
        commitDeviceClock(impl, address);
        showStoreToWatch(impl);
        impl.core.cpu_w16(address, (recomp_store_data(state) & ~0xFFFFu) | value);
    } catch (...) {
        impl.containException();
    }
}

void storeWord(recomp_state* state, std::uint32_t instruction, void*, std::uint32_t address,
               std::uint32_t value) {
    Impl& impl = Impl::of(state);
    const GateRefresh refresh(impl, address);
    try {
        commitDeviceClock(impl, address);
        showStoreToWatch(impl);
        impl.core.mem_w32(address, value, ExecutableWriteSource::cpu);
        storedPlace(impl.core, instruction, address, value);
    } catch (...) {
        impl.containException();
    }
}

void storeUnalignedWord(recomp_state* state, std::uint32_t, void*, std::uint32_t address,
                        std::uint32_t value) {
    Impl& impl = Impl::of(state);
    const GateRefresh refresh(impl, address);
    try {
        commitDeviceClock(impl, address);
        showStoreToWatch(impl);
        impl.core.mem_w32(address, value, ExecutableWriteSource::cpu);
    } catch (...) {
        impl.containException();
    }
}

std::uint8_t loadByte(recomp_state* state, std::uint32_t instruction, void*, std::uint32_t address) {
    Impl& impl = Impl::of(state);
    const GateRefresh refresh(impl, address);
    try {
        commitDeviceClock(impl, address);
        const std::uint8_t value = impl.core.mem_r8(address);
        loadedPlace(impl.core, instruction, address, value);
        return value;
    } catch (...) {
        impl.containException();
        return 0;
    }
}

std::uint16_t loadHalf(recomp_state* state, std::uint32_t instruction, void*, std::uint32_t address) {
    Impl& impl = Impl::of(state);
    const GateRefresh refresh(impl, address);
    try {
        commitDeviceClock(impl, address);
        const std::uint16_t value = impl.core.mem_r16(address);
        loadedPlace(impl.core, instruction, address, value);
        return value;
    } catch (...) {
        impl.containException();
        return 0;
    }
}

std::uint32_t loadWord(recomp_state* state, std::uint32_t instruction, void*, std::uint32_t address) {
    Impl& impl = Impl::of(state);
    const GateRefresh refresh(impl, address);
    try {
        commitDeviceClock(impl, address);
        const std::uint32_t value = impl.core.mem_r32(address);
        loadedPlace(impl.core, instruction, address, value);
        return value;
    } catch (...) {
        impl.containException();
        return 0;
    }
}

void placedStore(recomp_state* state, std::uint32_t arg) {
    Impl& impl = Impl::of(state);
    try {
        // Only places change here, and the store goes on inline: the gates and the marked entries stand.
        // The register may carry a place translated code gave it.
        impl.applyDrops();
        const std::uint32_t rt = (arg >> RECOMP_PLACED_REG_SHIFT) & 31;
        const bool swc2 = (arg & RECOMP_PLACED_SWC2) != 0;
        const std::uint32_t value = swc2 ? recomp_get_registers(state)->cp2d[std::min(rt, 14u)]
                                         : impl.watch->values[rt];
        const bool tables = impl.core.vertexPlaces.tablesExist();
        storedPlaceAt(impl.core, swc2, rt, arg & RECOMP_PLACED_WORD_MASK, value);
        // The first place noted makes the tables, whose presence bits the watch then looks at.
        if (!tables) impl.syncWatch();
    } catch (...) {
        impl.containException();
        impl.forgetRepeatableEntries();
    }
}

// --- Coprocessor 2 ----------------------------------------------------------------------------------------
// These reach the GTE and the vertex places' carried registers and open face only: no device, clock or
// pending work, not the writer latch, the dispatcher's address classes or anything the inline gates are
// computed from (tracking and the tables are switched by host code). So they neither forget the marked
// entries nor look at the gates again, unlike the memory callbacks: a transform loop would otherwise call
// the hook at every pass. A contained exception forgets the marks as every other callback does.

namespace {

// Whether transferPlace would do anything for the move: a move into TRZ always, and with places tracked an
// MFC2 or CFC2.
bool transferMatters(const Core& core, std::uint32_t instruction) {
    if ((instruction >> 26) != kOpCop2) return false;
    const std::uint32_t rs = (instruction >> 21) & 31;
    if (rs == 6) return ((instruction >> 11) & 31) == 7;
    return (rs == 0 || rs == 2) && core.vertexPlaces.tracking();
}

} // namespace

void quietMoves(std::uint32_t quiet[4], bool tracking) {
    // transferMatters is false for every MTC2 and for every CTC2 but the one into TRZ, whatever the places,
    // and for every MFC2 and CFC2 while they are not tracked.
    quiet[0] = tracking ? 0 : 0xFFFFFFFFu;
    quiet[1] = tracking ? 0 : 0xFFFFFFFFu;
    quiet[2] = 0xFFFFFFFFu;
    quiet[3] = ~(1u << 7);
}

void cop2Operation(recomp_state* state, std::uint32_t instruction) {
    Impl& impl = Impl::of(state);
    try {
        recomp_registers* regs = recomp_get_registers(state);
        impl.core.gte.executeOn(regs->cp2d, regs->cp2c, instruction);
        impl.noteScreens(instruction);
    } catch (...) {
        impl.containException();
        impl.forgetRepeatableEntries();
    }
}

namespace {

// What a move transferMatters kept does. Out of line, so that the moves that leave at once (every MTC2,
// every CTC2 but the one into TRZ and, while places are not tracked, every MFC2 and CFC2) pay for none of it.
[[gnu::noinline]] void heardTransfer(Impl& impl, std::uint32_t instruction, std::uint32_t value) {
    try {
        impl.applyDrops();
        const std::uint32_t rt = rtOf(instruction);
        const std::uint32_t rd = (instruction >> 11) & 31;
        // The move transferPlace would make for nearly every heard move, an MFC2 of a screen register that
        // still holds its projected word (transferMatters saw places tracked): the register carries the
        // vertex's place as it is, which its word stores may copy.
        if (((instruction >> 21) & 31) == 0 && rd >= 12 && rd <= 15 && rt != 0) {
            Core& core = impl.core;
            const psx::gte::ProjectedVertex vertex = core.gte.projected(std::min(rd, 14u) - 12);
            if (vertex.word == value) {
                core.vertexPlaces.carry(rt, value, placeOf(vertex, core.guestWriterLatch.currentFunction()));
                impl.syncCarriedRegister(rt);
                return;
            }
        }
        // A move into TRZ changes the projection adjustment the screen records were made with.
        if (((instruction >> 21) & 31) == 6) impl.watch->screens = 0;
        transferPlace(impl.core, instruction, value);
        // A move changes what its general register carries and, into TRZ, which face is open (the copies
        // follow it): nothing else the watch mirrors.
        impl.syncWatchedRegister(rt);
    } catch (...) {
        impl.containException();
        impl.forgetRepeatableEntries();
    }
}

} // namespace

void cop2Transfer(recomp_state* state, std::uint32_t instruction, std::uint32_t value) {
    Impl& impl = Impl::of(state);
    // Most moves change nothing here (see transferPlace): those leave before the watch is looked at anew.
    if (transferMatters(impl.core, instruction)) heardTransfer(impl, instruction, value);
}

void enableRam(recomp_state*, bool) {}

// --- Block boundaries and fallback admission --------------------------------------------------------------

int blockBoundary(recomp_state* state, std::uint32_t pc, std::uint32_t*, void* user) {
    Impl& impl = *static_cast<Impl*>(user);
    Core& core = impl.core;
    try {
        impl.lastBlockPc = pc;
        const recomp_registers* regs = recomp_get_registers(state);
        const std::uint32_t ra = regs->gpr[kRa];
        GuestWriterLatch& latch = core.guestWriterLatch;
        std::uint32_t callWord = 0;
        const std::uint32_t* callWordAt = nullptr;
        if (ra != latch.lastReturnAddress() && ((ra - 8) & 0x1F800000u) == 0) {
            // The aligned word that holds ra - 8: four bytes from an odd address at the end of RAM would run
            // past it, and a replay compares the word in place.
            callWordAt = reinterpret_cast<const std::uint32_t*>(core.ram + mainRamOffset((ra - 8) & ~3u));
            std::memcpy(&callWord, callWordAt, 4);
        }
        const GuestWriterLatch::Before before = latch.before();
        latch.enterBlock(pc, ra, regs->gpr, callWord);
        if (impl.reach) impl.reach->observe(pc);

        if (impl.active == nullptr) outsideRun();
        Impl::BoundaryContext& context = *impl.active;
        if (context.stopAt && pc == *context.stopAt)
            context.stopKind = Impl::kStopReturn;
        else if (context.skipServiceOnce)
            context.skipServiceOnce = false;
        else if (core.game != nullptr && core.activeHostEntry == 0 && core.pendingWorkWord() != 0)
            context.stopKind = Impl::kStopPendingWork;
        if (context.stopKind == Impl::kStopNone &&
            core.nativeDispatcher().classify(pc) != AddressClass::guestCode) {
            context.stopKind = Impl::kStopHostDispatch;
            // No block exit jumps straight into code built at an address host code serves.
            recomp_mark_host_service(state, pc);
        }
        impl.refreshInlineGates();
        if (context.stopKind == Impl::kStopNone) {
            // Entering here again with the same ra and the latch's key as it was before this entry does what
            // this entry did to the latch, when the words it read beyond the key still hold their values
            // (the call word at ra - 8 when it was read, a register a JALR named, the call below a popped
            // one): the mark carries those words and the latch words it changed, and the dispatcher
            // compares and writes them. An entry at ra itself that searched the calls below the innermost
            // is not marked, nor is one a reach watches or while pending work is due. The return address
            // stop and host-dispatch addresses are never marked; host code that could change any of it
            // (a callback that may have, every segment start) forgets the marks. Nor is a pad-work-area
            // entry: its class follows a guest word that translated code may store inline, so it is
            // classified anew at every entry.
            const bool pendingDue =
                core.game != nullptr && core.activeHostEntry == 0 && core.pendingWorkWord() != 0;
            if (!pendingDue && !impl.reach && impl.repeatableEntries && !Hle::isPadWorkAreaEntry(pc)) {
                GuestWriterLatch::Replay told;
                if (latch.describeEntry(before, pc, ra, regs->gpr, callWordAt, told)) {
                    static_assert(GuestWriterLatch::Replay::kMaxWords <= RECOMP_REPLAY_WORDS);
                    recomp_replay replay; // only the words it counts are read
                    replay.conditions = told.conditions;
                    replay.writes = told.writes;
                    for (std::uint32_t i = 0; i < told.conditions + told.writes; ++i)
                        replay.words[i] = {told.words[i].address, told.words[i].value};
                    recomp_mark_replayable_entry(state, pc, ra, before.key.data(), &replay);
                }
            }
            return RECOMP_BOUNDARY_CONTINUE;
        }
        context.stopTarget = pc;
        return 1;
    } catch (...) {
        impl.containException();
        impl.forgetRepeatableEntries();
        impl.refreshInlineGates();
        return 1;
    }
}

int fallbackAdmission(recomp_state*, const recomp_fallback_event* event, void* user) {
    Impl& impl = *static_cast<Impl*>(user);
    if (impl.active == nullptr) outsideRun();
    // A load-delay hazard, a branch whose delay slot holds a branch, an RFE-class word, a BREAK or a SYSCALL,
    // and a block that stores into its own words are ordinary guest code the compiler leaves to the
    // interpreter, not signs of code gone wrong: they are always let through and not counted against the
    // limit, which is kept for blocks that could not be built or compiled and for code fetched from no
    // memory.
    if (event->reason == RECOMP_FALLBACK_LOAD_DELAY_HAZARD ||
        event->reason == RECOMP_FALLBACK_UNSUPPORTED_CONTROL_FLOW ||
        event->reason == RECOMP_FALLBACK_SELF_MODIFYING_CODE)
        return 0;
    Impl::BoundaryContext& context = *impl.active;
    if (context.admittedFallbackBlocks < context.policy.maxBlocksPerExecution) {
        ++context.admittedFallbackBlocks;
        return 0;
    }
    context.refusedPc = event->pc;
    context.refusedReason = event->reason;
    return 1;
}

} // namespace psx::cpu::executor_callbacks
