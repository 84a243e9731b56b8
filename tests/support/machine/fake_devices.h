#pragma once
// Doubles of the neighbouring subsystems the machine calls, one file each under doubles/. Every
// subsystem the machine calls is built now, so none is left; the set stays for the next seam. One
// process-wide instance: tests run one machine at a time, and GuestMachine resets it.

namespace zentrix::test {

// One base per neighbouring subsystem, each in its own file under doubles/.
struct FakeDevices {};

FakeDevices& fakeDevices();
void resetFakeDevices();

} // namespace zentrix::test
