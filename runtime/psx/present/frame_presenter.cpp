/*
 * Takes the frame record sealed at each commit and decides which pictures go to the display and
 * when. A commit fills a free slot, annotates it and files it among the last three records that
 * drew something. Without interpolation the result is presented once; with it, the record on
 * display is worked out from the drawing and later writes, and pictures between it and the
 * previously shown one are spread over the commit's fields. Cut and continuity flags travel with
 * the records and decide whether two of them may be joined. Saving and loading carry this history,
 * so pacing resumes where it stopped.
 */
#include "psx/present/frame_presenter.h"

#include "psx/config/diagnostic_config.h"
#include "psx/core/core.h"
#include "psx/game/game.h"
#include "psx/game/game_runtime.h"
#include "psx/gpu/gpu_device.h"
#include "psx/input/glyph_set.h"
#include "psx/input/host_input.h"
#include "psx/platform/fs_util.h"
#include "psx/present/owner_journal.h"
#include "psx/present/outline_text.h"
#include "psx/present/guest_widescreen.h"
#include "psx/gpu/record_geometry.h"
#include "psx/present/replay_frame.h"
#include "tallow/log.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <variant>

namespace psx::frame {

using psx::present::FrameRecord;

// A record whose entries are all of other kinds counts as not drawing: it never enters `drawn`,
// and its writes are kept through holdUndrawnWrites instead.
bool recordDraws(const FrameRecord& record) {
    return std::any_of(record.entries.begin(), record.entries.end(), [](const psx::present::RecordEntry& e) {
        return std::holds_alternative<psx::present::DrawPrimitive>(e);
    });
}

// At most four slots can be held at this point: three in `drawn` and a `current` that drew
// nothing. With five slots one is therefore free; running out means the bookkeeping is broken, so
// the program stops.
FrameRecord& FramePresenter::freeSlot() {
    for (FrameRecord& slot : slots) {
        if (&slot == current) continue;
        if (std::any_of(drawn.begin(), drawn.end(), [&](const SealedRecord& d) { return d.record == &slot; }))
            continue;
        return slot;
    }
    tallow::error("presentation", "every record slot is held");
    std::abort();
}

// Sealing fills the record first; the windows, crop layers and glyph marks are then written onto
// it. All of this must precede commitSealed, which may present the record before it returns.
void FramePresenter::commit(Core* core, int fields) {
    if (!core || !core->game) {
        tallow::error("presentation", "FramePresenter::commit requires a bound Core/Game");
        std::abort();
    }
    core->game->presenter.finishShow();
    FrameRecord& record = freeSlot();
    core->gpuDevice().sealRecord(record);
    const psx::present::FrameWindows windows = psx::present::frameWindows(*core);
    record.frameWindows = {psx::present::HorizontalMargins{windows.left, windows.right},
                           psx::present::HorizontalMargins{windows.secondLeft, windows.secondRight}};
    psx::present::classifyCropLayers(*core, record.entries);
    Game& game = *core->game;
    // A default glyph set stands in when no host input is attached to the pad.
    const psx::input::GlyphSet noInput;
    psx::present::markGlyphs(game.runtime.outlineFonts(*core), game.runtime.outlineGlyphs(*core), record.entries,
                             game.outlineText, core->gpuDevice().vram(),
                             game.pad.hostInput ? game.pad.hostInput->glyphs() : noInput);
    game.bugReport.frameSealed(*core, record.sequence);
    commitSealed(*core, record, fields);
}

// Files the record, then presents it. The order matters: `drawn` shifts first, undrawn writes are
// pruned against the new oldest record, and presentRecords searches both.
void FramePresenter::commitSealed(Core& core, FrameRecord& record, int fields) {
    Game& game = *core.game;
    const bool interpolating = core.renderPath == psx::present::RenderPath::record && game.mods.fps60 != 0;
    const bool cut = interpolating && game.runtime.sealedFrameIsCut(core);
    // The first record after a start has no predecessor and counts as a break, as does a gap such
    // as 41 followed by 43.
    const bool continuous = lastSealed && record.sequence == *lastSealed + 1;
    lastSealed = record.sequence;
    current = &record;
    // Flags gather over records that draw nothing and land on the next one that draws. If record
    // 10 is a cut without drawing and 11 draws, 11 carries the cut.
    pendingCut |= cut;
    pendingBreak |= !continuous || !record.complete;
    const bool draws = recordDraws(record);
    if (draws) {
        // Oldest to newest from index 0 to 2, with unused places in front. The record that drops
        // out of index 0 frees its slot.
        drawn[0] = drawn[1];
        drawn[1] = drawn[2];
        drawn[2] = SealedRecord{&record, pendingCut, !pendingBreak, psx::present::OwnerJournal::menuScreenKey(core)};
        pendingCut = false;
        pendingBreak = false;
    }
    psx::present::ReplayFrame* replay = game.runtime.replayFrame(core);
    if (replay) replay->sealed(core, record.sequence, draws);
    holdUndrawnWrites(record);
    ++commitCount;
    if (interpolating) {
        presentRecords(core, fields, replay);
        return;
    }
    // Forgetting the last shown record keeps a later switch to interpolation from spanning an
    // interval that starts at a stale picture.
    lastShown.reset();
    lastShownField.reset();
    // The journal keys its rows by the screen of the record shown, or by the title's current screen.
    game.ownerJournal.observeScreen(core, draws ? drawn[2].screenKey : psx::present::OwnerJournal::menuScreenKey(core));
    // The present shows the record just committed, whole: a bug report keeps the device's picture of
    // exactly that record.
    presentCurrent(core, FieldCadence{fields, 1}, record.sequence, nullptr, nullptr, 1.0f, 0, false);
}

// Fields passed since the record's drawing began. An unknown entry, one in the future or a
// distance of 9 or more counts as 0: entry 100 at field 103 gives 3, at field 109 it gives 0.
std::int32_t FramePresenter::fieldsSinceDrawEntry(const Core& core, const FrameRecord& record) {
    if (!record.drawEntryField || core.game == nullptr) return 0;
    const std::uint64_t now = core.game->timing.displayField().field;
    const auto entry = static_cast<std::uint64_t>(static_cast<std::uint32_t>(*record.drawEntryField));
    if (now < entry) return 0;
    return now - entry < 9 ? static_cast<std::int32_t>(now - entry) : 0;
}

// Fields between the draw entries of two records, a being the older. Entries 200 and 203 give 3;
// 200 and 212, equal or reversed entries give the caller's fallback. The result thus stays
// positive if the fallback is, which matters because the caller divides by it.
std::int32_t FramePresenter::intervalFields(const FrameRecord& a, const FrameRecord& b, std::int32_t fallback) {
    if (!a.drawEntryField || !b.drawEntryField) return fallback;
    const auto older = static_cast<std::uint32_t>(*a.drawEntryField);
    const auto newer = static_cast<std::uint32_t>(*b.drawEntryField);
    if (newer <= older || newer - older >= 9) return fallback;
    return static_cast<std::int32_t>(newer - older);
}

// Chooses how many fields late the pictures run. The value tends to hold or grow, because the
// stored latency is part of the lower bound, but the limit wins when the two conflict. Interval 3,
// parts 3, extra 0 and no earlier latency or shown field give a limit of 3 and a floor of 5, so 3.
std::int32_t FramePresenter::intervalLatency(std::int64_t now, IntervalShape shape) const {
    std::int64_t limit = std::int64_t{shape.extra} + shape.interval;
    // Also ties the latency to the field kept from the last present: with interval 3 and no field
    // passed since then, the limit drops to 2.
    if (lastShownField) limit = std::min(limit, shape.interval + now - *lastShownField - 1);
    const std::int64_t floor = std::max<std::int64_t>(latency, std::int64_t{shape.interval} + shape.parts - 1);
    return static_cast<std::int32_t>(std::min(limit, floor));
}

// Writes the picture just built to a numbered file while the channel is on. It has to run after
// the build and before the next one replaces that picture. Commit 120, index 7, interpolated gives
// f000120_0007_interp.png.
void FramePresenter::dumpPresent(Core& core, bool interpolated) {
    static const tallow::Channel channel{"fps60dump"};
    if (!channel.enabled()) {
        // Switching the channel off rearms the capture: numbering restarts and a refusal may be
        // logged again.
        dumpIndex = 0;
        dumpRefusalLogged = false;
        return;
    }
    const long first = psx::config::present_dump_first_fence();
    if (first > 0 && commitCount < static_cast<std::uint64_t>(first)) return;
    // A negative index marks a capture that reached its cap; it stays stopped until the channel
    // has been off during a present.
    if (dumpIndex < 0) return;
    if (dumpIndex >= kDumpCap) {
        tallow::info("fps60dump", "cap ({} files) reached, capture stopped", kDumpCap);
        dumpIndex = -1;
        return;
    }
    const std::string path = tallow::format("scratch/framedump/f{:06}_{:04}_{}.png", commitCount, dumpIndex,
                                            interpolated ? "interp" : "real");
    std::string refusal;
    if (!Fs::ensureParentDirs(path, refusal)) {
        // A folder the scratch/ rule refuses says so in the rule's own words, once: every later present
        // would meet the same refusal.
        if (!refusal.empty() && !dumpRefusalLogged) {
            tallow::error("fps60dump", "{}", refusal);
            dumpRefusalLogged = true;
        }
        return;
    }
    core.game->presenter.shot(path.c_str());
    ++dumpIndex;
}

// Rounds t to a whole field of the interval, with the two records themselves at the ends. With
// interval 3, t = 0.33 asks for position 1. Null means a position in between that cannot be
// replayed. `replayed` must be true only with a non-null `replay`, which is dereferenced on that
// path.
const FrameRecord* FramePresenter::pictureAt(Core& core, psx::present::ReplayFrame* replay, bool replayed,
                                             const SealedRecord& shown, const SealedRecord& from,
                                             std::int32_t interval, float t) const {
    const long position = std::lround(t * static_cast<float>(interval));
    if (position <= 0) return from.record;
    if (position >= interval) return shown.record;
    if (!replayed) return nullptr;
    return replay->at(*shown.record, *from.record, static_cast<int>(position), core.gpuDevice().vram());
}

// Presents one commit under interpolation: finds the record on display, pairs it with the one
// shown before and either spreads in-betweens over the fields or shows the current picture once
// and journals why.
void FramePresenter::presentRecords(Core& core, int fields, psx::present::ReplayFrame* replay) {
    Game& game = *core.game;
    const auto now = static_cast<std::int64_t>(game.timing.displayField().field);
    const SealedRecord* shown =
        shownRecord(psx::gpu::clampedVramRect(psx::present::DisplayPresenter::presentedRect(core)));
    const std::optional<std::uint64_t> previous = lastShown;
    // The previous record may have left `drawn` by now; the lookup then gives null and no
    // in-between is built.
    const SealedRecord* from = previous ? sealed(*previous) : nullptr;
    // Cleared after being copied and set again only if a record is found, so a commit with none
    // leaves the next without a starting point.
    lastShown.reset();
    if (++presents % 600 == 0)
        tallow::debug("playcheck",
                      "records so far: presents={} in_betweens={} without_in_between={} repeats={} backwards={} "
                      "stalled={}",
                      presents, inBetweens, withoutInBetween, repeats, backwards, stalled);
    std::int32_t elapsed = 0;
    if (shown) {
        const std::uint64_t sequence = shown->record->sequence;
        // A repeat is the same record shown again; a backward step means the display returned to
        // an older one. Both are merely counted here, and continuesTo turns both pairs down below.
        if (previous && *previous == sequence) ++repeats;
        if (previous && sequence < *previous) ++backwards;
        lastShown = sequence;
        game.ownerJournal.observeScreen(core, shown->screenKey);
        elapsed = fieldsSinceDrawEntry(core, *shown->record);
    } else {
        game.ownerJournal.observeScreen(core, psx::present::OwnerJournal::menuScreenKey(core));
    }
    const std::optional<std::uint64_t> shownSequence =
        shown ? std::optional<std::uint64_t>(shown->record->sequence) : std::nullopt;

    if (fields > 1 && shown && from && continuesTo(from->record->sequence, shown->record->sequence)) {
        ++inBetweens;
        const std::uint64_t newer = shown->record->sequence, older = from->record->sequence;
        // A cut does not stop the in-betweens. It is written into their notes, and the closing
        // present then names no older record.
        const bool cut = cutBetween(older, newer).has_value();
        const std::int32_t interval = intervalFields(*from->record, *shown->record, fields);
        latency = intervalLatency(now, IntervalShape{interval, fields, elapsed});
        // Null is ruled out first, so pictureAt can rely on `replay` whenever this is true.
        const bool replayed = replay && replay->replays(newer) && replay->covers({newer, older, interval});
        // The interval between the two draws is the one the in-betweens stand for: every group of drawing that
        // appeared, vanished or changed across it goes to the journal under the code that wrote it, and an
        // interval whose drawing changed at all counts as lost.
        const bool still = verdict.judge(*from->record, *shown->record, core.ownerLedger);
        for (const psx::present::OwnerFinding& finding : verdict.findings())
            game.ownerJournal.record(core, finding, !still);
        // `fields` is at least 2 here, so the fields - 1 loop steps and the closing presentCurrent
        // use up `fields` deadlines, one for each part.
        const FieldCadence cadence{fields, fields};
        // Picture k of this commit shows at the k-th field from now, k + elapsed + interval fields after the
        // older record's draw entry; it shows that draw `latency` fields late.
        float t = 0.0f;
        const int pictures = std::max(1, fields - 1);
        for (int k = 1; k <= pictures; ++k) {
            // With 3 fields, interval 3, elapsed 0 and latency 3 the offsets are 1 and 2, so t is
            // 1/3 and then 2/3, and the closing present follows.
            const float offset = static_cast<float>(k + elapsed + interval - latency);
            const float weight = std::clamp(offset / static_cast<float>(interval), 0.0f, 1.0f);
            // A weight that fails to grow means the picture stands still, for instance once the
            // clamp holds it at 1. The first step has nothing to compare with.
            if (k > 1 && weight <= t) ++stalled;
            t = weight;
            const FrameRecord* picture = pictureAt(core, replay, replayed, *shown, *from, interval, t);
            if (!picture) {
                // The field keeps the picture before it; the pacer still steps over it.
                game.runtime.presentDeadline(core, cadence);
                continue;
            }
            // Set just for this build and cleared right after it, so a later present does not
            // inherit a picture it did not ask for.
            composed = picture;
            composedAdvance = false;
            game.presenter.buildInBetween();
            composed = nullptr;
            dumpPresent(core, true);
            psx::present::PresentNote note;
            note.fence = commitCount;
            note.shown = newer;
            note.from = older;
            note.t = t;
            note.n = interval;
            note.fields = fields;
            note.parts = fields;
            note.composed = true;
            note.cut = cut;
            note.logic = game.timing.presentCounter;
            game.presenter.showAt(game.runtime.presentDeadline(core, cadence), note);
        }
        presentCurrent(core, cadence, shownSequence, nullptr, cut ? nullptr : from, t, interval, cut);
    } else {
        if (fields > 1) {
            ++withoutInBetween;
            // The interval was held, so the journal gets the first cause that applies. chainBreak
            // also covers a repeated record and a backward step, since continuesTo wants the older
            // sequence strictly below the newer.
            psx::present::OwnerFinding finding;
            finding.reason = psx::present::OwnerReason::IntervalHeld;
            finding.cause = !shown  ? psx::present::HeldCause::staleShown
                            : !from ? psx::present::HeldCause::noPrevious
                                    : psx::present::HeldCause::chainBreak;
            game.ownerJournal.record(core, finding, true);
        }
        presentCurrent(core, FieldCadence{fields, 1}, shownSequence, nullptr, nullptr, 1.0f, 0, false);
    }
    // Stores the field at which the shown record's drawing began: at field 500 with 2 elapsed that
    // is 498. Without a record or a usable entry it is the present field itself. intervalLatency
    // reads it at the next in-between interval.
    lastShownField = now - elapsed;
}

// Builds and shows the main picture of a commit. `shown` may be empty and `from` null, and the
// note then lacks those sequences. The fence is the commit count, so the presents of one commit
// share it.
void FramePresenter::presentCurrent(Core& core, FieldCadence cadence, std::optional<std::uint64_t> shown,
                                    const FrameRecord* picture, const SealedRecord* from, float t, int n, bool cut) {
    Game& game = *core.game;
    composed = picture;
    composedAdvance = picture != nullptr;
    game.presenter.build(psx::present::PresentCompletion::main);
    composed = nullptr;
    composedAdvance = false;
    dumpPresent(core, picture != nullptr);
    psx::present::PresentNote note;
    note.fence = commitCount;
    note.shown = shown;
    if (from) note.from = from->record->sequence;
    note.t = t;
    note.n = n;
    note.fields = cadence.fields;
    note.parts = cadence.parts;
    note.composed = picture != nullptr;
    note.cut = cut;
    note.logic = game.timing.presentCounter;
    game.presenter.showAt(game.runtime.presentDeadline(core, cadence), note);
}

// Remembers the areas written by records that draw nothing, since those records lose their slot
// soon after. shownRecord needs them to see that a picture has been overwritten.
void FramePresenter::holdUndrawnWrites(const FrameRecord& record) {
    const SealedRecord* oldest = nullptr;
    for (const SealedRecord& d : drawn)
        if (d.record) {
            oldest = &d;
            break;
        }
    if (!oldest) {
        undrawn.clear();
        return;
    }
    const std::uint64_t floor = oldest->record->sequence;
    // Writes older than the oldest held drawing record can be dropped: shownRecord looks only for
    // writes newer than a held one.
    std::erase_if(undrawn, [&](const UndrawnWrite& w) { return w.sequence < floor; });
    // A record that draws is held in `drawn`, where its entries can be searched directly.
    if (recordDraws(record)) return;
    for (const psx::present::RecordEntry& entry : record.entries) {
        const std::optional<psx::gpu::RecordRect> rect = psx::gpu::entryWrittenRect(entry);
        if (!rect) continue;
        // One entry per distinct rectangle is enough, because just the newest write matters; this
        // also keeps a repeated upload from growing the list.
        auto same = std::find_if(undrawn.begin(), undrawn.end(), [&](const UndrawnWrite& w) {
            return w.rect.x0 == rect->x0 && w.rect.y0 == rect->y0 && w.rect.x1 == rect->x1 && w.rect.y1 == rect->y1;
        });
        if (same != undrawn.end())
            same->sequence = record.sequence;
        else
            undrawn.push_back({*rect, record.sequence});
    }
}

// Searches from newest to oldest for a record with a primitive whose drawing area spans the
// rectangle. The pointer refers to a place in `drawn`, whose content moves at the next commit that
// draws.
const SealedRecord* FramePresenter::latestDrawing(const psx::gpu::RecordRect& rect) const {
    for (auto d = drawn.rbegin(); d != drawn.rend(); ++d) {
        if (!d->record) continue;
        for (const psx::present::RecordEntry& entry : d->record->entries) {
            const auto* prim = std::get_if<psx::present::DrawPrimitive>(&entry);
            if (prim && psx::gpu::drawAreaSpansBuffer(prim->drawState, rect)) return &*d;
        }
    }
    return nullptr;
}

// The record whose drawing the rectangle still shows, or null once something newer wrote there. If
// record 20 drew the rectangle and record 21 uploaded over part of it, the picture is no longer
// 20's and must not serve as an end of an interval.
const SealedRecord* FramePresenter::shownRecord(const psx::gpu::RecordRect& rect) const {
    const SealedRecord* candidate = latestDrawing(rect);
    if (!candidate) return nullptr;
    const std::uint64_t seq = candidate->record->sequence;
    auto writes = [&](const FrameRecord& record) {
        return std::any_of(record.entries.begin(), record.entries.end(),
                           [&](const psx::present::RecordEntry& e) { return psx::gpu::entryWritesRect(e, rect); });
    };
    for (const SealedRecord& d : drawn)
        if (d.record && d.record->sequence > seq && writes(*d.record)) return nullptr;
    // Covers records that drew nothing and are no longer held; the checks around it cover the held
    // records and the current one.
    for (const UndrawnWrite& w : undrawn)
        if (w.sequence > seq && psx::gpu::rectsOverlap(w.rect, rect)) return nullptr;
    if (current && current->sequence > seq && writes(*current)) return nullptr;
    return candidate;
}

const SealedRecord* FramePresenter::sealed(std::uint64_t sequence) const {
    for (const SealedRecord& d : drawn)
        if (d.record && d.record->sequence == sequence) return &d;
    return nullptr;
}

// Tests the records after `from` up to and including `to`: from 10 to 12 the flags of 11 and 12
// count, while that of 10 describes its link to what came before. A break in a record without
// drawing is still seen, as commitSealed passes it to the next drawing record.
bool FramePresenter::continuesTo(std::uint64_t from, std::uint64_t to) const {
    if (from >= to) return false;
    for (const SealedRecord& d : drawn)
        if (d.record && d.record->sequence > from && d.record->sequence <= to && !d.continuous) return false;
    return true;
}

// Same range as continuesTo. As `drawn` runs from oldest to newest, the earliest cut is returned.
std::optional<std::uint64_t> FramePresenter::cutBetween(std::uint64_t from, std::uint64_t to) const {
    for (const SealedRecord& d : drawn)
        if (d.record && d.record->sequence > from && d.record->sequence <= to && d.cut) return d.record->sequence;
    return std::nullopt;
}

// Drawing records plus the current one, without duplicates and sorted by sequence. The pointers
// lead to slots that later commits refill, so they should not be kept.
std::vector<FrameRecord*> FramePresenter::heldRecords() const {
    std::vector<FrameRecord*> out;
    for (const SealedRecord& d : drawn)
        if (d.record) out.push_back(d.record);
    if (current && std::find(out.begin(), out.end(), current) == out.end()) out.push_back(current);
    std::sort(out.begin(), out.end(), [](const FrameRecord* a, const FrameRecord* b) { return a->sequence < b->sequence; });
    return out;
}

void FramePresenter::reportStability() const {
    tallow::info("playcheck", "records: presents={} in_betweens={} without_in_between={} repeats={} backwards={} "
                              "stalled={}",
                 presents, inBetweens, withoutInBetween, repeats, backwards, stalled);
}

// Writes the history in the order load reads it; the two must change together. With no record
// committed it fails before writing a byte. The present counters and the commit count are not part
// of it.
bool FramePresenter::save(psx::platform::BlobWriter& w, std::string& error) const {
    if (!current) {
        error = "presenter: no record committed yet";
        return false;
    }
    std::vector<const SealedRecord*> held;
    for (const SealedRecord& d : drawn)
        if (d.record) held.push_back(&d);
    // Keeps the newest two drawing records. With a separate current record that makes three, the
    // number load has room for.
    if (held.size() > 2) held.erase(held.begin(), held.end() - 2);
    w.u8(static_cast<std::uint8_t>(held.size()));
    for (const SealedRecord* d : held) {
        w.u8(d->cut ? 1 : 0);
        w.u8(d->continuous ? 1 : 0);
        w.u64(d->screenKey);
        d->record->save(w);
    }
    // The current record is usually the newest drawing one and is then not written twice; if it
    // drew nothing, it follows on its own.
    const bool currentIsNewest = !held.empty() && current == held.back()->record;
    w.boolean(currentIsNewest);
    if (!currentIsNewest) current->save(w);
    w.boolean(lastSealed.has_value());
    // Empty optionals still write a zero after their flag, so the layout has the same size either
    // way and load reads both parts unconditionally.
    w.u64(lastSealed.value_or(0));
    w.boolean(lastShown.has_value());
    w.u64(lastShown.value_or(0));
    w.boolean(lastShownField.has_value());
    w.i64(lastShownField.value_or(0));
    w.i32(latency);
    w.u8(pendingCut ? 1 : 0);
    w.u8(pendingBreak ? 1 : 0);
    w.u32(static_cast<std::uint32_t>(undrawn.size()));
    for (const UndrawnWrite& u : undrawn) {
        w.i32(u.rect.x0);
        w.i32(u.rect.y0);
        w.i32(u.rect.x1);
        w.i32(u.rect.y1);
        w.u64(u.sequence);
    }
    return true;
}

bool FramePresenter::load(psx::platform::BlobReader& r, std::string& error) {
    // Everything is decoded into locals and checked before any member changes: a refused payload leaves
    // the presenter exactly as it was.
    const auto truncated = [&error] {
        error = "presenter: its state is truncated";
        return false;
    };
    const std::uint8_t h = r.u8();
    // More than two drawing records cannot come from save, and the bound keeps the indices below,
    // records[h] included, within the three places.
    if (!r.ok() || h > 2) {
        error = "presenter: its drawing record count does not decode";
        return false;
    }
    std::array<psx::present::FrameRecord, 3> records;
    std::array<SealedRecord, 3> loadedDrawn{};
    for (std::uint8_t i = 0; i < h; ++i) {
        // Fills from the back so the newest lands at index 2, as commitSealed leaves it: one
        // record goes to index 2, two go to 1 and 2.
        SealedRecord& d = loadedDrawn[3 - h + i];
        d.cut = r.u8() != 0;
        d.continuous = r.u8() != 0;
        d.screenKey = r.u64();
        if (!r.ok()) return truncated();
        if (!records[i].load(r, error)) return false;
    }
    const bool currentIsNewest = r.boolean();
    if (!r.ok()) return truncated();
    if (currentIsNewest) {
        // Without this check `current` would be taken from an empty place in `drawn` further down.
        if (h == 0) {
            error = "presenter: the current record is held with no drawing record";
            return false;
        }
    } else if (!records[h].load(r, error)) {
        return false;
    }
    auto optionalU64 = [&r]() -> std::optional<std::uint64_t> {
        const bool engaged = r.boolean();
        const std::uint64_t v = r.u64();
        return engaged ? std::optional<std::uint64_t>(v) : std::nullopt;
    };
    const std::optional<std::uint64_t> loadedLastSealed = optionalU64();
    const std::optional<std::uint64_t> loadedLastShown = optionalU64();
    const bool fieldEngaged = r.boolean();
    const std::int64_t field = r.i64();
    const std::int32_t loadedLatency = r.i32();
    if (!r.ok()) return truncated();
    const bool loadedPendingCut = r.u8() != 0;
    const bool loadedPendingBreak = r.u8() != 0;
    const std::uint32_t n = r.u32();
    if (!r.ok() || n > r.size() - r.position()) {
        error = "presenter: its undrawn writes do not decode";
        return false;
    }
    // A write takes 24 bytes: no more is reserved than the bytes left can hold, and a count they cannot
    // hold runs short below.
    std::vector<UndrawnWrite> loadedUndrawn;
    loadedUndrawn.reserve(std::min<std::size_t>(n, (r.size() - r.position()) / 24));
    for (std::uint32_t i = 0; i < n && r.ok(); ++i) {
        UndrawnWrite u;
        u.rect.x0 = r.i32();
        u.rect.y0 = r.i32();
        u.rect.x1 = r.i32();
        u.rect.y1 = r.i32();
        u.sequence = r.u64();
        loadedUndrawn.push_back(u);
    }
    if (!r.ok()) return truncated();

    const std::uint8_t loadedRecords = currentIsNewest ? h : static_cast<std::uint8_t>(h + 1);
    // Nothing fails from here on. Records move into their slots before any pointer is set, because
    // pointers to the local array would dangle after the return. Slots beyond these keep old
    // content, but nothing refers to them, so freeSlot may hand them out.
    for (std::uint8_t i = 0; i < loadedRecords; ++i)
        slots[i] = std::move(records[i]);
    for (std::uint8_t i = 0; i < h; ++i)
        loadedDrawn[3 - h + i].record = &slots[i];
    drawn = loadedDrawn;
    // With no separate current record, h is at least 1, so index 2 holds a record. Otherwise the
    // current one was decoded right after the drawing records and sits at index h.
    current = currentIsNewest ? drawn[2].record : &slots[h];
    lastSealed = loadedLastSealed;
    lastShown = loadedLastShown;
    lastShownField = fieldEngaged ? std::optional<std::int64_t>(field) : std::nullopt;
    latency = loadedLatency;
    pendingCut = loadedPendingCut;
    pendingBreak = loadedPendingBreak;
    undrawn = std::move(loadedUndrawn);
    composed = nullptr;
    composedAdvance = false;
    // The verdict keeps the groups of the record it judged last, known by its sequence; the loaded records
    // may carry that sequence with other drawing, so their groups are collected afresh.
    verdict = psx::present::OwnershipVerdict{};
    return true;
}

} // namespace psx::frame
