#include "synthetic_title.h"
#include "environment.h"

#include "cd/iso9660_writer.h"
#include "mips_asm.h"

#include "psx/catalog/single_title_catalog.h"
#include "psx/core/core.h"
#include "psx/game/game.h"
#include "runtime/catalog.h"
#include "runtime/runtime.h"
#include "tallow/config.h"
#include "tallow/format.h"
#include "tallow/sha.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <map>
#include <cstdlib>
#include <cstring>

namespace zentrix::test::synthetic {
namespace {

using namespace mips;

constexpr const char* kDiscVar = "ZENTRIX_KR_DISC";

// The upper half for a lui that an addiu/lw/sw with the lower half completes (the lower half is signed).
constexpr std::uint32_t hi(std::uint32_t address) {
    return (address + 0x8000) >> 16;
}
constexpr std::int32_t lo(std::uint32_t address) {
    return static_cast<std::int16_t>(address & 0xFFFF);
}

// The words every trampoline begins with: count the call and, while there is room, log it.
std::vector<std::uint32_t> loggerWords(std::uint32_t address) {
    static_assert(kCallCount + 16 == kCallLog && (kCallLog & 0xFFFF) == 0);
    std::vector<std::uint32_t> words = {
        lui(at, kCallLog >> 16),
        lw(t9, -16, at),
        nop(),
        sltiu(t7, t9, kCallLogCapacity),
        sll(t8, t9, 4),
        sll(t6, t9, 3),
        addu(t8, t8, t6),
        addu(t8, t8, at),
        addiu(t9, t9, 1),
        sw(t9, -16, at),
        beq(t7, zero, 8),
        lui(t9, address >> 16),
        ori(t9, t9, address & 0xFFFF),
        sw(t9, 0, t8),
        sw(ra, 4, t8),
        sw(a0, 8, t8),
        sw(a1, 12, t8),
        sw(a2, 16, t8),
        sw(a3, 20, t8),
    };
    return words;
}

std::vector<std::uint32_t> spinTask() {
    return {lui(t1, hi(kSpinCount)), lw(t0, lo(kSpinCount), t1), nop(), addiu(t0, t0, -1), bne(t0, zero, -2), nop(),
            lui(a0, 0xff00), jal(0x800eddbc), nop(), j(kSpinTask), nop()};
}

// Pads a piece of a routine with nops so that, with the `jal` and its delay slot that follow, it is
// `count` instructions long: the twins charge what the native forms charge, piece by piece.
void padTo(std::vector<std::uint32_t>& words, std::size_t pieceStart, std::size_t count) {
    EXPECT_LE(words.size() - pieceStart + 2, count);
    while (words.size() - pieceStart + 2 < count)
        words.push_back(nop());
}

std::vector<std::uint32_t> plainReturn() {
    return {jr(ra), nop()};
}

// A routine with forward and backward branches to labels, resolved by finish().
class Routine {
public:
    Routine& operator<<(std::uint32_t word) {
        words_.push_back(word);
        return *this;
    }
    void label(int id) { labels_[id] = words_.size(); }
    // A branch encoded with offset 0, aimed at the label.
    Routine& branch(std::uint32_t word, int id) {
        fixups_.emplace_back(words_.size(), id);
        words_.push_back(word);
        return *this;
    }
    std::vector<std::uint32_t> finish() {
        for (const auto& [at, id] : fixups_) {
            EXPECT_TRUE(labels_.contains(id)) << "label " << id;
            const auto offset = static_cast<std::int32_t>(labels_[id]) - static_cast<std::int32_t>(at + 1);
            words_[at] |= static_cast<std::uint32_t>(offset) & 0xFFFF;
        }
        return words_;
    }

private:
    std::vector<std::uint32_t> words_;
    std::map<int, std::size_t> labels_;
    std::vector<std::pair<std::size_t, int>> fixups_;
};

// Records the fifth argument (sp + 16) at the index of the call just logged.
std::vector<std::uint32_t> fifthArgumentLogger() {
    static_assert((kStackArgLog & 0xFFFF) == 0);
    Routine r;
    r << lui(at, hi(kCallCount)) << lw(t9, lo(kCallCount), at) << lw(t6, 16, sp)
      << sltiu(t7, t9, kCallLogCapacity + 1);
    r.branch(beq(t7, zero, 0), 1);
    r << sll(t9, t9, 2) << lui(at, kStackArgLog >> 16) << addu(at, at, t9) << sw(t6, -4, at);
    r.label(1);
    r << jr(ra) << nop();
    return r.finish();
}

// One pad's words from a table of held words: previous = the old held, pressed = held & ~previous.
void padWords(Routine& r, std::uint32_t table, std::uint32_t held, int labels) {
    r << lui(t0, hi(table)) << addiu(t0, t0, lo(table)) << lw(t1, 0, t0) << lw(t2, 4, t0);
    r.branch(beq(t1, zero, 0), labels + 1);
    r << sltu(t3, t2, t1);
    r.branch(bne(t3, zero, 0), labels + 2);
    r << nop() << addiu(t2, t1, -1);
    r.label(labels + 2);
    r << sll(t4, t2, 2) << addu(t4, t4, t0) << lw(t5, 8, t4) << addiu(t2, t2, 1) << sw(t2, 4, t0)
      << lui(t6, hi(held)) << lhu(t7, lo(held), t6) << sh(t5, lo(held), t6) << sh(t7, lo(held + 2), t6)
      << nor(t8, t7, zero) << and_(t8, t8, t5) << sh(t8, lo(held + 4), t6);
    r.label(labels + 1);
}

// The game's pad routine: pad one's words, then pad two's.
std::vector<std::uint32_t> padRoutine() {
    constexpr std::uint32_t kHeld = 0x80166c08, kHeldTwo = 0x80166d50;
    static_assert(hi(kHeld) == hi(kHeld + 4) && hi(kHeldTwo) == hi(kHeldTwo + 4));
    Routine r;
    padWords(r, kPadTable, kHeld, 0);
    padWords(r, kPadTwoTable, kHeldTwo, 10);
    r << jr(ra) << nop();
    return r.finish();
}

// The sprite builder's record of the word at a0 + 0x40, at the index of the call just logged.
std::vector<std::uint32_t> objectWordLogger() {
    static_assert((kObjectWordLog & 0xFFFF) == 0);
    Routine r;
    r << lui(at, hi(kCallCount)) << lw(t9, lo(kCallCount), at) << lw(t6, 0x40, a0)
      << sltiu(t7, t9, kCallLogCapacity + 1);
    r.branch(beq(t7, zero, 0), 1);
    r << sll(t9, t9, 2) << lui(at, kObjectWordLog >> 16) << addu(at, at, t9) << sw(t6, -4, at);
    r.label(1);
    return r.finish();
}

std::vector<std::uint32_t> joined(std::vector<std::uint32_t> first, const std::vector<std::uint32_t>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// The player object's fields the stubs touch.
constexpr std::uint32_t kPlayerObject = 0x801418C8;

// While kGameFrame is set: the frame tick, the ordering-table reset and the HUD pass.
std::vector<std::uint32_t> gameFrame() {
    Routine r;
    r << lui(t0, hi(kGameFrame)) << lw(t0, lo(kGameFrame), t0) << nop();
    r.branch(beq(t0, zero, 0), 1);
    r << nop() << addiu(sp, sp, -24) << sw(ra, 20, sp) << jal(0x80021158) << nop() << jal(0x800241e8) << nop()
      << jal(0x80024e70) << nop() << lw(ra, 20, sp) << addiu(sp, sp, 24);
    r.label(1);
    r << jr(ra) << nop();
    return r.finish();
}

std::vector<std::uint32_t> playerInit() {
    return {lui(t0, hi(kPlayerObject)), addiu(t0, t0, lo(kPlayerObject)), addiu(t1, zero, 1), sb(t1, 0, t0),
            sb(t1, 4, t0), addiu(t1, zero, kPlayerInitLife), sb(t1, 92, t0), addiu(t1, zero, kPlayerInitMarker),
            sb(t1, 100, t0), lui(t1, 0x1f80), lw(t1, 0x14, t1), nop(), jr(ra), sw(t1, 56, t0)};
}

std::vector<std::uint32_t> turnStep() {
    return {lui(t0, hi(kTurnStep)), lw(t1, lo(kTurnStep), t0), lui(t0, hi(kPlayerObject)),
            lw(t2, lo(kPlayerObject) + 8, t0), nop(), addu(t2, t2, t1), jr(ra), sw(t2, lo(kPlayerObject) + 8, t0)};
}

// What the game's routines see of pad one's words, and the bytes they change that co-op puts back.
std::vector<std::uint32_t> turnView() {
    constexpr std::uint32_t kPadOne = 0x80166c08;
    return {lui(t0, hi(kPadOne)), lhu(t1, lo(kPadOne), t0), lhu(t2, lo(kPadOne) + 2, t0),
            lhu(t3, lo(kPadOne) + 4, t0), lui(t4, hi(kTurnView)), sh(t1, lo(kTurnView), t4),
            sh(t2, lo(kTurnView) + 2, t4), sh(t3, lo(kTurnView) + 4, t4), lui(t6, 0x1f80), lw(t6, 0x34, t6),
            nop(), lbu(t7, 0, t6), nop(), sb(t7, lo(kTurnView) + 10, t4), addiu(t5, zero, kTurnMark),
            lui(t0, hi(0x80166bb0)), sb(t5, lo(0x80166bb0), t0), lui(t0, hi(0x801721e0)), jr(ra),
            sb(t5, lo(0x801721e0), t0)};
}

std::vector<std::uint32_t> spawnView() {
    return {lui(t0, hi(0x80172203)), lbu(t1, lo(0x80172203), t0), lbu(t2, lo(0x801721de), t0),
            lui(t4, hi(kTurnView)), sb(t1, lo(kTurnView) + 8, t4), sb(t2, lo(kTurnView) + 9, t4),
            addiu(t5, zero, kTurnMark), lui(t0, hi(0x801419f4)), sb(t5, lo(0x801419f4), t0),
            sb(t5, lo(0x80141a48), t0), jr(ra), sb(t5, lo(0x80141a9c), t0)};
}

std::vector<std::uint32_t> answerByte(std::uint32_t address) {
    return {lui(t0, hi(address)), lbu(v0, lo(address), t0), nop(), jr(ra), nop()};
}

// A contact test: records the first byte of the resident copy of the first lent member, then answers.
std::vector<std::uint32_t> hitView(std::uint32_t address) {
    return joined({lui(t6, 0x1f80), lw(t6, 0x34, t6), nop(), lbu(t7, 0, t6), lui(t4, hi(kTurnView)),
                   sb(t7, lo(kTurnView) + 11, t4)},
                  answerByte(address));
}

std::vector<std::uint32_t> answerHalfword(std::uint32_t address) {
    return {lui(t0, hi(address)), lh(v0, lo(address), t0), nop(), jr(ra), nop()};
}

// Appends the packets of a script to the arenas whose cursors are the scratchpad words 0x1f800100 on.
std::vector<std::uint32_t> packetAppender(std::uint32_t script) {
    Routine r;
    r << lui(t0, hi(script)) << addiu(t0, t0, lo(script)) << lw(t1, 0, t0) << addiu(t0, t0, 4);
    r.label(1);
    r.branch(beq(t1, zero, 0), 9);
    r << addiu(t1, t1, -1) << lw(t2, 0, t0) << lw(t3, 4, t0) << addiu(t0, t0, 8) << sll(t2, t2, 2)
      << lui(t4, 0x1f80) << addu(t4, t4, t2) << lw(t5, 0x100, t4) << sll(t6, t3, 24) << lui(t7, 0x00ff)
      << ori(t7, t7, 0xffff) << or_(t6, t6, t7) << sw(t6, 0, t5) << addiu(t5, t5, 4);
    r.label(2);
    r.branch(beq(t3, zero, 0), 3);
    r << nop() << lw(t6, 0, t0) << addiu(t0, t0, 4) << sw(t6, 0, t5) << addiu(t5, t5, 4);
    r.branch(beq(zero, zero, 0), 2);
    r << addiu(t3, t3, -1);
    r.label(3);
    r << sw(t5, 0x100, t4);
    r.branch(beq(zero, zero, 0), 1);
    r << nop();
    r.label(9);
    r << jr(ra) << nop();
    return r.finish();
}

// The game's layer drawing, as far as the margins see it: appends the layer's scripted tiles to arena 2
// (16 bytes each, the tag ending the list) and links each into its bucket of the current buffer: the
// bucket's first tile behind its head packet (and the bucket word set), later ones behind its tail.
std::vector<std::uint32_t> tileBuilder() {
    Routine r;
    r << sll(t0, a0, 12) << lui(t1, hi(kTileScripts)) << addiu(t1, t1, lo(kTileScripts)) << addu(t0, t0, t1)
      << lw(t1, 0, t0) << addiu(t0, t0, 4) << lui(t2, 0x1f80) << lw(t3, 0x108, t2) << lw(t4, 0, t2)
      << lui(a1, 0x00ff) << ori(a1, a1, 0xffff) << nor(a2, a1, zero) << sll(v0, t4, 7) << sll(t4, t4, 6)
      << addu(v0, v0, t4);
    r.label(1);
    r.branch(beq(t1, zero, 0), 9);
    r << addiu(t1, t1, -1) << lw(t5, 0, t0) << lw(t6, 4, t0) << lw(t7, 8, t0) << lw(t8, 12, t0)
      << addiu(t0, t0, 16) << sw(t6, 4, t3) << sw(t7, 8, t3) << sw(t8, 12, t3) << lui(t6, 0x0300)
      << or_(t6, t6, a1) << sw(t6, 0, t3) << sll(t5, t5, 2) << addu(t5, t5, v0) << lui(t6, hi(kBucketWords))
      << addu(t6, t6, t5) << lw(t7, lo(kBucketWords), t6) << and_(t9, t3, a1);
    r.branch(bne(t7, zero, 0), 2);
    r << lui(t8, hi(kBucketTails)) << sll(a3, t5, 1) << lui(t7, hi(kBucketHeads)) << addu(t7, t7, a3)
      << addiu(t7, t7, lo(kBucketHeads)) << lw(a3, 0, t7) << nop() << and_(a3, a3, a2) << or_(a3, a3, t9)
      << sw(a3, 0, t7) << addiu(a3, zero, 1) << sw(a3, lo(kBucketWords), t6);
    r.branch(beq(zero, zero, 0), 3);
    r << addu(t8, t8, t5);
    r.label(2);
    r << addu(t8, t8, t5) << lw(a3, lo(kBucketTails), t8) << nop() << lw(t7, 0, a3) << nop()
      << and_(t7, t7, a2) << or_(t7, t7, t9) << sw(t7, 0, a3);
    r.label(3);
    r << sw(t3, lo(kBucketTails), t8);
    r.branch(beq(zero, zero, 0), 1);
    r << addiu(t3, t3, 16);
    r.label(9);
    r << jr(ra) << sw(t3, 0x108, t2);
    return r.finish();
}

// The game's splice of a layer: for bucket g = 0..7 and, within it, the layer's first group then its
// second, a linked bucket's tail takes the slot entry's next packet and the entry takes the bucket's head.
std::vector<std::uint32_t> bucketBuilder() {
    constexpr std::uint32_t kDisplayBufferWord = 0x80142f80, kLayerRecords = 0x801419b0;
    Routine r;
    r << lui(t0, hi(kDisplayBufferWord)) << lw(t0, lo(kDisplayBufferWord), t0) << lui(t1, 0x1f80)
      << lw(t1, 0, t1) << addiu(t0, t0, 112) << sll(v0, t1, 7) << sll(t1, t1, 6) << addu(v0, v0, t1)
      << sll(t2, a0, 6) << sll(t3, a0, 4) << addu(t2, t2, t3) << sll(t3, a0, 2) << addu(t2, t2, t3)
      << lui(t3, hi(kLayerRecords)) << addiu(t3, t3, lo(kLayerRecords)) << addu(t2, t2, t3) << lb(t3, 0x4a, t2)
      << lb(t4, 0x4b, t2) << nop() << sll(t3, t3, 2) << addu(t3, t3, t0) << sll(t4, t4, 2) << addu(t4, t4, t0)
      << lui(a1, 0x00ff) << ori(a1, a1, 0xffff) << nor(a2, a1, zero) << sll(t5, a0, 5) << addu(t5, t5, v0)
      << addiu(t6, zero, 0);
    r.label(1);
    r << andi(t7, t6, 1) << srl(t8, t6, 1) << sll(t8, t8, 2) << addu(t8, t8, t5);
    r.branch(beq(t7, zero, 0), 2);
    r << or_(t9, t3, zero) << or_(t9, t4, zero) << addiu(t8, t8, 96);
    r.label(2);
    r << lui(at, hi(kBucketWords)) << addu(at, at, t8) << lw(t7, lo(kBucketWords), at) << nop();
    r.branch(beq(t7, zero, 0), 3);
    r << nop() << sll(a3, t8, 1) << lui(at, hi(kBucketHeads)) << addu(at, at, a3)
      << addiu(a3, at, lo(kBucketHeads)) << lui(at, hi(kBucketTails)) << addu(at, at, t8)
      << lw(t7, lo(kBucketTails), at) << lw(v1, 0, t9) << nop() << lw(t8, 0, t7) << and_(at, v1, a1)
      << and_(t8, t8, a2) << or_(t8, t8, at) << sw(t8, 0, t7) << and_(v1, v1, a2) << and_(at, a3, a1)
      << or_(v1, v1, at) << sw(v1, 0, t9);
    r.label(3);
    r << addiu(t6, t6, 1) << sltiu(t7, t6, 16);
    r.branch(bne(t7, zero, 0), 1);
    r << nop() << jr(ra) << nop();
    return r.finish();
}

// The game's addresses of its loads.
constexpr std::uint32_t kDirectRequest = 0x80013890;
constexpr std::uint32_t kDirectCdSetup = 0x80013968;
constexpr std::uint32_t kDirectReadyCallback = 0x80013a20;
constexpr std::uint32_t kArchiveRequest = 0x80013ad8;
constexpr std::uint32_t kArchiveCdSetup = 0x80013da8;
constexpr std::uint32_t kArchiveReadyCallback = 0x80013e68;
constexpr std::uint32_t kArchivePostprocess = 0x80014780;
constexpr std::uint32_t kArchiveStatus = 0x8001385c;
constexpr std::uint32_t kPublishDirectReady = 0x80013650;
constexpr std::uint32_t kLoadingPresentationWait = 0x80013530;
constexpr std::uint32_t kIssueLocation = 0x800e61bc;
constexpr std::uint32_t kCdReady = 0x800e5d40;
constexpr std::uint32_t kCdControl = 0x800e5d90;
constexpr std::uint32_t kCdGetSector = 0x800e6158;
constexpr std::uint32_t kReadyCallbackWord = 0x8011dd20;
constexpr std::uint32_t kRequestStateByte = 0x801406ac;
constexpr std::uint32_t kSetupLba = 0x80137ccc;
constexpr std::uint32_t kSetupWord = 0x80137cec;
constexpr std::uint32_t kLocation = 0x80137cf8;
constexpr std::uint32_t kRingPending = 0x8013bd40;
constexpr std::uint32_t kRingProducer = 0x80137cf0;
constexpr std::uint32_t kRingConsumer = 0x80137cf4;

// a0 = the request id: the table's LBA goes to the setup's LBA word, its byte count to kLoadRemaining,
// then the CD setup runs; an archive request registers its ready callback afterwards.
std::vector<std::uint32_t> requestRoutine(std::uint32_t setup, std::uint32_t callback) {
    std::vector<std::uint32_t> w = {addiu(sp, sp, -24), sw(ra, 20, sp), sll(t0, a0, 2), sll(t1, a0, 3),
                                    addu(t0, t0, t1), lui(t1, hi(kRequestTable)), addu(t1, t1, t0),
                                    lw(t2, lo(kRequestTable), t1), lw(t3, lo(kRequestTable) + 4, t1),
                                    lui(at, hi(kSetupLba)), sw(t2, lo(kSetupLba), at), lui(at, hi(kLoadRemaining)),
                                    jal(setup), sw(t3, lo(kLoadRemaining), at)};
    if (callback != 0)
        w.insert(w.end(), {lui(at, hi(kReadyCallbackWord)), lui(t0, hi(callback)), addiu(t0, t0, lo(callback)),
                           sw(t0, lo(kReadyCallbackWord), at)});
    w.insert(w.end(), {lw(ra, 20, sp), nop(), jr(ra), addiu(sp, sp, 24)});
    return w;
}

// The setups' common head: frame, the location issue with the LBA word and the location buffer, the
// Setmode byte on the stack.
std::vector<std::uint32_t> setupHead(bool direct) {
    std::vector<std::uint32_t> w = {addiu(sp, sp, -32), sw(ra, 24, sp), lui(t0, hi(kSetupLba)),
                                    lw(a0, lo(kSetupLba), t0), lui(a1, hi(kLocation)), addiu(a1, a1, lo(kLocation)),
                                    addiu(v0, zero, 0xa0), sb(v0, 16, sp), lui(at, hi(kSetupWord)),
                                    sw(zero, lo(kSetupWord), at)};
    if (direct) w.insert(w.end(), {lui(at, hi(kRequestStateByte)), sb(zero, lo(kRequestStateByte), at)});
    w.insert(w.end(), {jal(kIssueLocation), nop()});
    return w;
}

// Polls CdReady(1) until no command is pending, then Setmode and Setloc through CdControl.
std::vector<std::uint32_t> setupCommands() {
    return {addiu(a0, zero, 1), jal(kCdReady), addu(a1, zero, zero), bne(v0, zero, -4), nop(),
            addiu(a0, zero, 14), addiu(a1, sp, 16), jal(kCdControl), addu(a2, zero, zero),
            addiu(a0, zero, 2), lui(a1, hi(kLocation)), addiu(a1, a1, lo(kLocation)), jal(kCdControl),
            addu(a2, zero, zero)};
}

std::vector<std::uint32_t> directCdSetup() {
    std::vector<std::uint32_t> w = setupHead(true);
    w.insert(w.end(), {lui(t0, hi(kSetupLba)), lw(t1, lo(kSetupLba), t0), nop(), addiu(t1, t1, -1),
                       sw(t1, lo(kSetupLba), t0)});
    const std::vector<std::uint32_t> commands = setupCommands();
    w.insert(w.end(), commands.begin(), commands.end());
    w.insert(w.end(), {jal(kPublishDirectReady), nop(), lw(ra, 24, sp), nop(), jr(ra), addiu(sp, sp, 32)});
    return w;
}

std::vector<std::uint32_t> archiveCdSetup() {
    std::vector<std::uint32_t> w = setupHead(false);
    // Waits while the drive status shows bit 0x40.
    w.insert(w.end(), {jal(kArchiveStatus), nop(), andi(v0, v0, 0x40), bne(v0, zero, -4), nop()});
    const std::vector<std::uint32_t> commands = setupCommands();
    w.insert(w.end(), commands.begin(), commands.end());
    // Waits for a data sector (CdReady(6) not 0).
    w.insert(w.end(), {addiu(a0, zero, 6), addu(a1, zero, zero), jal(kCdReady), addu(a2, zero, zero),
                       beq(v0, zero, -5), nop(), addiu(v0, zero, 1), lui(at, hi(kRequestStateByte)),
                       sb(v0, lo(kRequestStateByte), at), lw(ra, 24, sp), nop(), jr(ra), addiu(sp, sp, 32)});
    return w;
}

// Adds t4 to the byte at `address` (t5, t6 clobbered).
std::vector<std::uint32_t> addToByte(std::uint32_t address) {
    return {lui(t5, hi(address)), lbu(t6, lo(address), t5), nop(), addu(t6, t6, t4), sb(t6, lo(address), t5)};
}

std::vector<std::uint32_t> readyCallback(bool archive) {
    std::vector<std::uint32_t> w = {
        addiu(sp, sp, -24), sw(ra, 20, sp),
        // The header and subheader, when asked for, then the sector's words to the destination.
        lui(t1, hi(kHeaderWords)), lw(a1, lo(kHeaderWords), t1), nop(), beq(a1, zero, 3), nop(), jal(kCdGetSector),
        lui(a0, hi(kHeaderBuffer)),
        lui(t0, hi(kLoadDestination)), lw(a0, lo(kLoadDestination), t0), lui(t1, hi(kSectorWords)),
        lw(a1, lo(kSectorWords), t1), jal(kCdGetSector), nop(),
        // A second read in the same callback, behind the first sector's 2048 bytes, when asked for.
        lui(t1, hi(kExtraWords)), lw(a1, lo(kExtraWords), t1), nop(), beq(a1, zero, 6), nop(),
        lui(t0, hi(kLoadDestination)), lw(a0, lo(kLoadDestination), t0), nop(), jal(kCdGetSector),
        addiu(a0, a0, 2048),
        // Next destination; the request is complete once its bytes are in.
        lui(t0, hi(kLoadDestination)), lw(t2, lo(kLoadDestination), t0), nop(), addiu(t2, t2, 2048),
        sw(t2, lo(kLoadDestination), t0), lui(t0, hi(kLoadRemaining)), lw(t2, lo(kLoadRemaining), t0), nop(),
        lui(t1, hi(kBytesPerSector)), lw(t1, lo(kBytesPerSector), t1), nop(), subu(t2, t2, t1),
        sw(t2, lo(kLoadRemaining), t0), bgtz(t2, 4), nop(), addiu(t3, zero, 2),
        lui(at, hi(kRequestStateByte)), sb(t3, lo(kRequestStateByte), at)};
    if (archive) {
        // Each sector leaves entries for the post-process ring.
        w.insert(w.end(), {lui(t0, hi(kRingPushes)), lw(t4, lo(kRingPushes), t0), nop()});
        for (std::uint32_t address : {kRingPending, kRingProducer}) {
            const std::vector<std::uint32_t> add = addToByte(address);
            w.insert(w.end(), add.begin(), add.end());
        }
    }
    w.insert(w.end(), {lw(ra, 20, sp), nop(), jr(ra), addiu(sp, sp, 24)});
    return w;
}

// Takes one entry of the ring, if any.
std::vector<std::uint32_t> archivePostprocess() {
    return {lui(t5, hi(kRingPending)), lbu(t6, lo(kRingPending), t5), nop(), beq(t6, zero, 8), nop(),
            addiu(t6, t6, -1), sb(t6, lo(kRingPending), t5), lui(t5, hi(kRingConsumer)),
            lbu(t6, lo(kRingConsumer), t5), nop(), addiu(t6, t6, 1), sb(t6, lo(kRingConsumer), t5),
            jr(ra), nop()};
}

// CdIntToPos(a0 = LBA, a1 = location): minute, second and sector of LBA + 150 in BCD; v0 = a1. It leaves
// t2 and t3 alone, which the request routines' callers read back.
std::vector<std::uint32_t> cdIntToPos() {
    std::vector<std::uint32_t> w = {addiu(t0, a0, 150), addiu(t1, zero, 75), divu(t0, t1), mflo(t4), mfhi(t5),
                                    nop(), addiu(t1, zero, 60), divu(t4, t1), mflo(t4), mfhi(v1), nop(),
                                    addiu(t1, zero, 10)};
    std::int32_t at = 0;
    for (std::uint32_t value : {t4, v1, t5}) {
        w.insert(w.end(), {divu(value, t1), mflo(t0), mfhi(v0), sll(t0, t0, 4), or_(t0, t0, v0), sb(t0, at, a1)});
        ++at;
    }
    w.insert(w.end(), {jr(ra), addu(v0, a1, zero)});
    return w;
}

// CdGetSector(a0 = destination, a1 = words): the next 4 x a1 bytes of the drive's data FIFO; v0 = 1.
std::vector<std::uint32_t> cdGetSector() {
    return {sll(t0, a1, 2), beq(t0, zero, 6), lui(t1, 0x1f80), lbu(t2, 0x1802, t1), addiu(t0, t0, -1),
            sb(t2, 0, a0), bne(t0, zero, -4), addiu(a0, a0, 1), jr(ra), addiu(v0, zero, 1)};
}

// The CD library's read service (kCdReadService). s0 holds the I/O base; the drive's interrupts are taken by
// polling I_STAT, as the interrupts of the CPU stay as the caller left them and the drive's line is not in
// I_MASK.
std::vector<std::uint32_t> cdReadService() {
    enum { kWait = 1, kNextSector = 2, kPause = 3, kPauseTail = 4, kDone = 5, kWaitLoop = 6 };
    Routine r;
    r << addiu(sp, sp, -24) << sw(ra, 20, sp) << sw(s0, 16, sp) << lui(s0, 0x1f80);
    r << lui(t0, hi(kDriveSectors)) << sw(zero, lo(kDriveSectors), t0);
    r << lui(t0, hi(kRequestStateByte)) << lbu(t1, lo(kRequestStateByte), t0) << addiu(t2, zero, 2);
    r.branch(beq(t1, t2, 0), kDone);
    // Every response type interrupts; a stale one is acknowledged.
    r << addiu(t0, zero, 1) << sb(t0, 0x1800, s0) << addiu(t0, zero, 0x1f) << sb(t0, 0x1802, s0)
      << addiu(t0, zero, 7) << sb(t0, 0x1803, s0) << addiu(t0, zero, -5) << sw(t0, 0x1070, s0);
    // Setmode with the setups' mode byte (double speed, whole sectors after the sync), Setloc from the
    // location buffer, ReadN; each answered by its acknowledge.
    r << sb(zero, 0x1800, s0) << addiu(t0, zero, 0xa0) << sb(t0, 0x1802, s0) << addiu(t0, zero, 0x0e)
      << sb(t0, 0x1801, s0);
    r.branch(bgezal(zero, 0), kWait);
    r << nop() << sb(zero, 0x1800, s0) << lui(t1, hi(kLocation));
    for (std::int32_t i = 0; i < 3; ++i) r << lbu(t0, lo(kLocation) + i, t1) << nop() << sb(t0, 0x1802, s0);
    r << addiu(t0, zero, 0x02) << sb(t0, 0x1801, s0);
    r.branch(bgezal(zero, 0), kWait);
    r << nop() << sb(zero, 0x1800, s0) << addiu(t0, zero, 0x06) << sb(t0, 0x1801, s0);
    r.branch(bgezal(zero, 0), kWait);
    r << nop();
    // Each data-ready sector: ask for its data, hand it to the published ready callback, count it.
    r.label(kNextSector);
    r.branch(bgezal(zero, 0), kWait);
    r << nop() << addiu(t0, zero, 1);
    r.branch(bne(v0, t0, 0), kNextSector);
    r << nop() << sb(zero, 0x1800, s0) << addiu(t0, zero, 0x80) << sb(t0, 0x1803, s0);
    r << lui(t0, hi(kReadyCallbackWord)) << lw(t0, lo(kReadyCallbackWord), t0) << nop() << jalr(t0) << nop();
    r << lui(t0, hi(kDriveSectors)) << lw(t1, lo(kDriveSectors), t0) << nop() << addiu(t1, t1, 1)
      << sw(t1, lo(kDriveSectors), t0);
    r << lui(t0, hi(kRequestStateByte)) << lbu(t1, lo(kRequestStateByte), t0) << addiu(t2, zero, 2);
    r.branch(bne(t1, t2, 0), kNextSector);
    r << nop();
    // Pause: sectors announced before it are passed over, then its acknowledge and its completion.
    r << sb(zero, 0x1800, s0) << addiu(t0, zero, 0x09) << sb(t0, 0x1801, s0);
    r.label(kPause);
    r.branch(bgezal(zero, 0), kWait);
    r << nop() << addiu(t0, zero, 1);
    r.branch(beq(v0, t0, 0), kPause);
    r << nop();
    r.label(kPauseTail);
    r.branch(bgezal(zero, 0), kWait);
    r << nop() << addiu(t0, zero, 2);
    r.branch(bne(v0, t0, 0), kPauseTail);
    r << nop();
    r.label(kDone);
    r << lw(s0, 16, sp) << lw(ra, 20, sp) << nop() << jr(ra) << addiu(sp, sp, 24);
    // Waits for the drive's interrupt, acknowledges it in I_STAT and at the drive; v0 = its type.
    r.label(kWait);
    r.label(kWaitLoop);
    r << lw(t0, 0x1070, s0) << nop() << andi(t0, t0, 4);
    r.branch(beq(t0, zero, 0), kWaitLoop);
    r << nop() << addiu(t0, zero, -5) << sw(t0, 0x1070, s0) << addiu(t0, zero, 1) << sb(t0, 0x1800, s0)
      << lbu(v0, 0x1803, s0) << nop() << andi(v0, v0, 7) << addiu(t0, zero, 7) << sb(t0, 0x1803, s0) << jr(ra)
      << nop();
    return r.finish();
}

std::vector<Stub> buildStubTable() {
    const auto stub = [](std::uint32_t address, const char* name, std::vector<std::uint32_t> body = {}) {
        return Stub{address, name, std::move(body)};
    };
    return {
        // The start-up's C library initialiser.
        stub(kLibcInit, "libc initialiser"),
        // gameMain's boot prefix: the second call sets up the display buffers the loop alternates.
        // The first publishes the game's projection (SetGeomOffset(160, 120)), as the game's set-up does
        // before any field is presented.
        stub(0x800dae84, "gameMain boot call 1",
             {addiu(sp, sp, -24), sw(ra, 20, sp), addiu(a0, zero, 160), jal(0x800e90c8), addiu(a1, zero, 120),
              lw(ra, 20, sp), addiu(sp, sp, 24), jr(ra), nop()}),
        stub(0x8001213c, "gameMain boot call 2",
             {lui(at, hi(0x80142f80)), lui(t0, hi(0x80166c10)), addiu(t0, t0, lo(0x80166c10)),
              sw(t0, lo(0x80142f80), at), jr(ra), nop()}),
        // The main loop's calls.
        stub(0x800eaad8, "PutDispEnv"),
        stub(0x800ea880, "PutDrawEnv"),
        stub(0x800ea80c, "DrawOTag"),
        stub(0x800ea714, "ClearOTagR"),
        stub(0x800168d8, "loop call 0x800168d8"),
        // In music state 7 the dispatcher reaches the state-7 handler.
        stub(0x800169d8, "XA/BGM dispatcher",
             {lui(t0, hi(0x80139530)), lw(t0, lo(0x80139530), t0), addiu(t1, zero, 7), bne(t0, t1, 7), nop(),
              addiu(sp, sp, -24), sw(ra, 20, sp), jal(0x80016e84), nop(), lw(ra, 20, sp), addiu(sp, sp, 24),
              jr(ra), nop()}),
        // The game's pad routine: held, previous and pressed from the test's table of held words.
        stub(0x80012328, "pad routine", padRoutine()),
        stub(0x80015e0c, "VRAM queue clear"),
        // Switches into the task kUpdateTaskHandle names, if any, and returns when it hands control back.
        stub(0x80012600, "UpdateTasks",
             {lui(t0, hi(kUpdateTaskHandle)), lw(a0, lo(kUpdateTaskHandle), t0), nop(), beq(a0, zero, 7), nop(),
              addiu(sp, sp, -24), sw(ra, 20, sp), jal(0x800eddbc), nop(), lw(ra, 20, sp), addiu(sp, sp, 24),
              jr(ra), nop()}),
        // The archive post-process ring's consumer, which the main loop also calls: takes one entry.
        stub(kArchivePostprocess, "archive post-process", archivePostprocess()),
        stub(0x800ea20c, "DrawSync"),
        // The graphics library's routines the display initialisation calls besides DrawSync; the three
        // after them are the main loop's again.
        stub(0x800e9d4c, "ResetGraph"),
        stub(0x800ea3a0, "ClearImage"),
        stub(0x800ea170, "SetDispMask"),
        stub(0x800e9424, "PutDrawEnv"),
        stub(0x80015e54, "VRAM queue upload"),
        stub(0x80016004, "loop call 0x80016004", gameFrame()),
        stub(0x80012454, "loop call 0x80012454"),
        // The class-0 interrupt handler: counts the field.
        stub(kVblankHandler, "VBLANK handler",
             {lui(at, hi(0x8011dc50)), lw(t0, lo(0x8011dc50), at), nop(), addiu(t0, t0, 1),
              sw(t0, lo(0x8011dc50), at), jr(ra), nop()}),
        // The bodies the pass-through overrides run.
        stub(0x800e90c8, "SetGeomOffset"),
        stub(0x800e9354, "SetDefDrawEnv"),
        stub(0x80023db8, "object draw pass"),
        stub(0x800281e8, "last layer update"),
        stub(0x800e84d8, "stream interrupt sector"),
        stub(0x800e5d20, "CdSync"),
        stub(0x800e5d90, "CdControl", {jr(ra), addiu(v0, zero, 1)}),
        stub(0x80016ff4, "decompressor"),
        stub(0x800ea4d0, "LoadImage"),
        // The movie transactions' calls.
        stub(0x800190f0, "stream start call 0x800190F0"),
        stub(0x800ecde0, "stream start call 0x800ECDE0"),
        stub(0x800ed084, "movie call 0x800ED084"),
        stub(0x800e5a9c, "stream start call 0x800E5A9C"),
        stub(0x800e8278, "stream start call 0x800E8278"),
        stub(0x800192f8, "stream start call 0x800192F8"),
        stub(0x80018fd0, "stream start call 0x80018FD0"),
        stub(0x800e61bc, "CdIntToPos", cdIntToPos()),
        stub(0x800e62c0, "stream start call 0x800E62C0"),
        stub(0x80019228, "stream start call 0x80019228"),
        stub(0x800e83f4, "stream start call 0x800E83F4"),
        stub(0x800ed574, "stream start call 0x800ED574"),
        stub(0x800e8300, "stream start call 0x800E8300"),
        stub(0x800e5ff4, "movie cleanup call 0x800E5FF4"),
        stub(0x800e6178, "movie cleanup call 0x800E6178"),
        stub(0x800e5d78, "movie cleanup call 0x800E5D78"),
        stub(0x800e8130, "movie cleanup call 0x800E8130"),
        // The activity windows' callees: the box placement takes a fifth argument on the stack.
        stub(0x80028fec, "placeInBox", fifthArgumentLogger()),
        stub(0x800292d0, "placeStageGroup", fifthArgumentLogger()),
        // The background layers' tile builder and splice, over the test's tile scripts.
        stub(0x80026aa0, "tile builder", tileBuilder()),
        stub(0x80026894, "bucket builder", bucketBuilder()),
        // The HUD pass and the object drawing routines append their scripts' packets.
        stub(0x80024e70, "HUD pass", packetAppender(kHudScript)),
        stub(0x80024334, "sprite builder", joined(objectWordLogger(), packetAppender(kObjectScript))),
        stub(0x8002588c, "armor part", packetAppender(kObjectScript)),
        stub(0x80024920, "quad draw", packetAppender(kObjectScript)),
        stub(0x80024b9c, "flagged quad draw", packetAppender(kObjectScript)),
        // Co-op: the game's frame tick, its player routines, contact tests, camera follows, the ordering-table
        // reset, the shadow and player two's HUD routines.
        stub(0x80021158, "frame tick"),
        stub(0x80035240, "player initialisation", playerInit()),
        stub(0x800350a4, "spawn step 0x800350A4", spawnView()),
        stub(0x80035ea4, "spawn step 0x80035EA4"),
        stub(0x8002c614, "settle 0x8002C614"),
        stub(0x80035ef0, "turn 0x80035EF0", turnStep()),
        stub(0x80021c14, "turn 0x80021C14", turnView()),
        stub(0x800311ec, "turn 0x800311EC"),
        stub(0x80021340, "turn 0x80021340"),
        stub(0x80021d84, "turn 0x80021D84"),
        stub(0x80021cc8, "turn 0x80021CC8"),
        stub(0x8002d9bc, "enemy contact", hitView(kPlayerObject + 199)),
        stub(0x8002dd04, "shot hit", hitView(kPlayerObject + 199)),
        stub(0x80027aac, "follow x", answerHalfword(kPlayerObject + 10)),
        stub(0x80027a5c, "follow y", answerHalfword(kPlayerObject + 14)),
        stub(0x800241e8, "ordering-table reset"),
        stub(0x800257bc, "shadow"),
        stub(0x800253f0, "player 2 HUD frame", packetAppender(kCoopHudScript)),
        stub(0x80025188, "HUD gauge"),
        stub(0x80024f5c, "HUD face"),
        stub(0x8002509c, "HUD face, second form"),
        // The game's loads.
        stub(kDirectRequest, "direct CD request", requestRoutine(kDirectCdSetup, 0)),
        stub(kArchiveRequest, "archive CD request", requestRoutine(kArchiveCdSetup, kArchiveReadyCallback)),
        stub(kDirectCdSetup, "direct CD setup", directCdSetup()),
        stub(kArchiveCdSetup, "archive CD setup", archiveCdSetup()),
        stub(kDirectReadyCallback, "direct ready callback", readyCallback(false)),
        stub(kArchiveReadyCallback, "archive ready callback", readyCallback(true)),
        stub(kPublishDirectReady, "direct ready publication",
             {lui(at, hi(kReadyCallbackWord)), lui(t0, hi(kDirectReadyCallback)),
              addiu(t0, t0, lo(kDirectReadyCallback)), sw(t0, lo(kReadyCallbackWord), at), addiu(t0, zero, 1),
              lui(at, hi(kRequestStateByte)), jr(ra), sb(t0, lo(kRequestStateByte), at)}),
        stub(kArchiveStatus, "drive status", {lui(t0, hi(kDriveStatus)), lw(v0, lo(kDriveStatus), t0), jr(ra), nop()}),
        stub(kLoadingPresentationWait, "loading-presentation wait"),
        // CdReady: a data sector is always ready (mode 6), no command is pending (mode 1).
        stub(kCdReady, "CdReady", {addiu(v0, zero, 6), xor_(v0, a0, v0), jr(ra), sltiu(v0, v0, 1)}),
        stub(kCdGetSector, "CdGetSector", cdGetSector()),
    };
}

std::vector<ExecutableWord> dataWords() {
    return {
        {kMemorySizeWord, 0x00200000},
        {kStackSizeWord, 0x00008000},
        {kGpuStatusWord, 0x14802000},
        {kHsyncCounterWord, 0},
        {kSpinCount, 1},
        {kUpdateTaskHandle, 0},
        // The game's interrupt table names its VBLANK handler; its VSync reads through these pointers.
        {0x8011cb98, kVblankHandler},
        {0x8011cb84, 0x1f801814},
        {0x8011cb88, 0x1f801110},
        // The loads' knobs.
        {kLoadDestination, kLoadBuffer},
        {kSectorWords, 512},
        {kExtraWords, 0},
        {kRingPushes, 1},
        {kDriveStatus, 0},
        {kHeaderWords, 3},
        {kBytesPerSector, 2048},
        {kGameFrame, 0},
        {kTurnStep, 0},
    };
}

// The request table: LBA, byte count and an unused word per request.
std::vector<ExecutableWord> requestTable() {
    const DiscLayout& disc = discLayout();
    const std::pair<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> rows[] = {
        {kRequestThreeSectorFile, {disc.threeSectorLba, 3 * 2048}},
        {kRequestOneByte, {disc.threeSectorLba, 1}},
        {kRequestOneSector, {disc.threeSectorLba, 2048}},
        {kRequestFile2049, {disc.file2049Lba, 2049}},
        {kRequestZeroBytes, {disc.threeSectorLba, 0}},
        {kRequestOverflowingBytes, {disc.threeSectorLba, 0xFFFFF801u}},
        {kRequest64Sectors, {disc.executableLba, 64 * 2048}},
    };
    std::vector<ExecutableWord> words;
    for (const auto& [id, entry] : rows) {
        words.push_back({kRequestTable + 12 * id, entry.first});
        words.push_back({kRequestTable + 12 * id + 4, entry.second});
    }
    return words;
}

void putLe32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

struct ArchiveMember {
    std::uint32_t tag = 0;
    std::vector<std::uint8_t> bytes;
};

// An archive in the game's layout: the header sector, then each member on a 2048-byte boundary.
std::vector<std::uint8_t> archiveFile(const std::vector<ArchiveMember>& members) {
    std::vector<std::uint8_t> out(2048, 0);
    putLe32(out, 0, static_cast<std::uint32_t>(members.size()));
    for (std::size_t i = 0; i < members.size(); ++i) {
        putLe32(out, 8 + 8 * i, members[i].tag);
        putLe32(out, 12 + 8 * i, static_cast<std::uint32_t>(members[i].bytes.size()));
        out.insert(out.end(), members[i].bytes.begin(), members[i].bytes.end());
        out.resize((out.size() + 2047) / 2048 * 2048, 0);
    }
    putLe32(out, 4, static_cast<std::uint32_t>(out.size()));
    return out;
}

// The body member: table 0 at 8 (four frames of one band, 8 bytes each), table 1 at 56 (two frames of two
// bands).
std::vector<std::uint8_t> bodyMember(std::uint8_t character) {
    std::vector<std::uint8_t> body(80);
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<std::uint8_t>(character * 16 + i);
    putLe32(body, 0, 8);
    putLe32(body, 4, 56);
    for (std::uint32_t k = 0; k < 4; ++k)
        putLe32(body, 8 + 4 * k, 1u << 20 | (16 + 8 * k));
    for (std::uint32_t k = 0; k < 2; ++k)
        putLe32(body, 56 + 4 * k, 2u << 20 | (8 + 8 * k));
    return body;
}

} // namespace

std::uint8_t paletteByte(std::uint8_t character, std::uint32_t i) {
    return static_cast<std::uint8_t>((i * 5 + character * 77 + 9) & 0xFF);
}

std::vector<std::uint8_t> playerArchive(std::uint8_t character) {
    std::vector<ArchiveMember> members;
    for (std::uint32_t i = 0; i < 16; ++i) {
        std::vector<std::uint8_t> bytes(i == 6 || i == 7 || i == 9 || i == 15 ? 64 + i : 32);
        for (std::size_t b = 0; b < bytes.size(); ++b)
            bytes[b] = static_cast<std::uint8_t>(character * 101 + i * 13 + b);
        members.push_back({0x100 + i, std::move(bytes)});
    }
    // The UI texture: 55 strips of 64 x 16 halfwords, none of them 0.
    std::vector<std::uint8_t> ui(55 * 2048);
    for (std::size_t h = 0; h < ui.size() / 2; ++h) {
        const auto value = static_cast<std::uint16_t>(0x8000 | ((h * 3 + character * 7) & 0x7FFF) | 1);
        ui[2 * h] = static_cast<std::uint8_t>(value);
        ui[2 * h + 1] = static_cast<std::uint8_t>(value >> 8);
    }
    members[1] = {0x10206, std::move(ui)};
    members[2] = {0x102, bodyMember(character)};
    return archiveFile(members);
}

namespace {

// The ISO 9660 image's files, with the executable's bytes as given.
void addDiscFiles(Iso9660Writer& writer, std::vector<std::uint8_t> executable) {
    writer.volumeId = "KESTRAVA";
    const std::string cnf = "BOOT = cdrom:\\DISC_001.01;1\r\nTCB = 4\r\nEVENT = 16\r\nSTACK = 801FFFF0\r\n";
    writer.addFile("SYSTEM.CNF", std::vector<std::uint8_t>(cnf.begin(), cnf.end()));
    writer.addFile("DISC_001.01", std::move(executable));
    std::vector<std::uint8_t> three(3 * 2048);
    for (std::uint32_t i = 0; i < three.size(); ++i)
        three[i] = threeSectorByte(i);
    writer.addFile(kThreeSectorFile, three);
    std::vector<std::uint8_t> file2049(2049);
    for (std::uint32_t i = 0; i < file2049.size(); ++i)
        file2049[i] = file2049Byte(i);
    writer.addFile(kFile2049, file2049);
    // Co-op's archives: both characters, and for each the palette of the co-op stage and part as the
    // counterpart.
    const char letters[2] = {'V', 'O'};
    for (std::uint8_t c = 0; c < 2; ++c) {
        writer.addFile(tallow::format("ARC/PL{:02}_U.ARC", c), playerArchive(c));
        std::vector<std::uint8_t> palette(4096);
        for (std::uint32_t i = 0; i < palette.size(); ++i)
            palette[i] = paletteByte(c, i);
        writer.addFile(tallow::format("ARC/COL{:02X}_{}{}.ARC", kCoopStage, kCoopPart, letters[c]),
                       archiveFile({{5, palette}}));
    }
}

DiscLayout layoutOf(Iso9660Writer& writer) {
    DiscLayout layout;
    layout.systemCnfLba = writer.placed["SYSTEM.CNF"].lba;
    layout.executableLba = writer.placed["DISC_001.01"].lba;
    layout.threeSectorLba = writer.placed[kThreeSectorFile].lba;
    layout.file2049Lba = writer.placed[kFile2049].lba;
    return layout;
}

void put32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void putWords(std::vector<std::uint8_t>& bytes, std::uint32_t address, const std::vector<std::uint32_t>& words) {
    for (std::uint32_t word : words) {
        EXPECT_GE(address, kTextAddress);
        EXPECT_LE(address + 4, kTextAddress + kTextBytes);
        put32(bytes, 0x800 + (address - kTextAddress), word);
        address += 4;
    }
}

std::uint32_t word32(const Core& core, std::uint32_t address) {
    return const_cast<Core&>(core).mem_r32(address);
}

} // namespace

const std::vector<Stub>& stubTable() {
    static const std::vector<Stub> table = buildStubTable();
    return table;
}

const Stub* findStub(std::uint32_t address) {
    for (const Stub& s : stubTable())
        if (s.address == address) return &s;
    return nullptr;
}

std::vector<std::uint32_t> startUpCode() {
    // Clear the .bss, take the stack top from the memory-size word less 16, set gp, derive the heap base
    // and size, store both and call the initialiser with the heap in a0/a1.
    const std::int32_t sizeLo = lo(kMemorySizeWord);
    return {
        lui(t0, hi(kBssBegin)), addiu(t0, t0, lo(kBssBegin)), lui(t1, hi(kBssEnd)), addiu(t1, t1, lo(kBssEnd)),
        sw(zero, 0, t0), addiu(t0, t0, 4), sltu(t8, t0, t1), bne(t8, zero, -4), nop(),
        lui(t2, hi(kMemorySizeWord)), lw(t2, sizeLo, t2), addiu(t2, t2, -16), lui(t3, 0x8000), or_(sp, t2, t3),
        or_(fp, sp, zero), lui(gp, hi(kGlobalPointer)), addiu(gp, gp, lo(kGlobalPointer)),
        lui(t4, hi(kHeapBase)), addiu(t4, t4, lo(kHeapBase)), sll(t4, t4, 3), srl(t4, t4, 3),
        lui(t5, hi(kMemorySizeWord)), lw(t5, sizeLo, t5), lui(t6, hi(kStackSizeWord)),
        lw(t6, lo(kStackSizeWord), t6), subu(t5, t5, t6), subu(a1, t5, t4), lui(t7, hi(kHeapSizeStore)),
        sw(a1, lo(kHeapSizeStore), t7), lui(t7, hi(kHeapBaseStore)), sw(t4, lo(kHeapBaseStore), t7),
        jal(kLibcInit), addiu(a0, t4, 4),
        // Never run: the boot prefix takes over after the initialiser.
        break_(0),
    };
}

std::vector<std::uint32_t> displayInitTwin() {
    constexpr std::uint32_t kBuffer0 = 0x80166c10, kCopy0 = 0x801395a8, kCopy1 = 0x801395bc;
    std::vector<std::uint32_t> w = {addiu(sp, sp, -48),   sw(s1, 36, sp), addu(s1, a0, zero), sw(s2, 40, sp),
                                    addu(s2, a1, zero),   sw(s0, 32, sp), lui(s0, hi(kBuffer0)),
                                    addiu(s0, s0, lo(kBuffer0)), sw(ra, 44, sp), lui(t1, hi(kCopy0))};
    static_assert(hi(kCopy0) == hi(kCopy1 + 16));
    for (std::int32_t i = 0; i < 5; ++i)
        w.insert(w.end(), {lw(t0, 4 * i, s0), nop(), sw(t0, lo(kCopy0) + 4 * i, t1)});
    for (std::int32_t i = 0; i < 5; ++i)
        w.insert(w.end(), {lw(t0, 160 + 4 * i, s0), nop(), sw(t0, lo(kCopy1) + 4 * i, t1)});
    padTo(w, 0, 55);
    w.insert(w.end(), {jal(0x800e9d4c), addu(a0, zero, zero)});
    std::size_t piece = w.size();
    w.insert(w.end(), {addu(a0, zero, zero), sh(zero, 24, sp), sh(zero, 26, sp), addiu(v0, zero, 480),
                       sh(v0, 28, sp), sh(v0, 30, sp)});
    padTo(w, piece, 9);
    w.insert(w.end(), {addiu(a0, sp, 24), addu(a1, zero, zero), addu(a2, zero, zero), jal(0x800ea3a0),
                       addu(a3, zero, zero)});
    w.insert(w.end(), {jal(0x800ea20c), addu(a0, zero, zero), jal(0x800ea170), addiu(a0, zero, 1)});
    w.insert(w.end(), {addu(a0, s0, zero), addu(a1, zero, zero), addu(a2, zero, zero), addu(a3, s1, zero),
                       jal(0x800e9424), sw(s2, 16, sp)});
    w.insert(w.end(), {addiu(s0, s0, 160), addu(a0, s0, zero), addu(a1, zero, zero), addiu(a2, zero, 240),
                       addu(a3, s1, zero), jal(0x800e9424), sw(s2, 16, sp)});
    piece = w.size();
    w.insert(w.end(), {addiu(v0, zero, 1), sb(v0, 17, s0), sb(v0, -143, s0), sb(zero, 16, s0), sb(zero, -144, s0),
                       lw(ra, 44, sp), lw(s2, 40, sp), lw(s1, 36, sp), lw(s0, 32, sp)});
    padTo(w, piece, 16);
    w.insert(w.end(), {jr(ra), addiu(sp, sp, 48)});
    EXPECT_EQ(w.size(), 100u);
    return w;
}

std::vector<std::uint32_t> vsyncQueryTwin() {
    // Mode -1 only: the status and counter reads, the last counter into v1, the field count into v0.
    std::vector<std::uint32_t> w = {lui(v0, hi(0x8011cb84)), lw(v0, lo(0x8011cb84), v0), lui(v1, hi(0x8011cb88)),
                                    lw(v1, lo(0x8011cb88), v1), addiu(sp, sp, -32), sw(ra, 24, sp),
                                    sw(s1, 20, sp), sw(s0, 16, sp), lw(v0, 0, v0), lw(v1, 0, v1),
                                    lui(at, hi(0x8011cb8c)), lw(v1, lo(0x8011cb8c), at)};
    while (w.size() < 16) w.push_back(nop());
    w.insert(w.end(), {lw(v0, lo(0x8011dc50), at), nop(), nop(), nop()});
    w.insert(w.end(), {lw(ra, 24, sp), lw(s1, 20, sp), lw(s0, 16, sp), nop(), jr(ra), addiu(sp, sp, 32)});
    return w;
}

std::vector<std::uint32_t> alarmTwin() {
    return {addiu(sp, sp, -24), sw(ra, 16, sp), jal(0x800e4db0), addiu(a0, zero, -1), addiu(v0, v0, 240),
            lui(at, 0x8012), sw(v0, lo(0x8011e2a0), at), sw(zero, lo(0x8011e2a4), at), lw(ra, 16, sp), nop(), nop(),
            jr(ra), addiu(sp, sp, 24)};
}

std::vector<std::uint32_t> logoQuadTwin() {
    // a0 = the quad; v0, v1 and a1 are the only registers the routine leaves changed.
    constexpr std::uint32_t kTable = 0x8010fccc;
    std::vector<std::uint32_t> words = {
        lb(v0, 2, a0),
        lui(a1, hi(kTable)),
        addiu(a1, a1, lo(kTable)),
        sll(v0, v0, 4),
        addu(v1, a1, v0),
        addiu(v0, zero, 0xff),
        sb(v0, 0x37, a0),
        addiu(v0, zero, 1),
        sb(v0, 0x42, a0),
        sh(zero, 0x0a, a0),
        sh(zero, 0x0e, a0),
        lbu(v0, 0, a0),
        nop(),
        ori(v0, v0, 0x80),
        sb(v0, 0, a0),
    };
    for (std::int32_t i = 0; i < 8; ++i) {
        words.push_back(lhu(v0, 2 * i, v1));
        words.push_back(nop());
        words.push_back(sh(v0, 0x16 + 4 * i, a0));
    }
    const std::vector<std::uint32_t> tail = {
        lhu(v1, 0x8010fd94 - kTable, a1),
        addiu(v0, zero, 0x10),
        sb(v0, 0x36, a0),
        addiu(v0, zero, 3),
        sb(v0, 0x04, a0),
        addiu(v0, zero, 20),
        sh(v0, 0x38, a0),
        sb(zero, 0x43, a0),
        jr(ra),
        sh(v1, 0x34, a0),
    };
    words.insert(words.end(), tail.begin(), tail.end());
    return words;
}

std::vector<std::uint8_t> stubExecutable() {
    std::vector<std::uint8_t> bytes(kExecutableBytes, 0);
    std::memcpy(bytes.data(), "PS-X EXE", 8);
    put32(bytes, 0x10, kEntry);
    put32(bytes, 0x14, 0);
    put32(bytes, 0x18, kTextAddress);
    put32(bytes, 0x1C, kTextBytes);
    put32(bytes, 0x30, 0x801ffff0);
    put32(bytes, 0x34, 0);

    putWords(bytes, kEntry, startUpCode());
    std::uint32_t trampoline = kStubArea;
    for (const Stub& s : stubTable()) {
        if (s.address == kLibcInit) {
            // The start-up code calls the initialiser right past the stub area, not at a game address: it is
            // its own trampoline.
            std::vector<std::uint32_t> words = loggerWords(s.address);
            const std::vector<std::uint32_t> body = s.body.empty() ? plainReturn() : s.body;
            words.insert(words.end(), body.begin(), body.end());
            putWords(bytes, s.address, words);
            continue;
        }
        putWords(bytes, s.address, {j(trampoline), nop()});
        std::vector<std::uint32_t> words = loggerWords(s.address);
        const std::vector<std::uint32_t> body = s.body.empty() ? plainReturn() : s.body;
        words.insert(words.end(), body.begin(), body.end());
        putWords(bytes, trampoline, words);
        trampoline += static_cast<std::uint32_t>(4 * words.size());
        EXPECT_LE(trampoline, kStubAreaEnd);
    }
    putWords(bytes, kLogoQuadTwin, logoQuadTwin());
    // The game's own routines that title overrides replace, as guest twins at the game's addresses.
    putWords(bytes, kDisplayInit, displayInitTwin());
    putWords(bytes, kVSync, vsyncQueryTwin());
    putWords(bytes, kGpuTimeoutAlarm, alarmTwin());
    putWords(bytes, kSpinTask, spinTask());
    putWords(bytes, kCdReadService, cdReadService());
    for (const ExecutableWord& w : dataWords())
        putWords(bytes, w.address, {w.value});
    for (const ExecutableWord& w : requestTable())
        putWords(bytes, w.address, {w.value});
    return bytes;
}

void loadText(Core& core) {
    const std::vector<std::uint8_t> bytes = stubExecutable();
    core.mem_write(kTextAddress, std::span<const std::uint8_t>(bytes).subspan(0x800),
                   psx::cpu::ExecutableWriteSource::debugger);
}

const std::string& stubDigest() {
    static const std::string digest = tallow::content::sha256_hex(tallow::content::sha256(stubExecutable()));
    return digest;
}

const psx::host::TitleIdentity& testIdentity() {
    static const psx::host::TitleIdentity identity = [] {
        psx::host::TitleIdentity id = kr::kTitleIdentity;
        id.executableSha256 = stubDigest();
        return id;
    }();
    return identity;
}

std::uint32_t callCount(const Core& core) {
    return word32(core, kCallCount);
}

std::vector<LoggedCall> callLog(const Core& core) {
    const std::uint32_t count = std::min(callCount(core), kCallLogCapacity);
    std::vector<LoggedCall> calls;
    calls.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t at = kCallLog + kCallEntryBytes * i;
        calls.push_back({word32(core, at), word32(core, at + 4), word32(core, at + 8), word32(core, at + 12),
                         word32(core, at + 16), word32(core, at + 20)});
    }
    return calls;
}

std::vector<LoggedCall> callsOf(const Core& core, std::uint32_t address) {
    std::vector<LoggedCall> calls = callLog(core);
    std::erase_if(calls, [address](const LoggedCall& c) { return c.address != address; });
    return calls;
}

std::vector<std::uint32_t> stackArgumentsOf(const Core& core, std::uint32_t address) {
    const std::vector<LoggedCall> calls = callLog(core);
    std::vector<std::uint32_t> arguments;
    for (std::uint32_t i = 0; i < calls.size(); ++i)
        if (calls[i].address == address) arguments.push_back(word32(core, kStackArgLog + 4 * i));
    return arguments;
}

namespace {

void putRam(Core& core, std::uint32_t address, std::uint32_t value) {
    core.mem_w32(address, value, psx::cpu::ExecutableWriteSource::debugger);
}

} // namespace

void setPadHeld(Core& core, const std::vector<std::uint16_t>& held) {
    EXPECT_LE(held.size(), kPadTableWords);
    putRam(core, kPadTable, static_cast<std::uint32_t>(held.size()));
    putRam(core, kPadTable + 4, 0);
    for (std::uint32_t i = 0; i < held.size(); ++i)
        putRam(core, kPadTable + 8 + 4 * i, held[i]);
}

void setPadTwoHeld(Core& core, const std::vector<std::uint16_t>& held) {
    EXPECT_LE(held.size(), kPadTableWords);
    putRam(core, kPadTwoTable, static_cast<std::uint32_t>(held.size()));
    putRam(core, kPadTwoTable + 4, 0);
    for (std::uint32_t i = 0; i < held.size(); ++i)
        putRam(core, kPadTwoTable + 8 + 4 * i, held[i]);
}

std::vector<std::uint32_t> objectWordsOfSpriteBuilds(const Core& core) {
    const std::vector<LoggedCall> calls = callLog(core);
    std::vector<std::uint32_t> words;
    for (std::uint32_t i = 0; i < calls.size(); ++i)
        if (calls[i].address == 0x80024334) words.push_back(word32(core, kObjectWordLog + 4 * i));
    return words;
}

void setPacketScript(Core& core, std::uint32_t script, const std::vector<ScriptPacket>& packets) {
    putRam(core, script, static_cast<std::uint32_t>(packets.size()));
    std::uint32_t at = script + 4;
    for (const ScriptPacket& p : packets) {
        putRam(core, at, p.arena);
        putRam(core, at + 4, static_cast<std::uint32_t>(p.words.size()));
        at += 8;
        for (std::uint32_t w : p.words) {
            putRam(core, at, w);
            at += 4;
        }
    }
    EXPECT_LE(at, script + 0x1000);
}

void setTileScript(Core& core, int layer, const std::vector<ScriptTile>& tiles) {
    const std::uint32_t script = kTileScripts + kTileScriptBytes * static_cast<std::uint32_t>(layer);
    EXPECT_LE(4 + 16 * tiles.size(), kTileScriptBytes);
    putRam(core, script, static_cast<std::uint32_t>(tiles.size()));
    std::uint32_t at = script + 4;
    for (const ScriptTile& t : tiles) {
        putRam(core, at, t.list);
        putRam(core, at + 4, t.command);
        putRam(core, at + 8, t.vertex);
        putRam(core, at + 12, t.texture);
        at += 16;
    }
}

void clearCallLog(Core& core) {
    core.mem_w32(kCallCount, 0, psx::cpu::ExecutableWriteSource::debugger);
}

std::uint8_t threeSectorByte(std::uint32_t i) {
    return static_cast<std::uint8_t>((i * 7 + (i >> 11) * 13 + 1) & 0xFF);
}

std::uint8_t file2049Byte(std::uint32_t i) {
    return static_cast<std::uint8_t>((i * 11 + (i >> 8) * 5 + 3) & 0xFF);
}

const DiscLayout& discLayout() {
    // Placement depends on the files' names and sizes only: an executable of zeros places as the real one.
    static const DiscLayout layout = [] {
        Iso9660Writer writer;
        addDiscFiles(writer, std::vector<std::uint8_t>(kExecutableBytes, 0));
        writer.build();
        return layoutOf(writer);
    }();
    return layout;
}

ChdImage syntheticDisc(DiscLayout* layout) {
    Iso9660Writer writer;
    addDiscFiles(writer, stubExecutable());
    std::vector<UserSector> sectors = writer.build();
    EXPECT_LT(sectors.size(), kMovieLba);
    const DiscLayout placed = layoutOf(writer);
    EXPECT_EQ(placed.file2049Lba, discLayout().file2049Lba);
    EXPECT_EQ(placed.threeSectorLba, discLayout().threeSectorLba);
    if (layout != nullptr) *layout = placed;
    sectors.resize(kMovieLba, UserSector{});
    ChdImage image = dataDiscImage(sectors);
    for (std::uint32_t n = 0; n < kMovieSectors; ++n) {
        std::vector<std::uint8_t> data(2324, static_cast<std::uint8_t>(n));
        // The movie's sector header: the video magic, chunk n of kMovieSectors, frame 1.
        data[0] = 0x60;
        data[1] = 0x01;
        data[2] = 0x01;
        data[3] = 0x80;
        data[4] = static_cast<std::uint8_t>(n);
        data[5] = 0;
        data[6] = static_cast<std::uint8_t>(kMovieSectors);
        data[7] = 0;
        data[8] = 1;
        image.addFrame(mode2Form2Frame(kMovieLba + n, Mode2Subheader{1, 1, 0x48, 0}, data));
    }
    image.metadata.clear();
    ChdTrack track;
    track.frames = image.frameCount();
    image.metadata.push_back(track.metadata());
    return image;
}

SyntheticTitle::SyntheticTitle() {
    saved_ = std::filesystem::current_path();
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", kDiscVar, "ZENTRIX_DISC"})
        if (const char* value = std::getenv(name)) env_.emplace_back(name, value);
    std::filesystem::create_directories(dir_.path() / "home");
    std::filesystem::create_directories(dir_.path() / "work");
    zentrix::test::setEnv("HOME", (dir_.path() / "home").c_str());
    zentrix::test::unsetEnv("XDG_CONFIG_HOME");
    zentrix::test::unsetEnv("ZENTRIX_DISC");
    disc_ = dir_.path() / "kestrava.chd";
    writeChd(disc_, syntheticDisc(&layout_));
    zentrix::test::setEnv(kDiscVar, disc_.c_str());
    tallow::config::reset_cache();
    EXPECT_EQ(chdir((dir_.path() / "work").c_str()), 0);
    // No display on any host: the session presents nothing.
    SDL_SetHintWithPriority(SDL_HINT_VIDEO_DRIVER, "no-such-video-driver", SDL_HINT_OVERRIDE);

    catalog_ = std::make_unique<psx::host::SingleTitleCatalog>(testIdentity(), "scratch/bin",
                                                               std::make_unique<kr::Runtime>());
    availability_ = std::make_unique<psx::host::TitleAvailability>(psx::host::TitleAvailability{
        .identity = testIdentity(),
        .index = 0,
        .path = dir_.path() / "DISC_001.01",
        .bytes = stubExecutable(),
        .state = psx::host::AvailabilityState::authenticated,
    });
    services_ = std::make_unique<psx::host::SessionServices>(
        psx::host::SessionServices{.config = config_, .quitRequested = quit_, .budget = budget_});
    services_->loadStatePending = false;
    session_ = std::make_unique<psx::host::TitleSession>(*catalog_, *availability_,
                                                         psx::host::TitleSession::Role::foreground, false, *services_);
}

SyntheticTitle::~SyntheticTitle() {
    session_.reset();
    SDL_ResetHint(SDL_HINT_VIDEO_DRIVER);
    EXPECT_EQ(chdir(saved_.c_str()), 0);
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", kDiscVar, "ZENTRIX_DISC"})
        zentrix::test::unsetEnv(name);
    for (const auto& [name, value] : env_)
        zentrix::test::setEnv(name.c_str(), value.c_str());
    tallow::config::reset_cache();
}

bool SyntheticTitle::boot() {
    return session_->boot();
}

void SyntheticTitle::run(std::uint32_t fields) {
    for (std::uint32_t i = 0; i < fields && session_->endCode == psx::host::TitleSession::EndCode::running; ++i)
        session_->step();
}

} // namespace zentrix::test::synthetic
