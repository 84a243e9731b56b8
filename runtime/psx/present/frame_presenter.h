#pragma once
// The holder of a Game's sealed frame records. Once per display field the title's field delivery commits
// one record here; the count of commits is the presentation fence, which the frame loop checks after every
// step (exactly one commit per step) and the run-end report prints. Only the fence and the stability report
// are declared so far; the presenter itself belongs to the presentation, which defines the rest. Main thread
// only.
#include "psx/core/neighbour_op.h"

#include <cstdint>

namespace psx::frame {

class FramePresenter {
public:
    // Commits so far, sealed or unpresented.
    std::uint64_t commitCount = 0;

    // Logs the presenter's stability report.
    ZENTRIX_NEIGHBOUR_OP void reportStability() const;
};

} // namespace psx::frame
