#pragma once
// Double of the SPU: register reads and writes and DMA in both directions.
// What the machine did is recorded here and its answers come from values a test sets; part of
// zentrix::test::FakeDevices. Deleted by the issue that builds this subsystem.
#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

namespace zentrix::test {

struct FakeSpu {
    std::map<std::uint32_t, std::uint32_t> spuRegisters;
    std::function<void()> onSpuRead; // runs inside every register read, e.g. from translated code
    std::vector<std::pair<std::uint32_t, std::uint32_t>> spuWrites;
    std::vector<std::uint32_t> spuDmaWritten;
    std::vector<std::uint32_t> spuDmaSource;
};

} // namespace zentrix::test
