#pragma once
// Which guest function is running, as far as block entries tell: a 64-entry ring of guest calls that the
// executor updates at every block boundary, pushing a call when a block is the target of the call that
// set ra and popping when a block begins at a pushed return address. Host dispatch pushes the functions it
// runs and restores the depth when they return. Vertex places and store attribution name the current
// function from it.
#include <array>
#include <bit>
#include <cstdint>

namespace psx::cpu {

// A register call: SPECIAL with function JALR.
inline bool isJalr(std::uint32_t word) {
    return (word >> 26) == 0 && (word & 0x3F) == 9;
}

class GuestWriterLatch {
public:
    struct Call {
        std::uint32_t entry = 0;
        std::uint32_t returnAddress = 0;
    };
    static constexpr std::uint32_t kEntries = 64;

    // A block begins at pc with ra as the current return address; registers are the 32 general
    // registers (for a JALR's target register) and callWord the guest word at ra - 8, or 0 when it was not
    // read.
    void enterBlock(std::uint32_t pc, std::uint32_t ra, const std::uint32_t* registers,
                    std::uint32_t callWord);
    // Pushes a call made by host dispatch; the caller restores the depth when the call returns.
    void push(Call call) {
        entries_[depth_ % kEntries] = call;
        ++depth_;
        rekey();
    }
    std::uint64_t depth() const { return depth_; }
    // Forgets the calls and the current block, and the memo of the last call word.
    void reset() {
        depth_ = 0;
        currentBlock_ = 0;
        lastReturnAddress_ = 1;
        lastCallWord_ = 0;
        rekey();
    }
    void setDepth(std::uint64_t depth) {
        depth_ = depth;
        rekey();
    }

    // The entry of the innermost call; 0 when none.
    std::uint32_t currentFunction() const {
        return depth_ != 0 ? entries_[(depth_ - 1) % kEntries].entry : 0;
    }
    const Call& entry(std::uint64_t position) const { return entries_[position % kEntries]; }
    std::uint32_t currentBlock() const { return currentBlock_; }
    // The word holding the current block, which translated code writes when it enters a block the executor
    // marked repeatable (the other words such an entry changes here are written from the mark's replay).
    std::uint32_t* currentBlockWord() { return &currentBlock_; }
    // The ra of the last block entry that looked for a call, and the word at its ra - 8 (0 when that is not
    // RAM); the executor reads guest memory only when ra differs from it.
    std::uint32_t lastReturnAddress() const { return lastReturnAddress_; }
    std::uint32_t lastCallWord() const { return lastCallWord_; }

    // Everything but the current block and the register a JALR call word names that entering a block at pc
    // with ra (pc not ra, ra the last return address) reads: the depth (held at 2^32 - 1 beyond), the
    // innermost call, the last return address and its call word. Entering such a block again while these
    // words and that register are unchanged does what it did before.
    static constexpr std::uint32_t kKeyWords = 5;
    const std::uint32_t* key() const { return key_.data(); }

    // A block entry told as words, for a client that repeats it without calling enterBlock: the words
    // beyond pc, ra and the key that enterBlock's result depended on (conditions, each must still hold its
    // value) and the words it changed (writes, stored again with these values).
    struct Word {
        std::uint32_t* address;
        std::uint32_t value;
    };
    struct Replay {
        static constexpr std::uint32_t kMaxWords = 12;
        std::uint32_t conditions = 0;
        std::uint32_t writes = 0;
        // Only the first conditions + writes words are meaningful: the hook tells an entry at every miss, and
        // clearing the rest each time cost more than the telling.
        std::array<Word, kMaxWords> words;
    };
    // What describeEntry compares against: the latch before the entry.
    struct Before {
        std::array<std::uint32_t, kKeyWords> key;
        std::uint64_t depth;
    };
    Before before() const { return {key_, depth_}; }
    // Tells the enterBlock(pc, ra, registers, callWord) that followed `before` as words. callWordAt is where
    // the caller read callWord (null when it read none); registers is what enterBlock was given. False when
    // the entry cannot be told so: it searched the calls below the innermost for a return past several
    // frames (words the key does not hold), or a depth reaches 2^32 - 2, the last the key holds exactly.
    bool describeEntry(const Before& before, std::uint32_t pc, std::uint32_t ra, const std::uint32_t* registers,
                       const std::uint32_t* callWordAt, Replay& out);

private:
    void rekey() {
        key_[0] = depth_ < 0xFFFFFFFFu ? static_cast<std::uint32_t>(depth_) : 0xFFFFFFFFu;
        const Call top = depth_ != 0 ? entries_[(depth_ - 1) % kEntries] : Call{};
        key_[1] = top.entry;
        key_[2] = top.returnAddress;
        key_[3] = lastReturnAddress_;
        key_[4] = lastCallWord_;
    }

    std::array<Call, kEntries> entries_{};
    std::uint64_t depth_ = 0;
    std::uint32_t currentBlock_ = 0;
    std::uint32_t lastReturnAddress_ = 1; // no call sets ra to 1, so the first block reads its call word
    std::uint32_t lastCallWord_ = 0;
    std::array<std::uint32_t, kKeyWords> key_{0, 0, 0, 1, 0};
};

// The dispatched-entry stack: the guest entries host dispatch is running, innermost last. Holds 256
// entries; deeper pushes only count, so pops stay balanced.
class GuestCallAttribution {
public:
    static constexpr std::uint32_t kCapacity = 256;

    void push(std::uint32_t entry) {
        if (depth_ < kCapacity) entries_[depth_] = entry;
        ++depth_;
    }
    void pop() {
        if (depth_ > 0) --depth_;
    }
    std::uint32_t depth() const { return depth_; }
    // The innermost entry that is stored; 0 when none.
    std::uint32_t top() const {
        if (depth_ == 0) return 0;
        return entries_[(depth_ <= kCapacity ? depth_ : kCapacity) - 1];
    }
    std::uint32_t at(std::uint32_t index) const { return index < kCapacity ? entries_[index] : 0; }

private:
    std::array<std::uint32_t, kCapacity> entries_{};
    std::uint32_t depth_ = 0;
};

} // namespace psx::cpu
