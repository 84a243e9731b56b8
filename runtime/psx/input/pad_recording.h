#pragma once
// Pad recordings: the first port's pad masks as the guest was given them, one per pad frame (one per
// display field), grouped by the title's input phase, and the memory card the run started from. The
// game's own state is not stored: a recording is replayed from boot so that the game walks the same route.
//
// The file ("PSXPADPH", version 1, little-endian) is a 48-byte header (magic, version, card identity kind,
// 32 digest bytes) followed by records: a phase record (tag 'P', u64 phase) opens a segment, run records
// (tag 'R', u16 mask, u32 frames, never 0) fill it. The streaming writer keeps such a file on disk complete
// after every frame, so a run that crashes still leaves a replayable recording of every frame it serviced
// before a write failed.
//
// Main thread only.
#include "psx/input/card_snapshot.h"
#include "psx/platform/blob_codec.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace psx::input {

// The phase of a title that declares none; an unkeyed segment matches whatever phase the game is in.
inline constexpr std::uint64_t kUnkeyedPhase = ~std::uint64_t{0};
// A digital pad mask with nothing pressed (the masks are active low).
inline constexpr std::uint16_t kNeutralMask = 0xFFFF;

struct PadFrame {
    std::uint64_t phase = kUnkeyedPhase;
    std::uint16_t mask = kNeutralMask;
};

struct PadRun {
    std::uint16_t mask = kNeutralMask;
    std::uint32_t frames = 0;
    bool operator==(const PadRun&) const = default;
};

struct PadSegment {
    std::uint64_t phase = kUnkeyedPhase;
    std::vector<PadRun> runs;

    // Sums in 64 bits: a segment's runs may together hold more frames than a u32 could count.
    std::uint64_t frames() const;
    // The mask of the run holding frame i (from 0), or neutral past the end.
    std::uint16_t maskAt(std::uint64_t i) const;
    // How many frames at index i or later lie in runs that press something.
    std::uint64_t inputFramesFrom(std::uint64_t i) const;
};

// What appending a frame did.
enum class PadAppend : std::uint8_t { lengthenedRun = 0, newRun = 1, newSegment = 2 };

struct DecodedPadRecording;

class PadRecording {
public:
    static constexpr char kMagic[] = "PSXPADPH"; // 8 bytes on disk, no terminator
    static constexpr std::uint32_t kVersion = 1;
    static constexpr std::uint64_t kHeaderBytes = 48;
    static constexpr std::uint64_t kPhaseRecordBytes = 9;
    static constexpr std::uint64_t kRunRecordBytes = 7;

    explicit PadRecording(CardIdentity identity = {}) : identity_(identity) {}

    PadAppend append(PadFrame frame);
    // True when any segment is keyed to a phase.
    bool keyed() const;
    // The whole recording, or its first `limit` frames when limit is not 0. Never ends on a phase record.
    std::vector<std::uint8_t> encode(std::uint64_t limit = 0) const;
    // Never throws: a malformed file gives ok false and a text saying what is wrong (and, for a record,
    // at which byte).
    static DecodedPadRecording decode(std::span<const std::uint8_t> bytes);

    static void putHeader(psx::platform::BlobWriter& out, const CardIdentity& identity);
    static void putPhase(psx::platform::BlobWriter& out, std::uint64_t phase);
    static void putRun(psx::platform::BlobWriter& out, PadRun run);

    const CardIdentity& identity() const { return identity_; }
    const std::vector<PadSegment>& segments() const { return segments_; }
    std::uint64_t frames() const { return frames_; }

private:
    CardIdentity identity_;
    std::vector<PadSegment> segments_;
    std::uint64_t frames_ = 0;
};

struct DecodedPadRecording {
    PadRecording recording; // valid when ok
    bool ok = false;
    std::string error;
};

// "unkeyed" for the unkeyed phase, else the phase in hexadecimal ("0x1f").
std::string describePhase(std::uint64_t phase);

// Keeps a recording file on disk complete after every appended frame. A new run costs one record; a run
// that grows rewrites its frame count in place. The file is first written under a unique temporary name
// beside the target and renamed over it once its header is on disk, so the target always holds either
// what was there before or a whole header. A link planted at the target is never followed: beneath
// scratch/ it is refused, elsewhere replaced.
// A write that fails stops the writer for good; the in-memory recording is unaffected.
class PadRecordingWriter {
public:
    // Null with `error` set when the file cannot be made.
    static std::unique_ptr<PadRecordingWriter> open(const char* path, const CardIdentity& identity,
                                                    std::string& error);
    ~PadRecordingWriter();
    PadRecordingWriter(const PadRecordingWriter&) = delete;
    PadRecordingWriter& operator=(const PadRecordingWriter&) = delete;

    // `kind` is what PadRecording::append said of the same frame. False once the writer has failed.
    bool append(PadFrame frame, PadAppend kind);
    // Stops the writer and says so, every call.
    void fail(const char* what);
    // Writes raw bytes at the end of the file.
    bool write(std::span<const std::uint8_t> bytes);

    bool failed() const { return failed_; }

private:
    explicit PadRecordingWriter(int fd) : fd_(fd) {}
    bool writeAll(std::span<const std::uint8_t> bytes);

    int fd_ = -1;
    bool failed_ = false;
    std::uint32_t runFrames_ = 0;
    std::int64_t countOffset_ = -1;
};

} // namespace psx::input
