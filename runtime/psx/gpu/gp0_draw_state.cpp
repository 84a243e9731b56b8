#include "psx/gpu/gp0_draw_state.h"

#include "psx/present/gp0_primitive_decode.h"
#include "tallow/format.h"

namespace psx::gpu {

namespace {

std::int32_t sext11(std::uint32_t v) {
    return static_cast<std::int32_t>((v & 0x7FF) ^ 0x400) - 0x400;
}

const char* yesNo(bool b) {
    return b ? "true" : "false";
}

} // namespace

void Gp0DrawState::setTexPage(std::uint16_t attribute) {
    applyTexPageAttribute(r.state, attribute);
    if (r.state.mode > 2) r.state.mode = 2;
}

void Gp0DrawState::execute(std::span<const std::uint32_t> words) {
    if (words.empty()) return;
    const std::uint32_t w = words[0];
    const std::uint32_t c = w >> 24;
    switch (c) {
    case 0xE1:
        setTexPage(static_cast<std::uint16_t>(w & 0xFFFF));
        if (r.texDisableAllowChange == 1) r.texDisable = (w >> 11) & 1;
        r.flipX = (w >> 12 & 1) != 0;
        r.flipY = (w >> 13 & 1) != 0;
        r.dfe = (w >> 10) & 1;
        updateSkipParity();
        return;
    case 0xE2:
        r.state.windowMaskX = static_cast<std::int32_t>(w & 0x1F);
        r.state.windowMaskY = static_cast<std::int32_t>((w >> 5) & 0x1F);
        r.state.windowOffsetX = static_cast<std::int32_t>((w >> 10) & 0x1F);
        r.state.windowOffsetY = static_cast<std::int32_t>((w >> 15) & 0x1F);
        return;
    case 0xE3:
        r.state.areaX0 = static_cast<std::int32_t>(w & 0x3FF);
        r.state.areaY0 = static_cast<std::int32_t>((w >> 10) & 0x3FF);
        return;
    case 0xE4:
        r.state.areaX1 = static_cast<std::int32_t>(w & 0x3FF);
        r.state.areaY1 = static_cast<std::int32_t>((w >> 10) & 0x3FF);
        return;
    case 0xE5:
        r.state.offsetX = sext11(w);
        r.state.offsetY = sext11(w >> 11);
        return;
    case 0xE6:
        r.state.maskSet = (w & 1) != 0;
        r.state.maskCheck = (w & 2) != 0;
        return;
    default:
        break;
    }
    if (c >= 0x20 && c <= 0x3F && (w >> 26 & 1) != 0) {
        const bool gouraud = (w >> 28 & 1) != 0;
        const std::size_t at = gouraud ? 5 : 4;
        if (words.size() <= at) return;
        const auto attribute = static_cast<std::uint16_t>(words[at] >> 16);
        setTexPage(attribute);
        if (r.texDisableAllowChange == 1) r.texDisable = (attribute >> 11) & 1;
    }
}

void Gp0DrawState::setControl(bool allowChange, std::int32_t displaySkip) {
    r.texDisableAllowChange = allowChange ? 1 : 0;
    r.displaySkip = displaySkip;
    updateSkipParity();
}

void Gp0DrawState::apply(DrawPrimitive& p) const {
    p.drawState = r.state;
    if (p.kind == 2) {
        RecordVertex& v = p.vertices[0];
        v.x = sext11(static_cast<std::uint32_t>(v.x + r.state.offsetX));
        v.y = sext11(static_cast<std::uint32_t>(v.y + r.state.offsetY));
        if (p.textured) {
            p.flipX = r.flipX;
            p.flipY = r.flipY;
        }
        return;
    }
    for (std::int32_t i = 0; i < p.vertexCount && i < 4; ++i)
        offset(p.vertices[static_cast<std::size_t>(i)]);
}

std::string Gp0DrawState::describe(const Gp0DrawRegisters& g) {
    const RecordDrawState& s = g.state;
    return tallow::format(
        "area ({},{})-({},{}) offset ({},{}) page ({},{}) mode {} blend {} window {}/{} {}/{} "
        "mask set {} check {} skip {} texDisable {}/{} flip {}{} dfe {} displaySkip {}",
        s.areaX0, s.areaY0, s.areaX1, s.areaY1, s.offsetX, s.offsetY, s.pageX, s.pageY, s.mode, s.blend,
        s.windowMaskX, s.windowMaskY, s.windowOffsetX, s.windowOffsetY, yesNo(s.maskSet), yesNo(s.maskCheck),
        s.skipParity, yesNo(g.texDisable != 0), yesNo(g.texDisableAllowChange != 0), g.flipX ? "x" : "-",
        g.flipY ? "y" : "-", yesNo(g.dfe != 0), g.displaySkip);
}

bool Gp0DrawState::same(const Gp0DrawRegisters& a, const Gp0DrawRegisters& b) {
    return a.state == b.state && a.texDisable == b.texDisable &&
           a.texDisableAllowChange == b.texDisableAllowChange && a.flipX == b.flipX && a.flipY == b.flipY &&
           a.dfe == b.dfe && a.displaySkip == b.displaySkip;
}

} // namespace psx::gpu
