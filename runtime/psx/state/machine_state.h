#pragma once
// One running Game as a state file image and back. The machine's sections are written in a fixed order
// (cpu first, cd last) and applied in the reverse order; a title that keeps state outside the emulated
// machine adds the section "title" through its native state port. A restore runs the checks that judge
// the file as a whole (the container, the title's agreement with the file, the presence of every machine
// section, the title envelope and version) before anything changes. A section that refuses after that
// leaves the sections applied before it in place: a caller that must not keep a half-restored machine
// captures it first and restores that capture (state_command does).
//
// Main thread, at a field boundary, while no guest code runs.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class Game;

namespace psx::state {

class NativeStatePort;

// What a successful restore applied.
struct StateOutcome {
    std::vector<std::string> sections; // in file order, "title" included
    std::uint64_t bytes = 0;           // of the file image
    std::uint64_t field = 0;           // the restored machine's display field
    std::uint32_t invalidationRanges = 0;
};

class MachineState {
public:
    explicit MachineState(Game& game) : game_(game) {}

    // What a capture is for: a state (a file), or the put-back of a load that may be refused part-way, whose
    // title section is the port's put-back capture and which only `restore` with the same purpose reads.
    enum class Purpose { state, putBack };

    // The whole file image; nothing, with one sentence in `error`, when a section or the title refuses.
    std::optional<std::vector<std::uint8_t>> capture(std::string& error, Purpose purpose = Purpose::state);
    std::optional<StateOutcome> restore(std::span<const std::uint8_t> bytes, std::string& error,
                                        Purpose purpose = Purpose::state);
    // Whether the last restore got past its checks and began changing the machine (so that a refusal
    // after that left it part-way).
    bool applicationBegan() const { return applicationBegan_; }
    // The title's port for this game's machine, or null.
    static NativeStatePort* titlePort(Game& game);
    // The machine sections this build writes and needs, in write order.
    static std::vector<std::string_view> machineSections();

private:
    Game& game_;
    bool applicationBegan_ = false;
};

} // namespace psx::state
