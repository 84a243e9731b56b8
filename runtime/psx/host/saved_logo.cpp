/*
 * Keeps one logo on disk between runs and turns a logo in memory into a GPU texture when a panel
 * first draws it. SavedLogo writes the magic, both sides and the raw pixels through TitleUserFile,
 * and its load applies the checks that save leaves out. PanelLogo owns a LogoImage together with
 * the texture made from it, and remembers which device made that texture so that it is released on
 * the same one.
 */
#include "psx/host/saved_logo.h"

#include "psx/render/render_device.h"
#include "tallow/log.h"

#include <array>
#include <cstring>
#include <fstream>

namespace psx::host {
namespace {

constexpr std::array<char, 8> kMagic{'P', 'S', 'X', 'L', 'O', 'G', 'O', '1'};

// Assembles the value byte by byte, so the result does not depend on the host's byte order: 00 04
// 00 00 gives 4 << 8 = 1024.
std::uint32_t le32(const std::uint8_t* bytes) {
    return std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16 |
           std::uint32_t(bytes[3]) << 24;
}

void putLe32(std::ostream& out, std::uint32_t value) {
    const char bytes[4] = {char(value & 0xFF), char((value >> 8) & 0xFF), char((value >> 16) & 0xFF),
                           char((value >> 24) & 0xFF)};
    out.write(bytes, 4);
}

} // namespace

bool logoImageComplete(const LogoImage& image) {
    // Non-positive sides must go first, since the conversion to unsigned below would turn -1 into
    // a huge value.
    if (image.width <= 0 || image.height <= 0) return false;
    // The product is formed in 64 bits: 65536 x 65536 x 4 would wrap to 0 in 32 bits and let an
    // empty buffer pass. Even two of the largest 32-bit sides stay just under 2^64.
    const std::uint64_t bytes = std::uint64_t(image.width) * std::uint64_t(image.height) * 4u;
    return image.rgba.size() >= bytes;
}

SavedLogo::SavedLogo(const TitleIdentity& identity) : file_(identity, kFileName) {}

std::optional<LogoImage> SavedLogo::load() const {
    if (!file_.path()) return std::nullopt;
    const std::string path = file_.path()->string();
    std::ifstream in(*file_.path(), std::ios::binary);
    if (!in) return std::nullopt;
    std::array<char, 8> magic{};
    if (!in.read(magic.data(), magic.size()) || magic != kMagic) return std::nullopt;
    std::uint8_t header[8];
    if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return std::nullopt;
    const std::uint32_t width = le32(header);
    const std::uint32_t height = le32(header + 4);
    // The sides are bounded before anything is allocated from them, so a damaged header can ask
    // for at most 1024 x 1024 x 4 bytes, 4 MiB.
    if (width == 0 || width > std::uint32_t(kLogoSideLimit) || height == 0 ||
        height > std::uint32_t(kLogoSideLimit)) {
        tallow::warn("picker", "{} holds a {}x{} logo; ignored", path, width, height);
        return std::nullopt;
    }
    LogoImage image;
    image.width = static_cast<std::int32_t>(width);
    image.height = static_cast<std::int32_t>(height);
    image.rgba.resize(std::size_t(width) * height * 4u);
    if (!in.read(reinterpret_cast<char*>(image.rgba.data()),
                 static_cast<std::streamsize>(image.rgba.size()))) {
        tallow::warn("picker", "{} is cut short; ignored", path);
        return std::nullopt;
    }
    return image;
}

bool SavedLogo::save(const LogoImage& image) const {
    // The image goes out as it is: the reader judges the file.
    const auto error = file_.replace(std::ios::binary, [&](std::ostream& out) {
        out.write(kMagic.data(), kMagic.size());
        putLe32(out, static_cast<std::uint32_t>(image.width));
        putLe32(out, static_cast<std::uint32_t>(image.height));
        // The length comes from the buffer, not from width x height x 4, so an image with too few
        // pixels makes a file that load rejects as cut short.
        out.write(reinterpret_cast<const char*>(image.rgba.data()),
                  static_cast<std::streamsize>(image.rgba.size()));
    });
    if (error) {
        tallow::warn("picker", "cannot keep the logo: {}", *error);
        return false;
    }
    return true;
}

PanelLogo::PanelLogo(LogoImage image) : image_(std::move(image)) {}

PanelLogo::~PanelLogo() {
    // The remembered device is used here, so it must outlive this object once a texture has been
    // made.
    if (device_ != nullptr) device_->release(texture_);
}

SDL_GPUTexture* PanelLogo::texture(psx::render::RenderDevice& device) const {
    if (image_.width <= 0 || image_.height <= 0) return nullptr;
    // A runtime's logo may carry fewer bytes than its size: the upload would read past them.
    if (!logoImageComplete(image_)) return nullptr;
    if (texture_ != nullptr && device_ == &device) return texture_;
    // Reached with a device set when the caller has changed devices or the last attempt gave no
    // texture. The old texture goes back to the device that made it.
    if (device_ != nullptr) device_->release(texture_);
    // Forgetting the device keeps the early return below from leaving a released texture behind:
    // the reuse test above and the destructor both look at device_ first.
    device_ = nullptr;
    // The selector composes before the first preview's picture brings the device up, and after a fault
    // has latched it off: a texture asked of it then would end the process. The logo waits for it.
    if (!device.up()) return nullptr;
    texture_ = device.makeFilledTexture({image_.width, image_.height}, image_.rgba);
    device_ = &device;
    return texture_;
}

} // namespace psx::host
