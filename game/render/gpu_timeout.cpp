#include "render/gpu_timeout.h"

#include "cpu/execution.h"
#include "cpu/native_dispatch.h"
#include "cpu/write_invalidation.h"
#include "psx/core/core.h"
#include "tallow/log.h"

#include <cstdlib>

namespace kr::gpu_timeout {
namespace {

constexpr auto kStore = psx::cpu::ExecutableWriteSource::mapped_store;
// The game's VSync state: where it reads GPUSTAT and the counter register, its last counter value and its
// field count.
constexpr std::uint32_t kGpuStatusPointer = 0x8011cb84;
constexpr std::uint32_t kCounterPointer = 0x8011cb88;
constexpr std::uint32_t kLastCounter = 0x8011cb8c;
constexpr std::uint32_t kFieldCount = 0x8011dc50;

} // namespace

void setAlarm(Core* core) {
    if (core == nullptr) {
        tallow::error("kr-gpu-timeout", "set_alarm received a null Core");
        std::abort();
    }
    Core& c = *core;
    auto& r = c.regs.r;
    using namespace psx::cpu;

    r[kSp] -= 24;
    c.mem_w32(r[kSp] + 16, r[kRa], kStore);
    r[kRa] = 0x800ecb48;
    r[kA0] = 0xffffffffu;
    accountGuestInstructions(c, 4);

    // VSync(-1), as the game's routine runs it: the register reads happen, their values are not used.
    r[kV0] = c.mem_r32(kGpuStatusPointer);
    r[kV1] = c.mem_r32(kCounterPointer);
    r[kSp] -= 32;
    const std::uint32_t frame = r[kSp];
    c.mem_w32(frame + 24, r[kRa], kStore);
    c.mem_w32(frame + 20, r[kS1], kStore);
    c.mem_w32(frame + 16, r[kS0], kStore);
    (void)c.mem_r32(r[kV0]);
    (void)c.mem_r32(r[kV1]);
    r[kV1] = c.mem_r32(kLastCounter);
    accountGuestInstructions(c, 16);
    r[kV0] = c.mem_r32(kFieldCount);
    accountGuestInstructions(c, 4);
    r[kRa] = c.mem_r32(frame + 24);
    r[kS1] = c.mem_r32(frame + 20);
    r[kS0] = c.mem_r32(frame + 16);
    r[kSp] = frame + 32;
    accountGuestInstructions(c, 6);

    r[kV0] += kFields;
    r[kAt] = 0x80120000;
    c.mem_w32(kDeadline, r[kV0], kStore);
    c.mem_w32(kCleared, 0, kStore);
    r[kRa] = c.mem_r32(r[kSp] + 16);
    r[kSp] += 24;
    accountGuestInstructions(c, 9);
}

void registerOverride(Core& core) {
    installNativeOverride(core, kRoutine, "gpu_timeout::setAlarm", setAlarm, psx::cpu::NativeReturn::Values);
}

} // namespace kr::gpu_timeout
