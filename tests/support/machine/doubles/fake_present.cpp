// The FakePresent double's definitions of the machine's neighbouring operations.
#include "fake_devices.h"

#include "psx/present/display_presenter.h"

using zentrix::test::fakeDevices;

void psx::present::DisplayPresenter::showIfDue() {
    ++fakeDevices().presenterShows;
}
