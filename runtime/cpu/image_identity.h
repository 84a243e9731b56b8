#pragma once
// Identities of guest code images. Every executable and guest code module the machine activates becomes
// an entry of its catalog with a name, a digest prefix and its residency in physical RAM; overrides and
// diagnostics key guest code by image identity plus address, so the same address in a different overlay
// is different code. Every catalog change bumps the machine's dispatch epoch.
#include "psx/core/guest_memory.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace psx::cpu {

// The machine's dispatch epoch: starts at 1 and is incremented whenever an override is installed or
// removed, a platform service is bound or rebound, the code-image catalog changes or a Game takes the
// machine, which invalidates cached classifications of guest addresses.
class DispatchEpoch {
public:
    std::uint64_t value() const { return value_; }
    void bump() { ++value_; }

private:
    std::uint64_t value_ = 1;
};

struct ImageIdentity {
    std::uint64_t image = 0;
    std::uint64_t generation = 0;
    friend bool operator==(const ImageIdentity&, const ImageIdentity&) = default;
};

// What save states store of an image.
struct ImageDescription {
    std::string name;
    std::uint64_t digest = 0;                   // first 8 bytes of the SHA-256, big-endian
    std::vector<GuestAddressRange> residencies; // physical RAM offsets
    friend bool operator==(const ImageDescription&, const ImageDescription&) = default;
};

class ImageCatalog {
public:
    struct Entry {
        std::string name;
        std::vector<GuestAddressRange> ranges;
        std::uint64_t digest = 0;
        ImageIdentity identity;
        bool active = true;
    };

    explicit ImageCatalog(DispatchEpoch& epoch) : epoch_(epoch) {}

    // Appends a new active image over one range; earlier images are untouched and lookups prefer the
    // newest.
    ImageIdentity activate(std::string_view name, GuestAddressRange range, std::uint64_t digest);
    // Removes a physical range from an active image; answers the ranges left. Throws
    // std::invalid_argument for an invalid range.
    std::size_t subtractRange(ImageIdentity identity, GuestAddressRange range);
    bool deactivate(ImageIdentity identity);

    std::optional<ImageIdentity> resolve(std::uint32_t address) const;
    std::optional<ImageIdentity> resolve(GuestAddressRange range) const;

    std::size_t activeCount() const;
    std::vector<ImageDescription> activeResidencies() const;
    // Replaces the active images with the described ones after a save state was loaded, keeping the
    // identities of the leading images that match.
    void adopt(std::span<const ImageDescription> descriptions);
    std::optional<ImageDescription> describe(ImageIdentity identity) const;
    std::uint64_t revision() const { return revision_; }

    const std::vector<Entry>& entries() const { return entries_; }

private:
    void changed();
    ImageIdentity nextIdentity();

    DispatchEpoch& epoch_;
    std::vector<Entry> entries_;
    std::uint64_t nextImage_ = 1;
    std::uint64_t nextGeneration_ = 1;
    std::uint64_t revision_ = 0;
};

} // namespace psx::cpu
