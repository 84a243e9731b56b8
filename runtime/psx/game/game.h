#pragma once
// The composition root of one booted title: it owns the machine and the devices and wires their
// back-pointers. So far it holds the members the machine core reaches through its back-pointer; the rest
// of the session (presentation, sound, menus, the title's state) comes with the game runtime.
#include "psx/cd/cd_controller.h"
#include "psx/core/core.h"
#include "psx/frame/timing.h"
#include "psx/hle/hle.h"
#include "psx/hle/platform_hle.h"
#include "psx/input/pad.h"
#include "psx/input/sio_pad.h"
#include "psx/movie/mdec_device.h"
#include "psx/platform/dma_callbacks.h"
#include "psx/present/display_presenter.h"

namespace psx::game {
class GameRuntime;
}

// Large (the machine's RAM is held by value): always allocated on the heap. Neither copyable nor
// movable, since its members point back at it.
class Game {
public:
    explicit Game(psx::game::GameRuntime& runtime);
    Game(const Game&) = delete;
    Game& operator=(const Game&) = delete;

    Core core;
    psx::frame::Timing timing;
    psx::cd::CdController cdController;
    Hle hle;
    Sio0 sio0;
    DmaCallbackRegistry dmaCallbacks;
    Pad pad;
    MdecDevice mdec;
    psx::present::DisplayPresenter presenter{core};
    PlatformHle platformHle;
    psx::game::GameRuntime& runtime;
};
