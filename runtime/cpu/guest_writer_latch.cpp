#include "cpu/guest_writer_latch.h"

#include <algorithm>

namespace psx::cpu {

namespace {

bool isJal(std::uint32_t word) {
    return (word >> 26) == 3;
}

} // namespace

void GuestWriterLatch::enterBlock(std::uint32_t pc, std::uint32_t ra, const std::uint32_t* registers,
                                  std::uint32_t callWord) {
    struct Rekey {
        GuestWriterLatch& latch;
        ~Rekey() { latch.rekey(); }
    } const rekeyOnReturn{*this};
    const std::uint64_t n = depth_;
    currentBlock_ = pc;

    // The block at the innermost call's return address: that call returned.
    if (n > 0 && pc == entries_[(n - 1) % kEntries].returnAddress) {
        depth_ = n - 1;
        return;
    }
    // A block at ra that is not the innermost return: a return past several frames (longjmp). Pop down to
    // the newest older call that returns here, if the ring still holds one.
    if (pc == ra) {
        if (n > 0) {
            const std::uint64_t searched = std::min<std::uint64_t>(n - 1, kEntries - 1);
            for (std::uint64_t i = 0; i < searched; ++i) {
                const std::uint64_t k = n - 2 - i;
                if (entries_[k % kEntries].returnAddress == pc) {
                    depth_ = k;
                    break;
                }
            }
        }
        return;
    }

    if (ra == lastReturnAddress_) {
        callWord = lastCallWord_;
    } else {
        lastReturnAddress_ = ra;
        lastCallWord_ = callWord;
    }

    bool called = false;
    if (isJal(callWord)) {
        const std::uint32_t target = ((ra - 8) & 0x10000000u) | ((callWord & 0x03FFFFFFu) << 2);
        called = target == (pc & 0x1FFFFFFFu);
    } else if (isJalr(callWord) && registers != nullptr) {
        called = registers[(callWord >> 21) & 31] == pc;
    }
    if (!called) return;

    if (n > 0) {
        const Call& top = entries_[(n - 1) % kEntries];
        if (top.entry == pc && top.returnAddress == ra) return;
    }
    entries_[n % kEntries] = Call{pc, ra};
    depth_ = n + 1;
}

bool GuestWriterLatch::describeEntry(const Before& before, std::uint32_t pc, std::uint32_t ra,
                                     const std::uint32_t* registers, const std::uint32_t* callWordAt,
                                     Replay& out) {
    static_assert(std::endian::native == std::endian::little, "the depth's low word is its first");
    constexpr std::uint64_t kKeyDepths = 0xFFFFFFFFu; // the key holds depths below this one exactly
    out.conditions = 0;
    out.writes = 0;
    const std::uint64_t n = before.depth;
    if (n >= kKeyDepths - 1 || depth_ >= kKeyDepths - 1) return false;
    std::array<Word, Replay::kMaxWords> writes;
    std::uint32_t written = 0;
    const auto require = [&](const std::uint32_t* address, std::uint32_t value) {
        out.words[out.conditions++] = Word{const_cast<std::uint32_t*>(address), value};
    };
    const auto write = [&](std::uint32_t* address, std::uint32_t value) { writes[written++] = Word{address, value}; };

    const bool popped = n > 0 && pc == before.key[2];
    if (popped) {
        // The new innermost call is the entry below, which the key does not hold.
        if (depth_ > 0) {
            const Call& top = entries_[(depth_ - 1) % kEntries];
            require(&top.entry, top.entry);
            require(&top.returnAddress, top.returnAddress);
        }
    } else if (pc == ra) {
        // A return past several frames searched the calls below the innermost; with none there it changed
        // nothing.
        if (n > 1) return false;
    } else {
        if (before.key[3] != ra && callWordAt != nullptr) require(callWordAt, lastCallWord_);
        if (isJalr(lastCallWord_) && registers != nullptr) {
            const std::uint32_t* target = registers + ((lastCallWord_ >> 21) & 31);
            require(target, *target);
        }
        if (depth_ == n + 1) {
            // A push writes a slot of the ring the key does not hold, whatever it held at the mark.
            Call& pushed = entries_[n % kEntries];
            write(&pushed.entry, pushed.entry);
            write(&pushed.returnAddress, pushed.returnAddress);
        }
        if (lastReturnAddress_ != before.key[3]) write(&lastReturnAddress_, lastReturnAddress_);
        if (lastCallWord_ != before.key[4]) write(&lastCallWord_, lastCallWord_);
    }
    // The depth and the key words are compared at the entry, so only those that changed are written.
    if (depth_ != n) write(reinterpret_cast<std::uint32_t*>(&depth_), static_cast<std::uint32_t>(depth_));
    for (std::uint32_t k = 0; k < kKeyWords; ++k)
        if (key_[k] != before.key[k]) write(&key_[k], key_[k]);
    for (std::uint32_t i = 0; i < written; ++i)
        out.words[out.conditions + i] = writes[i];
    out.writes = written;
    return true;
}

} // namespace psx::cpu
