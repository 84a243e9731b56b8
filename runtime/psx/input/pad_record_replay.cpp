/*
 * Chooses, for one pad frame at a time, between the player's mask and a recorded one, and records
 * the choice. configure takes the card snapshot, reads the file to replay, opens the sink and then
 * decodes and checks the replay; service must come after it, since configure replaces the
 * recording that service appends to. In service the mask is settled first and only then appended
 * to the in-memory recording, whose answer tells the sink how to write the same frame. A refused
 * replay or a sink that does not open is logged, and the run goes on without it.
 */
#include "psx/input/pad_record_replay.h"

#include "psx/platform/fs_util.h"
#include "psx/platform/scratch_path.h"
#include "tallow/format.h"
#include "tallow/log.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

namespace psx::input {

namespace {

constexpr const char* kPadRecordReplayChannel = "padrec";

// Keeps the five sinks before this one: pad_session.pad becomes .1, .1 becomes .2, and .5 is dropped.
// A missing file is simply not renamed. Nothing is renamed through a link beneath scratch/: the sink's own
// open then refuses the path in the rule's words.
void rotateDefaultSink() {
    std::string refused;
    if (!psx::platform::reachableWithoutLinks(PadRecordReplay::kDefaultSink, refused)) return;
    // Oldest first: .4 becomes .5, then .3 becomes .4, down to .1 becoming .2. The other way
    // round, the first rename would overwrite a file not yet moved. The live name moves last, into
    // the freed .1.
    for (int i = PadRecordReplay::kRotatedSinks - 1; i >= 1; --i)
        std::rename(PadRecordReplay::rotatedSink(i).c_str(), PadRecordReplay::rotatedSink(i + 1).c_str());
    std::rename(PadRecordReplay::kDefaultSink, PadRecordReplay::rotatedSink(1).c_str());
}

} // namespace

void PadRecordReplay::configure(const PadSessionConfig& config) {
    configured_ = true;
    CardSnapshot snapshot;
    if (config.cardSnapshotSource) snapshot = config.cardSnapshotSource();
    // The identity must be in place before the recording is saved, because encode writes it into
    // the header. Only the image is moved out of the snapshot, so snapshot.identity stays usable
    // below.
    recording_ = PadRecording(snapshot.identity);
    cardImage_ = std::move(snapshot.image);
    // The in-memory recording still runs on such a screen, so saveRecording keeps working.
    if (config.hostOnly) {
        tallow::info(kPadRecordReplayChannel, "live input only: no recording sink, no replay, no resume (host-only screen)");
        return;
    }
    // Resume wins over replay. resume_ is set before loading because loadReplay chooses its
    // wording and its card rule by it.
    std::string path = config.replayPath;
    if (!config.resumePath.empty()) {
        path = config.resumePath;
        resume_ = true;
    }
    // The replay is read before the sink opens: resuming from the last session's sink, or recording over
    // the file being replayed, would otherwise rotate it away or replace it first.
    std::string readError;
    std::optional<std::vector<std::uint8_t>> replayBytes;
    if (!path.empty()) replayBytes = Fs::readFile(path, readError);
    openSink(config, snapshot.identity);
    if (!config.resumePath.empty() && !config.replayPath.empty())
        tallow::warn(kPadRecordReplayChannel,
                     "both ZENTRIX_PAD_RESUME and ZENTRIX_PAD_REPLAY are set — using RESUME ({}) and IGNORING "
                     "REPLAY ({}); they are two different intentions",
                     config.resumePath, config.replayPath);
    if (!path.empty()) loadReplay(path, snapshot.identity, replayBytes, readError);
    // A refused or unreadable file shows only as a null replay_; the run then goes on as a live
    // one.
    if (resume_ && replay_ == nullptr) {
        tallow::error(kPadRecordReplayChannel,
                      "ZENTRIX_PAD_RESUME={} produced no replay — this run starts from BOOT with no replayed input. "
                      "Not fast-forwarding",
                      path);
        resume_ = false;
    }
}

void PadRecordReplay::openSink(const PadSessionConfig& config, const CardIdentity& identity) {
    std::string path = config.recordPath;
    std::string_view suffix;
    // The default sink needs both the record and the replay path empty, so a resume alone still
    // rotates and records, while a replay does not. A run without a window leaves the earlier
    // sessions' files alone.
    if (path.empty() && config.replayPath.empty() && config.shown) {
        rotateDefaultSink();
        path = kDefaultSink;
        suffix = " (prev rotated to pad_session.1..5.pad; use replays/<cat>/<name>.pad to keep a repro)";
    }
    if (path.empty() || path == "0") return;
    std::string error;
    sink_ = PadRecordingWriter::open(path.c_str(), identity, error);
    if (sink_ != nullptr)
        tallow::info(kPadRecordReplayChannel, "recording -> {} (phase-keyed v{}, card {}){}", path, PadRecording::kVersion,
                     identity.describe(), suffix);
    else
        tallow::error(kPadRecordReplayChannel, "recording sink NOT opened: {}", error);
}

void PadRecordReplay::loadReplay(const std::string& path, const CardIdentity& runIdentity,
                                 const std::optional<std::vector<std::uint8_t>>& bytes, const std::string& error) {
    const char* word = resume_ ? "resume" : "replay";
    if (!bytes) {
        tallow::error(kPadRecordReplayChannel, "{} REFUSED: {}", word, error);
        return;
    }
    DecodedPadRecording decoded = PadRecording::decode(*bytes);
    if (!decoded.ok) {
        tallow::error(kPadRecordReplayChannel, "{} REFUSED: {}: {}", word, path, decoded.error);
        return;
    }
    const CardIdentity& recorded = decoded.recording.identity();
    if (recorded.kind == 0) {
        tallow::warn(kPadRecordReplayChannel,
                     "{} {} does not record which memory card it started from (a migrated raw recording); a route "
                     "that branches on the card's contents may not follow it",
                     word, path);
    } else if (!(recorded == runIdentity)) {
        if (!resume_) {
            tallow::error(kPadRecordReplayChannel,
                          "replay REFUSED: {} was recorded against card {}, this run's card is {}. The title's front "
                          "end branches on what the card holds, so the same presses would answer a different "
                          "screen. Point ZENTRIX_CARD at a copy of the recorded card, or re-record",
                          path, recorded.describe(), runIdentity.describe());
            return;
        }
        tallow::warn(kPadRecordReplayChannel,
                     "resume: {} was recorded against card {}, this run's card is {} (the session saved since). "
                     "Resuming anyway; the phase report says where the route departs if it does",
                     path, recorded.describe(), runIdentity.describe());
    }
    // These three are read for the log before the move below gives the recording away; `recorded`
    // refers into it as well and must not be used afterwards.
    const std::size_t segments = decoded.recording.segments().size();
    const std::uint64_t frames = decoded.recording.frames();
    const bool keyed = decoded.recording.keyed();
    replay_ = std::make_unique<PhaseReplay>(std::move(decoded.recording));
    replayChecked_ = false;
    tallow::info(kPadRecordReplayChannel, "{} {} frame(s) in {} {} segment(s) <- {}{}", resume_ ? "RESUMING from" : "replaying",
                 frames, segments, keyed ? "phase-keyed" : "UNKEYED (absolute from boot)", path,
                 resume_ ? " (fast-forward: unpaced, muted, FMVs uncapped — control is handed over when the "
                           "recording runs out)"
                         : "");
}

std::uint16_t PadRecordReplay::service(std::uint64_t phase, std::uint16_t mask) {
    // Raised first, so frameIndex already names this frame in the hand-over message: 0 for the
    // first.
    serviced_ += 1;
    // The phase is known only once frames arrive, so this check waits for the first service call
    // and runs once per loaded replay. An unkeyed recording passes whatever the phase.
    if (replay_ != nullptr && !replayChecked_) {
        replayChecked_ = true;
        if (phase == kUnkeyedPhase && replay_->recording().keyed()) {
            tallow::error(kPadRecordReplayChannel,
                          "replay REFUSED: the recording is phase-keyed but this title declares no input phase "
                          "(GameRuntime::inputPhase), so no segment could ever be matched");
            replay_.reset();
            resume_ = false;
        }
    }
    if (replay_ != nullptr) {
        // With no mask from the replay, the player's own stands. For a resume, the first such
        // frame is the hand-over, logged once.
        if (const std::optional<std::uint16_t> replayed = replay_->next(phase)) {
            mask = *replayed;
        } else if (resume_ && !handedOver_) {
            handedOver_ = true;
            tallow::info(kPadRecordReplayChannel,
                         "RESUME handed over at pad frame {} — real-time pacing, sound and control are yours. This "
                         "session keeps recording, so you can resume from here too",
                         frameIndex());
        }
    }
    // The frame recorded is the one delivered, replayed or live, so a replayed stretch becomes
    // part of the new recording. The sink must get the kind that append returned for this same
    // frame, or the file drifts from memory.
    const PadFrame frame{phase, mask};
    const PadAppend kind = recording_.append(frame);
    if (sink_ != nullptr) sink_->append(frame, kind);
    return mask;
}

bool PadRecordReplay::saveRecording(const char* path, std::uint64_t frames) const {
    if (path == nullptr || recording_.frames() == 0) return false;
    // A count past the end writes the whole recording, as encode stops when the runs do.
    const std::vector<std::uint8_t> bytes = recording_.encode(frames);
    std::string error;
    if (!psx::platform::makeParentFolders(path, error)) {
        // An errno of 0 keeps the text makeParentFolders gave; with an errno set, a general
        // message replaces it.
        if (errno != 0) error = tallow::format("cannot create the directory for {}", path);
        tallow::error(kPadRecordReplayChannel, "{}", error);
        return false;
    }
    // Replaced whole or not at all: a crash mid-save must not cost the developer the file already there.
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!psx::platform::replaceFile(path, text, error)) {
        tallow::error(kPadRecordReplayChannel, "{}", error);
        return false;
    }
    return true;
}

} // namespace psx::input
