#pragma once
// Double of the display and frame presenters: how often the machine asked to show a due frame, to finish
// a show and to capture the presented frame, and the stability reports asked for.
// What the machine did is recorded here and its answers come from values a test sets; part of
// zentrix::test::FakeDevices. Deleted by the issue that builds this subsystem.

namespace zentrix::test {

struct FakePresent {
    int presenterShows = 0;
    int finishedShows = 0;
    int capturedFrames = 0;
    int stabilityReports = 0;
};

} // namespace zentrix::test
