/*
 * Builds the picture of the emulated display through the game's render state and shows it at once
 * or at a deadline. Two optional fields carry the state between calls: `built` holds the
 * completion still owed for a build, `scheduled` the one pending show. The build methods, `show`,
 * `showAt` and `repaint` begin with `finishShow`, so a pending picture is shown before anything
 * replaces it. Each show ends in `showNow`, which passes the owed completion to the host once and
 * clears it. Dumps and shots are numbered by `builds`, which in-betweens, panes and host pictures
 * leave alone.
 */
#include "psx/present/display_presenter.h"

#include "psx/config/diagnostic_config.h"
#include "psx/core/core.h"
#include "psx/debug/image_write.h"
#include "psx/game/game.h"
#include "psx/game/game_runtime.h"
#include "psx/platform/scratch_path.h"
#include "psx/platform/watchdog.h"
#include "psx/present/wide_outcome.h"
#include "psx/render/render_device.h"
#include "psx/render/readback.h"
#include "psx/render/render_state.h"
#include "tallow/log.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <system_error>
#include <thread>

namespace psx::present {

PresentHost PresentHost::system() {
    PresentHost host;
    host.now = [] {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
        // Dividing as a double keeps the fraction of a millisecond: 1'500'000 ns becomes 1.5.
        return static_cast<double>(ns) / 1'000'000.0;
    };
    host.sleep = [](std::uint64_t ns) {
        // The count arrives unsigned but the duration is signed. Without the cap, a count above
        // 2^63 - 1 would turn negative and the sleep would return at once.
        const std::uint64_t cap = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        std::this_thread::sleep_for(std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(ns, cap))));
    };
    // `progress` restarts whichever countdown is running, while `main` also marks the presenter
    // ready, which ends the boot grace.
    host.completed = [](PresentCompletion completion) {
        if (completion == PresentCompletion::progress)
            psx::platform::Watchdog::progress();
        else
            psx::platform::Watchdog::mainPresentComplete();
    };
    return host;
}

// Splits at the last colon, so a directory may itself contain colons: "out:5" gives "out" and 5,
// "a:b" stays whole with 1. The interval that comes out is at least 1, which `dumpDisplay` relies
// on when it divides by it.
void DisplayPresenter::parseDumpSetting(const std::string& text, std::string& dir, std::int32_t& every) {
    every = 1;
    dir = text;
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) return;
    const std::string digits = text.substr(colon + 1);
    // Checked before parsing because `from_chars` would accept a minus sign.
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return;
    // A number beyond the interval's range does not parse, and the whole text is then the directory.
    std::int32_t n = 0;
    const auto [end, failure] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (failure != std::errc{} || end != digits.data() + digits.size() || n < 1) return;
    every = n;
    dir = text.substr(0, colon);
}

DisplayPresenter::DisplayPresenter(Core& core) : core(core) {
    shotFrames = psx::config::gpu_shot_frames();
    presentShotFrames = psx::config::present_shot_frames();
    // `captureFrame` looks build numbers up by binary search, which needs both lists in ascending
    // order.
    std::sort(shotFrames.begin(), shotFrames.end());
    std::sort(presentShotFrames.begin(), presentShotFrames.end());
    parseDumpSetting(psx::config::gpu_dump_dir(), dumpDir, dumpEvery);
}

psx::gpu::VramRect DisplayPresenter::presentedRect(Core& core) {
    const psx::gpu::DisplayArea area = core.gpuDevice().displayArea();
    const int runtimeHeight = core.game ? core.game->runtime.displayHeight() : 0;
    // Only the height can be overridden by the game's runtime; zero or less means the display
    // area's own height applies.
    return {static_cast<std::int32_t>(area.xStart), static_cast<std::int32_t>(area.yStart), area.width,
            runtimeHeight > 0 ? runtimeHeight : area.height};
}

ScanoutWindow DisplayPresenter::scanoutWindow(Core& core) {
    const int runtimeHeight = core.game ? core.game->runtime.displayHeight() : 0;
    if (runtimeHeight > 0) return {runtimeHeight, 0};
    const psx::gpu::DisplayArea area = core.gpuDevice().displayArea();
    return {area.fieldHeight, area.top};
}

// Shared by `build` and `buildInBetween`. Without a game or render state no picture is made, but
// the width is still announced.
void DisplayPresenter::buildDisplay() {
    const psx::gpu::VramRect rect = presentedRect(core);
    const ScanoutWindow window = scanoutWindow(core);
    if (core.game) core.game->overlay.newFrame();
    psx::render::RenderState* state = core.game ? core.game->renderState.get() : nullptr;
    if (state) state->buildDisplay(rect, window);
    psx::picture::announceOnChange(core, rect.width);
    if (state) state->preseqCapture();
}

void DisplayPresenter::repaint() {
    finishShow();
    if (core.game == nullptr) return;
    core.game->overlay.newFrame();
    if (core.game->renderState) core.game->renderState->repaint();
}

void DisplayPresenter::build(PresentCompletion completion) {
    finishShow();
    logVramScan();
    buildDisplay();
    dumpDisplay();
    // Counted after the scan and the dump, so the first build is f0 in both, while a
    // `captureFrame` that follows it sees 1.
    ++builds;
    // Set only after `finishShow` has reported the previous picture's completion; set earlier, it
    // would be reported with the wrong picture.
    built = completion;
}

void DisplayPresenter::buildInBetween() {
    finishShow();
    buildDisplay();
    ++inBetweens;
}

void DisplayPresenter::buildHostPicture(const std::uint8_t* rgba, PixelSize size, float alpha) {
    finishShow();
    if (core.game && core.game->renderState) core.game->renderState->buildImage(rgba, size, alpha);
}

void DisplayPresenter::logVramScan() {
    if (!tallow::channel_on("vramscan")) return;
    const std::span<const std::uint16_t> vram = core.gpuDevice().vram();
    std::uint64_t count = 0;
    // The box starts inside out so that the first pixel found sets all four edges. With nothing
    // found it is logged as (1024,512)-(-1,-1) beside a count of 0.
    std::int32_t minX = 1024, minY = 512, maxX = -1, maxY = -1;
    for (std::int32_t y = 0; y < 512; ++y) {
        for (std::int32_t x = 0; x < 1024; ++x) {
            // Bit 15 is masked off, so a pixel with only that bit set counts as black.
            if ((vram[std::size_t(y) * 1024 + std::size_t(x)] & 0x7FFF) == 0) continue;
            ++count;
            minX = std::min(minX, x);
            minY = std::min(minY, y);
            maxX = std::max(maxX, x);
            maxY = std::max(maxY, y);
        }
    }
    const psx::gpu::DisplayArea area = core.gpuDevice().displayArea();
    tallow::debug("vramscan", "f{} disp@({},{}) {}x{}  nonblack={} bbox=({},{})-({},{})", builds, area.xStart,
                  area.yStart, area.width, area.height, count, minX, minY, maxX, maxY);
}

void DisplayPresenter::dumpDisplay() {
    // An empty directory turns dumps off. An interval of 5 writes builds 0, 5, 10 and so on.
    if (dumpDir.empty() || builds % static_cast<std::uint32_t>(dumpEvery) != 0) return;
    char name[32];
    std::snprintf(name, sizeof name, "/f%05u.ppm", builds);
    const std::string path = dumpDir + name;
    std::string why;
    if (!psx::platform::makeParentFolders(path, why)) {
        tallow::error("gpudump", "cannot create the parent directory of {}", path);
        return;
    }
    const psx::gpu::DisplayArea area = core.gpuDevice().displayArea();
    const psx::gpu::VramRect rect = presentedRect(core);
    const psx::gpu::Rgb24Picture picture = core.gpuDevice().picture(rect, area.colour24);
    // The writer says why on "image_write"; this line says which dump went missing.
    if (!psx::debug::writeImageRgb24(path.c_str(), picture.pixels, picture.width, picture.height))
        tallow::error("gpudump", "f{} could not write {}", builds, path);
}

void DisplayPresenter::buildPanes(std::span<const psx::render::Pane> panes) {
    finishShow();
    if (core.game == nullptr) return;
    core.game->overlay.newFrame();
    if (core.game->renderState) core.game->renderState->buildPanes(panes);
}

// If a show was pending, its picture is shown twice here, but its completion is reported only the
// first time.
void DisplayPresenter::show() {
    finishShow();
    showNow();
}

void DisplayPresenter::showBuilt() { showNow(); }

void DisplayPresenter::showNow() {
    if (core.game && core.game->renderState) core.game->renderState->show();
    // The completion goes out after the show and is then cleared, so showing the same picture
    // again does not count as new progress.
    if (built) {
        if (host.completed) host.completed(*built);
        built.reset();
    }
}

void DisplayPresenter::showAt(std::optional<double> due, const PresentNote& note) {
    finishShow();
    // A rate in millihertz divided into 1'000'000 gives the field's length in milliseconds: 50'000
    // gives 20.
    if (core.game) core.game->gpuPerf.planned(note, 1'000'000.0 / core.game->timing.displayFieldRateMilliHz());
    // Read after `finishShow`, which may have slept; an earlier reading would make a due time that
    // has since passed look like a future one.
    const double now = host.now();
    scheduled = ScheduledShow{due.value_or(now), note};
    if (scheduled->due <= now) showScheduled();
}

// Never sleeps, so it can be polled often; a show that is not yet due stays pending.
void DisplayPresenter::showIfDue() {
    if (!scheduled) return;
    if (scheduled->due <= host.now()) showScheduled();
}

void DisplayPresenter::finishShow() {
    if (!scheduled) return;
    const double remaining = scheduled->due - host.now();
    if (remaining > 0.0) {
        // A wait this long or longer sleeps the longest a signed 64-bit nanosecond duration holds; the bound
        // sits a little under that limit (2^63 - 1 ns, about 9'223'372'036'855 ms), so every count below fits.
        constexpr double kLongestWaitMs = 9'223'372'036'000.0;
        // Rounded up so that a remainder below one nanosecond still waits instead of becoming 0,
        // and the show does not start early.
        const std::uint64_t nanoseconds =
            remaining >= kLongestWaitMs ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                                        : static_cast<std::uint64_t>(std::ceil(remaining * 1'000'000.0));
        host.sleep(nanoseconds);
    }
    showScheduled();
}

void DisplayPresenter::showScheduled() {
    // Copied and cleared before showing, so a poll made during the show finds nothing pending and
    // cannot show the picture again. Callers must have checked that a show is scheduled.
    const ScheduledShow show = *scheduled;
    scheduled.reset();
    showNow();
    const PresentNote& n = show.note;
    if (core.game != nullptr) core.game->bugReport.presented(core, n);
    // `at` is read after the show, so `at` minus `due` tells how late it finished. An absent
    // `shown` or `from` is printed as -1.
    tallow::debug("presentseq",
                  "at={:.3f}ms fence={} shown={} from={} t={} n={} fields={}/{} composed={} cut={} logic={} "
                  "due={:.3f}ms",
                  host.now(), n.fence, n.shown ? static_cast<std::int64_t>(*n.shown) : -1,
                  n.from ? static_cast<std::int64_t>(*n.from) : -1, n.t, n.n, n.fields, n.parts,
                  n.composed ? 1 : 0, n.cut ? 1 : 0, n.logic, show.due);
}

bool DisplayPresenter::shot(const char* path) {
    // The picture the player sees: the record image at the internal resolution and the wide width, or the
    // display rectangle the last device-path build latched.
    psx::render::RenderState* state = core.game ? core.game->renderState.get() : nullptr;
    if (state != nullptr && state->device().handle() != nullptr) return state->shot(path);
    // No render state, or one whose device never came up and so has latched no display: the device shot of
    // the emulated display area as it is now.
    const psx::gpu::VramRect rect = presentedRect(core);
    return psx::render::writeVramPicture("gpu_shot", path,
                                         core.gpuDevice().picture(rect, core.gpuDevice().displayArea().colour24),
                                         rect);
}

// Does not advance the count, so calling it twice after one build takes the same shots again.
void DisplayPresenter::captureFrame() {
    const std::uint32_t n = builds;
    if (std::binary_search(shotFrames.begin(), shotFrames.end(), n)) {
        char path[64];
        std::snprintf(path, sizeof path, "scratch/screenshots/shot_%u.ppm", n);
        tallow::info("shot", "present {} -> arming display capture to {}", n, path);
        shot(path);
    }
    if (std::binary_search(presentShotFrames.begin(), presentShotFrames.end(), n)) {
        char path[64];
        std::snprintf(path, sizeof path, "scratch/screenshots/present_%u.png", n);
        // Unlike `shot`, this capture has no fallback to the emulated display area.
        if (core.game && core.game->renderState)
            core.game->renderState->presentShot(path);
        else
            tallow::warn("present_shot", "no present image yet, nothing captured for {}", path);
    }
}

} // namespace psx::present
