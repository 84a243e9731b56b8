// Public interface of the MIPS R3000A block recompiler: the records that cross between the recompiler
// and its client (registers, memory map, callbacks, exit flags, fallback events, statistics) and the
// calls the client makes.
#pragma once

#include <cstddef>
#include <cstdint>

struct recomp_state;

struct recomp_registers {
    uint32_t gpr[34]; // r0..r31, LO (32), HI (33)
    uint32_t cp0[32];
    uint32_t cp2d[32];
    uint32_t cp2c[32];
};

enum : uint32_t {
    REG_LO = 32,
    REG_HI = 33,
};

// A store callback receives the instruction word, the host pointer of the accessed byte, the
// kseg-stripped guest address and the value; a load callback returns the value.
struct recomp_region_ops {
    void (*sb)(recomp_state*, uint32_t word, void* host, uint32_t addr, uint8_t value);
    void (*sh)(recomp_state*, uint32_t word, void* host, uint32_t addr, uint16_t value);
    void (*sw)(recomp_state*, uint32_t word, void* host, uint32_t addr, uint32_t value);
    uint8_t (*lb)(recomp_state*, uint32_t word, void* host, uint32_t addr);
    uint16_t (*lh)(recomp_state*, uint32_t word, void* host, uint32_t addr);
    uint32_t (*lw)(recomp_state*, uint32_t word, void* host, uint32_t addr);
    uint32_t (*lwu)(recomp_state*, uint32_t word, void* host, uint32_t addr);
    void (*swu)(recomp_state*, uint32_t word, void* host, uint32_t addr, uint32_t value);
};

struct recomp_memory_region {
    uint32_t pc;                           // first kseg-stripped guest address
    uint32_t length;                       // bytes; 0 matches nothing
    void* address;                         // host memory of the first byte
    const recomp_region_ops* ops;          // empty: direct host access
    const recomp_memory_region* mirror_of; // accesses resolve through this entry
};

// Fixed roles of memory-map indices.
enum : uint32_t {
    RECOMP_MAP_RAM = 0,
    RECOMP_MAP_BIOS = 1,
    RECOMP_MAP_SCRATCH = 2,
    RECOMP_MAP_PARALLEL_PORT = 3,
    RECOMP_MAP_HW = 4,
    RECOMP_MAP_MIRROR1 = 6,
    RECOMP_MAP_MIRROR2 = 7,
    RECOMP_MAP_MIRROR3 = 8,
    RECOMP_MAP_CODE_BUFFER = 17,
    RECOMP_MAP_NONE = 18,
};

struct recomp_fallback_event {
    uint32_t reason;
    uint32_t pc;
    int32_t detail; // 0, or the negative error number of the failure
};

enum : uint32_t {
    RECOMP_FALLBACK_NONE = 0,
    RECOMP_FALLBACK_SELF_MODIFYING_CODE = 1,
    RECOMP_FALLBACK_UNSUPPORTED_CONTROL_FLOW = 2,
    RECOMP_FALLBACK_JIT_COMPILE_FAILURE = 3,
    RECOMP_FALLBACK_LOAD_DELAY_HAZARD = 4,
    RECOMP_FALLBACK_UNSAFE_FETCH = 5,
    RECOMP_FALLBACK_REASON_COUNT = 6,
};

// Inline access to RAM and the scratchpad for a map whose entries of them carry operations. Translated
// code then reads those entries directly while the load gate is non-zero, and writes RAM directly while
// the store gate is non-zero, writing the store gate's value into ram_tags at the index of each RAM word
// it writes (ram_tags holds one word per word of 2 MiB of RAM), and the scratchpad while the scratchpad
// store gate is non-zero (a store there has no tag, so that gate holds no writer). Any access while its gate is 0, a store
// onto a translated word, an unaligned word and every other region go through the operations as before;
// as before too, a load at an address the optimiser knows reads RAM, the scratchpad or the BIOS inline
// whatever the gates and the watch, and an access direct_io_query declared plain is made inline.
// The gates live in the state (recomp_inline_gates) and are read at every access (a loop's fast body, which
// calls no callback, reads the load gate on its way in only), so a client that changes them from a callback
// is obeyed from the next access on. Inline accesses behind the gates are counted in the statistics
// (inline_loads, inline_ram_stores, inline_scratch_stores).
struct recomp_inline_access {
    uint32_t* ram_tags;
};

// Watched inline access. A gate may also hold its watched value: 2 for the load gate and the scratchpad
// store gate, the tag with bit 31 set for the RAM store gate (the tag written is the value without bit 31).
// Behind a watched gate an access still goes through the operations when the client's watch names it: a
// word store (SW) from a register set in `registers` that stores the word `values` holds for it, a word load
// (LW) whose instruction bit (recomp_inline_watch_load_bit) is set in `loads`, a store of the screen
// registers 12 to 15 (SWC2), and a load of a word whose bit is set in `words` (bit n of byte n / 8: RAM's
// 512 Ki words, every mirror on the same bit, then the scratchpad's 256). The two kinds of store it names
// are made inline instead when the client installs recomp_ops::placed_store.
// The rest of what the watch names is done inline: a load into a watched register takes the register out
// of `registers` and sets its bit in `drops` (the client learns of them there when it next runs); a word
// store from one of another word than `values` holds for it goes on inline and leaves the register
// watched; a store onto a word whose bit is set clears the bit. The client empties `drops` before it looks at what they tell, and keeps `words` as its own
// record of the words it cares about, which a store overwrites.
// A word store named by the watch from a register whose bit is also set in `copies` does not call
// placed_store: translated code copies the register's record (`records_of`, RECOMP_WATCH_RECORD_BYTES) to the
// written word's record in `records` (indexed by its bit number in `words`), sets the word's bit and goes on
// inline. `copies` is 0 whenever `records` is null or `words` is the watch of no word.
// A heard MFC2 of a screen register (12 to 15; 15 reads 14) into a register other than r0, made in a block
// after a GTE command of the same pass through it (no block entry between), does not call cop2_transfer when
// bit n of `screens` is set for the register's screen slot n (SXY0..SXY2) and the word moved is the first
// word of `screen_records[n]`: translated code copies that record to `records_of` of the register, sets the
// register's word in `values` and its bit in `registers`, `copies` and `carries`, and clears it in `drops`.
// The client fills `screen_records` from inside cop2_operation (it runs after every GTE command) and sets
// `screens` only while `records` is not null; the client learns of the carries from `carries`, before its
// drops. Only with recomp_ops::placed_store installed and inline access on.
// The watch is read at every such access, so a client that changes it from a callback is obeyed from the
// next access on; `words` is never null (at creation it points to a watch of no word).
constexpr uint32_t RECOMP_WATCH_RECORD_BYTES = 48;
struct recomp_inline_watch {
    uint8_t* words;
    uint32_t registers;
    uint32_t loads;
    uint32_t drops;
    uint32_t values[32];
    uint32_t copies;
    uint8_t* records;
    uint64_t records_of[32][RECOMP_WATCH_RECORD_BYTES / 8];
    uint32_t screens;
    uint32_t carries;
    uint64_t screen_records[3][RECOMP_WATCH_RECORD_BYTES / 8];
};
inline uint32_t recomp_inline_watch_load_bit(uint32_t word) {
    return 1u << ((word ^ (word >> 16)) & 31);
}
recomp_inline_watch* recomp_get_inline_watch(recomp_state* state);
// A watch of no word, as large as any watch (never written: a store clears only a bit that is set).
extern uint8_t recomp_watch_no_word[(0x80000 + 0x100) / 8];

struct recomp_ops {
    // The GTE's moves and commands. They change no repeat_key word and name no key, unless they forget the
    // repeatable entries (recomp_forget_repeatable_entries): compiled code compares only the epoch around them.
    void (*cop2_transfer)(recomp_state*, uint32_t word, uint32_t value);
    void (*cop2_operation)(recomp_state*, uint32_t word);
    void (*enable_ram)(recomp_state*, bool enable);
    bool (*direct_io_query)(uint32_t address, bool is_store, uint8_t width_bits);
    void (*code_emitted)(void* code, uint32_t size);
    int (*block_boundary)(recomp_state*, uint32_t pc, uint32_t* new_pc, void* user);
    void* block_boundary_user;
    int (*fallback_admission)(recomp_state*, const recomp_fallback_event*, void* user);
    void* fallback_admission_user;
    void* context;
    // Null: accesses of entries with operations take them (but for a load at an address the optimiser knows
    // and an access direct_io_query declared plain, which are made inline).
    const recomp_inline_access* inline_access;
    // Words the dispatcher writes the pc of a repeatable block entry into when it lets that entry go on
    // without calling block_boundary (see recomp_mark_repeatable_entry); null: none. Never key words.
    uint32_t* repeat_pc_sinks[2];
    // Words a repeatable entry also depends on: it holds only while they equal their values at the mark
    // (at most RECOMP_REPEAT_KEY_WORDS; null or 0: none).
    const uint32_t* repeat_key;
    uint32_t repeat_key_words;
    // With a block-boundary hook: true sends every block exit through the dispatcher head, false links an
    // exit to a known target through the repeatable-entry check (the same entries reach the hook) and lets a
    // block that loops back to an earlier instruction of its own do that check itself (loop_entries).
    bool unlinked_exits;
    // Counts return_hits and return_misses (statistics a developer asks for: without it a return through
    // the return stack adds to neither).
    bool count_return_stack;
    // GTE moves cop2_transfer need not hear of: bit n of entry k quiets the move of GTE register n of kind k
    // (MFC2, CFC2, MTC2, CTC2: the instruction's rs field / 2). A quiet move is translated inline and the
    // interpreter does not call cop2_transfer for it either. All 0: every move is heard.
    uint32_t cop2_quiet_moves[4];
    // Behind a watched store gate, the stores the watch names (a word store from a watched register of the
    // word `values` holds for it, a store of the screen registers 12 to 15) are made inline when this is
    // set: the written word's watch bit is cleared, the client hears of the store through
    // placed_store(state, arg) (see recomp_placed_arg), and the store goes on as an inline one. The call
    // comes before the word is written, but after it for a scratchpad store made in a shared access routine
    // (behind both store gates); it may change the watch, never the gates. A word store the watch's
    // `copies` name is noted by translated code instead, with no call. Null: those stores go through the
    // operations.
    void (*placed_store)(recomp_state*, uint32_t arg);
};

// The argument of recomp_ops::placed_store: the written word's bit number in the watch (bits 0 to 19), the
// stored register (bits 24 to 28: a general register, or for SWC2 the GTE data register) and, for SWC2,
// bit 29.
constexpr uint32_t RECOMP_PLACED_WORD_MASK = 0xFFFFF;
constexpr uint32_t RECOMP_PLACED_REG_SHIFT = 24;
constexpr uint32_t RECOMP_PLACED_SWC2 = 1u << 29;
inline uint32_t recomp_placed_arg(uint32_t word_bit, uint32_t reg, bool swc2) {
    return word_bit | ((reg & 31) << RECOMP_PLACED_REG_SHIFT) | (swc2 ? RECOMP_PLACED_SWC2 : 0);
}

// Results of the block-boundary callback.
enum : int {
    RECOMP_BOUNDARY_CONTINUE = 0,
    RECOMP_BOUNDARY_REDIRECT = 2,
};

// Exit flags of a run.
enum : uint32_t {
    RECOMP_EXIT_CHECK_INTERRUPT = 0x001,
    RECOMP_EXIT_BREAK = 0x002,
    RECOMP_EXIT_SYSCALL = 0x004,
    RECOMP_EXIT_SEGFAULT = 0x008,
    RECOMP_EXIT_NOMEM = 0x010,
    RECOMP_EXIT_UNKNOWN_OP = 0x020,
    RECOMP_EXIT_BLOCK_BOUNDARY = 0x040,
    RECOMP_EXIT_FALLBACK_REFUSED = 0x080,
    RECOMP_EXIT_IN_DELAY_SLOT = 0x100,
    RECOMP_EXIT_OBSERVER_UNSUPPORTED = 0x200,
};

struct recomp_execution_stats {
    uint64_t compiled_entries;      // block entries (loop entries included, see loop_entries)
    uint64_t compiled_instructions;
    uint64_t fallbacks;
    uint64_t fallback_instructions;
    uint64_t fallbacks_by_reason[RECOMP_FALLBACK_REASON_COUNT];
    uint64_t fallback_instructions_by_reason[RECOMP_FALLBACK_REASON_COUNT];
    uint64_t refusals;
    uint64_t refusals_by_reason[RECOMP_FALLBACK_REASON_COUNT];
    uint64_t blocks_compiled;
    uint64_t opcodes_compiled;
    uint64_t lut_dispatches;        // lookup-table dispatches (loop entries included, see loop_entries)
    uint64_t slow_path_calls;
    uint64_t invalidations;
    uint64_t invalidated_words;
    uint64_t invalidations_without_code;
    uint64_t blocks_scanned;
    uint64_t blocks_unlinked;
    uint64_t inline_loads;          // loads behind the load gate that took the inline path, not the operations
    uint64_t inline_ram_stores;     // the same for stores into RAM (each tested the translated words)
    uint64_t inline_scratch_stores; // and into the scratchpad
    uint64_t boundary_repeats;      // block entries at the dispatcher head let through without calling block_boundary
    uint64_t boundary_calls;        // block entries that called block_boundary
    uint64_t linked_entries;        // the same, entered from a block's exit without the lookup walk (not in boundary_repeats)
    uint64_t loop_entries;          // the same, entered again by a loop's back edge inside the block (in neither);
                                    // each is also a block entry and a lookup-table dispatch (see below)
    uint64_t links_pointed;         // direct links pointed at the code of their target
    uint64_t links_reset;           // direct links pointed back at the table load (target changed or gone)
    uint64_t link_fallbacks;        // exits through a direct link while it led to the table load
    uint64_t boundary_replays;      // block entries let through by replaying a marked entry's words (in none of repeats, linked and loop entries)
    uint64_t return_hits;           // returns whose target was the top of the return stack (count_return_stack)
    uint64_t return_misses;         // returns through the return stack's entry whose target was not (count_return_stack)
    recomp_fallback_event last_fallback;
};

// A loop's back edge that passes the entry check adds to loop_entries alone, so that a pass of a loop
// updates one counter in memory instead of three; the entries it adds since are added to compiled_entries
// and lut_dispatches when recomp_execute returns, before the hook is called and when the record is asked
// for (recomp_get_execution_stats), so that those counters are whole wherever a client reads them.

enum recomp_store_observer_phase : uint32_t {
    RECOMP_STORE_OBSERVER_BEFORE = 0,
    RECOMP_STORE_OBSERVER_AFTER = 1,
};

using recomp_store_observer_cb = void (*)(const recomp_registers* regs, uint32_t pc,
                                          recomp_store_observer_phase phase, uint32_t cycle, void* user);

// Memory categories of the accounting layer.
enum recomp_mem_type : uint32_t {
    MEM_CODE = 0,
    MEM_MIPS = 1,
    MEM_IR = 2,
    MEM_RECOMP = 3,
    MEM_TYPE_END = 4,
};

// Error numbers returned by the interface (negated).
enum : int {
    RECOMP_EINVAL = 22,
    RECOMP_EBUSY = 16,
    RECOMP_ENOMEM = 12,
    RECOMP_EFAULT = 14,
};

// State lifecycle. The map is kept by pointer and must outlive the state.
recomp_state* recomp_init(const char* name, const recomp_memory_region* maps, size_t nb_maps,
                          const recomp_ops* ops);
void recomp_destroy(recomp_state* state);

// Runs guest code from pc as compiled blocks until the cycle target is reached, an exit flag is raised or
// compiled code drops the cycles left (a status or cause write that finds an interrupt due); returns the next
// pc. A target below the current count means 0xFFFFFFFF.
uint32_t recomp_execute(recomp_state* state, uint32_t pc, uint32_t target_cycle_count);

// Interprets blocks from pc until the cycle target is reached, an exit flag is raised or no block can
// be had; returns the next pc.
uint32_t recomp_run_interpreter(recomp_state* state, uint32_t pc, uint32_t target_cycle_count);

uint32_t recomp_exit_flags(recomp_state* state);
// After a BREAK, SYSCALL or undefined-word (RECOMP_EXIT_UNKNOWN_OP) exit with RECOMP_EXIT_IN_DELAY_SLOT, whose
// returned pc is the instruction's own: the pc of the branch whose delay slot the instruction ran in (what
// the console leaves in EPC, with Cause.BD set). Usually the word before the returned pc; not when the slot
// was the first target of a branch in a taken branch's slot.
uint32_t recomp_exception_branch_pc(const recomp_state* state);
// After a BREAK or SYSCALL exit with RECOMP_EXIT_IN_DELAY_SLOT: where execution goes on once the instruction
// is dealt with, which is where its branch leads (the target when taken, else the word after the slot),
// decided as the branch saw the registers.
uint32_t recomp_exception_resume_pc(const recomp_state* state);
void recomp_set_exit_flags(recomp_state* state, uint32_t flags);
// Inside a store operation of a map entry (recomp_region_ops), called from compiled code's C path or from
// the interpreter: the guest address of the storing instruction, with every general register written back
// to the registers as the store saw them. Outside one: that of the last access the interpreter made or
// store compiled code sent through C (compiled code's loads through C leave it as it was).
uint32_t recomp_access_pc(const recomp_state* state);
// Inside a byte or halfword store operation of a map entry: the whole 32-bit value of the storing register.
// The CPU drives every data line whatever the width, so a device register takes more than the operation's
// value argument, which is the register's low byte or halfword (all memory keeps).
uint32_t recomp_store_data(const recomp_state* state);

recomp_registers* recomp_get_registers(recomp_state* state);
// The gate words of inline access: [0] loads, [1] RAM stores, [2] scratchpad stores (all 0 at creation).
uint32_t* recomp_inline_gates(recomp_state* state);
// Repeatable block entries. While a block is entered at a marked pc with the marked value of ra, and no
// recomp_forget_repeatable_entries came since the mark, the dispatcher does not call block_boundary: it
// writes the pc into the repeat_pc_sinks, sets the store gate back to its value at the mark, and goes on.
// The client marks an entry from the hook when a second call for the same entry would change nothing and
// answer continue, and forgets all of them (a counter; the tables are cleared only when a counter wraps)
// whenever that may no longer hold; an entry also holds only while the client's repeat_key words equal their
// values at the mark.
// Entries live in a direct-mapped table of RECOMP_REPEAT_ENTRIES slots by pc, ra and the key, so that one block
// marked under several return addresses or keys, as at several depths of a recursion, keeps several entries
// (the key is its first word or, with the hook and the key words outside the map's memory, a name standing
// for all of them); an ordinary mark replaces the slot's entry, moving another live one to the second table.
enum : uint32_t { RECOMP_REPEAT_ENTRIES = 2048, RECOMP_REPEAT_KEY_WORDS = 8 };
void recomp_mark_repeatable_entry(recomp_state* state, uint32_t pc, uint32_t ra);
// An entry the hook changes the client's words in (a call pushed, a return popped) repeats too when a second
// call would change them the same way: the mark then carries the key words as they were when the entry
// began, the further words the hook's answer depended on (conditions: each must still hold its value) and
// the words it wrote (writes: stored again, after every condition and key word has been compared). Such
// entries live in a second table of RECOMP_REPLAY_ENTRIES slots, which the dispatcher head, the direct links'
// checks and a return the return stack predicts look at; an entry with neither conditions nor writes is an
// ordinary mark.
enum : uint32_t { RECOMP_REPLAY_ENTRIES = 2048, RECOMP_REPLAY_WORDS = 12 };
struct recomp_replay_word {
    uint32_t* address; // only read when the word is a condition
    uint32_t value;
};
struct recomp_replay {
    uint32_t conditions; // words[0, conditions) are compared
    uint32_t writes;     // words[conditions, conditions + writes) are written
    recomp_replay_word words[RECOMP_REPLAY_WORDS];
};
void recomp_mark_replayable_entry(recomp_state* state, uint32_t pc, uint32_t ra, const uint32_t* key_at_entry,
                                  const recomp_replay* replay);
void recomp_forget_repeatable_entries(recomp_state* state);
// Host services: a pc the client serves itself (through the hook) is marked in the lookup table, so that no
// block exit ever jumps straight into code built there and no entry of it is marked repeatable; the mark
// stays for the life of the state. Pcs without a lookup-table entry are never linked into anyway, and reach
// the hook unless the client marks them repeatable.
void recomp_mark_host_service(recomp_state* state, uint32_t pc);
bool recomp_is_host_service(const recomp_state* state, uint32_t pc);
void* recomp_get_context(recomp_state* state);

uint32_t recomp_current_cycle_count(const recomp_state* state);
void recomp_reset_cycle_count(recomp_state* state, uint32_t count);
void recomp_set_target_cycle_count(recomp_state* state, uint32_t count);
void recomp_set_cycles_per_opcode(recomp_state* state, uint32_t cycles);

void recomp_invalidate(recomp_state* state, uint32_t address, uint32_t length);
void recomp_invalidate_all(recomp_state* state);

void recomp_set_unsafe_opt_flags(recomp_state* state, uint32_t flags);

// Replaces recomp_ops::cop2_quiet_moves. Translated code has the moves' forms built in, so a change drops
// every translated block (they are built again as they are reached); the same set changes nothing. A change
// is made outside recomp_execute only: -RECOMP_EBUSY inside it, else 0.
int recomp_set_cop2_quiet_moves(recomp_state* state, const uint32_t quiet[4]);

// Observes up to 8 guest SW instructions by address (multiples of 4, no repeats; an address matches only
// itself, not the same word through another segment): compiled code calls the callback before (phase 0)
// and after (phase 1) each. An observed address that compiled code cannot bracket ends the run at the start
// of the block that holds it, one that the interpreter would run at itself, with
// RECOMP_EXIT_OBSERVER_UNSUPPORTED. A count of 0 with no addresses,
// callback or user removes the observer. Returns 0, -22 for invalid arguments, -16 during recomp_execute.
// Every block is built again afterwards.
int recomp_set_store_observer(recomp_state* state, const uint32_t* pcs, uint32_t count,
                              recomp_store_observer_cb callback, void* user);

recomp_execution_stats* recomp_get_execution_stats(recomp_state* state);
void recomp_reset_execution_stats(recomp_state* state);
const recomp_fallback_event* recomp_get_last_fallback(recomp_state* state);
const char* recomp_fallback_reason_name(uint32_t reason);
bool recomp_execution_is_dynarec_dominated(const recomp_state* state);

// Memory accounting (process-wide).
uint32_t recomp_get_mem_usage(recomp_mem_type type);
uint32_t recomp_get_total_mem_usage(void);
float recomp_get_average_ipi(void);
