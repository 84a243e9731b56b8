#pragma once
// Which memory card a pad recording starts from: the card image's bytes and their identity.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace psx::input {

struct CardIdentity {
    // 0 unknown, 1 no card image, 2 SHA-256 of the image bytes.
    std::uint8_t kind = 0;
    std::array<std::uint8_t, 32> digest{};

    // "sha256 <hex>", "no card image", "unknown", or "invalid" for a kind of 3 or more.
    std::string describe() const;
    bool operator==(const CardIdentity&) const = default;
};

struct CardSnapshot {
    CardIdentity identity;
    std::vector<std::uint8_t> image;
};

} // namespace psx::input
