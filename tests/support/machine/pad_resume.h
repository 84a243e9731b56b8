#pragma once
// Puts a Game's pad into a resume of a short unkeyed recording, as ZENTRIX_PAD_RESUME does at the first pad
// frame, without recording anything: the Game fast-forwards while the recording still runs, that is until
// its last mask has been delivered. The recording is written to `file` first.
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

// One pad frame of the resume: the next recorded mask goes to the guest, as the pad service would give it.
inline std::uint16_t deliverResumedFrame(Game& game) {
    return game.pad.recordReplay.service(psx::input::kUnkeyedPhase, 0xFFFF);
}

} // namespace zentrix::test
