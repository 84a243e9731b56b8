// SDL3_image as the project uses it: save a picture as PNG and load it back, in memory.

#include <SDL3/SDL.h>
#include <SDL3_image/SDL_image.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

TEST(SdlImage, SavesAndLoadsAPngInMemory) {
    SDL_Surface* picture = SDL_CreateSurface(3, 2, SDL_PIXELFORMAT_RGBA32);
    ASSERT_NE(picture, nullptr) << SDL_GetError();
    const std::uint8_t texels[6][4] = {{255, 0, 0, 255},  {0, 255, 0, 255},    {0, 0, 255, 255},
                                       {17, 34, 51, 255}, {200, 100, 50, 128}, {0, 0, 0, 0}};
    // Rows are copied one at a time because the surface's pitch may exceed the 12 bytes of three
    // pixels. Row 1 starts at texels[3].
    for (int y = 0; y < 2; ++y)
        std::memcpy(static_cast<std::uint8_t*>(picture->pixels) + y * picture->pitch, texels[y * 3], 12);

    SDL_IOStream* io = SDL_IOFromDynamicMem();
    ASSERT_NE(io, nullptr) << SDL_GetError();
    // The false leaves the stream open, so the same one can be read back.
    ASSERT_TRUE(IMG_SavePNG_IO(picture, io, false)) << SDL_GetError();
    EXPECT_GT(SDL_GetIOSize(io), 8);
    // Saving left the position at the end; both the signature test and the loader read from the
    // current position.
    ASSERT_EQ(SDL_SeekIO(io, 0, SDL_IO_SEEK_SET), 0);
    EXPECT_TRUE(IMG_isPNG(io));

    // The true hands the stream over to be closed by the loader.
    SDL_Surface* loaded = IMG_LoadTyped_IO(io, true, "PNG");
    ASSERT_NE(loaded, nullptr) << SDL_GetError();
    // The loader chooses its own pixel format, so the bytes are comparable only after conversion.
    SDL_Surface* rgba = SDL_ConvertSurface(loaded, SDL_PIXELFORMAT_RGBA32);
    ASSERT_NE(rgba, nullptr) << SDL_GetError();
    ASSERT_EQ(rgba->w, 3);
    ASSERT_EQ(rgba->h, 2);
    for (int y = 0; y < 2; ++y)
        EXPECT_EQ(
            std::memcmp(static_cast<const std::uint8_t*>(rgba->pixels) + y * rgba->pitch, texels[y * 3], 12),
            0)
            << "row " << y;

    SDL_DestroySurface(rgba);
    SDL_DestroySurface(loaded);
    SDL_DestroySurface(picture);
}

} // namespace
