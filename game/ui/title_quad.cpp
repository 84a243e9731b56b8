/*
 * Fills in the logo quad object in guest RAM in place of the game's own routine, which
 * registerOverride replaces. The object address comes in a0, and its signed variant byte picks the
 * row of corner offsets to copy.
 */
#include "ui/title_quad.h"

#include "cpu/native_dispatch.h"
#include "psx/core/core.h"

namespace kr::title_quad {

namespace {

constexpr auto kStore = psx::cpu::ExecutableWriteSource::mapped_store;

} // namespace

void initializeWhiteLogoQuad(Core* core) {
    Core& c = *core;
    const std::uint32_t quad = c.regs.r[psx::cpu::kA0];
    const auto variant = static_cast<std::int8_t>(c.mem_r8(quad + 0x02));
    // The variant is signed, so variant 2 gives 0x8010fcec and a negative one a row below the
    // table.
    const std::uint32_t row = kCornerTable + static_cast<std::uint32_t>(static_cast<std::int32_t>(variant) * static_cast<std::int32_t>(kCornerRowSize));

    c.mem_w8(quad + 0x37, 0xff, kStore); // no scroll layer: screen coordinates
    c.mem_w8(quad + 0x42, 1, kStore);
    c.mem_w16(quad + 0x0a, 0, kStore);
    c.mem_w16(quad + 0x0e, 0, kStore);
    c.mem_w8(quad + 0x00, static_cast<std::uint8_t>(c.mem_r8(quad + 0x00) | 0x80), kStore);
    // Packed halfwords spread to every fourth byte: the last goes from row + 14 to quad + 0x32.
    for (std::uint32_t i = 0; i < 8; ++i)
        c.mem_w16(quad + 0x16 + 4 * i, c.mem_r16(row + 2 * i), kStore);
    const std::uint16_t tag = c.mem_r16(kQuadTag);
    c.mem_w8(quad + 0x36, 0x10, kStore);
    c.mem_w8(quad + 0x04, 3, kStore);
    c.mem_w16(quad + 0x38, 20, kStore);
    c.mem_w8(quad + 0x43, 0, kStore);
    c.mem_w16(quad + 0x34, tag, kStore);

    // Register results for guest code: v0 repeats the value stored at +0x38.
    c.regs.r[psx::cpu::kV0] = 20;
    c.regs.r[psx::cpu::kV1] = tag;
    c.regs.r[psx::cpu::kA1] = kCornerTable;
}

void registerOverride(Core& core) {
    psx::cpu::installNativeOverride(core, kRoutine, "title::initializeWhiteLogoQuad", initializeWhiteLogoQuad);
}

} // namespace kr::title_quad
