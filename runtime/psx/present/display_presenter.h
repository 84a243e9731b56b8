#pragma once
// The present scheduler of a Game. A build makes the picture of the emulated display through the render
// state; the picture is shown at once or at the wall-clock deadline the title gives, by whichever comes
// first of guest execution, the ordering-table walk and GPU DMA (all poll showIfDue), the frame pacer or
// the next build (both finish a pending show). At most one show is pending, so shows never overtake each
// other and a scheduled picture is never replaced unseen. It also tells the watchdog when the picture of a
// build() is shown (an in-between, a host picture or panes tell it nothing) and serves the developer
// captures: numbered display dumps (ZENTRIX_GPU_DUMP) and shots on listed builds (ZENTRIX_SHOT_AT,
// ZENTRIX_PRESENT_SHOT_AT). Main thread only.
#include "psx/gpu/gpu_device.h"
#include "psx/present/pixel_size.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

class Core;

namespace psx::render {
struct Pane;
}

namespace psx::present {

// How a built picture completes: a frame of the running game, or a present made while starting up.
enum class PresentCompletion : std::uint8_t { main = 0, progress = 1 };

// What one scheduled present shows; the names are those of the "presentseq" line, which gives `parts`
// after `fields` as fields=F/P.
struct PresentNote {
    std::uint64_t fence = 0;
    std::optional<std::uint64_t> shown;
    std::optional<std::uint64_t> from;
    float t = 1.0f;
    std::int32_t n = 0;
    std::int32_t fields = 1;
    std::int32_t parts = 1;
    bool composed = false;
    bool cut = false;
    std::uint32_t logic = 0;
};

struct ScheduledShow {
    double due = 0.0; // milliseconds of the host's steady clock
    PresentNote note;
};

// The visible line window of the display.
struct ScanoutWindow {
    std::int32_t lines = 0;
    std::int32_t firstLine = 0;
};

// The host services the scheduler uses, replaceable so the scheduling can be driven by a test's clock.
struct PresentHost {
    // Now, in milliseconds of the steady clock.
    std::function<double()> now;
    // Blocks for at least this many nanoseconds.
    std::function<void(std::uint64_t nanoseconds)> sleep;
    // A present of the given kind was shown (the watchdog's progress and main-present reports).
    std::function<void(PresentCompletion)> completed;

    static PresentHost system();
};

class DisplayPresenter {
public:
    explicit DisplayPresenter(Core& core);
    DisplayPresenter(const DisplayPresenter&) = delete;
    DisplayPresenter& operator=(const DisplayPresenter&) = delete;

    // Finishes a pending show, then builds the display (scan line, dump) and remembers how it completes.
    void build(PresentCompletion completion);
    // Finishes a pending show, then builds an in-between picture (counted apart from the builds).
    void buildInBetween();
    // Finishes a pending show, then builds a present image of a host picture (width x height RGBA bytes)
    // at an opacity; it is shown like a built display.
    void buildHostPicture(const std::uint8_t* rgba, PixelSize size, float alpha);
    // Finishes a pending show, starts an overlay frame, then builds a present image of panes.
    void buildPanes(std::span<const psx::render::Pane> panes);
    // Finishes a pending show, then shows the built picture now.
    void show();
    // Shows the built picture now without looking at a pending show.
    void showBuilt();
    // Schedules the built picture; an empty or past due time shows it at once.
    void showAt(std::optional<double> due, const PresentNote& note);
    // When a show is scheduled and its deadline has passed, performs it now; otherwise nothing.
    void showIfDue();
    // When a show is scheduled, waits until its deadline and performs it.
    void finishShow();
    // While the game is frozen: finishes a scheduled show, starts an overlay frame and shows the last
    // picture again, so the window keeps the picture and the menu stays live.
    void repaint();
    // Takes the developer shots of the presented frame at their configured build numbers.
    void captureFrame();
    // The displayed picture into an image file: the render state's shot, or the emulated display area
    // where no render state has a device. False when nothing was written: a writer's failure is its own
    // line on "image_write" followed by the shot's; a record picture the GPU would not give back, none.
    bool shot(const char* path);

    // The displayed VRAM rectangle and the visible line window.
    static psx::gpu::VramRect presentedRect(Core& core);
    static ScanoutWindow scanoutWindow(Core& core);

    Core& core;
    std::uint32_t builds = 0;
    std::uint32_t inBetweens = 0;
    std::vector<std::uint32_t> shotFrames;
    std::vector<std::uint32_t> presentShotFrames;
    std::string dumpDir;
    std::int32_t dumpEvery = 1;
    std::optional<PresentCompletion> built;
    std::optional<ScheduledShow> scheduled;
    PresentHost host = PresentHost::system();

    // Splits a ZENTRIX_GPU_DUMP text into its directory and its "every N-th build".
    static void parseDumpSetting(const std::string& text, std::string& dir, std::int32_t& every);

private:
    void buildDisplay();
    void showScheduled();
    void showNow();
    void logVramScan();
    void dumpDisplay();
};

} // namespace psx::present
