#pragma once
// A machine with Kestrava's boot-executable span active as a blank code image, for the title layer's tests:
// they write the game's data at its addresses and small stand-in routines at the addresses the title calls.
#include "guest_fixture.h"

#include "cpu/write_invalidation.h"
#include "psx/core/core.h"

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace kr_test {

class TitleMachine : public zentrix::test::GuestMachine {
public:
    // The loaded text of the game's boot executable.
    static constexpr std::uint32_t kTextBegin = 0x80010000;
    static constexpr std::uint32_t kTextEnd = 0x8012f800;

    TitleMachine() {
        core().imageCatalog().activate("boot executable", {kTextBegin & 0x1FFFFFFF, kTextEnd & 0x1FFFFFFF}, 0);
    }

    void code(std::uint32_t address, std::initializer_list<std::uint32_t> words) {
        std::vector<std::uint8_t> bytes;
        for (std::uint32_t w : words)
            for (int i = 0; i < 4; ++i)
                bytes.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
        core().mem_write(address, bytes, psx::cpu::ExecutableWriteSource::debugger);
    }
    void w8(std::uint32_t a, std::uint8_t v) { core().mem_w8(a, v, psx::cpu::ExecutableWriteSource::debugger); }
    void w16(std::uint32_t a, std::uint16_t v) { core().mem_w16(a, v, psx::cpu::ExecutableWriteSource::debugger); }
    void w32(std::uint32_t a, std::uint32_t v) { core().mem_w32(a, v, psx::cpu::ExecutableWriteSource::debugger); }
    std::uint8_t r8(std::uint32_t a) { return core().mem_r8(a); }
    std::uint16_t r16(std::uint32_t a) { return core().mem_r16(a); }
    std::uint32_t r32(std::uint32_t a) { return core().mem_r32(a); }
};

} // namespace kr_test
