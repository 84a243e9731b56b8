/*
 * Executes guest functions again on the live machine and then puts the machine back. The
 * constructor saves state and arms the rollback, the destructor unwinds both, and what happens
 * between the two runs on the core's real registers and memory. The four ways to start guest code
 * all end in call, which loads the arguments, runs under a fixed budget and turns the outcome into
 * a bool. A false result has already been logged and, with a game bound, recorded as a finding.
 * The write helpers let host code store results through the same core.
 */
#include "psx/present/guest_redraw.h"

#include "cpu/execution.h"
#include "cpu/native_dispatch.h"
#include "psx/core/core.h"
#include "psx/game/game.h"
#include "psx/present/owner_journal.h"
#include "tallow/format.h"
#include "tallow/log.h"

#include <cstdlib>
#include <cstring>

namespace psx::present {

namespace {

constexpr const char* kChannel = "redraw";
// One second of guest CPU time, for the run's turn and up to the field edge alike.
constexpr std::uint64_t kRedrawTicks = 33868800;

// sp and ra as they were, on every way out.
class StackRestore {
public:
    // A run told to stop at an address can end in the middle of a function, before its epilogue
    // has released the stack frame. Other registers keep what the run left in them until the
    // redraw closes.
    explicit StackRestore(Core& core) : core_(core), sp_(core.regs.r[psx::cpu::kSp]), ra_(core.regs.r[psx::cpu::kRa]) {}
    ~StackRestore() {
        core_.regs.r[psx::cpu::kSp] = sp_;
        core_.regs.r[psx::cpu::kRa] = ra_;
    }
    StackRestore(const StackRestore&) = delete;
    StackRestore& operator=(const StackRestore&) = delete;

private:
    Core& core_;
    std::uint32_t sp_;
    std::uint32_t ra_;
};

} // namespace

GuestRedraw::GuestRedraw(Core& core) : core_(core), gte_(core.gte) {
    ring_ = core.guestDispatchRing;
    // The length comes from registers_, 35 words: the 32 general registers, then hi, lo and pc.
    // The destructor copies the same length back, so the two must stay in step with the register
    // file's layout.
    std::memcpy(registers_, &core.regs, sizeof(registers_));
    // Held in an optional so that the scope can begin here, after the registers are saved, and be
    // ended by hand in the destructor ahead of the GTE restore.
    installed_.emplace(core, journal_);
    std::memcpy(cop0_, core.cop0, sizeof(cop0_));
    if (core.game != nullptr) criticalSection_ = core.game->hle.interruptsEnabled;
    core.writeRollback.arm();
    packets_ = core.hostPackets().open();
}

GuestRedraw::~GuestRedraw() {
    // Packets and stores are undone first, while the journal is still installed, and the journal
    // scope ends last in this body.
    core_.hostPackets().close(packets_);
    core_.writeRollback.rollBack();
    std::memcpy(&core_.regs, registers_, sizeof(registers_));
    std::memcpy(core_.cop0, cop0_, sizeof(cop0_));
    // Without a game the constructor saved no flag, so there is none to put back.
    if (core_.game != nullptr) core_.game->hle.interruptsEnabled = criticalSection_;
    core_.guestDispatchRing = ring_;
    installed_.reset();
    // The GTE comes back last, when gte_ goes.
}

void GuestRedraw::keep(std::uint32_t address, std::uint32_t length) {
    core_.keepStores(GuestSpan{address, length});
}

void GuestRedraw::keepNothing() {
    core_.writeRollback.keepNothing();
}

void GuestRedraw::writeWord(std::uint32_t address, std::uint32_t value) {
    core_.mem_w32(address, value, psx::cpu::ExecutableWriteSource::mapped_store);
}

void GuestRedraw::writeHalf(std::uint32_t address, std::uint16_t value) {
    core_.mem_w16(address, value, psx::cpu::ExecutableWriteSource::mapped_store);
}

void GuestRedraw::writeByte(std::uint32_t address, std::uint8_t value) {
    core_.mem_w8(address, value, psx::cpu::ExecutableWriteSource::mapped_store);
}

// The screen word has no room for depth or fractions of a pixel, so those are noted beside it,
// under the address and the very word that was stored.
void GuestRedraw::writeVertex(std::uint32_t address, const psx::gte::ProjectedVertex& vertex) {
    writeWord(address, vertex.word);
    psx::cpu::NotedPlace place;
    place.x = vertex.x;
    place.y = vertex.y;
    place.depth = vertex.depth;
    place.w = vertex.w;
    place.tag = vertex.tag;
    place.owner = core_.activeHostEntry;
    core_.vertexPlaces.note(address, vertex.word, place);
}

// The command word itself is left alone. With it at 0x1000, the source goes to 0x1004, the
// destination to 0x1008 and the size to 0x100C.
void GuestRedraw::writeCopy(std::uint32_t address, const VramCopy& copy) {
    struct Point {
        std::int32_t x, y;
        float dx, dy;
    };
    const Point points[3] = {{copy.srcX, copy.srcY, copy.srcSubX, copy.srcSubY},
                             {copy.dstX, copy.dstY, copy.dstSubX, copy.dstSubY},
                             {copy.width, copy.height, copy.sizeSubX, copy.sizeSubY}};
    for (std::uint32_t i = 0; i < 3; ++i) {
        const Point& p = points[i];
        // The mask keeps a negative x from spilling its sign bits into y: x = -1, y = 2 packs to
        // 0x0002FFFF.
        const std::uint32_t word =
            (static_cast<std::uint32_t>(p.x) & 0xFFFF) | (static_cast<std::uint32_t>(p.y) << 16);
        const std::uint32_t at = address + 4 * (i + 1);
        writeWord(at, word);
        psx::cpu::NotedPlace place;
        // The noted place is the whole number plus its fraction, so x = 10 with an offset of 0.5
        // is noted as 10.5 while the word holds 10.
        place.x = static_cast<float>(p.x) + p.dx;
        place.y = static_cast<float>(p.y) + p.dy;
        place.owner = core_.activeHostEntry;
        core_.vertexPlaces.note(at, word, place);
    }
}

void GuestRedraw::applied(std::span<const std::uint32_t> callees) {
    for (std::uint32_t callee : callees) {
        if (core_.nativeDispatcher().classify(callee) == psx::cpu::AddressClass::guestCode) {
            tallow::error(kChannel, "applied callee 0x{:08X} is guest code, not a host service", callee);
            std::abort();
        }
    }
    // Reached only once the whole list has passed the check above.
    journal_.withhold(callees);
}

bool GuestRedraw::run(std::uint32_t entry, std::span<const std::uint32_t> arguments) {
    // The two zeros are read only by the resume kind.
    return call(entry, arguments, Call::original, 0, 0);
}

bool GuestRedraw::dispatch(std::uint32_t entry, std::span<const std::uint32_t> arguments) {
    return call(entry, arguments, Call::dispatch, 0, 0);
}

// Runs in stretches. With skips {A, resume B} and {C, resume 0} and a returnTo of R, it goes from
// entry to A, runs the first action, goes from B to C, runs the second action, then from the ra
// seen at C to R. A stretch that fails ends the whole run, and later actions do not happen.
bool GuestRedraw::dispatchTo(std::uint32_t entry, std::uint32_t returnTo, std::span<const std::uint32_t> arguments,
                             std::span<const Skip> skips) {
    StackRestore restore(core_);
    if (skips.empty()) return call(entry, arguments, Call::resume, returnTo, 0);
    if (!call(entry, arguments, Call::resume, skips[0].stop, 0)) return false;
    for (std::size_t i = 1; i <= skips.size(); ++i) {
        const Skip& s = skips[i - 1];
        // Read before the action, so an action that changes ra does not move the point where the
        // run goes on.
        const std::uint32_t from = s.resume != 0 ? s.resume : core_.regs.r[psx::cpu::kRa];
        if (s.action) s.action();
        const std::uint32_t to = i < skips.size() ? skips[i].stop : returnTo;
        // No arguments here: the next stretch sees the registers as the last one and the action
        // left them.
        if (!call(entry, {}, Call::resume, to, from)) return false;
    }
    return true;
}

bool GuestRedraw::resumeTo(std::uint32_t entry, std::uint32_t from, std::uint32_t to) {
    StackRestore restore(core_);
    return call(entry, {}, Call::resume, to, from);
}

bool GuestRedraw::call(std::uint32_t entry, std::span<const std::uint32_t> arguments, Call kind,
                       std::uint32_t returnTo, std::uint32_t resumeFrom) {
    // a0 to ra: more words would run into hi, lo, pc and past the register file.
    if (arguments.size() > kMaxArguments) {
        tallow::error(kChannel, "the redraw of 0x{:08X} was handed {} argument words; at most {} fit from a0 to ra",
                      entry, arguments.size(), kMaxArguments);
        std::abort();
    }
    // Words fill consecutive registers, not the stack: the fifth lands in t0, and a 26th would
    // replace sp.
    for (std::size_t i = 0; i < arguments.size(); ++i) core_.regs.r[psx::cpu::kA0 + i] = arguments[i];

    psx::cpu::ExecutionResult result;
    {
        const psx::cpu::ExecutionBudget budget{kRedrawTicks, kRedrawTicks};
        psx::cpu::ExecutionControl::Unsuspendable unsuspendable(core_.executionControl(), budget);
        try {
            switch (kind) {
            case Call::resume:
                // A resumeFrom of 0 means start at entry, which is how the first stretch of
                // dispatchTo begins.
                result = psx::cpu::resumeGuestToReturn(core_, psx::cpu::GuestCallSite{entry, returnTo},
                                                       resumeFrom != 0 ? resumeFrom : entry, budget);
                break;
            case Call::dispatch: result = psx::cpu::dispatchGuest(core_, entry, budget, "redraw"); break;
            case Call::original: result = psx::cpu::callOriginal(core_, entry, budget); break;
            }
        } catch (const psx::cpu::DiscardedRunTouchedDevice&) {
            // The cause is read from the journal, not from the exception, so this way out and a
            // normal return share one check.
            return reachedNoDevice(entry);
        }
    }
    // Any other exit counts as failure, a used-up budget included, since the drawing may be only
    // half done.
    if (result.reason != psx::cpu::ExecutionExitReason::guestReturn) {
        tallow::warn(kChannel, "the redraw of 0x{:08X} stopped: {} at 0x{:08X}", entry,
                     psx::cpu::executionExitName(result.reason), result.pc);
        refuse(entry, result.pc);
        return false;
    }
    // A normal return is not yet success: the journal may hold a stop as well.
    return reachedNoDevice(entry);
}

bool GuestRedraw::reachedNoDevice(std::uint32_t entry) {
    const std::optional<psx::cpu::SideEffect>& stop = journal_.discardStop();
    if (!stop) return true;
    std::string callers;
    for (std::uint32_t caller : journal_.discardStopCallers()) callers += tallow::format(" 0x{:08X}", caller);
    tallow::warn(kChannel, "the redraw of 0x{:08X} reached {} (stopped at pc 0x{:08X}, ra 0x{:08X}; returns{})", entry,
                 psx::cpu::describeSideEffect(*stop), core_.regs.pc, core_.regs.r[psx::cpu::kRa], callers);
    refuse(entry, stop->address);
    return false;
}

void GuestRedraw::refuse(std::uint32_t entry, std::uint32_t pc) {
    if (core_.game == nullptr) return;
    OwnerFinding finding;
    finding.reason = OwnerReason::ReplayRefused;
    finding.cause = HeldCause::none;
    finding.writer = 0;
    finding.entry = entry;
    finding.table = 0xFFFF;
    // The pc where the run stopped or, when called from reachedNoDevice, the address of the
    // refused effect.
    finding.sample = pc;
    core_.game->ownerJournal.record(core_, finding, false);
}

} // namespace psx::present
