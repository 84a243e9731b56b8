/*
 * Records which code image owns which physical addresses. Activation appends to one list, and
 * lookups walk it backwards, so list order decides which of two overlapping images wins. Entries
 * are switched off rather than erased, which lets describe() still answer for an image that is
 * gone. Mutations that take effect go through changed(), which moves both the catalog's own
 * revision and the shared dispatch epoch.
 */
#include "cpu/image_identity.h"

#include <stdexcept>

namespace psx::cpu {

namespace {

// Ranges are half-open, and the end may equal 0x20000000, one past the last 29-bit physical
// address.
bool validPhysicalRange(GuestAddressRange range) {
    return range.begin < range.end && range.end <= 0x20000000u;
}

bool contains(GuestAddressRange range, std::uint32_t physical) {
    return range.begin < range.end && range.begin <= physical && physical < range.end;
}

} // namespace

void ImageCatalog::changed() {
    ++revision_;
    epoch_.bump();
}

// Both counters start at 1 and are not rewound, so identities are not reused and a zero field
// marks a blank identity.
ImageIdentity ImageCatalog::nextIdentity() {
    return {nextImage_++, nextGeneration_++};
}

ImageIdentity ImageCatalog::activate(std::string_view name, GuestAddressRange range, std::uint64_t digest) {
    Entry entry;
    entry.name = std::string(name);
    entry.ranges.push_back(range);
    entry.digest = digest;
    entry.identity = nextIdentity();
    entry.active = true;
    entries_.push_back(std::move(entry));
    changed();
    return entries_.back().identity;
}

std::size_t ImageCatalog::subtractRange(ImageIdentity identity, GuestAddressRange range) {
    if (!validPhysicalRange(range))
        throw std::invalid_argument("image range subtraction requires a valid physical range");
    for (Entry& entry : entries_) {
        if (!entry.active || entry.identity != identity) continue;
        std::vector<GuestAddressRange> rebuilt;
        for (const GuestAddressRange& r : entry.ranges) {
            if (!(r.begin < range.end && range.begin < r.end)) {
                rebuilt.push_back(r);
                continue;
            }
            // Cutting [0x2000, 0x3000) out of [0x1000, 0x5000) leaves [0x1000, 0x2000) and
            // [0x3000, 0x5000); a range wholly inside the cut leaves nothing.
            if (r.begin < range.begin) rebuilt.push_back({r.begin, range.begin});
            if (r.end > range.end) rebuilt.push_back({range.end, r.end});
        }
        entry.ranges = std::move(rebuilt);
        // An image that loses its last range is deactivated here, so a result of 0 means either
        // that or, below, that no active image has this identity.
        entry.active = !entry.ranges.empty();
        changed();
        return entry.ranges.size();
    }
    return 0;
}

bool ImageCatalog::deactivate(ImageIdentity identity) {
    for (Entry& entry : entries_) {
        if (entry.active && entry.identity == identity) {
            entry.active = false;
            changed();
            return true;
        }
    }
    return false;
}

std::optional<ImageIdentity> ImageCatalog::resolve(std::uint32_t address) const {
    const std::uint32_t physical = physicalAddress(address);
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        if (!it->active) continue;
        for (const GuestAddressRange& r : it->ranges)
            if (contains(r, physical)) return it->identity;
    }
    return std::nullopt;
}

// The query must already be physical. The first overlapping range of the newest image decides: an
// older image that covers the whole query does not win over a newer one that covers part of it.
std::optional<ImageIdentity> ImageCatalog::resolve(GuestAddressRange query) const {
    if (!validPhysicalRange(query)) return std::nullopt;
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        if (!it->active) continue;
        for (const GuestAddressRange& r : it->ranges) {
            if (!(r.begin < query.end && query.begin < r.end)) continue;
            if (r.begin <= query.begin && query.end <= r.end) return it->identity;
            return std::nullopt; // the newest overlapping residency covers only part of the query
        }
    }
    return std::nullopt;
}

std::size_t ImageCatalog::activeCount() const {
    std::size_t n = 0;
    for (const Entry& entry : entries_)
        n += entry.active ? 1 : 0;
    return n;
}

std::vector<ImageDescription> ImageCatalog::activeResidencies() const {
    std::vector<ImageDescription> out;
    for (const Entry& entry : entries_)
        if (entry.active) out.push_back({entry.name, entry.digest, entry.ranges});
    return out;
}

// Only an unbroken matching prefix keeps its identities. With A, B, C active and A, X, C
// described, A stays, B and C are switched off, and X and C are appended with new identities.
// Reusing the old C would leave it before X in the list and reverse their lookup priority.
void ImageCatalog::adopt(std::span<const ImageDescription> descriptions) {
    std::size_t i = 0;
    bool matching = true;
    for (Entry& entry : entries_) {
        if (!entry.active) continue;
        if (matching && i < descriptions.size() && entry.name == descriptions[i].name &&
            entry.digest == descriptions[i].digest && entry.ranges == descriptions[i].residencies) {
            ++i;
            continue;
        }
        matching = false;
        entry.active = false;
    }
    for (; i < descriptions.size(); ++i) {
        Entry entry;
        entry.name = descriptions[i].name;
        entry.ranges = descriptions[i].residencies;
        entry.digest = descriptions[i].digest;
        entry.identity = nextIdentity();
        entry.active = true;
        entries_.push_back(std::move(entry));
    }
    changed();
}

std::optional<ImageDescription> ImageCatalog::describe(ImageIdentity identity) const {
    for (const Entry& entry : entries_)
        if (entry.identity == identity) return ImageDescription{entry.name, entry.digest, entry.ranges};
    return std::nullopt;
}

} // namespace psx::cpu
