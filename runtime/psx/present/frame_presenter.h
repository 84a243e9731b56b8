#pragma once
// The holder of a Game's sealed frame records. Once per display field the title's field delivery commits
// one record here: the GPU device seals its record in progress into one of five slots (by swap, never a
// copy), the presenter remembers the last three records that drew something and the VRAM writes of records
// that drew nothing since, and has the display presenter build the picture and show it at the title's
// deadline. The count of commits is the presentation fence, which the frame loop checks after every step
// (exactly one commit per step) and the run-end report prints. Main thread only.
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
    void presentCurrent(Core& core, int fields);
    // The interpolating route, taken while in-between presentation is on: the title's in-between records
    // on the fields between two draws, when its replay has them.
    void presentRecords(Core& core, int fields, psx::present::ReplayFrame* replay);
    void showRecord(Core& core, const psx::present::FrameRecord* inBetween, int fields, int parts,
                    const SealedRecord* shown, const SealedRecord* from, float t);
};

// Whether any entry of the record is a draw primitive.
bool recordDraws(const psx::present::FrameRecord& record);

} // namespace psx::frame
