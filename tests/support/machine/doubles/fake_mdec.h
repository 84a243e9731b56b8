#pragma once
// Double of the MDEC: the input it accepts, the output it gives, its status and register writes.
// What the machine did is recorded here and its answers come from values a test sets; part of
// zentrix::test::FakeDevices. Deleted by the issue that builds this subsystem.
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

namespace zentrix::test {

struct FakeMdec {
    // MDEC: input accepted up to `mdecInputRoom` words; output pops (word, offset) pairs.
    std::uint32_t mdecInputRoom = 0;
    std::vector<std::uint32_t> mdecInput;
    std::deque<std::pair<std::uint32_t, std::uint32_t>> mdecOutput;
    std::uint32_t mdecStatus = 0x80000000u;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> mdecRegisterWrites;
    int mdecRuns = 0;
    int mdecDmaInCalls = 0;
};

} // namespace zentrix::test
