// The register cache of the emitter: which guest register each of eight host registers holds at the
// current point of emission, how it is loaded, written back and evicted, and how a 32-bit guest value
// is kept in a 64-bit host register (sign- or zero-extended, or neither).
#pragma once

#include "jit/jit.h"
#include "recomp-private.h"

#include <cstdint>

// Guest register numbers beyond the general registers, LO and HI.
constexpr uint16_t REG_TEMP_SLOT = 130; // the value kept in delayed_load_value
constexpr uint16_t REG_PC_MARK = 131;   // the pc register holds the block's own pc

// Host register roles (layer register numbers).
constexpr jit_gpr_t RECOMP_REG_CYCLES = JIT_R0;
constexpr jit_gpr_t RECOMP_REG_TEMP1 = JIT_R1;
constexpr jit_gpr_t RECOMP_REG_TEMP2 = JIT_R2;
constexpr jit_gpr_t RECOMP_REG_PC = JIT_V0;
constexpr jit_gpr_t RECOMP_REG_TARGET = JIT_V1;
constexpr jit_gpr_t RECOMP_REG_STATE = JIT_V4;

constexpr uint32_t RECOMP_NUM_CACHED_REGS = 8;
// No register could be had.
constexpr jit_gpr_t RECOMP_NO_REG = 255;

// What an entry holds; the order is also the eviction preference (lowest first).
enum reg_content : uint32_t {
    FREE = 0,
    CONSTANT = 1,
    HOLDS_R0 = 2,
    CLEAN = 3,
    DIRTY = 4,
};

// Allocation flags.
enum : uint8_t {
    WANT_SEXT = 1u << 0,
    WANT_ZEXT = 1u << 1,
};

struct native_register {
    bool in_use;
    bool is_output;
    bool want_sext;
    bool sext;
    bool want_zext;
    bool zext;
    bool reserved;
    int16_t guest_reg;
    uint64_t constant;
    reg_content content;
};

// A guest register kept in one host register (an entry) across the back edge of a loop emitted within a
// block: at the loop head it is in that entry, and claimed dirty when the loop writes it (its home may then
// be stale until an exit writes it back). One the loop only reads is sign-extended there; one it writes is
// known by its low half alone.
struct loop_pin {
    uint16_t guest;
    uint8_t entry;
    bool dirty;
};
constexpr uint32_t RECOMP_MAX_LOOP_PINS = 5;

struct regcache {
    recomp_state* state;
    native_register regs[RECOMP_NUM_CACHED_REGS];
    bool failed; // an allocation found no register: the code being emitted is unusable
    loop_pin pins[RECOMP_MAX_LOOP_PINS];
    uint32_t nb_pins; // 0 outside the body of a loop whose head keeps registers
};

// A saved copy of the entries (recomp_regcache_enter_branch).
struct regcache_saved {
    native_register regs[RECOMP_NUM_CACHED_REGS];
};

regcache* recomp_regcache_init(recomp_state* state);
void recomp_free_regcache(regcache* cache);
void recomp_regcache_reset(regcache* cache);

// The layer register of entry n, and the entry of a layer register (-1 when not cached).
jit_gpr_t recomp_regcache_entry_reg(uint32_t entry);
int recomp_regcache_reg_entry(jit_gpr_t reg);
// True for the entry that carries the next pc (it must not become another register's destination).
bool recomp_reg_is_reserved(const regcache* cache, jit_gpr_t reg);

jit_gpr_t recomp_alloc_reg_in(regcache* cache, jit_state_t* jit, uint16_t reg, uint8_t flags);
jit_gpr_t recomp_alloc_reg_out(regcache* cache, jit_state_t* jit, uint16_t reg, uint8_t flags);
jit_gpr_t recomp_alloc_reg_temp(regcache* cache, jit_state_t* jit);
jit_gpr_t recomp_alloc_reg_temp_with_value(regcache* cache, jit_state_t* jit, uint64_t value);
jit_gpr_t recomp_alloc_reg(regcache* cache, jit_state_t* jit, jit_gpr_t reg);
void recomp_remap_reg(regcache* cache, jit_state_t* jit, jit_gpr_t reg, uint16_t guest, bool discard);
void recomp_free_reg(regcache* cache, jit_gpr_t reg);
void recomp_free_regs(regcache* cache);

// A host register held for the emission of one instruction: it goes back to the cache when the lease
// ends, on every path out of the emitting function, or earlier through reset(). Move-only; an empty
// lease (no register could be had, or none was asked for) holds RECOMP_NO_REG and frees nothing. Two
// leases may name one host register when one guest register is read twice; freeing is idempotent.
class reg_lease {
public:
    reg_lease() = default;
    reg_lease(regcache* cache, jit_gpr_t reg) : cache_(cache), reg_(reg) {}
    reg_lease(reg_lease&& other) noexcept : cache_(other.cache_), reg_(other.release()) {}
    reg_lease& operator=(reg_lease&& other) noexcept {
        if (this != &other) {
            reset();
            cache_ = other.cache_;
            reg_ = other.release();
        }
        return *this;
    }
    reg_lease(const reg_lease&) = delete;
    reg_lease& operator=(const reg_lease&) = delete;
    ~reg_lease() { reset(); }

    jit_gpr_t get() const { return reg_; }
    operator jit_gpr_t() const { return reg_; }
    bool ok() const { return reg_ != RECOMP_NO_REG; }

    // Frees the register now.
    void reset() {
        if (reg_ != RECOMP_NO_REG) recomp_free_reg(cache_, reg_);
        reg_ = RECOMP_NO_REG;
    }
    // Gives the register up without freeing it (the cache keeps it in use).
    jit_gpr_t release() {
        jit_gpr_t r = reg_;
        reg_ = RECOMP_NO_REG;
        return r;
    }

private:
    regcache* cache_ = nullptr;
    jit_gpr_t reg_ = RECOMP_NO_REG;
};

inline reg_lease recomp_lease_in(regcache* cache, jit_state_t* jit, uint16_t reg, uint8_t flags) {
    return {cache, recomp_alloc_reg_in(cache, jit, reg, flags)};
}
inline reg_lease recomp_lease_out(regcache* cache, jit_state_t* jit, uint16_t reg, uint8_t flags) {
    return {cache, recomp_alloc_reg_out(cache, jit, reg, flags)};
}
inline reg_lease recomp_lease_temp(regcache* cache, jit_state_t* jit) {
    return {cache, recomp_alloc_reg_temp(cache, jit)};
}
inline reg_lease recomp_lease_temp_with_value(regcache* cache, jit_state_t* jit, uint64_t value) {
    return {cache, recomp_alloc_reg_temp_with_value(cache, jit, value)};
}

// True when every lease holds a register.
template <typename... Leases>
bool leases_ok(const Leases&... leases) {
    return (leases.ok() && ...);
}

uint8_t recomp_get_reg_in_flags(const regcache* cache, jit_gpr_t reg);
void recomp_set_reg_out_flags(regcache* cache, jit_gpr_t reg, uint8_t flags);
bool recomp_has_dirty_regs(const regcache* cache);
bool recomp_reg_is_loaded(const regcache* cache, uint16_t reg);
jit_gpr_t recomp_get_reg_with_value(regcache* cache, uint64_t value);
void recomp_temp_set_value(regcache* cache, jit_gpr_t reg, uint64_t value);
const char* recomp_reg_name(uint16_t reg);

void recomp_clean_regs(regcache* cache, jit_state_t* jit);
void recomp_storeback_regs(regcache* cache, jit_state_t* jit);
void recomp_clean_reg(regcache* cache, jit_state_t* jit, jit_gpr_t reg);
void recomp_clean_reg_if_loaded(regcache* cache, jit_state_t* jit, uint16_t reg, bool unload);
void recomp_discard_reg_if_loaded(regcache* cache, uint16_t reg);
void recomp_unload_reg(regcache* cache, jit_state_t* jit, jit_gpr_t reg);
// Writes a dirty guest register to its home without marking it clean: for a path that only sometimes
// runs (the cache stays as on the other paths).
void recomp_write_home_if_dirty(regcache* cache, jit_state_t* jit, uint16_t reg);

void recomp_load_imm(regcache* cache, jit_state_t* jit, jit_gpr_t reg, uint32_t pc, uint32_t imm);
void recomp_load_next_pc_imm(regcache* cache, jit_state_t* jit, uint32_t pc, uint32_t imm);
void recomp_load_next_pc(regcache* cache, jit_state_t* jit, uint16_t reg);
void recomp_preload_pc(regcache* cache, jit_state_t* jit);
void recomp_preload_imm(regcache* cache, jit_state_t* jit, jit_gpr_t reg, uint64_t value);

// Returns a saved copy of the entries, or none when out of memory.
regcache_saved* recomp_regcache_enter_branch(regcache* cache);
void recomp_regcache_leave_branch(regcache* cache, regcache_saved* saved);
void recomp_regcache_mark_live(regcache* cache, jit_state_t* jit);

// Loop heads that keep guest registers in host registers. set_pins makes the given pins those of the loop
// being emitted (none: no loop); while pins are set the cache evicts a pinned register after any other of
// the same content, and early unloads leave the pinned ones in place unless dead (a discard). load_pins
// brings the pins into their entries from their homes (at the loop head, the cache empty); reconcile_pins,
// at a back edge, writes back and drops every register that is not a pin in its entry, and loads, moves or
// extends the pins so that the cache is exactly as at the head.
void recomp_regcache_set_pins(regcache* cache, const loop_pin* pins, uint32_t count);
void recomp_regcache_load_pins(regcache* cache, jit_state_t* jit);
void recomp_regcache_reconcile_pins(regcache* cache, jit_state_t* jit);
bool recomp_reg_is_pinned(const regcache* cache, uint16_t reg);

// Byte offset of a guest register's home in the state.
inline int32_t recomp_reg_home(uint16_t reg) {
    return static_cast<int32_t>(reg) * 4;
}
