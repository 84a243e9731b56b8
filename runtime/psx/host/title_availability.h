#pragma once
// Which catalog title a boot executable belongs to, where it lies, whether it passed title selection and,
// when it did, its bytes. A title session starts only from an authenticated record. The probe makes one
// for every title of a catalog from its provisioned executable. Main thread only.
#include "psx/host/title_catalog.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace psx::host {

enum class AvailabilityState : std::uint8_t {
    authenticated = 0,
    notProvisioned = 1,   // the executable could not be read
    identityMismatch = 2, // it is not this title's executable
};

struct TitleAvailability {
    const TitleIdentity& identity;
    std::uint64_t index = 0;
    std::filesystem::path path;
    std::vector<std::uint8_t> bytes; // only when authenticated
    AvailabilityState state = AvailabilityState::notProvisioned;
    std::string text; // empty when authenticated, else the line shown for the title
};

class TitleAvailabilityProbe {
public:
    TitleAvailabilityProbe(std::filesystem::path root, std::span<const TitleIdentity> identities);
    // One entry per identity, in catalog order. The probe never fails and logs nothing of its own; a
    // title's start-up judgement, asked while no digest is pinned, logs its lines.
    std::vector<TitleAvailability> probe() const;

private:
    std::filesystem::path root_;
    std::span<const TitleIdentity> identities_;
};

} // namespace psx::host
