#pragma once
// In-between pictures for a title that draws at a lower rate than the display. Between two sealed records
// of two consecutive draws, the title's draw section is run again at fractional times (1/n, 2/n, ... for an
// interval of n fields) with the motion words blended to that time (motion_set.h); the packet chains the
// re-run builds are captured, and on demand each in-between record is assembled from the newer sealed
// record by splicing the captured chains in place of the chains the real draw built, with cycled palettes
// cross-faded (record_cluts.h). The frame presenter asks, per shown record, whether its interval was
// replayed, and for the in-between record at a field.
//
// A title engages it by answering GameRuntime::interpolates with true, handing its ReplayFrame out through
// GameRuntime::replayFrame and calling beforeDraw before each run of its draw section. A state load calls
// forget: the machine the samples came from is gone.
//
// Storage is recycled: captures and palette rows move between runs and sets by swapping, and the assembly
// scratch is cleared, not freed. Emulation thread only; no locks.
#include "psx/present/frame_record.h"
#include "psx/present/motion_set.h"
#include "psx/present/packet_chains.h"
#include "psx/present/record_cluts.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

class Core;

namespace psx::present {

class GuestRedraw;

// A title's draw section, run again for an in-between fraction.
class ReplaySection {
public:
    virtual ~ReplaySection() = default;
    // Runs the draw section for fraction t, every guest call and write through the redraw; the guest address
    // of the head of the packet chain it built, or none when it refuses this fraction.
    virtual std::optional<std::uint32_t> redraw(Core& core, GuestRedraw& redraw, float t) const = 0;
    // Whether a sealed record's chain run starting at this address is the one the section builds.
    virtual bool ownsChain(std::uint32_t head) const = 0;
    // Whether a draw's packets reach the GPU in the record sealed at the second commit after it.
    virtual bool drawsLate() const = 0;
};

class ReplayFrame {
public:
    // At most three in-betweens per interval: intervals of 2, 3 or 4 fields are replayed.
    static constexpr int kMaxFields = 4;

    struct Relinked {
        std::uint32_t head = 0;
        std::int64_t first = 0; // [first, end) into the capture's packets
        std::int64_t end = 0;
    };

    // One in-between fraction's packets.
    struct Capture {
        std::vector<psx::gpu::CapturedPacket> packets; // the section's chain first, then each relinked one
        std::vector<std::uint32_t> words;
        std::vector<std::optional<GtePlace>> places;
        RecordWindows frameWindows{};
        std::vector<std::uint32_t> uiKeys; // ascending packet addresses of UI-layer primitives
        std::vector<std::pair<std::uint32_t, std::uint8_t>> glyphs; // (packet address, outline font), ascending
        std::uint64_t mainPackets = 0;
        std::vector<Relinked> relinked;
    };

    // What is known of the interval that ends at one sealed record.
    struct Set {
        std::optional<std::uint64_t> sequence;
        std::optional<std::uint64_t> previous; // engaged only for an interval replayed whole
        std::int32_t fields = 0;               // 0 unless replayed whole
        bool sampled = false;                  // in-between presentation was on at its draw
        std::vector<Capture> captures;         // capture i - 1 holds fraction i / fields
        CycledRows rows;
    };

    // An interval being built.
    struct Run {
        std::optional<std::uint64_t> sequence;
        std::optional<std::uint64_t> previous;
        std::int32_t fields = 0;
        bool sampled = false;
        std::vector<Capture> captures;
        CycledRows rows;
        bool complete = false;
        std::optional<std::uint32_t> drawField; // parked while the section draws late
    };

    // The presenter's question.
    struct Interval {
        std::uint64_t newer = 0;
        std::uint64_t older = 0;
        std::int32_t fields = 0;
    };

    struct Counters {
        std::uint64_t intervalsReplayed = 0;
        std::uint64_t intervalsRefused = 0;
        std::uint64_t inBetweensReplayed = 0;
        std::uint64_t inBetweensShown = 0;
        std::uint64_t inBetweensHeld = 0;
    };

    ReplayFrame(const ReplaySection& section, std::span<const MotionTrack> tracks,
                std::span<MotionSource* const> sources, const PaletteCycles* cycles);
    virtual ~ReplayFrame() = default;
    ReplayFrame(const ReplayFrame&) = delete;
    ReplayFrame& operator=(const ReplayFrame&) = delete;

    // Before each run of the title's draw section.
    void beforeDraw(Core& core);
    // From the section while it redraws: another packet chain linked into the drawing, captured too. Aborts
    // outside a redraw.
    void relink(std::uint32_t head);
    // The presenter's side is virtual, so that its tests can stand a double in for a title's replay.
    // Every sealed record, from the frame presenter's commit.
    virtual void sealed(Core& core, std::uint64_t sequence, bool drawing);

    virtual bool replays(std::uint64_t sequence) const;
    virtual bool covers(const Interval& interval) const;
    // The in-between at this field position of the interval ending at `newer`, or none.
    virtual const FrameRecord* at(const FrameRecord& newer, const FrameRecord& older, int position,
                          std::span<const std::uint16_t> vram);
    const Set* setFor(std::uint64_t sequence) const;

    // After a state load: the next interval starts afresh.
    void forget();
    // The run-end lines.
    void report() const;

    const Counters& counters() const { return counters_; }
    const MotionSet& motion() const { return motion_; }

private:
    bool replay(Core& core, float t, Capture& capture);
    bool assemble(int k, const FrameRecord& newer, const RecordCluts::Between& between, const Capture& capture,
                  std::span<const std::uint16_t> vram);
    bool emit(const FrameRecord& newer, const ChainRun& run, int position, const Capture& capture,
              std::uint64_t first, std::uint64_t end);
    void stampDrawField(Core& core, std::uint32_t field);

    const ReplaySection& section_;
    MotionSet motion_;
    const PaletteCycles* cycles_;
    std::optional<std::uint32_t> lastDrawField_;
    std::optional<float> fraction_;
    std::vector<std::uint32_t> relinkedHeads_;
    Run pending_;
    Run late_;
    std::optional<std::uint64_t> lastSealed_;
    std::array<Set, 3> sets_;
    int nextSet_ = 0;
    std::array<FrameRecord, kMaxFields - 1> inBetweens_;
    std::array<std::optional<std::uint64_t>, kMaxFields - 1> cacheKey_;
    std::array<bool, kMaxFields - 1> held_{};
    RecordCluts cluts_;
    std::vector<RecordEntry> decoded_;
    std::vector<ChainSplice> splices_;
    std::vector<std::uint64_t> spliceStarts_;
    Counters counters_;
};

} // namespace psx::present
