#include "debug/stage_warp.h"

#include "cpu/write_invalidation.h"
#include "psx/core/core.h"
#include "tallow/log.h"

namespace kr {
namespace {
constexpr const char* kChannel = "kr-warp";
} // namespace

bool StageWarp::stageRunning(Core& core) {
    return core.mem_r8(kMode) == kModeStage && core.mem_r8(kSubMode) == 0;
}

std::uint32_t StageWarp::checkpointCount(Core& core, std::uint32_t stage, std::uint32_t part) {
    const std::uint32_t first = core.mem_r32(kCheckpointTable + 8 * stage + 4 * part);
    // Only a KSEG0 address below the table can name an array. Anything else (0, a stray pointer, one a
    // restored state brought) would give a count that wraps or reaches hundreds of millions, and the debug
    // menu builds one place per checkpoint: such a pointer has none.
    if (first < kMainRamBase || first >= kCheckpointTable) return 0;
    // The arrays lie below the table in the table's order; the next array up ends this one.
    std::uint32_t end = kCheckpointTable;
    for (std::uint32_t i = 0; i < kCheckpointTableWords; ++i) {
        const std::uint32_t h = core.mem_r32(kCheckpointTable + 4 * i);
        if (first < h && h < end) end = h;
    }
    return (end - first) >> 2;
}

std::string_view StageWarp::stageName(std::uint32_t stage) {
    return stage < kStageNames.size() ? kStageNames[stage] : std::string_view{"unknown"};
}

std::string StageWarp::arm(const Arrival& arrival) {
    arrival_ = arrival;
    armed_ = true;
    return tallow::format("ok: warp armed for stage {} ({}) part {} checkpoint {}", arrival.stage,
                          stageName(arrival.stage), arrival.part, arrival.checkpoint);
}

void StageWarp::applyArmed(std::uint32_t field) {
    if (!armed_) return;
    armed_ = false;
    const Arrival a = arrival_;
    if (!stageRunning(core_)) {
        tallow::error(kChannel, "stage {} part {} dropped at f{}: no stage is running", a.stage, a.part, field);
        return;
    }
    const bool same = a.stage == core_.mem_r8(kStage) && a.part == core_.mem_r8(kPart);
    const std::uint8_t mode = same ? kModeRestart : kModeLoad;
    constexpr auto kStore = psx::cpu::ExecutableWriteSource::mapped_store;
    core_.mem_w8(kStage, static_cast<std::uint8_t>(a.stage), kStore);
    core_.mem_w8(kPart, static_cast<std::uint8_t>(a.part), kStore);
    core_.mem_w8(kCheckpoint, static_cast<std::uint8_t>(a.checkpoint), kStore);
    core_.mem_w8(kPartAux, 0, kStore);
    core_.mem_w8(kCheckpointAux, 0, kStore);
    core_.mem_w8(kSubMode, 0, kStore);
    core_.mem_w8(kModeAux, 0, kStore);
    // Last: the game acts on the mode byte, so everything it reads must be in place first.
    core_.mem_w8(kMode, mode, kStore);
    tallow::info(kChannel, "stage {} ({}) part {} checkpoint {} requested at f{}", a.stage, stageName(a.stage), a.part,
                 a.checkpoint, field);
}

} // namespace kr
