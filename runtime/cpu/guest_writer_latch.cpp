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

} // namespace psx::cpu
