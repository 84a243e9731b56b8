#pragma once
// Counts the guest BIOS calls that reach the memory card's entry points, by table and function number, and
// which of them the card declined; reported once when the Game goes, so that a run tells which card calls
// its title makes and which ones are not served. Main thread only; not part of a saved state.
#include <cstdint>

namespace psx::platform::card {

enum class Vector : std::uint8_t { a0 = 0, b0 = 1 };

class SyscallLog {
public:
    // Numbers above 255 are ignored.
    void record(Vector table, unsigned number, bool handled);
    // "BIOS card syscalls ({label}): ..." at info level on channel "card".
    void report(const char* label) const;

    std::uint32_t total() const { return total_; }
    std::uint32_t unhandledTotal() const { return unhandledTotal_; }

private:
    std::uint32_t called_[2][256] = {};
    std::uint32_t unhandled_[2][256] = {};
    std::uint32_t total_ = 0;
    std::uint32_t unhandledTotal_ = 0;
};

} // namespace psx::platform::card
