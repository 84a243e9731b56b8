#pragma once
// A developer's warp to any stage, part and checkpoint of Kestrava. Choosing a checkpoint only arms the
// warp; at the start of the next main-loop pass that no music transaction, movie cleanup or parked update
// loop holds up, the frame driver applies it by writing the target into the game's state and setting the
// game's mode byte, so that the game itself loads that stage. A warp is applied or dropped once. One lives
// in the title session. Game thread only.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

class Core;

namespace kr {

class StageWarp {
public:
    struct Arrival {
        std::uint32_t stage = 0;
        std::uint32_t part = 0;
        std::uint32_t checkpoint = 0;
    };

    // Indexed by the game's stage number.
    static constexpr std::array<std::string_view, 13> kStageNames = {
        "Harbour Gate", "Salt Flats",   "Old Quarter", "Aqueduct",  "Foundry",      "Glass Gardens", "Rail Yard",
        "Stormbreak",   "Sunken Vault", "Ember Ridge", "Sky Docks", "Iron Throne", "Last Light",
    };

    // The game's state bytes and its table of checkpoint arrays (per stage two parts, one word each).
    static constexpr std::uint32_t kMode = 0x801721c0;
    static constexpr std::uint32_t kSubMode = 0x801721c1;
    static constexpr std::uint32_t kModeAux = 0x801721c2;
    static constexpr std::uint32_t kStage = 0x801721cc;
    static constexpr std::uint32_t kPart = 0x801721cd;
    static constexpr std::uint32_t kPartAux = 0x801721cf;
    static constexpr std::uint32_t kCheckpoint = 0x801721dd;
    static constexpr std::uint32_t kCheckpointAux = 0x801721de;
    static constexpr std::uint32_t kCheckpointTable = 0x800f42b4;
    static constexpr std::uint32_t kMainRamBase = 0x80000000;
    static constexpr std::uint32_t kCheckpointTableWords = 26;
    static constexpr std::uint8_t kModeStage = 6;     // a stage is being played
    static constexpr std::uint8_t kModeLoad = 4;      // load a stage
    static constexpr std::uint8_t kModeRestart = 5;   // restart the current stage and part

    explicit StageWarp(Core& core) : core_(core) {}

    // The mode byte is 6 and the sub-mode byte 0.
    static bool stageRunning(Core& core);
    // Checkpoints of a stage's part: the entries of its array up to the next array above it, or up to the
    // table for the highest one; 0 for a pointer that is not a KSEG0 address below the table.
    static std::uint32_t checkpointCount(Core& core, std::uint32_t stage, std::uint32_t part);
    // The stage's name, or "unknown" past the table.
    static std::string_view stageName(std::uint32_t stage);

    // Arms the warp (a second arm before the next field replaces the arrival) and answers the reply.
    std::string arm(const Arrival& arrival);
    // Carries out an armed warp at the start of field `field`; dropped, with an error line, when no stage
    // runs any more.
    void applyArmed(std::uint32_t field);

    bool armed() const { return armed_; }
    const Arrival& arrival() const { return arrival_; }

private:
    Core& core_;
    bool armed_ = false;
    Arrival arrival_{};
};

} // namespace kr
