#pragma once
// Sets a widescreen controller so that its presented margins are (left, right): a widened plan whose
// margin covers both and a view that asks for exactly those columns. Margins of 0 and 0 leave the picture
// at 4:3.
#include "widescreen/widescreen_controller.h"

#include <algorithm>

namespace zentrix::test {

inline void presentMargins(kr::WidescreenController& controller, int left, int right) {
    const int margin = std::max(left, right);
    controller.plan.nativeWidth = 320;
    controller.plan.presentationWidth = 320 + 2 * margin;
    controller.plan.margin = margin;
    controller.view.beyond = {left, right, left, right};
}

} // namespace zentrix::test
