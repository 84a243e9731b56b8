/*
 * Fills the runtime's debug menu with a tree of warp targets and a verb that sets player two's
 * life. `places` builds the tree from the checkpoint table in guest memory, and choosing a leaf
 * only arms the session's StageWarp. Both entries also carry a check that returns the reason while
 * the action is not allowed.
 */
#include "debug/debug_menu.h"

#include "coop/coop.h"
#include "debug/stage_warp.h"
#include "runtime/session.h"

#include "tallow/format.h"

#include <string>
#include <vector>

namespace kr {
namespace {

// The checkpoint table gives each stage 8 bytes, 4 per part, so a part number of 2 would read the
// next stage's first word.
constexpr std::uint32_t kParts = 2;

// Every stage by name; under it each part with checkpoints, and under that each checkpoint as an arrival.
// The counts are the game's checkpoint table as it stands now.
std::vector<psx::game::WarpPlace> places(Core& core) {
    std::vector<psx::game::WarpPlace> stages;
    for (std::uint32_t stage = 0; stage < StageWarp::kStageNames.size(); ++stage) {
        psx::game::WarpPlace place{std::string(StageWarp::kStageNames[stage]), {}, {}};
        for (std::uint32_t part = 0; part < kParts; ++part) {
            const std::uint32_t count = StageWarp::checkpointCount(core, stage, part);
            // A part without checkpoints gets no row, but its stage stays listed even if both
            // parts are left out.
            if (count == 0) continue;
            psx::game::WarpPlace partPlace{tallow::format("part {}", part), {}, {}};
            for (std::uint32_t checkpoint = 0; checkpoint < count; ++checkpoint)
                partPlace.children.push_back({tallow::format("checkpoint {}", checkpoint), {},
                                              [stage, part, checkpoint](Core& c) {
                                                  // The three numbers are captured by value because
                                                  // the loops are long over when a leaf is chosen.
                                                  return session(c).stageWarp.arm({stage, part, checkpoint});
                                              }});
            place.children.push_back(std::move(partPlace));
        }
        stages.push_back(std::move(place));
    }
    return stages;
}

std::string warpRefusal(Core& core) {
    return StageWarp::stageRunning(core) ? std::string() : std::string("a warp is legal only while a stage is running");
}

} // namespace

DebugMenu::DebugMenu() {
    warp({.levels = {"stage", "part", "checkpoint"}, .places = places, .refusal = warpRefusal});
    verb({.name = "coop-life",
          .help = "Set player 2's life",
          .parameters = {psx::game::DebugParam::integer("life", 0, 127)},
          .action =
              [](psx::game::DebugCall call) {
                  // The declared range of 0 to 127 fits in a byte, so the cast keeps such a value
                  // whole.
                  call.out = session(call.core).coop.setLife(static_cast<std::uint8_t>(call.values.value[0]));
              },
          .availability =
              [](Core& core) {
                  return session(core).coop.seat == coop::Seat::playing ? std::string()
                                                                        : std::string("player 2 is not playing");
              },
          .menuRow = true});
}

DebugMenu::~DebugMenu() = default;

} // namespace kr
