#pragma once
// Diagnostic and capture settings: run-only variables set in the environment or, for the run only, from
// the debug console, which refuses those naming a file or directory the program writes. Each accessor
// reads the current value afresh; a list, pair, mask or offset is parsed from its text at each call.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace psx::config {

struct StoreWatchSettings {
    std::string text;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> range;
    std::uint32_t limit = 0;
    bool registers = false;
    bool backtrace = false;
};

struct SnapshotSchedule {
    std::vector<std::uint32_t> frames;
    std::uint32_t every = 0;
    std::uint32_t max = 0;
};

struct ForcedInput {
    std::optional<std::uint16_t> buttons;
    std::optional<std::uint16_t> hold;
    std::uint32_t holdAt = 0;
    std::int64_t stopAt = -1;
};

struct GuestPoke {
    std::uint32_t address = 0;
    std::uint32_t value = 0;
    std::uint32_t width = 1;
};

StoreWatchSettings store_watch();
SnapshotSchedule snapshot_schedule();
long present_dump_first_fence();
std::vector<std::uint32_t> present_shot_frames();
std::string gpu_dump_dir();
std::vector<std::uint32_t> gpu_shot_frames();
long gpu_scene_dump_frame();
bool gpu_validation();
std::string present_sink();
std::string movie_fps();
long movie_max_frames();
bool movie_dc_only();
bool movie_dump_codes();
std::string wav_capture_path();
std::optional<std::uint32_t> spu_write_backtrace();
std::optional<std::vector<GuestPoke>> guest_poke();
std::string guest_poke_text();
ForcedInput forced_input();
std::vector<std::uint32_t> pad_shot_frames();
std::vector<std::uint32_t> pad_dump_frames();
bool no_host_pads();
bool memory_census();
std::string memory_census_path();

} // namespace psx::config
