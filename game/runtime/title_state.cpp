#include "runtime/title_state.h"

#include "execution/bios_threads.h"
#include "widescreen/widescreen_controller.h"

namespace kr {

bool TitleState::save(psx::platform::BlobWriter& writer, std::string& error) const {
    if (!threads->save(writer, error)) return false;
    widescreen->saveView(writer);
    return true;
}

bool TitleState::load(psx::platform::BlobReader& reader, std::string& error) {
    if (!threads->load(reader, error)) return false;
    return widescreen->loadView(reader, error);
}

void TitleState::restored(Core&) {
    threads->adoptStaged();
}

} // namespace kr
