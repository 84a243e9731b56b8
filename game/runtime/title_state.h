#pragma once
// The title's section of a state file, "kr.tasks" version 2: the game's task slots followed by the
// widescreen view. Saving is refused while a task cannot be captured; loading decodes both parts before
// anything goes live, and the staged task slots are adopted only once the machine's own sections have
// been restored. A member of the title session. Emulation thread only.
#include "psx/state/native_state_port.h"

namespace kr {

namespace bios_threads {
class Service;
}
class WidescreenController;

class TitleState final : public psx::state::NativeStatePort {
public:
    TitleState(bios_threads::Service* threads, WidescreenController* widescreen)
        : threads(threads), widescreen(widescreen) {}

    std::string_view sectionName() const override { return "kr.tasks"; }
    std::uint32_t version() const override { return 2; }
    bool save(psx::platform::BlobWriter& writer, std::string& error) const override;
    bool load(psx::platform::BlobReader& reader, std::string& error) override;
    void restored(Core& core) override;

    bios_threads::Service* threads;
    WidescreenController* widescreen;
};

} // namespace kr
