// Differential test of compiled code against the interpreter: a seeded generator writes random valid
// instruction streams (register and immediate arithmetic, shifts, multiplies and divides, branches and
// jumps with their delay slots, counted loops, loads and stores of every width over small memory
// windows, unaligned pairs, load-delay hazards, COP0 and COP2 moves, GTE operations, and the idioms whose
// exact results the optimiser once changed: sign extensions of loaded bytes, copies by a shift of 0, readers
// and branches right after a load, branches in delay slots, calls of the word-clearing loop), and each stream
// runs interpreted on one machine and compiled on another from the same state. Registers, HI/LO, the
// coprocessor registers, the memory windows, the callbacks seen (but the cache-isolation hook's), the exit
// flags, the pc and the cycle count (but for a program that calls the word clear, whose cost is its own)
// must agree, whole program by whole program and, with a block-boundary callback, block by block; each
// stream runs twice, the second time with the I/O modes learned by the first.
//
// A second generator writes loops whose store rewrites a word of the running code through an address known
// only at run time, and words the console leaves undefined (also in delay slots); those programs are run
// against a model of the console as well. Its second class puts a word that stops the run (undefined,
// reserved, BREAK or SYSCALL) in every kind of slot, also that of a branch whose outcome the words fix.
//
// RECOMP_DIFF_SEEDS=n runs n seeds instead of the fixed ones, starting at RECOMP_DIFF_SEED (default
// 1000); RECOMP_DIFF_HOOK=1 or 0 forces the block-by-block or the whole-program comparison. A failure
// prints the seed, the configuration, the disassembled program and the block as optimised.
#include "mips_disasm.h"
#include "recomp_test_util.h"
#include "recomp_test_layout.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace recomp_test;
using namespace recomp_test::mips;

namespace differential {

constexpr uint32_t kCode = 0x80010000;
constexpr uint32_t kDataSize = 0x1000;
constexpr uint32_t kStack = 0x80180000; // the sp window
constexpr uint32_t kStackSize = 0x400;
constexpr uint32_t kScratchBase = 0x1f800200;
constexpr uint32_t kHwBase = 0x1f801100;

constexpr uint32_t s0 = 16, s1_ = 17, s2_ = 18, s3_ = 19, t9 = 25;

struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed * 0x9e3779b97f4a7c15ull + 0x2545f4914f6cdd1dull) {}
    uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
    bool chance(uint32_t percent) { return below(100) < percent; }
    uint32_t word() { return static_cast<uint32_t>(next() >> 16); }
};

struct Config {
    bool ram_ops;   // RAM and scratchpad through callbacks, as the machine's executor has them
    bool transfer;  // a cop2_transfer callback is installed (GTE moves go through C)
    bool hook;      // a block-boundary callback: blocks are compared one at a time
    bool direct_hw; // part of the hardware registers is declared plain memory (direct_io_query)
    // Only what the reference model knows: integer work, memory outside the hardware registers,
    // branches and jumps, a system call only where a loop leaves through one (no coprocessor or
    // word-clear call).
    bool plain = false;
    // With transfer: the callback keeps part of the moves of every kind quiet (translated inline).
    bool quiet = false;
};

std::string describe(const Config& c) {
    std::string s;
    s += c.ram_ops ? "ram-ops " : "ram-direct ";
    s += c.transfer ? "transfer " : "no-transfer ";
    s += c.hook ? "per-block" : "whole-program";
    if (c.direct_hw) s += " direct-hw";
    if (c.quiet) s += " quiet-moves";
    return s;
}

// ---------------------------------------------------------------------------------------------------
// A machine: memory map, callbacks that record what they see, a recompiler state.

struct Machine {
    static constexpr uint32_t kRamSize = 0x200000;
    std::vector<uint8_t> ram = std::vector<uint8_t>(kRamSize);
    std::vector<uint8_t> bios = std::vector<uint8_t>(0x80000);
    std::vector<uint8_t> scratch = std::vector<uint8_t>(0x400);
    std::vector<uint8_t> hw = std::vector<uint8_t>(0x2000);
    recomp_memory_region maps[9] = {};
    recomp_ops ops = {};
    recomp_state* state = nullptr;

    std::vector<uint32_t> log; // callbacks seen, in order
    uint32_t hw_reads = 0;
    int boundaries = 0;
    int stop_at = 0; // the boundary callback stops at this call (0: never)

    static Machine* self(recomp_state* s) { return static_cast<Machine*>(recomp_get_context(s)); }

    template <typename T>
    static void mem_store(recomp_state* s, uint32_t, void* host, uint32_t addr, T v) {
        std::memcpy(host, &v, sizeof(T));
        recomp_invalidate(s, addr, sizeof(T));
    }
    template <typename T>
    static T mem_load(recomp_state*, uint32_t, void* host, uint32_t) {
        T v;
        std::memcpy(&v, host, sizeof(T));
        return v;
    }
    template <typename T>
    static void hw_store(recomp_state* s, uint32_t word, void*, uint32_t addr, T v) {
        Machine* m = self(s);
        m->log.insert(m->log.end(), {0x5700u | uint32_t{sizeof(T)}, word & 0xfc000000u, addr, uint32_t{v}});
    }
    template <typename T>
    static T hw_load(recomp_state* s, uint32_t word, void*, uint32_t addr) {
        Machine* m = self(s);
        uint32_t v = (addr * 2654435761u) ^ (0x01000193u * ++m->hw_reads);
        m->log.insert(m->log.end(), {0x1d00u | uint32_t{sizeof(T)}, word & 0xfc000000u, addr});
        return static_cast<T>(v);
    }

    static constexpr recomp_region_ops kMemOps = {
        mem_store<uint8_t>, mem_store<uint16_t>, mem_store<uint32_t>, mem_load<uint8_t>,
        mem_load<uint16_t>, mem_load<uint32_t>,  mem_load<uint32_t>,  mem_store<uint32_t>,
    };
    static constexpr recomp_region_ops kHwOps = {
        hw_store<uint8_t>, hw_store<uint16_t>, hw_store<uint32_t>, hw_load<uint8_t>,
        hw_load<uint16_t>, hw_load<uint32_t>,  hw_load<uint32_t>,  hw_store<uint32_t>,
    };

    explicit Machine(const Config& cfg) {
        const recomp_region_ops* mem = cfg.ram_ops ? &kMemOps : nullptr;
        maps[RECOMP_MAP_RAM] = {0x00000000, kRamSize, ram.data(), mem, nullptr};
        maps[RECOMP_MAP_BIOS] = {0x1fc00000, 0x80000, bios.data(), nullptr, nullptr};
        maps[RECOMP_MAP_SCRATCH] = {0x1f800000, 0x400, scratch.data(), mem, nullptr};
        maps[RECOMP_MAP_HW] = {0x1f801000, 0x2000, hw.data(), &kHwOps, nullptr};
        for (uint32_t i = 0; i < 3; ++i)
            maps[RECOMP_MAP_MIRROR1 + i] = {0x200000 * (i + 1), kRamSize, nullptr, nullptr,
                                            &maps[RECOMP_MAP_RAM]};
        ops.cop2_operation = [](recomp_state* s, uint32_t word) {
            Machine* m = self(s);
            m->log.insert(m->log.end(), {0xc0u, word});
            recomp_registers* r = recomp_get_registers(s);
            r->cp2d[word & 31] += word;
            r->cp2c[(word >> 5) & 31] ^= r->cp2d[(word >> 10) & 31];
        };
        if (cfg.transfer) {
            // The optimiser may name a register known to hold 0 as r0 in the word it passes on: where
            // blocks begin differently (a loop is one block compiled, several interpreted), so may
            // that knowledge. The rt field is left out of the record.
            ops.cop2_transfer = [](recomp_state* s, uint32_t word, uint32_t value) {
                self(s)->log.insert(self(s)->log.end(), {0x7au, word & ~(0x1fu << 16), value});
            };
            if (cfg.quiet) {
                // Part of each kind, among them screen FIFO registers and registers the moves treat apart.
                ops.cop2_quiet_moves[0] = 0xF0F0C3A5u;
                ops.cop2_quiet_moves[1] = 0x0FF0A55Au;
                ops.cop2_quiet_moves[2] = 0xFFFF7FFFu;
                ops.cop2_quiet_moves[3] = ~(1u << 7);
            }
        }
        // The cache-isolation hook is there but its calls are not compared: the interpreter's status writes
        // reach it, those of compiled code that runs cached do not (the compiled tests pin both).
        ops.enable_ram = [](recomp_state*, bool) {};
        if (cfg.direct_hw)
            ops.direct_io_query = [](uint32_t address, bool, uint8_t) {
                return address >= 0x1f801800 && address < 0x1f801900;
            };
        if (cfg.hook) {
            ops.block_boundary = [](recomp_state* s, uint32_t, uint32_t*, void*) {
                Machine* m = self(s);
                ++m->boundaries;
                return m->stop_at && m->boundaries >= m->stop_at ? 1 : 0;
            };
        }
        ops.context = this;
        state = recomp_init("zentrix", maps, 9, &ops);
    }
    ~Machine() { recomp_destroy(state); }
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Back to a fresh machine for the next program, without the cost of a new state: every block is
    // freed, the counts and the recorded callbacks are cleared.
    void reset() {
        recomp_free_all_blocks(state->block_cache);
        recomp_invalidate_all(state);
        recomp_reset_execution_stats(state);
        state->current_cycle_count = 0;
        state->target_cycle_count = 0;
        state->exit_flags = 0;
        std::memset(ram.data() + (kunseg(kCode) & (kRamSize - 1)), 0, 0x1000);
        log.clear();
        hw_reads = 0;
        boundaries = 0;
        stop_at = 0;
    }

    uint8_t* host(uint32_t addr) {
        uint32_t k = kunseg(addr);
        if (k < 0x800000) return &ram[k & (kRamSize - 1)];
        if (k >= 0x1f800000 && k < 0x1f800400) return &scratch[k - 0x1f800000];
        return nullptr;
    }
};

// ---------------------------------------------------------------------------------------------------
// The generator.

// The C library's word-clearing loop, which the recompiler serves with its memset entry. Programs call
// it here; its cost is its own (not the loop's), so cycles are not compared for programs that call it.
constexpr uint32_t kMemset = kCode + 0xc00;
const std::vector<uint32_t> kMemsetWords = {0x10a00006, 0x24a2ffff, 0x2403ffff, 0xac800000, 0x2442ffff,
                                            0x1443fffd, 0x24840004, 0x03e00008, 0x00000000};

struct Program {
    std::vector<uint32_t> words;
    recomp_registers regs{};
    std::vector<uint8_t> data, stack, scratch, bios, hw;
    bool calls_memset = false;
};

class Generator {
public:
    Generator(Rng& rng, const Config& cfg) : rng_(rng), cfg_(cfg) {}

    Program make() {
        Program p;
        uint32_t n = 16 + rng_.below(rng_.chance(10) ? 300 : 64);
        while (words_.size() < n)
            top_level();
        end_ = static_cast<uint32_t>(words_.size());
        words_.push_back(break_(0));
        words_.push_back(nop());
        words_.push_back(nop());
        for (const Fix& f : fixes_)
            resolve(f);
        p.words = words_;
        p.calls_memset = calls_memset_;
        init_state(p);
        return p;
    }

private:
    enum FixKind { BRANCH, JUMP, HI, LO, MEMSET };
    struct Fix {
        uint32_t at;
        int32_t target; // absolute index, or -1 - distance for "some place ahead"
        FixKind kind;
        uint32_t anchor = ~0u; // where "ahead" counts from (the fix's own record when unset)
    };

    Rng& rng_;
    Config cfg_;
    std::vector<uint32_t> words_;
    std::vector<Fix> fixes_;
    // Ranges no branch may land in (a loop past its counter's set-up, a register jump past the load
    // of its target, an access or a word-clear call past the set-up of its base or arguments): their
    // first record and the record after them.
    std::vector<uint32_t> loops_, loop_ends_;
    uint32_t end_ = 0;
    bool calls_memset_ = false;
    bool long_loop_ = false; // a loop that may run out of the cycle budget

    uint32_t here() const { return static_cast<uint32_t>(words_.size()); }
    void emit(uint32_t w) { words_.push_back(w); }

    uint32_t dest() {
        static const uint32_t regs[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
                                        14, 15, 20, 21, 22, 23, 24, 26, 27, 28, 30, 31};
        return regs[rng_.below(sizeof(regs) / sizeof(regs[0]))];
    }
    uint32_t src() { return rng_.chance(10) ? 0 : rng_.below(32); }
    uint32_t dest_not(uint32_t avoid) {
        uint32_t d;
        do
            d = dest();
        while (d == avoid);
        return d;
    }

    // A base register and an offset that keep an access of the given width inside its window. Word
    // halves (LWL and the like) stay out of the hardware registers: where a block begins decides
    // whether a pair of them becomes one unaligned access, which the hardware callbacks tell apart.
    void address(uint32_t width, bool aligned, uint32_t* base, int32_t* imm) {
        uint32_t pick = rng_.below(aligned && !cfg_.plain ? 100 : 94);
        int32_t lo, span;
        if (pick < 45) {
            *base = s0;
            lo = -0x800;
            span = 0x1000;
        } else if (pick < 60) {
            *base = s2_;
            lo = -0x800;
            span = 0x1000;
        } else if (pick < 78) {
            *base = 29;
            lo = 0;
            span = static_cast<int32_t>(kStackSize);
        } else if (pick < 94) {
            *base = s1_;
            lo = -0x200;
            span = 0x400;
        } else {
            *base = s3_;
            lo = -0x100;
            span = 0x200;
        }
        int32_t off = static_cast<int32_t>(rng_.below(static_cast<uint32_t>(span) - 4));
        if (aligned) off &= ~static_cast<int32_t>(width - 1);
        *imm = lo + off;
    }

    uint32_t load_word(uint32_t rt) {
        static const uint32_t codes[] = {0x20, 0x21, 0x23, 0x24, 0x25};
        static const uint32_t widths[] = {1, 2, 4, 1, 2};
        uint32_t k = rng_.below(5);
        uint32_t base;
        int32_t imm;
        address(widths[k], true, &base, &imm);
        return i_type(codes[k], base, rt, static_cast<uint32_t>(imm));
    }

    uint32_t store_word() {
        static const uint32_t codes[] = {0x28, 0x29, 0x2b};
        static const uint32_t widths[] = {1, 2, 4};
        uint32_t k = rng_.below(3);
        uint32_t base;
        int32_t imm;
        address(widths[k], true, &base, &imm);
        return i_type(codes[k], base, src(), static_cast<uint32_t>(imm));
    }

    uint32_t imm16() {
        switch (rng_.below(4)) {
        case 0:
            return rng_.below(8);
        case 1:
            return 0x10000 - 1 - rng_.below(8);
        case 2:
            return 0x8000 - 2 + rng_.below(4);
        default:
            return rng_.word() & 0xffff;
        }
    }

    // One instruction without control flow (also fit for a delay slot or a loop body).
    uint32_t simple() {
        uint32_t pick = rng_.below(cfg_.plain ? 81 : 100);
        uint32_t d = dest();
        if (pick < 20) {
            static const uint32_t f[] = {0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x2a, 0x2b};
            return r_type(f[rng_.below(10)], src(), src(), d);
        }
        if (pick < 30) {
            static const uint32_t f[] = {0x00, 0x02, 0x03, 0x04, 0x06, 0x07};
            uint32_t fn = f[rng_.below(6)];
            return fn < 4 ? r_type(fn, 0, src(), d, rng_.below(32)) : r_type(fn, src(), src(), d);
        }
        if (pick < 45) {
            static const uint32_t codes[] = {0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
            uint32_t code = codes[rng_.below(8)];
            return i_type(code, code == 0x0f ? 0 : src(), d, imm16());
        }
        if (pick < 53) {
            switch (rng_.below(8)) {
            case 0:
                return mult(src(), src());
            case 1:
                return multu(src(), src());
            case 2:
                return div(src(), src());
            case 3:
                return divu(src(), src());
            case 4:
                return mfhi(d);
            case 5:
                return mflo(d);
            case 6:
                return mthi(src());
            default:
                return mtlo(src());
            }
        }
        if (pick < 67) return load_word(d);
        if (pick < 77) return store_word();
        if (pick < 81) {
            static const uint32_t codes[] = {0x22, 0x26, 0x2a, 0x2e};
            uint32_t code = codes[rng_.below(4)];
            uint32_t base;
            int32_t imm;
            address(4, false, &base, &imm);
            return i_type(code, base, code < 0x28 ? d : src(), static_cast<uint32_t>(imm));
        }
        if (pick < 85) {
            // COP0: reads of registers 0 to 15, writes of the plain ones.
            static const uint32_t plain[] = {3, 5, 6, 7, 9, 10, 11, 1, 4, 8, 14, 15};
            if (rng_.chance(50)) return mfc0(d, rng_.below(16));
            return rng_.chance(50) ? mtc0(src(), plain[rng_.below(12)]) : ctc0(src(), plain[rng_.below(12)]);
        }
        switch (rng_.below(7)) {
        case 0:
            return mfc2(d, rng_.below(32));
        case 1:
            return cfc2(d, rng_.below(32));
        case 2:
            return mtc2(src(), rng_.below(32));
        case 3:
            return ctc2(src(), rng_.below(32));
        case 4:
        case 5: {
            uint32_t base;
            int32_t imm;
            address(4, true, &base, &imm);
            return i_type(rng_.chance(50) ? 0x32 : 0x3a, base, rng_.below(32), static_cast<uint32_t>(imm));
        }
        default:
            return cop2(rng_.word() & 0x1ffffff);
        }
    }

    uint32_t delay_slot() {
        if (rng_.chance(25)) return load_word(dest());
        if (rng_.chance(5)) return nop();
        return simple();
    }

    void branch_to(uint32_t word, int32_t target) {
        fixes_.push_back({here(), target, BRANCH});
        emit(word);
    }

    uint32_t cond_branch() {
        switch (rng_.below(9)) {
        case 0:
            return beq(src(), src(), 0);
        case 1:
            return bne(src(), src(), 0);
        case 2:
            return blez(src(), 0);
        case 3:
            return bgtz(src(), 0);
        case 4:
            return bltz(src(), 0);
        case 5:
            return bgez(src(), 0);
        case 6:
            return bltzal(src(), 0);
        case 7:
            return bgezal(src(), 0);
        default:
            return beq(0, 0, 0);
        }
    }

    int32_t ahead() { return -1 - static_cast<int32_t>(rng_.below(12)); }

    // Idioms whose exact results the optimiser's rewrites once changed.
    void exact_semantics_idiom() {
        uint32_t r = dest();
        switch (rng_.below(14)) {
        case 0: {
            // Sign extension by shifts after an unsigned byte or halfword load, the loaded register
            // sometimes read again afterwards.
            bool byte = rng_.chance(50);
            uint32_t base;
            int32_t imm;
            address(byte ? 1 : 2, true, &base, &imm);
            emit(i_type(byte ? 0x24 : 0x25, base, r, static_cast<uint32_t>(imm)));
            if (rng_.chance(70)) emit(nop());
            uint32_t amount = byte ? 24 : 16;
            uint32_t t = rng_.chance(40) ? r : dest();
            uint32_t d = rng_.chance(30) ? t : rng_.chance(30) ? r : dest();
            emit(sll(t, r, amount));
            emit(sra(d, t, amount));
            if (rng_.chance(50)) emit(addu(dest(), r, zero));
            if (rng_.chance(30)) emit(addiu(t, zero, 1));
            break;
        }
        case 1:
            // A copy through a shift by 0, its source overwritten after.
            emit(sll(dest(), r, 0));
            if (rng_.chance(60)) emit(lui(r, rng_.word() & 0xffff));
            break;
        case 2:
            // A reader of a just-loaded register that also writes it.
            emit(load_word(r));
            emit(rng_.chance(50) ? addu(r, r, src()) : sll(r, r, rng_.below(32)));
            break;
        case 3: {
            // A reader that writes the load's base (a copy of a window base).
            uint32_t b = dest_not(r);
            emit(addu(b, s0, zero));
            loops_.push_back(here());
            emit(lw(r, static_cast<int32_t>(rng_.below(64) * 4) - 0x100, b));
            emit(addu(b, r, src()));
            loop_ends_.push_back(here());
            break;
        }
        case 4: {
            // A store of the loaded register over the loaded bytes.
            int32_t off = static_cast<int32_t>(rng_.below(64) * 4);
            emit(lw(r, off, s0));
            emit(rng_.chance(50) ? sw(r, off, s0) : sh(r, off + 2 * static_cast<int32_t>(rng_.below(2)), s0));
            break;
        }
        case 5:
            // A branch deciding on a just-loaded register.
            emit(load_word(r));
            branch_to(rng_.chance(50) ? blez(r, 0) : (rng_.chance(50) ? bne(r, src(), 0) : beq(r, src(), 0)),
                      ahead());
            emit(delay_slot());
            break;
        case 6:
            // A jump or taken branch with a branch or jump in its delay slot, both going ahead.
            if (rng_.chance(50)) {
                fixes_.push_back({here(), ahead(), JUMP});
                emit(j(0));
            } else {
                branch_to(beq(zero, zero, 0), ahead());
            }
            if (rng_.chance(50)) {
                fixes_.push_back({here(), ahead(), JUMP});
                emit(rng_.chance(50) ? jal(0) : j(0));
            } else {
                branch_to(cond_branch(), ahead());
            }
            break;
        default:
            // (Not with a loop that may run out of cycles: the word clear's cost is its own, so where the
            // budget ends would differ.)
            if (cfg_.hook || long_loop_ || cfg_.plain) {
                emit(simple());
                break;
            }
            // The C library's word clear over part of the data window.
            emit(addiu(a0, s0, static_cast<int32_t>(rng_.below(0x380)) * 4 - 0x800));
            loops_.push_back(here());
            emit(addiu(a1, zero, static_cast<int32_t>(rng_.below(9))));
            fixes_.push_back({here(), -1, MEMSET});
            emit(jal(0));
            emit(nop());
            loop_ends_.push_back(here());
            calls_memset_ = true;
            break;
        case 8:
        case 9:
        case 10:
        case 11:
        case 12:
        case 13:
            delay_rule_shape(r);
            break;
        }
    }

    // A register that differs from r only in its lowest bit, when that one may be written.
    uint32_t neighbour(uint32_t r) {
        uint32_t n = r ^ 1;
        return (n >= 16 && n <= 19) || n == 25 || n == 29 || n == 0 ? dest_not(r) : n;
    }

    // Shapes of the console's two delay rules that only a model of them tells apart (the interpreter and
    // compiled code once agreed on the wrong result): values seen only in a load's delay, LWL and LWR on
    // a register a load is filling, LUIs completed after a block-ending load, and branches in taken
    // branches' slots going to pc + 8, to the outer target, or past a load at the first target.
    void delay_rule_shape(uint32_t r) {
        uint32_t base;
        int32_t imm;
        switch (rng_.below(7)) {
        case 0: {
            // The LWL or LWR's base is the register's old value (a window base), its merge is with the
            // value in flight, and its own delay slot sees the first load's value.
            emit(addu(r, rng_.chance(50) ? s0 : s2_, zero));
            loops_.push_back(here());
            emit(lw(r, static_cast<int32_t>(rng_.below(64) * 4) - 0x100, s0));
            int32_t off = static_cast<int32_t>(rng_.below(0x100)) - 0x80;
            emit(rng_.chance(50) ? lwl(r, off, r) : lwr(r, off, r));
            loop_ends_.push_back(here());
            emit(addu(dest(), r, rng_.chance(50) ? zero : neighbour(r)));
            break;
        }
        case 1: {
            // A value that only the instruction in the load's delay sees: a LUI's, or a shift's that
            // would otherwise fold into a sign extension.
            if (rng_.chance(50)) {
                emit(lui(r, rng_.chance(50) ? 0x8010 : rng_.word() & 0xffff));
            } else {
                uint32_t amount = rng_.chance(50) ? 24 : 16;
                emit(sll(r, r, amount));
                emit(sra(neighbour(r), r, amount));
            }
            address(4, true, &base, &imm);
            emit(lw(r, imm, base));
            emit(rng_.chance(50) ? sw(r, static_cast<int32_t>(rng_.below(64) * 4), s0) : addu(neighbour(r), r, zero));
            break;
        }
        case 2: {
            // LUIs whose completing instruction (or reader) lies after a load that ends the block.
            uint32_t a = dest(), b = dest_not(a);
            emit(lui(a, rng_.word() & 0xffff));
            emit(lui(b, rng_.chance(50) ? 0 : rng_.word() & 0xffff));
            uint32_t l = dest();
            address(4, true, &base, &imm);
            emit(lw(l, imm, base));
            emit(sw(l, static_cast<int32_t>(rng_.below(64) * 4), s0));
            emit(addiu(a, a, static_cast<int32_t>(static_cast<int16_t>(imm16()))));
            emit(div(b, src()));
            emit(mflo(b));
            break;
        }
        case 3: {
            // A taken branch whose slot holds a branch to its own pc + 8: one instruction at the first
            // target, then on from after the second branch's slot (which is never run when it is taken).
            uint32_t at = here();
            uint32_t first = at + 4 + rng_.below(4);
            branch_to(beq(zero, zero, 0), static_cast<int32_t>(first));
            branch_to(rng_.chance(50) ? bne(src(), src(), 0) : bgez(src(), 0), static_cast<int32_t>(at + 3));
            while (here() < first + 1)
                emit(simple());
            break;
        }
        case 4: {
            // A jump or taken branch with the same jump or branch target in its slot: the target's first
            // instruction runs twice when the one in the slot is taken too.
            int32_t target = ahead();
            uint32_t at = here();
            bool jump = rng_.chance(50);
            if (jump)
                fixes_.push_back({at, target, JUMP});
            else
                fixes_.push_back({at, target, BRANCH});
            emit(jump ? j(0) : beq(zero, zero, 0));
            fixes_.push_back({here(), target, rng_.chance(50) ? JUMP : BRANCH, at});
            emit(fixes_.back().kind == JUMP ? (rng_.chance(50) ? jal(0) : j(0)) : cond_branch());
            break;
        }
        case 5: {
            // Branches in a row, mostly taken, a load at the first target: when both are taken, the load
            // runs in the second branch's slot, and the instruction at the second target is in the load's
            // delay.
            uint32_t at = here();
            uint32_t first = at + 2 + rng_.below(3);
            uint32_t second = first + 1 + rng_.below(3);
            branch_to(rng_.chance(50) ? beq(zero, zero, 0) : cond_branch(), static_cast<int32_t>(first));
            branch_to(rng_.chance(70) ? beq(zero, zero, 0) : cond_branch(), static_cast<int32_t>(second));
            while (here() < first)
                emit(simple());
            emit(load_word(r));
            while (here() < second)
                emit(simple());
            emit(rng_.chance(70) ? addu(dest(), r, src()) : sw(r, static_cast<int32_t>(rng_.below(64) * 4), s0));
            break;
        }
        default: {
            // The instruction in a load's delay reads or writes the loaded register and its neighbour.
            uint32_t n = neighbour(r);
            emit(load_word(r));
            uint32_t pick[] = {r, n, src()};
            uint32_t d = rng_.chance(50) ? r : n;
            static const uint32_t f[] = {0x21, 0x23, 0x25, 0x26, 0x2a};
            if (rng_.chance(70))
                emit(r_type(f[rng_.below(5)], pick[rng_.below(3)], pick[rng_.below(3)], d));
            else
                emit(sll(d, pick[rng_.below(2)], rng_.below(32)));
            if (rng_.chance(50)) emit(addu(dest(), r, n));
            break;
        }
        }
    }

    // A counted loop whose body carries values across its back edge (accumulators read and written on
    // every pass, LO and HI read before a multiply or a move writes them again, registers the loop only
    // writes: compiled code keeps them in host registers there) and leaves it every way it can: the back edge
    // not taken, a branch out, a load whose reader ends the block, an access through the callbacks, a system
    // call, and now and then the cycle budget running out inside the loop. (An add that doubles until it
    // overflows does not leave it: ADD wraps here as ADDU does, with no overflow exception.)
    void loop_with_exits() {
        bool long_run = rng_.chance(5) && !calls_memset_;
        long_loop_ = long_loop_ || long_run;
        uint32_t len = 2 + rng_.below(5);
        // A long run passes the budget of one stop (20000 cycles, two per instruction) a little.
        uint32_t passes = long_run ? 10'000 / (len + 3) + 20 + rng_.below(100) : 2 + rng_.below(12);
        emit(addiu(t9, zero, static_cast<int32_t>(passes)));
        uint32_t body = here();
        loops_.push_back(body);
        uint32_t acc = dest(), acc2 = dest();
        for (uint32_t k = 0; k < len; ++k) {
            switch (rng_.below(12)) {
            case 0:
            case 1:
                emit(addu(acc, acc, src()));
                break;
            case 9: {
                // LO (or HI) live across the back edge: read, folded in, written again by a multiply or a
                // move.
                uint32_t r = dest();
                bool hi = rng_.chance(30);
                emit(hi ? mfhi(r) : mflo(r));
                emit(addu(acc, acc, r));
                emit(rng_.chance(70) ? mult(acc, src()) : (hi ? mthi(acc) : mtlo(acc)));
                break;
            }
            case 10:
                // A register the loop only writes: a way out before the write must still see its old value.
                emit(sll(dest(), acc, 1 + rng_.below(4)));
                break;
            case 11:
                // A system call, which leaves the loop; or an add that doubles until it overflows, which
                // wraps.
                emit(rng_.chance(80) ? r_type(0x20, acc2, acc2, acc2) : syscall_(rng_.below(16)));
                break;
            case 2:
                emit(addiu(acc2, acc2, static_cast<int32_t>(rng_.below(64)) - 32));
                break;
            case 3:
                branch_to(rng_.chance(60) ? bltz(acc, 0) : cond_branch(), ahead());
                emit(simple());
                break;
            case 4: {
                uint32_t r = dest();
                emit(load_word(r));
                emit(addu(acc2, acc2, r));
                break;
            }
            case 5: {
                const uint32_t io = cfg_.plain ? s1_ : s3_;
                emit(rng_.chance(50) ? lw(dest(), static_cast<int32_t>(rng_.below(32) * 4), io)
                                     : sw(acc, static_cast<int32_t>(rng_.below(32) * 4), io));
                break;
            }
            default:
                emit(simple());
                break;
            }
        }
        emit(addiu(t9, t9, -1));
        branch_to(bne(t9, zero, 0), static_cast<int32_t>(body));
        emit(rng_.chance(50) ? addu(acc, acc, acc2) : simple());
        loop_ends_.push_back(here());
    }

    void top_level() {
        uint32_t pick = rng_.below(108);
        if (pick >= 100) {
            exact_semantics_idiom();
        } else if (pick < 52) {
            emit(simple());
        } else if (pick < 58) {
            known_base_access();
        } else if (pick < 70) {
            branch_to(cond_branch(), ahead());
            emit(rng_.chance(2) ? cond_branch() & ~0xffffu : delay_slot());
        } else if (pick < 74) {
            fixes_.push_back({here(), ahead(), JUMP});
            emit(rng_.chance(50) ? j(0) : jal(0));
            emit(delay_slot());
        } else if (pick < 77) {
            // A jump through a register loaded with a label ahead.
            uint32_t r = dest_not(31);
            int32_t target = ahead();
            fixes_.push_back({here(), target, HI});
            emit(lui(r, 0));
            loops_.push_back(here());
            fixes_.push_back({here(), target, LO});
            emit(ori(r, r, 0));
            emit(rng_.chance(50) ? jr(r) : jalr(rng_.chance(50) ? 31 : dest(), r));
            emit(delay_slot());
            loop_ends_.push_back(here());
        } else if (pick < 81) {
            // A load in a delay slot whose value the first instruction at the target reads.
            uint32_t r = dest();
            int32_t skip = static_cast<int32_t>(rng_.below(3));
            uint32_t at = here();
            int32_t target = static_cast<int32_t>(at) + 2 + skip;
            if (rng_.chance(50)) {
                fixes_.push_back({at, target, JUMP});
                emit(j(0));
            } else {
                branch_to(cond_branch(), target);
            }
            emit(load_word(r));
            for (int32_t k = 0; k < skip; ++k)
                emit(simple());
            if (rng_.chance(70)) {
                emit(addu(dest(), r, src()));
            } else {
                branch_to(rng_.chance(50) ? blez(r, 0) : bne(r, src(), 0), ahead());
                emit(simple());
            }
        } else if (pick < 85) {
            // A load followed by a reader of the loaded register.
            uint32_t r = dest();
            emit(load_word(r));
            emit(rng_.chance(50) ? addu(dest(), r, src())
                                 : sw(r, static_cast<int32_t>(rng_.below(64) * 4), s0));
        } else if (pick < 88) {
            // An unaligned word through the left and right halves, as compilers emit it.
            uint32_t base;
            int32_t imm;
            address(8, false, &base, &imm);
            uint32_t r = dest();
            if (rng_.chance(50)) {
                emit(lwl(r, imm + 3, base));
                emit(lwr(r, imm, base));
            } else {
                emit(swl(r, imm + 3, base));
                emit(swr(r, imm, base));
            }
        } else if (pick < 91) {
            // A constant through a register pair.
            uint32_t r = dest();
            emit(lui(r, rng_.word() & 0xffff));
            if (rng_.chance(50))
                emit(ori(r, r, imm16()));
            else
                emit(addiu(r, r, static_cast<int32_t>(static_cast<int16_t>(imm16()))));
        } else if (pick < 95) {
            if (rng_.chance(50)) {
                loop_with_exits();
                return;
            }
            // A counted loop.
            emit(addiu(t9, zero, static_cast<int32_t>(1 + rng_.below(4))));
            uint32_t body = here();
            loops_.push_back(body);
            uint32_t len = 1 + rng_.below(4);
            for (uint32_t k = 0; k < len; ++k)
                emit(simple());
            emit(addiu(t9, t9, -1));
            branch_to(bne(t9, zero, 0), static_cast<int32_t>(body));
            emit(simple());
            loop_ends_.push_back(here());
        } else if (pick < 98 && cfg_.plain) {
            emit(simple());
        } else if (pick < 97) {
            // Interrupt-state moves: status and cause writes end the block; RFE.
            uint32_t r = dest();
            emit(lui(r, rng_.word() & 0x4000));
            emit(ori(r, r, rng_.word() & 0x0f3c));
            switch (rng_.below(3)) {
            case 0:
                emit(mtc0(r, 12));
                break;
            case 1:
                emit(mtc0(r, 13));
                break;
            default:
                emit(rfe());
                break;
            }
        } else if (pick < 98) {
            emit(syscall_(rng_.below(16)));
        } else {
            emit(div(src(), zero));
            emit(mflo(dest()));
            emit(mfhi(dest()));
        }
    }

    // Where a branch lands: the place it names for the loops' back edges and the shapes that fix their
    // targets, else a place ahead outside the ranges above; never past the final BREAK.
    uint32_t target_of(const Fix& f) const {
        if (f.target >= 0)
            return static_cast<uint32_t>(f.target) > end_ ? end_ : static_cast<uint32_t>(f.target);
        uint32_t t = (f.anchor != ~0u ? f.anchor : f.at) + 2 + static_cast<uint32_t>(-1 - f.target);
        for (size_t k = 0; k < loops_.size(); ++k)
            if (t >= loops_[k] && t < loop_ends_[k]) t = loop_ends_[k];
        return t > end_ ? end_ : t;
    }

    void resolve(const Fix& f) {
        uint32_t t = target_of(f);
        uint32_t addr = kCode + 4 * t;
        uint32_t& w = words_[f.at];
        switch (f.kind) {
        case BRANCH:
            w = (w & ~0xffffu) | ((t - f.at - 1) & 0xffff);
            break;
        case JUMP:
            w = (w & ~0x3ffffffu) | ((addr >> 2) & 0x3ffffff);
            break;
        case HI:
            w = (w & ~0xffffu) | (addr >> 16);
            break;
        case LO:
            w = (w & ~0xffffu) | (addr & 0xffff);
            break;
        case MEMSET:
            w = (w & ~0x3ffffffu) | ((kMemset >> 2) & 0x3ffffff);
            break;
        }
    }

    // An access whose base the block loads itself, so that the optimiser knows the region: RAM (also
    // through KSEG1), the BIOS (loads), the scratchpad, the hardware registers. A load into its own base
    // register pairs with the LUI into one constant.
    void known_base_access() {
        struct Region {
            uint32_t upper, first, span;
            bool loads_only;
        };
        static const Region regions[] = {
            {0x8010, 0x0000, 0x1000, false}, {0xa010, 0x0000, 0x1000, false}, {0xbfc0, 0x0100, 0x1000, true},
            {0x1f80, 0x0000, 0x0400, false}, {0x1f80, 0x1800, 0x0100, false},
        };
        const Region& r = regions[rng_.below(cfg_.plain ? 4 : 5)];
        uint32_t base = dest();
        static const uint32_t loads[] = {0x20, 0x21, 0x23, 0x24, 0x25};
        static const uint32_t load_widths[] = {1, 2, 4, 1, 2};
        static const uint32_t stores[] = {0x28, 0x29, 0x2b};
        static const uint32_t store_widths[] = {1, 2, 4};
        emit(lui(base, r.upper));
        // The model of the delay rules knows no access outside the windows: no branch lands past the LUI.
        if (cfg_.plain) loops_.push_back(here());
        bool load = r.loads_only || rng_.chance(60);
        uint32_t k = rng_.below(load ? 5 : 3);
        uint32_t width = load ? load_widths[k] : store_widths[k];
        uint32_t off = (r.first + rng_.below(r.span - 4)) & ~(width - 1);
        if (load)
            emit(i_type(loads[k], base, rng_.chance(50) ? base : dest(), off));
        else
            emit(i_type(stores[k], base, src(), off));
        if (cfg_.plain) loop_ends_.push_back(here());
    }

    uint32_t value() {
        switch (rng_.below(8)) {
        case 0:
            return 0;
        case 1:
            return 0xffffffffu;
        case 2:
            return 0x80000000u;
        case 3:
            return 0x7fffffffu;
        case 4:
            return rng_.below(16);
        default:
            return rng_.word();
        }
    }

    void init_state(Program& p) {
        for (uint32_t r = 1; r < 34; ++r)
            p.regs.gpr[r] = value();
        p.regs.gpr[s0] = kData + 0x800;
        p.regs.gpr[s1_] = kScratchBase;
        p.regs.gpr[s2_] = 0xa0000000u | ((kData + 0x800) & 0x1fffffff);
        p.regs.gpr[s3_] = kHwBase;
        p.regs.gpr[29] = kStack;
        p.regs.gpr[t9] = 0;
        for (uint32_t r = 0; r < 32; ++r) {
            p.regs.cp0[r] = value();
            p.regs.cp2d[r] = value();
            p.regs.cp2c[r] = value();
        }
        p.regs.cp0[12] = 0;
        p.regs.cp0[13] = 0;
        p.regs.cp0[14] = 0;
        p.data.resize(kDataSize);
        p.stack.resize(kStackSize);
        p.scratch.resize(0x400);
        p.bios.resize(0x1000);
        p.hw.resize(0x100);
        for (auto* v : {&p.data, &p.stack, &p.scratch, &p.bios, &p.hw})
            for (uint8_t& b : *v)
                b = static_cast<uint8_t>(rng_.word());
    }
};

// ---------------------------------------------------------------------------------------------------
// Running and comparing.

void load_state(Machine& m, const Program& p, bool with_code) {
    if (with_code) {
        for (size_t i = 0; i < p.words.size(); ++i)
            std::memcpy(m.host(kCode + static_cast<uint32_t>(4 * i)), &p.words[i], 4);
        for (size_t i = 0; i < kMemsetWords.size(); ++i)
            std::memcpy(m.host(kMemset + static_cast<uint32_t>(4 * i)), &kMemsetWords[i], 4);
    }
    std::memcpy(m.host(kData), p.data.data(), kDataSize);
    std::memcpy(m.host(kStack), p.stack.data(), kStackSize);
    std::memcpy(m.scratch.data(), p.scratch.data(), 0x400);
    std::memcpy(m.bios.data() + 0x100, p.bios.data(), p.bios.size());
    std::memcpy(m.hw.data() + 0x800, p.hw.data(), p.hw.size());
    *recomp_get_registers(m.state) = p.regs;
    m.state->regs.gpr[0] = 0;
}

// The differences between the two machines, empty when they agree.
std::string compare(Machine& in, Machine& co) {
    std::ostringstream out;
    const recomp_registers& a = in.state->regs;
    const recomp_registers& b = co.state->regs;
    for (uint32_t r = 0; r < 34; ++r)
        if (a.gpr[r] != b.gpr[r])
            out << "  "
                << (r < 32    ? mips_reg(r)
                    : r == 32 ? "lo"
                              : "hi")
                << ": interpreted 0x" << std::hex << a.gpr[r] << " compiled 0x" << b.gpr[r] << std::dec
                << "\n";
    auto regs = [&](const char* name, const uint32_t* x, const uint32_t* y) {
        for (uint32_t r = 0; r < 32; ++r)
            if (x[r] != y[r])
                out << "  " << name << "[" << r << "]: interpreted 0x" << std::hex << x[r] << " compiled 0x"
                    << y[r] << std::dec << "\n";
    };
    regs("cp0", a.cp0, b.cp0);
    regs("cp2d", a.cp2d, b.cp2d);
    regs("cp2c", a.cp2c, b.cp2c);
    auto window = [&](const char* name, const uint8_t* x, const uint8_t* y, uint32_t size, uint32_t base) {
        for (uint32_t k = 0; k < size; ++k) {
            if (x[k] != y[k]) {
                out << "  " << name << " byte at 0x" << std::hex << base + k << ": interpreted 0x"
                    << unsigned{x[k]} << " compiled 0x" << unsigned{y[k]} << std::dec << "\n";
                return;
            }
        }
    };
    window("data", in.host(kData), co.host(kData), kDataSize, kData);
    window("stack", in.host(kStack), co.host(kStack), kStackSize, kStack);
    window("scratchpad", in.scratch.data(), co.scratch.data(), 0x400, 0x1f800000);
    window("hardware registers", in.hw.data() + 0x800, co.hw.data() + 0x800, 0x100, 0x1f801800);
    if (in.log != co.log) {
        out << "  callback logs differ (" << in.log.size() << " and " << co.log.size() << " words)\n";
        for (size_t k = 0; k < in.log.size() && k < co.log.size(); ++k) {
            if (in.log[k] != co.log[k]) {
                out << "    first difference at word " << k << ": 0x" << std::hex << in.log[k] << " / 0x"
                    << co.log[k] << std::dec << "\n";
                break;
            }
        }
    }
    return out.str();
}

constexpr uint32_t kFaults = RECOMP_EXIT_SEGFAULT | RECOMP_EXIT_NOMEM | RECOMP_EXIT_UNKNOWN_OP |
                             RECOMP_EXIT_FALLBACK_REFUSED | RECOMP_EXIT_IN_DELAY_SLOT;

// The instruction accounting of compiled code: every cycle charged is an instruction counted.
std::string check_accounting(Machine& co) {
    const recomp_execution_stats& st = co.state->stats;
    uint64_t instructions = st.compiled_instructions + st.fallback_instructions;
    if (uint64_t{co.state->current_cycle_count} == 2 * instructions) return "";
    std::ostringstream out;
    out << "  cycles " << co.state->current_cycle_count << " but " << st.compiled_instructions
        << " compiled and " << st.fallback_instructions << " interpreted instructions\n";
    return out.str();
}

// The optimised records of the machine's block at pc, for a failure report.
std::string dump_block(Machine& m, uint32_t pc) {
    std::ostringstream out;
    block* b = recomp_find_block(m.state->block_cache, pc);
    if (!b || !b->opcode_list) return "";
    out << "  block at 0x" << std::hex << pc << " as optimised (" << std::dec << b->nb_ops << " records):\n";
    for (uint32_t k = 0; k < b->nb_ops; ++k) {
        char flags[16];
        std::snprintf(flags, sizeof(flags), "%08x", b->opcode_list[k].flags);
        out << "    " << k << ": " << mips_disasm(b->opcode_list[k].c, b->opcode_list[k].address) << "  ["
            << flags << "]\n";
    }
    return out.str();
}

struct Outcome {
    std::string failure;
    uint32_t blocks = 0;
};

// What the seeds exercised, summed over a run.
struct Coverage {
    uint64_t compiled = 0, interpreted = 0, blocks_compiled = 0, recompiled = 0, fallbacks[6] = {};
    uint64_t lut_dispatches = 0, slow_path_calls = 0, links_pointed = 0;
};
Coverage g_coverage;

void add_coverage(const recomp_state* s) {
    const recomp_execution_stats& st = s->stats;
    g_coverage.compiled += st.compiled_instructions;
    g_coverage.interpreted += st.fallback_instructions;
    g_coverage.blocks_compiled += st.blocks_compiled;
    g_coverage.lut_dispatches += st.lut_dispatches;
    g_coverage.slow_path_calls += st.slow_path_calls;
    g_coverage.links_pointed += st.links_pointed;
    for (int r = 0; r < 6; ++r)
        g_coverage.fallbacks[r] += st.fallbacks_by_reason[r];
}

// A stop the interpreter makes with the interrupt check where compiled code ends the run by
// dropping the cycles left instead, with no flag (a status or cause write that finds a software interrupt
// pending and enabled, or a status write enabling interrupts).
bool dropped_at_check(uint32_t pc_i, uint32_t pc_c, uint32_t fi, uint32_t fc) {
    return fi == RECOMP_EXIT_CHECK_INTERRUPT && fc == 0 && pc_i == pc_c;
}

// The whole program on each machine: runs to each stop (system call, interrupt check, break) and
// compares there.
std::string run_whole(Machine& in, Machine& co, uint32_t pass, bool compare_cycles) {
    uint32_t pc_i = kCode, pc_c = kCode;
    for (int step = 0; step < 64; ++step) {
        // A budget far above what the programs run but a long loop (which passes it on purpose), yet low
        // enough to cut one that runs away.
        pc_i = recomp_run_interpreter(in.state, pc_i, in.state->current_cycle_count + 20'000);
        const uint32_t target_c = co.state->current_cycle_count + 20'000;
        pc_c = recomp_execute(co.state, pc_c, target_c);
        uint32_t fi = recomp_exit_flags(in.state), fc = recomp_exit_flags(co.state);
        // A status write that enables interrupts already enabled ends a compiled run where the interpreter
        // goes on: the compiled run goes on too, to the same target.
        while (fc == 0 && static_cast<int32_t>(target_c - co.state->current_cycle_count) > 0 &&
               !dropped_at_check(pc_i, pc_c, fi, fc)) {
            pc_c = recomp_execute(co.state, pc_c, target_c);
            fc = recomp_exit_flags(co.state);
        }
        if (dropped_at_check(pc_i, pc_c, fi, fc)) fc = fi;
        std::ostringstream out;
        if (pc_i != pc_c)
            out << "  pc: interpreted 0x" << std::hex << pc_i << " compiled 0x" << pc_c << std::dec << "\n";
        if (fi != fc)
            out << "  exit flags: interpreted 0x" << std::hex << fi << " compiled 0x" << fc << std::dec
                << "\n";
        if (compare_cycles && in.state->current_cycle_count != co.state->current_cycle_count)
            out << "  cycles: interpreted " << in.state->current_cycle_count << " compiled "
                << co.state->current_cycle_count << "\n";
        std::string diff = out.str() + compare(in, co) + (compare_cycles ? check_accounting(co) : "");
        if (!diff.empty()) {
            std::ostringstream where;
            where << "pass " << pass << ", stop " << step << " (interpreted pc 0x" << std::hex << pc_i
                  << ")\n";
            where << dump_block(in, kCode);
            return where.str() + diff;
        }
        if ((fi & RECOMP_EXIT_BREAK) || (fi & kFaults) || !fi) return "";
        if (fi & RECOMP_EXIT_SYSCALL) {
            pc_i += 4;
            pc_c += 4;
        }
    }
    return "";
}

// One block at a time: the interpreter runs the block at pc, compiled code runs until the
// block-boundary callback sees the next block.
std::string run_blocks(Machine& in, Machine& co, uint32_t pass, uint32_t* blocks) {
    uint32_t pc = kCode;
    for (uint32_t step = 0; step < 4000; ++step) {
        recomp_interpreter_result r = recomp_interpret_block(in.state, pc);
        co.boundaries = 0;
        co.stop_at = 2;
        uint32_t before = co.state->current_cycle_count;
        uint32_t pc_c = recomp_execute(co.state, pc, before + 2'000'000);
        uint32_t fc = recomp_exit_flags(co.state) & ~RECOMP_EXIT_BLOCK_BOUNDARY;
        if (dropped_at_check(r.next_pc, pc_c, r.exit_flags, fc)) fc = r.exit_flags;
        ++*blocks;
        std::ostringstream out;
        if (r.next_pc != pc_c)
            out << "  next pc: interpreted 0x" << std::hex << r.next_pc << " compiled 0x" << pc_c << std::dec
                << "\n";
        if (r.exit_flags != fc)
            out << "  exit flags: interpreted 0x" << std::hex << r.exit_flags << " compiled 0x" << fc
                << std::dec << "\n";
        if (r.cycles != co.state->current_cycle_count - before)
            out << "  cycles: interpreted " << r.cycles << " compiled "
                << co.state->current_cycle_count - before << "\n";
        std::string diff = out.str() + compare(in, co) + check_accounting(co);
        if (!diff.empty()) {
            std::ostringstream where;
            where << "pass " << pass << ", block " << step << " at 0x" << std::hex << pc << "\n";
            where << dump_block(in, pc);
            return where.str() + diff;
        }
        if (!r.ran || (r.exit_flags & RECOMP_EXIT_BREAK) || (r.exit_flags & kFaults)) return "";
        pc = r.next_pc;
        if (r.exit_flags & RECOMP_EXIT_SYSCALL) pc += 4;
    }
    return "";
}

Outcome run_seed(uint64_t seed) {
    Rng rng(seed);
    Config cfg{rng.chance(30), rng.chance(50), rng.chance(40), rng.chance(25)};
    if (const char* h = std::getenv("RECOMP_DIFF_HOOK")) cfg.hook = h[0] == '1';
    Program p = Generator(rng, cfg).make();
    // Drawn after the program, so that every seed still makes the program it made before quiet moves.
    cfg.quiet = cfg.transfer && rng.chance(50);
    Outcome o;
    // One pair of machines per configuration serves every seed.
    static std::unique_ptr<Machine> pairs[32][2];
    auto& pair = pairs[(cfg.quiet ? 16 : 0) | (cfg.direct_hw ? 8 : 0) | (cfg.ram_ops ? 4 : 0) |
                       (cfg.transfer ? 2 : 0) | (cfg.hook ? 1 : 0)];
    for (auto& m : pair)
        if (!m) m = std::make_unique<Machine>(cfg);
    Machine& in = *pair[0];
    Machine& co = *pair[1];
    if (!in.state || !co.state) {
        o.failure = "recomp_init failed";
        return o;
    }
    in.reset();
    co.reset();
    for (uint32_t pass = 1; pass <= 2 && o.failure.empty(); ++pass) {
        load_state(in, p, pass == 1);
        load_state(co, p, pass == 1);
        o.failure = cfg.hook ? run_blocks(in, co, pass, &o.blocks) : run_whole(in, co, pass, !p.calls_memset);
    }
    add_coverage(co.state);
    if (!o.failure.empty()) {
        std::ostringstream out;
        out << "seed " << seed << " (" << describe(cfg) << "): " << o.failure << "program:\n"
            << mips_listing(p.words, kCode);
        o.failure = out.str();
    }
    return o;
}

// The seeds a net runs: its fixed ones, or COUNT_VAR=n of them from FIRST_VAR (default `from`).
std::pair<uint64_t, uint64_t> seed_range(uint64_t fixed, const char* count_var, const char* first_var, uint64_t from) {
    const char* extra = std::getenv(count_var);
    if (extra == nullptr) return {1, fixed};
    const char* start = std::getenv(first_var);
    return {start != nullptr ? std::strtoull(start, nullptr, 10) : from, std::strtoull(extra, nullptr, 10)};
}

constexpr uint64_t kCiSeeds = 600;

TEST(Differential, CompiledCodeMatchesTheInterpreter) {
    const auto [first, count] = seed_range(kCiSeeds, "RECOMP_DIFF_SEEDS", "RECOMP_DIFF_SEED", 1000);
    uint32_t failures = 0;
    for (uint64_t seed = first; seed < first + count; ++seed) {
        Outcome o = run_seed(seed);
        if (!o.failure.empty()) {
            ADD_FAILURE() << o.failure;
            if (++failures >= 3) break;
        }
    }
    const Coverage& c = g_coverage;
    std::printf(
        "compiled %llu instructions in %llu blocks; interpreted %llu (fallbacks: unsupported control flow "
        "%llu, load-delay hazard %llu, compile failure %llu); %llu table dispatches, %llu slow-path calls, %llu "
        "direct links pointed\n",
        static_cast<unsigned long long>(c.compiled), static_cast<unsigned long long>(c.blocks_compiled),
        static_cast<unsigned long long>(c.interpreted), static_cast<unsigned long long>(c.fallbacks[2]),
        static_cast<unsigned long long>(c.fallbacks[4]), static_cast<unsigned long long>(c.fallbacks[3]),
        static_cast<unsigned long long>(c.lut_dispatches),
        static_cast<unsigned long long>(c.slow_path_calls), static_cast<unsigned long long>(c.links_pointed));
    // Exits jumped straight into code compiled for their targets (the second run of each stream at least).
    EXPECT_GT(c.links_pointed, 0u);
    if (count >= 100) {
        EXPECT_GT(c.compiled, 10 * c.interpreted);
    }
}

// ---------------------------------------------------------------------------------------------------
// A plain model of the R3000A for the programs of the plain configuration: one instruction at a time, and
// nothing but the console's two delay rules. A load's value reaches its register after the next
// instruction, which sees the old value (LWL and LWR merge into the value in flight; a write of its own
// wins; a load there lands the first value and is in flight itself); a branch's next instruction runs
// before its target, and a branch there decides from its own pc. Compiled code, the interpreter and
// compiled code under a block-boundary callback must each end as the model does.

struct Reference {
    uint32_t r[32] = {};
    uint32_t hi = 0, lo = 0;
    std::vector<uint8_t> ram = std::vector<uint8_t>(Machine::kRamSize);
    std::vector<uint8_t> bios = std::vector<uint8_t>(0x80000);
    std::vector<uint8_t> scratch = std::vector<uint8_t>(0x400);
    uint32_t exit_flags = 0;
    uint32_t exception_branch_pc = 0; // an exception's or undefined word's in a delay slot: the branch
    uint32_t exception_resume_pc = 0; // a BREAK's or SYSCALL's there: where the branch leads

    uint8_t* host(uint32_t addr) {
        uint32_t k = addr & 0x1fffffffu;
        if (k < 0x800000) return &ram[k & (Machine::kRamSize - 1)];
        if (k >= 0x1fc00000 && k < 0x1fc80000) return &bios[k - 0x1fc00000];
        if (k >= 0x1f800000 && k < 0x1f800400) return &scratch[k - 0x1f800000];
        return nullptr;
    }
    bool read(uint32_t addr, uint32_t size, uint32_t* v) {
        uint8_t* h = host(addr);
        if (!h) return false;
        *v = 0;
        std::memcpy(v, h, size);
        return true;
    }
    bool write(uint32_t addr, uint32_t size, uint32_t v) {
        uint8_t* h = host(addr);
        if (!h) return false;
        std::memcpy(h, &v, size);
        return true;
    }

    // Runs from pc until a break, a system call, a word it cannot run or max_steps instructions; returns the
    // pc it stopped at.
    uint32_t run(uint32_t pc, uint64_t max_steps) {
        uint32_t next = pc + 4;
        bool in_slot = false;
        uint32_t branch_pc = 0;
        uint32_t load_reg = 0, load_value = 0;
        for (uint64_t step = 0; step < max_steps; ++step) {
            uint32_t w;
            if (!read(pc, 4, &w)) {
                exit_flags |= RECOMP_EXIT_SEGFAULT;
                return pc;
            }
            const uint32_t op = w >> 26, rs = (w >> 21) & 31, rt = (w >> 16) & 31, rd = (w >> 11) & 31;
            const uint32_t sa = (w >> 6) & 31, funct = w & 63;
            const uint32_t vs = r[rs], vt = r[rt];
            const uint32_t imm = w & 0xffff;
            const uint32_t simm = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(imm)));
            uint32_t now_reg = 0, now_value = 0;   // a write this instruction makes at once
            uint32_t late_reg = 0, late_value = 0; // a load's, after the next instruction
            bool branch = false, taken = false;
            uint32_t target = 0;
            auto set = [&](uint32_t reg, uint32_t v) {
                now_reg = reg;
                now_value = v;
            };
            auto fault = [&]() {
                exit_flags |= RECOMP_EXIT_UNKNOWN_OP;
                return pc;
            };
            // A word the console leaves undefined: the load in flight lands and the run ends at the word; in a
            // delay slot (the branch having run and written its link) the exit names the branch, where the
            // console's exception points.
            auto undefined = [&]() {
                if (load_reg) r[load_reg] = load_value;
                r[0] = 0;
                exit_flags |= RECOMP_EXIT_UNKNOWN_OP;
                if (in_slot) {
                    exit_flags |= RECOMP_EXIT_IN_DELAY_SLOT;
                    exception_branch_pc = branch_pc;
                }
                return pc;
            };
            switch (op) {
            case 0:
                switch (funct) {
                case 0x00: set(rd, vt << sa); break;
                case 0x02: set(rd, vt >> sa); break;
                case 0x03: set(rd, static_cast<uint32_t>(static_cast<int32_t>(vt) >> sa)); break;
                case 0x04: set(rd, vt << (vs & 31)); break;
                case 0x06: set(rd, vt >> (vs & 31)); break;
                case 0x07: set(rd, static_cast<uint32_t>(static_cast<int32_t>(vt) >> (vs & 31))); break;
                case 0x08:
                case 0x09:
                    branch = taken = true;
                    target = vs;
                    if (funct == 0x09) set(rd, pc + 8);
                    break;
                case 0x0c:
                case 0x0d:
                    if (load_reg) r[load_reg] = load_value;
                    exit_flags |= funct == 0x0c ? RECOMP_EXIT_SYSCALL : RECOMP_EXIT_BREAK;
                    if (in_slot) {
                        exit_flags |= RECOMP_EXIT_IN_DELAY_SLOT;
                        exception_branch_pc = branch_pc;
                        exception_resume_pc = next;
                    }
                    r[0] = 0;
                    return pc;
                case 0x10: set(rd, hi); break;
                case 0x11: hi = vs; break;
                case 0x12: set(rd, lo); break;
                case 0x13: lo = vs; break;
                case 0x18: {
                    int64_t p = int64_t{static_cast<int32_t>(vs)} * int64_t{static_cast<int32_t>(vt)};
                    lo = static_cast<uint32_t>(p);
                    hi = static_cast<uint32_t>(static_cast<uint64_t>(p) >> 32);
                    break;
                }
                case 0x19: {
                    uint64_t p = uint64_t{vs} * vt;
                    lo = static_cast<uint32_t>(p);
                    hi = static_cast<uint32_t>(p >> 32);
                    break;
                }
                case 0x1a: {
                    int32_t n = static_cast<int32_t>(vs), d = static_cast<int32_t>(vt);
                    if (d == 0) {
                        lo = n < 0 ? 1 : 0xffffffffu;
                        hi = vs;
                    } else if (d == -1 && vs == 0x80000000u) {
                        lo = 0x80000000u;
                        hi = 0;
                    } else {
                        lo = static_cast<uint32_t>(n / d);
                        hi = static_cast<uint32_t>(n % d);
                    }
                    break;
                }
                case 0x1b:
                    lo = vt ? vs / vt : 0xffffffffu;
                    hi = vt ? vs % vt : vs;
                    break;
                case 0x20: case 0x21: set(rd, vs + vt); break;
                case 0x22: case 0x23: set(rd, vs - vt); break;
                case 0x24: set(rd, vs & vt); break;
                case 0x25: set(rd, vs | vt); break;
                case 0x26: set(rd, vs ^ vt); break;
                case 0x27: set(rd, ~(vs | vt)); break;
                case 0x2a: set(rd, static_cast<int32_t>(vs) < static_cast<int32_t>(vt)); break;
                case 0x2b: set(rd, vs < vt); break;
                default: return undefined();
                }
                break;
            case 1: {
                branch = true;
                bool ge = (rt & 1) != 0;
                taken = ge ? static_cast<int32_t>(vs) >= 0 : static_cast<int32_t>(vs) < 0;
                target = pc + 4 + (simm << 2);
                if ((rt & 0x1e) == 0x10) set(31, pc + 8);
                else if ((rt & 0x1e) != 0) return fault();
                break;
            }
            case 2:
            case 3:
                branch = taken = true;
                target = (pc & 0xf0000000u) | ((w & 0x3ffffff) << 2);
                if (op == 3) set(31, pc + 8);
                break;
            case 4: case 5: case 6: case 7:
                branch = true;
                taken = op == 4   ? vs == vt
                        : op == 5 ? vs != vt
                        : op == 6 ? static_cast<int32_t>(vs) <= 0
                                  : static_cast<int32_t>(vs) > 0;
                target = pc + 4 + (simm << 2);
                break;
            case 8: case 9: set(rt, vs + simm); break;
            case 10: set(rt, static_cast<int32_t>(vs) < static_cast<int32_t>(simm)); break;
            case 11: set(rt, vs < simm); break;
            case 12: set(rt, vs & imm); break;
            case 13: set(rt, vs | imm); break;
            case 14: set(rt, vs ^ imm); break;
            case 15: set(rt, imm << 16); break;
            case 0x20: case 0x21: case 0x23: case 0x24: case 0x25: case 0x22: case 0x26: {
                uint32_t addr = vs + simm;
                uint32_t v = 0;
                // LWL and LWR merge into the value in flight for their register.
                uint32_t cur = rt == load_reg ? load_value : vt;
                switch (op) {
                case 0x20: if (!read(addr, 1, &v)) return fault(); v = static_cast<uint32_t>(static_cast<int8_t>(v)); break;
                case 0x21: if (!read(addr, 2, &v)) return fault(); v = static_cast<uint32_t>(static_cast<int16_t>(v)); break;
                case 0x23: if (!read(addr, 4, &v)) return fault(); break;
                case 0x24: if (!read(addr, 1, &v)) return fault(); break;
                case 0x25: if (!read(addr, 2, &v)) return fault(); break;
                default: {
                    uint32_t word, sh = addr & 3;
                    if (!read(addr & ~3u, 4, &word)) return fault();
                    v = op == 0x22 ? (cur & (0x00ffffffu >> (sh * 8))) | (word << (24 - sh * 8))
                                   : (cur & ~(0xffffffffu >> (sh * 8))) | (word >> (sh * 8));
                    break;
                }
                }
                late_reg = rt;
                late_value = v;
                break;
            }
            case 0x28: if (!write(vs + simm, 1, vt)) return fault(); break;
            case 0x29: if (!write(vs + simm, 2, vt)) return fault(); break;
            case 0x2b: if (!write(vs + simm, 4, vt)) return fault(); break;
            case 0x2a:
            case 0x2e: {
                uint32_t addr = vs + simm, word, sh = addr & 3;
                if (!read(addr & ~3u, 4, &word)) return fault();
                word = op == 0x2a ? (word & ~(0xffffffffu >> (24 - sh * 8))) | (vt >> (24 - sh * 8))
                                  : (word & ~(0xffffffffu << (sh * 8))) | (vt << (sh * 8));
                write(addr & ~3u, 4, word);
                break;
            }
            case 0x10: case 0x12: case 0x32: case 0x3a:
                // Coprocessor 0 and the GTE: not modelled.
                return fault();
            default:
                // Reserved words, and those of the coprocessors the console lacks.
                return undefined();
            }
            // The load in flight lands after this instruction, unless this one wrote its register itself.
            if (load_reg && load_reg != now_reg) r[load_reg] = load_value;
            if (now_reg) r[now_reg] = now_value;
            load_reg = late_reg;
            load_value = late_value;
            r[0] = 0;
            uint32_t after = branch && taken ? target : next + 4;
            in_slot = branch;
            branch_pc = pc;
            pc = next;
            next = after;
        }
        return pc;
    }
};

void load_reference(Reference& ref, const Program& p) {
    auto put = [&](uint32_t addr, const uint8_t* bytes, size_t n) { std::memcpy(ref.host(addr), bytes, n); };
    for (size_t i = 0; i < p.words.size(); ++i)
        std::memcpy(ref.host(kCode + static_cast<uint32_t>(4 * i)), &p.words[i], 4);
    put(kData, p.data.data(), kDataSize);
    put(kStack, p.stack.data(), kStackSize);
    put(0x1f800000, p.scratch.data(), 0x400);
    put(0x1fc00100, p.bios.data(), p.bios.size());
    for (uint32_t k = 0; k < 32; ++k)
        ref.r[k] = p.regs.gpr[k];
    ref.r[0] = 0;
    ref.lo = p.regs.gpr[32];
    ref.hi = p.regs.gpr[33];
}

// What the machine holds that differs from the model.
std::string against_reference(Reference& ref, Machine& m, uint32_t ref_pc, uint32_t pc) {
    std::ostringstream out;
    const recomp_registers& a = m.state->regs;
    for (uint32_t k = 1; k < 34; ++k) {
        uint32_t want = k < 32 ? ref.r[k] : k == 32 ? ref.lo : ref.hi;
        if (a.gpr[k] != want)
            out << "  " << (k < 32 ? mips_reg(k) : k == 32 ? "lo" : "hi") << ": 0x" << std::hex << a.gpr[k]
                << ", the model 0x" << want << std::dec << "\n";
    }
    const uint32_t flags = recomp_exit_flags(m.state);
    if (pc != ref_pc) out << "  pc 0x" << std::hex << pc << ", the model 0x" << ref_pc << std::dec << "\n";
    if (flags != ref.exit_flags)
        out << "  exit flags 0x" << std::hex << flags << ", the model 0x" << ref.exit_flags << std::dec << "\n";
    else if ((flags & RECOMP_EXIT_IN_DELAY_SLOT) && recomp_exception_branch_pc(m.state) != ref.exception_branch_pc)
        out << "  the slot's branch 0x" << std::hex << recomp_exception_branch_pc(m.state) << ", the model 0x"
            << ref.exception_branch_pc << std::dec << "\n";
    else if ((flags & RECOMP_EXIT_IN_DELAY_SLOT) && (flags & (RECOMP_EXIT_BREAK | RECOMP_EXIT_SYSCALL)) &&
             recomp_exception_resume_pc(m.state) != ref.exception_resume_pc)
        out << "  going on at 0x" << std::hex << recomp_exception_resume_pc(m.state) << ", the model 0x"
            << ref.exception_resume_pc << std::dec << "\n";
    auto window = [&](const char* name, uint32_t addr, uint32_t size) {
        for (uint32_t k = 0; k < size; ++k) {
            if (*m.host(addr + k) != *ref.host(addr + k)) {
                out << "  " << name << " byte at 0x" << std::hex << addr + k << ": 0x" << unsigned{*m.host(addr + k)}
                    << ", the model 0x" << unsigned{*ref.host(addr + k)} << std::dec << "\n";
                return;
            }
        }
    };
    window("data", kData, kDataSize);
    window("stack", kStack, kStackSize);
    window("scratchpad", 0x1f800000, 0x400);
    return out.str();
}

enum class Path { interpreted, compiled, compiled_with_boundary };

// Runs the machine from the program's start to its first stop that is not the cycle target.
uint32_t run_to_stop(Machine& m, Path path) {
    uint32_t pc = kCode;
    for (int k = 0; k < 64; ++k) {
        const uint32_t target = m.state->current_cycle_count + 4'000'000;
        pc = path == Path::interpreted ? recomp_run_interpreter(m.state, pc, target)
                                       : recomp_execute(m.state, pc, target);
        if (recomp_exit_flags(m.state) & ~RECOMP_EXIT_BLOCK_BOUNDARY) break;
    }
    return pc;
}

std::string run_reference_seed(uint64_t seed) {
    Rng rng(seed);
    Config cfg{rng.chance(30), false, false, false, true};
    Program p = Generator(rng, cfg).make();
    Reference ref;
    load_reference(ref, p);
    const uint32_t ref_pc = ref.run(kCode, 2'000'000);

    static std::unique_ptr<Machine> machines[2][3];
    std::string failure;
    for (Path path : {Path::interpreted, Path::compiled, Path::compiled_with_boundary}) {
        auto& slot = machines[cfg.ram_ops ? 1 : 0][static_cast<int>(path)];
        if (!slot) {
            Config c = cfg;
            c.hook = path == Path::compiled_with_boundary;
            slot = std::make_unique<Machine>(c);
        }
        Machine& m = *slot;
        m.reset();
        load_state(m, p, true);
        const uint32_t pc = run_to_stop(m, path);
        std::string diff = against_reference(ref, m, ref_pc, pc);
        if (!diff.empty()) {
            failure += std::string(path == Path::interpreted ? "interpreted"
                                   : path == Path::compiled  ? "compiled"
                                                             : "compiled with a block-boundary callback") +
                       ":\n" + diff + dump_block(m, kCode);
        }
    }
    if (failure.empty()) return "";
    std::ostringstream out;
    out << "seed " << seed << " (" << (cfg.ram_ops ? "ram-ops" : "ram-direct") << "): \n"
        << failure << "program:\n"
        << mips_listing(p.words, kCode);
    return out.str();
}

constexpr uint64_t kCiReferenceSeeds = 200;

// RECOMP_REF_SEEDS=n runs n seeds from RECOMP_REF_SEED (default 5000) instead of the fixed ones.
TEST(Differential, EveryPathEndsAsTheModelOfTheDelayRules) {
    const auto [first, count] = seed_range(kCiReferenceSeeds, "RECOMP_REF_SEEDS", "RECOMP_REF_SEED", 5000);
    uint32_t failures = 0;
    for (uint64_t seed = first; seed < first + count; ++seed) {
        std::string failure = run_reference_seed(seed);
        if (!failure.empty()) {
            ADD_FAILURE() << failure;
            if (++failures >= 3) break;
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// Code that rewrites itself, and undefined words. A loop of a few passes stores a word loaded from data
// through an address loaded from data (so that no rewrite can know either) over one of the program's plain
// words on every pass, and from then on the new word runs wherever control reaches it: before or after the
// store, inside the loop or not. The store stands among the plain words or in a delay slot: of the loop's
// back edge, of a forward branch (linking or not), of a call or of the callee's return. Some programs also
// hold a word the console leaves undefined, over a plain word or in such a slot. Interpreted, compiled and
// compiled under a block-boundary callback, each must end as the model (which fetches every word as it runs
// it), and compiled code must agree with the interpreter at every stop, cycles included, and under the
// callback block by block.

class PatchGenerator {
public:
    // With `stops`, every program holds a word that stops the run, over a plain word or in a slot: an undefined
    // word, a reserved one whose encoding an optimiser record uses, a BREAK or a SYSCALL; and the forward branch
    // may be one whose outcome the words fix (never taken, always taken, known from a constant, or to pc+8).
    explicit PatchGenerator(Rng& rng, bool stops = false) : rng_(rng), stops_(stops) {}

    Program make() {
        store_at_ = rng_.below(kPlaces);
        undefined_ = stops_ || rng_.chance(35) ? 1 + rng_.below(kPlaces) : 0;
        const bool call = store_at_ == kCallSlot || store_at_ == kReturnSlot || rng_.chance(40);
        const bool branch = store_at_ == kBranchSlot || rng_.chance(50);

        emit(lw(kWord, -0x800, s0));  // the new word
        emit(lw(kWhere, -0x7fc, s0)); // where it goes
        emit(addiu(kCounter, zero, static_cast<int32_t>(1 + rng_.below(4))));
        plain(1 + rng_.below(2)); // a plain word at least, for the store to rewrite
        const uint32_t loop = here();
        plain(rng_.below(3));
        if (store_at_ == kPlain) store();
        plain(rng_.below(3));
        if (branch) {
            // A forward branch over a word or two, its condition on random registers.
            const uint32_t skip = 1 + rng_.below(2);
            const uint32_t r = reg(), q = reg();
            const auto off = static_cast<int32_t>(skip + 1);
            switch (rng_.below(stops_ ? 16 : 8)) {
            case 0: emit(beq(r, q, off)); break;
            case 1: emit(bne(r, q, off)); break;
            case 2: emit(blez(r, off)); break;
            case 3: emit(bgtz(r, off)); break;
            case 4: emit(bltz(r, off)); break;
            case 5: emit(bgez(r, off)); break;
            case 6: emit(bltzal(r, off)); break;
            case 7: emit(bgezal(r, off)); break;
            // Outcomes the words fix.
            case 8: emit(bne(r, r, off)); break;
            case 9: emit(bgtz(zero, off)); break;
            case 10: emit(bltz(zero, off)); break;
            case 11: emit(bne(r, q, 1)); break; // to pc+8 either way
            case 12: emit(bgtz(r, 1)); break;
            case 13: emit(addiu(r, zero, 1)), emit(beq(r, zero, off)); break;
            case 14: emit(addiu(r, zero, 1)), emit(bne(r, zero, off)); break;
            default: emit(bgez(zero, off)); break;
            }
            slot(kBranchSlot);
            plain(skip);
        }
        uint32_t call_at = 0;
        if (call) {
            call_at = here();
            emit(nop()); // the jal, once the callee's place is known
            slot(kCallSlot);
            plain(rng_.below(2));
        }
        emit(addiu(kCounter, kCounter, -1));
        emit(bne(kCounter, zero, static_cast<int32_t>(loop) - static_cast<int32_t>(here()) - 1));
        slot(kBackEdgeSlot);
        plain(rng_.below(3));
        emit(break_(0));
        if (call) {
            words_[call_at] = jal(kCode + 4 * here());
            in_callee_ = true;
            plain(1 + rng_.below(2));
            emit(jr(ra));
            slot(kReturnSlot);
        }
        if (undefined_) {
            // Over the slot chosen, or when there is none (or the store holds it) over a plain word.
            static const uint32_t functs[] = {0x01, 0x05, 0x0a, 0x0e, 0x14, 0x17, 0x1c, 0x28, 0x2d, 0x3f};
            const uint32_t at = undefined_at_ != ~0u ? undefined_at_ : targets_[rng_.below(size(targets_))];
            words_[at] = (reg() << 21) | (reg() << 16) | (reg() << 11) | functs[rng_.below(10)];
            if (stops_) words_[at] = stop_word(words_[at]);
            if (targets_.size() > 1) std::erase(targets_, at);
        }

        Program p;
        p.words = words_;
        init_state(p);
        const uint32_t target = targets_[rng_.below(size(targets_))];
        const uint32_t new_word = plain_word(false);
        const uint32_t address = kCode + 4 * target;
        std::memcpy(&p.data[0], &new_word, 4);
        std::memcpy(&p.data[4], &address, 4);
        return p;
    }

private:
    enum Place : uint32_t { kPlain, kBackEdgeSlot, kBranchSlot, kCallSlot, kReturnSlot, kPlaces };
    // The loop's counter, the store's word and address: no plain word writes them, nor s0, sp or ra.
    static constexpr uint32_t kCounter = 26, kWord = 24, kWhere = 25;

    Rng& rng_;
    std::vector<uint32_t> words_;
    std::vector<uint32_t> targets_; // the plain words the store may rewrite
    uint32_t store_at_ = kPlain;
    uint32_t undefined_ = 0; // 0: none; else one more than the place it goes
    uint32_t undefined_at_ = ~0u;
    bool in_callee_ = false;
    bool stops_ = false;

    // The word that stops the run (see `stops`): the undefined SPECIAL word drawn, kept or turned into a reserved
    // word with its fields, or a BREAK or a SYSCALL.
    uint32_t stop_word(uint32_t undefined) {
        static const uint32_t reserved[] = {0x19, 0x1a, 0x1b, 0x1c, 0x3c};
        switch (rng_.below(5)) {
        case 0: return undefined;
        case 1: return break_(rng_.below(0x400));
        case 2: return syscall_(rng_.below(0x100000));
        default: {
            const uint32_t code = reserved[rng_.below(5)];
            // Opcode 60 with the low bits of one of the optimiser's moves (bit 5 as it comes).
            return code == 0x3c ? (code << 26) | (undefined & 0x03ffffc0u) | (rng_.below(2) << 5) | rng_.below(4)
                                : (code << 26) | (undefined & 0x03ffffffu) | rng_.below(64);
        }
        }
    }

    static uint32_t size(const std::vector<uint32_t>& v) { return static_cast<uint32_t>(v.size()); }
    uint32_t here() const { return size(words_); }
    void emit(uint32_t w) { words_.push_back(w); }
    uint32_t reg() { return 1 + rng_.below(15); }

    // With hi_lo false, no word that writes HI or LO: the optimiser takes a return (`jr ra`) to end their
    // values' lives, so that the callee's words and any word the store may put there keep off them.
    uint32_t plain_word(bool hi_lo = true) {
        const uint32_t d = reg(), a = rng_.chance(10) ? 0 : reg(), b = rng_.chance(10) ? 0 : reg();
        // A data word past the store's two.
        const int32_t off = -0x7f0 + static_cast<int32_t>(rng_.below(0xfe0));
        switch (rng_.below(10)) {
        case 0: {
            static const uint32_t f[] = {0x21, 0x23, 0x24, 0x25, 0x26, 0x27, 0x2a, 0x2b};
            return r_type(f[rng_.below(8)], a, b, d);
        }
        case 1: {
            static const uint32_t f[] = {0x00, 0x02, 0x03, 0x04, 0x06, 0x07};
            const uint32_t fn = f[rng_.below(6)];
            return fn < 4 ? r_type(fn, 0, a, d, rng_.below(32)) : r_type(fn, a, b, d);
        }
        case 2:
        case 3: {
            static const uint32_t codes[] = {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
            const uint32_t code = codes[rng_.below(7)];
            return i_type(code, code == 0x0f ? 0 : a, d, rng_.word() & 0xffff);
        }
        case 4:
            if (!hi_lo) return rng_.chance(50) ? mfhi(d) : mflo(d);
            switch (rng_.below(6)) {
            case 0: return mult(a, b);
            case 1: return divu(a, b);
            case 2: return mfhi(d);
            case 3: return mflo(d);
            case 4: return mtlo(a);
            default: return multu(a, b);
            }
        case 5:
        case 6: {
            // Loads of every width, and the word halves.
            static const uint32_t codes[] = {0x20, 0x21, 0x23, 0x24, 0x25, 0x22, 0x26};
            static const int32_t widths[] = {1, 2, 4, 1, 2, 1, 1};
            const uint32_t k = rng_.below(7);
            return i_type(codes[k], s0, d, static_cast<uint32_t>(off & ~(widths[k] - 1)));
        }
        case 7: {
            static const uint32_t codes[] = {0x28, 0x29, 0x2b, 0x2a, 0x2e};
            static const int32_t widths[] = {1, 2, 4, 1, 1};
            const uint32_t k = rng_.below(5);
            return i_type(codes[k], s0, a, static_cast<uint32_t>(off & ~(widths[k] - 1)));
        }
        default:
            return addiu(d, a, static_cast<int32_t>(rng_.below(0x100)) - 0x80);
        }
    }

    void plain(uint32_t count) {
        for (uint32_t k = 0; k < count; ++k) {
            targets_.push_back(here());
            emit(plain_word(!in_callee_));
        }
    }
    void store() { emit(sw(kWord, 0, kWhere)); }
    // The delay slot of a place: the store when it goes there, else a plain word, which the undefined word
    // replaces when it goes there.
    void slot(uint32_t place) {
        if (store_at_ == place) {
            store();
            return;
        }
        if (undefined_ == place + 1) undefined_at_ = here();
        plain(1);
    }

    void init_state(Program& p) {
        for (uint32_t r = 1; r < 34; ++r)
            p.regs.gpr[r] = rng_.word() * 0x10001u;
        p.regs.gpr[s0] = kData + 0x800;
        p.regs.gpr[29] = kStack;
        p.data.resize(kDataSize);
        p.stack.resize(kStackSize);
        p.scratch.resize(0x400);
        p.bios.resize(0x1000);
        p.hw.resize(0x100);
        for (auto* v : {&p.data, &p.stack, &p.scratch, &p.bios, &p.hw})
            for (uint8_t& b : *v)
                b = static_cast<uint8_t>(rng_.word());
    }
};

// How the model's run of a program stopped, for the stop net's count of what its seeds reached.
struct ModelStop {
    uint32_t flags = 0;
    uint32_t word = 0;   // the word it stopped at, as the program holds it
    uint32_t branch = 0; // in a delay slot: the branch's word
    uint32_t before = 0; // and the word before the branch
};

std::string run_patch_seed(uint64_t seed, bool stops, ModelStop* stop = nullptr) {
    Rng rng(seed);
    Config cfg{rng.chance(40), false, false, false, true};
    const Program p = PatchGenerator(rng, stops).make();
    Reference ref;
    load_reference(ref, p);
    const uint32_t ref_pc = ref.run(kCode, 2'000'000);
    if (stop) {
        auto word_at = [&](uint32_t pc) {
            uint32_t w = 0;
            ref.read(pc, 4, &w);
            return w;
        };
        stop->flags = ref.exit_flags;
        stop->word = word_at(ref_pc);
        if (ref.exit_flags & RECOMP_EXIT_IN_DELAY_SLOT) {
            stop->branch = word_at(ref.exception_branch_pc);
            stop->before = word_at(ref.exception_branch_pc - 4);
        }
    }

    std::string failure;
    static std::unique_ptr<Machine> machines[2][3];
    for (Path path : {Path::interpreted, Path::compiled, Path::compiled_with_boundary}) {
        auto& slot = machines[cfg.ram_ops ? 1 : 0][static_cast<int>(path)];
        if (!slot) {
            Config c = cfg;
            c.hook = path == Path::compiled_with_boundary;
            slot = std::make_unique<Machine>(c);
        }
        Machine& m = *slot;
        m.reset();
        load_state(m, p, true);
        const uint32_t pc = run_to_stop(m, path);
        std::string diff = against_reference(ref, m, ref_pc, pc);
        if (!diff.empty())
            failure += std::string(path == Path::interpreted ? "interpreted"
                                   : path == Path::compiled  ? "compiled"
                                                             : "compiled with a block-boundary callback") +
                       ":\n" + diff + dump_block(m, kCode);
    }
    // Compiled code against the interpreter: at every stop with the cycles, and block by block.
    static std::unique_ptr<Machine> pairs[2][2][2];
    for (const bool hook : {false, true}) {
        if (!failure.empty()) break;
        Config c = cfg;
        c.hook = hook;
        auto& pair = pairs[cfg.ram_ops ? 1 : 0][hook ? 1 : 0];
        for (auto& m : pair)
            if (!m) m = std::make_unique<Machine>(c);
        Machine& in = *pair[0];
        Machine& co = *pair[1];
        in.reset();
        co.reset();
        load_state(in, p, true);
        load_state(co, p, true);
        uint32_t blocks = 0;
        failure = hook ? run_blocks(in, co, 1, &blocks) : run_whole(in, co, 1, true);
    }
    if (failure.empty()) return "";
    uint32_t new_word, address;
    std::memcpy(&new_word, &p.data[0], 4);
    std::memcpy(&address, &p.data[4], 4);
    std::ostringstream out;
    out << "seed " << seed << " (" << (cfg.ram_ops ? "ram-ops" : "ram-direct") << "): \n"
        << failure << "program (the store writes 0x" << std::hex << new_word << " at 0x" << address << std::dec
        << "):\n"
        << mips_listing(p.words, kCode);
    return out.str();
}

constexpr uint64_t kCiPatchSeeds = 300;

// RECOMP_PATCH_SEEDS=n runs n seeds from RECOMP_PATCH_SEED (default 9000) instead of the fixed ones.
TEST(Differential, StoresOverTheRunningCodeAndUndefinedWordsEndAsTheModel) {
    const auto [first, count] = seed_range(kCiPatchSeeds, "RECOMP_PATCH_SEEDS", "RECOMP_PATCH_SEED", 9000);
    uint32_t failures = 0;
    for (uint64_t seed = first; seed < first + count; ++seed) {
        std::string failure = run_patch_seed(seed, false);
        if (!failure.empty()) {
            ADD_FAILURE() << failure;
            if (++failures >= 3) break;
        }
    }
}

constexpr uint64_t kCiStopSeeds = 300;

// Programs of the same generator, each holding a word that stops the run (undefined, reserved, BREAK or
// SYSCALL) over a plain word or in a slot of any kind, the forward branch's among them, that branch at times
// one whose outcome the words fix.
// RECOMP_STOP_SEEDS=n runs n seeds from RECOMP_STOP_SEED (default 20000) instead of the fixed ones.
TEST(Differential, StopsInEveryKindOfSlotEndAsTheModel) {
    const auto [first, count] = seed_range(kCiStopSeeds, "RECOMP_STOP_SEEDS", "RECOMP_STOP_SEED", 20000);
    // What the seeds reached: each kind of stop in a slot, reserved words, and a stop in the slot of a branch
    // whose outcome the words fix.
    uint32_t undefined_in_slot = 0, break_in_slot = 0, syscall_in_slot = 0, reserved = 0, fixed_branch = 0;
    uint32_t failures = 0;
    for (uint64_t seed = first; seed < first + count; ++seed) {
        ModelStop stop;
        std::string failure = run_patch_seed(seed, true, &stop);
        if (!failure.empty()) {
            ADD_FAILURE() << failure;
            if (++failures >= 3) break;
        }
        const bool in_slot = stop.flags & RECOMP_EXIT_IN_DELAY_SLOT;
        undefined_in_slot += in_slot && (stop.flags & RECOMP_EXIT_UNKNOWN_OP);
        break_in_slot += in_slot && (stop.flags & RECOMP_EXIT_BREAK);
        syscall_in_slot += in_slot && (stop.flags & RECOMP_EXIT_SYSCALL);
        const uint32_t code = stop.word >> 26;
        reserved += (stop.flags & RECOMP_EXIT_UNKNOWN_OP) && ((code >= 0x19 && code <= 0x1c) || code == 0x3c);
        const uint32_t b = stop.branch, bcode = b >> 26, rs = (b >> 21) & 31, rt = (b >> 16) & 31;
        const bool fixed = (bcode == 5 && rs == rt) || ((bcode == 7 || bcode == 1) && rs == 0) ||
                           ((bcode == 5 || bcode == 7) && (b & 0xffff) == 1) ||
                           ((bcode == 4 || bcode == 5) && rt == 0 && stop.before == addiu(rs, zero, 1));
        fixed_branch += in_slot && fixed;
    }
    if (std::getenv("RECOMP_STOP_SEEDS") == nullptr) {
        EXPECT_GT(undefined_in_slot, 0u);
        EXPECT_GT(break_in_slot, 0u);
        EXPECT_GT(syscall_in_slot, 0u);
        EXPECT_GT(reserved, 0u);
        EXPECT_GT(fixed_branch, 0u);
    }
    std::printf("stops in slots: %u undefined, %u break, %u syscall; %u reserved words; %u behind a fixed branch\n",
                undefined_in_slot, break_in_slot, syscall_in_slot, reserved, fixed_branch);
}

} // namespace differential
