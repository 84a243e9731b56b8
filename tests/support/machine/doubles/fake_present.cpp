// The FakePresent double's definitions of the machine's neighbouring operations.
#include "fake_devices.h"

#include "psx/present/display_presenter.h"
#include "psx/present/frame_presenter.h"
#include "tallow/log.h"

using zentrix::test::fakeDevices;

void psx::present::DisplayPresenter::showIfDue() {
    ++fakeDevices().presenterShows;
}
void psx::present::DisplayPresenter::finishShow() {
    ++fakeDevices().finishedShows;
}
void psx::present::DisplayPresenter::captureFrame() {
    ++fakeDevices().capturedFrames;
}
void psx::frame::FramePresenter::reportStability() const {
    // The count can change in this const method because it lives in the shared set, not in the
    // presenter.
    ++fakeDevices().stabilityReports;
    // The log line lets a test that captures the log see where the report falls among other
    // messages.
    tallow::info("present", "stability report");
}
