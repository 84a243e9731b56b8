#include "psx/present/frame_presenter.h"

#include "tallow/log.h"

namespace psx::frame {

void FramePresenter::reportStability() const {
    tallow::info("playcheck", "records: presents={} in_betweens={} without_in_between={} repeats={} backwards={} "
                              "stalled={}",
                 presents, inBetweens, withoutInBetween, repeats, backwards, stalled);
}

} // namespace psx::frame
