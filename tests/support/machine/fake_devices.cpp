// The one process-wide set of doubles; each subsystem's definitions are in doubles/.
#include "fake_devices.h"

namespace zentrix::test {

FakeDevices& fakeDevices() {
    static FakeDevices devices;
    return devices;
}

void resetFakeDevices() {
    fakeDevices() = FakeDevices{};
}

} // namespace zentrix::test
