#pragma once
// Sits between the pad service and the guest for the first port. Every pad frame the guest is given is
// recorded in memory and, while a sink is open, streamed to its file on disk; a recording can be replayed
// from boot in place of the player, or resumed: fast-forwarded (unpaced, muted, the player's input
// ignored) until it runs out, then handed over to the player. Recording never stops, so a replayed or
// resumed session can itself be resumed later.
//
// The pad service owns one per Game, configures it at its first pad frame and services it every pad
// frame. Main thread only: the pad service, the sound pump, the frame pacer and the debug console all run
// there.
#include "psx/input/card_snapshot.h"
#include "psx/input/pad_recording.h"
#include "psx/input/phase_replay.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace psx::input {

struct PadSessionConfig {
    // Empty for the default sink in a shown run that sets no replay path (none otherwise), "0" for none.
    std::string recordPath;
    std::string replayPath;
    std::string resumePath;
    // The run shows a window.
    bool shown = false;
    // A host-only screen takes live input only: no sink, no replay, no resume.
    bool hostOnly = false;
    // Which card the session starts from; may be empty.
    std::function<CardSnapshot()> cardSnapshotSource;
};

class PadRecordReplay {
public:
    // The default sink and the five before it, 1 the newest; relative to the working directory.
    static constexpr const char* kDefaultSink = "scratch/bin/pad_session.pad";
    static constexpr int kRotatedSinks = 5;
    static std::string rotatedSink(int index) { return "scratch/bin/pad_session." + std::to_string(index) + ".pad"; }

    PadRecordReplay() = default;
    PadRecordReplay(const PadRecordReplay&) = delete;
    PadRecordReplay& operator=(const PadRecordReplay&) = delete;

    // Once, before the first service.
    void configure(const PadSessionConfig& config);
    // Records the frame and returns the mask to deliver: the replay's while one drives the pad, else `mask`.
    std::uint16_t service(std::uint64_t phase, std::uint16_t mask);
    // Writes the recording, or its first `frames` frames when not 0, replacing the file atomically.
    // False, with nothing written, for a null path or an empty recording.
    bool saveRecording(const char* path, std::uint64_t frames) const;

    // A replay exists and is still playing; injected presses are refused meanwhile.
    bool replayPending() const { return replay_ != nullptr && replay_->playing(); }
    // A resume is still fast-forwarding: the frame pacer runs unpaced and the sound pump queues nothing.
    bool fastForwarding() const { return resume_ && replayPending(); }
    std::uint64_t totalFrames() const { return recording_.frames(); }
    // The index of the frame serviced last; 0 before any.
    std::uint32_t frameIndex() const { return serviced_ == 0 ? 0 : serviced_ - 1; }

    bool configured() const { return configured_; }
    const PadRecording& recording() const { return recording_; }
    // The card image the recording started from; a bug report attaches it.
    const std::vector<std::uint8_t>& cardImage() const { return cardImage_; }
    bool hasSink() const { return sink_ != nullptr; }
    const PhaseReplay* replay() const { return replay_.get(); }

    void openSink(const PadSessionConfig& config, const CardIdentity& identity);

private:
    // The file's bytes as read earlier, or nothing with the reading's error text.
    void loadReplay(const std::string& path, const CardIdentity& runIdentity,
                    const std::optional<std::vector<std::uint8_t>>& bytes, const std::string& error);

    bool configured_ = false;
    std::uint32_t serviced_ = 0;
    PadRecording recording_;
    std::vector<std::uint8_t> cardImage_;
    std::unique_ptr<PadRecordingWriter> sink_;
    std::unique_ptr<PhaseReplay> replay_;
    bool resume_ = false;
    // The resume's recording ran out and the player has the pad.
    bool handedOver_ = false;
    bool replayChecked_ = false;
};

} // namespace psx::input
