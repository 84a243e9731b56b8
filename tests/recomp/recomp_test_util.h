// Shared pieces of the recompiler tests: an instruction encoder, and a recompiler state over a test
// memory map (RAM with its mirrors, BIOS, scratchpad and hardware registers held by the fixture).
#pragma once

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
// Encoder.
namespace mips {
enum : uint32_t {
    zero = 0,
    at = 1,
    v0 = 2,
    v1 = 3,
    a0 = 4,
    a1 = 5,
    a2 = 6,
    a3 = 7,
    t0 = 8,
    t1 = 9,
    t2 = 10,
    t3 = 11,
    t4 = 12,
    t5 = 13,
    t6 = 14,
    t7 = 15,
    s0 = 16,
    s1 = 17,
    s2 = 18,
    s3 = 19,
    k0 = 26,
    k1 = 27,
    gp = 28,
    sp = 29,
    fp = 30,
    ra = 31,
};

constexpr uint32_t r_type(uint32_t funct, uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sa = 0) {
    return (rs << 21) | (rt << 16) | (rd << 11) | (sa << 6) | funct;
}
constexpr uint32_t i_type(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) {
    return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xffff);
}
constexpr uint32_t nop() {
    return 0;
}
constexpr uint32_t sll(uint32_t rd, uint32_t rt, uint32_t sa) {
    return r_type(0x00, 0, rt, rd, sa);
}
constexpr uint32_t srl(uint32_t rd, uint32_t rt, uint32_t sa) {
    return r_type(0x02, 0, rt, rd, sa);
}
constexpr uint32_t sra(uint32_t rd, uint32_t rt, uint32_t sa) {
    return r_type(0x03, 0, rt, rd, sa);
}
constexpr uint32_t sllv(uint32_t rd, uint32_t rt, uint32_t rs) {
    return r_type(0x04, rs, rt, rd);
}
constexpr uint32_t srlv(uint32_t rd, uint32_t rt, uint32_t rs) {
    return r_type(0x06, rs, rt, rd);
}
constexpr uint32_t srav(uint32_t rd, uint32_t rt, uint32_t rs) {
    return r_type(0x07, rs, rt, rd);
}
constexpr uint32_t jr(uint32_t rs) {
    return r_type(0x08, rs, 0, 0);
}
constexpr uint32_t jalr(uint32_t rd, uint32_t rs) {
    return r_type(0x09, rs, 0, rd);
}
constexpr uint32_t syscall_(uint32_t code = 0) {
    return (code << 6) | 0x0c;
}
constexpr uint32_t break_(uint32_t code = 0) {
    return (code << 16) | 0x0d;
}
constexpr uint32_t mfhi(uint32_t rd) {
    return r_type(0x10, 0, 0, rd);
}
constexpr uint32_t mthi(uint32_t rs) {
    return r_type(0x11, rs, 0, 0);
}
constexpr uint32_t mflo(uint32_t rd) {
    return r_type(0x12, 0, 0, rd);
}
constexpr uint32_t mtlo(uint32_t rs) {
    return r_type(0x13, rs, 0, 0);
}
constexpr uint32_t mult(uint32_t rs, uint32_t rt) {
    return r_type(0x18, rs, rt, 0);
}
constexpr uint32_t multu(uint32_t rs, uint32_t rt) {
    return r_type(0x19, rs, rt, 0);
}
constexpr uint32_t div(uint32_t rs, uint32_t rt) {
    return r_type(0x1a, rs, rt, 0);
}
constexpr uint32_t divu(uint32_t rs, uint32_t rt) {
    return r_type(0x1b, rs, rt, 0);
}
constexpr uint32_t add(uint32_t rd, uint32_t rs, uint32_t rt) {
    return r_type(0x20, rs, rt, rd);
}
constexpr uint32_t addu(uint32_t rd, uint32_t rs, uint32_t rt) {
    return r_type(0x21, rs, rt, rd);
}
constexpr uint32_t sub(uint32_t rd, uint32_t rs, uint32_t rt) {
    return r_type(0x22, rs, rt, rd);
}
constexpr uint32_t subu(uint32_t rd, uint32_t rs, uint32_t rt) {
    return r_type(0x23, rs, rt, rd);
}
constexpr uint32_t and_(uint32_t rd, uint32_t rs, uint32_t rt) {
    return r_type(0x24, rs, rt, rd);
}
constexpr uint32_t or_(uint32_t rd, uint32_t rs, uint32_t rt) {
    return r_type(0x25, rs, rt, rd);
}
constexpr uint32_t xor_(uint32_t rd, uint32_t rs, uint32_t rt) {
    return r_type(0x26, rs, rt, rd);
}
constexpr uint32_t nor(uint32_t rd, uint32_t rs, uint32_t rt) {
    return r_type(0x27, rs, rt, rd);
}
constexpr uint32_t slt(uint32_t rd, uint32_t rs, uint32_t rt) {
    return r_type(0x2a, rs, rt, rd);
}
constexpr uint32_t sltu(uint32_t rd, uint32_t rs, uint32_t rt) {
    return r_type(0x2b, rs, rt, rd);
}
constexpr uint32_t bltz(uint32_t rs, int32_t off) {
    return i_type(1, rs, 0, static_cast<uint32_t>(off));
}
constexpr uint32_t bgez(uint32_t rs, int32_t off) {
    return i_type(1, rs, 1, static_cast<uint32_t>(off));
}
constexpr uint32_t bltzal(uint32_t rs, int32_t off) {
    return i_type(1, rs, 16, static_cast<uint32_t>(off));
}
constexpr uint32_t bgezal(uint32_t rs, int32_t off) {
    return i_type(1, rs, 17, static_cast<uint32_t>(off));
}
constexpr uint32_t j(uint32_t target) {
    return (2u << 26) | ((target >> 2) & 0x3ffffff);
}
constexpr uint32_t jal(uint32_t target) {
    return (3u << 26) | ((target >> 2) & 0x3ffffff);
}
constexpr uint32_t beq(uint32_t rs, uint32_t rt, int32_t off) {
    return i_type(4, rs, rt, static_cast<uint32_t>(off));
}
constexpr uint32_t bne(uint32_t rs, uint32_t rt, int32_t off) {
    return i_type(5, rs, rt, static_cast<uint32_t>(off));
}
constexpr uint32_t blez(uint32_t rs, int32_t off) {
    return i_type(6, rs, 0, static_cast<uint32_t>(off));
}
constexpr uint32_t bgtz(uint32_t rs, int32_t off) {
    return i_type(7, rs, 0, static_cast<uint32_t>(off));
}
constexpr uint32_t addi(uint32_t rt, uint32_t rs, int32_t imm) {
    return i_type(8, rs, rt, static_cast<uint32_t>(imm));
}
constexpr uint32_t addiu(uint32_t rt, uint32_t rs, int32_t imm) {
    return i_type(9, rs, rt, static_cast<uint32_t>(imm));
}
constexpr uint32_t slti(uint32_t rt, uint32_t rs, int32_t imm) {
    return i_type(10, rs, rt, static_cast<uint32_t>(imm));
}
constexpr uint32_t sltiu(uint32_t rt, uint32_t rs, int32_t imm) {
    return i_type(11, rs, rt, static_cast<uint32_t>(imm));
}
constexpr uint32_t andi(uint32_t rt, uint32_t rs, uint32_t imm) {
    return i_type(12, rs, rt, imm);
}
constexpr uint32_t ori(uint32_t rt, uint32_t rs, uint32_t imm) {
    return i_type(13, rs, rt, imm);
}
constexpr uint32_t xori(uint32_t rt, uint32_t rs, uint32_t imm) {
    return i_type(14, rs, rt, imm);
}
constexpr uint32_t lui(uint32_t rt, uint32_t imm) {
    return i_type(15, 0, rt, imm);
}
constexpr uint32_t mfc0(uint32_t rt, uint32_t rd) {
    return (0x10u << 26) | (0u << 21) | (rt << 16) | (rd << 11);
}
constexpr uint32_t mtc0(uint32_t rt, uint32_t rd) {
    return (0x10u << 26) | (4u << 21) | (rt << 16) | (rd << 11);
}
constexpr uint32_t ctc0(uint32_t rt, uint32_t rd) {
    return (0x10u << 26) | (6u << 21) | (rt << 16) | (rd << 11);
}
constexpr uint32_t rfe() {
    return 0x42000010;
}
constexpr uint32_t mfc2(uint32_t rt, uint32_t rd) {
    return (0x12u << 26) | (0u << 21) | (rt << 16) | (rd << 11);
}
constexpr uint32_t cfc2(uint32_t rt, uint32_t rd) {
    return (0x12u << 26) | (2u << 21) | (rt << 16) | (rd << 11);
}
constexpr uint32_t mtc2(uint32_t rt, uint32_t rd) {
    return (0x12u << 26) | (4u << 21) | (rt << 16) | (rd << 11);
}
constexpr uint32_t ctc2(uint32_t rt, uint32_t rd) {
    return (0x12u << 26) | (6u << 21) | (rt << 16) | (rd << 11);
}
constexpr uint32_t cop2(uint32_t cmd) {
    return (0x12u << 26) | (1u << 25) | (cmd & 0x1ffffff);
}
constexpr uint32_t lb(uint32_t rt, int32_t imm, uint32_t rs) {
    return i_type(0x20, rs, rt, static_cast<uint32_t>(imm));
}
constexpr uint32_t lh(uint32_t rt, int32_t imm, uint32_t rs) {
    return i_type(0x21, rs, rt, static_cast<uint32_t>(imm));
}
constexpr uint32_t lwl(uint32_t rt, int32_t imm, uint32_t rs) {
    return i_type(0x22, rs, rt, static_cast<uint32_t>(imm));
}
constexpr uint32_t lw(uint32_t rt, int32_t imm, uint32_t rs) {
    return i_type(0x23, rs, rt, static_cast<uint32_t>(imm));
}
constexpr uint32_t lbu(uint32_t rt, int32_t imm, uint32_t rs) {
    return i_type(0x24, rs, rt, static_cast<uint32_t>(imm));
}
constexpr uint32_t lhu(uint32_t rt, int32_t imm, uint32_t rs) {
    return i_type(0x25, rs, rt, static_cast<uint32_t>(imm));
}
constexpr uint32_t lwr(uint32_t rt, int32_t imm, uint32_t rs) {
    return i_type(0x26, rs, rt, static_cast<uint32_t>(imm));
}
constexpr uint32_t sb(uint32_t rt, int32_t imm, uint32_t rs) {
    return i_type(0x28, rs, rt, static_cast<uint32_t>(imm));
}
constexpr uint32_t sh(uint32_t rt, int32_t imm, uint32_t rs) {
    return i_type(0x29, rs, rt, static_cast<uint32_t>(imm));
}
constexpr uint32_t swl(uint32_t rt, int32_t imm, uint32_t rs) {
    return i_type(0x2a, rs, rt, static_cast<uint32_t>(imm));
}
constexpr uint32_t sw(uint32_t rt, int32_t imm, uint32_t rs) {
    return i_type(0x2b, rs, rt, static_cast<uint32_t>(imm));
}
constexpr uint32_t swr(uint32_t rt, int32_t imm, uint32_t rs) {
    return i_type(0x2e, rs, rt, static_cast<uint32_t>(imm));
}
constexpr uint32_t lwc2(uint32_t rt, int32_t imm, uint32_t rs) {
    return i_type(0x32, rs, rt, static_cast<uint32_t>(imm));
}
constexpr uint32_t swc2(uint32_t rt, int32_t imm, uint32_t rs) {
    return i_type(0x3a, rs, rt, static_cast<uint32_t>(imm));
}
constexpr uint32_t meta(uint32_t sub, uint32_t rd, uint32_t rs) {
    return (0x3cu << 26) | (rs << 21) | (rd << 11) | sub;
}
} // namespace mips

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
    int refuse_reason = -1; // admission refuses this reason (-1: admits everything)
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

    // Writes words at a guest address (kseg-stripped into RAM or BIOS).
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

    // Interprets from pc until an exit flag is raised or the budget runs out.
    uint32_t run(uint32_t pc, uint32_t budget = 100000) {
        return recomp_run_interpreter(state, pc, state->current_cycle_count + budget);
    }
};

} // namespace recomp_test
