/*
 * Rebuilds a guest routine natively around five pluggable steps, keeping its register and stack
 * effects. run binds the steps to small wrappers that enter the guest routines, and
 * registerOverride installs run. Arguments pass through guest registers and the guest stack, not
 * through C++ parameters. s0, s1 and s2 carry the buffer address and the two incoming arguments
 * from step to step, so a step has to leave them intact.
 */
#include "render/display_init.h"

#include "execution/guest_execution.h"

#include "cpu/execution.h"
#include "cpu/native_dispatch.h"
#include "cpu/write_invalidation.h"
#include "psx/core/core.h"
#include "tallow/log.h"

#include <cstdlib>

namespace kr::display_init {
namespace {

using psx::cpu::kA0;
using psx::cpu::kA1;
using psx::cpu::kA2;
using psx::cpu::kA3;
using psx::cpu::kRa;
using psx::cpu::kS0;
using psx::cpu::kS1;
using psx::cpu::kS2;
using psx::cpu::kSp;
using psx::cpu::kV0;

constexpr auto kStore = psx::cpu::ExecutableWriteSource::mapped_store;

[[noreturn]] void refuseMissing(const char* step) {
    tallow::error("kr-display-init", "display initialization is missing Core/Game or {} body", step);
    std::abort();
}

// Copies twenty bytes in rising order. The copy areas at 0x801395a8 and 0x801395bc are twenty
// bytes apart, so the second begins exactly where the first ends.
void copyWords(Core& core, std::uint32_t destination, std::uint32_t source) {
    for (std::uint32_t i = 0; i < 5; ++i)
        core.mem_w32(destination + 4 * i, core.mem_r32(source + 4 * i), kStore);
}

void resetGraph(Core* core) {
    guest::callWithoutKnownReturn(core, kResetGraph);
}
void clearImage(Core* core) {
    guest::callWithoutKnownReturn(core, kClearImage);
}
void drawSync(Core* core) {
    guest::callWithoutKnownReturn(core, kDrawSync);
}
void setDisplayMask(Core* core) {
    guest::callWithoutKnownReturn(core, kSetDispMask);
}
void publishEnvironment(Core* core) {
    guest::callWithoutKnownReturn(core, kPutDrawEnv);
}

void run(Core* core) {
    initialize(core, resetGraph, clearImage, drawSync, setDisplayMask, publishEnvironment);
}

} // namespace

void initialize(Core* core, Step resetGraphStep, Step clearImageStep, Step drawSyncStep, Step setDisplayMaskStep,
                Step publishEnvironmentStep) {
    // The null test on core must come first, since core->game is read in the same condition.
    if (core == nullptr || resetGraphStep == nullptr || core->game == nullptr) refuseMissing("ResetGraph");
    if (clearImageStep == nullptr) refuseMissing("ClearImage");
    if (drawSyncStep == nullptr) refuseMissing("DrawSync");
    if (setDisplayMaskStep == nullptr) refuseMissing("SetDispMask");
    if (publishEnvironmentStep == nullptr) refuseMissing("PutDrawEnv");
    Core& c = *core;
    auto& r = c.regs.r;

    r[kSp] -= 48;
    // The frame address stays in a host local, so the later frame accesses and the final sp do not
    // depend on what a step leaves in the register.
    const std::uint32_t sp = r[kSp];
    c.mem_w32(sp + 36, r[kS1], kStore);
    r[kS1] = r[kA0];
    c.mem_w32(sp + 40, r[kS2], kStore);
    r[kS2] = r[kA1];
    c.mem_w32(sp + 32, r[kS0], kStore);
    r[kS0] = kBuffer0;
    c.mem_w32(sp + 44, r[kRa], kStore);
    // Taken before the steps run, so the fifth word of each copy keeps bytes 16 and 17 as they
    // were on entry, not as they are stored at the end.
    copyWords(c, kBuffer0Copy, kBuffer0);
    copyWords(c, kBuffer1Copy, kBuffer1);

    r[kA0] = 0;
    r[kRa] = 0x800186d4;
    // The charge matches the distance from the routine's start to the return address: (0x800186d4
    // - 0x800185f8) / 4 = 55.
    psx::cpu::accountGuestInstructions(c, 55);
    resetGraphStep(core);

    r[kA0] = 0;
    c.mem_w16(sp + 24, 0, kStore);
    c.mem_w16(sp + 26, 0, kStore);
    c.mem_w16(sp + 28, 480, kStore);
    c.mem_w16(sp + 30, 480, kStore);
    psx::cpu::accountGuestInstructions(c, 7);
    r[kA0] = sp + 24;
    r[kA1] = 0;
    r[kA2] = 0;
    r[kA3] = 0;
    r[kRa] = 0x80018704;
    psx::cpu::accountGuestInstructions(c, 5);
    clearImageStep(core);

    r[kA0] = 0;
    r[kRa] = 0x8001870c;
    psx::cpu::accountGuestInstructions(c, 2);
    drawSyncStep(core);
    r[kA0] = 1;
    r[kRa] = 0x80018714;
    psx::cpu::accountGuestInstructions(c, 2);
    setDisplayMaskStep(core);

    r[kA0] = kBuffer0;
    r[kA1] = 0;
    r[kA2] = 0;
    r[kA3] = r[kS1];
    r[kRa] = 0x8001872c;
    // The fifth argument goes at sp + 16, because the MIPS calling convention reserves the first
    // sixteen bytes for a0 to a3.
    c.mem_w32(sp + 16, r[kS2], kStore);
    psx::cpu::accountGuestInstructions(c, 6);
    publishEnvironmentStep(core);

    // 0x80166c10 + 160 = 0x80166cb0, which is kBuffer1.
    r[kS0] += 160;
    r[kA0] = r[kS0];
    r[kA1] = 0;
    r[kA2] = 240;
    r[kA3] = r[kS1];
    r[kRa] = 0x80018748;
    c.mem_w32(sp + 16, r[kS2], kStore);
    psx::cpu::accountGuestInstructions(c, 7);
    publishEnvironmentStep(core);

    // Whatever the environment steps left in bytes 16 and 17 of the buffers, the routine sets them.
    r[kV0] = 1;
    c.mem_w8(kBuffer1 + 17, 1, kStore);
    c.mem_w8(kBuffer0 + 17, static_cast<std::uint8_t>(r[kV0]), kStore);
    c.mem_w8(kBuffer1 + 16, 0, kStore);
    c.mem_w8(kBuffer0 + 16, 0, kStore);

    r[kRa] = c.mem_r32(sp + 44);
    r[kS2] = c.mem_r32(sp + 40);
    r[kS1] = c.mem_r32(sp + 36);
    r[kS0] = c.mem_r32(sp + 32);
    r[kSp] = sp + 48;
    psx::cpu::accountGuestInstructions(c, 16);
}

void registerOverride(Core& core) {
    psx::cpu::installNativeOverride(core, kRoutine, "display_init::initialize", run, psx::cpu::NativeReturn::Values);
}

} // namespace kr::display_init
