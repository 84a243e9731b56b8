#pragma once
// Puts a Game's pad into a resume of a short unkeyed recording, as ZENTRIX_PAD_RESUME does at the first pad
// frame, with no recording sink (the frames served are recorded in memory only): the Game fast-forwards
// while the recording still runs, that is until its last mask has been delivered. The recording is written
// to `file` first.
#include "psx/game/game.h"
#include "psx/input/pad_record_replay.h"
#include "psx/input/pad_recording.h"
#include "psx/platform/fs_util.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zentrix::test {

inline void resumeRecording(Game& game, const std::filesystem::path& file, const std::vector<std::uint16_t>& masks) {
    psx::input::PadRecording route;
    for (const std::uint16_t mask : masks)
        route.append({psx::input::kUnkeyedPhase, mask});
    const std::vector<std::uint8_t> bytes = route.encode();
    std::string error;
    ASSERT_TRUE(Fs::writeFile(file.string(), bytes.data(), bytes.size(), error)) << error;
    psx::input::PadSessionConfig config;
    config.resumePath = file.string();
    config.recordPath = "0";
    game.pad.recordReplay.configure(config);
    ASSERT_TRUE(game.pad.recordReplay.fastForwarding()) << "the resume was refused";
}

// One pad frame of the resume, served as the pad service would with nothing pressed live: returns the mask
// the replay gives, the next recorded one while the recording lasts; nothing is written to the guest.
inline std::uint16_t deliverResumedFrame(Game& game) {
    return game.pad.recordReplay.service(psx::input::kUnkeyedPhase, 0xFFFF);
}

} // namespace zentrix::test
