// Shared pieces of the recompiler tests: the instruction encoder with the meta instructions, and a recompiler state over a test
// memory map (RAM with its mirrors, BIOS, scratchpad and hardware registers held by the fixture).
#pragma once

#include "mips_asm.h"
#include "mips_disasm.h"
#include "recomp/blockcache.h"
#include "recomp/interpreter.h"
#include "recomp/opcode.h"
#include "recomp/recomp-private.h"
#include "recomp/recomp.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

namespace recomp_test {

// ---------------------------------------------------------------------------------------------------
// Encoder: the tests' own, plus the recompiler's meta instructions.
namespace mips {
using namespace zentrix::test::mips;
constexpr uint32_t meta(uint32_t sub, uint32_t rd, uint32_t rs) {
    return (0x3cu << 26) | (rs << 21) | (rd << 11) | sub;
}
} // namespace mips
using zentrix::test::mips_disasm;
using zentrix::test::mips_listing;
using zentrix::test::mips_reg;

// ---------------------------------------------------------------------------------------------------
// A recompiler state over a memory map owned by the fixture.

struct TestMachine {
    static constexpr uint32_t kRamSize = 0x200000;
    static constexpr uint32_t kBiosSize = 0x80000;
    static constexpr uint32_t kScratchSize = 0x400;
    static constexpr uint32_t kHwSize = 0x2000;

    std::vector<uint8_t> ram = std::vector<uint8_t>(kRamSize);
    std::vector<uint8_t> bios = std::vector<uint8_t>(kBiosSize);
    std::vector<uint8_t> scratch = std::vector<uint8_t>(kScratchSize);
    std::vector<uint8_t> hw = std::vector<uint8_t>(kHwSize);
    recomp_memory_region maps[9] = {};
    recomp_ops ops = {};
    recomp_state* state = nullptr;

    // Observations of the callbacks.
    std::vector<uint32_t> cop2_ops;
    std::vector<std::pair<uint32_t, uint32_t>> cop2_transfers;
    std::vector<bool> enable_ram_calls;
    std::vector<recomp_fallback_event> admissions;
    int refuse_reason = -1; // admission refuses this reason (-1: none; refuse_all refuses every one)
    bool refuse_all = false;

    explicit TestMachine(const recomp_region_ops* hw_ops = nullptr, bool with_admission = false,
                         const recomp_region_ops* ram_ops = nullptr) {
        maps[RECOMP_MAP_RAM] = {0x00000000, kRamSize, ram.data(), ram_ops, nullptr};
        maps[RECOMP_MAP_BIOS] = {0x1fc00000, kBiosSize, bios.data(), nullptr, nullptr};
        maps[RECOMP_MAP_SCRATCH] = {0x1f800000, kScratchSize, scratch.data(), nullptr, nullptr};
        maps[RECOMP_MAP_HW] = {0x1f801000, kHwSize, hw.data(), hw_ops, nullptr};
        for (uint32_t i = 0; i < 3; ++i)
            maps[RECOMP_MAP_MIRROR1 + i] = {0x200000 * (i + 1), kRamSize, nullptr, nullptr,
                                            &maps[RECOMP_MAP_RAM]};
        ops.cop2_operation = [](recomp_state* s, uint32_t word) { self(s)->cop2_ops.push_back(word); };
        ops.cop2_transfer = [](recomp_state* s, uint32_t word, uint32_t value) {
            self(s)->cop2_transfers.emplace_back(word, value);
        };
        ops.enable_ram = [](recomp_state* s, bool enable) { self(s)->enable_ram_calls.push_back(enable); };
        if (with_admission) {
            ops.fallback_admission = [](recomp_state* s, const recomp_fallback_event* ev, void*) {
                TestMachine* m = self(s);
                m->admissions.push_back(*ev);
                return (m->refuse_all || static_cast<int>(ev->reason) == m->refuse_reason) ? 1 : 0;
            };
        }
        ops.context = this;
        state = recomp_init("zentrix", maps, 9, &ops);
    }
    ~TestMachine() { recomp_destroy(state); }
    TestMachine(const TestMachine&) = delete;
    TestMachine& operator=(const TestMachine&) = delete;

    static TestMachine* self(recomp_state* s) { return static_cast<TestMachine*>(recomp_get_context(s)); }

    uint32_t& gpr(uint32_t r) { return state->regs.gpr[r]; }

    // Writes words at a guest address (kseg-stripped into RAM, the BIOS, the scratchpad or the hardware
    // registers).
    void load(uint32_t addr, std::initializer_list<uint32_t> words) {
        load(addr, std::vector<uint32_t>(words));
    }
    void load(uint32_t addr, const std::vector<uint32_t>& words) {
        for (size_t i = 0; i < words.size(); ++i)
            write32(addr + static_cast<uint32_t>(4 * i), words[i]);
    }
    uint8_t* host(uint32_t addr) {
        uint32_t k = kunseg(addr);
        if (k < 0x800000) return &ram[k & (kRamSize - 1)];
        if (k >= 0x1fc00000 && k < 0x1fc00000 + kBiosSize) return &bios[k - 0x1fc00000];
        if (k >= 0x1f800000 && k < 0x1f800000 + kScratchSize) return &scratch[k - 0x1f800000];
        if (k >= 0x1f801000 && k < 0x1f801000 + kHwSize) return &hw[k - 0x1f801000];
        return nullptr;
    }
    void write32(uint32_t addr, uint32_t v) { std::memcpy(host(addr), &v, 4); }
    uint32_t read32(uint32_t addr) {
        uint32_t v;
        std::memcpy(&v, host(addr), 4);
        return v;
    }

    // Interprets from pc until an exit flag is raised, the budget runs out or no block can be had.
    uint32_t run(uint32_t pc, uint32_t budget = 100000) {
        return recomp_run_interpreter(state, pc, state->current_cycle_count + budget);
    }
};

} // namespace recomp_test
