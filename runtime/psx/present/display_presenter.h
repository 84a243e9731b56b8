#pragma once
// The present scheduler of a Game. Guest execution only asks it to perform a show whose wall-clock
// deadline has passed; the scheduler itself belongs to the presentation and has no definition in the
// product until that is built (tests link a double).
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

    Core& core;
};

} // namespace psx::present
