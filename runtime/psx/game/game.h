#pragma once
// The composition root of one booted title: it owns the machine and every device, the title's session
// state and frame driver, and wires their back-pointers, in a fixed order. Exactly one Game exists per
// title session, and everything else reaches it through the machine's back-pointer; nothing outside a
// Game keeps per-title device state, so a second Game is a second, independent machine.
//
// Members are declared in construction order; destruction runs in reverse after the explicit steps of
// the destructor (the overlay leaves the host input, the device cores are let go, then the disc's hunk
// cache and the card's syscalls are reported), so the frame driver goes first and the title's session
// state second, while every device still exists.
//
// Large (the machine's RAM is held by value): the sessions keep it on the heap. Neither copyable nor
// movable, since its members point back at it. Main thread only.
#include "psx/audio/sound_pump.h"
#include "psx/audio/spu.h"
#include "psx/audio/xa_stream.h"
#include "psx/cd/cd_controller.h"
#include "psx/cd/disc.h"
#include "psx/cd/stock_libcd.h"
#include "psx/config/config.h"
#include "psx/debug/bug_report_session.h"
#include "psx/debug/dbg_server.h"
#include "psx/core/core.h"
#include "psx/debug/debug_commands.h"
#include "psx/debug/field_digest.h"
#include "psx/debug/gpu_perf.h"
#include "psx/debug/pad_frame_probes.h"
#include "psx/debug/repl.h"
#include "psx/debug/snapshotter.h"
#include "psx/frame/frame_pacer.h"
#include "psx/frame/timing.h"
#include "psx/game/game_runtime.h"
#include "psx/game/mods.h"
#include "psx/hle/hle.h"
#include "psx/hle/memcard.h"
#include "psx/hle/platform_hle.h"
#include "psx/hle/stock_dma_callbacks.h"
#include "psx/input/pad.h"
#include "psx/input/sio_pad.h"
#include "psx/movie/fmv.h"
#include "psx/movie/mdec_device.h"
#include "psx/platform/dma_callbacks.h"
#include "psx/present/display_presenter.h"
#include "psx/present/frame_presenter.h"
#include "psx/present/guest_widescreen.h"
#include "psx/present/outline_text.h"
#include "psx/present/owner_journal.h"
#include "tallow/perf.h"
#include "ui/rml_overlay.h"

#include <memory>
#include <string>
#include <string_view>

namespace psx::host {
struct TitleIdentity;
}
namespace psx::render {
class RenderDevice;
class RenderState;
} // namespace psx::render

// The session's run flags on its Game. Nothing in this system sets `guestEnded`; the menu's
// return-to-selector row and the debug console set `returnRequested` for a selector-hosted session only.
struct SessionRun {
    bool guestEnded = false;
    bool panel = false;
    bool selectorHosted = false;
    bool returnRequested = false;
};

class Game {
public:
    explicit Game(psx::game::GameRuntime& runtime, const psx::config::Config& config = {});
    ~Game();
    Game(const Game&) = delete;
    Game& operator=(const Game&) = delete;

    // Drops this machine's hold on the process-wide device-core bindings; another live Game keeps its
    // own.
    void releaseHardwareBindings();
    // A copy of what the runtime's identity points to; both null when it has none.
    psx::game::HostIdentity hostIdentity() const;
    // Aborts when the title runtime installed none.
    psx::game::FrameDriver& requireFrameDriver() const;
    // True while the pad's record-replay is resuming a recording that is still running: the sound pump
    // queues nothing and the frame pacer does not pace.
    bool fastForwarding() const;
    // Borrows the device and builds the render state on it (no GPU work).
    void attachRenderDevice(psx::render::RenderDevice& device);

    psx::config::Config config;
    // The process's render device (borrowed), set by attachRenderDevice; none for a Game that never
    // presents.
    psx::render::RenderDevice* renderDevice = nullptr;
    Core core;
    psx::frame::Timing timing;
    psx::frame::FramePacer pacer;
    // The RAM digest the clock logs at each advance of the display fields while "fielddigest" is on.
    psx::diag::FieldDigest fieldDigest;
    // The native CD library's state; its library is bound by the title's overrides, none before.
    psx::cd::StockCdState stockCd;
    // The disc image; the session names its sources and opens it at boot.
    psx::cd::Disc disc;
    psx::cd::CdController cdController;
    // Wired to the controller, which pushes the XA audio sectors its reads pass; the SPU pulls from it.
    psx::audio::XaStream xa;
    // RAM snapshots on a field schedule or SIGUSR1, and the probes and pokes at pad frames; idle until
    // their settings say otherwise.
    psx::debug::Snapshotter snapshotter;
    psx::debug::PadFrameProbes padFrameProbes;
    Hle hle;
    Sio0 sio0;
    DmaCallbackRegistry dmaCallbacks;
    Pad pad;
    // The debug console's shared verbs, and the standard-input console's count of granted fields.
    psx::debug::DebugCommands debugCommands;
    Repl repl;
    Fmv fmv;
    psx::present::DisplayPresenter presenter{core};
    // This Game's presentation state on the render device; built by attachRenderDevice.
    std::unique_ptr<psx::render::RenderState> renderState;
    psx::frame::FramePresenter framePresenter;
    // Ownership findings per screen, for developers; flushed at the end of the run.
    psx::present::OwnerJournal ownerJournal;
    // The widescreen plan latched by the title's projection or the record path; all 0 when built.
    psx::present::GuestProjectionPlan guestProjection{};
    // Outline text and its field worker thread, idle unless the title names outline fonts.
    psx::present::OutlineText outlineText;
    // The per-field sound pump, run from the title's field delivery.
    SpuAudio audio{*this};
    // The menu overlay; after the render state, so that it goes first.
    psx::ui::RmlOverlay overlay;
    PlatformHle platformHle;
    // The title's stock DMA-callback table, kept by address; none when the title bound none.
    const psx::hle::StockDmaCallbacks* stockDmaCallbacks = nullptr;
    Memcard memcard;
    Mods mods;
    // Set by the session right after construction.
    SessionRun run;
    // The debug console's pause, step and quit state; it lets go of the process's endpoint when it goes.
    DbgServer dbgServer;
    // The bug report the B key asks for; an open draft left when the Game ends is discarded with it.
    psx::debug::BugReportSession bugReport;
    // Present cadence and intervals for the run-end report; its logic-frame phases stay empty, since
    // nothing in this product opens a logic frame.
    GpuPerf gpuPerf;
    // The CPU's face of the movie decoder; it acts on whichever MDEC state block is bound.
    MdecDevice mdec;
    // The machine's SPU state block; bound by the frame loop whenever this machine runs.
    SpuDevice spu;
    // The machine's MDEC state block; bound by the frame loop whenever this machine runs.
    MdecCoreInstance mdecCore;
    psx::game::GameRuntime& runtime;
    std::string_view productName;
    const psx::host::TitleIdentity* title = nullptr;
    std::string executablePath;
    // The clock the title's coroutines are built over: while it runs, it charges work to whichever
    // thread holds the turn. Nothing starts it, so it stays stopped and their hand-offs count nothing.
    // Declared before the session, whose coroutines must go first.
    tallow::perf::WorkClock workClock;
    std::unique_ptr<psx::game::TitleSessionState> session;
    std::unique_ptr<psx::game::FrameDriver> frameDriver;
    // Set when the product frame loop has been prepared for this Game.
    bool productFrameLoopPrepared = false;

private:
    void wireRuntimeMembers();
};
