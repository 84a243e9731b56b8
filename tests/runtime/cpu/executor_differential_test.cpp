// The executor's inline memory paths against its callback paths: seeded random guest programs (loads and
// stores into RAM through several views, the scratchpad and the program's own translated code, loops that go
// through several blocks, calls) run once with translated code reaching RAM and the scratchpad inline and
// block entries marked repeatable, and once with every access through the callbacks (but the loads from an
// address the optimiser knows, inline in both runs) and the block-boundary hook seeing every block entry.
// Registers, RAM, the scratchpad, the owner ledger, the invalidation counts, the block counts and the cycle
// counts must agree. ZENTRIX_EXECUTOR_DIFF_SEEDS sets how many seeds run (4 by default).
#include "executor_fixture.h"

#include "cpu/recomp_executor_impl.h"
#include "log_capture.h"
#include "psx/core/core.h"
#include "psx/debug/store_watch.h"
#include "psx/game/game.h"
#include "tallow/log.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace zentrix::test {
namespace {

using namespace mips;

constexpr std::uint32_t kMain = 0x80010000;
constexpr std::uint32_t kLeaf = 0x80011040;
constexpr std::uint32_t kPatched = kLeaf + 8; // the leaf's `addiu v1, v1, k`, rewritten by the loop
constexpr std::uint32_t kCopier = 0x80012080;
constexpr std::uint32_t kLooper = 0x80012800;
constexpr std::uint32_t kCopierLeaf = kCopier + 0x80;
constexpr std::uint32_t kParkingPc = 0x8003FF00;
constexpr std::uint32_t kData = 0x80100000;

// Registers the random instructions read and write; the bases, the counter and ra stay out of reach.
constexpr std::uint32_t kWork[] = {v0, v1, a0, a1, a2, a3, t0, t1, t2, t3, t4, t5, t6, t7};
// Bases: RAM through KSEG0, the scratchpad, RAM through KSEG1 and through its first mirror.
constexpr std::uint32_t kBases[] = {s0, s1, s2, s3};

struct Program {
    std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> pieces;
    // An SPU DMA's completion delivers kernel event 0, whose host routine notes t2 (Outcome::events).
    bool spuEvent = false;
    std::vector<std::uint8_t> data = std::vector<std::uint8_t>(0x400);
    std::vector<std::uint8_t> scratch = std::vector<std::uint8_t>(0x400);
    std::uint32_t work[std::size(kWork)] = {};
};

std::uint32_t randomAccess(std::mt19937& rng, bool store) {
    const std::uint32_t rt = kWork[rng() % std::size(kWork)];
    const std::uint32_t base = kBases[rng() % std::size(kBases)];
    const std::uint32_t kind = rng() % (store ? 3 : 5);
    const std::uint32_t width = kind == 0 ? 4 : kind == 1 || kind == 3 ? 2 : 1;
    // Half the accesses share the first 16 bytes, so that the loop's blocks, the leaf and the looper write
    // the same words and their owners change hands; the copier's words lie past them, where the other half
    // reach.
    const std::uint32_t span = rng() % 2 != 0 ? 0x10 : 0x400;
    const auto offset = static_cast<std::int32_t>((rng() % span) & ~(width - 1));
    if (store) return kind == 0 ? sw(rt, offset, base) : kind == 1 ? sh(rt, offset, base) : sb(rt, offset, base);
    switch (kind) {
    case 0:
        return lw(rt, offset, base);
    case 1:
        return lh(rt, offset, base);
    case 2:
        return lb(rt, offset, base);
    case 3:
        return lhu(rt, offset, base);
    default:
        return lbu(rt, offset, base);
    }
}

std::uint32_t randomAlu(std::mt19937& rng) {
    const std::uint32_t d = kWork[rng() % std::size(kWork)];
    const std::uint32_t a = kWork[rng() % std::size(kWork)];
    const std::uint32_t b = kWork[rng() % std::size(kWork)];
    switch (rng() % 7) {
    case 0:
        return addu(d, a, b);
    case 1:
        return subu(d, a, b);
    case 2:
        return xor_(d, a, b);
    case 3:
        return or_(d, a, b);
    case 4:
        return sll(d, a, rng() % 32);
    case 5:
        return srl(d, a, rng() % 32);
    default:
        return addiu(d, a, static_cast<std::int32_t>(rng() % 0x10000) - 0x8000);
    }
}

// A value moved into the GTE, a square or a perspective transform, and a result moved out, between block
// entries: the command calls into the host, and so does the move out while places are tracked unless
// translated code carries the screen word itself; no such call may change what the hook answers. After a
// transform the screen word moved out carries its place, and half the time a screen register is also stored
// (among the words the other accesses share), which notes one.
std::vector<std::uint32_t> randomGteWork(std::mt19937& rng) {
    const std::uint32_t in = kWork[rng() % std::size(kWork)];
    const std::uint32_t out = kWork[rng() % std::size(kWork)];
    const bool square = rng() % 2 != 0;
    std::vector<std::uint32_t> work = {mtc2(in, square ? 9 + rng() % 3 : rng() % 2), nop(), nop(),
                                       cop2(square ? 0x28 : 0x180001), nop(), nop(),
                                       mfc2(out, square ? 25 + rng() % 3 : 12 + rng() % 3), nop()};
    if (rng() % 2 != 0)
        work.push_back(swc2(12 + rng() % 4, static_cast<std::int32_t>(4 * (rng() % 4)), kBases[rng() % std::size(kBases)]));
    return work;
}

// Random instructions: ALU, loads, stores, and now and then the rewrite of the leaf's patched word; with
// gte, some of the ALU instructions are GTE work instead; with ownBase, some loads first copy their base into
// the register they load, which is then their base too.
std::vector<std::uint32_t> randomBody(std::mt19937& rng, std::uint32_t count, bool patches, bool gte = false,
                                      bool ownBase = false) {
    std::vector<std::uint32_t> body;
    while (body.size() < count) {
        const std::uint32_t pick = rng() % 10;
        if (gte && pick == 3) {
            const std::vector<std::uint32_t> work = randomGteWork(rng);
            body.insert(body.end(), work.begin(), work.end());
        } else if (ownBase && pick == 4) {
            const std::uint32_t load = randomAccess(rng, false);
            const std::uint32_t rt = (load >> 16) & 31, base = (load >> 21) & 31;
            body.insert(body.end(), {or_(rt, base, zero), (load & ~(31u << 21)) | (rt << 21)});
        } else if (pick < 4) {
            body.push_back(randomAlu(rng));
        } else if (pick < 7) {
            body.push_back(randomAccess(rng, false));
        } else if (pick < 9 || !patches) {
            body.push_back(randomAccess(rng, true));
        } else {
            // addiu v1, v1, (t9 & 0x7F) written over the leaf's word, which is translated by then.
            body.insert(body.end(), {andi(a0, t9, 0x7F), lui(a1, 0x2463), or_(a1, a1, a0), sw(a1, 0, s4)});
        }
    }
    return body;
}

Program randomProgram(std::uint32_t seed, bool gte = false, bool ownBase = false) {
    std::mt19937 rng(seed);
    Program p;
    for (std::uint8_t& b : p.data)
        b = static_cast<std::uint8_t>(rng());
    for (std::uint8_t& b : p.scratch)
        b = static_cast<std::uint8_t>(rng());
    for (std::uint32_t& w : p.work)
        w = rng();

    const std::uint32_t passes = 40 + rng() % 40;
    std::vector<std::uint32_t> main = {
        lui(s0, 0x8010), lui(s1, 0x1F80), lui(s2, 0xA010), lui(s3, 0x0030),
        lui(s4, kPatched >> 16), ori(s4, s4, kPatched & 0xFFFF), addiu(t9, zero, static_cast<std::int32_t>(passes)),
        sw(ra, 0, sp), nop()};
    const auto loopHead = static_cast<std::int32_t>(main.size());
    for (std::uint32_t w : randomBody(rng, 12 + rng() % 20, true, gte, ownBase))
        main.push_back(w);
    main.insert(main.end(), {sw(v1, 0, s0), jal(kLeaf), nop()});
    for (std::uint32_t w : randomBody(rng, 4 + rng() % 8, true, gte, ownBase))
        main.push_back(w);
    main.insert(main.end(), {jal(kCopier), nop(), jal(kLooper), nop()});
    main.push_back(addiu(t9, t9, -1));
    main.push_back(bne(t9, zero, loopHead - static_cast<std::int32_t>(main.size()) - 1));
    main.push_back(nop());
    main.insert(main.end(), {lw(ra, 0, sp), nop(), jr(ra), nop()});
    p.pieces.emplace_back(kMain, main);

    // On passes with an even count the leaf writes the word the loop wrote just before the call: the last
    // pass leaves it to the loop, although the leaf was the last to write it the first time.
    std::vector<std::uint32_t> leaf = {addu(v0, v0, v1), nop(), addiu(v1, v1, 1), andi(a0, t9, 1),
                                       bne(a0, zero, 2), nop(), sw(v0, 0, s2)};
    for (std::uint32_t w : randomBody(rng, 3 + rng() % 6, false, gte, ownBase))
        leaf.push_back(w);
    leaf.insert(leaf.end(), {jr(ra), nop()});
    p.pieces.emplace_back(kLeaf, leaf);

    // A loop copying words from the RAM data to the scratchpad through a pointer. Its passes go through two
    // or three blocks that store into RAM and a call of a leaf, so their entries repeat without the hook
    // (the call and the return by replaying the latch's words), and each must book its stores to itself;
    // every fourth pass an unaligned store goes through the callbacks from a block entered that way.
    const std::uint32_t copierC = kCopier + 4 * 11;
    const std::vector<std::uint32_t> copier = {
        addiu(a2, zero, 16), or_(a3, s0, zero), or_(t8, s1, zero), or_(t7, ra, zero),
        lw(t0, 0, a3), sw(a2, 0x40, a3), andi(t1, a2, 1), beq(t1, zero, 3), addiu(a3, a3, 4), j(copierC),
        sw(t0, 0x80, a3),
        sw(t0, 0x200, t8), andi(t1, a2, 3), bne(t1, zero, 2), sw(t0, 0xC0, a3), swl(t0, 0x101, a3),
        jal(kCopierLeaf), addiu(a2, a2, -1), bne(a2, zero, -15), addiu(t8, t8, 4), jr(t7), nop()};
    p.pieces.emplace_back(kCopierLeaf, std::vector<std::uint32_t>{jr(ra), addu(t5, t5, a2)});
    p.pieces.emplace_back(kCopier, copier);

    // A loop of one block: its first pass runs in the function's block, the others in a block of its own
    // that goes back to its first instruction, so that each back edge is a block entry made inside the block.
    std::vector<std::uint32_t> looper = {addiu(s5, zero, static_cast<std::int32_t>(2 + rng() % 6))};
    for (std::uint32_t w : randomBody(rng, 3 + rng() % 10, false, gte, ownBase))
        looper.push_back(w);
    looper.push_back(addiu(s5, s5, -1));
    looper.push_back(bne(s5, zero, 1 - static_cast<std::int32_t>(looper.size()) - 1));
    looper.insert(looper.end(), {nop(), jr(ra), nop()});
    p.pieces.emplace_back(kLooper, looper);
    return p;
}

struct Outcome {
    psx::cpu::ExecutionResult result;
    std::uint32_t regs[32] = {};
    std::uint32_t hi = 0, lo = 0;
    std::vector<std::uint8_t> ram, scratch;
    std::vector<std::uint32_t> owners;
    std::vector<std::string> writers;
    psx::cpu::ExecutorCounters counters;
    std::uint64_t ticks = 0;
    recomp_execution_stats stats{};
    std::size_t rollbackEntries = 0;
    std::vector<std::uint8_t> ramRolledBack, scratchRolledBack;
    // The writer latch word for word (depth, current block, the remembered call word, the whole ring) and the
    // watchdog's last block: what a block entry leaves, with or without the hook.
    std::vector<std::uint64_t> latch;
    std::uint32_t lastBlockPc = 0;
    // What a test's host routine saw (see Prepare).
    std::vector<std::uint32_t> seen;
    std::vector<std::uint32_t> events; // t2 at each delivery of the SPU DMA's event
    std::vector<std::uint8_t> places;  // see placesBytes
    std::vector<std::uint32_t> noted;  // the guest addresses whose word holds the place noted for it
    std::vector<std::uint8_t> placesRolledBack;
};

// Sets up a test's machine further before the run; may record into the outcome.
using Prepare = std::function<void(GuestMachine&, Outcome&)>;

std::vector<std::uint64_t> latchWords(const psx::cpu::GuestWriterLatch& latch) {
    std::vector<std::uint64_t> words = {latch.depth(), latch.currentBlock(), latch.lastReturnAddress(),
                                        latch.lastCallWord()};
    for (std::uint32_t i = 0; i < psx::cpu::GuestWriterLatch::kEntries; ++i)
        words.insert(words.end(), {latch.entry(i).entry, latch.entry(i).returnAddress});
    const std::uint32_t* key = latch.key();
    words.insert(words.end(), key, key + psx::cpu::GuestWriterLatch::kKeyWords);
    return words;
}

// A placed word: its slot, its guest address (RAM's words first, then the scratchpad's), the word it holds
// now, and the place noted for it while it still holds the noted value.
struct PlacedWord {
    std::uint32_t slot;
    std::uint32_t address;
    std::uint32_t word;
    std::optional<psx::cpu::NotedPlace> place;
};

// Every placed slot's word, in slot order.
std::vector<PlacedWord> placedWords(Core& core) {
    using psx::cpu::VertexPlaces;
    const VertexPlaces& places = core.vertexPlaces;
    std::vector<PlacedWord> placed;
    for (std::uint32_t slot = 0; slot < VertexPlaces::kSlotCount; ++slot) {
        if (!places.placed(slot)) continue;
        const std::uint32_t address =
            slot < VertexPlaces::kRamSlots ? slot * 4 : kScratchBase + (slot - VertexPlaces::kRamSlots) * 4;
        std::uint32_t word = 0;
        std::memcpy(&word, core.host_ptr({address, 4}), 4);
        placed.push_back({slot, address, word, places.at(address, word)});
    }
    return placed;
}

// The vertex places byte for byte: every placed slot with its word and the place noted for it (when the word
// still holds the noted value), both register masks with every carried place, and the open face.
std::vector<std::uint8_t> placesBytes(Core& core) {
    using psx::cpu::VertexPlaces;
    const VertexPlaces& places = core.vertexPlaces;
    std::vector<std::uint8_t> bytes;
    const auto put = [&bytes](const void* p, std::size_t n) {
        const auto* b = static_cast<const std::uint8_t*>(p);
        bytes.insert(bytes.end(), b, b + n);
    };
    for (const PlacedWord& p : placedWords(core)) {
        const std::uint8_t noted = p.place ? 1 : 0;
        put(&p.slot, 4);
        put(&p.word, 4);
        put(&noted, 1);
        if (p.place) put(&*p.place, sizeof *p.place);
    }
    const std::uint32_t masks[2] = {places.carriedMask(), places.loadedMask()};
    put(masks, sizeof masks);
    for (std::uint32_t reg = 0; reg < 32; ++reg)
        if (places.carries(reg)) put(&places.carried(reg), sizeof(VertexPlaces::Stored));
    put(&places.openFace(), sizeof(VertexPlaces::OpenFace));
    return bytes;
}

// The addresses (physical) of the placed words that still hold the word their place was noted for.
std::vector<std::uint32_t> notedAddresses(Core& core) {
    std::vector<std::uint32_t> noted;
    for (const PlacedWord& p : placedWords(core))
        if (p.place) noted.push_back(p.address);
    return noted;
}

// Runs the program on a fresh machine; inline false compiles every RAM and scratchpad access through the
// callbacks (but the loads from an address the optimiser knows, which read memory inline either way) and has
// the block-boundary hook see every block entry (no entry is marked repeatable, no exit is linked). With
// armRollback the run's stores are journaled and rolled back afterwards.
// `links` false keeps the repeatable entries but sends every exit through the dispatcher head, whose own
// copy of the check the linked exits would otherwise bypass.
// `between`, when given, runs after a first run of the program, which then runs again from the start (its
// registers as the first run left them): the outcome is the second run's.
using Between = std::function<void(Core&, psx::cpu::RecompExecutor&)>;
Outcome run(const Program& program, bool inlineAccess, bool trackPlaces, bool armRollback = false,
            bool links = true, const Between& between = {}, const Prepare& prepare = {}) {
    auto machine = std::make_unique<GuestMachine>();
    Core& core = machine->core();
    psx::cpu::RecompExecutor& executor = core.recompExecutor();
    core.imageCatalog().activate("diff image", {kImageBegin & 0x1FFFFFFF, kImageEnd & 0x1FFFFFFF}, 1);
    // The executor itself is the machine's invalidation sink, as in the product.
    core.setCodeInvalidation(&executor);
    if (!inlineAccess) {
        executor.implementation().ops.inline_access = nullptr;
        executor.implementation().repeatableEntries = false;
        executor.implementation().ops.unlinked_exits = true;
    }
    if (!links) executor.implementation().ops.unlinked_exits = true;
    core.vertexPlaces.track(trackPlaces);
    for (const auto& [address, words] : program.pieces)
        std::memcpy(core.ram + mainRamOffset(address), words.data(), 4 * words.size());
    const std::uint32_t parking[] = {break_(), nop()};
    std::memcpy(core.ram + mainRamOffset(kParkingPc), parking, sizeof parking);
    std::memcpy(core.ram + mainRamOffset(kData), program.data.data(), program.data.size());
    std::memcpy(core.scratch, program.scratch.data(), program.scratch.size());
    for (std::size_t i = 0; i < std::size(kWork); ++i)
        core.regs.r[kWork[i]] = program.work[i];
    core.regs.r[sp] = 0x801FFF00;
    core.regs.r[ra] = kParkingPc;

    if (armRollback) core.writeRollback.arm();

    Outcome out;
    if (program.spuEvent)
        machine->game().hle.events[0] =
            Hle::EventSlot{1, 1, 0, 0xF0000009u, 0x8000u, Hle::kEventModeCallback,
                           machine->hostRoutine([&out](Core& c) { out.events.push_back(c.regs.r[t2]); })};
    if (prepare) prepare(*machine, out);
    out.result = executor.executeFunction(kMain, kParkingPc, psx::cpu::ExecutionBudget{1u << 24, 64});
    if (between) {
        between(core, executor);
        core.regs.r[sp] = 0x801FFF00;
        core.regs.r[ra] = kParkingPc;
        out.result = executor.executeFunction(kMain, kParkingPc, psx::cpu::ExecutionBudget{1u << 24, 64});
    }
    std::memcpy(out.regs, core.regs.r, sizeof out.regs);
    out.hi = core.regs.hi;
    out.lo = core.regs.lo;
    out.ram.assign(core.ram, core.ram + kRamSize);
    out.scratch.assign(core.scratch, core.scratch + kScratchSize);
    const std::uint32_t* owners = core.ownerLedger.ownerWords();
    out.owners.assign(owners, owners + psx::present::OwnerLedger::kRamWords);
    for (std::uint32_t id = 1; id <= core.ownerLedger.writerCount(); ++id) {
        const psx::present::GuestWriter* w = core.ownerLedger.writer(id);
        out.writers.push_back(std::to_string(static_cast<int>(w->kind)) + ":" + std::to_string(w->blockPc) +
                              ":" + std::to_string(w->function) + ":" + std::to_string(w->dispatched));
    }
    out.counters = executor.counters();
    out.ticks = machine->ticks();
    out.stats = *recomp_get_execution_stats(executor.implementation().state);
    out.latch = latchWords(core.guestWriterLatch);
    out.lastBlockPc = executor.lastBlockPc();
    out.places = placesBytes(core);
    out.noted = notedAddresses(core);
    if (armRollback) {
        out.rollbackEntries = core.writeRollback.entries().size();
        core.writeRollback.rollBack();
        out.ramRolledBack.assign(core.ram, core.ram + kRamSize);
        out.scratchRolledBack.assign(core.scratch, core.scratch + kScratchSize);
        out.placesRolledBack = placesBytes(core);
    }
    return out;
}

std::uint32_t seedCount() {
    const char* text = std::getenv("ZENTRIX_EXECUTOR_DIFF_SEEDS");
    if (text == nullptr) return 4;
    const long n = std::strtol(text, nullptr, 10);
    return n > 0 ? static_cast<std::uint32_t>(n) : 4;
}

// Every block entry the hook saw in the reference run (no links, no marks) the fast run showed it too or let
// through as a repeat.
void expectSameHookEntries(const Outcome& fast, const Outcome& reference) {
    EXPECT_EQ(reference.stats.boundary_repeats + reference.stats.linked_entries + reference.stats.loop_entries +
                  reference.stats.boundary_replays,
              0u);
    EXPECT_EQ(fast.stats.boundary_calls + fast.stats.boundary_repeats + fast.stats.linked_entries +
                  fast.stats.loop_entries + fast.stats.boundary_replays,
              reference.stats.boundary_calls);
}

void expectSame(const Outcome& fast, const Outcome& slow) {
    EXPECT_EQ(fast.result.reason, slow.result.reason);
    EXPECT_EQ(fast.result.pc, slow.result.pc);
    EXPECT_EQ(fast.result.cycles, slow.result.cycles);
    for (std::uint32_t r = 0; r < 32; ++r)
        EXPECT_EQ(fast.regs[r], slow.regs[r]) << "r" << r;
    EXPECT_EQ(fast.hi, slow.hi);
    EXPECT_EQ(fast.lo, slow.lo);
    EXPECT_TRUE(fast.ram == slow.ram) << "RAM differs";
    EXPECT_TRUE(fast.scratch == slow.scratch) << "scratchpad differs";
    EXPECT_TRUE(fast.owners == slow.owners) << "owner words differ";
    EXPECT_EQ(fast.writers, slow.writers);
    const psx::cpu::ExecutorCounters& f = fast.counters;
    const psx::cpu::ExecutorCounters& s = slow.counters;
    EXPECT_EQ(f.executedInstructions, s.executedInstructions);
    EXPECT_EQ(f.executedBlocks, s.executedBlocks);
    EXPECT_EQ(fast.events, slow.events);
    EXPECT_EQ(f.hostDispatches, s.hostDispatches);
    EXPECT_EQ(f.memoryCallbacks, s.memoryCallbacks);
    EXPECT_EQ(f.invalidations, s.invalidations);
    EXPECT_EQ(f.invalidationsBySource, s.invalidationsBySource);
    EXPECT_EQ(f.invalidationRecompCalls, s.invalidationRecompCalls);
    EXPECT_EQ(f.invalidationWordsExamined, s.invalidationWordsExamined);
    EXPECT_EQ(f.invalidationGuardedCalls, s.invalidationGuardedCalls);
    EXPECT_EQ(f.invalidationRevokedBlocks, s.invalidationRevokedBlocks);
    EXPECT_EQ(fast.ticks, slow.ticks);
    EXPECT_EQ(fast.rollbackEntries, slow.rollbackEntries);
    EXPECT_TRUE(fast.ramRolledBack == slow.ramRolledBack) << "RAM after the rollback differs";
    EXPECT_TRUE(fast.scratchRolledBack == slow.scratchRolledBack) << "the scratchpad after the rollback differs";
    EXPECT_EQ(fast.latch, slow.latch) << "the writer latch differs";
    EXPECT_EQ(fast.lastBlockPc, slow.lastBlockPc);
    EXPECT_EQ(fast.seen, slow.seen);
    EXPECT_TRUE(fast.places == slow.places) << "the vertex places differ";
    EXPECT_TRUE(fast.placesRolledBack == slow.placesRolledBack) << "the vertex places after the rollback differ";
}

// Runs with the same accesses that compile (and learn) alike look blocks up as often: the links and the loops
// kept inside a block change no entry. A loop kept inside its block needs no block of its own at its head, so
// the fast run translates no more blocks, and a lookup that missed there may hit.
void expectSameLookups(const Outcome& fast, const Outcome& unlinked) {
    EXPECT_LE(fast.counters.translatedBlocks, unlinked.counters.translatedBlocks);
    EXPECT_EQ(fast.counters.cacheHits + fast.counters.cacheMisses,
              unlinked.counters.cacheHits + unlinked.counters.cacheMisses);
}

// Runs a program with the inline paths, the repeatable and replayed entries, the links and the loops kept
// inside their block, and without any of them; the two must agree (with vertex places tracked or not), entry for entry of
// the hook, and the fast run must look blocks up as the same run without links and loops. Answers the fast
// run.
Outcome expectFastAgreesWithReference(const Program& p, bool trackPlaces = false, const Between& between = {},
                                      const Prepare& prepare = {}) {
    const Outcome fast = run(p, true, trackPlaces, false, true, between, prepare);
    const Outcome slow = run(p, false, trackPlaces, false, true, between, prepare);
    EXPECT_TRUE(fast.result.returned()) << fast.result.detail;
    expectSame(fast, slow);
    expectSameHookEntries(fast, slow);
    const Outcome unlinked = run(p, true, trackPlaces, false, false, between, prepare);
    expectSame(unlinked, slow);
    expectSameLookups(fast, unlinked);
    return fast;
}

TEST(ExecutorDifferential, InlineAccessesAgreeWithTheCallbacks) {
    const std::uint32_t seeds = seedCount();
    std::uint64_t inlineLoads = 0, inlineRam = 0, inlineScratch = 0, codeHits = 0, repeats = 0, links = 0,
                  loops = 0;
    std::uint64_t pointed = 0;
    std::uint64_t replays = 0;
    for (std::uint32_t seed = 1; seed <= seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const Program program = randomProgram(seed);
        const Outcome fast = run(program, true, false);
        const Outcome slow = run(program, false, false);
        ASSERT_TRUE(fast.result.returned()) << fast.result.detail;
        expectSame(fast, slow);
        expectSameHookEntries(fast, slow);
        EXPECT_EQ(slow.stats.inline_loads + slow.stats.inline_ram_stores + slow.stats.inline_scratch_stores, 0u);
        EXPECT_EQ(slow.stats.boundary_repeats, 0u);
        EXPECT_EQ(slow.stats.linked_entries, 0u);
        inlineLoads += fast.stats.inline_loads;
        links += fast.stats.linked_entries;
        loops += fast.stats.loop_entries;
        pointed += fast.stats.links_pointed;
        EXPECT_EQ(slow.stats.links_pointed, 0u);
        replays += fast.stats.boundary_replays;
        const Outcome headOnly = run(program, true, false, false, false);
        expectSame(headOnly, slow);
        expectSameHookEntries(headOnly, slow);
        EXPECT_EQ(headOnly.stats.linked_entries + headOnly.stats.loop_entries, 0u);
        expectSameLookups(fast, headOnly);
        repeats += headOnly.stats.boundary_repeats;
        inlineRam += fast.stats.inline_ram_stores;
        inlineScratch += fast.stats.inline_scratch_stores;
        codeHits += fast.counters.invalidationRecompCalls - fast.counters.invalidationGuardedCalls;
        if (HasFailure()) return;
    }
    // The paths under test were taken: inline loads and stores of both regions, stores that met translated
    // code (through the callbacks), and block entries that went on without the hook.
    EXPECT_GT(inlineLoads, 0u);
    EXPECT_GT(inlineRam, 0u);
    EXPECT_GT(inlineScratch, 0u);
    EXPECT_GT(codeHits, 0u);
    EXPECT_GT(repeats, 0u); // at the head, with the links off
    EXPECT_GT(links, 0u); // entries from a block's exit straight to the table check
    EXPECT_GT(loops, 0u); // entries by a back edge to the block's own start, checked there
    EXPECT_GT(pointed, 0u); // exits that jump straight into their target's code
    EXPECT_GT(replays, 0u); // calls pushed and returns popped without the hook
}

// A loop of one block that rewrites its own first word on its third pass (the store meets translated code,
// through the callbacks): the passes after it must run the new word, as they do when every back edge leaves
// the block.
TEST(ExecutorDifferential, ALoopRewritesItsOwnBlock) {
    Program p;
    const std::uint32_t loop = kMain + 4 * 9;
    const std::uint32_t rewritten = addiu(t1, t1, 16);
    p.pieces.emplace_back(
        kMain, std::vector<std::uint32_t>{
                   lui(s0, 0x8010), sw(ra, 0, sp), addiu(t9, zero, 6), lui(t3, rewritten >> 16),
                   ori(t3, t3, rewritten & 0xFFFF), lui(t4, loop >> 16), ori(t4, t4, loop & 0xFFFF),
                   j(loop), addiu(t1, zero, 0),
                   // loop: the store goes to the loop's first word when t9 is 3, else to the data
                   addiu(t1, t1, 1), addiu(t9, t9, -1), xori(t5, t9, 3), sltiu(t5, t5, 1), subu(t5, zero, t5),
                   xor_(t6, t4, s0), and_(t6, t6, t5), xor_(t6, t6, s0), sw(t3, 0, t6),
                   bne(t9, zero, -10), nop(),
                   lw(ra, 0, sp), nop(), jr(ra), nop()});
    // With vertex places tracked the gates are watched instead of open; either way the store that meets
    // translated code goes through the callbacks, which keep the marks unless they meet translated code.
    for (const bool tracked : {false, true}) {
        SCOPED_TRACE(tracked ? "places tracked" : "places not tracked");
        const Outcome fast = expectFastAgreesWithReference(p, tracked);
        EXPECT_EQ(fast.regs[t1], 3u + 3u * 16u);
        EXPECT_GT(fast.stats.loop_entries, 0u);
    }
}

// Guest code the recompiler once ran wrongly, each as a row: with the inline paths, marks, links and loops and
// without them the runs agree, and both end with the console's registers and memory.
TEST(ExecutorDifferential, GuestCodeOnceRunWronglyAgreesWithTheReferenceAndTheConsole) {
    constexpr std::uint32_t kRoutine = 0x80013000, kCallee = kRoutine + 0x20;
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> pieces;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> regs;   // register, value at the end
        std::vector<std::pair<std::uint32_t, std::uint32_t>> memory; // address, word at the end
    };
    // Four passes call one routine through KUSEG and KSEG0 by turns (bit 31 of t0 flips each pass); its `jal`
    // links in the view it runs in, and the callee shifts the links along s1 to s3 and adds them into s4.
    const std::uint32_t kusegLink = (kRoutine & 0x1FFFFFFF) + 8, kseg0Link = kRoutine + 8;
    const Case cases[] = {
        {"one routine called through two segments by turns",
         {{kMain, {sw(ra, 0, sp), addiu(t9, zero, 4), lui(t0, (kRoutine & 0x1FFFFFFF) >> 16),
                   ori(t0, t0, kRoutine & 0xFFFF), lui(t1, 0x8000), jalr(t3, t0), nop(), xor_(t0, t0, t1),
                   addiu(t9, t9, -1), bne(t9, zero, -5), nop(), lw(ra, 0, sp), nop(), jr(ra), nop()}},
          {kRoutine, {jal(kCallee), nop(), jr(t3), nop()}},
          {kCallee, {or_(s3, s2, zero), or_(s2, s1, zero), or_(s1, ra, zero), addu(s4, s4, ra), jr(ra), nop()}}},
         {{s1, kseg0Link}, {s2, kusegLink}, {s3, kseg0Link}, {s4, 2 * kusegLink + 2 * kseg0Link}, {t9, 0}},
         {}},
        {"a loop that rewrites a word of its own block every pass",
         {{kMain, {addiu(t2, zero, 3), addiu(a0, zero, 0), lui(t0, 0x8001), lw(t1, 36, t0), addiu(t2, t2, -1),
                   addiu(t1, t1, 1), sw(t1, 36, t0), nop(), nop(), addiu(a0, a0, 1), bne(t2, zero, -9), nop(),
                   jr(ra), nop()}}},
         {{a0, 9}, {t2, 0}},
         {{kMain + 36, addiu(a0, a0, 4)}}},
        {"ra changed in a register and read again after a store",
         {{kMain, {or_(t7, ra, zero), addiu(ra, ra, 8), sw(t0, 0, sp), addu(t2, ra, zero), sw(t2, 4, sp), jr(t7),
                   nop()}}},
         {{ra, kParkingPc + 8}, {t2, kParkingPc + 8}},
         {{0x801FFF04, kParkingPc + 8}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Program p;
        p.pieces = c.pieces;
        const Outcome fast = expectFastAgreesWithReference(p);
        EXPECT_EQ(fast.counters.faults, 0u);
        for (const auto& [reg, value] : c.regs)
            EXPECT_EQ(fast.regs[reg], value) << "r" << reg;
        for (const auto& [address, value] : c.memory) {
            std::uint32_t word = 0;
            std::memcpy(&word, fast.ram.data() + mainRamOffset(address), 4);
            EXPECT_EQ(word, value) << std::hex << "word at 0x" << address;
        }
    }
}

// Pending work raised inside a loop of one block: on the pass where t2 is 3 the loop starts an SPU DMA
// (through the I/O callbacks; on the other passes the store goes to the scratchpad), whose completion
// delivers a kernel event at the very next block entry, the back edge.
TEST(ExecutorDifferential, PendingWorkRaisedInsideALoopOfOneBlock) {
    Program p;
    p.spuEvent = true;
    const std::uint32_t loop = kMain + 4 * 12;
    p.pieces.emplace_back(
        kMain, std::vector<std::uint32_t>{
                   sw(ra, 0, sp), lui(t0, 0x1F80), ori(t0, t0, 0x10C0), lui(t1, 0x0001), ori(t1, t1, 0x0001),
                   sw(t1, 4, t0), addiu(t0, t0, 8), lui(t1, 0x0100), ori(t1, t1, 0x0001), lui(s0, 0x8010),
                   j(loop), addiu(t2, zero, 6),
                   // loop: CHCR (start, to the device) when t2 is 3, else a scratchpad word; a RAM word
                   addiu(t2, t2, -1), lui(t4, 0x1F80), xori(t5, t2, 3), sltiu(t5, t5, 1), subu(t5, zero, t5),
                   xor_(t6, t4, t0), and_(t6, t6, t5), xor_(t6, t6, t4), sw(t2, 0x40, s0), sw(t1, 0, t6),
                   addu(t7, t7, t2), bne(t2, zero, -12), nop(),
                   lw(ra, 0, sp), nop(), jr(ra), nop()});
    for (const bool tracked : {false, true}) {
        SCOPED_TRACE(tracked ? "places tracked" : "places not tracked");
        const Outcome fast = expectFastAgreesWithReference(p, tracked);
        EXPECT_EQ(fast.events, std::vector<std::uint32_t>{3});
        EXPECT_GT(fast.stats.loop_entries, 0u);
    }
}

// A two-block loop whose blocks leave to each other through links; on the third pass a store rewrites the
// first word of the linked-to block. The link must then reach the new code, and every entry the hook sees
// unlinked it must see linked.
TEST(ExecutorDifferential, AStoreRewritesALinkedToBlock) {
    Program p;
    const std::uint32_t target = kMain + 4 * 16, done = kMain + 4 * 12;
    const std::uint32_t rewritten = addiu(t1, t1, 16);
    p.pieces.emplace_back(
        kMain, std::vector<std::uint32_t>{
                   lui(s0, 0x8010), sw(ra, 0, sp), addiu(t9, zero, 6), addiu(t8, zero, 3),
                   lui(t3, rewritten >> 16), ori(t3, t3, rewritten & 0xFFFF), lui(t4, target >> 16),
                   ori(t4, t4, target & 0xFFFF), addiu(t1, zero, 0),
                   // loop: a block of its own that leaves to the target
                   addiu(t0, t0, 1), j(target), nop(),
                   // done
                   lw(ra, 0, sp), nop(), jr(ra), nop(),
                   // target: its first word is rewritten on the third pass
                   addiu(t1, t1, 1), addiu(t9, t9, -1), bne(t9, t8, 2), nop(), sw(t3, 0, t4),
                   bne(t9, zero, -13), nop(), j(done), nop()});
    for (const bool tracked : {false, true}) {
        SCOPED_TRACE(tracked ? "places tracked" : "places not tracked");
        const Outcome fast = expectFastAgreesWithReference(p, tracked);
        EXPECT_EQ(fast.regs[t1], 3u + 3u * 16u);
        EXPECT_GT(fast.stats.linked_entries, 0u);
    }
}

// Two blocks that leave to each other through direct links: L (`j T`) and T (`bne t9, zero, L`), six passes;
// L's store (of t3 at t4) runs on the pass where t9 == t8 (3).
Program twoBlockLoop(std::uint32_t store, std::uint32_t t3Value, std::uint32_t storeAt) {
    Program p;
    const std::uint32_t target = kMain + 4 * 20, done = kMain + 4 * 16;
    p.pieces.emplace_back(
        kMain, std::vector<std::uint32_t>{
                   lui(s0, 0x8010), sw(ra, 0, sp), addiu(t9, zero, 6), addiu(t8, zero, 3),
                   lui(t3, t3Value >> 16), ori(t3, t3, t3Value & 0xFFFF), lui(t4, storeAt >> 16),
                   ori(t4, t4, storeAt & 0xFFFF),
                   // loop (L): stores on the pass t9 == t8, then leaves to the target
                   addiu(t9, t9, -1), bne(t9, t8, 2), nop(), store, j(target), nop(), nop(), nop(),
                   // done
                   lw(ra, 0, sp), nop(), jr(ra), nop(),
                   // target (T)
                   addiu(t1, t1, 1), sw(t1, 0x40, s0), bne(t9, zero, -15), nop(), j(done), nop()});
    return p;
}

// L rewrites T's first word on the third pass, when L's link to T is live: the rewrite must reach L's own
// exit inside the store's invalidation, since L runs on to that exit after it.
TEST(ExecutorDifferential, ALinkingBlockRewritesItsTarget) {
    constexpr std::uint32_t target = kMain + 4 * 20;
    const Program p = twoBlockLoop(sw(t3, 0, t4), addiu(t1, t1, 16), target);
    for (const bool tracked : {false, true}) {
        SCOPED_TRACE(tracked ? "places tracked" : "places not tracked");
        const Outcome fast = expectFastAgreesWithReference(p, tracked);
        EXPECT_EQ(fast.regs[t1], 2u + 4u * 16u);
        EXPECT_GT(fast.stats.links_pointed, 0u);
        EXPECT_GT(fast.stats.links_reset, 0u);
    }
}

// L rewrites its own first word on the second pass and runs on to its exit, whose link is live: L is built
// again with its own links, and T's link to L must reach the new code. t9 counts 6, 5, 4, 2, 0.
TEST(ExecutorDifferential, AStoreRewritesTheSourceOfALink) {
    constexpr std::uint32_t loop = kMain + 4 * 8;
    Program p = twoBlockLoop(sw(t3, 0, t4), addiu(t9, t9, -2), loop);
    p.pieces.front().second[3] = addiu(t8, zero, 4);
    for (const bool tracked : {false, true}) {
        SCOPED_TRACE(tracked ? "places tracked" : "places not tracked");
        const Outcome fast = expectFastAgreesWithReference(p, tracked);
        EXPECT_EQ(fast.regs[t1], 4u);
        EXPECT_GT(fast.stats.links_pointed, 0u);
        EXPECT_GT(fast.stats.links_reset, 0u);
    }
}

// Between two runs the host writes T's first word behind the machine's back and flushes all translated code:
// T is found changed, freed and built again, and L's link must lead to the new code.
TEST(ExecutorDifferential, ALinkTargetFreedByAFlush) {
    constexpr std::uint32_t target = kMain + 4 * 20;
    const Program p = twoBlockLoop(nop(), 0, target);
    const Between flush = [](Core& core, psx::cpu::RecompExecutor& executor) {
        const std::uint32_t word = addiu(t1, t1, 16);
        std::memcpy(core.ram + mainRamOffset(target), &word, 4);
        executor.invalidateAll(psx::cpu::ExecutableWriteSource::dma);
    };
    const Outcome fast = expectFastAgreesWithReference(p, false, flush);
    EXPECT_EQ(fast.regs[t1], 6u + 6u * 16u);
    EXPECT_GT(fast.stats.links_pointed, 0u);
    EXPECT_GT(fast.stats.links_reset, 0u);
}

// A block entered first with one ra and then, in the same stretch of marks, as the target of a call: the mark
// of the first entry must not let the call through unseen, or its stores are booked to the caller.
TEST(ExecutorDifferential, AMarkedEntryHoldsOnlyForItsReturnAddress) {
    Program p;
    const std::uint32_t x = kMain + 4 * 8;
    const std::uint32_t back = kMain + 4 * 14; // the call's return address
    // The first entry's ra lies 8 KiB past the call's, so that ra adds the same to both entries' slots in
    // the first table: what tells them apart is ra itself and the latch's key.
    const std::uint32_t first = back + 0x2000;
    p.pieces.emplace_back(kMain, std::vector<std::uint32_t>{
                                     lui(s0, 0x8010), sw(ra, 0, sp), addiu(t8, zero, 2), addiu(t9, zero, 3),
                                     lui(ra, first >> 16), ori(ra, ra, first & 0xFFFF), j(x), nop(),
                                     addiu(t9, t9, -1), sw(t9, 0x20, s0), beq(t9, zero, 3), nop(), jal(x), nop(),
                                     lw(ra, 0, sp), addiu(t8, t8, -1), bne(t8, zero, -14), nop(), jr(ra), nop()});
    const Outcome fast = expectFastAgreesWithReference(p);
    EXPECT_GT(fast.stats.boundary_repeats + fast.stats.linked_entries, 0u);
}

// A leaf called again from the same place: its entry was marked inside the first call, after the call was
// pushed, and must not hold for the caller's latch, or the second call goes unseen and its stores are booked
// to the caller.
TEST(ExecutorDifferential, AMarkedEntryHoldsOnlyForTheCallsItWasMarkedIn) {
    Program p;
    p.pieces.emplace_back(kMain, std::vector<std::uint32_t>{lui(s0, 0x8010), sw(ra, 0, sp), addiu(t9, zero, 4),
                                                            jal(kLeaf), nop(), sw(t9, 0x10, s0), addiu(t9, t9, -1),
                                                            bne(t9, zero, -5), nop(), lw(ra, 0, sp), nop(),
                                                            jr(ra), nop()});
    // On the last pass the leaf also stores through the callbacks, which book to the function the latch names.
    p.pieces.emplace_back(kLeaf, std::vector<std::uint32_t>{sw(t9, 0x20, s0), addiu(t8, zero, 1), bne(t9, t8, 2),
                                                            nop(), swl(t9, 0x31, s0), jr(ra), nop()});
    for (const bool tracked : {false, true}) {
        SCOPED_TRACE(tracked ? "places tracked" : "places not tracked");
        const Outcome fast = expectFastAgreesWithReference(p, tracked);
        EXPECT_GT(fast.stats.boundary_repeats + fast.stats.linked_entries, 0u);
    }
}

// One block linked to from two functions, each calling it with its own ra and latch: the links share the
// target's cell, which the second function's entry takes over on every pass, so that the first function's
// link meets the other entry there and must miss, where its second call from the same site finds its own.
// The target stores through the callbacks, which book to the function the latch names.
TEST(ExecutorDifferential, LinksSharingATargetsCellTellItsEntriesApart) {
    constexpr std::uint32_t kFirst = kLeaf, kSecond = kLeaf + 0x40, kTarget = kCopier;
    Program p;
    p.pieces.emplace_back(kMain, std::vector<std::uint32_t>{
                                     lui(s0, 0x8010), sw(ra, 0, sp), addiu(t9, zero, 5), addiu(t8, zero, 2),
                                     jal(kFirst), nop(), addiu(t8, t8, -1), bne(t8, zero, -4), nop(),
                                     jal(kSecond), nop(), addiu(t9, t9, -1), bne(t9, zero, -10), nop(),
                                     lw(ra, 0, sp), nop(), jr(ra), nop()});
    p.pieces.emplace_back(kFirst, std::vector<std::uint32_t>{addiu(t5, t5, 1), j(kTarget), nop()});
    p.pieces.emplace_back(kSecond, std::vector<std::uint32_t>{addiu(t6, t6, 2), j(kTarget), sw(t6, 0x24, s0)});
    p.pieces.emplace_back(kTarget, std::vector<std::uint32_t>{sw(t9, 0x20, s0), swl(t8, 0x31, s0), jr(ra), nop()});
    for (const bool tracked : {false, true}) {
        SCOPED_TRACE(tracked ? "places tracked" : "places not tracked");
        const Outcome fast = expectFastAgreesWithReference(p, tracked);
        EXPECT_GT(fast.stats.linked_entries, 0u);
    }
}

// The same target entered by turns from two functions for more passes than its cell is refilled: the cell
// then names the entry of no pc, and each link still finds its entry in the first table itself, so twice the
// passes call the hook no more often and no entry goes on to the dispatcher's own check of the table.
TEST(ExecutorDifferential, ATargetsCellRefilledByTurnsGivesWayToTheTable) {
    constexpr std::uint32_t kFirst = kLeaf, kSecond = kLeaf + 0x40, kTarget = kCopier;
    const auto program = [&](std::int32_t passes) {
        Program p;
        p.pieces.emplace_back(kMain, std::vector<std::uint32_t>{
                                         lui(s0, 0x8010), sw(ra, 0, sp), addiu(t9, zero, passes),
                                         jal(kFirst), nop(), jal(kSecond), nop(), addiu(t9, t9, -1),
                                         bne(t9, zero, -6), nop(), lw(ra, 0, sp), nop(), jr(ra), nop()});
        p.pieces.emplace_back(kFirst, std::vector<std::uint32_t>{addiu(t5, t5, 1), j(kTarget), nop()});
        p.pieces.emplace_back(kSecond, std::vector<std::uint32_t>{addiu(t6, t6, 2), j(kTarget), sw(t6, 0x24, s0)});
        p.pieces.emplace_back(kTarget, std::vector<std::uint32_t>{sw(t9, 0x20, s0), addu(t7, t7, t5), jr(ra), nop()});
        return p;
    };
    for (const bool tracked : {false, true}) {
        SCOPED_TRACE(tracked ? "places tracked" : "places not tracked");
        const Outcome some = expectFastAgreesWithReference(program(12), tracked);
        const Outcome more = expectFastAgreesWithReference(program(24), tracked);
        EXPECT_EQ(more.stats.boundary_calls, some.stats.boundary_calls);
        EXPECT_GT(more.stats.linked_entries, some.stats.linked_entries);
        EXPECT_EQ(more.stats.boundary_repeats, 0u);
    }
}

// A mutual recursion (a function calling itself from one place pushes only once), entered from two call sites
// on each of three passes, to a depth the latch's ring of calls holds and to one it does not: pushes, pops
// and the wrapped ring's slots must leave the latch word for word as the hook leaves it. Within the ring, the
// later passes' calls and returns repeat without the hook; beyond it, returns whose calls the ring lost pop
// nothing, so each pass starts deeper and meets new keys.
TEST(ExecutorDifferential, ADeepRecursionPushesAndPopsWithoutTheHook) {
    constexpr std::uint32_t kFirst = kLeaf, kSecond = kLeaf + 0x100;
    constexpr auto kRing = static_cast<std::int32_t>(psx::cpu::GuestWriterLatch::kEntries);
    for (const std::int32_t depth : {kRing - 8, kRing + 6}) {
        SCOPED_TRACE(depth);
        Program p;
        p.pieces.emplace_back(kMain, std::vector<std::uint32_t>{
                                         lui(s0, 0x8010), sw(ra, 0, sp), addiu(t9, zero, 3),
                                         addiu(a0, zero, depth), jal(kFirst), nop(), // the first call site
                                         addiu(a0, zero, depth / 2), jal(kFirst), nop(), // the second
                                         addiu(t9, t9, -1), bne(t9, zero, -8), nop(),
                                         lw(ra, 0, sp), nop(), jr(ra), nop()});
        // recurse(a0): stores a0 on the way down and up, and calls the other one with a0 - 1 until a0 is 0.
        for (const auto& [self, other] : {std::pair{kFirst, kSecond}, std::pair{kSecond, kFirst}})
            p.pieces.emplace_back(self, std::vector<std::uint32_t>{
                                            addiu(sp, sp, -8), sw(ra, 0, sp), sw(a0, 4, sp),
                                            beq(a0, zero, 10), nop(), andi(t0, a0, 15), sll(t0, t0, 2),
                                            addu(t0, t0, s0), sw(a0, 0, t0), jal(other), addiu(a0, a0, -1),
                                            lw(a0, 4, sp), nop(), sw(a0, 0x40, s0),
                                            lw(ra, 0, sp), addiu(sp, sp, 8), jr(ra), nop()});
        const Outcome fast = expectFastAgreesWithReference(p);
        if (depth < kRing) {
            EXPECT_EQ(fast.latch[0], 0u); // every call returned
            // The second and third passes' 2 * (depth + depth / 2 + 2) calls and as many returns.
            EXPECT_GT(fast.stats.boundary_replays, 4u * static_cast<std::uint32_t>(depth));
        }
    }
}

// A function with two entries (the first jumps to the second) calls a leaf from one place; main calls it
// through each entry in turn. The leaf's return reaches the same block with the same key both times but pops
// to a different call below, whose entry names the function the caller's stores are booked to. A return
// marked through one entry must not be replayed through the other, or those stores are booked to the wrong
// function.
TEST(ExecutorDifferential, AReturnWhoseCallBelowDiffersIsNotReplayed) {
    constexpr std::uint32_t kFirstEntry = kLeaf, kSecondEntry = kLeaf + 0x40, kInner = kCopier;
    Program p;
    p.pieces.emplace_back(kMain, std::vector<std::uint32_t>{lui(s0, 0x8010), sw(ra, 0, sp), addiu(t9, zero, 6),
                                                            jal(kFirstEntry), nop(), sw(t9, 0x10, s0),
                                                            jal(kSecondEntry), nop(), sw(t9, 0x14, s0),
                                                            addiu(t9, t9, -1), bne(t9, zero, -8), nop(),
                                                            lw(ra, 0, sp), nop(), jr(ra), nop()});
    p.pieces.emplace_back(kFirstEntry, std::vector<std::uint32_t>{addiu(t5, t5, 1), j(kSecondEntry), nop()});
    p.pieces.emplace_back(kSecondEntry, std::vector<std::uint32_t>{addiu(sp, sp, -8), sw(ra, 0, sp), jal(kInner),
                                                                   nop(), sw(t9, 0x20, s0), lw(ra, 0, sp),
                                                                   addiu(sp, sp, 8), jr(ra), nop()});
    p.pieces.emplace_back(kInner, std::vector<std::uint32_t>{sw(t9, 0x30, s0), jr(ra), nop()});
    for (const bool tracked : {false, true}) {
        SCOPED_TRACE(tracked ? "places tracked" : "places not tracked");
        const Outcome fast = expectFastAgreesWithReference(p, tracked);
        EXPECT_EQ(fast.latch[0], 0u);
        EXPECT_GT(fast.stats.boundary_replays, 0u);
    }
}

// Calls and returns through the return stack generated code keeps, against the hook seeing every entry: a
// seeded loop makes calls of several kinds from its own call sites, one kind on every pass (the case's) and
// others as the seed picks them. A leaf; a function calling a leaf; a callee that moves ra past a word before
// its `jr ra` (the top of the stack is not the target); a `jalr` linking into t8 and a callee returning
// through `jr t8`; a recursion through three functions deeper than the stack holds, so that the returns past
// it find other sites there; and a callee that rewrites the first word of its own return site, which must
// run as the new word although the site was pushed, and its entry marked, before the rewrite. And a function
// that on one pass enters a block the hook has not seen and calls a host routine there, which reads the latch,
// while the calls that led to it may hold their writes back (only the case's own site makes that call: the
// seed picks among the first six kinds). And a callee that returns through `jr t8`, a copy of ra, with ra
// moved a word on every other pair of passes: its return's entry differs by ra alone from the one before,
// while the call held back before it is the same on every pass. And a leaf's call and return, whose writes
// the return holds back, right before a function calling the same leaf: its call finds them held, its nested
// call makes them, and the leaf's two return sites hold their memos in turn.
enum class CallKind { leaf, nested, movedRa, otherLink, recursion, rewrittenSite, hostService, raRewritten, heldThenNested };

struct CallCase {
    const char* name;
    CallKind kind;
};

// The functions a call of each kind reaches.
constexpr std::uint32_t kFnLeaf = kLeaf, kFnOuter = kLeaf + 0x100, kFnSkipper = kLeaf + 0x200,
                        kFnOtherLink = kLeaf + 0x300, kFnPatcher = kLeaf + 0x400, kFnHostCaller = kLeaf + 0x500,
                        kFnRaWriter = kLeaf + 0x600, kFnRecurse = kCopier;
// The word of kFnHostCaller the host routine's call goes into (its address is known when the machine is).
constexpr std::uint32_t kHostCallWord = kFnHostCaller + 20;
constexpr std::uint32_t kRecursionFunctions = 3;

std::vector<std::uint32_t> callOf(CallKind kind, std::mt19937& rng, std::uint32_t at) {
    switch (kind) {
    case CallKind::leaf:
        return {jal(kFnLeaf), nop()};
    case CallKind::nested:
        return {jal(kFnOuter), nop()};
    case CallKind::movedRa:
        // The skipped word would add to v1.
        return {jal(kFnSkipper), nop(), addiu(v1, v1, 0x55)};
    case CallKind::otherLink:
        return {lui(t6, kFnOtherLink >> 16), ori(t6, t6, kFnOtherLink & 0xFFFF), jalr(t8, t6), nop()};
    case CallKind::recursion:
        return {addiu(a3, zero, static_cast<std::int32_t>(17 + rng() % 16)), jal(kFnRecurse), nop()};
    case CallKind::rewrittenSite: {
        // s4 names the return site, whose word the patcher rewrites to add t9's low bits to v1 instead.
        const std::uint32_t site = at + 4 * 4;
        return {lui(s4, site >> 16), ori(s4, s4, site & 0xFFFF), jal(kFnPatcher), nop(), addiu(v1, v1, 0x33)};
    }
    case CallKind::hostService:
        return {jal(kFnOuter), nop(), jal(kFnHostCaller), nop()};
    case CallKind::raRewritten:
        return {jal(kFnRaWriter), nop()};
    case CallKind::heldThenNested:
        return {jal(kFnLeaf), nop(), jal(kFnOuter), nop()};
    }
    return {};
}

Program callProgram(CallKind forced, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Program p;
    for (std::uint8_t& b : p.data)
        b = static_cast<std::uint8_t>(rng());
    for (std::uint32_t& w : p.work)
        w = rng();
    std::vector<std::uint32_t> main = {lui(s0, 0x8010), lui(s1, 0x1F80), lui(s2, 0xA010), lui(s3, 0x0030),
                                       sw(ra, 0, sp), addiu(t9, zero, static_cast<std::int32_t>(6 + rng() % 6))};
    const auto loopHead = static_cast<std::int32_t>(main.size());
    const std::uint32_t calls = 2 + rng() % 4;
    const std::uint32_t forcedAt = rng() % calls;
    for (std::uint32_t c = 0; c < calls; ++c) {
        for (std::uint32_t w : randomBody(rng, 1 + rng() % 4, false))
            main.push_back(w);
        const CallKind kind = c == forcedAt ? forced : static_cast<CallKind>(rng() % 6);
        for (std::uint32_t w : callOf(kind, rng, kMain + 4 * static_cast<std::uint32_t>(main.size())))
            main.push_back(w);
    }
    main.push_back(addiu(t9, t9, -1));
    main.push_back(bne(t9, zero, loopHead - static_cast<std::int32_t>(main.size()) - 1));
    main.push_back(nop());
    main.insert(main.end(), {lw(ra, 0, sp), nop(), jr(ra), nop()});
    p.pieces.emplace_back(kMain, main);

    const auto withBody = [&rng](std::vector<std::uint32_t> head, std::initializer_list<std::uint32_t> tail) {
        for (std::uint32_t w : randomBody(rng, 1 + rng() % 5, false))
            head.push_back(w);
        head.insert(head.end(), tail);
        return head;
    };
    // An unaligned store goes through the callbacks, which book it to the function the latch names: a call or
    // a return that left the latch's words as they were shows in the owners.
    p.pieces.emplace_back(kFnLeaf, withBody({}, {swl(t9, 0x31, s0), jr(ra), nop()}));
    p.pieces.emplace_back(kFnOuter, withBody({addiu(sp, sp, -8), sw(ra, 0, sp), jal(kFnLeaf), nop()},
                                             {swl(t9, 0x35, s0), lw(ra, 0, sp), addiu(sp, sp, 8), jr(ra), nop()}));
    p.pieces.emplace_back(kFnSkipper, withBody({}, {addiu(ra, ra, 4), jr(ra), nop()}));
    p.pieces.emplace_back(kFnOtherLink, withBody({}, {swl(t9, 0x39, s0), jr(t8), nop()}));
    p.pieces.emplace_back(kFnPatcher, withBody({}, {andi(a0, t9, 0x7F), lui(a1, 0x2463), or_(a1, a1, a0),
                                                    sw(a1, 0, s4), jr(ra), nop()}));
    // On the pass with t9 == 2 only: a block never entered before (the hook sees it) calls the host routine.
    p.pieces.emplace_back(kFnHostCaller, std::vector<std::uint32_t>{
                                             addiu(sp, sp, -8), sw(ra, 0, sp), addiu(t7, zero, 2), bne(t9, t7, 3),
                                             nop(), jal(0), nop(), swl(t9, 0x3D, s0), lw(ra, 0, sp),
                                             addiu(sp, sp, 8), jr(ra), nop()});
    // recurse_k(a3): down to a3 == 0 through the next function, each call from its own site.
    for (std::uint32_t k = 0; k < kRecursionFunctions; ++k) {
        const std::uint32_t self = kFnRecurse + 0x40 * k;
        const std::uint32_t next = kFnRecurse + 0x40 * ((k + 1) % kRecursionFunctions);
        p.pieces.emplace_back(self, std::vector<std::uint32_t>{
                                        addiu(sp, sp, -8), sw(ra, 0, sp), beq(a3, zero, 4), nop(),
                                        addiu(a3, a3, -1), jal(next), sw(a3, 0x80, s0),
                                        lw(ra, 0, sp), addiu(sp, sp, 8), jr(ra), addiu(v0, v0, 1)});
    }
    p.pieces.emplace_back(kFnRaWriter, withBody({addu(t8, ra, zero)}, {andi(t7, t9, 2), sll(t7, t7, 1),
                                                                       addu(ra, ra, t7), swl(t9, 0x3B, s0), jr(t8),
                                                                       nop()}));
    return p;
}

TEST(ExecutorDifferential, ReturnsThroughTheReturnStackAgreeWithTheHook) {
    static const CallCase kCases[] = {
        {"leaf", CallKind::leaf},
        {"nested", CallKind::nested},
        {"ra moved past a word", CallKind::movedRa},
        {"jalr linking into t8", CallKind::otherLink},
        {"recursion deeper than the stack", CallKind::recursion},
        {"return site rewritten by the callee", CallKind::rewrittenSite},
        {"host routine reached from a call chain", CallKind::hostService},
        {"ra moved by a callee returning through a copy", CallKind::raRewritten},
        {"a leaf's pair held back before a nested call", CallKind::heldThenNested},
    };
    // The host routine notes the function and the depth the latch names each time it runs.
    const Prepare hostRoutine = [](GuestMachine& machine, Outcome& out) {
        const std::uint32_t routine = machine.hostRoutine([&out](Core& c) {
            out.seen.insert(out.seen.end(), {c.guestWriterLatch.currentFunction(),
                                             static_cast<std::uint32_t>(c.guestWriterLatch.depth())});
        });
        const std::uint32_t call = jal(routine);
        std::memcpy(machine.core().ram + mainRamOffset(kHostCallWord), &call, 4);
    };
    // The hits and misses are counted only with the statistics channel on; off, a run counts none.
    {
        const Outcome quiet = expectFastAgreesWithReference(callProgram(CallKind::movedRa, 1));
        EXPECT_EQ(quiet.stats.return_hits + quiet.stats.return_misses, 0u);
    }
    tallow::enable_channel("perf", true);
    struct StatisticsOff {
        ~StatisticsOff() { tallow::enable_channel("perf", false); }
    } const statisticsOff;
    // One seed per case unless more are asked for: each runs the program three times.
    const std::uint32_t seeds = std::max(1u, seedCount() / 4);
    for (const CallCase& c : kCases) {
        std::uint64_t hits = 0, misses = 0, codeHits = 0, served = 0;
        for (std::uint32_t seed = 1; seed <= seeds; ++seed) {
            SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
            const Outcome fast = expectFastAgreesWithReference(callProgram(c.kind, seed), false, {}, hostRoutine);
            hits += fast.stats.return_hits;
            // main's own return, to a pc no call pushed, misses once a run.
            misses += fast.stats.return_misses - 1;
            codeHits += fast.stats.invalidations - fast.stats.invalidations_without_code;
            served += fast.seen.size();
        }
        SCOPED_TRACE(c.name);
        EXPECT_GT(hits, 0u);
        if (c.kind == CallKind::movedRa || c.kind == CallKind::recursion) {
            EXPECT_GT(misses, 0u);
        }
        if (c.kind == CallKind::rewrittenSite) {
            EXPECT_GT(codeHits, 0u);
        }
        if (c.kind == CallKind::hostService) {
            EXPECT_GT(served, 0u);
        }
    }
}

// A callee whose call and return repeat without the hook starts an SPU DMA on one pass; the kernel event its
// completion delivers must come at the very next block entry, the return into the caller, before the caller's
// block runs (t4 is still the callee's 1 there), and only on that pass.
TEST(ExecutorDifferential, PendingWorkRaisedInsideACalleeStopsItsReturn) {
    constexpr std::uint32_t kCallee = kLeaf;
    Program p;
    p.pieces.emplace_back(kMain, std::vector<std::uint32_t>{
                                     lui(s0, 0x8010), sw(ra, 0, sp), lui(t0, 0x1F80), ori(t0, t0, 0x10C0),
                                     lui(t1, 0x0001), ori(t1, t1, 0x0001), sw(t1, 4, t0), addiu(t2, zero, 6),
                                     jal(kCallee), nop(), addiu(t4, zero, 0), sw(t2, 0x10, s0),
                                     addiu(t2, t2, -1), bne(t2, zero, -6), nop(),
                                     lw(ra, 0, sp), nop(), jr(ra), nop()});
    p.pieces.emplace_back(kCallee, std::vector<std::uint32_t>{
                                       addiu(t4, zero, 1), addiu(t3, zero, 3), bne(t2, t3, 4), nop(),
                                       lui(t1, 0x0100), ori(t1, t1, 0x0001), sw(t1, 8, t0), // CHCR: start
                                       jr(ra), nop()});
    const Prepare deliverEvents = [](GuestMachine& machine, Outcome& out) {
        machine.game().hle.events[0] =
            Hle::EventSlot{1, 1, 0, 0xF0000009u, 0x8000u, Hle::kEventModeCallback,
                           machine.hostRoutine([&out](Core& c) {
                               out.seen.insert(out.seen.end(), {c.regs.r[t2], c.regs.r[t4]});
                           })};
    };
    for (const bool tracked : {false, true}) {
        SCOPED_TRACE(tracked ? "places tracked" : "places not tracked");
        const Outcome fast = expectFastAgreesWithReference(p, tracked, {}, deliverEvents);
        EXPECT_EQ(fast.seen, (std::vector<std::uint32_t>{3, 1}));
        EXPECT_GT(fast.stats.boundary_replays, 0u);
    }
}

// A loop whose block stores only into the scratchpad never makes its writer known to the owner ledger (only
// RAM stores book one), so the RAM store gate stays shut in it; the scratchpad's own gate lets its stores go
// inline all the same. With a store duty active (the write-rollback journal) every one of them goes through
// the callbacks and does that duty, as in the reference; with vertex places tracked they are watched, and go
// inline as none of them stores a place or over one.
TEST(ExecutorDifferential, AScratchpadOnlyBlockStoresInlineWhileNoStoreDutyIsActive) {
    Program p;
    p.pieces.emplace_back(kMain, std::vector<std::uint32_t>{
                                     lui(s1, 0x1F80), sw(ra, 0, sp), addiu(t9, zero, 8),
                                     sw(t9, 0x20, s1), sh(t9, 0x26, s1), sb(t9, 0x29, s1), addiu(t9, t9, -1),
                                     bne(t9, zero, -5), addiu(s1, s1, 4), // the loop: scratchpad stores only
                                     lw(ra, 0, sp), nop(), jr(ra), nop()});
    struct Case {
        const char* name;
        bool trackPlaces, armRollback;
    };
    for (const Case& c : {Case{"no duty", false, false}, Case{"write rollback", false, true},
                          Case{"vertex places", true, false}}) {
        SCOPED_TRACE(c.name);
        const Outcome fast = run(p, true, c.trackPlaces, c.armRollback);
        const Outcome reference = run(p, false, c.trackPlaces, c.armRollback);
        ASSERT_TRUE(fast.result.returned()) << fast.result.detail;
        expectSame(fast, reference);
        // Without a duty, every store of the 8 passes but those a block makes before it has learned where
        // they go (through the callbacks) went inline; with places tracked as well, as none of them is watched.
        if (c.armRollback) {
            EXPECT_EQ(fast.stats.inline_scratch_stores, 0u);
        } else {
            EXPECT_GE(fast.stats.inline_scratch_stores, 18u);
        }
        EXPECT_EQ(fast.stats.inline_ram_stores, 0u);
        if (c.armRollback) {
            // The stores were journaled (as many entries as the reference's) and undone.
            EXPECT_GT(fast.rollbackEntries, 0u);
            EXPECT_TRUE(fast.scratchRolledBack == p.scratch);
        }
    }
}

// Loops whose head lies inside their block, after straight-line records: the back edge makes the entry check
// of the head itself and keeps the loop's registers in host registers across it. Every way out of such a loop
// must leave the guest state whole: the back edge not taken, a branch out on a late pass, a store over the
// loop's own words (the block's entries go, the back edge leaves), a break on a late pass, and loads and
// stores that give way to the callbacks. The run with marks, links and inline paths must agree with the hook
// seeing every entry.
TEST(ExecutorDifferential, LoopsWithTheirHeadInsideTheBlockLeaveEveryWay) {
    std::uint64_t loopEntries = 0;
    for (std::uint32_t seed = 1; seed <= seedCount(); ++seed) {
        const std::uint32_t kind = seed % 4;
        SCOPED_TRACE("seed " + std::to_string(seed) + ", way out " + std::to_string(kind));
        std::mt19937 rng(seed * 7919u);
        Program p = randomProgram(seed);
        // A main of its own: the bases, then a jump to the loop's block, where nothing knows them (an access
        // whose region the optimiser knows reads RAM without a callback, and a loop head ends what it knows,
        // so that the callbacks counted would depend on where blocks begin).
        constexpr std::uint32_t kLoop = kMain + 0x800;
        p.pieces.front().second = {lui(s0, 0x8010), lui(s1, 0x1F80), lui(s2, 0xA010), lui(s3, 0x0030),
                                   lui(s4, kPatched >> 16), ori(s4, s4, kPatched & 0xFFFF), j(kLoop), nop()};
        const auto passes = static_cast<std::int32_t>(6 + rng() % 12);
        std::vector<std::uint32_t> main = {sw(ra, 0, sp), addiu(t9, zero, passes)};
        for (std::uint32_t w : randomBody(rng, 1 + rng() % 5, false))
            main.push_back(w);
        const auto head = static_cast<std::int32_t>(main.size());
        for (std::uint32_t w : randomBody(rng, 2 + rng() % 6, kind == 0))
            main.push_back(w);
        const std::int32_t late = 1 + static_cast<std::int32_t>(rng() % 3);
        std::size_t out = 0; // the branch out, resolved below
        switch (kind) {
        case 1:
            main.insert(main.end(), {addiu(t8, t9, -late), nop()});
            out = main.size();
            main.insert(main.end(), {beq(t8, zero, 0), nop()});
            break;
        case 2: {
            // The loop's first word stored over with itself, as a loop that patches its own code does.
            const std::uint32_t at = kLoop + 4 * static_cast<std::uint32_t>(head);
            main.insert(main.end(), {lui(t8, at >> 16), ori(t8, t8, at & 0xFFFF), lw(s5, 0, t8), nop(), sw(s5, 0, t8)});
            break;
        }
        case 3:
            // A break on a late pass: the branch around it leaves the block on the other passes.
            main.insert(main.end(), {addiu(t8, t9, -late), bne(t8, zero, 2), nop(), break_()});
            break;
        default:
            break;
        }
        for (std::uint32_t w : randomBody(rng, 1 + rng() % 4, false))
            main.push_back(w);
        main.push_back(addiu(t9, t9, -1));
        main.push_back(bne(t9, zero, head - static_cast<std::int32_t>(main.size()) - 1));
        main.push_back(addu(v0, v0, v1));
        if (out != 0) main[out] |= static_cast<std::uint32_t>(main.size() - out - 1) & 0xFFFF;
        main.insert(main.end(), {lw(ra, 0, sp), nop(), jr(ra), nop()});
        p.pieces.emplace_back(kLoop, main);

        const Outcome fast = run(p, true, seed % 2 == 0);
        const Outcome slow = run(p, false, seed % 2 == 0);
        expectSame(fast, slow);
        expectSameHookEntries(fast, slow);
        // (A break ends the run as a host service, and a loop that stores over its own words on every pass
        // runs in the interpreter, which the policy always lets through for it: either way the two runs end
        // alike, which expectSame checks.)
        if (kind < 2) {
            EXPECT_TRUE(fast.result.returned()) << fast.result.detail;
        }
        loopEntries += fast.stats.loop_entries;
        if (HasFailure()) return;
    }
    // Back edges went on inside their block.
    EXPECT_GT(loopEntries, 0u);
}

// Loops of register instructions and loads only (through RAM, its first mirror, KSEG1 and the scratchpad),
// whose passes after the first entry check run a second copy of the body that tests no gate: every way out of
// it (the back edge not taken, a branch out on a late pass, a load off its inline path into the checked copy)
// must leave the guest state whole, with vertex places tracked (the gates watched, every third seed: only
// when more seeds than the default are asked for) or not, and agree with the hook seeing every entry.
TEST(ExecutorDifferential, LoopsOfLoadsLeaveTheirUngatedPassesEveryWay) {
    std::uint64_t loopEntries = 0;
    for (std::uint32_t seed = 1; seed <= std::max(2u, seedCount() / 2); ++seed) {
        const bool out = seed % 2 == 0;
        SCOPED_TRACE("seed " + std::to_string(seed) + (out ? ", branching out" : ""));
        std::mt19937 rng(seed * 104729u);
        Program p = randomProgram(seed);
        constexpr std::uint32_t kLoop = kMain + 0x800;
        p.pieces.front().second = {lui(s0, 0x8010), lui(s1, 0x1F80), lui(s2, 0xA010), lui(s3, 0x0030),
                                   lui(s4, kPatched >> 16), ori(s4, s4, kPatched & 0xFFFF), j(kLoop), nop()};
        const auto passes = static_cast<std::int32_t>(20 + rng() % 40);
        std::vector<std::uint32_t> main = {sw(ra, 0, sp), addiu(t9, zero, passes), addiu(t8, zero, 0)};
        const auto head = static_cast<std::int32_t>(main.size());
        const std::uint32_t count = 3 + rng() % 8;
        std::size_t exit = 0;
        while (main.size() < static_cast<std::size_t>(head) + count) {
            main.push_back(rng() % 3 == 0 ? randomAlu(rng) : randomAccess(rng, false));
            if (out && exit == 0 && rng() % 3 == 0) {
                main.insert(main.end(), {addiu(t8, t9, -5), nop()});
                exit = main.size();
                main.insert(main.end(), {beq(t8, zero, 0), nop()});
            }
        }
        main.push_back(addiu(t9, t9, -1));
        main.push_back(bne(t9, zero, head - static_cast<std::int32_t>(main.size()) - 1));
        main.push_back(addu(v0, v0, v1));
        if (exit != 0) main[exit] |= static_cast<std::uint32_t>(main.size() - exit - 1) & 0xFFFF;
        main.insert(main.end(), {lw(ra, 0, sp), nop(), jr(ra), nop()});
        p.pieces.emplace_back(kLoop, main);

        const Outcome fast = run(p, true, seed % 3 == 0);
        const Outcome slow = run(p, false, seed % 3 == 0);
        EXPECT_TRUE(fast.result.returned()) << fast.result.detail;
        expectSame(fast, slow);
        expectSameHookEntries(fast, slow);
        loopEntries += fast.stats.loop_entries;
        if (HasFailure()) return;
    }
    EXPECT_GT(loopEntries, 0u);
}

TEST(ExecutorDifferential, GteWorkBetweenBlockEntriesKeepsTheMarkedEntries) {
    // The GTE callbacks neither forget the marked entries nor look at the gates again: the fast run must
    // still agree with the hook seeing every entry, with vertex places tracked (the transfers carry places)
    // or not, and entries must still go on without the hook.
    std::uint64_t unhooked = 0;
    for (std::uint32_t seed = 1; seed <= seedCount(); ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const Outcome fast = expectFastAgreesWithReference(randomProgram(seed, true), seed % 2 == 0);
        unhooked += fast.stats.boundary_repeats + fast.stats.linked_entries + fast.stats.loop_entries +
                    fast.stats.boundary_replays;
        if (HasFailure()) return;
    }
    EXPECT_GT(unhooked, 0u);
}

// With vertex places tracked the loads the places care about go through the callbacks, and the stores that
// note a place call placedStore on the way (or are noted by translated code itself); those that leave the
// pending work, the gate inputs and the translated code alone keep the marked entries, so the seeded
// programs' loops, calls and returns still go on without the hook, and agree with the hook seeing every
// entry.
TEST(ExecutorDifferential, TrackedPlacesKeepTheMarkedEntriesAcrossMemoryCallbacks) {
    std::uint64_t repeats = 0, replays = 0;
    for (std::uint32_t seed = 1; seed <= seedCount(); ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const Outcome fast = expectFastAgreesWithReference(randomProgram(100 + seed, seed % 2 == 0), true);
        repeats += fast.stats.boundary_repeats + fast.stats.linked_entries + fast.stats.loop_entries;
        replays += fast.stats.boundary_replays;
        if (HasFailure()) return;
    }
    EXPECT_GT(repeats, 0u);
    EXPECT_GT(replays, 0u);
}

// With places tracked the gates are watched: the loads the vertex places care about (of a word that holds a
// place, a face-sort load) go through the callbacks, the rest inline (a store that notes a place noting it on
// the way), and the places end as in the reference.
TEST(ExecutorDifferential, TrackedPlacesWatchTheInlineAccesses) {
    std::uint64_t inlineLoads = 0, inlineRam = 0, inlineScratch = 0, placed = 0;
    for (std::uint32_t seed = 1; seed <= seedCount(); ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const Outcome fast = expectFastAgreesWithReference(randomProgram(200 + seed, true), true);
        inlineLoads += fast.stats.inline_loads;
        inlineRam += fast.stats.inline_ram_stores;
        inlineScratch += fast.stats.inline_scratch_stores;
        placed += fast.places.size() > 2 * 4 + sizeof(psx::cpu::VertexPlaces::OpenFace) ? 1 : 0;
        if (HasFailure()) return;
    }
    EXPECT_GT(inlineLoads, 0u);
    EXPECT_GT(inlineRam, 0u);
    EXPECT_GT(inlineScratch, 0u);
    EXPECT_GT(placed, 0u); // places were noted and carried
}

// Translated code is built for the place tracking of its run: untracked, the moves out of the GTE are made
// without the call that would hear of them. The same code run again after tracking is switched does what code
// built for the new mode does: its places end as those of the callbacks with tracking in that mode from the
// start (switched off and on between the runs, so that the second run starts from no place either way).
TEST(ExecutorDifferential, PlaceTrackingSwitchedBetweenRunsOfTheSameCode) {
    // Screen words moved out right after the command and in a later block, stored to RAM and the scratchpad,
    // and a control word moved over one of them.
    Program moves;
    std::vector<std::uint32_t> main = {lui(s0, 0x8010), lui(s1, 0x1F80), sw(ra, 0, sp), addiu(t9, zero, 6)};
    const auto head = static_cast<std::int32_t>(main.size());
    main.insert(main.end(), {mtc2(t9, 0), nop(), nop(), cop2(0x180001), nop(), nop(), mfc2(v0, 14), nop(),
                             mfc2(a0, 12), nop(), sw(v0, 0x40, s0), sw(a0, 0x44, s1), cfc2(a0, 26), nop(),
                             sw(a0, 0x48, s0), beq(zero, zero, 1), nop(), mfc2(v1, 13), nop(), sw(v1, 0x4C, s1),
                             addiu(t9, t9, -1)});
    main.push_back(bne(t9, zero, head - static_cast<std::int32_t>(main.size()) - 1));
    main.insert(main.end(), {nop(), lw(ra, 0, sp), nop(), jr(ra), nop()});
    moves.pieces.emplace_back(kMain, main);
    // Code built untracked running tracked would miss places; the other way round it would only be slow.
    const struct {
        const char* name;
        Program program;
        bool tracked;
    } cases[] = {{"moves, tracking switched on", moves, true},
                 {"moves, tracking switched off", moves, false},
                 {"seeded, tracking switched on", randomProgram(400, true), true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool tracked = c.tracked;
        const Between switchTo = [tracked](Core& core, psx::cpu::RecompExecutor&) {
            core.vertexPlaces.track(tracked);
        };
        const Between switchBack = [tracked](Core& core, psx::cpu::RecompExecutor&) {
            core.vertexPlaces.track(!tracked);
            core.vertexPlaces.track(tracked);
        };
        const Outcome switched = run(c.program, true, !tracked, false, true, switchTo);
        const Outcome reference = run(c.program, false, tracked, false, true, switchBack);
        ASSERT_TRUE(switched.result.returned()) << switched.result.detail;
        // The counts of the invalidations' work are left out: the switch drops the blocks a store would have
        // revoked.
        EXPECT_EQ(switched.result.pc, reference.result.pc);
        EXPECT_EQ(switched.result.cycles, reference.result.cycles);
        for (std::uint32_t r = 0; r < 32; ++r)
            EXPECT_EQ(switched.regs[r], reference.regs[r]) << "r" << r;
        EXPECT_TRUE(switched.ram == reference.ram) << "RAM differs";
        EXPECT_TRUE(switched.scratch == reference.scratch) << "scratchpad differs";
        EXPECT_TRUE(switched.owners == reference.owners) << "owner words differ";
        EXPECT_EQ(switched.writers, reference.writers);
        EXPECT_EQ(switched.latch, reference.latch) << "the writer latch differs";
        EXPECT_TRUE(switched.places == reference.places) << "the vertex places differ";
    }
    // The three screen words stored were noted (the control word moved over one of them notes nothing when
    // stored), and two registers still carry their places.
    EXPECT_GE(run(moves, true, true).places.size(), 4 * (9 + sizeof(psx::cpu::NotedPlace)));
}

// What translated code does for the watch itself ends as the callbacks end it: a register that carries its
// screen word is dropped by a load into it, a store of another word from it notes nothing and leaves its
// carry, and a store over a placed word forgets its place, inline. With the write rollback armed as well, every store goes through the
// callbacks but loads still drop inline, and the places rolled back with the stores are the reference's.
TEST(ExecutorDifferential, TrackedPlacesDroppedInlineAgreeWithTheCallbacks) {
    // Seeded programs with GTE work (without the rollback, TrackedPlacesWatchTheInlineAccesses runs them).
    for (std::uint32_t seed = 1; seed <= (seedCount() + 1) / 2; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed) + ", rollback armed");
        const Program p = randomProgram(300 + seed, true);
        const Outcome fast = run(p, true, true, true);
        const Outcome reference = run(p, false, true, true);
        ASSERT_TRUE(fast.result.returned()) << fast.result.detail;
        expectSame(fast, reference);
        if (HasFailure()) return;
    }
    // A scratchpad loop (its store gate needs no known writer) that notes a place from a carried register,
    // then stores the register once it holds another word, stores over the placed word, and stores the
    // register once more when it holds its carried word again, which notes the place: after the first passes
    // every store of it goes inline, translated code noting the place itself. After the loop a load into a
    // carrying register drops it inline.
    Program p;
    p.pieces.emplace_back(kMain, std::vector<std::uint32_t>{
                                     lui(s1, 0x1F80), sw(ra, 0, sp), addiu(t9, zero, 8),
                                     mtc2(t9, 0), nop(), nop(), cop2(0x180001), nop(), nop(),
                                     mfc2(v0, 14), nop(), sw(v0, 0x20, s1), addiu(v0, v0, 1),
                                     sw(v0, 0x24, s1), sw(t9, 0x20, s1), addiu(v0, v0, -1),
                                     sw(v0, 0x2C, s1), addiu(t9, t9, -1), bne(t9, zero, -16), nop(),
                                     mfc2(v1, 14), nop(), lw(v1, 0x28, s1),
                                     lw(ra, 0, sp), nop(), jr(ra), nop()});
    for (const bool armRollback : {false, true}) {
        SCOPED_TRACE(armRollback ? "directed, rollback armed" : "directed");
        const Outcome fast = run(p, true, true, armRollback);
        const Outcome reference = run(p, false, true, armRollback);
        ASSERT_TRUE(fast.result.returned()) << fast.result.detail;
        expectSame(fast, reference);
        if (armRollback)
            EXPECT_EQ(fast.stats.inline_scratch_stores, 0u);
        else
            EXPECT_GE(fast.stats.inline_scratch_stores, 12u);
        EXPECT_GE(fast.stats.inline_loads, 1u);
        // The last pass's store of the carried word noted its place (the word at 0x20 was stored over).
        EXPECT_EQ(fast.noted, (std::vector<std::uint32_t>{kScratchBase + 0x2C}));
    }
}

// The stores that note a place are made inline, the place noted on the way by a call or by translated code
// itself: a word store from a register that carries its screen word and a store of a screen register, into
// RAM and the scratchpad. Once the first passes have taught the loop its regions every store of it is inline,
// and the places end as the callbacks leave them; with the write rollback armed they all go through the
// callbacks.
TEST(ExecutorDifferential, TrackedPlacesNotedInlineAgreeWithTheCallbacks) {
    Program p;
    p.pieces.emplace_back(kMain, std::vector<std::uint32_t>{
                                     lui(s0, 0x8010), lui(s1, 0x1F80), sw(ra, 0, sp), addiu(t9, zero, 8),
                                     mtc2(t9, 0), nop(), nop(), cop2(0x180001), nop(), nop(),
                                     mfc2(v0, 14), nop(), sw(v0, 0x40, s0), sw(v0, 0x40, s1),
                                     swc2(14, 0x44, s0), swc2(15, 0x44, s1), sw(v0, 0x48, s0),
                                     addiu(t9, t9, -1), bne(t9, zero, -15), nop(),
                                     lw(ra, 0, sp), nop(), jr(ra), nop()});
    for (const bool armRollback : {false, true}) {
        SCOPED_TRACE(armRollback ? "rollback armed" : "rollback not armed");
        const Outcome fast = run(p, true, true, armRollback);
        const Outcome reference = run(p, false, true, armRollback);
        ASSERT_TRUE(fast.result.returned()) << fast.result.detail;
        expectSame(fast, reference);
        EXPECT_GE(fast.places.size(), 5 * (9 + sizeof(psx::cpu::NotedPlace))); // five words were noted
        if (armRollback) {
            EXPECT_EQ(fast.stats.inline_ram_stores + fast.stats.inline_scratch_stores, 0u);
        } else {
            EXPECT_GE(fast.stats.inline_ram_stores, 3u * 6);
            EXPECT_GE(fast.stats.inline_scratch_stores, 2u * 6);
        }
    }
}

// A store of a screen register that no longer holds its projected word (another word was moved into it since
// the command) notes nothing, and the placed word it stores over, in RAM and the scratchpad, forgets its place
// as it does through the callbacks.
TEST(ExecutorDifferential, TrackedPlacesStoredOverWithoutANoteAgreeWithTheCallbacks) {
    Program p;
    p.pieces.emplace_back(kMain, std::vector<std::uint32_t>{
                                     lui(s0, 0x8010), lui(s1, 0x1F80), sw(ra, 0, sp), addiu(t9, zero, 8),
                                     mtc2(t9, 0), nop(), nop(), cop2(0x180001), nop(), nop(),
                                     swc2(14, 0x40, s0), swc2(14, 0x40, s1), mfc2(t8, 14), nop(),
                                     addiu(t8, t8, 1), mtc2(t8, 14), nop(), nop(),
                                     swc2(14, 0x40, s0), swc2(14, 0x40, s1),
                                     addiu(t9, t9, -1), bne(t9, zero, -18), nop(),
                                     lw(ra, 0, sp), nop(), jr(ra), nop()});
    for (const bool armRollback : {false, true}) {
        SCOPED_TRACE(armRollback ? "rollback armed" : "rollback not armed");
        const Outcome fast = run(p, true, true, armRollback);
        const Outcome reference = run(p, false, true, armRollback);
        ASSERT_TRUE(fast.result.returned()) << fast.result.detail;
        expectSame(fast, reference);
        if (!armRollback) {
            EXPECT_GE(fast.stats.inline_ram_stores + fast.stats.inline_scratch_stores, 4u * 6);
        }
    }
}

// A screen word moved out after a GTE command of the same pass through its block takes the place translated
// code finds left for it, without a call; any other move calls. A table of moves: right after the command,
// after the word was rewritten (with another word and with its own), after a move into TRZ ended an
// adjustment the command used, in a later block or another function (whose owner the place names), at a
// loop's head inside the block, into a register dropped before and dropped after, and after a command that
// leaves the screen words rewritten before it. The places end as the callbacks leave them, with the write
// rollback armed or not.
TEST(ExecutorDifferential, TrackedScreenMovesCarriedInlineAgreeWithTheCallbacks) {
    constexpr std::uint32_t kCaller = 0x80011000, kMover = 0x80011100;
    const std::vector<std::uint32_t> rtps = {mtc2(t9, 0), nop(), nop(), cop2(0x180001), nop(), nop()};
    struct Case {
        const char* name;
        std::vector<std::uint32_t> body;
        bool adjusted = false;
    };
    auto after = [&](std::initializer_list<std::uint32_t> words) {
        std::vector<std::uint32_t> body = rtps;
        body.insert(body.end(), words);
        return body;
    };
    const Case cases[] = {
        {"each slot after the command",
         after({mfc2(v0, 14), nop(), mfc2(v1, 12), nop(), mfc2(a0, 15), nop(), mfc2(a1, 13), nop(),
                sw(v0, 0x40, s0), sw(v1, 0x44, s0), sw(a0, 0x48, s1), sw(a1, 0x4C, s1)})},
        {"after the word was rewritten",
         after({mfc2(v0, 14), nop(), mtc2(v0, 14), nop(), nop(), mfc2(v1, 14), nop(), mtc2(t9, 15), nop(), nop(),
                mfc2(a0, 13), nop(), mfc2(a1, 14), nop(), mtc2(t9, 12), nop(), nop(), mfc2(a2, 12), nop(),
                sw(v1, 0x40, s0), sw(a0, 0x44, s0), sw(a1, 0x48, s0), sw(a2, 0x4C, s1)})},
        {"after a move into TRZ",
         after({ctc2(t8, 7), nop(), nop(), mfc2(v0, 14), sll(a3, t9, 2), addu(a3, a3, s0), sw(v0, 0x40, a3)}),
         true},
        {"in a later block and in another function",
         after({beq(zero, zero, 1), nop(), mfc2(v0, 13), nop(), sw(v0, 0x40, s0), jal(kMover), nop(),
                sw(v1, 0x44, s0), jal(kCaller), nop(), mfc2(a0, 14), nop(), sw(a0, 0x48, s1)})},
        // The head of the inner loop is entered from the outer loop's back edge too, after another
        // function's command.
        {"at a head inside the block",
         {addiu(t6, zero, 2), mtc2(t9, 0), nop(), nop(), cop2(0x180001), nop(), nop(), addiu(t7, zero, 2),
          mfc2(v0, 14), nop(), sw(v0, 0x40, s0), addiu(t7, t7, -1), bne(t7, zero, -5), nop(), jal(kCaller), nop(),
          addiu(t6, t6, -1), bne(t6, zero, -11), nop()}},
        {"into registers dropped before and after",
         after({mfc2(v0, 14), nop(), addiu(v0, v0, 1), sw(v0, 0x40, s1), mfc2(a0, 12), nop(), addiu(a0, a0, 1),
                sw(a0, 0x44, s0), mfc2(v0, 13), nop(), sw(v0, 0x4C, s0), mfc2(a0, 14), nop(), sw(a0, 0x50, s1),
                mfc2(a1, 14), nop(), addiu(a1, a1, 1), sw(a1, 0x54, s0)})},
        {"after a command that keeps the rewritten screen words",
         after({mtc2(t9, 12), mtc2(t8, 13), nop(), nop(), cop2(0x1400006), nop(), nop(), mfc2(v0, 12), nop(),
                mfc2(v1, 13), nop(), mfc2(a0, 14), nop(), sw(v0, 0x40, s0), sw(v1, 0x44, s0),
                sw(a0, 0x48, s0)})},
    };
    for (const Case& c : cases) {
        Program p;
        std::vector<std::uint32_t> main = {lui(s0, 0x8010), lui(s1, 0x1F80), sw(ra, 0, sp), addiu(t9, zero, 6),
                                           addiu(t8, zero, 0x400)};
        const auto head = static_cast<std::int32_t>(main.size());
        main.insert(main.end(), c.body.begin(), c.body.end());
        main.push_back(addiu(t9, t9, -1));
        main.push_back(bne(t9, zero, head - static_cast<std::int32_t>(main.size()) - 1));
        main.insert(main.end(), {nop(), lw(ra, 0, sp), nop(), jr(ra), nop()});
        p.pieces.emplace_back(kMain, main);
        p.pieces.emplace_back(kMover, std::vector<std::uint32_t>{mfc2(v1, 14), nop(), jr(ra), nop()});
        std::vector<std::uint32_t> caller = rtps;
        caller.insert(caller.end(), {jr(ra), nop()});
        p.pieces.emplace_back(kCaller, caller);
        // With the adjustment the place table is there from the start, so that the first pass (the only one
        // the adjustment is in force in) moves its words inline.
        const Prepare adjust = [&](GuestMachine& machine, Outcome&) {
            if (!c.adjusted) return;
            machine.core().gte.setAdjustment({2.0f, 8.0f, 1.0f, 0x55, 1});
            machine.core().vertexPlaces.allocate();
        };
        for (const bool armRollback : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (armRollback ? ", rollback armed" : ""));
            const Outcome fast = run(p, true, true, armRollback, true, {}, adjust);
            const Outcome reference = run(p, false, true, armRollback, true, {}, adjust);
            ASSERT_TRUE(fast.result.returned()) << fast.result.detail;
            expectSame(fast, reference);
            EXPECT_GE(fast.places.size(), 2 * (9 + sizeof(psx::cpu::NotedPlace))); // words were noted
        }
    }
}

// A word store from a carrying register is noted by translated code itself unless the register was loaded
// from a word placed by the function whose face is open: the face moves that place, so the store calls the
// client. Here a registered face load opens the face, a register loaded from a placed word is stored while it
// is open (scratchpad and RAM) and again once a move into TRZ has ended it; the places end as the callbacks
// leave them, and differ from those of the same run without the face sort.
TEST(ExecutorDifferential, TrackedPlacesNotedInlineLeaveAnOpenFaceToTheCallbacks) {
    constexpr std::uint32_t kFace = 0x80015000;
    const std::uint32_t faceLoad = lw(t0, 0x60, s0);
    Program p;
    p.pieces.emplace_back(kMain, std::vector<std::uint32_t>{lui(s0, 0x8010), lui(s1, 0x1F80), sw(ra, 0, sp),
                                                            addiu(t9, zero, 8), addiu(t8, zero, 0x400), jal(kFace),
                                                            nop(), addiu(t9, t9, -1), bne(t9, zero, -4), nop(),
                                                            lw(ra, 0, sp), nop(), jr(ra), nop()});
    p.pieces.emplace_back(kFace, std::vector<std::uint32_t>{
                                     mtc2(t9, 0), nop(), nop(), cop2(0x180001), nop(), nop(), mfc2(v0, 14), nop(),
                                     sw(v0, 0x40, s0), faceLoad, lw(v1, 0x40, s0), nop(), sw(v1, 0x50, s1),
                                     sw(v1, 0x50, s0), ctc2(t8, 7), nop(), nop(), sw(v1, 0x54, s0), jr(ra), nop()});
    const Prepare faces = [&](GuestMachine& machine, Outcome&) {
        machine.core().vertexPlaces.sortFaces({kFace, faceLoad, 2.0f, [](std::uint32_t) { return 1; }});
    };
    const Outcome fast = run(p, true, true, false, true, {}, faces);
    const Outcome reference = run(p, false, true, false, true, {}, faces);
    ASSERT_TRUE(fast.result.returned()) << fast.result.detail;
    expectSame(fast, reference);
    EXPECT_GE(fast.stats.inline_ram_stores, 3u * 6);
    EXPECT_TRUE(fast.places != run(p, true, true).places) << "the open face moved no place";
}

// Loads whose destination is their base, with places tracked (watched gates) or not: the watched check
// borrows the destination's register while the base is in another, and needs a register of its own when
// the two are one; either way the load reads its address from the base it had.
TEST(ExecutorDifferential, LoadsIntoTheirOwnBaseAgreeWithTheCallbacks) {
    std::uint64_t inlineLoads = 0, tracked = 0;
    for (std::uint32_t seed = 1; seed <= seedCount(); ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const bool trackPlaces = seed % 3 != 0;
        const Outcome fast = expectFastAgreesWithReference(randomProgram(300 + seed, seed % 2 == 0, true), trackPlaces);
        inlineLoads += fast.stats.inline_loads;
        tracked += trackPlaces && fast.stats.inline_loads > 0 ? 1 : 0;
        if (HasFailure()) return;
    }
    EXPECT_GT(inlineLoads, 0u);
    EXPECT_GT(tracked, 0u); // loads went inline behind a watched gate
}

// The C library's word-clearing loop, which the optimiser can replace by a clear of host memory. Through
// the executor every cleared word must be a store like any other: booked to its writer, journaled for
// rollback, invalidating translated code, counted, and costing the loop's instructions. The reference is
// the same loop with its last word spelt differently (a nop that is not word 0), which no optimiser
// recognises, so it runs instruction by instruction.
constexpr std::uint32_t kClearedWords = 0x80013000;
constexpr std::uint32_t kClearedLeaf = kClearedWords + 0x20;
constexpr std::uint32_t kWordClear = 0x80014000;

Program wordClearProgram(bool recognisable) {
    Program p;
    std::fill(p.scratch.begin(), p.scratch.end(), std::uint8_t{0xAB});
    p.pieces.push_back({kWordClear,
                        {0x10a00006, 0x24a2ffff, 0x2403ffff, 0xac800000, 0x2442ffff, 0x1443fffd, 0x24840004,
                         0x03e00008, recognisable ? nop() : addu(zero, zero, zero)}});
    p.pieces.push_back({kClearedWords, std::vector<std::uint32_t>(0x20, 0xDEADBEEF)});
    p.pieces.push_back({kClearedLeaf, {addiu(v0, zero, 7), jr(ra), nop()}});
    p.pieces.push_back({kMain,
                        {sw(ra, 0, sp), lui(s0, kClearedWords >> 16), ori(s0, s0, kClearedWords & 0xFFFF),
                         // Translates the leaf inside the range, and books two words of it to this function.
                         jal(kClearedLeaf), nop(), sw(v0, 4, s0), sw(v0, 0x70, s0),
                         // Clears 0x18 words of RAM (over the leaf and one booked word, short of the other),
                         // 8 words of the scratchpad, and no word at all.
                         or_(a0, s0, zero), addiu(a1, zero, 0x18), jal(kWordClear), nop(), lui(a0, 0x1F80),
                         addiu(a1, zero, 8), jal(kWordClear), nop(), addiu(a1, zero, 0), jal(kWordClear),
                         nop(), lw(ra, 0, sp), nop(), jr(ra), nop()}});
    return p;
}

TEST(ExecutorDifferential, RecognisedWordClearDoesEveryStoreDuty) {
    struct Case {
        const char* name;
        bool inlineAccess, trackPlaces, armRollback;
    };
    for (const Case& c : {Case{"inline", true, false, false}, Case{"callbacks", false, false, false},
                          Case{"write rollback", true, false, true}}) {
        SCOPED_TRACE(c.name);
        const Outcome recognised = run(wordClearProgram(true), c.inlineAccess, c.trackPlaces, c.armRollback);
        Outcome reference = run(wordClearProgram(false), c.inlineAccess, c.trackPlaces, c.armRollback);
        ASSERT_TRUE(recognised.result.returned()) << recognised.result.detail;
        ASSERT_TRUE(reference.result.returned()) << reference.result.detail;
        // The one word the two programs differ in.
        for (std::vector<std::uint8_t>* ram : {&reference.ram, &reference.ramRolledBack})
            if (!ram->empty()) std::fill_n(ram->begin() + mainRamOffset(kWordClear + 32), 4, std::uint8_t{0});
        expectSame(recognised, reference);
        // The reference did clear, over translated code.
        EXPECT_EQ(reference.ram[mainRamOffset(kClearedLeaf)], 0u);
        EXPECT_EQ(reference.ram[mainRamOffset(kClearedWords + 0x60)], 0xEFu);
        EXPECT_EQ(reference.scratch[0x1C], 0u);
        EXPECT_EQ(reference.scratch[0x20], 0xABu);
        // A store the rollback will undo leaves translated code alone.
        if (!c.armRollback) {
            EXPECT_GT(reference.counters.invalidationRevokedBlocks, 0u);
        }
    }
}

// The store watch sees the stores translated code would make inline. A loop of byte, halfword and word
// stores into RAM and into the scratchpad runs warm (its blocks built and their writer known, so that its
// stores go inline while nothing is watched); with a watch armed over part of either region the reports are
// the ones the console's own sequence of instructions makes (count, address, width, value, pc, ra, sp), and
// not one store more or less is counted; armed and disarmed between budget ends, it reports exactly the
// stores run in between. With no watch the stores go inline again.
namespace watched {

using psx::cpu::ExecutionResult;

constexpr std::uint32_t kLoop = 0x80018000;
constexpr std::uint32_t kRamData = 0x80100000;
constexpr std::uint32_t kScratchData = 0x1F800100;
constexpr std::uint32_t kPasses = 8;
// Instructions before the loop, in each pass, after it.
constexpr std::uint64_t kSetUp = 4, kPass = 11, kTail = 2;

std::vector<std::uint32_t> loopProgram() {
    return {lui(s0, kRamData >> 16),
            lui(s1, kScratchData >> 16),
            addiu(t9, zero, static_cast<std::int32_t>(kPasses)),
            addiu(t0, zero, 0x7F),
            sb(t0, 0, s0),
            sh(t0, 2, s0),
            sw(t0, 4, s0),
            sb(t0, 0x100, s1),
            sh(t0, 0x102, s1),
            sw(t0, 0x104, s1),
            addiu(s0, s0, 8),
            addiu(s1, s1, 8),
            addiu(t9, t9, -1),
            bne(t9, zero, -10),
            addiu(t0, t0, 0x111),
            jr(ra),
            nop()};
}

struct Store {
    std::uint64_t index; // in the sequence of executed instructions
    std::uint32_t pc, address, width, value;
};

// Every store of one run of the loop, in the order the console makes them.
std::vector<Store> storeSequence() {
    std::vector<Store> out;
    for (std::uint32_t pass = 0; pass < kPasses; ++pass) {
        const std::uint32_t v = 0x7F + 0x111 * pass;
        const std::uint32_t ram = kRamData + 8 * pass, scratch = kScratchData + 8 * pass;
        const Store stores[] = {{0, 0, ram, 1, v & 0xFF},        {1, 0, ram + 2, 2, v & 0xFFFF},
                                {2, 0, ram + 4, 4, v},           {3, 0, scratch, 1, v & 0xFF},
                                {4, 0, scratch + 2, 2, v & 0xFFFF}, {5, 0, scratch + 4, 4, v}};
        for (const Store& store : stores) {
            Store s = store;
            s.pc = kLoop + 4 * static_cast<std::uint32_t>(kSetUp + store.index);
            s.index = kSetUp + kPass * pass + store.index;
            out.push_back(s);
        }
    }
    return out;
}

// The reports the watch over [lo, hi) gives for the stores executed from instruction `from` to `to`.
std::vector<std::string> expectedReports(std::uint32_t lo, std::uint32_t hi, std::uint64_t from, std::uint64_t to) {
    std::vector<std::string> out;
    for (const Store& s : storeSequence()) {
        const std::uint32_t physical = s.address & 0x1FFFFFFF;
        if (s.index < from || s.index >= to || physical < (lo & 0x1FFFFFFF) || physical >= (hi & 0x1FFFFFFF))
            continue;
        char line[96];
        std::snprintf(line, sizeof line, "store w%u [%08X]=%08X pc=%08X ra=%08X sp=%08X", s.width,
                      psx::debug::StoreWatch::displayAddress(physical), s.value, s.pc, kParkingPc, 0x801FFF00u);
        out.emplace_back(line);
    }
    return out;
}

std::vector<std::string> reports(const LogCapture& log) {
    std::vector<std::string> out;
    for (const std::string& line : log.snapshot())
        if (const std::size_t at = line.find(" store w"); at != std::string::npos) out.push_back(line.substr(at + 1));
    return out;
}

struct Machine {
    GuestMachine machine;
    Core& core = machine.core();
    psx::cpu::RecompExecutor& executor = core.recompExecutor();

    Machine() {
        core.imageCatalog().activate("watch image", {kImageBegin & 0x1FFFFFFF, kImageEnd & 0x1FFFFFFF}, 1);
        core.setCodeInvalidation(&executor);
        const std::vector<std::uint32_t> words = loopProgram();
        std::memcpy(core.ram + mainRamOffset(kLoop), words.data(), 4 * words.size());
        const std::uint32_t parking[] = {break_(), nop()};
        std::memcpy(core.ram + mainRamOffset(kParkingPc), parking, sizeof parking);
        psx::cpu::notifyExecutableWrite(core, {kLoop, kLoop + 4 * static_cast<std::uint32_t>(words.size())},
                                        psx::cpu::ExecutableWriteSource::debugger);
    }
    ExecutionResult run(std::uint32_t pc, std::uint64_t ticks = 1u << 20) {
        if (pc == kLoop) {
            core.regs.r[sp] = 0x801FFF00;
            core.regs.r[ra] = kParkingPc;
        }
        return executor.executeFunction(pc, kParkingPc, psx::cpu::ExecutionBudget{ticks, 64});
    }
    // Inline stores so far: RAM, scratchpad.
    std::pair<std::uint64_t, std::uint64_t> inlineStores() const {
        const recomp_execution_stats* s = recomp_get_execution_stats(executor.implementation().state);
        return {s->inline_ram_stores, s->inline_scratch_stores};
    }
    // Runs the loop twice unwatched, so that its blocks are built and its writer is known.
    void warm() {
        for (int i = 0; i < 2; ++i)
            ASSERT_TRUE(run(kLoop).returned());
    }
};

} // namespace watched

TEST(ExecutorStoreWatch, AWatchSeesEveryStoreTranslatedCodeWouldMakeInline) {
    using namespace watched;
    struct Case {
        const char* name;
        std::uint32_t lo, hi;
    };
    // Ranges through KSEG0, KSEG1 and the physical scratchpad: two start and end inside a pass, one holds
    // every pass and one none.
    const Case cases[] = {
        {"RAM", 0x80100006, 0x80100014},
        {"RAM through KSEG1", 0xA0100000, 0xA0100040},
        {"scratchpad", 0x1F800104, 0x1F800113},
        {"both regions miss", 0x80100040, 0x80100100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Machine m;
        m.warm();
        const auto before = m.inlineStores();
        ASSERT_TRUE(m.run(kLoop).returned());
        const auto unwatched = m.inlineStores();
        EXPECT_EQ(unwatched.first - before.first, 3 * kPasses);
        EXPECT_EQ(unwatched.second - before.second, 3 * kPasses);

        m.core.storeWatch().limit = 0;
        m.core.storeWatch().arm({c.lo, c.hi});
        LogCapture log;
        ASSERT_TRUE(m.run(kLoop).returned());
        const std::vector<std::string> expected = expectedReports(c.lo, c.hi, 0, ~std::uint64_t{0});
        EXPECT_EQ(reports(log), expected);
        EXPECT_EQ(m.core.storeWatch().hits, expected.size());
        EXPECT_EQ(m.inlineStores(), unwatched);

        // Disarmed, the warm blocks store inline again.
        m.core.storeWatch().arm({0, 0});
        ASSERT_TRUE(m.run(kLoop).returned());
        EXPECT_EQ(m.inlineStores().first - unwatched.first, 3 * kPasses);
        EXPECT_EQ(m.inlineStores().second - unwatched.second, 3 * kPasses);
        EXPECT_EQ(reports(log).size(), expected.size());
    }
}

TEST(ExecutorStoreWatch, AWatchArmedAndDisarmedMidRunReportsTheStoresInBetween) {
    using namespace watched;
    const std::uint32_t lo = 0x80100000, hi = 0x80100400;
    // Budget ends: where the watch is armed, and where it is disarmed again.
    const std::pair<std::uint64_t, std::uint64_t> stops[] = {{15, 30}, {kSetUp, 3 * kPass}, {40, 2}};
    for (const auto& [armAfter, watchFor] : stops) {
        SCOPED_TRACE(armAfter);
        Machine m;
        m.warm();
        using psx::cpu::ExecutionResult;
        const ExecutionResult first = m.run(kLoop, armAfter);
        ASSERT_EQ(first.reason, psx::cpu::ExecutionExitReason::budgetExhausted);
        m.core.storeWatch().limit = 0;
        m.core.storeWatch().arm({lo, hi});
        LogCapture log;
        const ExecutionResult second = m.run(first.pc, watchFor);
        ASSERT_EQ(second.reason, psx::cpu::ExecutionExitReason::budgetExhausted);
        m.core.storeWatch().arm({0, 0});
        const ExecutionResult third = m.run(second.pc);
        ASSERT_TRUE(third.returned());
        const std::uint64_t armed = first.cycles, disarmed = first.cycles + second.cycles;
        ASSERT_EQ(disarmed + third.cycles, kSetUp + kPass * kPasses + kTail);
        const std::vector<std::string> expected = expectedReports(lo, hi, armed, disarmed);
        EXPECT_EQ(reports(log), expected);
        EXPECT_EQ(m.core.storeWatch().hits, 0u); // disarming counted nothing more
        for (std::uint32_t pass = 0; pass < kPasses; ++pass) {
            std::uint32_t word = 0;
            std::memcpy(&word, m.core.ram + mainRamOffset(kRamData + 8 * pass + 4), 4);
            EXPECT_EQ(word, 0x7F + 0x111 * pass);
        }
    }
}

// With all registers asked for, the watch shows each store's registers as the store saw them: routines that
// change registers in host registers (ra among them, read again after a store through C) and store into the
// watched stack words, run cold (the stores' access mode not yet learned) and warm (compiled with it, each
// store through its C path while the watch shuts the store gate).
TEST(ExecutorStoreWatch, AWatchShowsEveryRegisterAsEachStoreSawIt) {
    constexpr std::uint32_t kCode = 0x80019000, kSp = 0x801FFF00;
    using Changes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    struct WatchedStore {
        std::uint32_t index; // of the store among the routine's words
        std::uint32_t width, address, value;
        Changes changed; // the registers that differ from the start at the store
    };
    struct Case {
        const char* name;
        std::vector<std::uint32_t> words;
        std::vector<WatchedStore> stores;
    };
    // Every register starts as 0x1000 * its number + 0x11, but for sp and ra.
    const auto start = [](std::uint32_t reg) {
        return reg == sp ? kSp : reg == ra ? kParkingPc : reg == 0 ? 0u : 0x1000 * reg + 0x11;
    };
    const Case cases[] = {
        {"ra changed in a register and read again after a store through C",
         {addiu(ra, ra, 8), sw(t0, 0, sp), addu(t2, ra, zero), sw(t2, 4, sp), addiu(ra, ra, -8), jr(ra), nop()},
         {{1, 4, kSp, start(t0), {{ra, kParkingPc + 8}}},
          {3, 4, kSp + 4, kParkingPc + 8, {{ra, kParkingPc + 8}, {t2, kParkingPc + 8}}}}},
        {"registers changed in host registers before each store",
         {addiu(t1, t1, 1), addiu(a0, a0, 2), lui(s0, 0x1234), or_(v0, s0, a0), addiu(k0, zero, 7), sw(v0, 8, sp),
          addu(t3, t1, a0), sh(t3, 12, sp), addiu(sp, sp, -16), sb(t3, 30, sp), addiu(sp, sp, 16), jr(ra), nop()},
         {{5, 4, kSp + 8, 0x12340000 | (start(a0) + 2),
           {{t1, start(t1) + 1}, {a0, start(a0) + 2}, {s0, 0x12340000}, {v0, 0x12340000 | (start(a0) + 2)}, {k0, 7}}},
          {7, 2, kSp + 12, (start(t1) + 1 + start(a0) + 2) & 0xFFFF,
           {{t1, start(t1) + 1}, {a0, start(a0) + 2}, {s0, 0x12340000}, {v0, 0x12340000 | (start(a0) + 2)}, {k0, 7},
            {t3, start(t1) + 1 + start(a0) + 2}}},
          {9, 1, kSp + 14, (start(t1) + 1 + start(a0) + 2) & 0xFF,
           {{t1, start(t1) + 1}, {a0, start(a0) + 2}, {s0, 0x12340000}, {v0, 0x12340000 | (start(a0) + 2)}, {k0, 7},
            {t3, start(t1) + 1 + start(a0) + 2}, {sp, kSp - 16}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuestMachine machine;
        Core& core = machine.core();
        psx::cpu::RecompExecutor& executor = core.recompExecutor();
        core.imageCatalog().activate("watch image", {kImageBegin & 0x1FFFFFFF, kImageEnd & 0x1FFFFFFF}, 1);
        core.setCodeInvalidation(&executor);
        std::memcpy(core.ram + mainRamOffset(kCode), c.words.data(), 4 * c.words.size());
        const std::uint32_t parking[] = {break_(), nop()};
        std::memcpy(core.ram + mainRamOffset(kParkingPc), parking, sizeof parking);
        psx::cpu::notifyExecutableWrite(core, {kCode, kCode + 4 * static_cast<std::uint32_t>(c.words.size())},
                                        psx::cpu::ExecutableWriteSource::debugger);
        core.storeWatch().limit = 0;
        core.storeWatch().withRegisters = true;
        core.storeWatch().arm({kSp - 0x100, kSp + 0x100});

        std::vector<std::string> expected;
        for (const WatchedStore& st : c.stores) {
            std::uint32_t regs[32];
            for (std::uint32_t r = 0; r < 32; ++r)
                regs[r] = start(r);
            for (const auto& [reg, value] : st.changed)
                regs[reg] = value;
            char line[128];
            std::snprintf(line, sizeof line, "store w%u [%08X]=%08X pc=%08X ra=%08X sp=%08X", st.width, st.address,
                          st.value, kCode + 4 * st.index, regs[ra], regs[sp]);
            expected.emplace_back(line);
            std::string gprs = "  gprs:";
            for (std::uint32_t r = 0; r < 32; ++r) {
                char word[24];
                std::snprintf(word, sizeof word, " %s=%08X", psx::cpu::kGprNames[r], regs[r]);
                gprs += word;
            }
            expected.push_back(gprs);
        }
        for (const char* run : {"cold", "warm"}) {
            SCOPED_TRACE(run);
            for (std::uint32_t r = 0; r < 32; ++r)
                core.regs.r[r] = start(r);
            LogCapture log;
            const psx::cpu::ExecutionResult result =
                executor.executeFunction(kCode, kParkingPc, psx::cpu::ExecutionBudget{1000, 8});
            ASSERT_TRUE(result.returned()) << result.detail;
            std::vector<std::string> seen;
            for (const std::string& line : log.snapshot()) {
                if (const std::size_t at = line.find(" store w"); at != std::string::npos) seen.push_back(line.substr(at + 1));
                if (const std::size_t at = line.find("  gprs:"); at != std::string::npos) seen.push_back(line.substr(at));
            }
            EXPECT_EQ(seen, expected);
        }
    }
}

} // namespace
} // namespace zentrix::test
