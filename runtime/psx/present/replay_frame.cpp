/*
 * Runs a draw section again at fractional times, captures the packets and splices them into a
 * sealed record to make in-between pictures. beforeDraw samples motion and fills a pending run
 * with a capture per fraction; sealed files that run, or for a late-drawing section the one before
 * it, in a ring of three sets keyed by sequence number. The presenter's queries search that ring,
 * and at assembles a picture only on request, keeping the outcome per position until the next
 * drawing record is sealed. An interval with a refused fraction gets no fields, so at answers
 * none.
 */
#include "psx/present/replay_frame.h"

#include "psx/core/core.h"
#include "psx/debug/gpu_perf.h"
#include "psx/game/game.h"
#include "psx/game/game_runtime.h"
#include "psx/gpu/gp0_draw_state.h"
#include "psx/gpu/gpu_device.h"
#include "psx/gpu/ordering_table.h"
#include "psx/present/guest_redraw.h"
#include "psx/present/guest_widescreen.h"
#include "psx/present/outline_text.h"
#include "tallow/log.h"

#include <algorithm>
#include <cstdlib>
#include <variant>

namespace psx::present {

namespace {

constexpr const char* kReplayFrameChannel = "replay";

// A chain holds at most one node per word of RAM (2^19), and Brent's check catches a loop in a list of at
// most 2^k nodes before 2^(k + 1) steps, whatever leads into it: a looping chain is refused before its
// walker reaches this limit. Each chain is counted by a walker of its own.
constexpr std::uint32_t kMaxChainPackets = 1u << 20;

} // namespace

ReplayFrame::ReplayFrame(const ReplaySection& section, std::span<const MotionTrack> tracks,
                         std::span<MotionSource* const> sources, const PaletteCycles* cycles)
    : section_(section), motion_(tracks, sources), cycles_(cycles) {}

void ReplayFrame::stampDrawField(Core& core, std::uint32_t field) {
    core.gpuDevice().recordTap().recordInProgress().drawEntryField = static_cast<std::int32_t>(field);
}

void ReplayFrame::beforeDraw(Core& core) {
    Game& game = *core.game;
    if (game.mods.fps60 == 0) {
        motion_.forget();
        pending_.complete = false;
        return;
    }
    const GpuPerf::PhaseScope phase(game.gpuPerf, GpuPerf::Phase::Replay);
    // Set before the early returns, so replays answers true for this draw's record even when the
    // interval is too short, too long or refused.
    pending_.sampled = true;
    const auto f = static_cast<std::uint32_t>(game.timing.displayField().field);
    // A late section's packets belong to a later record than the one in progress, so the field
    // waits in the run until sealed stamps it.
    if (section_.drawsLate())
        pending_.drawField = f;
    else
        stampDrawField(core, f);

    const std::optional<std::uint32_t> old = lastDrawField_;
    lastDrawField_ = f;
    motion_.sample(core);
    pending_.complete = false;

    // Draws at fields 100 and 103 give n = 3. A first draw, or a field number that went backwards,
    // gives 0.
    const std::int64_t n = old && f >= *old ? std::int64_t{f} - *old : 0;
    // With n = 1 no field lies between the draws, and above kMaxFields there are too few slots in
    // inBetweens_. The sample and lastDrawField_ are already updated, so the next draw measures
    // from this one.
    if (motion_.samplesHeld() < 2 || n < 2 || n > kMaxFields) return;

    pending_.fields = static_cast<std::int32_t>(n);
    pending_.rows.sample(core, cycles_);
    pending_.captures.resize(static_cast<std::size_t>(n - 1));
    // For n = 3 the fractions are 1/3 and 2/3, kept in captures 0 and 1; the real draw supplies
    // the end of the interval.
    for (std::int64_t i = 1; i < n; ++i) {
        const float t = static_cast<float>(i) / static_cast<float>(n);
        if (!replay(core, t, pending_.captures[static_cast<std::size_t>(i - 1)])) {
            // One refusal gives up the whole interval: complete stays false, so captures already
            // made for earlier fractions are not assembled.
            ++counters_.intervalsRefused;
            motion_.settle(false);
            tallow::warn(kReplayFrameChannel, "the draw section's replay at {}/{} refused; the interval is shown as drawn", i, n);
            return;
        }
    }
    ++counters_.intervalsReplayed;
    counters_.inBetweensReplayed += static_cast<std::uint64_t>(n - 1);
    motion_.settle(true);
    pending_.complete = true;
}

bool ReplayFrame::replay(Core& core, float t, Capture& capture) {
    // Everything done to the machine below, but for spans the section keeps, is undone when the redraw
    // closes, on every path.
    GuestRedraw redraw(core);
    motion_.write(redraw, t);
    fraction_ = t;
    relinkedHeads_.clear();
    const std::optional<std::uint32_t> head = section_.redraw(core, redraw, t);
    // fraction_ is engaged only while the section runs, which is how relink tells a redraw from
    // any other time.
    fraction_.reset();
    core.otTables().endWalk();
    if (!head) return false;

    capture.packets.clear();
    capture.words.clear();
    capture.places.clear();
    capture.relinked.clear();
    // The chains, windows and UI keys are read while the redraw is still open, because closing it
    // undoes what the section wrote.
    const auto captureChain = [&](std::uint32_t from) {
        PacketChainWalker walker(core, nullptr, kMaxChainPackets);
        return walker.capture(from, capture.packets, capture.words, capture.places);
    };
    if (!captureChain(*head)) return false;
    // The packets array is shared: [0, mainPackets) replaces the section's chain and each relinked
    // chain notes its own span. With 40 main packets, a relinked chain of 15 is [40, 55).
    capture.mainPackets = capture.packets.size();
    for (const std::uint32_t h : relinkedHeads_) {
        const auto first = static_cast<std::int64_t>(capture.packets.size());
        if (!captureChain(h)) return false;
        capture.relinked.push_back({h, first, static_cast<std::int64_t>(capture.packets.size())});
    }

    const FrameWindows windows = frameWindows(core);
    capture.frameWindows = {HorizontalMargins{windows.left, windows.right},
                            HorizontalMargins{windows.secondLeft, windows.secondRight}};

    capture.uiKeys.clear();
    capture.glyphs.clear();
    psx::game::GameRuntime& runtime = core.game->runtime;
    const OutlineGlyphs* glyphs = runtime.outlineFonts(core).empty() ? nullptr : runtime.outlineGlyphs(core);
    for (const psx::gpu::CapturedPacket& packet : capture.packets) {
        if (cropShowsUi(core, packet.address)) capture.uiKeys.push_back(packet.address);
        if (glyphs)
            if (const std::optional<std::uint8_t> font = glyphs->fontOf(packet.address))
                capture.glyphs.emplace_back(packet.address, *font);
    }
    // Packets arrive in walk order, but assemble looks them up by address with binary searches,
    // which need ascending keys.
    std::sort(capture.uiKeys.begin(), capture.uiKeys.end());
    std::sort(capture.glyphs.begin(), capture.glyphs.end());
    return true;
}

// Only notes the head. replay walks the chain after the section returns, so the section may still
// be adding packets to it here.
void ReplayFrame::relink(std::uint32_t head) {
    if (!fraction_) {
        tallow::error(kReplayFrameChannel, "chain 0x{:08X} relinked outside a replay", head);
        std::abort();
    }
    relinkedHeads_.push_back(head);
}

void ReplayFrame::sealed(Core& core, std::uint64_t sequence, bool drawing) {
    // A record without a drawing neither ends an interval nor moves the last sealed record.
    if (!drawing) return;
    const bool late = section_.drawsLate();
    // With a late section, late_ holds the draw before the one in pending_, and this record
    // carries that earlier draw's packets.
    Run& source = late ? late_ : pending_;
    Set& set = sets_[static_cast<std::size_t>(nextSet_)];
    nextSet_ = (nextSet_ + 1) % static_cast<int>(sets_.size());
    set.sequence = sequence;
    // The older end is lastSealed_ as it stood before this call moves it on. An incomplete run
    // gets fields 0, so at rejects every position in it.
    if (source.complete) {
        set.previous = lastSealed_;
        set.fields = source.fields;
    } else {
        set.previous.reset();
        set.fields = 0;
    }
    set.sampled = source.sampled;
    // Swapping hands the set's old buffers back to the run for reuse. Leftover captures in an
    // incomplete set stay out of reach because its fields are 0.
    std::swap(set.captures, source.captures);
    std::swap(set.rows, source.rows);
    source.complete = false;
    source.sampled = false;
    source.drawField.reset();
    if (late) {
        std::swap(pending_, late_);
        // The run just moved into late_ is what the next drawing record will carry, so its parked
        // field goes into the record now in progress.
        if (late_.drawField) stampDrawField(core, *late_.drawField);
    }
    lastSealed_ = sequence;
    cacheKey_.fill(std::nullopt);
}

const ReplayFrame::Set* ReplayFrame::setFor(std::uint64_t sequence) const {
    for (const Set& set : sets_)
        if (set.sequence && *set.sequence == sequence) return &set;
    return nullptr;
}

// True says only that in-between presentation was on at the draw; covers tells whether the
// interval has pictures to show.
bool ReplayFrame::replays(std::uint64_t sequence) const {
    const Set* set = setFor(sequence);
    return set && set->sampled;
}

bool ReplayFrame::covers(const Interval& interval) const {
    const Set* set = setFor(interval.newer);
    return set && set->previous && *set->previous == interval.older && set->fields == interval.fields;
}

const FrameRecord* ReplayFrame::at(const FrameRecord& newer, const FrameRecord& older, int position,
                                   std::span<const std::uint16_t> vram) {
    const Set* set = setFor(newer.sequence);
    // For fields = 3 only positions 1 and 2 pass, giving k = 0 and 1; for fields = 0 none does.
    if (!set || position <= 0 || position >= set->fields) return nullptr;
    const auto k = static_cast<std::size_t>(position - 1);
    // A failed assembly is remembered too, so it is not retried, counted or warned about again.
    if (cacheKey_[k] && *cacheKey_[k] == newer.sequence) return held_[k] ? nullptr : &inBetweens_[k];
    const RecordCluts::Between between{&older, static_cast<float>(position) / static_cast<float>(set->fields),
                                       &set->rows};
    const bool made = assemble(static_cast<int>(k), newer, between, set->captures[k], vram);
    cacheKey_[k] = newer.sequence;
    held_[k] = !made;
    if (made)
        ++counters_.inBetweensShown;
    else
        ++counters_.inBetweensHeld;
    return made ? &inBetweens_[k] : nullptr;
}

bool ReplayFrame::assemble(int k, const FrameRecord& newer, const RecordCluts::Between& between,
                           const Capture& capture, std::span<const std::uint16_t> vram) {
    const int position = k + 1;
    const ChainRun* own = nullptr;
    std::size_t owned = 0;
    for (const ChainRun& run : newer.chainRuns)
        if (section_.ownsChain(run.address)) {
            own = &run;
            ++owned;
        }
    if (owned != 1) {
        tallow::warn(kReplayFrameChannel, "record {} walked {} chains, not exactly one of them the section's", newer.sequence,
                     newer.chainRuns.size());
        return false;
    }
    decoded_.clear();
    splices_.clear();
    spliceStarts_.clear();
    if (!emit(newer, *own, position, capture, 0, capture.mainPackets)) return false;
    for (const Relinked& r : capture.relinked) {
        const ChainRun* found = nullptr;
        std::size_t matches = 0;
        for (const ChainRun& run : newer.chainRuns)
            if (run.address == r.head) {
                found = &run;
                ++matches;
            }
        // A relinked head that is the section's own chain is refused as well, since the main
        // capture already replaces that run.
        if (matches != 1 || section_.ownsChain(found->address)) {
            tallow::warn(kReplayFrameChannel, "record {} walked no single chain from the relinked head 0x{:08X}", newer.sequence,
                         r.head);
            return false;
        }
        if (!emit(newer, *found, position, capture, static_cast<std::uint64_t>(r.first),
                  static_cast<std::uint64_t>(r.end)))
            return false;
    }
    // The spans are set only now because decoded_ may reallocate while emit appends to it, leaving
    // earlier pointers dangling. Starts 0 and 40 with 55 entries give [0, 40) and [40, 55).
    for (std::size_t i = 0; i < splices_.size(); ++i) {
        const std::uint64_t start = spliceStarts_[i];
        const std::uint64_t end = i + 1 < splices_.size() ? spliceStarts_[i + 1] : decoded_.size();
        splices_[i].replacement = {decoded_.data() + start, static_cast<std::size_t>(end - start)};
    }
    // Sorting must follow the loop above, which pairs splices_ with spliceStarts_ by index.
    std::sort(splices_.begin(), splices_.end(),
              [](const ChainSplice& a, const ChainSplice& b) { return a.run.first < b.run.first; });

    FrameRecord& record = inBetweens_[static_cast<std::size_t>(k)];
    record.splice(newer, splices_);
    record.frameWindows = capture.frameWindows;
    cluts_.index(newer, between);
    for (const ChainSplice& splice : splices_) {
        for (std::uint64_t e = splice.position; e < splice.position + splice.replacement.size(); ++e) {
            auto* primitive = std::get_if<DrawPrimitive>(&record.entries[static_cast<std::size_t>(e)]);
            if (!primitive) continue;
            if (!cluts_.resolve(record, *primitive, vram)) {
                tallow::warn(kReplayFrameChannel, "record {}'s in-between {} filled the CLUT pool", newer.sequence, position);
                return false;
            }
        }
    }
    // Layer and font come from the keys saved during the replay, because by now guest memory may
    // describe a later draw.
    for (const ChainSplice& splice : splices_) {
        for (std::uint64_t e = splice.position; e < splice.position + splice.replacement.size(); ++e) {
            auto* primitive = std::get_if<DrawPrimitive>(&record.entries[static_cast<std::size_t>(e)]);
            if (!primitive) continue;
            const std::uint32_t address = primitive->packetAddress;
            primitive->cropLayer = std::binary_search(capture.uiKeys.begin(), capture.uiKeys.end(), address);
            primitive->outlineFont.reset();
            if (!primitive->textured) continue;
            const auto glyph = std::lower_bound(
                capture.glyphs.begin(), capture.glyphs.end(), address,
                [](const std::pair<std::uint32_t, std::uint8_t>& g, std::uint32_t a) { return g.first < a; });
            if (glyph != capture.glyphs.end() && glyph->first == address) primitive->outlineFont = glyph->second;
        }
    }
    return true;
}

bool ReplayFrame::emit(const FrameRecord& newer, const ChainRun& run, int position, const Capture& capture,
                       std::uint64_t first, std::uint64_t end) {
    // Replacing the chain would drop an upload it contains, so such a chain fails the picture
    // before anything is queued.
    for (std::uint64_t e = run.first; e < run.end; ++e)
        if (std::holds_alternative<VramUpload>(newer.entries[static_cast<std::size_t>(e)])) {
            tallow::warn(kReplayFrameChannel, "record {}'s chain 0x{:08X} bakes an upload the replay cannot redraw",
                         newer.sequence, run.address);
            return false;
        }
    splices_.push_back(ChainSplice{run, {}, 0});
    spliceStarts_.push_back(decoded_.size());
    const std::span<const psx::gpu::CapturedPacket> packets =
        std::span(capture.packets).subspan(static_cast<std::size_t>(first), static_cast<std::size_t>(end - first));
    // Decoding starts from the state stored with the real chain's run, because the capture holds
    // this chain's packets and not the state set before them.
    if (!psx::gpu::Gp0DrawState::decodePackets(capture.words, capture.places, packets, run.drawState, decoded_)) {
        tallow::warn(kReplayFrameChannel, "record {}'s in-between {} links a packet that does not draw", newer.sequence,
                     position);
        return false;
    }
    return true;
}

// A replayed interval not yet sealed loses its complete mark. lastDrawField_ stays, but beforeDraw
// also asks for two motion samples before it replays.
void ReplayFrame::forget() {
    motion_.forget();
    pending_.complete = false;
}

void ReplayFrame::report() const {
    tallow::info(kReplayFrameChannel,
                 "run-end: {} interval(s) replayed ({} in-between(s)), {} refused by the section; {} in-between(s) "
                 "shown, {} held at assembly",
                 counters_.intervalsReplayed, counters_.inBetweensReplayed, counters_.intervalsRefused,
                 counters_.inBetweensShown, counters_.inBetweensHeld);
    motion_.report();
}

} // namespace psx::present
