#pragma once
// The record tap's own copy of the GPU's draw registers: the GP0 E1-E6 state plus the GP1-controlled values
// that affect drawing. The tap feeds it every command it executes and compares it with the core's
// registers after every executed command and device step; primitives take their draw state from it.
// describe() renders a register set as one line for the divergence message.
//
// Game thread only.
#include "psx/present/frame_record.h"
#include "psx/present/gp0_primitive_decode.h"
#include "psx/present/packet_chains.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace psx::gpu {

using psx::present::DrawPrimitive;
using psx::present::RecordDrawState;
using psx::present::RecordVertex;

// The register set a device probe carries; the mirror has the same fields.
struct Gp0DrawRegisters {
    RecordDrawState state;
    std::uint8_t texDisable = 0;
    std::uint8_t texDisableAllowChange = 0;
    bool flipX = false;
    bool flipY = false;
    std::uint8_t dfe = 0;
    std::int32_t displaySkip = -1;
};

class Gp0DrawState {
public:
    Gp0DrawState() = default;
    explicit Gp0DrawState(const Gp0DrawRegisters& registers) : r(registers) {}
    explicit Gp0DrawState(const RecordDrawState& state) {
        r.state = state;
        r.displaySkip = state.skipParity;
    }

    // One command's words (E1-E6 and textured polygons change registers).
    void execute(std::span<const std::uint32_t> words);
    void setTexPage(std::uint16_t attribute);
    void updateSkipParity() {
        ++edits;
        r.state.skipParity = r.dfe != 0 ? -1 : r.displaySkip;
    }
    void softReset() {
        ++edits;
        r = Gp0DrawRegisters{};
    }
    void setControl(bool allowChange, std::int32_t displaySkip);
    void offset(RecordVertex& vertex) const {
        vertex.x += r.state.offsetX;
        vertex.y += r.state.offsetY;
    }
    void apply(DrawPrimitive& primitive) const {
        if (primitive.kind == 2) {
            applySprite(primitive);
            return;
        }
        primitive.drawState = r.state;
        for (std::int32_t i = 0; i < primitive.vertexCount && i < 4; ++i)
            offset(primitive.vertices[static_cast<std::size_t>(i)]);
    }
    // apply for a sprite: the position wraps to 11 bits like the core's, and a textured sprite takes the
    // flips.
    void applySprite(DrawPrimitive& sprite) const {
        sprite.drawState = r.state;
        RecordVertex& v = sprite.vertices[0];
        v.x = positionX(static_cast<std::uint32_t>(v.x + r.state.offsetX));
        v.y = positionX(static_cast<std::uint32_t>(v.y + r.state.offsetY));
        if (sprite.textured) {
            sprite.flipX = r.flipX;
            sprite.flipY = r.flipY;
        }
    }

    const RecordDrawState& drawState() const { return r.state; }
    const Gp0DrawRegisters& registers() const { return r; }
    // Grows with every call that may change the registers and starts at 0 again when the object is assigned
    // anew: equal counts between assignments mean equal registers.
    std::uint64_t editCount() const { return edits; }
    static std::string describe(const Gp0DrawRegisters& registers);
    // Decodes captured guest packets into record entries without a GPU core, starting from `start`. False
    // when a packet cannot be followed (a packet past `words`, a command cut short, a transfer, an unknown
    // command); `out` keeps what was appended before.
    static bool decodePackets(std::span<const std::uint32_t> words,
                              std::span<const std::optional<GtePlace>> places,
                              std::span<const CapturedPacket> packets, const RecordDrawState& start,
                              std::vector<psx::present::RecordEntry>& out);
    // Equal as the tap compares them: the draw state and every further register.
    static bool same(const Gp0DrawRegisters& a, const Gp0DrawRegisters& b);

private:
    Gp0DrawRegisters r;
    std::uint64_t edits = 0;
};

} // namespace psx::gpu
