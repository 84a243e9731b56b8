#pragma once
// Running the guest's own drawing code a second time, for an in-between picture, and taking back every
// trace of it. While a GuestRedraw is open the machine's stores are journaled by its write rollback, a
// side-effect journal in discarded mode refuses device accesses other than reads of the guest clock,
// syscalls numbered above the critical-section ones and host services that change host state (the first
// such effect stops the run), and host packets registered meanwhile are dropped at closing. Closing also
// restores the registers, COP0, the GTE, the kernel's critical-section flag and the ring of recent guest
// dispatches. Only the spans its user keeps survive.
//
// Redraws nest like scopes. Emulation thread only; no other guest code runs while one is open (its calls
// are unsuspendable).
#include "cpu/guest_call_census.h"
#include "cpu/side_effect_journal.h"
#include "psx/cpu/emu/gte.h"
#include "psx/gpu/host_packets.h"
#include "psx/present/frame_record.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

class Core;
struct GuestRegisters;

namespace psx::present {

// Puts the GTE's raw state back when it goes.
class GteGuard {
public:
    explicit GteGuard(psx::cpu::Gte& gte) : gte_(gte), saved_(gte.saveRaw()) {}
    ~GteGuard() { gte_.restoreRaw(saved_); }
    GteGuard(const GteGuard&) = delete;
    GteGuard& operator=(const GteGuard&) = delete;

private:
    psx::cpu::Gte& gte_;
    psx::cpu::GteRawState saved_;
};

class GuestRedraw {
public:
    // The most argument words a call copies into registers (a0 to ra).
    static constexpr std::size_t kMaxArguments = 28;

    enum class Call : std::uint8_t { original = 0, dispatch = 1, resume = 2 };

    // One stretch of guest code to step over: the run stops at `stop`, the action runs, and the run goes on
    // at `resume` (the value of ra at the stop when 0).
    struct Skip {
        std::uint32_t stop = 0;
        std::uint32_t resume = 0;
        std::function<void()> action;
    };

    explicit GuestRedraw(Core& core);
    ~GuestRedraw();
    GuestRedraw(const GuestRedraw&) = delete;
    GuestRedraw& operator=(const GuestRedraw&) = delete;

    // Stores into the span survive this run's rollback, with its vertex places.
    void keep(std::uint32_t address, std::uint32_t length);
    // Every store of this run is undone, kept spans included.
    void keepNothing();

    void writeWord(std::uint32_t address, std::uint32_t value);
    void writeHalf(std::uint32_t address, std::uint16_t value);
    void writeByte(std::uint32_t address, std::uint8_t value);
    // The vertex's screen word, noted with its GTE place and the current host function as placing site.
    void writeVertex(std::uint32_t address, const psx::gte::ProjectedVertex& vertex);
    // The three parameter words of the VRAM copy whose command word is at address, each noted as a place
    // carrying its sub-pixel offset.
    void writeCopy(std::uint32_t address, const VramCopy& copy);

    // Host services the caller has applied by hand: the run skips them instead of stopping. Aborts for an
    // address of plain guest code.
    void applied(std::span<const std::uint32_t> callees);

    bool run(std::uint32_t entry, std::span<const std::uint32_t> arguments = {});
    bool dispatch(std::uint32_t entry, std::span<const std::uint32_t> arguments = {});
    bool dispatchTo(std::uint32_t entry, std::uint32_t returnTo, std::span<const std::uint32_t> arguments,
                    std::span<const Skip> skips = {});
    bool resumeTo(std::uint32_t entry, std::uint32_t from, std::uint32_t to);
    bool call(std::uint32_t entry, std::span<const std::uint32_t> arguments, Call kind, std::uint32_t returnTo,
              std::uint32_t resumeFrom);
    // False, with a warn line and (with a Game bound) a refusal finding, when the journal stopped the run
    // at an effect.
    bool reachedNoDevice(std::uint32_t entry);

    const psx::cpu::SideEffectJournal& journal() const { return journal_; }

private:
    void refuse(std::uint32_t entry, std::uint32_t pc);

    Core& core_;
    GteGuard gte_;
    std::uint32_t registers_[35] = {};
    std::uint32_t cop0_[16] = {};
    std::uint32_t criticalSection_ = 0;
    psx::cpu::GuestDispatchRing ring_;
    psx::cpu::SideEffectJournal journal_{psx::cpu::SideEffectMode::discarded};
    std::optional<psx::cpu::SideEffectJournal::Scope> installed_;
    psx::gpu::HostPackets::Scope packets_;
};

} // namespace psx::present
