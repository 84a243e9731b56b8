#pragma once
// Guest code modules: code that arrives by CD transfer into a RAM window the title declares is digested
// and activated as a code image, so overrides and diagnostics can tell it from other code at the same
// addresses.
#include "cpu/image_identity.h"
#include "psx/core/guest_memory.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

class Core;

namespace psx::cd {
struct StockReadLanding;
}

namespace psx::code_module {

struct Digest {
    std::string hex;          // SHA-256 as lower-case hexadecimal text
    std::uint64_t prefix = 0; // its first 8 bytes read big-endian
};

Digest digest(std::span<const std::uint8_t> bytes);
// Activates an image named `name` + " SHA-256 " + the hex text over the range.
psx::cpu::ImageIdentity activate(Core& core, std::string_view name, GuestAddressRange range,
                                 const Digest& digest);
// Called after CD data landed in RAM (physical RAM offsets): activates the title's guest-code-module window
// as an image when the landing lies inside it and no image covers the window yet. A window that does not
// lie in main RAM is never read: an error line, no image.
void publishLanding(Core& core, GuestAddressRange landed);
// Activates a native CdRead's landed bytes as a "CD read" image when the window is empty or holds them, and
// answers their digest. A landing that is empty or does not fit main RAM requests a fault exit instead.
std::optional<Digest> publishStockReadLanding(Core& core, const psx::cd::StockReadLanding& landing,
                                              GuestAddressRange window);

} // namespace psx::code_module
