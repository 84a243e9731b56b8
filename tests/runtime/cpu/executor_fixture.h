#pragma once
// A machine whose code image covers [0x80010000, 0x80040000), with helpers to write small guest routines
// into RAM and to set configuration variables for one test.
#include "guest_fixture.h"
#include "mips_asm.h"

#include "cpu/execution.h"
#include "cpu/native_dispatch.h"
#include "cpu/recomp_executor.h"
#include "tallow/cvar.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

namespace zentrix::test {

inline constexpr std::uint32_t kImageBegin = 0x80010000;
inline constexpr std::uint32_t kImageEnd = 0x80040000;

// Sets a configuration variable's run-time layer while it lives.
class CvarOverride {
public:
    CvarOverride(std::string_view name, std::string_view value) : var_(tallow::cvar::find(name)) {
        EXPECT_NE(var_, nullptr) << name;
        if (var_ != nullptr) {
            EXPECT_TRUE(var_->apply(value, tallow::cvar::Layer::runtime));
        }
    }
    ~CvarOverride() {
        if (var_ != nullptr) var_->clear(tallow::cvar::Layer::runtime);
    }
    CvarOverride(const CvarOverride&) = delete;
    CvarOverride& operator=(const CvarOverride&) = delete;

private:
    tallow::cvar::VarBase* var_;
};

class ExecutorTest : public ::testing::Test {
protected:
    void SetUp() override {
        image = core().imageCatalog().activate("test image",
                                               {kImageBegin & 0x1FFFFFFF, kImageEnd & 0x1FFFFFFF}, 1);
        core().regs.r[mips::sp] = 0x801FFF00;
    }

    Core& core() { return machine.core(); }
    psx::cpu::RecompExecutor& executor() { return core().recompExecutor(); }
    // The Game's table of stock hardware services.
    PlatformHle& platformHle() { return machine.game().platformHle; }

    // Writes guest words from `address` on.
    void code(std::uint32_t address, std::initializer_list<std::uint32_t> words) {
        for (std::uint32_t word : words) {
            std::memcpy(core().ram + mainRamOffset(address), &word, 4);
            address += 4;
        }
        psx::cpu::notifyExecutableWrite(core(),
                                        {address - 4 * static_cast<std::uint32_t>(words.size()), address},
                                        psx::cpu::ExecutableWriteSource::debugger);
    }

    static psx::cpu::ExecutionBudget budget(std::uint64_t ticks, std::uint64_t dispatches = 64) {
        return psx::cpu::ExecutionBudget{ticks, dispatches};
    }

    // Calls the routine at entry with ra at kParking, where the run ends as the return's block begins:
    // nothing there is run.
    psx::cpu::ExecutionResult call(std::uint32_t entry, psx::cpu::ExecutionBudget b = budget(100000)) {
        core().regs.r[mips::ra] = kParking;
        return executor().executeFunction(entry, kParking, b);
    }

    static constexpr std::uint32_t kParking = 0x8003FF00;

    GuestMachine machine;
    psx::cpu::ImageIdentity image;
};

} // namespace zentrix::test
