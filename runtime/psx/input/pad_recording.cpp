/*
 * Holds a pad recording as segments of one phase, each a list of runs of one mask, and moves it to
 * and from a tagged byte format. PadRecording::append grows the model a frame at a time and
 * reports what changed; the writer uses that report to make the same change on disk, so both must
 * see the same frames in the same order. encode and the writer share putHeader, putPhase and
 * putRun, which keeps their bytes alike. decode reads them back and refuses the whole input at the
 * first broken rule.
 */
#include "psx/input/pad_recording.h"

#include "psx/platform/scratch_path.h"
#include "tallow/format.h"
#include "tallow/log.h"
#include "tallow/platform.h"
#include "tallow/sha.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace psx::input {

namespace {

// The tag byte that opens a record also tells its length: 9 bytes for a phase (tag, 8-byte key), 7
// for a run (tag, 2-byte mask, 4-byte count). Changing a tag makes files already written
// undecodable.
constexpr std::uint8_t kPhaseTag = 'P';
constexpr std::uint8_t kRunTag = 'R';

void reportFailure(const char* what) {
    tallow::error("padrec", "recording sink {} FAILED; frames after this point are not in the file", what);
}

DecodedPadRecording refuse(std::string error) {
    DecodedPadRecording out;
    out.error = std::move(error);
    return out;
}

} // namespace

std::string CardIdentity::describe() const {
    switch (kind) {
    case 2:
        return "sha256 " + tallow::content::sha256_hex(digest);
    case 1:
        return "no card image";
    case 0:
        return "unknown";
    default:
        return "invalid";
    }
}

std::uint64_t PadSegment::frames() const {
    std::uint64_t total = 0;
    for (const PadRun& run : runs)
        total += run.frames;
    return total;
}

// Walks the runs, taking each length off i. With runs of 3 and 2 frames, index 4 becomes 1 in the
// second run and returns its mask; index 5 is past the end and returns the neutral mask.
std::uint16_t PadSegment::maskAt(std::uint64_t i) const {
    for (const PadRun& run : runs) {
        if (i < run.frames) return run.mask;
        i -= run.frames;
    }
    return kNeutralMask;
}

// Counts the frames from index i on that press something. With 10 neutral frames and then 5
// pressed, i = 12 uses up 10 in the first run and 2 in the second, which leaves 3.
std::uint64_t PadSegment::inputFramesFrom(std::uint64_t i) const {
    std::uint64_t total = 0;
    for (const PadRun& run : runs) {
        const std::uint64_t skipped = i < run.frames ? i : run.frames;
        i -= skipped;
        if (run.mask != kNeutralMask) total += run.frames - skipped;
    }
    return total;
}

PadAppend PadRecording::append(PadFrame frame) {
    PadAppend result = PadAppend::lengthenedRun;
    // Only the last segment is compared, so a phase that comes back later gets a new segment.
    // Frames (A, 0xFFFF), (A, 0xFFFF), (A, 0xBFFF), (B, 0xBFFF) return newSegment, lengthenedRun,
    // newRun, newSegment.
    if (segments_.empty() || segments_.back().phase != frame.phase) {
        segments_.push_back(PadSegment{frame.phase, {}});
        result = PadAppend::newSegment;
    }
    std::vector<PadRun>& runs = segments_.back().runs;
    // A run record counts at most 2^32 - 1 frames; a longer hold continues in a second run of the mask.
    if (runs.empty() || runs.back().mask != frame.mask || runs.back().frames == UINT32_MAX) {
        runs.push_back(PadRun{frame.mask, 0});
        if (result != PadAppend::newSegment) result = PadAppend::newRun;
    }
    runs.back().frames += 1;
    frames_ += 1;
    return result;
}

bool PadRecording::keyed() const {
    for (const PadSegment& segment : segments_)
        if (segment.phase != kUnkeyedPhase) return true;
    return false;
}

// The digest field is written for every kind, as zeros when there is no card digest, so the
// records start at the same offset, byte 48, in each file.
void PadRecording::putHeader(psx::platform::BlobWriter& out, const CardIdentity& identity) {
    out.bytes({reinterpret_cast<const std::uint8_t*>(kMagic), 8});
    out.u32(kVersion);
    out.u32(identity.kind);
    static constexpr std::array<std::uint8_t, 32> kZeros{};
    out.bytes(identity.kind == 2 ? identity.digest : kZeros);
}

void PadRecording::putPhase(psx::platform::BlobWriter& out, std::uint64_t phase) {
    out.u8(kPhaseTag);
    out.u64(phase);
}

void PadRecording::putRun(psx::platform::BlobWriter& out, PadRun run) {
    out.u8(kRunTag);
    out.u16(run.mask);
    out.u32(run.frames);
}

std::vector<std::uint8_t> PadRecording::encode(std::uint64_t limit) const {
    psx::platform::BlobWriter out;
    putHeader(out, identity_);
    std::uint64_t remaining = limit != 0 ? limit : frames_;
    for (const PadSegment& segment : segments_) {
        // Checked before the phase is written, since decode refuses a phase record without runs.
        if (remaining == 0) break;
        putPhase(out, segment.phase);
        for (const PadRun& run : segment.runs) {
            if (remaining == 0) break;
            // The last run is cut to fit: runs of 10 and 20 with a limit of 15 are written as 10
            // and 5. The cast loses nothing, because remaining is taken only when it is no greater
            // than a 32-bit count.
            const std::uint32_t n = run.frames < remaining ? run.frames : static_cast<std::uint32_t>(remaining);
            putRun(out, PadRun{run.mask, n});
            remaining -= n;
        }
    }
    return out.take();
}

DecodedPadRecording PadRecording::decode(std::span<const std::uint8_t> bytes) {
    const std::uint64_t size = bytes.size();
    // No converter for raw recordings ships with the program, so the refusal names none: re-recording is
    // the one remedy it can truthfully offer.
    if (size < 8 || std::memcmp(bytes.data(), kMagic, 8) != 0)
        return refuse("not a phase-keyed pad recording: the file does not start with the PSXPADPH magic. A "
                      "pre-v1 raw recording (one uint16 per frame from boot) carries no phase keys and no card "
                      "identity, so it is refused rather than replayed blind; re-record it");
    if (size < kHeaderBytes) return refuse(tallow::format("truncated header: {} of {} bytes", size, kHeaderBytes));
    psx::platform::BlobReader in(bytes);
    in.u64(); // the magic, checked above
    const std::uint32_t version = in.u32();
    if (version != kVersion)
        return refuse(tallow::format("pad recording format version {} is not supported; this build reads version {}",
                                  version, kVersion));
    const std::uint32_t kind = in.u32();
    if (kind >= 3) return refuse(tallow::format("unknown card identity kind {} in the header", kind));

    CardIdentity identity;
    identity.kind = static_cast<std::uint8_t>(kind);
    // The digest bytes are kept as they stand whatever the kind: a replay compares them with the run's
    // card, and a recording that names no card is not compared at all.
    in.bytes(identity.digest);
    PadRecording recording(identity);

    // Every record's length is checked before it is read, so the reader never runs short.
    while (in.position() < size) {
        const std::uint64_t at = in.position();
        const std::uint64_t left = size - at;
        const std::uint8_t tag = in.u8();
        if (tag == kRunTag) {
            if (left < kRunRecordBytes) return refuse(tallow::format("truncated run record at byte {}", at));
            if (recording.segments_.empty())
                return refuse(tallow::format("run record at byte {} precedes any phase record", at));
            PadRun run;
            run.mask = in.u16();
            run.frames = in.u32();
            if (run.frames == 0) return refuse(tallow::format("zero-length run record at byte {}", at));
            recording.segments_.back().runs.push_back(run);
            recording.frames_ += run.frames;
        } else if (tag == kPhaseTag) {
            if (left < kPhaseRecordBytes) return refuse(tallow::format("truncated phase record at byte {}", at));
            // A phase must have a run before the next phase begins; the last phase is checked
            // after the loop, where no further record can reveal it.
            if (!recording.segments_.empty() && recording.segments_.back().runs.empty())
                return refuse(tallow::format("phase record at byte {} follows a phase that holds no frames", at));
            recording.segments_.push_back(PadSegment{in.u64(), {}});
        } else {
            return refuse(tallow::format("unknown record tag {:#04x} at byte {}", tag, at));
        }
    }
    if (recording.segments_.empty() || recording.segments_.back().runs.empty())
        return refuse("the recording holds no frames (or ends on a phase with none)");

    DecodedPadRecording out;
    out.recording = std::move(recording);
    out.ok = true;
    return out;
}

std::string describePhase(std::uint64_t phase) {
    if (phase == kUnkeyedPhase) return "unkeyed";
    return tallow::format("{:#x}", phase);
}

// Returns null with error set on failure. On success the writer owns the open descriptor and the
// file holds the header alone, which decode refuses until the first append adds a phase and a run.
std::unique_ptr<PadRecordingWriter> PadRecordingWriter::open(const char* path, const CardIdentity& identity,
                                                             std::string& error) {
    const std::string target = path;
    std::string folders;
    if (!psx::platform::makeParentFolders(target, folders)) {
        error = errno == 0 ? folders : tallow::format("cannot create the directory for {}", target);
        return nullptr;
    }
    psx::platform::BlobWriter header;
    PadRecording::putHeader(header, identity);
    const std::vector<std::uint8_t> bytes = header.take();
    // Replaced whole, through no link beneath scratch/, and kept open for the frames to come.
    std::string reason;
    psx::platform::Replacement out;
    if (!out.open(target, reason)) {
        error = errno == 0 ? reason : tallow::format("cannot create {}", target);
        return nullptr;
    }
    if (!out.write({reinterpret_cast<const char*>(bytes.data()), bytes.size()}, reason)) {
        reportFailure("write");
        error = tallow::format("cannot write the header of {}", target);
        return nullptr;
    }
    const int fd = out.commitKeepingOpen(reason);
    if (fd < 0) {
        // The cause is told apart by the start of the reason text, so these words must stay the
        // same as those commitKeepingOpen gives for a failed flush.
        if (reason.rfind("could not flush", 0) == 0) {
            reportFailure("write");
            error = tallow::format("cannot write the header of {}", target);
        } else {
            error = tallow::format("cannot create {}", target);
        }
        return nullptr;
    }
    ::fchmod(fd, 0644);
    return std::unique_ptr<PadRecordingWriter>(new PadRecordingWriter(fd));
}

PadRecordingWriter::~PadRecordingWriter() {
    if (fd_ < 0) return;
    if (!failed_) ::fsync(fd_);
    ::close(fd_);
}

bool PadRecordingWriter::writeAll(std::span<const std::uint8_t> bytes) {
    return tallow::platform::write_all(fd_, bytes.data(), bytes.size());
}

// kind must be what PadRecording::append returned for this same frame. The first call cannot be
// lengthenedRun, since there is no count on disk to raise yet.
bool PadRecordingWriter::append(PadFrame frame, PadAppend kind) {
    if (failed_) return false;
    if (kind == PadAppend::lengthenedRun) {
        // Cannot wrap: PadRecording::append opens a new run once a count reaches UINT32_MAX.
        runFrames_ += 1;
        psx::platform::BlobWriter count;
        count.u32(runFrames_);
        const std::vector<std::uint8_t> bytes = count.take();
        // In place: four bytes inside one record, so the count on disk is either the old one or the new.
        ssize_t n;
        do {
            n = ::pwrite(fd_, bytes.data(), bytes.size(), countOffset_);
        } while (n < 0 && errno == EINTR);
        if (n != static_cast<ssize_t>(bytes.size())) {
            fail("write");
            return false;
        }
        return true;
    }
    // Gives the offset used to place the count and to drop a partial batch, and moves the file
    // position to the end for writeAll.
    const off_t position = ::lseek(fd_, 0, SEEK_END);
    if (position < 0) {
        fail("position query");
        return false;
    }
    psx::platform::BlobWriter batch;
    if (kind == PadAppend::newSegment) PadRecording::putPhase(batch, frame.phase);
    // The run record's frame count follows its tag and mask.
    const std::uint64_t phaseBytes = kind == PadAppend::newSegment ? PadRecording::kPhaseRecordBytes : 0;
    // With the file ending at 48 and a new segment, the phase takes bytes 48 to 56, the run's tag
    // 57 and its mask 58 and 59, so the count is at 48 + 9 + 3 = 60. A new run at 64 has its count
    // at 67.
    countOffset_ = static_cast<std::int64_t>(position) + static_cast<std::int64_t>(phaseBytes) + 3;
    PadRecording::putRun(batch, PadRun{frame.mask, 1});
    runFrames_ = 1;
    if (!writeAll(batch.take())) {
        // A record cut short by a full disk would make the whole file undecodable: drop what of the
        // batch landed, so the file still holds every frame before this one.
        [[maybe_unused]] const int dropped = ::ftruncate(fd_, position);
        fail("write");
        return false;
    }
    return true;
}

// Nothing here clears failed_, and append and write return on it at once, so the log gets one line
// rather than one per frame.
void PadRecordingWriter::fail(const char* what) {
    failed_ = true;
    reportFailure(what);
}

// Adds the bytes as given without touching runFrames_ or countOffset_: a lengthenedRun after it
// still raises the run that append wrote last.
bool PadRecordingWriter::write(std::span<const std::uint8_t> bytes) {
    if (failed_) return false;
    if (::lseek(fd_, 0, SEEK_END) < 0 || !writeAll(bytes)) {
        fail("write");
        return false;
    }
    return true;
}

} // namespace psx::input
