#pragma once
// The per-machine menu overlay, as the host input sees it: a receiver of host events that may hold the
// player's input. The menu library that builds it is not here yet; until it is, these operations have
// no definition and nothing in the product attaches an overlay. Main thread only.
#include "psx/core/neighbour_op.h"

#include <SDL3/SDL.h>

namespace psx::ui {

class RmlOverlay {
public:
    // Takes one host event (menu toggles, key and button navigation, menu-library input).
    ZENTRIX_NEIGHBOUR_OP void event(const SDL_Event* event);
    // The menu or a form is up, or a text field has focus: the game reads no input.
    ZENTRIX_NEIGHBOUR_OP bool holdsInput() const;
    // The bug-report form is up or a text input has focus: no new hotkey presses.
    ZENTRIX_NEIGHBOUR_OP bool typingText() const;
};

} // namespace psx::ui
