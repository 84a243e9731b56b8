#pragma once
// A title's logo for the title selector's panels: kept on disk as "picker-logo.rgba" in the title's
// per-user directory, so that the next selector shows it before the title's preview has booted, and held
// as a GPU texture made on the first draw that finds the device up. The file is a small fixed header
// ("PSXLOGO1", width and height as 32-bit little-endian values, each 1 to 1024) and the RGBA bytes, rows
// from the top; anything after the pixels is ignored. Main thread only.
#include "psx/host/logo_image.h"
#include "psx/host/provisioning.h"
#include "psx/host/title_catalog.h"

#include <cstdint>
#include <optional>

struct SDL_GPUTexture;

namespace psx::render {
class RenderDevice;
}

namespace psx::host {

inline constexpr std::int32_t kLogoSideLimit = 1024;

// True when the image has a positive size and holds at least its width x height RGBA pixels: a texture
// made from fewer bytes would have its upload read past them.
bool logoImageComplete(const LogoImage& image);

class SavedLogo {
public:
    static constexpr const char* kFileName = "picker-logo.rgba";

    explicit SavedLogo(const TitleIdentity& identity);

    // None for a missing file, a wrong magic or a short header (silently), and for a bad size or a short
    // pixel block (one warn line on "picker").
    std::optional<LogoImage> load() const;
    // Replaces the file through its ".pending" sibling with the magic, the size and every byte of the
    // image, unchecked; false after one warn line, with the old file kept.
    bool save(const LogoImage& image) const;

    const TitleUserFile& file() const { return file_; }

private:
    TitleUserFile file_;
};

class PanelLogo {
public:
    explicit PanelLogo(LogoImage image);
    ~PanelLogo();
    PanelLogo(const PanelLogo&) = delete;
    PanelLogo& operator=(const PanelLogo&) = delete;

    // The logo's texture on that device, made on the first use there that finds it up; none for an empty
    // or cut-short image, and none while the device is down.
    SDL_GPUTexture* texture(psx::render::RenderDevice& device) const;

    const LogoImage& image() const { return image_; }
    std::int32_t width() const { return image_.width; }
    std::int32_t height() const { return image_.height; }

private:
    LogoImage image_;
    mutable psx::render::RenderDevice* device_ = nullptr;
    mutable SDL_GPUTexture* texture_ = nullptr;
};

} // namespace psx::host
