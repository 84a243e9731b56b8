#pragma once
// The present scheduler of a Game. Guest execution asks it to perform a show whose wall-clock deadline
// has passed, the frame pacer to finish the show in progress, the frame loop to capture what it showed.
// The scheduler itself belongs to the presentation and has no definition in the product until that is
// built (tests link a double).
#include "psx/core/neighbour_op.h"

class Core;

namespace psx::present {

class DisplayPresenter {
public:
    explicit DisplayPresenter(Core& core) : core(core) {}
    DisplayPresenter(const DisplayPresenter&) = delete;
    DisplayPresenter& operator=(const DisplayPresenter&) = delete;

    // When a show is scheduled and its deadline has passed, performs it now; otherwise nothing.
    ZENTRIX_NEIGHBOUR_OP void showIfDue();
    // When a show is scheduled, waits until its deadline and performs it.
    ZENTRIX_NEIGHBOUR_OP void finishShow();
    // Takes the developer shots of the presented frame at their configured frames.
    ZENTRIX_NEIGHBOUR_OP void captureFrame();

    Core& core;
};

} // namespace psx::present
