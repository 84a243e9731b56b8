#pragma once
// A title's logo cut out of what the game drew: the textured primitives of a sealed frame record that
// sample one of the title's logo textures are drawn again, alone, into a scratch GPU device whose VRAM
// starts as a copy of the machine's, and the pixels they cover come back as an RGBA image on a transparent
// background. The title selector asks for it through GameRuntime::panelLogo.
//
// A call that finds logo primitives builds and destroys its own GPU device and copies the whole VRAM, so
// it is meant for one call per selector step, not per primitive. Such a call leaves no GPU device bound:
// the caller's machine rebinds its own at its next access. Main thread only (the GPU core is process-wide).
#include "psx/host/logo_image.h"
#include "psx/present/frame_record.h"

#include <cstdint>
#include <optional>
#include <span>

namespace psx::present {

// One texture that carries a title logo: the texture page and, when `hasClut`, the CLUT it is drawn with
// (VRAM pixel coordinates). Without a CLUT every CLUT on the page matches.
struct LogoTexture {
    std::int32_t pageX = 0;
    std::int32_t pageY = 0;
    std::int32_t clutX = 0;
    std::int32_t clutY = 0;
    bool hasClut = false;
};

// `vram` is the machine's 1024 x 512 halfwords. None when no textured sprite or polygon of the record
// samples a logo texture inside its drawing area, when drawing them again marks no pixel, or when `vram`
// holds fewer halfwords than that.
std::optional<psx::host::LogoImage> drawnLogo(const FrameRecord& record, std::span<const std::uint16_t> vram,
                                              std::span<const LogoTexture> logos);

} // namespace psx::present
