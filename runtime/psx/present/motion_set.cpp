/*
 * Blends guest records between two snapshots at a fraction t. sample() swaps the older snapshot
 * into previous_ and refills current_ from guest memory; write() then walks both in address order
 * and passes matching records through their rule or blendedWord() to the redraw. Both sides rely
 * on one word order (identity, key, blended) and on ascending addresses. held_ keeps write() and
 * pairedRecord() idle until two samples exist. Counts made by write() wait in pending_ until
 * settle() adds or drops them. CycledRows stands apart: it copies palette steps from guest memory
 * and matches colour rows against them.
 */
#include "psx/present/motion_set.h"

#include "psx/core/core.h"
#include "psx/present/gte_transform.h"
#include "psx/present/guest_redraw.h"
#include "tallow/log.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace psx::present {

namespace {

constexpr const char* kMotionSetChannel = "motion";

// Rounded to nearest with ties to even, as the default floating-point rounding does.
double between(double a, double b, float t) {
    return std::nearbyint(a + (b - a) * static_cast<double>(t));
}

// The detour through int64 matters for negative results: a negative double cast straight to an
// unsigned type is undefined, while int64 to uint32 wraps to the two's complement word.
std::uint32_t signedBetween(std::int64_t a, std::int64_t b, float t) {
    return static_cast<std::uint32_t>(static_cast<std::int64_t>(between(double(a), double(b), t)));
}

// Only the low 16 bits of each argument count, so callers may pass a whole word. The int16 casts
// restore the sign before blending, and the mask drops the sign extension so the result can be
// OR-ed into a word.
std::uint32_t halfBetween(std::uint32_t a, std::uint32_t b, float t) {
    return signedBetween(static_cast<std::int16_t>(a), static_cast<std::int16_t>(b), t) & 0xFFFFu;
}

// A 12-bit angle kept in its whole 16-bit half: the difference goes the short way round, and the result is
// not reduced modulo 4096.
std::uint32_t angleBetween(std::uint32_t a, std::uint32_t b, float t) {
    // The masked difference is 0 to 4095, and the next line moves it to -2047 to 2048, so an exact
    // half turn goes forward. From 4000 to 100 the difference is 196: at t=0.5 the result is 4098,
    // and at t=1 it is 4196, the same angle as 100. Bits 12-15 of b have no influence.
    std::int64_t d = (std::int64_t(b & 0xFFF) - std::int64_t(a & 0xFFF)) & 0xFFF;
    if (d >= 2049) d -= 4096;
    return static_cast<std::uint32_t>(static_cast<std::int64_t>(between(double(a), double(a) + double(d), t))) &
           0xFFFFu;
}

std::uint32_t fieldBetween(std::uint32_t a, std::uint32_t b, float t) {
    // The same short way round on a ring of 256, but here the result is reduced to the byte. From
    // 250 to 10 the difference is 16, so t=0.5 gives 258, stored as 2.
    std::int64_t d = (std::int64_t(b) - std::int64_t(a)) & 0xFF;
    if (d >= 129) d -= 256;
    return static_cast<std::uint32_t>(static_cast<std::int64_t>(between(double(a), double(a) + double(d), t))) &
           0xFFu;
}

// Words one record occupies in Sample::words; must match what sampleTrack() pushes.
std::size_t recordWords(const MotionTrack& track) {
    return track.identity.size() + (track.key ? 1 : 0) + track.blended.size();
}

// Length of the prefix that has to be equal in both samples, and so also the offset of the first
// blended word.
std::size_t identityWords(const MotionTrack& track) {
    return track.identity.size() + (track.key ? 1 : 0);
}

} // namespace

std::uint32_t blendedWord(Motion kind, std::uint32_t a, std::uint32_t b, float t) {
    switch (kind) {
    case Motion::word:
        return signedBetween(static_cast<std::int32_t>(a), static_cast<std::int32_t>(b), t);
    case Motion::halves:
        return halfBetween(a >> 16, b >> 16, t) << 16 | halfBetween(a, b, t);
    case Motion::lowHalf:
        return (b & 0xFFFF0000u) | halfBetween(a, b, t);
    case Motion::jumpsForward:
        // A rise is shown in full at any t, and only a fall or no change is blended: 10 to 30
        // gives 30, while 30 to 10 at t=0.5 gives 20.
        if (static_cast<std::int32_t>(b) > static_cast<std::int32_t>(a)) return b;
        return blendedWord(Motion::word, a, b, t);
    case Motion::angles:
        return angleBetween(a >> 16, b >> 16, t) << 16 | angleBetween(a & 0xFFFF, b & 0xFFFF, t);
    case Motion::lowAngle:
        return (b & 0xFFFF0000u) | angleBetween(a & 0xFFFF, b & 0xFFFF, t);
    case Motion::colour: {
        // Each colour field blends on its own, so a wrap in one never carries into its neighbour.
        std::uint32_t r = b & 0xFF000000u;
        for (int shift = 0; shift < 24; shift += 8)
            r |= fieldBetween((a >> shift) & 0xFF, (b >> shift) & 0xFF, t) << shift;
        return r;
    }
    }
    return b;
}

// --- Rules ----------------------------------------------------------------------------------------------

void TransformRule::blend(const Samples& samples, float t, std::span<std::uint32_t> out) const {
    // The spans are indexed up to word 7 without a check here; the MotionSet constructor rejects
    // tracks that blend fewer words than wordsRead().
    RotationWords before{}, after{};
    std::copy_n(samples.before.begin(), 5, before.begin());
    std::copy_n(samples.after.begin(), 5, after.begin());
    const RotationWords rotation = scaled ? scaledRowsBetween(before, after, t) : rotationBetween(before, after, t);
    std::copy(rotation.begin(), rotation.end(), out.begin());
    if (view) {
        ViewTransform older{before, {}}, newer{after, {}};
        for (int i = 0; i < 3; ++i) {
            older.translation[i] = static_cast<std::int32_t>(samples.before[5 + i]);
            newer.translation[i] = static_cast<std::int32_t>(samples.after[5 + i]);
        }
        // A view's translation is worked out from both full transforms and the rotation already
        // blended, so the rotation has to come first. Other transforms blend their three
        // translation words independently.
        const std::array<std::int32_t, 3> moved = viewTranslationBetween(older, newer, rotation, t);
        for (int i = 0; i < 3; ++i) out[5 + i] = static_cast<std::uint32_t>(moved[i]);
    } else {
        for (int i = 5; i < 8; ++i) out[i] = blendedWord(Motion::word, samples.before[i], samples.after[i], t);
    }
}

std::uint32_t RingRule::periodsOf(const Samples& samples, std::size_t index) const {
    // When periods travel with the record, the newer sample's word serves both samples, so the two
    // phases are always reduced by the same period.
    return fixed ? periods : samples.after[index + 1];
}

std::optional<double> RingRule::exactHalf(const Samples& samples, std::size_t index, Halfword half, float t) const {
    const int shift = static_cast<int>(half);
    const std::uint32_t p = (periodsOf(samples, index) >> shift) & 0xFFFF;
    if (p == 0) return std::nullopt;
    // Both phases are brought into 0..p-1 first, since a stored counter may have run past its
    // period.
    const std::int64_t older = ((samples.before[index] >> shift) & 0xFFFF) % p;
    const std::int64_t newer = ((samples.after[index] >> shift) & 0xFFFF) % p;
    // Takes the short way round the ring, forward when the distance is exactly half. With p=60, 58
    // to 4 gives u=-54, then 6, and t=0.5 yields 61, which fmod turns into 1.
    std::int64_t u = (newer - older) % std::int64_t(p);
    if (u < 0) u += p;
    if (u > std::int64_t(p / 2)) u -= p;
    double v = std::fmod(double(older) + double(u) * static_cast<double>(t), double(p));
    // fmod keeps the sign of its first operand, so a backward step across zero needs lifting: with
    // p=60, 2 to 58 at t=0.75 gives -1, then 59.
    if (v < 0) v += p;
    return v;
}

void RingRule::blend(const Samples& samples, float t, std::span<std::uint32_t> out) const {
    const std::size_t per = fixed ? 1 : 2;
    // A step covers the counter and, when periods are not fixed, the periods word after it. The
    // bound keeps the read of index + 1 inside the record.
    for (std::size_t i = 0; i + per <= out.size(); i += per) {
        std::uint32_t word = 0;
        for (const Halfword half : {Halfword::low, Halfword::high}) {
            const int shift = static_cast<int>(half);
            const std::uint32_t p = (periodsOf(samples, i) >> shift) & 0xFFFF;
            // The newer value stands when the half has no period.
            std::uint32_t value = (samples.after[i] >> shift) & 0xFFFF;
            // Rounding can reach the period itself, so the modulo comes after it: 59.6 with a
            // period of 60 rounds to 60 and becomes 0.
            if (const std::optional<double> v = exactHalf(samples, i, half, t))
                value = static_cast<std::uint32_t>(static_cast<std::int64_t>(std::nearbyint(*v)) % p);
            word |= value << shift;
        }
        out[i] = word;
        // The periods word is copied from the newer sample, never blended.
        if (!fixed) out[i + 1] = samples.after[i + 1];
    }
}

// --- The set --------------------------------------------------------------------------------------------

MotionSet::MotionSet(std::span<const MotionTrack> tracks, std::span<MotionSource* const> sources)
    : tracks_(tracks), sources_(sources), totals_(tracks.size() + sources.size()),
      pending_(tracks.size() + sources.size()) {
    for (const MotionTrack& track : tracks_) {
        // The rule writes the words it reads into a buffer sized to the track's blended words.
        if (track.rule && track.blended.size() < track.rule->wordsRead()) {
            tallow::error(kMotionSetChannel, "track {} blends {} word(s), but its rule reads and writes {}", track.name,
                          track.blended.size(), track.rule->wordsRead());
            std::abort();
        }
    }
}

void MotionSet::sample(Core& core) {
    // The swap turns the last sample into the older one and hands its vectors back for refilling,
    // so their storage is reused instead of allocated at each draw.
    std::swap(previous_, current_);
    current_.keys.clear();
    current_.wordStarts.clear();
    current_.words.clear();
    current_.trackEnds.clear();
    for (const MotionTrack& track : tracks_) {
        sampleTrack(core, track, current_);
        // Pushed even for a track that sampled nothing, because write() and pairedRecord() index
        // trackEnds by track number.
        current_.trackEnds.push_back(current_.keys.size());
    }
    for (MotionSource* source : sources_) source->sample(core);
    // Counts up to two samples since construction or forget(). After forget() one sample is not
    // enough, as previous_ would still hold data from before it.
    held_ = std::min(held_ + 1, 2);
}

void MotionSet::sampleTrack(Core& core, const MotionTrack& track, Sample& sample) {
    // The pointer is followed again at each sample, so the array may move between draws; records
    // then pair only where their addresses coincide.
    const std::uint32_t first = track.indirect ? core.mem_r32(track.base) : track.base;
    if (track.gate) track.gate->prepare(core);
    // At least one whole word is checked for access, even when records are packed closer than
    // that.
    const std::uint32_t span = track.stride < 5 ? 4 : track.stride;
    for (std::uint32_t i = 0; i < track.capacity; ++i) {
        // Pairing walks records in ascending address order: a record address that would wrap ends the scan.
        const std::uint64_t at = std::uint64_t{first} + std::uint64_t{i} * track.stride;
        if (at + span > 0x100000000ull) break;
        const auto a = static_cast<std::uint32_t>(at);
        // Tested before the first read of the record; an address range without host memory behind
        // it ends the scan rather than skipping one slot.
        if (core.host_ptr(GuestSpan{a, span}) == nullptr) break;
        const auto byteIn = [&](const ByteTest& test) {
            const std::uint8_t byte = core.mem_r8(a + test.offset);
            return byte >= test.low && byte <= test.high;
        };
        // The end marker is tested before the filter and the gate, so it stops the scan even on a
        // record those would have skipped.
        if (track.endMarker.enabled && byteIn(track.endMarker)) break;
        if (track.filter.enabled && !byteIn(track.filter)) continue;
        if (track.gate && !track.gate->admits(a)) continue;
        sample.keys.push_back(a);
        sample.wordStarts.push_back(sample.words.size());
        // Identity words, key word, blended words: identityWords() and recordWords() slice the
        // record by this order, so a change here must be made there too.
        for (const IdentityWord& w : track.identity) sample.words.push_back(core.mem_r32(a + w.offset) & w.mask);
        if (track.key) sample.words.push_back(track.key->word(core, a));
        for (const BlendedWord& w : track.blended) sample.words.push_back(core.mem_r32(a + w.offset));
    }
}

void MotionSet::write(GuestRedraw& redraw, float t) const {
    // Until two draws were sampled since construction or forget, the older sample is missing (no track ends
    // to index) or stale: nothing is blended.
    if (held_ < 2) return;
    for (std::size_t k = 0; k < tracks_.size(); ++k) {
        const MotionTrack& track = tracks_[k];
        const std::size_t ids = identityWords(track);
        const std::size_t words = recordWords(track);
        // trackEnds holds running totals. With ends {3, 5}, track 0 owns records 0 to 2 and track
        // 1 owns records 3 and 4.
        const auto range = [&](const Sample& s) {
            return std::pair<std::uint64_t, std::uint64_t>{k == 0 ? 0 : s.trackEnds[k - 1], s.trackEnds[k]};
        };
        auto [o, oEnd] = range(previous_);
        auto [n, nEnd] = range(current_);
        const std::uint64_t newer = nEnd - n;
        std::uint64_t paired = 0;
        // A merge over two ascending address lists. The side with the lower address has no partner
        // and moves on alone, so each record is visited once.
        while (o < oEnd && n < nEnd) {
            const std::uint32_t oa = previous_.keys[o], na = current_.keys[n];
            if (oa < na) {
                ++o;
                continue;
            }
            if (na < oa) {
                ++n;
                continue;
            }
            const std::uint32_t* before = previous_.words.data() + previous_.wordStarts[o];
            const std::uint32_t* after = current_.words.data() + current_.wordStarts[n];
            // An equal address is not enough: if the identity words differ, the slot holds
            // something else now. Both sides are passed over and the newer record counts as
            // unpaired.
            if (std::equal(before, before + ids, after)) {
                writeRecord(redraw, track, na, {before + ids, words - ids}, {after + ids, words - ids}, t);
                ++paired;
            }
            ++o;
            ++n;
        }
        tallow::debug(kMotionSetChannel, "{}: {} of {} records paired at t={:.2f}", track.name, paired, newer, t);
        // Added once per call, so an interval written at three fractions counts each newer record
        // three times, in both draws and unpaired.
        pending_[k].draws += newer;
        pending_[k].unpaired += newer - paired;
    }
    for (std::size_t j = 0; j < sources_.size(); ++j) {
        const auto [draws, unpaired] = sources_[j]->write(redraw, t);
        pending_[tracks_.size() + j].draws += draws;
        pending_[tracks_.size() + j].unpaired += unpaired;
    }
}

void MotionSet::writeRecord(GuestRedraw& redraw, const MotionTrack& track, std::uint32_t address,
                            std::span<const std::uint32_t> before, std::span<const std::uint32_t> after,
                            float t) const {
    // A rule replaces the per-word kinds altogether; BlendedWord::kind is not consulted for such a
    // track.
    if (track.rule) {
        // out_ is scratch space shared by all records, which is why it is mutable and why write()
        // must not run concurrently on one set.
        out_.resize(track.blended.size());
        track.rule->blend({address, before, after}, t, out_);
        for (std::size_t i = 0; i < track.blended.size(); ++i)
            redraw.writeWord(address + track.blended[i].offset, out_[i]);
        return;
    }
    for (std::size_t i = 0; i < track.blended.size(); ++i)
        redraw.writeWord(address + track.blended[i].offset,
                         blendedWord(track.blended[i].kind, before[i], after[i], t));
}

void MotionSet::settle(bool replayed) {
    for (std::size_t i = 0; i < pending_.size(); ++i) {
        if (replayed) {
            totals_[i].draws += pending_[i].draws;
            totals_[i].unpaired += pending_[i].unpaired;
        }
        // Cleared whether or not the interval was replayed, so an abandoned one leaves nothing
        // behind for the next.
        pending_[i] = {};
    }
}

void MotionSet::report() const {
    for (std::size_t k = 0; k < tracks_.size(); ++k)
        tallow::info(kMotionSetChannel, "run-end: {}: {} of {} record draw(s) unpaired", tracks_[k].name, totals_[k].unpaired,
                     totals_[k].draws);
    for (std::size_t j = 0; j < sources_.size(); ++j) {
        const MotionCount& c = totals_[tracks_.size() + j];
        tallow::info(kMotionSetChannel, "run-end: {}: {} of {} item draw(s) unpaired", sources_[j]->name(), c.unpaired,
                     c.draws);
    }
}

std::optional<MotionSet::Paired> MotionSet::pairedRecord(const MotionTrack& track, std::uint32_t address) const {
    if (held_ < 2) return std::nullopt;
    // The track is recognised by its address, so callers must pass an element of the array the set
    // was built on; an equal copy finds nothing.
    std::size_t k = 0;
    while (k < tracks_.size() && &tracks_[k] != &track) ++k;
    if (k == tracks_.size()) return std::nullopt;
    const std::size_t ids = identityWords(track);
    const std::size_t words = recordWords(track);
    const auto find = [&](const Sample& s) -> const std::uint32_t* {
        const auto begin = s.keys.begin() + static_cast<std::ptrdiff_t>(k == 0 ? 0 : s.trackEnds[k - 1]);
        const auto end = s.keys.begin() + static_cast<std::ptrdiff_t>(s.trackEnds[k]);
        // Binary search needs the keys ascending within the track's range, which the scan order of
        // sampleTrack() provides.
        const auto it = std::lower_bound(begin, end, address);
        if (it == end || *it != address) return nullptr;
        return s.words.data() + s.wordStarts[static_cast<std::size_t>(it - s.keys.begin())];
    };
    const std::uint32_t* before = find(previous_);
    const std::uint32_t* after = find(current_);
    if (!before || !after || !std::equal(before, before + ids, after)) return std::nullopt;
    // The spans point into the set's own samples, so they must be used before the next sample()
    // swaps and refills them.
    return Paired{address, {before + ids, words - ids}, {after + ids, words - ids}};
}

// --- Palette cycles -------------------------------------------------------------------------------------

void CycledRows::sample(Core& core, const PaletteCycles* palette) {
    cycles.clear();
    rows.clear();
    stepHalfwords.clear();
    // Without a palette the three lists stay empty, and steps() then answers false for every
    // position.
    if (!palette) return;
    palette->list(core, *this);
    for (const Cycle& cycle : cycles) {
        // stepHalfwords.size() is read before this cycle's data is appended, which makes it the
        // index of its first step. A position of 0x01E00280 splits into x=640 and y=480.
        rows.push_back({static_cast<std::uint16_t>(cycle.position & 0xFFFF),
                        static_cast<std::uint16_t>(cycle.position >> 16), stepHalfwords.size(), cycle.steps});
        const std::uint64_t halfwords = std::uint64_t{cycle.steps} * kStepHalfwords;
        for (std::uint64_t h = 0; h < halfwords; ++h)
            stepHalfwords.push_back(core.mem_r16(static_cast<std::uint32_t>(cycle.table + 2 * h)));
    }
}

// Returns the lowest matching step, so identical steps in one cycle cannot be told apart.
std::optional<std::uint64_t> CycledRows::stepOf(const Row& row, std::span<const std::uint16_t> clut) const {
    if (clut.size() != kStepHalfwords) return std::nullopt;
    for (std::uint64_t s = 0; s < row.steps; ++s) {
        const std::uint64_t at = row.firstStep + s * kStepHalfwords;
        // Stops before a row whose step count exceeds the copied data could be read past its end.
        if (at + kStepHalfwords > stepHalfwords.size()) break;
        if (std::equal(clut.begin(), clut.end(), stepHalfwords.begin() + static_cast<std::ptrdiff_t>(at))) return s;
    }
    return std::nullopt;
}

bool CycledRows::holds(const Row& row, std::span<const std::uint16_t> clut) const {
    return stepOf(row, clut).has_value();
}

bool CycledRows::steps(int x, int y, std::span<const std::uint16_t> before,
                       std::span<const std::uint16_t> after) const {
    if (before.size() != kStepHalfwords || after.size() != kStepHalfwords) return false;
    for (const Row& row : rows) {
        if (row.x != x || row.y != y || row.steps == 0) continue;
        // Both palettes must belong to the same cycle, but neither their order nor their distance
        // in it matters. If several cycles share the position, each is tried.
        if (stepOf(row, before) && stepOf(row, after)) return true;
    }
    return false;
}

} // namespace psx::present
