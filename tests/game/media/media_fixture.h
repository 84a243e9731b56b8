#pragma once
// A machine whose code image spans the game's text (0x80010000 to 0x8012F800), so that the title's guest
// addresses resolve, with a recorder of the guest calls the title's transactions make through an injected
// dispatcher. The recorder is process-wide because the dispatchers are plain function pointers.
#include "guest_fixture.h"
#include "mips_asm.h"

#include "cpu/execution.h"
#include "cpu/write_invalidation.h"
#include "psx/cd/stock_libcd.h"
#include "psx/core/core.h"
#include "psx/game/game.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <vector>

namespace zentrix::test::media {

inline constexpr std::uint32_t kTextBegin = 0x80010000;
inline constexpr std::uint32_t kTextEnd = 0x8012F800;
inline constexpr std::uint32_t kStackTop = 0x801FFF00;
inline constexpr std::uint32_t kCallerReturn = 0x80012345;

// One guest call as the callee saw it.
struct RecordedCall {
    std::uint32_t callee = 0;
    std::uint32_t ra = 0;
    std::uint32_t a0 = 0;
    std::uint32_t a1 = 0;
    std::uint32_t a2 = 0;
    std::uint64_t ticks = 0; // the machine's clock when the call was made
};

struct CallRecorder {
    Core* core = nullptr;
    const std::function<std::uint64_t()>* clock = nullptr;
    std::vector<RecordedCall> calls;
    // Per callee, what the call does after it is recorded (sets v0, for instance); none leaves v0.
    std::map<std::uint32_t, std::function<void(Core&)>> behaviour;

    void record(Core* c, std::uint32_t entry) {
        const auto& r = c->regs.r;
        calls.push_back({entry, r[psx::cpu::kRa], r[psx::cpu::kA0], r[psx::cpu::kA1], r[psx::cpu::kA2],
                         clock != nullptr ? (*clock)() : 0});
        if (auto it = behaviour.find(entry); it != behaviour.end()) it->second(*c);
    }
};

inline CallRecorder& recorder() {
    static CallRecorder instance;
    return instance;
}

inline void recordCall(Core* core, unsigned entry) {
    recorder().record(core, entry);
}
inline unsigned recordCallAnswering(Core* core, unsigned entry) {
    recorder().record(core, entry);
    return core->regs.r[psx::cpu::kV0];
}

// The native CD library as the title's session holds it: no routine bound.
inline const psx::cd::StockLibcd& stockLibrary() {
    static const psx::cd::StockLibcd library;
    return library;
}
inline void stockControl(Core* core) {
    stockLibrary().control(*core);
}
inline void stockSync(Core* core) {
    stockLibrary().sync(*core);
}

// A CdSync that answers 1 (CdlDataReady) where its callers wait for CdlComplete, and a CdControl the drive
// refuses.
inline void syncAnsweringReady(Core* core) {
    core->regs.r[psx::cpu::kV0] = 1;
}
inline void controlRefusing(Core* core) {
    core->regs.r[psx::cpu::kV0] = 0;
}

class MediaTest : public ::testing::Test {
protected:
    void SetUp() override {
        core().imageCatalog().activate("kestrava text", {kTextBegin & 0x1FFFFFFF, kTextEnd & 0x1FFFFFFF}, 1);
        core().regs.r[psx::cpu::kSp] = kStackTop;
        core().regs.r[psx::cpu::kRa] = kCallerReturn;
        recorder() = CallRecorder{};
        recorder().core = &core();
        recorder().clock = &clock_;
    }
    void TearDown() override { recorder() = CallRecorder{}; }

    Core& core() { return machine.core(); }
    Game& game() { return machine.game(); }
    std::uint32_t reg(std::uint32_t index) { return core().regs.r[index]; }
    std::uint8_t byteAt(std::uint32_t address) { return core().mem_r8(address); }
    std::uint32_t wordAt(std::uint32_t address) { return core().mem_r32(address); }
    void setWord(std::uint32_t address, std::uint32_t value) {
        core().mem_w32(address, value, psx::cpu::ExecutableWriteSource::debugger);
    }
    void setByte(std::uint32_t address, std::uint8_t value) {
        core().mem_w8(address, value, psx::cpu::ExecutableWriteSource::debugger);
    }
    // Writes guest words from `address` on.
    void code(std::uint32_t address, std::initializer_list<std::uint32_t> words) {
        const std::uint32_t begin = address;
        for (std::uint32_t word : words) {
            std::memcpy(core().ram + (address & 0x1FFFFF), &word, 4);
            address += 4;
        }
        psx::cpu::notifyExecutableWrite(core(), {begin, address}, psx::cpu::ExecutableWriteSource::debugger);
    }

    GuestMachine machine;

private:
    std::function<std::uint64_t()> clock_ = [this] { return machine.ticks(); };
};

} // namespace zentrix::test::media
