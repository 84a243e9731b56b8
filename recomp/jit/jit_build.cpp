// States, the node list and every instruction function of the code-emission layer.
#include "jit_internal.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// One row of the code table: the mnemonic that messages and jit_print show, and the operand shape
// that tells jit_print which node fields to print and in what order.
struct CodeInfo {
    const char* name;
    jit_shape shape;
};

// Rows are found by using a jit_code directly as the index, so the order of JIT_CODE_TABLE has to
// agree with the enum. The assertion below compares the two lengths; it would not notice two rows
// that were swapped.
constexpr CodeInfo kCodes[] = {
#define JIT_CODE_INFO(name, shape) {#name, shape},
    JIT_CODE_TABLE(JIT_CODE_INFO)
#undef JIT_CODE_INFO
};
static_assert(sizeof(kCodes) / sizeof(kCodes[0]) == jit_code_count);

// Process-wide settings with no lock around them. Both keep the caller's pointer, so the stream
// and the program name must stay valid while anything here may print.
FILE* g_debug_stream = nullptr;
const char* g_progname = nullptr;

// Nodes come from blocks of this many, so the 65th node of a state takes a second block. The frame
// limit is 1048576 bytes; it bounds single requests and the running frame depth, which keeps the
// int32_t sums in jit_allocai far from overflow.
constexpr int kChunkNodes = 64;
constexpr int32_t kFrameLimit = 1 << 20;

} // namespace

// A block of nodes that does not move once taken, so the jit_node pointers handed to callers stay
// good until the state is cleared or destroyed. The next field serves two lists in turn: the
// blocks of a state, then the thread's cache.
struct jit_node_chunk {
    jit_node_chunk* next;
    jit_node nodes[kChunkNodes];
};

// Falls back to "?" past the end of the table, so an error message can be built for a bad code
// without reading outside kCodes.
const char* jit_code_text(jit_code code) {
    return code < jit_code_count ? kCodes[code].name : "?";
}
jit_shape jit_code_form(jit_code code) {
    return code < jit_code_count ? kCodes[code].shape : SHAPE_NONE;
}

// Records the first failure and ignores later ones, so the text names the cause and not what
// followed from it. Setting closed as well lets usable() refuse further nodes with a single test.
// The text is cut to the size of error_text.
void jit_fail(jit_state* j, int error, const char* format, ...) {
    if (j->error != 0) return;
    j->error = error;
    j->closed = true;
    va_list args;
    va_start(args, format);
    std::vsnprintf(j->error_text, sizeof(j->error_text), format, args);
    va_end(args);
}

// Prints at most 255 characters of the message. The colour sequences are written only when
// descriptor 2 is a terminal, so a log file gets plain text.
void jit_report_error(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (isatty(2)) {
        std::fprintf(stderr, "\x1b[01;31mERROR: %s\n\x1b[0m", text);
    } else {
        std::fprintf(stderr, "ERROR: %s\n", text);
    }
}

FILE* jit_debug_stream() {
    return g_debug_stream != nullptr ? g_debug_stream : stderr;
}

void init_jit(const char* progname) {
    g_progname = progname;
}

// Also redirects jit_print, which init_jit leaves on its current stream. Passing a null stream
// selects stderr through jit_debug_stream.
void init_jit_with_debug(const char* progname, FILE* debug_stream) {
    g_progname = progname;
    g_debug_stream = debug_stream;
}

// Call this after the states using the shared arena are destroyed: jit_release_default_arena keeps
// the arena while a state is bound to it or a block is still allocated. The debug stream is
// dropped first, so the caller may close it afterwards.
void finish_jit() {
    g_debug_stream = nullptr;
    jit_release_default_arena();
}

// ---------------------------------------------------------------------------------------------------
// States and nodes.

namespace {

// Chunks a thread released, kept for its next states: a block's compilation takes and gives back a few,
// and the allocator's work for them showed in the compile time. Bounded; freed when the thread ends.
struct ChunkCache {
    // At 64 nodes a chunk, a thread holds on to at most 2048 spare nodes.
    static constexpr int kKept = 32;
    jit_node_chunk* list = nullptr;
    int count = 0;
    bool ended = false; // states released after the thread's cache (static ones) free their chunks at once
    ~ChunkCache() {
        ended = true;
        while (list != nullptr) {
            jit_node_chunk* next = list->next;
            std::free(list);
            list = next;
        }
    }
};
// One cache per thread, so taking and giving chunks needs no lock. A chunk goes to the cache of
// the thread that releases it, which need not be the one that allocated it.
thread_local ChunkCache t_chunks;

// Pops the chunk released last, or allocates one when the cache is empty. The contents are
// whatever the earlier user left, or uninitialised memory; new_node clears each node as it is
// handed out. Null means the allocation failed.
jit_node_chunk* take_chunk() {
    ChunkCache& cache = t_chunks;
    if (cache.list == nullptr) return static_cast<jit_node_chunk*>(std::malloc(sizeof(jit_node_chunk)));
    jit_node_chunk* chunk = cache.list;
    cache.list = chunk->next;
    --cache.count;
    return chunk;
}

// Takes ownership of the chunk. The caller must have read chunk->next beforehand, because it is
// overwritten with the cache's link here.
void give_chunk(jit_node_chunk* chunk) {
    ChunkCache& cache = t_chunks;
    if (cache.ended || cache.count >= ChunkCache::kKept) {
        std::free(chunk);
        return;
    }
    chunk->next = cache.list;
    cache.list = chunk;
    ++cache.count;
}

// Gives back every chunk and forgets all pointers into them, including labels from jit_forward
// that were never placed, since those live in the same chunks. Node pointers the caller still
// holds are dead after this.
void free_nodes(jit_state* j) {
    jit_node_chunk* chunk = j->chunks;
    while (chunk != nullptr) {
        // Read before give_chunk, which either frees the chunk or reuses this link for the cache.
        jit_node_chunk* next = chunk->next;
        give_chunk(chunk);
        chunk = next;
    }
    // With free_node and free_end both null they compare equal, which is how new_node recognises
    // that no free node is left.
    j->chunks = nullptr;
    j->free_node = nullptr;
    j->free_end = nullptr;
    j->head = nullptr;
    j->tail = nullptr;
    j->cold_head = nullptr;
    j->cold_tail = nullptr;
    j->cold_mark = nullptr;
}

// The slow half of usable(), kept out of line so the common test stays small. A state that has
// already failed is refused silently; one closed by realization or clearing gets an error of its
// own here.
bool __attribute__((noinline)) closed_use(jit_state* j) {
    if (j->error != 0) return false;
    jit_fail(j, -22, "instruction added after jit_realize, jit_emit or jit_clear_state");
    return false;
}

// True while nodes may be added. The closed flag stands for failed, realized and cleared alike, so
// the usual path costs one load and one branch.
bool usable(jit_state* j) {
    return __builtin_expect(!j->closed, 1) || closed_use(j);
}

// The first node of a fresh chunk, the rest left free; none when memory runs out.
jit_node* __attribute__((noinline)) next_chunk(jit_state* j) {
    jit_node_chunk* chunk = take_chunk();
    if (chunk == nullptr) {
        jit_fail(j, -12, "out of memory for nodes");
        return nullptr;
    }
    // The chunk is linked into the state at once, so free_nodes finds it however building ends.
    // Only free_end is set here; new_node moves free_node past the node it takes.
    chunk->next = j->chunks;
    j->chunks = chunk;
    j->free_end = chunk->nodes + kChunkNodes;
    return chunk->nodes;
}

// A fresh zeroed node, not yet in the list; the sink after an error.
jit_node* new_node(jit_state* j, jit_code code) {
    // Returning the sink instead of null lets callers write fields and pass the result on without
    // testing it. The sink belongs to the state and is never linked into the list, so what is
    // written there has no effect on the generated code.
    if (!usable(j)) return &j->sink;
    jit_node* n = j->free_node;
    // Holds for the very first node too, when both pointers are null, and again after the 64th
    // node of a chunk.
    if (n == j->free_end) {
        n = next_chunk(j);
        if (n == nullptr) return &j->sink;
    }
    j->free_node = n + 1;
    // Cached chunks carry old nodes. Clearing matters beyond the operands: link_node relies on a
    // null next, and the counting of unbound nodes relies on flags without NODE_BOUND.
    std::memset(n, 0, sizeof(*n));
    n->code = code;
    return n;
}

// Tells whether a code may be given a target. The first test is a range over the enum, so a code
// inserted between jit_code_beqr and jit_code_bnerm_l becomes patchable, and must be bound before
// realization, without any change here.
constexpr bool patchable_code(int code) {
    return (code >= jit_code_beqr && code <= jit_code_bnerm_l) || code == jit_code_bbsr || code == jit_code_jmpi ||
           code == jit_code_movi || code == jit_code_finishi;
}

bool patchable(const jit_node* n) {
    return patchable_code(n->code);
}

// The kinds that must have a target by realization (a movi may stay a plain constant), looked up as a node
// joins the list and as it is bound.
struct MustBind {
    // Filled by the constructor at compile time, so link_node and bind_node read one byte instead
    // of repeating the comparisons of patchable_code.
    bool of[jit_code_count];
    constexpr MustBind() : of() {
        for (int c = 0; c < jit_code_count; ++c)
            of[c] = patchable_code(c) && c != jit_code_movi;
    }
};
constexpr MustBind kMustBind;

// Adds a node at the tail and keeps two running totals, so jit_realize and jit_emit need no pass
// over the list to get them: the code size to reserve, and the nodes still lacking a required
// target. The code must be set before the call, and a node may be linked once only, or both totals
// would count it twice.
void link_node(jit_state* j, jit_node* n) {
    // The node keeps its own share of the total so that jit_tramp can take exactly that amount
    // back out.
    n->bound = jit_code_bounds.of[n->code];
    j->bound += n->bound;
    if (kMustBind.of[n->code] && !(n->flags & NODE_BOUND)) ++j->unbound;
    if (j->tail == nullptr) {
        j->head = n;
    } else {
        j->tail->next = n;
    }
    j->tail = n;
}

// A node gets its target: one fewer for realization to report when it was in the list without one.
void bind_node(jit_state* j, jit_node* n, uint8_t flags) {
    // Tested against the old flags, before they are replaced. Binding a branch a second time
    // therefore changes its target but leaves the count alone; counting again would hide another
    // branch that is still unbound.
    if (!(n->flags & NODE_BOUND) && kMustBind.of[n->code]) --j->unbound;
    n->flags = flags;
}

// Makes a node and puts it at the end of the list. The sink is kept out: linking it would put it
// in the list and could do so more than once.
jit_node* append(jit_state* j, jit_code code) {
    jit_node* n = new_node(j, code);
    if (n != &j->sink) link_node(j, n);
    return n;
}

// Marks the callee-saved operand registers a function body touches, so its prolog saves them.
void note_use(jit_state* j, jit_gpr_t r) {
    // The set is kept in r[0] of the open function's prolog node, one bit per register from JIT_V0
    // up; JIT_V2, for instance, sets bit 2, value 4. Outside a function there is no prolog to
    // tell, and nothing is recorded.
    if (j->function != nullptr && r >= JIT_V0 && r <= JIT_V4) {
        j->function->r[0] |= static_cast<uint8_t>(1u << (r - JIT_V0));
    }
}

// The values are indexes into kClassMask, so the order here and the order of that array must stay
// the same.
enum RegClass : uint8_t {
    RC_OPERAND, // 0..7, JIT_A4, JIT_A5
    RC_BASE,    // an operand, JIT_FP or JIT_SP (read only)
};

// Checks a single register and builds the message for a refused one. instr() comes here only after
// its mask test has failed; push and finish call it directly, and then it also records the
// callee-saved register for the prolog.
bool __attribute__((noinline)) check_reg(jit_state* j, jit_code code, jit_gpr_t r, RegClass rc) {
    const bool ok = jit_operand_register_p(r) || (rc == RC_BASE && (r == JIT_FP || r == JIT_SP));
    if (!ok) {
        jit_fail(j, -22, "%s: register %d cannot be used here (operands are 0..7, 12, 13%s)", jit_code_text(code), r,
                 rc == RC_BASE ? ", JIT_FP or JIT_SP as a base" : "");
        return false;
    }
    note_use(j, r);
    return true;
}

// Between jit_prepare and the finishing call, j->call points at the prepare node and ordinary
// instructions are refused. Pushes do not come through this check, and neither do names and notes.
bool check_not_in_call(jit_state* j, jit_code code) {
    if (j->call == nullptr) return true;
    jit_fail(j, -22, "%s between jit_prepare and the call", jit_code_text(code));
    return false;
}

// Guards the functions that read or write the open prolog node, which would otherwise follow a
// null j->function.
bool check_function(jit_state* j, jit_code code) {
    if (j->function != nullptr) return true;
    jit_fail(j, -22, "%s outside a function (no jit_prolog)", jit_code_text(code));
    return false;
}

// The registers of each class as a mask, so that an instruction's registers are checked by bit tests (the
// checks run on most nodes the recompiler adds).
constexpr uint32_t class_mask(RegClass rc) {
    // Bit r stands for register r. With operands 0..7, 12 and 13 the operand mask is 0x30FF; the
    // base mask adds the bits of JIT_FP and JIT_SP.
    uint32_t mask = 0;
    for (int r = 0; r < 32; ++r)
        if (jit_operand_register_p(r) || (rc == RC_BASE && (r == JIT_FP || r == JIT_SP))) mask |= 1u << r;
    return mask;
}
// Indexed by RegClass. kCalleeSaved takes every bit up to JIT_V4 and removes those below JIT_V0,
// so it relies on these registers being numbered without gaps. If they ran from 3 to 7, it would
// be 0xFF without 0x07, that is 0xF8.
constexpr uint32_t kClassMask[] = {class_mask(RC_OPERAND), class_mask(RC_BASE)};
constexpr uint32_t kCalleeSaved = ((1u << (JIT_V4 + 1)) - 1) & ~((1u << JIT_V0) - 1);

// An instruction with up to four registers (with their classes) and an immediate. Made in place at each
// call, so that where the count and the classes are constants the checks fold to a test or two.
inline __attribute__((always_inline)) jit_node* instr(jit_state* j, jit_code code, int count, const jit_gpr_t* regs, const RegClass* classes,
                jit_word_t w) {
    // All checks come before append, so a refused instruction leaves no half-filled node in the
    // list. An open function is not required here: code may be added outside jit_prolog and
    // jit_epilog.
    if (!usable(j)) return &j->sink;
    if (!check_not_in_call(j, code)) return &j->sink;
    uint32_t used = 0;
    for (int i = 0; i < count; ++i) {
        // As an unsigned value a negative register becomes a huge one, so the one comparison with
        // 32 catches both ends. It has to come first, because shifting a 32-bit mask by 32 or more
        // is undefined.
        const auto r = static_cast<uint32_t>(regs[i]);
        if (r >= 32 || !(kClassMask[classes[i]] >> r & 1u)) {
            // Called for its error message; the mask test has already decided that the register is
            // refused.
            check_reg(j, code, regs[i], classes[i]);
            return &j->sink;
        }
        // Collected first and stored once after the loop, so an instruction refused at its last
        // register has not marked its earlier ones as used.
        used |= 1u << r;
    }
    // The callee-saved operand registers the body touches, for its prolog to save.
    if (j->function != nullptr && (used & kCalleeSaved))
        j->function->r[0] |= static_cast<uint8_t>((used & kCalleeSaved) >> JIT_V0);
    jit_node* n = append(j, code);
    if (n == &j->sink) return n;
    for (int i = 0; i < count; ++i)
        n->r[i] = static_cast<uint8_t>(regs[i]);
    n->w = w;
    return n;
}

// For the op_ helpers, c1 is the class of the second register. Callers pass RC_BASE where it is an
// address or a plain source, which lets JIT_FP and JIT_SP be read there; the first register stays
// an operand.
jit_node* op_rr(jit_state* j, jit_code code, jit_gpr_t r0, jit_gpr_t r1, RegClass c1 = RC_OPERAND) {
    const jit_gpr_t regs[] = {r0, r1};
    const RegClass classes[] = {RC_OPERAND, c1};
    return instr(j, code, 2, regs, classes, 0);
}

jit_node* op_rrr(jit_state* j, jit_code code, jit_gpr_t r0, jit_gpr_t r1, jit_gpr_t r2,
                 RegClass c1 = RC_OPERAND) {
    const jit_gpr_t regs[] = {r0, r1, r2};
    const RegClass classes[] = {RC_OPERAND, c1, RC_OPERAND};
    return instr(j, code, 3, regs, classes, 0);
}

// Some callers have one register and an immediate but still come here, passing the register twice.
// The repeated check is harmless, and r[1] then equals r[0] in the node.
jit_node* op_rri(jit_state* j, jit_code code, jit_gpr_t r0, jit_gpr_t r1, jit_word_t i0,
                 RegClass c1 = RC_OPERAND) {
    const jit_gpr_t regs[] = {r0, r1};
    const RegClass classes[] = {RC_OPERAND, c1};
    return instr(j, code, 2, regs, classes, i0);
}

// Serves the instructions with two results, a and b. A non-null r3 selects the form with four
// registers; null selects three registers and the immediate.
jit_node* op_pair(jit_state* j, jit_code code, jit_gpr_t a, jit_gpr_t b, jit_gpr_t r2, const jit_gpr_t* r3,
                  jit_word_t i0) {
    // Two results in one register would lose one of them. The usable() test comes along so that a
    // closed state is reported as closed and not as a bad operand.
    if (a == b && usable(j)) {
        jit_fail(j, -22, "%s: both results in register %d", jit_code_text(code), a);
        return &j->sink;
    }
    // The 0 standing in for a missing r3 is never looked at, because the count passed below is
    // then 3.
    const jit_gpr_t regs[] = {a, b, r2, r3 != nullptr ? *r3 : 0};
    const RegClass classes[] = {RC_OPERAND, RC_OPERAND, RC_OPERAND, RC_OPERAND};
    return instr(j, code, r3 != nullptr ? 4 : 3, regs, classes, i0);
}

jit_node* op_r(jit_state* j, jit_code code, jit_gpr_t r0) {
    const jit_gpr_t regs[] = {r0};
    const RegClass classes[] = {RC_OPERAND};
    return instr(j, code, 1, regs, classes, 0);
}

// Runs before the instruction is built. On a bad size usable() is asked first: on a closed state
// it has recorded the reason itself, and the caller returns the sink in either case.
bool unaligned_size_ok(jit_state* j, jit_code code, jit_word_t size) {
    if (size == 1 || size == 2 || size == 4 || size == 8) return true;
    if (usable(j))
        jit_fail(j, -22, "%s: size %lld is not 1, 2, 4 or 8", jit_code_text(code), (long long)size);
    return false;
}

// Rounds a non-negative size up to a multiple of 16: 0 stays 0, 20 becomes 32 and 32 stays 32.
int32_t round16(int32_t v) {
    return (v + 15) & ~15;
}

} // namespace

// Zeroed memory is the whole initial state: no error, open for nodes, empty lists, no arena. Null
// means the allocation failed. An arena is bound later, by jit_set_arena or by the first jit_emit
// that needs one.
jit_state_t* jit_new_state() {
    auto* j = static_cast<jit_state*>(std::calloc(1, sizeof(jit_state)));
    return j;
}

// Remembers the current end of the list as the point after which code will be moved. On an empty
// list the mark is null, which jit_cold_move takes to mean everything. The copy in cold_mark stops
// jit_patch from reusing a label at this point.
jit_node_t* jit_cold_mark(jit_state_t* j) {
    j->cold_mark = j->tail;
    return j->tail;
}

// Cuts the list after the mark and appends the cut part to the cold list by changing a few links.
// With A B C D and the mark at B, A B stays and C D moves. The size and unbound totals are
// untouched, since the moved nodes are still to be encoded.
void jit_cold_move(jit_state_t* j, jit_node_t* mark) {
    if (j->error != 0 || mark == &j->sink) return;
    // A null mark means the list was empty when it was taken, so everything since then moves. If
    // nothing was added after the mark, there is nothing to do.
    jit_node* first = mark != nullptr ? mark->next : j->head;
    if (first == nullptr) return;
    // The open call's prepare node could end up in one list while its pushes and the call went to
    // the other.
    if (j->call != nullptr) {
        jit_fail(j, -22, "out-of-line code moved with a call open");
        return;
    }
    // Saved before the tail is set back to the mark. Its next is already null, so it closes the
    // cold list without further work.
    jit_node* last = j->tail;
    if (mark != nullptr) {
        mark->next = nullptr;
        j->tail = mark;
    } else {
        j->head = nullptr;
        j->tail = nullptr;
    }
    // Appending keeps several moved pieces in the order in which they were moved.
    if (j->cold_tail != nullptr)
        j->cold_tail->next = first;
    else
        j->cold_head = first;
    j->cold_tail = last;
}

// Puts the collected pieces at the current end of the list and empties the cold list, so the place
// of this call decides where that code lands. It must happen before jit_realize, which refuses a
// state with pieces still waiting. With none waiting it does nothing.
void jit_cold_place(jit_state_t* j) {
    if (j->cold_head == nullptr) return;
    if (j->tail != nullptr)
        j->tail->next = j->cold_head;
    else
        j->head = j->cold_head;
    j->tail = j->cold_tail;
    j->cold_head = nullptr;
    j->cold_tail = nullptr;
}

// Frees the nodes but leaves emitted code and its arena binding alone, so the code can go on
// running with less memory held. Afterwards jit_address returns null and jit_get_note returns
// false, because both need the nodes.
void jit_clear_state(jit_state_t* j) {
    if (j == nullptr) return;
    free_nodes(j);
    j->function = nullptr;
    j->call = nullptr;
    j->cleared = true;
    j->closed = true;
}

void jit_destroy_state(jit_state_t* j) {
    if (j == nullptr) return;
    free_nodes(j);
    // Code in the caller's own buffer is not freed. For arena code, code_capacity is the size left
    // after jit_emit shrank the block.
    if (j->emitted && !j->user_code && j->code != nullptr)
        jit_arena_free(j->arena, j->code, j->code_capacity);
    // Comes after the block is returned: the binding counts as a user, and jit_arena_destroy
    // refuses an arena that has one, so the arena stays alive for the call above.
    if (j->arena != nullptr) jit_arena_release(j->arena);
    std::free(j);
}

int jit_set_arena(jit_state_t* j, jit_arena_t* arena) {
    if (j == nullptr || arena == nullptr) return -22;
    // Emitted code belongs to the arena it was allocated from. Changing the binding afterwards
    // would make jit_destroy_state hand the block to the wrong arena.
    if (j->emitted) return -16;
    if (j->arena != nullptr) jit_arena_release(j->arena);
    jit_arena_retain(arena);
    j->arena = arena;
    return 0;
}

// A null state gives an error too, so the result of a failed jit_new_state can be tested here
// directly.
int jit_error(const jit_state_t* j) {
    return j != nullptr ? j->error : -22;
}
const char* jit_error_text(const jit_state_t* j) {
    return j != nullptr ? j->error_text : "no state";
}

// ---------------------------------------------------------------------------------------------------
// Names and notes.

jit_node_t* jit_name(jit_state_t* j, const char* name) {
    jit_node* n = append(j, jit_code_name);
    // The string is kept by pointer, here and for the file in jit_note. It must stay valid for as
    // long as jit_get_note or jit_print may be called on this state.
    n->abs = name;
    return n;
}

jit_node_t* jit_note(jit_state_t* j, const char* file, int line) {
    jit_node* n = append(j, jit_code_note);
    n->abs = file;
    n->w = line;
    return n;
}

// Maps an address in the emitted code to the closest name and note at or before it. Each output
// may be null if it is not wanted. When only one of the two kinds was found, the call still
// succeeds and the outputs of the other are set to null or 0.
bool jit_get_note(const jit_state_t* j, const void* code, const char** name, const char** file, int* line) {
    if (j == nullptr || !j->emitted || j->cleared || (j->data_flags & JIT_DISABLE_NOTE)) return false;
    const auto* at = static_cast<const uint8_t*>(code);
    if (at < j->code || at >= j->code + j->code_size) return false;
    const jit_node* last_name = nullptr;
    const jit_node* last_note = nullptr;
    // Nodes stand in the order of their code, so the walk can stop at the first one placed beyond
    // the address. With notes at offsets 0, 16 and 40, an address at offset 20 gets the note at
    // 16.
    for (const jit_node* n = j->head; n != nullptr && n->addr <= at; n = n->next) {
        if (n->code == jit_code_name) last_name = n;
        if (n->code == jit_code_note) last_note = n;
    }
    if (last_name == nullptr && last_note == nullptr) return false;
    if (name != nullptr) *name = last_name != nullptr ? static_cast<const char*>(last_name->abs) : nullptr;
    if (file != nullptr) *file = last_note != nullptr ? static_cast<const char*>(last_note->abs) : nullptr;
    if (line != nullptr) *line = last_note != nullptr ? static_cast<int>(last_note->w) : 0;
    return true;
}

// Lists the nodes in the main list; pieces still held out of line do not appear until
// jit_cold_place. Addresses are shown for nodes that already have one.
void jit_print(const jit_state_t* j) {
    if (j == nullptr) return;
    FILE* out = jit_debug_stream();
    std::fprintf(out, "jit state %p%s%s\n", static_cast<const void*>(j), g_progname ? " of " : "",
                 g_progname ? g_progname : "");
    for (const jit_node* n = j->head; n != nullptr; n = n->next) {
        const auto code = static_cast<jit_code>(n->code);
        if (n->addr != nullptr) std::fprintf(out, "  %p", static_cast<const void*>(n->addr));
        std::fprintf(out, "  %-10s", jit_code_text(code));
        const long long w = n->w;
        switch (jit_code_form(code)) {
        case SHAPE_R:
            std::fprintf(out, " r%d", n->r[0]);
            break;
        case SHAPE_RR:
            std::fprintf(out, " r%d r%d", n->r[0], n->r[1]);
            break;
        case SHAPE_RRR:
            std::fprintf(out, " r%d r%d r%d", n->r[0], n->r[1], n->r[2]);
            break;
        case SHAPE_RI:
            std::fprintf(out, " r%d %#llx", n->r[0], w);
            break;
        case SHAPE_RRI:
            std::fprintf(out, " r%d r%d %#llx", n->r[0], n->r[1], w);
            break;
        case SHAPE_RRRR:
            std::fprintf(out, " r%d r%d r%d r%d", n->r[0], n->r[1], n->r[2], n->r[3]);
            break;
        case SHAPE_RRRI:
            std::fprintf(out, " r%d r%d r%d %#llx", n->r[0], n->r[1], n->r[2], w);
            break;
        case SHAPE_IR:
            // These shapes print the immediate first, as their functions take it. For the three
            // codes tested below, a second constant sits in x and is printed last.
            std::fprintf(out, " %#llx r%d", w, n->r[0]);
            if (code == jit_code_addmi_l || code == jit_code_bnemi_i || code == jit_code_blemi_i)
                std::fprintf(out, " %d", n->x);
            break;
        case SHAPE_IRR:
            std::fprintf(out, " %#llx r%d r%d", w, n->r[0], n->r[1]);
            break;
        case SHAPE_I:
            std::fprintf(out, " %#llx", w);
            break;
        case SHAPE_NONE:
            break;
        case SHAPE_SPECIAL:
            if (code == jit_code_name) std::fprintf(out, " %s", static_cast<const char*>(n->abs));
            if (code == jit_code_note) std::fprintf(out, " %s:%lld", static_cast<const char*>(n->abs), w);
            if (code == jit_code_label) std::fprintf(out, " L%p", static_cast<const void*>(n));
            break;
        }
        // A label is printed as L and its node's address, both on its own line and here, so a
        // branch can be matched to its label by eye.
        if (n->flags & NODE_BOUND) {
            if (n->flags & NODE_ABS) {
                std::fprintf(out, " -> %p", n->abs);
            } else {
                std::fprintf(out, " -> L%p", static_cast<const void*>(n->target));
            }
        }
        std::fputc('\n', out);
    }
}

// ---------------------------------------------------------------------------------------------------
// Labels and patching.

jit_node_t* jit_label(jit_state_t* j) {
    // Marked as linked straight away, because it is placed where it is made. That flag is what
    // jit_link and jit_realize use to tell a placed label from a forward one.
    if (!usable(j) || !check_not_in_call(j, jit_code_label)) return &j->sink;
    jit_node* n = append(j, jit_code_label);
    n->flags |= NODE_LINKED;
    return n;
}

// Makes a label without a position: it is a node outside the list, counted in unplaced until
// jit_link puts it in. Branches may be bound to it before that.
jit_node_t* jit_forward(jit_state_t* j) {
    jit_node* n = new_node(j, jit_code_label);
    if (n != &j->sink) ++j->unplaced;
    return n;
}

jit_node_t* jit_link(jit_state_t* j, jit_node_t* label) {
    if (!usable(j) || label == &j->sink) return &j->sink;
    // The NODE_LINKED test refuses a second placement. Linking a node twice would overwrite its
    // place in the list and could turn the list into a loop.
    if (label == nullptr || label->code != jit_code_label || (label->flags & NODE_LINKED)) {
        jit_fail(j, -22, "jit_link of a node that is not an unplaced label");
        return &j->sink;
    }
    if (!check_not_in_call(j, jit_code_label)) return &j->sink;
    label->flags |= NODE_LINKED;
    --j->unplaced;
    link_node(j, label);
    return label;
}

// A label with one more flag; the flag is not set on the sink.
jit_node_t* jit_indirect(jit_state_t* j) {
    jit_node* n = jit_label(j);
    if (n != &j->sink) n->flags |= NODE_INDIRECT;
    return n;
}

namespace {

// Both nodes of a patch may be the sink after an earlier failure. That is passed over quietly,
// since the first error is already recorded.
bool check_patch(jit_state* j, jit_node* instr) {
    if (!usable(j) || instr == &j->sink) return false;
    if (instr == nullptr || !patchable(instr)) {
        jit_fail(j, -22, "patch of a node that is not a branch, jump, call or jit_movi");
        return false;
    }
    return true;
}

} // namespace

// The label may still be unplaced, which is how forward branches work; jit_realize checks that it
// was placed in the end.
void jit_patch_at(jit_state_t* j, jit_node_t* instr, jit_node_t* label) {
    if (!check_patch(j, instr) || label == &j->sink) return;
    if (label == nullptr || label->code != jit_code_label) {
        jit_fail(j, -22, "patch target is not a label");
        return;
    }
    instr->target = label;
    // Clearing NODE_ABS matters when the node was bound to an address before: the flag decides
    // whether abs or target is used.
    bind_node(j, instr, static_cast<uint8_t>((instr->flags | NODE_BOUND) & ~NODE_ABS));
}

void jit_patch(jit_state_t* j, jit_node_t* instr) {
    if (!check_patch(j, instr)) return;
    // Branches patched to one place share its label (the misses of a check, the exits of a test): a label
    // is a node to build, realize and walk. Not a label a cold mark names, which stays where code after it
    // moves away.
    jit_node* here = j->tail;
    // Two branches patched one after the other, with no code between, share one label: the first
    // call makes it and the second finds it at the tail.
    if (here == nullptr || here->code != jit_code_label || here == j->cold_mark) here = jit_label(j);
    jit_patch_at(j, instr, here);
}

// Binds to a fixed address instead of a label. The old target is cleared, so a node bound earlier
// to a label no longer refers to it.
void jit_patch_abs(jit_state_t* j, jit_node_t* instr, jit_pointer_t address) {
    if (!check_patch(j, instr)) return;
    instr->abs = address;
    instr->target = nullptr;
    bind_node(j, instr, instr->flags | NODE_BOUND | NODE_ABS);
}

// Gives an answer only between jit_emit and jit_clear_state: before that the node has no address
// yet, and after it the node's memory has been given back.
jit_pointer_t jit_address(const jit_state_t* j, const jit_node_t* node) {
    if (j == nullptr || node == nullptr || node == &j->sink || !j->emitted || j->cleared) return nullptr;
    return node->addr;
}

// Only validates the register and adds nothing to the list. The result is the sink, so it cannot
// serve as a mark or a patch point.
jit_node_t* jit_live(jit_state_t* j, jit_gpr_t reg) {
    if (!usable(j)) return &j->sink;
    if (!jit_operand_register_p(reg)) {
        jit_fail(j, -22, "live: register %d is not an operand register", reg);
        return &j->sink;
    }
    // A hint the layer does not use costs no node: generated blocks give one at every exit.
    return &j->sink;
}

// ---------------------------------------------------------------------------------------------------
// Emission.

void jit_realize(jit_state_t* j) {
    if (j == nullptr || j->realized || j->error != 0) return;
    if (j->cleared) {
        jit_fail(j, -22, "jit_realize after jit_clear_state");
        return;
    }
    if (j->function != nullptr) {
        jit_fail(j, -22, "function without jit_epilog");
        return;
    }
    if (j->call != nullptr) {
        jit_fail(j, -22, "jit_prepare without a call");
        return;
    }
    if (j->cold_head != nullptr) {
        jit_fail(j, -22, "out-of-line code never placed");
        return;
    }
    // The list is walked only to name the first node realization refuses.
    if (j->unbound != 0 || j->unplaced != 0) {
        // Reaching the end without a match is fine: an unplaced label that nothing in the list is
        // bound to does not stop realization. A movi may lack a target, but one bound to a label
        // needs that label placed, as the second test checks.
        for (jit_node* n = j->head; n != nullptr; n = n->next) {
            const auto code = static_cast<jit_code>(n->code);
            if (!(n->flags & NODE_BOUND) && kMustBind.of[code]) {
                jit_fail(j, -22, "%s never bound to a target", jit_code_text(code));
                return;
            }
            if ((n->flags & NODE_BOUND) && !(n->flags & NODE_ABS) && !(n->target->flags & NODE_LINKED)) {
                jit_fail(j, -22, "%s bound to a label that was never placed", jit_code_text(code));
                return;
            }
        }
    }
    j->realized = true;
    j->closed = true;
}

// After emission the length is the real code size. Between jit_realize and jit_emit it is the
// reserved total from link_node, which a caller can use to size a buffer for jit_set_code. Before
// realization it is 0.
jit_pointer_t jit_get_code(const jit_state_t* j, jit_word_t* length) {
    if (j == nullptr) return nullptr;
    if (j->emitted) {
        if (length != nullptr) *length = static_cast<jit_word_t>(j->code_size);
        return j->code;
    }
    if (length != nullptr) *length = j->realized ? static_cast<jit_word_t>(j->bound) : 0;
    return j->user_code ? j->code : nullptr;
}

// Chooses the caller's buffer for jit_emit, or the arena again when the pointer is null. It still
// works after jit_realize but is ignored once code is emitted. A length of zero or less is stored
// as capacity 0.
void jit_set_code(jit_state_t* j, jit_pointer_t code, jit_word_t length) {
    if (j == nullptr || j->emitted) return;
    if (code == nullptr) {
        j->user_code = false;
        j->code = nullptr;
        j->code_capacity = 0;
        return;
    }
    j->user_code = true;
    j->code = static_cast<uint8_t*>(code);
    j->code_capacity = length > 0 ? static_cast<size_t>(length) : 0;
}

// Only the flags have an effect; among them JIT_DISABLE_NOTE makes jit_get_note return false.
void jit_set_data(jit_state_t* j, jit_pointer_t data, jit_word_t length, jit_word_t flags) {
    (void)data;
    (void)length;
    if (j != nullptr) j->data_flags = flags;
}

// Realizes the state if needed, finds memory, encodes, and gives back what the code did not use.
// After success it returns the same pointer again; after a failure the error stays, so each
// further call reports it and returns null.
jit_pointer_t jit_emit(jit_state_t* j) {
    if (j == nullptr) return nullptr;
    if (j->emitted) return j->code;
    jit_realize(j);
    if (j->error != 0) {
        jit_report_error("jit: %s", j->error_text);
        return nullptr;
    }
    uint8_t* buffer = nullptr;
    size_t capacity = 0;
    if (j->user_code) {
        buffer = j->code;
        capacity = j->code_capacity;
    } else {
        // The shared arena is bound on first need and counted as used in the same step, under the
        // default arena's lock, so it cannot be destroyed between the lookup and the allocation.
        if (j->arena == nullptr) {
            j->arena = jit_acquire_default_arena();
            if (j->arena == nullptr) {
                jit_fail(j, -12, "no code arena (the mapping failed)");
                jit_report_error("jit: %s", j->error_text);
                return nullptr;
            }
        }
        // The reserved total is allocated first, because the real size is known only after
        // encoding. At least 1 byte is asked for, since jit_arena_alloc refuses 0.
        capacity = j->bound > 0 ? j->bound : 1;
        buffer = static_cast<uint8_t*>(jit_arena_alloc(j->arena, capacity));
        if (buffer == nullptr) {
            jit_arena_info info;
            jit_arena_query(j->arena, &info);
            jit_fail(j, -12, "code arena exhausted: %zu bytes needed, largest free range %zu of %zu",
                     capacity, info.largest_free, info.size);
            jit_report_error("jit: %s", j->error_text);
            return nullptr;
        }
    }
    const size_t size = jit_encode(j, buffer, capacity);
    if (j->error != 0) {
        // A failed encoding returns the whole block now. The state is not marked as emitted, so
        // jit_destroy_state will not free it a second time.
        if (!j->user_code) jit_arena_free(j->arena, buffer, capacity);
        jit_report_error("jit: %s", j->error_text);
        return nullptr;
    }
    if (!j->user_code) {
        // At least 1 here as well: jit_arena_shrink does nothing for a new size of 0. The capacity
        // is then rounded to the arena's granule, so it equals the range that stays allocated.
        const size_t kept = size > 0 ? size : 1;
        jit_arena_shrink(j->arena, buffer, capacity, kept);
        capacity = (kept + JIT_ARENA_GRANULE - 1) / JIT_ARENA_GRANULE * JIT_ARENA_GRANULE;
    }
    j->code = buffer;
    j->code_capacity = capacity;
    j->code_size = size;
    j->emitted = true;
    return buffer;
}

// ---------------------------------------------------------------------------------------------------
// Functions and frames.

jit_node_t* jit_prolog(jit_state_t* j) {
    if (!usable(j)) return &j->sink;
    if (j->function != nullptr) {
        jit_fail(j, -22, "jit_prolog inside a function (missing jit_epilog)");
        return &j->sink;
    }
    jit_node* n = append(j, jit_code_prolog);
    if (n == &j->sink) return n;
    n->x = JIT_SAVE_AREA;
    j->function = n;
    return n;
}

namespace {

bool frame_kind_ok(jit_state* j, const char* what, jit_int32_t size) {
    if (!usable(j) || !check_function(j, jit_code_prolog)) return false;
    jit_node* f = j->function;
    // An earlier jit_frame or jit_tramp shows in the flags, an earlier jit_allocai in x, and an
    // earlier jit_arg in r[1]. Each of them would have laid out frame space that a new size would
    // disturb.
    if ((f->flags & (NODE_FRAME | NODE_TRAMP)) || f->x != JIT_SAVE_AREA || f->r[1] != 0) {
        jit_fail(j, -22, "%s must follow jit_prolog directly, once", what);
        return false;
    }
    if (size < 0 || size > kFrameLimit) {
        jit_fail(j, -22, "%s: size %d out of range", what, size);
        return false;
    }
    return true;
}

} // namespace

// Reserves the given bytes right below the save area, and later jit_allocai calls go below them. A
// size of 20 sets w to 32 and x to JIT_SAVE_AREA + 32.
void jit_frame(jit_state_t* j, jit_int32_t size) {
    if (!frame_kind_ok(j, "jit_frame", size)) return;
    jit_node* f = j->function;
    f->flags |= NODE_FRAME;
    f->w = round16(size);
    f->x = JIT_SAVE_AREA + round16(size);
}

// Unlike jit_frame this leaves x at the save area, so w is a limit and jit_allocai hands out space
// from inside it. The prolog's share, added when the node was linked, is taken out of the size
// total, and its own bound is zeroed to match.
void jit_tramp(jit_state_t* j, jit_int32_t size) {
    if (!frame_kind_ok(j, "jit_tramp", size)) return;
    jit_node* f = j->function;
    f->flags |= NODE_TRAMP;
    f->w = round16(size);
    // A trampoline's prolog encodes nothing.
    j->bound -= f->bound;
    f->bound = 0;
}

jit_int32_t jit_allocai(jit_state_t* j, jit_int32_t size) {
    if (!usable(j) || !check_function(j, jit_code_prolog)) return 0;
    jit_node* f = j->function;
    if (size <= 0 || size > kFrameLimit) {
        jit_fail(j, -22, "jit_allocai: size %d out of range", size);
        return 0;
    }
    // Requests of 16 bytes or more are aligned to 16, smaller ones to 8. From a depth of 40, 12
    // bytes give (40 + 12 + 7) / 8 * 8 = 56 and the result -56; 20 more bytes give (56 + 20 + 15)
    // / 16 * 16 = 80 and the result -80.
    const int32_t align = size >= 16 ? 16 : 8;
    const int32_t top = (f->x + size + align - 1) / align * align;
    // A trampoline's frame size is fixed in advance, so locals must fit in the declared w bytes
    // instead of making the frame deeper.
    if ((f->flags & NODE_TRAMP) && top > JIT_SAVE_AREA + f->w) {
        jit_fail(j, -22, "jit_allocai: %d bytes do not fit the %lld-byte trampoline frame", size,
                 (long long)f->w);
        return 0;
    }
    if (top > kFrameLimit) {
        jit_fail(j, -22, "jit_allocai: frame above %d bytes", kFrameLimit);
        return 0;
    }
    f->x = top;
    // The depth is stored only after every check has passed. A successful result is below zero, so
    // the 0 returned on failure cannot be mistaken for a slot.
    return -top;
}

void jit_epilog(jit_state_t* j) {
    if (!usable(j) || !check_function(j, jit_code_epilog) || !check_not_in_call(j, jit_code_epilog)) return;
    jit_node* n = append(j, jit_code_epilog);
    if (n == &j->sink) return;
    // Prolog and epilog point at each other. A return is added before the epilog exists and can
    // refer only to the prolog; the link stored there leads from it to the epilog.
    n->target = j->function;
    j->function->target = n;
    j->function = nullptr;
}

jit_node_t* jit_arg(jit_state_t* j) {
    if (!usable(j) || !check_function(j, jit_code_arg) || !check_not_in_call(j, jit_code_arg))
        return &j->sink;
    jit_node* f = j->function;
    if (f->flags & NODE_TRAMP) {
        jit_fail(j, -22, "jit_arg in a trampoline (it is jumped to, without arguments)");
        return &j->sink;
    }
    // The count of arguments declared so far gives this one's position. It is raised only once the
    // node exists, so a failure leaves it unchanged.
    const int index = f->r[1];
    if (index >= 64) {
        jit_fail(j, -22, "jit_arg: more than 64 arguments");
        return &j->sink;
    }
    jit_word_t offset = 16 + 8 * static_cast<jit_word_t>(index - 6); // stack arguments above the return
    // The first six arguments arrive in registers, and each gets an 8-byte slot in the frame.
    // Later ones are already on the stack: index 6 is at offset 16 and index 7 at 24.
    if (index < 6) {
        offset = jit_allocai(j, 8);
        if (j->error != 0) return &j->sink;
    }
    jit_node* n = append(j, jit_code_arg);
    if (n == &j->sink) return n;
    f->r[1] = static_cast<uint8_t>(index + 1);
    n->x = index;
    n->w = offset;
    return n;
}

namespace {

// Reads an argument through its jit_arg node: the target leads to the node whose w holds the frame
// offset. The code passed in selects the width and sign of the load.
void getarg(jit_state* j, jit_code code, jit_gpr_t reg, jit_node* arg) {
    if (!usable(j) || !check_function(j, code) || arg == &j->sink) return;
    if (arg == nullptr || arg->code != jit_code_arg) {
        jit_fail(j, -22, "%s of a node that is not an argument", jit_code_text(code));
        return;
    }
    jit_node* n = op_r(j, code, reg);
    if (n != &j->sink) n->target = arg;
}

// Common to the three forms of return. Only retr has a register to check, so the other two are
// appended directly. The target is the prolog, which jit_epilog later connects to the epilog.
void leave(jit_state* j, jit_code code, jit_gpr_t reg, jit_word_t value) {
    if (!usable(j) || !check_function(j, code) || !check_not_in_call(j, code)) return;
    jit_node* n = code == jit_code_retr ? op_r(j, code, reg) : append(j, code);
    if (n == &j->sink) return;
    n->w = value;
    n->target = j->function;
}

jit_node* push(jit_state* j, jit_code code, jit_gpr_t reg, jit_word_t value) {
    if (!usable(j)) return &j->sink;
    if (j->call == nullptr) {
        jit_fail(j, -22, "%s without jit_prepare", jit_code_text(code));
        return &j->sink;
    }
    // A push goes through append and not instr, so this call is also what records a callee-saved
    // register for the prolog. JIT_FP and JIT_SP may be passed as values.
    if (code == jit_code_pushargr && !check_reg(j, code, reg, RC_BASE)) return &j->sink;
    // The fifth and sixth arguments go to r8 and r9: an argument read from them after they are written
    // would see them overwritten. Both are refused from the fifth argument on (jit.h), the fifth's own
    // read included, which nothing has overwritten yet.
    if (code == jit_code_pushargr && (reg == JIT_A4 || reg == JIT_A5) && j->call->x >= 4) {
        jit_fail(j, -22, "%s: register %d is overwritten by the call's fifth or sixth argument", jit_code_text(code),
                 reg);
        return &j->sink;
    }
    jit_node* n = append(j, code);
    if (n == &j->sink) return n;
    n->r[0] = static_cast<uint8_t>(reg);
    n->w = value;
    // The prepare node's x counts the pushes, so each push gets its position from 0 up, and the
    // total is ready when the call is finished.
    n->x = j->call->x++;
    return n;
}

jit_node* finish(jit_state* j, jit_code code, jit_gpr_t reg, jit_pointer_t function) {
    if (!usable(j)) return &j->sink;
    if (j->call == nullptr) {
        jit_fail(j, -22, "%s without jit_prepare", jit_code_text(code));
        return &j->sink;
    }
    if (code == jit_code_finishr && !check_reg(j, code, reg, RC_OPERAND)) return &j->sink;
    // The pushes run before the call: a fifth argument overwrites r8, a sixth r9, and the call would jump to
    // the argument's value.
    if (code == jit_code_finishr && ((reg == JIT_A4 && j->call->x >= 5) || (reg == JIT_A5 && j->call->x >= 6))) {
        jit_fail(j, -22, "%s: register %d is overwritten by the call's fifth or sixth argument", jit_code_text(code),
                 reg);
        return &j->sink;
    }
    jit_node* n = append(j, code);
    if (n == &j->sink) return n;
    // Six arguments go in registers and the rest take 8 bytes each on the stack, rounded so that
    // the stack stays 16-byte aligned at the call. Seven arguments give 8 and then 16; nine give
    // 24 and then 32. Both the prepare node and the call node carry the size.
    const int stack_args = j->call->x > 6 ? j->call->x - 6 : 0;
    j->call->w = round16(8 * stack_args);
    n->w = j->call->w;
    n->r[0] = static_cast<uint8_t>(reg);
    // With a null function the call stays unbound and counted, and the caller must patch the
    // returned node before realization.
    if (code == jit_code_finishi && function != nullptr) {
        n->abs = function;
        bind_node(j, n, n->flags | NODE_BOUND | NODE_ABS);
    }
    // Closes the call, so ordinary instructions are accepted again.
    j->call = nullptr;
    return n;
}

} // namespace

void jit_getarg(jit_state_t* j, jit_gpr_t reg, jit_node_t* arg) {
    getarg(j, jit_code_getarg_l, reg, arg);
}
void jit_getarg_c(jit_state_t* j, jit_gpr_t reg, jit_node_t* arg) {
    getarg(j, jit_code_getarg_c, reg, arg);
}
void jit_getarg_uc(jit_state_t* j, jit_gpr_t reg, jit_node_t* arg) {
    getarg(j, jit_code_getarg_uc, reg, arg);
}
void jit_getarg_s(jit_state_t* j, jit_gpr_t reg, jit_node_t* arg) {
    getarg(j, jit_code_getarg_s, reg, arg);
}
void jit_getarg_us(jit_state_t* j, jit_gpr_t reg, jit_node_t* arg) {
    getarg(j, jit_code_getarg_us, reg, arg);
}
void jit_getarg_i(jit_state_t* j, jit_gpr_t reg, jit_node_t* arg) {
    getarg(j, jit_code_getarg_i, reg, arg);
}
void jit_getarg_ui(jit_state_t* j, jit_gpr_t reg, jit_node_t* arg) {
    getarg(j, jit_code_getarg_ui, reg, arg);
}
void jit_getarg_l(jit_state_t* j, jit_gpr_t reg, jit_node_t* arg) {
    getarg(j, jit_code_getarg_l, reg, arg);
}

void jit_ret(jit_state_t* j) {
    leave(j, jit_code_ret, 0, 0);
}
void jit_retr(jit_state_t* j, jit_gpr_t reg) {
    leave(j, jit_code_retr, reg, 0);
}
void jit_reti(jit_state_t* j, jit_word_t value) {
    leave(j, jit_code_reti, 0, value);
}

void jit_prepare(jit_state_t* j) {
    if (!usable(j) || !check_function(j, jit_code_prepare) || !check_not_in_call(j, jit_code_prepare)) return;
    jit_node* n = append(j, jit_code_prepare);
    if (n != &j->sink) j->call = n;
}

void jit_pushargr(jit_state_t* j, jit_gpr_t reg) {
    push(j, jit_code_pushargr, reg, 0);
}
void jit_pushargi(jit_state_t* j, jit_word_t value) {
    push(j, jit_code_pushargi, 0, value);
}
jit_node_t* jit_finishi(jit_state_t* j, jit_pointer_t function) {
    return finish(j, jit_code_finishi, 0, function);
}
void jit_finishr(jit_state_t* j, jit_gpr_t reg) {
    finish(j, jit_code_finishr, reg, nullptr);
}

// A call without arguments. If jit_prepare is refused, for example because another call is open,
// the state is closed and the second step returns the sink.
jit_node_t* jit_calli(jit_state_t* j, jit_pointer_t function) {
    jit_prepare(j);
    return jit_finishi(j, function);
}

void jit_callr(jit_state_t* j, jit_gpr_t reg) {
    jit_prepare(j);
    jit_finishr(j, reg);
}

// Same node as jit_retval_l. These go through instr, so they are refused until the call has been
// finished.
void jit_retval(jit_state_t* j, jit_gpr_t reg) {
    op_r(j, jit_code_retval_l, reg);
}
void jit_retval_c(jit_state_t* j, jit_gpr_t reg) {
    op_r(j, jit_code_retval_c, reg);
}
void jit_retval_uc(jit_state_t* j, jit_gpr_t reg) {
    op_r(j, jit_code_retval_uc, reg);
}
void jit_retval_s(jit_state_t* j, jit_gpr_t reg) {
    op_r(j, jit_code_retval_s, reg);
}
void jit_retval_us(jit_state_t* j, jit_gpr_t reg) {
    op_r(j, jit_code_retval_us, reg);
}
void jit_retval_i(jit_state_t* j, jit_gpr_t reg) {
    op_r(j, jit_code_retval_i, reg);
}
void jit_retval_ui(jit_state_t* j, jit_gpr_t reg) {
    op_r(j, jit_code_retval_ui, reg);
}
void jit_retval_l(jit_state_t* j, jit_gpr_t reg) {
    op_r(j, jit_code_retval_l, reg);
}

// ---------------------------------------------------------------------------------------------------
// Instructions.

jit_node_t* jit_movr(jit_state_t* j, jit_gpr_t r0, jit_gpr_t r1) {
    // The source may be JIT_FP or JIT_SP, which is how a frame address gets into an operand
    // register; the destination may not.
    return op_rr(j, jit_code_movr, r0, r1, RC_BASE);
}
jit_node_t* jit_movi(jit_state_t* j, jit_gpr_t r0, jit_word_t value) {
    // There is one register only, passed twice to fit op_rri. The node can be patched later to
    // hold a label's address; left alone, it loads the value.
    return op_rri(j, jit_code_movi, r0, r0, value);
}
jit_node_t* jit_addi(jit_state_t* j, jit_gpr_t r0, jit_gpr_t r1, jit_word_t i0) {
    return op_rri(j, jit_code_addi, r0, r1, i0, RC_BASE);
}

// These macros build a function and its jit_code from one name, so each name listed below must
// also exist in the code table. This form and the next two accept operand registers only.
#define JIT_DEFINE_RRR(name)                                                                                 \
    jit_node_t* jit_##name(jit_state_t* j, jit_gpr_t r0, jit_gpr_t r1, jit_gpr_t r2) {                       \
        return op_rrr(j, jit_code_##name, r0, r1, r2);                                                       \
    }
#define JIT_DEFINE_RRI(name)                                                                                 \
    jit_node_t* jit_##name(jit_state_t* j, jit_gpr_t r0, jit_gpr_t r1, jit_word_t i0) {                      \
        return op_rri(j, jit_code_##name, r0, r1, i0);                                                       \
    }
#define JIT_DEFINE_RR(name)                                                                                  \
    jit_node_t* jit_##name(jit_state_t* j, jit_gpr_t r0, jit_gpr_t r1) {                                     \
        return op_rr(j, jit_code_##name, r0, r1);                                                            \
    }
// One name gives two functions, ending in r and i. The first passes the address of r3 and the
// second a null pointer, which is how op_pair tells them apart.
#define JIT_DEFINE_PAIR(name)                                                                                \
    jit_node_t* jit_##name##r(jit_state_t* j, jit_gpr_t a, jit_gpr_t b, jit_gpr_t r2, jit_gpr_t r3) {        \
        return op_pair(j, jit_code_##name##r, a, b, r2, &r3, 0);                                             \
    }                                                                                                        \
    jit_node_t* jit_##name##i(jit_state_t* j, jit_gpr_t a, jit_gpr_t b, jit_gpr_t r2, jit_word_t i0) {       \
        return op_pair(j, jit_code_##name##i, a, b, r2, nullptr, i0);                                        \
    }
// A separate macro because the unsigned codes have _u after the r or i, where the macro above
// cannot put it.
#define JIT_DEFINE_PAIR_U(name)                                                                              \
    jit_node_t* jit_##name##r_u(jit_state_t* j, jit_gpr_t a, jit_gpr_t b, jit_gpr_t r2, jit_gpr_t r3) {      \
        return op_pair(j, jit_code_##name##r_u, a, b, r2, &r3, 0);                                           \
    }                                                                                                        \
    jit_node_t* jit_##name##i_u(jit_state_t* j, jit_gpr_t a, jit_gpr_t b, jit_gpr_t r2, jit_word_t i0) {     \
        return op_pair(j, jit_code_##name##i_u, a, b, r2, nullptr, i0);                                      \
    }

JIT_DEFINE_RRR(movzr)
JIT_DEFINE_RRR(movnr)
JIT_DEFINE_RRR(addr)
JIT_DEFINE_RRR(subr)
JIT_DEFINE_RRI(subi)
JIT_DEFINE_RRR(rsbr)
JIT_DEFINE_RRI(rsbi)
JIT_DEFINE_RRR(mulr)
JIT_DEFINE_RRI(muli)
JIT_DEFINE_RR(negr)
JIT_DEFINE_PAIR(qmul)
JIT_DEFINE_PAIR_U(qmul)
JIT_DEFINE_RRR(divr)
JIT_DEFINE_RRI(divi)
JIT_DEFINE_RRR(divr_u)
JIT_DEFINE_RRI(divi_u)
JIT_DEFINE_RRR(remr)
JIT_DEFINE_RRI(remi)
JIT_DEFINE_RRR(remr_u)
JIT_DEFINE_RRI(remi_u)
JIT_DEFINE_PAIR(qdiv)
JIT_DEFINE_PAIR_U(qdiv)
JIT_DEFINE_RRR(andr)
JIT_DEFINE_RRI(andi)
JIT_DEFINE_RRR(orr)
JIT_DEFINE_RRI(ori)
JIT_DEFINE_RRR(xorr)
JIT_DEFINE_RRI(xori)
JIT_DEFINE_RR(comr)
JIT_DEFINE_RRR(lshr)
JIT_DEFINE_RRI(lshi)
JIT_DEFINE_RRR(rshr)
JIT_DEFINE_RRI(rshi)
JIT_DEFINE_RRR(rshr_u)
JIT_DEFINE_RRI(rshi_u)
JIT_DEFINE_RR(clzr)
JIT_DEFINE_RR(clor)
JIT_DEFINE_RRR(ltr)
JIT_DEFINE_RRI(lti)
JIT_DEFINE_RRR(ltr_u)
JIT_DEFINE_RRI(lti_u)
JIT_DEFINE_RRR(ler)
JIT_DEFINE_RRI(lei)
JIT_DEFINE_RRR(ler_u)
JIT_DEFINE_RRI(lei_u)
JIT_DEFINE_RRR(eqr)
JIT_DEFINE_RRI(eqi)
JIT_DEFINE_RRR(ger)
JIT_DEFINE_RRI(gei)
JIT_DEFINE_RRR(ger_u)
JIT_DEFINE_RRI(gei_u)
JIT_DEFINE_RRR(gtr)
JIT_DEFINE_RRI(gti)
JIT_DEFINE_RRR(gtr_u)
JIT_DEFINE_RRI(gti_u)
JIT_DEFINE_RRR(ner)
JIT_DEFINE_RRI(nei)
JIT_DEFINE_RR(extr_c)
JIT_DEFINE_RR(extr_uc)
JIT_DEFINE_RR(extr_s)
JIT_DEFINE_RR(extr_us)
JIT_DEFINE_RR(extr_i)
JIT_DEFINE_RR(extr_ui)

// Loads: ldr r0 = [r1]; ldi r0 = [i0]; ldxr r0 = [r1 + r2]; ldxi r0 = [r1 + i0].
#define JIT_DEFINE_LOADS(w)                                                                                  \
    jit_node_t* jit_ldr_##w(jit_state_t* j, jit_gpr_t r0, jit_gpr_t r1) {                                    \
        return op_rr(j, jit_code_ldr_##w, r0, r1, RC_BASE);                                                  \
    }                                                                                                        \
    jit_node_t* jit_ldi_##w(jit_state_t* j, jit_gpr_t r0, jit_pointer_t i0) {                                \
        return op_rri(j, jit_code_ldi_##w, r0, r0, reinterpret_cast<jit_word_t>(i0));                        \
    }                                                                                                        \
    jit_node_t* jit_ldxr_##w(jit_state_t* j, jit_gpr_t r0, jit_gpr_t r1, jit_gpr_t r2) {                     \
        return op_rrr(j, jit_code_ldxr_##w, r0, r1, r2, RC_BASE);                                            \
    }                                                                                                        \
    jit_node_t* jit_ldxi_##w(jit_state_t* j, jit_gpr_t r0, jit_gpr_t r1, jit_word_t i0) {                    \
        return op_rri(j, jit_code_ldxi_##w, r0, r1, i0, RC_BASE);                                            \
    }
JIT_DEFINE_LOADS(c)
JIT_DEFINE_LOADS(uc)
JIT_DEFINE_LOADS(s)
JIT_DEFINE_LOADS(us)
JIT_DEFINE_LOADS(i)
JIT_DEFINE_LOADS(ui)
JIT_DEFINE_LOADS(l)

jit_node_t* jit_ldr(jit_state_t* j, jit_gpr_t r0, jit_gpr_t r1) {
    // The forms without a suffix, for loads here and stores below, are the full-word _l ones.
    return jit_ldr_l(j, r0, r1);
}
jit_node_t* jit_ldi(jit_state_t* j, jit_gpr_t r0, jit_pointer_t i0) {
    return jit_ldi_l(j, r0, i0);
}
jit_node_t* jit_ldxr(jit_state_t* j, jit_gpr_t r0, jit_gpr_t r1, jit_gpr_t r2) {
    return jit_ldxr_l(j, r0, r1, r2);
}
jit_node_t* jit_ldxi(jit_state_t* j, jit_gpr_t r0, jit_gpr_t r1, jit_word_t i0) {
    return jit_ldxi_l(j, r0, r1, i0);
}

// Stores: str [r0] = r1; sti [i0] = r0; stxr [r0 + r1] = r2; stxi [r0 + i0] = r1. The base register
// may be JIT_FP or JIT_SP; the index and the value are operand registers.
#define JIT_DEFINE_STORES(w)                                                                                 \
    jit_node_t* jit_str_##w(jit_state_t* j, jit_gpr_t r0, jit_gpr_t r1) {                                    \
        const jit_gpr_t regs[] = {r0, r1};                                                                   \
        const RegClass classes[] = {RC_BASE, RC_OPERAND};                                                    \
        return instr(j, jit_code_str_##w, 2, regs, classes, 0);                                              \
    }                                                                                                        \
    jit_node_t* jit_sti_##w(jit_state_t* j, jit_pointer_t i0, jit_gpr_t r0) {                                \
        return op_rri(j, jit_code_sti_##w, r0, r0, reinterpret_cast<jit_word_t>(i0));                        \
    }                                                                                                        \
    jit_node_t* jit_stxr_##w(jit_state_t* j, jit_gpr_t r0, jit_gpr_t r1, jit_gpr_t r2) {                     \
        const jit_gpr_t regs[] = {r0, r1, r2};                                                               \
        const RegClass classes[] = {RC_BASE, RC_OPERAND, RC_OPERAND};                                        \
        return instr(j, jit_code_stxr_##w, 3, regs, classes, 0);                                             \
    }                                                                                                        \
    jit_node_t* jit_stxi_##w(jit_state_t* j, jit_word_t i0, jit_gpr_t r0, jit_gpr_t r1) {                    \
        const jit_gpr_t regs[] = {r0, r1};                                                                   \
        const RegClass classes[] = {RC_BASE, RC_OPERAND};                                                    \
        return instr(j, jit_code_stxi_##w, 2, regs, classes, i0);                                            \
    }
// Four widths are enough, against seven for loads: a store writes the low bytes as they are, so
// signed and unsigned would not differ.
JIT_DEFINE_STORES(c)
JIT_DEFINE_STORES(s)
JIT_DEFINE_STORES(i)
JIT_DEFINE_STORES(l)

jit_node_t* jit_str(jit_state_t* j, jit_gpr_t r0, jit_gpr_t r1) {
    return jit_str_l(j, r0, r1);
}
jit_node_t* jit_sti(jit_state_t* j, jit_pointer_t i0, jit_gpr_t r0) {
    return jit_sti_l(j, i0, r0);
}
jit_node_t* jit_stxr(jit_state_t* j, jit_gpr_t r0, jit_gpr_t r1, jit_gpr_t r2) {
    return jit_stxr_l(j, r0, r1, r2);
}
jit_node_t* jit_stxi(jit_state_t* j, jit_word_t i0, jit_gpr_t r0, jit_gpr_t r1) {
    return jit_stxi_l(j, i0, r0, r1);
}

jit_node_t* jit_addmi_l(jit_state_t* j, jit_word_t i0, jit_gpr_t r0, jit_word_t i1) {
    // The added value goes into x, a 32-bit field, because w already holds i0. A wider value is
    // refused here, since the cast below would silently cut it.
    if (usable(j) && (i1 < INT32_MIN || i1 > INT32_MAX)) {
        jit_fail(j, -22, "addmi_l: the added value %lld does not fit 32 bits", static_cast<long long>(i1));
        return &j->sink;
    }
    const jit_gpr_t regs[] = {r0};
    const RegClass classes[] = {RC_BASE};
    jit_node* n = instr(j, jit_code_addmi_l, 1, regs, classes, i0);
    if (n != &j->sink) n->x = static_cast<int32_t>(i1);
    return n;
}

// For the unaligned loads and stores the size in bytes travels in w as the immediate. In jit_unstr
// the address is the first register, so the register classes are the other way round.
jit_node_t* jit_unldr(jit_state_t* j, jit_gpr_t r0, jit_gpr_t r1, jit_word_t size) {
    if (!unaligned_size_ok(j, jit_code_unldr, size)) return &j->sink;
    return op_rri(j, jit_code_unldr, r0, r1, size, RC_BASE);
}

jit_node_t* jit_unldr_u(jit_state_t* j, jit_gpr_t r0, jit_gpr_t r1, jit_word_t size) {
    if (!unaligned_size_ok(j, jit_code_unldr_u, size)) return &j->sink;
    return op_rri(j, jit_code_unldr_u, r0, r1, size, RC_BASE);
}

jit_node_t* jit_unstr(jit_state_t* j, jit_gpr_t r0, jit_gpr_t r1, jit_word_t size) {
    if (!unaligned_size_ok(j, jit_code_unstr, size)) return &j->sink;
    const jit_gpr_t regs[] = {r0, r1};
    const RegClass classes[] = {RC_BASE, RC_OPERAND};
    return instr(j, jit_code_unstr, 2, regs, classes, size);
}

// Branches.
#define JIT_DEFINE_BRANCH(name)                                                                              \
    jit_node_t* jit_##name(jit_state_t* j, jit_gpr_t r0, jit_gpr_t r1) {                                     \
        const jit_gpr_t regs[] = {r0, r1};                                                                   \
        const RegClass classes[] = {RC_OPERAND, RC_OPERAND};                                                 \
        return instr(j, jit_code_##name, 2, regs, classes, 0);                                               \
    }
// The constant is kept in w, and the target is not an argument: the returned node must be given
// one with jit_patch, jit_patch_at or jit_patch_abs, or jit_realize refuses the state.
#define JIT_DEFINE_BRANCH_I(name)                                                                            \
    jit_node_t* jit_##name(jit_state_t* j, jit_gpr_t r0, jit_word_t i0) {                                    \
        const jit_gpr_t regs[] = {r0};                                                                       \
        const RegClass classes[] = {RC_OPERAND};                                                             \
        return instr(j, jit_code_##name, 1, regs, classes, i0);                                              \
    }
JIT_DEFINE_BRANCH(beqr)
JIT_DEFINE_BRANCH_I(beqi)
JIT_DEFINE_BRANCH(bner)
JIT_DEFINE_BRANCH_I(bnei)
JIT_DEFINE_BRANCH(bltr)
JIT_DEFINE_BRANCH_I(blti)
JIT_DEFINE_BRANCH(bltr_u)
JIT_DEFINE_BRANCH_I(blti_u)
JIT_DEFINE_BRANCH(bler)
JIT_DEFINE_BRANCH_I(blei)
JIT_DEFINE_BRANCH(bler_u)
JIT_DEFINE_BRANCH_I(blei_u)
JIT_DEFINE_BRANCH(bgtr)
JIT_DEFINE_BRANCH_I(bgti)
JIT_DEFINE_BRANCH(bgtr_u)
JIT_DEFINE_BRANCH_I(bgti_u)
JIT_DEFINE_BRANCH(bger)
JIT_DEFINE_BRANCH_I(bgei)
JIT_DEFINE_BRANCH(bger_u)
JIT_DEFINE_BRANCH_I(bgei_u)
JIT_DEFINE_BRANCH(bmsr)
JIT_DEFINE_BRANCH_I(bmsi)
JIT_DEFINE_BRANCH(bmcr)
JIT_DEFINE_BRANCH_I(bmci)
JIT_DEFINE_BRANCH(beqr_i)
JIT_DEFINE_BRANCH_I(beqi_i)
JIT_DEFINE_BRANCH(bner_i)
JIT_DEFINE_BRANCH_I(bnei_i)

namespace {
// A branch on a word in memory addresses it as base + a 32-bit displacement.
bool displacement_fits(jit_state_t* j, jit_code code, jit_word_t i0) {
    // A closed state also gives true here: usable() has dealt with the error, and instr will
    // return the sink. Both ends of the 32-bit range are accepted.
    if (!usable(j) || (i0 >= INT32_MIN && i0 <= INT32_MAX)) return true;
    jit_fail(j, -22, "%s: the displacement %lld does not fit 32 bits", jit_code_text(code),
             static_cast<long long>(i0));
    return false;
}

// Compares a word in memory with a constant, so the node needs two numbers: the displacement goes
// into w and the constant into x.
jit_node_t* memory_branch(jit_state_t* j, jit_code code, jit_word_t i0, jit_gpr_t r0, int32_t i1) {
    if (!displacement_fits(j, code, i0)) return &j->sink;
    const jit_gpr_t regs[] = {r0};
    const RegClass classes[] = {RC_BASE};
    jit_node* n = instr(j, code, 1, regs, classes, i0);
    if (n != &j->sink) n->x = i1;
    return n;
}
} // namespace

jit_node_t* jit_bnemi_i(jit_state_t* j, jit_word_t i0, jit_gpr_t r0, int32_t i1) {
    return memory_branch(j, jit_code_bnemi_i, i0, r0, i1);
}
jit_node_t* jit_blemi_i(jit_state_t* j, jit_word_t i0, jit_gpr_t r0, int32_t i1) {
    return memory_branch(j, jit_code_blemi_i, i0, r0, i1);
}

namespace {
// Compares memory with a register. Only r0, the address, may be JIT_FP or JIT_SP.
jit_node_t* register_memory_branch(jit_state_t* j, jit_code code, jit_word_t i0, jit_gpr_t r0, jit_gpr_t r1) {
    if (!displacement_fits(j, code, i0)) return &j->sink;
    const jit_gpr_t regs[] = {r0, r1};
    const RegClass classes[] = {RC_BASE, RC_OPERAND};
    return instr(j, code, 2, regs, classes, i0);
}
} // namespace

jit_node_t* jit_bnerm_i(jit_state_t* j, jit_word_t i0, jit_gpr_t r0, jit_gpr_t r1) {
    return register_memory_branch(j, jit_code_bnerm_i, i0, r0, r1);
}
jit_node_t* jit_bnerm_l(jit_state_t* j, jit_word_t i0, jit_gpr_t r0, jit_gpr_t r1) {
    return register_memory_branch(j, jit_code_bnerm_l, i0, r0, r1);
}

// Patchable like the branches above, and named separately in patchable_code, so it too needs a
// target before realization.
jit_node_t* jit_bbsr(jit_state_t* j, jit_gpr_t r0, jit_gpr_t r1) {
    const jit_gpr_t regs[] = {r0, r1};
    const RegClass classes[] = {RC_OPERAND, RC_OPERAND};
    return instr(j, jit_code_bbsr, 2, regs, classes, 0);
}

jit_node_t* jit_bclrr(jit_state_t* j, jit_gpr_t r0, jit_gpr_t r1) {
    const jit_gpr_t regs[] = {r0, r1};
    const RegClass classes[] = {RC_OPERAND, RC_OPERAND};
    return instr(j, jit_code_bclrr, 2, regs, classes, 0);
}

jit_node_t* jit_bsetr(jit_state_t* j, jit_gpr_t r0, jit_gpr_t r1) {
    const jit_gpr_t regs[] = {r0, r1};
    const RegClass classes[] = {RC_OPERAND, RC_OPERAND};
    return instr(j, jit_code_bsetr, 2, regs, classes, 0);
}

jit_node_t* jit_jmpi(jit_state_t* j) {
    // With a count of 0 the null arrays are never read. The jump has no target yet and is counted
    // as unbound until it is patched.
    return instr(j, jit_code_jmpi, 0, nullptr, nullptr, 0);
}
jit_node_t* jit_jmpr(jit_state_t* j, jit_gpr_t r0) {
    // The destination comes from a register at run time, so there is nothing to patch.
    return op_r(j, jit_code_jmpr, r0);
}
void jit_ret_near(jit_state_t* j) {
    // This and jit_drop_near carry no operands and return no node. They need no open function, but
    // both are refused while a call is being prepared.
    instr(j, jit_code_ret_near, 0, nullptr, nullptr, 0);
}
void jit_drop_near(jit_state_t* j) {
    instr(j, jit_code_drop_near, 0, nullptr, nullptr, 0);
}
