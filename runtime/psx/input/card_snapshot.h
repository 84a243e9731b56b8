#pragma once
// Which memory card a pad recording starts from: the card image's bytes and their identity.
#include <array>
#include <cstdint>
#include <vector>

namespace psx::input {

struct CardIdentity {
    // 0 unknown, 1 no card image, 2 SHA-256 of the image bytes.
    std::uint8_t kind = 0;
    std::array<std::uint8_t, 32> digest{};
};

struct CardSnapshot {
    CardIdentity identity;
    std::vector<std::uint8_t> image;
};

} // namespace psx::input
