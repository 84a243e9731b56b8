#pragma once
// The catalog of exactly one title, which owns that title's runtime object.
#include "psx/game/game_runtime.h"
#include "psx/host/title_catalog.h"

#include <filesystem>
#include <memory>

namespace psx::host {

class SingleTitleCatalog final : public TitleCatalog {
public:
    // Aborts for a null runtime.
    SingleTitleCatalog(const TitleIdentity& identity, std::filesystem::path provisioningRoot,
                       std::unique_ptr<psx::game::GameRuntime> runtime);

    std::string_view productName() const override { return identity_.name; }
    std::filesystem::path provisioningRoot() const override { return root_; }
    std::span<const TitleIdentity> titles() const override { return {&identity_, 1}; }
    // Aborts for any index but 0.
    psx::game::GameRuntime& runtime(std::size_t index) const override;

private:
    const TitleIdentity& identity_;
    std::filesystem::path root_;
    std::unique_ptr<psx::game::GameRuntime> runtime_;
};

} // namespace psx::host
