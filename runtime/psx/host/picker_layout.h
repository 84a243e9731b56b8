#pragma once
// The title selector's geometry: the window width divided into up to eight slanted panels, the selected one
// taking the selected share (the wider one by default), the widths easing towards their targets one step per
// frame; where a logo sits inside a panel; and the pane list the renderer draws for one composite (each
// panel's preview picture and logo, then the slanted dividers between panels). Main thread only.
#include "psx/host/presented_picture.h"
#include "psx/present/pixel_size.h"
#include "psx/render/render_state.h"

#include <cstdint>
#include <span>
#include <vector>

namespace psx::render {
class RenderDevice;
}

namespace psx::host {

class PanelLogo;

inline constexpr int kMaxPickerPanels = 8;

struct LogoSize {
    std::int32_t width = 0;
    std::int32_t height = 0;
};

struct LogoRect {
    std::int32_t x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const LogoRect&, const LogoRect&) = default;
};

// One panel's geometry in window pixels; all 0 for a panel that does not exist or an empty surface.
struct PanelLayout {
    struct Box {
        std::int32_t x = 0, y = 0, width = 0, height = 0;
        friend bool operator==(const Box&, const Box&) = default;
    };
    // The panel's straight column.
    Box column;
    // x of the left and right edges at the top (y = 0) and at the bottom of the window.
    std::int32_t topLeft = 0, topRight = 0, bottomLeft = 0, bottomRight = 0;
    // The box that holds the slanted panel.
    Box cover;
    // The lean in pixels.
    std::int32_t slant = 0;

    // The logo centred at a fifth of the panel's height, at the largest whole scale at which `reference`
    // still fits between the slanted edges, or below scale 1 at the largest fraction the bisection finds; a
    // rectangle of no size when nothing can be placed, (cover x, 0, 0, 0) for an empty logo or reference or
    // a panel of no height.
    LogoRect logoRect(LogoSize logo, LogoSize reference) const;
};

class PickerLayout {
public:
    struct Motion {
        float selectedShare = 0.6f;
        float slant = 0.1f;
        float widthResponse = 0.25f;
    };

    PickerLayout(int count, Motion motion);

    // Both move the targets so that panel i takes the selected share (a lone panel the whole width); the
    // widths follow by advance().
    void retarget(int i);
    void setSelection(int i);
    void setSurface(int width, int height);
    // One animation step; true while a width moved.
    bool advance();
    PanelLayout panel(int i) const { return layoutAt(i, shares); }
    PanelLayout layoutAt(int i, const std::vector<float>& shares) const;
    // The size panel i settles to: every preview renders at that size.
    psx::present::PixelSize imageSize(int i) const;

    int count = 0;
    float selectedShare = 0.6f;
    float slant = 0.1f;
    float widthResponse = 0.25f;
    std::int32_t surfaceWidth = 0;
    std::int32_t surfaceHeight = 0;
    std::vector<float> shares;
    std::vector<float> targets;
};

// One panel's input to a composite.
struct PanelSource {
    PresentedPicture picture;
    const PanelLogo* logo = nullptr;
};

class PickerPanes {
public:
    // The composite's panes, valid until the next build: pictures and logos in panel order, then the
    // dividers. Empty without sources.
    std::span<const psx::render::Pane> build(const PickerLayout& layout, std::span<const PanelSource> sources,
                                             int focused, psx::render::RenderDevice& device);

private:
    std::vector<psx::render::Pane> main_;
    std::vector<psx::render::Pane> dividers_;
};

} // namespace psx::host
