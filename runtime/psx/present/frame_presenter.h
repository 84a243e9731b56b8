#pragma once
// The holder of a Game's sealed frame records. Once per display field the title's field delivery commits
// one record here; the count of commits is the presentation fence, which the frame loop checks after every
// step (exactly one commit per step) and the run-end report prints. Main thread only.

#include <cstdint>

namespace psx::frame {

class FramePresenter {
public:
    // Commits so far, sealed or unpresented.
    std::uint64_t commitCount = 0;

    // The interpolating route's counters: presents, in_betweens, without_in_between, repeats, backwards,
    // stalled. The real route leaves them at 0.
    std::uint64_t presents = 0, inBetweens = 0, withoutInBetween = 0, repeats = 0, backwards = 0, stalled = 0;

    // Logs the presenter's stability report.
    void reportStability() const;
};

} // namespace psx::frame
