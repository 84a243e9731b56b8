#pragma once
// Counts how resumable guest calls end: completed, resumed (more than one host turn), the deepest turn
// count and the guest cycles of the resumed ones.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace psx::cpu {

class GuestCallCensus {
public:
    void recordCompleted(std::uint32_t entry, std::uint32_t returnAddress, std::uint32_t turns,
                         std::uint64_t cycles);
    void log(std::string_view label) const;

    std::uint64_t completed = 0;
    std::uint64_t resumed = 0;
    std::uint64_t resumed_cycles = 0;
    std::uint32_t deepest = 0;
};

// The most recent guest functions host code dispatched, with the stack pointer each was entered with. A
// guest redraw names the callers of its stopped discarded run from it in its warning, and saves and restores
// it whole, so that a run whose traces are taken back leaves no entries behind.
class GuestDispatchRing {
public:
    static constexpr std::size_t kEntries = 64;
    struct Entry {
        std::uint32_t entry = 0;
        std::uint32_t sp = 0;
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    void record(std::uint32_t entry, std::uint32_t sp) {
        entries_[static_cast<std::size_t>(recorded_ % kEntries)] = {entry, sp};
        ++recorded_;
    }
    // Dispatches recorded since the machine started.
    std::uint64_t recorded() const { return recorded_; }
    // The n-th most recent dispatch (0 the newest); only for n below held().
    const Entry& recent(std::size_t n) const {
        return entries_[static_cast<std::size_t>((recorded_ - 1 - n) % kEntries)];
    }
    std::size_t held() const { return recorded_ < kEntries ? static_cast<std::size_t>(recorded_) : kEntries; }
    // Copies the entry addresses of the newest dispatches, newest first; the count copied.
    std::size_t newestEntries(std::span<std::uint32_t> out) const {
        std::size_t n = 0;
        for (; n < out.size() && n < held(); ++n) out[n] = recent(n).entry;
        return n;
    }
    friend bool operator==(const GuestDispatchRing&, const GuestDispatchRing&) = default;

private:
    std::array<Entry, kEntries> entries_{};
    std::uint64_t recorded_ = 0;
};

} // namespace psx::cpu
