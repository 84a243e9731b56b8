/*
 * Tallies each call by table and number, counts declined calls a second time in their own table,
 * and prints both tallies as sparse lists.
 */
#include "psx/platform/card/syscall_log.h"

#include "tallow/log.h"

#include <string>

namespace psx::platform::card {

namespace {

const tallow::Channel kCardChannel{"card"};
// Indexed by the value of Vector, so the order must follow the enum.
const char* const kTableNames[2] = {"A0", "B0"};

// Skips zero counters and lists A0 before B0: three calls of A0 function 0x4E give "A0:0x4E=3".
std::string histogram(const std::uint32_t (&counts)[2][256]) {
    std::string text;
    for (int table = 0; table < 2; ++table)
        for (int number = 0; number < 256; ++number) {
            if (counts[table][number] == 0) continue;
            if (!text.empty()) text += ", ";
            text += tallow::format("{}:0x{:02X}={}", kTableNames[table], number, counts[table][number]);
        }
    return text.empty() ? "none" : text;
}

} // namespace

void SyscallLog::record(Vector table, unsigned number, bool handled) {
    // Returning before any counter moves keeps the index inside the 256 columns and the totals in
    // step with the tables.
    if (number > 255) return;
    const auto t = static_cast<std::size_t>(table);
    ++called_[t][number];
    ++total_;
    if (!handled) {
        ++unhandled_[t][number];
        ++unhandledTotal_;
    }
    tallow::debug(kCardChannel, "{}:0x{:02X} {}", kTableNames[t], number,
                  handled ? "handled" : "NOT HANDLED — the guest is being told this call was not taken");
}

void SyscallLog::report(const char* label) const {
    tallow::info("card", "BIOS card syscalls ({}): {} call(s), {} unhandled. called: {}. unhandled: {}", label,
                 total_, unhandledTotal_, histogram(called_), histogram(unhandled_));
}

} // namespace psx::platform::card
