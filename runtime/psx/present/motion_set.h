#pragma once
// The game state of an in-between picture. The game only ever computed the state of two consecutive draws;
// a title names the guest records its draw section reads (positions, angles, transforms, counters) as
// motion tracks, the set samples them at every draw and keeps the two latest samples, and for a fraction t
// writes each record's words blended between the two through the guest redraw. Records pair across the
// samples by address and identity words; a record without a partner is left as the game drew it and
// counted as unpaired. Words blend one by one by their kind, or a whole record at once by a rule (GTE
// transforms, periodic counters). A title may add sources that sample and write motion of their own.
//
// CycledRows samples the palette-cycle tables a title names, so that an in-between record can cross-fade
// a palette row the game cycles instead of switching it abruptly.
//
// All of it runs inside the in-between replayer only. Emulation thread only.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

class Core;

namespace psx::present {

class GuestRedraw;

// The blend of one word from an older value a to a newer value b. Every rounding is to nearest, ties to
// even. Stored as 32 bits; an unlisted value keeps b.
enum class Motion : std::uint32_t {
    word = 0,       // signed 32-bit
    halves = 1,     // two signed 16-bit halves
    lowHalf = 2,    // the low half as `halves`, the high half from b
    jumpsForward = 3, // b when it grew (signed), else as `word`
    angles = 4,     // two 12-bit angles, the short way round, each in its whole unsigned half
    lowAngle = 5,   // the low half as `angles`, the high half from b
    colour = 6,     // three 8-bit fields the short way round; bits 24-31 from b
};

std::uint32_t blendedWord(Motion kind, std::uint32_t a, std::uint32_t b, float t);

// The bit shift of a counter half.
enum class Halfword : int { low = 0, high = 16 };

class MotionRule {
public:
    struct Samples {
        std::uint32_t address = 0; // the record
        std::span<const std::uint32_t> before;
        std::span<const std::uint32_t> after;
    };

    virtual ~MotionRule() = default;
    // Blends all of a record's blended words at once into `out` (as many words as the track blends).
    virtual void blend(const Samples& samples, float t, std::span<std::uint32_t> out) const = 0;
    // The fewest blended words a track must give the rule.
    virtual std::size_t wordsRead() const { return 0; }
};

// Eight words: a GTE rotation (five words) and a translation (three signed words).
class TransformRule : public MotionRule {
public:
    TransformRule(bool scaled, bool view) : scaled(scaled), view(view) {}
    void blend(const Samples& samples, float t, std::span<std::uint32_t> out) const override;
    std::size_t wordsRead() const override { return 8; }

    bool scaled = false; // the rows carry a scale
    bool view = false;   // a camera: the viewpoint moves on a straight line
};

// Counter words whose two halves each count modulo a period (0: not periodic).
class RingRule : public MotionRule {
public:
    RingRule(std::uint32_t periods, bool fixed) : periods(periods), fixed(fixed) {}
    void blend(const Samples& samples, float t, std::span<std::uint32_t> out) const override;
    std::uint32_t periodsOf(const Samples& samples, std::size_t index) const;
    // The unrounded blended phase of one half, or none when the half is not periodic.
    std::optional<double> exactHalf(const Samples& samples, std::size_t index, Halfword half, float t) const;

    std::uint32_t periods = 0; // low half: period of the low 16 bits; high half: of the high 16 bits
    bool fixed = true;         // otherwise each counter word is followed by its own periods word
};

class MotionGate {
public:
    virtual ~MotionGate() = default;
    // Once per sample, before the track's records are scanned.
    virtual void prepare(Core& core) = 0;
    virtual bool admits(std::uint32_t record) = 0;
};

class MotionKey {
public:
    virtual ~MotionKey() = default;
    // One computed identity word of the record.
    virtual std::uint32_t word(Core& core, std::uint32_t record) = 0;
};

class MotionSource {
public:
    virtual ~MotionSource() = default;
    virtual const char* name() const = 0;
    virtual void sample(Core& core) = 0;
    // Returns (draws, unpaired).
    virtual std::pair<std::uint64_t, std::uint64_t> write(GuestRedraw& redraw, float t) = 0;
};

struct BlendedWord {
    std::uint32_t offset = 0;
    Motion kind = Motion::word;
};

struct IdentityWord {
    std::uint32_t offset = 0;
    std::uint32_t mask = 0xFFFFFFFFu;
};

// A record whose byte at `offset` lies in low..high.
struct ByteTest {
    std::uint32_t offset = 0;
    std::uint8_t low = 0;
    std::uint8_t high = 0;
    bool enabled = false;
};

// An array of guest records.
struct MotionTrack {
    const char* name = "";
    std::uint32_t base = 0;
    std::span<const BlendedWord> blended;
    const MotionRule* rule = nullptr;
    std::span<const IdentityWord> identity;
    bool indirect = false; // base holds a pointer to record 0
    std::uint32_t stride = 0;
    std::uint32_t capacity = 0;
    ByteTest endMarker;    // ends the array
    ByteTest filter;       // only matching records are sampled
    MotionGate* gate = nullptr;
    MotionKey* key = nullptr;
};

struct MotionCount {
    std::uint64_t draws = 0;
    std::uint64_t unpaired = 0;
};

class MotionSet {
public:
    // A record's words: its masked identity words, the key word, then its blended words.
    struct Sample {
        std::vector<std::uint32_t> keys; // record addresses
        std::vector<std::uint64_t> wordStarts;
        std::vector<std::uint32_t> words;
        std::vector<std::uint64_t> trackEnds; // records sampled up to and including each track
    };

    struct Paired {
        std::uint32_t address = 0;
        std::span<const std::uint32_t> before;
        std::span<const std::uint32_t> after;
    };

    // Aborts, with one error line on "motion", for a track whose rule reads more words than the track
    // blends.
    MotionSet(std::span<const MotionTrack> tracks, std::span<MotionSource* const> sources);

    void sample(Core& core);
    void forget() { held_ = 0; }
    void write(GuestRedraw& redraw, float t) const;
    // The pending counts reach the totals only when the whole interval was replayed.
    void settle(bool replayed);
    void report() const;
    std::optional<Paired> pairedRecord(const MotionTrack& track, std::uint32_t address) const;

    int samplesHeld() const { return held_; }
    const Sample& previous() const { return previous_; }
    const Sample& current() const { return current_; }
    std::span<const MotionCount> totals() const { return totals_; }

private:
    void sampleTrack(Core& core, const MotionTrack& track, Sample& sample);
    void writeRecord(GuestRedraw& redraw, const MotionTrack& track, std::uint32_t address,
                     std::span<const std::uint32_t> before, std::span<const std::uint32_t> after, float t) const;

    std::span<const MotionTrack> tracks_;
    std::span<MotionSource* const> sources_;
    Sample previous_;
    Sample current_;
    mutable std::vector<std::uint32_t> out_;
    std::vector<MotionCount> totals_;
    mutable std::vector<MotionCount> pending_;
    int held_ = 0;
};

// The palette-cycle rows a title's cycles name at one draw.
class CycledRows {
public:
    struct Cycle {
        std::uint32_t position = 0; // CLUT x in VRAM halfwords (low 16 bits), row y (high 16 bits)
        std::uint32_t table = 0;    // guest address of the steps
        std::uint32_t steps = 0;
    };
    struct Row {
        std::uint16_t x = 0;
        std::uint16_t y = 0;
        std::uint64_t firstStep = 0; // index of its first halfword in stepHalfwords
        std::uint32_t steps = 0;
    };
    // Halfwords of one step: one 16-entry CLUT row.
    static constexpr std::size_t kStepHalfwords = 16;

    void sample(Core& core, const class PaletteCycles* cycles);
    bool holds(const Row& row, std::span<const std::uint16_t> clut) const;
    // Whether both rows are steps of one cycle at (x, y); only 16-entry rows can be.
    bool steps(int x, int y, std::span<const std::uint16_t> before, std::span<const std::uint16_t> after) const;

    std::vector<Cycle> cycles;
    std::vector<Row> rows;
    std::vector<std::uint16_t> stepHalfwords;

private:
    std::optional<std::uint64_t> stepOf(const Row& row, std::span<const std::uint16_t> clut) const;
};

class PaletteCycles {
public:
    virtual ~PaletteCycles() = default;
    // Appends the live palette cycles to the rows' cycle list.
    virtual void list(Core& core, CycledRows& rows) const = 0;
};

} // namespace psx::present
