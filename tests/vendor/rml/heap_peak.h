#pragma once
// What an operation holds on the heap at its peak. This test program replaces the global operator new
// and delete (heap_peak.cpp) with ones that count the bytes live through them, so a test can bound the
// memory a layout takes rather than the time it takes. Blocks from malloc or aligned new are not
// counted. Any thread.
#include <cstddef>

namespace rml_test {

// Starts a measurement: from now on the peak is the most bytes live at once beyond those live now.
void StartHeapPeak();
// The peak since the last StartHeapPeak.
std::size_t HeapPeak();

} // namespace rml_test
