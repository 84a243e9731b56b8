// Where the outline worker finds its fonts: the overlay's asset set (the UI asset directory, "assets/rml"
// under the asset setting, else under the working directory), so that a missing directory or face is
// reported as the overlay reports it. A build without the host libraries has no overlay: the same
// directory is then looked up here.
#include "psx/present/outline_worker.h"
#include "tallow/log.h"

#if ZENTRIX_HAVE_SETUP_UI
#include "ui/asset_set.h"
#else
#include "psx/config/config.h"

#include <filesystem>
#include <system_error>
#endif

namespace psx::present {

FontResolver assetFontResolver() {
#if ZENTRIX_HAVE_SETUP_UI
    return [](const std::string& asset) -> std::string {
        // A set of its own on the worker thread, opened per face: the worker asks once per face.
        psx::ui::AssetSet assets;
        std::string path;
        if (!assets.open() || !assets.require(asset.c_str(), path)) return {};
        return path;
    };
#else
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
#endif
}

} // namespace psx::present
