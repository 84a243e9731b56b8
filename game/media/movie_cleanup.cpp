/*
 * Carries out the end of a movie natively while keeping up the guest's registers, stack frame and
 * instruction charges. `run` drives the sequence and `State` polices it: `begin` enters phase 1,
 * three `yieldFields` calls move it through 3 and 5 to 7, and `complete` accepts only phase 7 with
 * seven fields spent. A step out of that order aborts the process. The phase stays nonzero across
 * the suspensions, so code that runs in between still sees a cleanup pending.
 */
#include "media/movie_cleanup.h"

#include "media/cd_controller.h"

#include "execution/bios_threads.h"
#include "execution/guest_execution.h"
#include "runtime/session.h"

#include "cpu/execution.h"
#include "cpu/native_dispatch.h"
#include "cpu/write_invalidation.h"
#include "psx/core/core.h"
#include "tallow/log.h"

#include <array>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace kr::movie_cleanup {
namespace {

using psx::cpu::kA0;
using psx::cpu::kA1;
using psx::cpu::kA2;
using psx::cpu::kRa;
using psx::cpu::kSp;
using psx::cpu::kV0;

constexpr auto kStore = psx::cpu::ExecutableWriteSource::mapped_store;

[[noreturn]] void refuse(std::string_view reason) {
    tallow::error("kr-movie-cleanup", "movie cleanup transaction refused: {}", reason);
    std::abort();
}

// The routine's field waits, in the only order it makes them.
struct Fence {
    std::uint32_t returnAddress;
    std::uint8_t phaseBefore;
    std::uint32_t fields;
    std::uint8_t phaseWaiting;
    std::uint8_t phaseAfter;
};
// A row's last phase is the next row's first, which forces the order 1, 3, 5, 7. The counts 1 + 3
// + 3 must add up to kCleanupFields, and the final phase must equal kLastPhase, or `complete`
// refuses.
constexpr std::array<Fence, 3> kFences = {{
    {0x80018E84, 1, 1, 2, 3},
    {0x80018EBC, 3, 3, 4, 5},
    {0x80018EDC, 5, 3, 6, 7},
}};
constexpr std::uint8_t kLastPhase = 7;
constexpr std::uint32_t kCleanupFields = 7;

void charge(Core& core, std::uint32_t count) {
    psx::cpu::accountGuestInstructions(core, count);
}


// One field of the guest BIOS thread that runs the cleanup.
void suspendRetailTask(Core& core) {
    kr::session(core).threads.yieldToMain();
}

} // namespace

State::State(Core& core) : State(core, suspendRetailTask) {}

// The Core is kept by pointer and must outlive this object. The check reads the member because the
// parameter has already been moved from.
State::State(Core& core, Suspend suspend) : core_(&core), suspend_(std::move(suspend)) {
    if (!suspend_) refuse("host field suspension service is absent");
}

// Leaves the stream flag as it is; `complete` clears it together with the phase.
void State::begin() {
    if (phase_ != 0) refuse("a second cleanup began while the first is active");
    completedFields_ = 0;
    phase_ = 1;
}

// Looks the wait up by return address and current phase together, so a repeated or skipped wait
// finds no row. For example, 0x80018EBC with a0 = 3 in phase 3 waits in phase 4, takes the field
// total from 1 to 4 and leaves phase 5.
void State::yieldFields(unsigned returnAddress, unsigned count) {
    const Fence* fence = nullptr;
    for (const Fence& f : kFences)
        if (f.returnAddress == returnAddress && f.phaseBefore == phase_) fence = &f;
    if (fence == nullptr) refuse("field fence order or return address differs from retained 0x80018E50");
    if (core_->regs.r[kRa] != returnAddress || count != fence->fields || core_->regs.r[kA0] != count)
        refuse("field fence ABI or count differs from retained 0x80018E50");
    phase_ = fence->phaseWaiting;
    for (std::uint32_t i = 0; i < count; ++i) {
        suspend_(*core_);
        ++completedFields_;
    }
    // After the last fence `run` writes v0 no more, so this zero is the value its caller sees.
    core_->regs.r[kV0] = 0;
    phase_ = fence->phaseAfter;
}

void State::complete() {
    if (phase_ != kLastPhase || completedFields_ != kCleanupFields)
        refuse("cleanup returned before all seven retained fields completed");
    phase_ = 0;
    streaming_ = 0;
}

void run(Core& core, State& state, Dispatcher dispatcher, ControllerReset reset) {
    if (dispatcher == nullptr || reset == nullptr) refuse("retained dispatcher or controller-reset owner is absent");
    state.begin();
    auto& r = core.regs.r;

    r[kSp] -= 32;
    const std::uint32_t sp = r[kSp];
    r[kV0] = 0x80;
    core.mem_w32(sp + 24, r[kRa], kStore);
    r[kRa] = 0x80018E64;
    core.mem_w8(sp + 16, 0x80, kStore); // the Setmode parameter: double speed
    charge(core, 5);
    dispatcher(&core, 0x800192F8);

    // CdControlB(Pause) until the drive takes it.
    r[kA0] = 9;
    charge(core, 1);
    // a0 is loaded again after the call, since the callee may have changed it before the next try.
    do {
        r[kA1] = 0;
        r[kA2] = 0;
        guest::call(core, dispatcher, {0x800E5FF4, 0x80018E74, 3});
        r[kA0] = 9;
        charge(core, 2);
    } while (r[kV0] == 0);

    r[kA0] = 1;
    r[kRa] = 0x80018E84;
    charge(core, 2);
    state.yieldFields(r[kRa], r[kA0]);

    r[kA0] = 0;
    guest::call(core, dispatcher, {0x800E6178, 0x80018E8C, 2});
    r[kA0] = 0;
    guest::call(core, dispatcher, {0x800E5D78, 0x80018E94, 2});
    r[kA0] = 0;
    guest::call(core, dispatcher, {0x800ED084, 0x80018E9C, 2});
    guest::call(core, dispatcher, {0x800E8130, 0x80018EA4, 2});

    r[kA0] = 0;
    r[kRa] = 0x80018EAC;
    charge(core, 2);
    // Must come before the Setmode loop below: the reset puts the controller back to its power-on
    // state, which would discard a mode set earlier.
    cd_controller::clearCommandState(core);
    reset(core);
    r[kV0] = 1;
    charge(core, 2);

    r[kA0] = 3;
    r[kRa] = 0x80018EBC;
    charge(core, 2);
    state.yieldFields(r[kRa], r[kA0]);

    // CdControl(Setmode 0x80) until the drive takes it.
    r[kA0] = 14;
    charge(core, 1);
    do {
        // Points at the 0x80 byte stored when the frame was opened, so sp must be back at its
        // frame value here.
        r[kA1] = r[kSp] + 16;
        r[kA2] = 0;
        guest::call(core, dispatcher, {0x800E5D90, 0x80018ECC, 3});
        r[kA0] = 14;
        charge(core, 2);
    } while (r[kV0] == 0);

    r[kA0] = 3;
    r[kRa] = 0x80018EDC;
    charge(core, 2);
    state.yieldFields(r[kRa], r[kA0]);

    r[kRa] = core.mem_r32(r[kSp] + 24);
    r[kSp] += 32;
    charge(core, 4);
    state.complete();
}

void run(Core* core) {
    if (core == nullptr) refuse("Core is null");
    run(*core, kr::session(*core).movieCleanup, kr::guest::callWithRegisterReturn, cd_controller::reset);
}

void registerOverride(Core& core) {
    psx::cpu::installNativeOverride(core, kEntry, "movie_cleanup::run", static_cast<void (*)(Core*)>(run));
}

} // namespace kr::movie_cleanup
