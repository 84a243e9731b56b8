#pragma once
// Where the widened band sits for one game update. With a widened picture the guest still draws a
// 320-pixel view around its camera and the host shows m more pixels on each side; the view shifts that
// band sideways so that it does not reach past the ends of the stage (where the stage is narrower than
// the band, it centres what there is), eases it from update to update without moving it against the
// camera's travel unless the ends of the stage force it, and measures how far the stage and its layers
// reach beyond the guest view on each side. Stateless: the widescreen controller keeps the view.
// Game thread only.
#include <array>
#include <cstdint>

class Core;

namespace kr::view_bounds {

// The game mode byte and the mode of a stage being played.
inline constexpr std::uint32_t kGameMode = 0x801721c0;
inline constexpr std::uint8_t kModeStage = 6;

// A margin value that bounds nothing.
inline constexpr std::int32_t kUnbounded = 0x100000;

// How far the picture reaches beyond the guest's buffer, in the presenter's order: the split of the
// widening (left, right), then the room stage content leaves beyond the guest picture (left, right).
using PictureBeyondBuffer = std::array<std::int32_t, 4>;
inline constexpr std::size_t kSplitLeft = 0, kSplitRight = 1, kRoomLeft = 2, kRoomRight = 3;
inline constexpr PictureBeyondBuffer kNoBound{kUnbounded, kUnbounded, kUnbounded, kUnbounded};

struct View {
    // Sideways shift of the widened band relative to the guest view; positive moves its centre right.
    std::int32_t offset = 0;
    PictureBeyondBuffer beyond = kNoBound;
    // The camera x this view was computed for.
    std::int32_t cameraX = 0;
    // Computed inside a stage with the picture widened.
    bool valid = false;
    friend bool operator==(const View&, const View&) = default;
};

// The margins a widening of `margin` per side gives to wanted left and right amounts: each wanted amount
// held to 0..2m, the left served first up to m, the right then up to what remains, the left again.
struct FittedMargins {
    std::int32_t left = 0, right = 0;
    friend bool operator==(const FittedMargins&, const FittedMargins&) = default;
};
FittedMargins fitMargins(std::int32_t margin, std::int32_t wantedLeft, std::int32_t wantedRight);
// The fitted margins with what stays ungiven shared out, half on the left and the rest on the right.
FittedMargins fitWindows(std::int32_t margin, std::int32_t wantedLeft, std::int32_t wantedRight);

// The view after the current game update, given the previous one and the margin per side (0 or less when
// the picture is not widened).
View nextView(Core& core, const View& previous, int margin);

} // namespace kr::view_bounds
