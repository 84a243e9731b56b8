#include "runtime/title_state.h"

#include "execution/bios_threads.h"
#include "media/movie_cleanup.h"
#include "media/music_stream.h"
#include "widescreen/widescreen_controller.h"

namespace kr {

bool TitleState::save(psx::platform::BlobWriter& writer, std::string& error) const {
    // Neither the music transaction nor the movie is part of the section. A state captured while the
    // transaction waits holds main's registers inside the handler's frames, which only the rest of the
    // transaction unwinds; one captured during a movie would come back with the movie no longer owning the
    // picture, so the main loop would draw over it. Either would restore a corrupted run.
    if (musicStream != nullptr && musicStream->pending()) {
        error = "the music stream's switch to XA is still waiting for its fields";
        return false;
    }
    if (movieCleanup != nullptr && movieCleanup->ownsPicture()) {
        error = "a movie owns the picture";
        return false;
    }
    if (!threads->save(writer, error)) return false;
    widescreen->saveView(writer);
    return true;
}

bool TitleState::load(psx::platform::BlobReader& reader, std::string& error) {
    if (!threads->load(reader, error)) return false;
    return widescreen->loadView(reader, error);
}

bool TitleState::saveForPutBack(psx::platform::BlobWriter& writer, std::string&) const {
    widescreen->saveView(writer);
    return true;
}

bool TitleState::putBack(psx::platform::BlobReader& reader, std::string& error) {
    return widescreen->loadView(reader, error);
}

// The running tasks were never replaced and what they had under way goes on; the refused load's staged
// slots are dropped.
void TitleState::putBackDone(Core&) {
    for (auto& slot : threads->staged)
        slot = {};
    threads->stagedPending = false;
}

void TitleState::restored(Core&) {
    // What the replaced run had under way is not in the state: it ends here, before the tasks that ran it
    // are replaced. Left going, the transaction would run the rest of its handler over the loaded machine,
    // and a movie of the replaced run, which nothing in the loaded one ends, would own the picture for good,
    // so the main loop's body would never run again.
    if (musicStream != nullptr) musicStream->cancel();
    if (movieCleanup != nullptr) movieCleanup->reset();
    threads->adoptStaged();
}

} // namespace kr
