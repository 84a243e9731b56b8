#pragma once
// What a title session last presented, for a screen that composes it into a pane of its own: the present
// image's texture, the texture's size and the size of the image last built into it. All empty before the
// session has built a picture.
#include "psx/present/pixel_size.h"

struct SDL_GPUTexture;

namespace psx::host {

struct PresentedPicture {
    SDL_GPUTexture* texture = nullptr;
    psx::present::PixelSize textureSize;
    psx::present::PixelSize imageSize;
};

} // namespace psx::host
