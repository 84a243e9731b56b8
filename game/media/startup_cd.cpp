/*
 * Replaces the guest's CD start-up routine by replaying its leaf calls from two tables around a
 * native controller step. run pushes the routine's stack frame, makes the library calls, clears
 * the native command state, makes the driver calls, has the controller service reset and set the
 * mode, then clears the loader's bytes and makes one last guest call. Registers carry over from
 * one call to the next, so the table order is part of the behaviour.
 */
#include "media/startup_cd.h"

#include "media/cd_controller.h"

#include "execution/guest_execution.h"

#include "cpu/native_dispatch.h"
#include "cpu/write_invalidation.h"
#include "psx/core/core.h"
#include "tallow/log.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>

namespace kr::startup_cd {
namespace {

using psx::cpu::kA0;
using psx::cpu::kA1;
using psx::cpu::kRa;
using psx::cpu::kSp;

constexpr auto kStore = psx::cpu::ExecutableWriteSource::mapped_store;
constexpr char kChannel[] = "kr-startup-cd";

// One leaf call of the game's start-up; an empty argument keeps what the previous call left.
struct StartupCall {
    std::optional<std::uint32_t> a0;
    std::optional<std::uint32_t> a1;
    std::uint32_t ra;
    std::uint32_t callee;
};

constexpr std::array<StartupCall, 2> kLibraryInit = {{
    {0x80011BF4, std::nullopt, 0x800E74F4, 0x800EDC74},
    {0x80011C00, 0x8011DFFC, 0x800E750C, 0x800EDCCC},
}};
// The first and third entries load no argument, so their callees see a0 and a1 as the call before
// returned them.
constexpr std::array<StartupCall, 6> kDriverInit = {{
    {std::nullopt, std::nullopt, 0x800E7544, 0x800E4F94},
    {2, 0x800E7944, 0x800E7554, 0x800E4FC4},
    {std::nullopt, std::nullopt, 0x800E5C60, 0x800E7398},
    {0x800E5B5C, std::nullopt, 0x800E5B00, 0x800E5D60},
    {0x800E5B84, std::nullopt, 0x800E5B10, 0x800E5D78},
    {0x800E5BAC, std::nullopt, 0x800E5B20, 0x800E8004},
}};
// Loader state the game clears after its library is up, in the game's order.
constexpr std::array<std::uint32_t, 7> kClearedBytes = {0x80137CE4, 0x801406AC, 0x8013BD40, 0x801374B8,
                                                        0x801374B4, 0x80137CF0, 0x80137CF4};

template <std::size_t N>
void makeCalls(Core& core, Dispatcher dispatcher, const std::array<StartupCall, N>& calls) {
    for (const StartupCall& call : calls) {
        // The test is for presence, not value: an argument of 0 would still be loaded.
        if (call.a0) core.regs.r[kA0] = *call.a0;
        if (call.a1) core.regs.r[kA1] = *call.a1;
        core.regs.r[kRa] = call.ra;
        dispatcher(&core, call.callee);
    }
}

void resetAndPublish(Core& core, unsigned char mode) {
    cd_controller::reset(core);
    cd_controller::setMode(core, mode);
}

} // namespace

void run(Core& core, Dispatcher dispatcher, ControllerService controller) {
    if (dispatcher == nullptr || controller == nullptr) {
        tallow::error(kChannel, "func_80013588 requires finite dispatch and controller services");
        std::abort();
    }
    const std::uint32_t sp = core.regs.r[kSp] - 32;
    core.regs.r[kSp] = sp;
    core.mem_w32(sp + 24, core.regs.r[kRa], kStore);
    // Keeps the guest frame's contents; the controller service gets the mode by value, not from
    // here.
    core.mem_w8(sp + 16, kStartupMode, kStore);

    makeCalls(core, dispatcher, kLibraryInit);
    cd_controller::clearCommandState(core);
    makeCalls(core, dispatcher, kDriverInit);

    controller(core, kStartupMode);
    // One byte each: 0x801374B4 and 0x801374B8 are cleared and the three bytes between them keep
    // their values.
    for (std::uint32_t address : kClearedBytes) core.mem_w8(address, 0, kStore);

    core.regs.r[kRa] = 0x80013604;
    dispatcher(&core, 0x80016334);

    // Each call above overwrote ra, so the caller's address comes back from the frame. The reload
    // goes through the live sp, which the callees must have left balanced.
    core.regs.r[kRa] = core.mem_r32(core.regs.r[kSp] + 24);
    core.regs.r[kSp] += 32;
}

void run(Core* core) {
    if (core == nullptr) {
        tallow::error(kChannel, "func_80013588 received a null Core");
        std::abort();
    }
    run(*core, kr::guest::callWithoutKnownReturn, resetAndPublish);
}

void registerOverride(Core& core) {
    // run is overloaded; the cast picks the form that takes only a Core pointer.
    psx::cpu::installNativeOverride(core, kEntry, "startup::initializeCd", static_cast<void (*)(Core*)>(run));
}

} // namespace kr::startup_cd
