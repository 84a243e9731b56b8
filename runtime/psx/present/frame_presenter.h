#pragma once
// The holder of a Game's sealed frame records. Once per display field the title's field delivery commits
// one record here: the GPU device seals its record in progress into one of five slots (by swap, never a
// copy), the presenter remembers the last three records that drew something and the VRAM writes of records
// that drew nothing since, and has the display presenter build the picture and show it at the title's
// deadline. The count of commits is the presentation fence, which the frame loop checks after every step
// (exactly one commit per step) and the run-end report prints. Main thread only.
#include "psx/frame/emulated_time.h"
#include "psx/gpu/texture_feedback.h"
#include "psx/platform/blob_codec.h"
#include "psx/present/frame_record.h"
#include "psx/present/ownership_verdict.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class Core;

namespace psx::present {
class ReplayFrame;
}

namespace psx::frame {

struct SealedRecord {
    psx::present::FrameRecord* record = nullptr;
    // The title reported a scene cut for this record or for one sealed since the previous drawing record.
    bool cut = false;
    // No sequence gap and no incomplete record since the previous drawing record.
    bool continuous = false;
    std::uint64_t screenKey = 0;
};

// The shape of one interpolated interval, for the present latency: the fields between the two drawing
// records, the pictures planned over the committed fields, and the fields the shown record's draw already
// lies behind.
struct IntervalShape {
    std::int32_t interval = 0;
    std::int32_t parts = 0;
    std::int32_t extra = 0;
};

struct UndrawnWrite {
    psx::gpu::RecordRect rect;
    std::uint64_t sequence = 0;
};

class FramePresenter {
public:
    static constexpr int kSlots = 5;

    // The per-field entry: seals the GPU's record in progress, annotates it and presents it.
    void commit(Core* core, int fields);
    // Bookkeeping and present of a record already sealed into a slot.
    void commitSealed(Core& core, psx::present::FrameRecord& record, int fields);
    // Advances the fence without sealing or presenting.
    void commitUnpresented() { ++commitCount; }
    // The first slot that no held record uses; aborts when every slot is held.
    psx::present::FrameRecord& freeSlot();
    void holdUndrawnWrites(const psx::present::FrameRecord& record);

    const psx::present::FrameRecord* currentRecord() const { return current; }
    const psx::present::FrameRecord* composedRecord() const { return composed; }
    bool composedAdvances() const { return composedAdvance; }
    // The newest drawing record whose drawing area spans the rectangle.
    const SealedRecord* latestDrawing(const psx::gpu::RecordRect& rect) const;
    // latestDrawing, unless something later overwrote the rectangle.
    const SealedRecord* shownRecord(const psx::gpu::RecordRect& rect) const;
    const SealedRecord* sealed(std::uint64_t sequence) const;
    bool continuesTo(std::uint64_t from, std::uint64_t to) const;
    std::optional<std::uint64_t> cutBetween(std::uint64_t from, std::uint64_t to) const;

    // Display fields since the record's draw section was entered (0 when unknown or 9 and more).
    static std::int32_t fieldsSinceDrawEntry(const Core& core, const psx::present::FrameRecord& record);
    // Display fields between two records' draw entries, when both are known, b's is later and the gap is
    // below 9; `fallback` otherwise.
    static std::int32_t intervalFields(const psx::present::FrameRecord& a, const psx::present::FrameRecord& b,
                                       std::int32_t fallback);
    // The present latency in fields for an interval ending now: the last one, or what the interval's
    // pictures need when that is more; the limits win over both: no more than the fields the shown
    // record's draw lies behind plus the interval, nor than the fields since the last shown draw allow.
    std::int32_t intervalLatency(std::int64_t now, IntervalShape shape) const;
    // Writes the picture just built as the next numbered PNG of the present dump while the "fps60dump"
    // channel is on (from the fence ZENTRIX_FPS60_DUMP_FROM names); stops at kDumpCap files until the
    // channel is switched off and on again.
    void dumpPresent(Core& core, bool interpolated);
    static constexpr std::int32_t kDumpCap = 600;

    // Logs the presenter's stability report.
    void reportStability() const;

    // The state payload. Before the first committed record there is nothing to save: refused with a
    // sentence in `error`, nothing written.
    bool save(psx::platform::BlobWriter& writer, std::string& error) const;
    bool load(psx::platform::BlobReader& reader, std::string& error);
    // The distinct held records by ascending sequence.
    std::vector<psx::present::FrameRecord*> heldRecords() const;

    // The presentation fence: commits so far, sealed or unpresented. Not saved in a state.
    std::uint64_t commitCount = 0;
    std::int32_t dumpIndex = 0;
    // The present dump's refusal by the scratch/ rule was logged since the channel was last turned on.
    bool dumpRefusalLogged = false;
    std::int32_t latency = 0;
    std::optional<std::int64_t> lastShownField;
    std::array<psx::present::FrameRecord, kSlots> slots;
    psx::present::FrameRecord* current = nullptr;
    // Oldest first; an entry with no record is empty.
    std::array<SealedRecord, 3> drawn{};
    std::vector<UndrawnWrite> undrawn;
    std::optional<std::uint64_t> lastSealed;
    bool pendingCut = false;
    bool pendingBreak = false;
    std::optional<std::uint64_t> lastShown;
    const psx::present::FrameRecord* composed = nullptr;
    bool composedAdvance = false;
    // Judges what changed between two records; only a commit covering several fields consults it.
    psx::present::OwnershipVerdict verdict;

    // The interpolating route's counters: presents, in_betweens, without_in_between, repeats, backwards,
    // stalled. The real route leaves them at 0.
    std::uint64_t presents = 0, inBetweens = 0, withoutInBetween = 0, repeats = 0, backwards = 0, stalled = 0;

private:
    // Builds and schedules one present: the current record, or the composed picture while it advances the
    // canvases with the current record.
    void presentCurrent(Core& core, FieldCadence cadence, std::optional<std::uint64_t> shown,
                        const psx::present::FrameRecord* picture, const SealedRecord* from, float t, int n,
                        bool cut);
    // The interpolating route, taken while in-between presentation is on: the title's in-between records
    // on the fields between two draws, weighted by the present latency.
    void presentRecords(Core& core, int fields, psx::present::ReplayFrame* replay);
    // The picture at weight t between `from` (0) and `shown` (1): a held record at either end, else the
    // title's in-between when its replay has it; none when it does not.
    const psx::present::FrameRecord* pictureAt(Core& core, psx::present::ReplayFrame* replay, bool replayed,
                                               const SealedRecord& shown, const SealedRecord& from,
                                               std::int32_t interval, float t) const;
};

// Whether any entry of the record is a draw primitive.
bool recordDraws(const psx::present::FrameRecord& record);

} // namespace psx::frame
