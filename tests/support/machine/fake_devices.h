#pragma once
// Doubles of the neighbouring subsystems the machine calls (the CD controller, the MDEC and the GPU
// device), one file each under doubles/. Each records what the machine did and answers from values a
// test sets. One process-wide instance: tests run one machine at a time, and GuestMachine resets it.
#include "doubles/fake_gpu.h"

namespace zentrix::test {

// One base per neighbouring subsystem, each in its own file under doubles/.
struct FakeDevices : FakeGpu {};

FakeDevices& fakeDevices();
void resetFakeDevices();

} // namespace zentrix::test
