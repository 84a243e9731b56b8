// Where the outline worker finds its fonts: the UI asset directory, "assets/rml" under the asset
// setting, else under the working directory.
#include "psx/config/config.h"
#include "psx/present/outline_worker.h"
#include "tallow/log.h"

#include <filesystem>
#include <system_error>

namespace psx::present {

FontResolver assetFontResolver() {
    return [](const std::string& asset) -> std::string {
        const std::string dir = psx::config::asset_dir();
        std::filesystem::path path = std::filesystem::path(dir.empty() ? "." : dir) / "assets" / "rml" / asset;
        std::error_code error;
        std::filesystem::path absolute = std::filesystem::absolute(path, error);
        if (!error) path = absolute.lexically_normal();
        if (!std::filesystem::is_regular_file(path, error)) {
            tallow::error("outline", "asset MISSING: {}", path.string());
            return {};
        }
        return path.string();
    };
}

} // namespace psx::present
