/*
 * Turns the window size, the selection and a list of width shares into slanted panel edges, and
 * those into panes to draw. setSelection() changes only the targets, advance() eases the shares
 * towards them, and layoutAt() works from whichever list it is given: the moving shares for
 * drawing, the targets for imageSize(). PickerPanes::build() takes the edges of each source's
 * panel, centres the picture on them and lets logoRect() place the logo. Until setSurface() has
 * given a size, every layout is zero.
 */
#include "psx/host/picker_layout.h"

#include "psx/host/saved_logo.h"
#include "psx/render/render_device.h"
#include "tallow/log.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace psx::host {
namespace {

// Largest share difference that counts as arrived; in a window 1920 pixels wide it is 0.96 of a
// pixel.
constexpr float kSettled = 0.0005f;

// Nearest integer, halves away from 0. The slant is taken as given, so its lean in pixels may be any
// size: it is held to +-2^30, where the edges it moves and their differences still fit 32 bits.
std::int32_t roundToInt(double value) {
    constexpr double kLimit = 1 << 30;
    // The test is negated so that a value that is not a number also ends here and never reaches
    // lround, which has no defined result for it.
    if (!(value > -kLimit)) return -(1 << 30);
    if (!(value < kLimit)) return 1 << 30;
    return static_cast<std::int32_t>(std::lround(value));
}

// A value that is not a number has no place in a range: its shares would never settle and round to no
// pixel, so the setting's default stands in for it. Infinities clamp like any other value.
float clampedOr(float value, float lo, float hi, float fallback) {
    return std::isnan(value) ? fallback : std::clamp(value, lo, hi);
}

} // namespace

// The scale is chosen for the reference and then applied to the logo, so logos of different sizes
// keep their relative size within a panel. A logo no larger than the reference fits wherever the
// reference does, since a lower height also leaves at least as much room between the edges.
LogoRect PanelLayout::logoRect(LogoSize logo, LogoSize reference) const {
    const LogoRect none{cover.x, 0, 0, 0};
    if (logo.width <= 0 || logo.height <= 0 || reference.width <= 0 || reference.height <= 0 ||
        cover.height <= 0)
        return none;
    const double H = cover.height;
    // The slanted edges are straight lines, so their x at height y is interpolated between the top
    // and bottom ends.
    const auto leftAt = [&](double y) { return topLeft + (bottomLeft - topLeft) * y / H; };
    const auto rightAt = [&](double y) { return topRight + (bottomRight - topRight) * y / H; };
    // The rectangle of a size at scale k, or none when it does not fit there.
    const auto fit = [&](LogoSize size, double k) -> std::optional<LogoRect> {
        const double hk = size.height * k;
        const double top = 0.2 * H - hk / 2;
        // The centre lies at 0.2 of the height, so a logo taller than 0.4 of it would start above
        // the window. With H = 720 and a reference 100 high, scale 2 gives top 44, while scale 3
        // gives -6 and is refused.
        if (top < 0) return std::nullopt;
        // An edge may lean either way, so the narrowest room is found by taking the innermost x of
        // each edge over the logo's top and bottom.
        const double leftMax = std::max(leftAt(top), leftAt(top + hk));
        const double rightMin = std::min(rightAt(top), rightAt(top + hk));
        const double room = rightMin - leftMax;
        const double wk = size.width * k;
        if (wk > room) return std::nullopt;
        // Rounding x up keeps the logo from starting left of the slanted edge.
        return LogoRect{roundToInt(std::ceil(leftMax + (room - wk) * 0.5)), roundToInt(top), roundToInt(wk),
                        roundToInt(hk)};
    };
    const auto place = [&](double k) { return fit(logo, k).value_or(none); };
    // The cover is at least as wide as the room between the edges, so no whole scale above this
    // quotient can fit.
    for (int k = cover.width / reference.width; k >= 1; --k) {
        const std::optional<LogoRect> at = fit(reference, k);
        if (at && at->width > 0) return place(k);
    }
    // Below scale 1 the fit test alone decides, even where the width rounds to nothing.
    double lo = 0.0, hi = 1.0;
    // Each round halves the interval and lo stays at the largest scale seen to fit, so 24 rounds
    // leave an error below 2^-23. If nothing fits, lo stays 0.
    for (int i = 0; i < 24; ++i) {
        const double mid = (lo + hi) / 2;
        if (fit(reference, mid))
            lo = mid;
        else
            hi = mid;
    }
    return place(lo);
}

PickerLayout::PickerLayout(int count_, Motion motion)
    : count(std::clamp(count_, 0, kMaxPickerPanels)),
      selectedShare(clampedOr(motion.selectedShare, 0.0f, 1.0f, 0.6f)),
      slant(std::isnan(motion.slant) ? 0.1f : motion.slant),
      widthResponse(clampedOr(motion.widthResponse, 0.01f, 1.0f, 0.25f)) {
    retarget(0);
    // The shares start at their targets, so the first frame shows panel 0 already wide instead of
    // easing it open.
    shares = targets;
}

void PickerLayout::retarget(int i) {
    targets.assign(static_cast<std::size_t>(count), 0.0f);
    if (count == 0) return;
    if (count == 1) {
        targets[0] = 1.0f;
        return;
    }
    // The rest is split evenly so that the shares add up to 1: with 3 panels and 0.6 selected, the
    // others get 0.2 each. A single panel was handled above, as this would divide by 0.
    const float other = (1.0f - selectedShare) / static_cast<float>(count - 1);
    std::fill(targets.begin(), targets.end(), other);
    targets[static_cast<std::size_t>(std::clamp(i, 0, count - 1))] = selectedShare;
}

void PickerLayout::setSelection(int i) {
    retarget(i);
}

void PickerLayout::setSurface(int width, int height) {
    surfaceWidth = std::max(width, 0);
    surfaceHeight = std::max(height, 0);
}

bool PickerLayout::advance() {
    bool moved = false;
    for (std::size_t i = 0; i < shares.size() && i < targets.size(); ++i) {
        const float gap = targets[i] - shares[i];
        // Easing by a fraction of the gap only approaches the target, so the last small gap is
        // closed at once; without this the motion would go on long after it could be seen.
        if (std::fabs(gap) <= kSettled) {
            shares[i] = targets[i];
        } else {
            // At a response of 0.25, a share going from 0.2 to 0.6 becomes 0.3, then 0.375: each
            // step leaves three quarters of the gap.
            shares[i] += gap * widthResponse;
            moved = true;
        }
    }
    return moved;
}

// With W = 1000, shares 0.6, 0.2, 0.2 and slant 0.1, panel 1 has the column 600 to 800 and a lean
// of 100. Its left edge runs from 550 at the top to 650 at the bottom, its right edge from 750 to
// 850, and its cover starts at 550 and is 300 wide.
PanelLayout PickerLayout::layoutAt(int i, const std::vector<float>& with) const {
    PanelLayout p;
    const std::int32_t W = surfaceWidth, H = surfaceHeight;
    if (i < 0 || i >= count || W == 0 || H == 0 || with.size() < static_cast<std::size_t>(count)) return p;
    const bool last = i == count - 1;
    float sum = 0.0f;
    for (int j = 0; j < i; ++j)
        sum += with[static_cast<std::size_t>(j)];
    // Single-precision products, as the shares are floats.
    const std::int32_t left = roundToInt(static_cast<float>(W) * sum);
    // This is the same sum the next panel uses for its left edge, so neighbours meet without gap
    // or overlap. The last panel takes W itself, so rounding leaves no strip uncovered.
    const std::int32_t right =
        last ? W : roundToInt(static_cast<float>(W) * (sum + with[static_cast<std::size_t>(i)]));
    p.column = {left, 0, std::max(right - left, 0), H};
    const std::int32_t s = roundToInt(static_cast<float>(W) * slant);
    const std::int32_t half = (s + 1) / 2;
    // Half the lean goes to each side of the column edge, so the edge crosses it at mid height.
    // The window's own left and right borders stay upright.
    p.topLeft = i == 0 ? 0 : left - half;
    p.topRight = last ? W : right - half;
    p.bottomLeft = i == 0 ? 0 : left - half + s;
    p.bottomRight = last ? W : right - half + s;
    const std::int32_t x = std::min(p.bottomLeft, p.topLeft);
    p.cover = {x, 0, std::max(std::max(p.bottomRight, p.topRight) - x, 0), H};
    p.slant = s;
    return p;
}

psx::present::PixelSize PickerLayout::imageSize(int i) const {
    // Uses the targets, not the moving shares, so the size stays the same while the widths ease.
    const PanelLayout p = layoutAt(i, targets);
    return {p.cover.width, p.cover.height};
}

std::span<const psx::render::Pane> PickerPanes::build(const PickerLayout& layout,
                                                      std::span<const PanelSource> sources, int focused,
                                                      psx::render::RenderDevice& device) {
    main_.clear();
    dividers_.clear();
    if (sources.empty()) return {};
    const std::int32_t H = layout.panel(0).column.height;
    // The divider's thickness follows the height but is at least one pixel: 1080 gives 5, 300
    // gives 1.
    const std::int32_t wide = static_cast<std::int32_t>(0.005 * H);
    const std::int32_t d = wide >= 2 ? wide : 1;
    const float half = static_cast<float>(d) * 0.5f;

    // The largest width and the largest height are taken separately, possibly from different
    // logos: 200x50 and 120x80 give 200x80.
    LogoSize reference;
    for (const PanelSource& source : sources) {
        if (source.logo == nullptr || source.logo->width() <= 0 || source.logo->height() <= 0) continue;
        reference.width = std::max(reference.width, source.logo->width());
        reference.height = std::max(reference.height, source.logo->height());
    }

    for (std::size_t i = 0; i < sources.size(); ++i) {
        const PanelSource& source = sources[i];
        const PanelLayout p = layout.panel(static_cast<int>(i));
        const std::array<float, 4> seam{float(p.topLeft), float(p.bottomLeft), float(p.topRight),
                                        float(p.bottomRight)};
        const std::array<float, 4> tint = static_cast<int>(i) == focused
                                              ? std::array<float, 4>{1.0f, 1.0f, 1.0f, 0.0f}
                                              : std::array<float, 4>{0.78f, 0.78f, 0.78f, 1.0f};
        const PresentedPicture& picture = source.picture;
        if (picture.texture != nullptr && picture.textureSize.width > 0 && picture.textureSize.height > 0 &&
            picture.imageSize.width > 0 && picture.imageSize.height > 0) {
            psx::render::Pane pane;
            pane.texture = picture.texture;
            // The picture keeps its texture's size and is only centred, so it may start outside
            // the cover: a 400 wide texture on a 300 wide cover begins 50 pixels to its left.
            pane.x = static_cast<float>(p.cover.x + (p.cover.width - picture.textureSize.width) / 2);
            pane.y = static_cast<float>(p.cover.y + (p.cover.height - picture.textureSize.height) / 2);
            pane.width = static_cast<float>(picture.textureSize.width);
            pane.height = static_cast<float>(picture.textureSize.height);
            pane.seam = seam;
            pane.tint = tint;
            main_.push_back(pane);
        }
        if (source.logo != nullptr && source.logo->width() > 0 && source.logo->height() > 0) {
            const LogoRect rect = p.logoRect({source.logo->width(), source.logo->height()}, reference);
            psx::render::Pane pane;
            pane.texture = source.logo->texture(device);
            pane.x = static_cast<float>(rect.x);
            pane.y = static_cast<float>(rect.y);
            pane.width = static_cast<float>(rect.width);
            pane.height = static_cast<float>(rect.height);
            pane.seam = seam;
            pane.tint = tint;
            main_.push_back(pane);
        }
        tallow::debug("picker", "panel {} picture {}x{} logo {} cover {}x{} at {},{}", i,
                      picture.textureSize.width, picture.textureSize.height,
                      source.logo != nullptr ? "yes" : "no", p.cover.width, p.cover.height, p.cover.x,
                      p.cover.y);
        if (i + 1 < sources.size()) {
            psx::render::Pane divider;
            divider.solid = true;
            const float tr = static_cast<float>(p.topRight), br = static_cast<float>(p.bottomRight);
            // The box has to hold the whole slanted strip: for an edge from 550 to 650 and a
            // thickness of 5, it starts at 547.5 and is 105 wide.
            divider.x = std::min(tr, br) - half;
            divider.y = 0.0f;
            divider.width = std::max(tr, br) + half - divider.x;
            divider.height = static_cast<float>(H);
            divider.seam = {tr - half, br - half, tr + half, br + half};
            divider.tint = {0.76f, 0.64f, 0.18f, 0.0f};
            dividers_.push_back(divider);
        }
    }
    // Dividers are collected apart and appended here because one added in the loop would come
    // before the next panel's picture in the list.
    main_.insert(main_.end(), dividers_.begin(), dividers_.end());
    return main_;
}

} // namespace psx::host
