/*
 * Builds one config from selector text, 64-bit counts and a report path. Checks run in that order
 * and share a single error slot, so a later failure replaces an earlier text; only the
 * samples-nothing check yields to one already there.
 */
#include "cpu/override_differential_config.h"

#include "psx/config/number_text.h"
#include "tallow/format.h"

namespace psx::cpu {

OverrideDifferentialConfig overrideDifferentialConfigFrom(std::string_view selectors, std::int64_t first,
                                                          std::int64_t every, std::int64_t deadStackBytes,
                                                          std::string_view reportPath) {
    OverrideDifferentialConfig config;
    for (std::string_view piece : psx::config::splitList(selectors, ", \t")) {
        DifferentialSelector selector{std::string(piece)};
        // The prefix alone decides: 80010000 without it stays plain text, while a bare 0x counts
        // as hex-shaped.
        bool hexShaped = piece.size() >= 2 && piece[0] == '0' && (piece[1] == 'x' || piece[1] == 'X');
        if (hexShaped) {
            if (auto address = psx::config::parseUnsigned(piece, 16)) {
                selector.address = *address;
                selector.isAddress = true;
            } else {
                config.error =
                    tallow::format("selector '{}' starts with 0x but is not a 32-bit hex address", piece);
            }
        }
        // A selector that failed to parse is kept too, with isAddress false and address 0.
        config.selectors.push_back(std::move(selector));
    }
    // Checked while still 64-bit, since the casts below would wrap -1 to 4294967295 and 4294967296
    // to 0.
    auto fits = [](std::int64_t v) { return v >= 0 && v <= 0xFFFFFFFFLL; };
    if (!fits(first) || !fits(every) || !fits(deadStackBytes)) {
        // One bad count leaves all three at their defaults.
        config.error = tallow::format(
            "sampling counts must be non-negative 32-bit values; got first={} every={} dead-stack={}", first,
            every, deadStackBytes);
    } else {
        config.first = static_cast<std::uint32_t>(first);
        config.every = static_cast<std::uint32_t>(every);
        config.deadStackBytes = static_cast<std::uint32_t>(deadStackBytes);
        if (first == 0 && every == 0 && !config.error)
            config.error =
                "first=0 and every=0 samples nothing, so every requested override would report zero samples";
    }
    if (reportPath.empty()) {
        config.error = "the report path is empty";
        // Without this the member's non-empty default path would remain.
        config.reportPath.clear();
    } else {
        config.reportPath = std::string(reportPath);
    }
    return config;
}

} // namespace psx::cpu
