/*
 * Ties one title's identity, provisioning root and runtime object together at construction and
 * then lends the runtime out by reference; a missing runtime or a wrong index is logged and ends
 * the process.
 */
#include "psx/catalog/single_title_catalog.h"

#include "tallow/log.h"

#include <cstdlib>

namespace psx::host {

std::filesystem::path TitleIdentity::defaultExecutable(const std::filesystem::path& root) const {
    return root / std::filesystem::path(userDataSlug) / std::filesystem::path(serial);
}

// Only a reference to `identity` is kept, so it must outlive the catalog.
SingleTitleCatalog::SingleTitleCatalog(const TitleIdentity& identity, std::filesystem::path provisioningRoot,
                                       std::unique_ptr<psx::game::GameRuntime> runtime)
    : identity_(identity), root_(std::move(provisioningRoot)), runtime_(std::move(runtime)) {
    if (runtime_ == nullptr) {
        tallow::error("title-catalog", "{} has no runtime", identity_.name);
        std::abort();
    }
}

psx::game::GameRuntime& SingleTitleCatalog::runtime(std::size_t index) const {
    if (index != 0) {
        tallow::error("title-catalog", "{} has no runtime for catalog index {}", identity_.name, index);
        std::abort();
    }
    return *runtime_;
}

} // namespace psx::host
