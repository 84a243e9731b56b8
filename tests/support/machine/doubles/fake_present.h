#pragma once
// Double of the display presenter: how often the machine asked it to show a due frame.
// What the machine did is recorded here and its answers come from values a test sets; part of
// zentrix::test::FakeDevices. Deleted by the issue that builds this subsystem.

namespace zentrix::test {

struct FakePresent {
    int presenterShows = 0;
};

} // namespace zentrix::test
