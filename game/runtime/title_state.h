#pragma once
// The title's section of a state file (stored as "title"; "kr.tasks" version 2 is what messages call it): the
// game's task slots followed by the widescreen view. Saving is refused while a task cannot be captured and
// while a music transaction or a movie is under way (neither is part of the section, so a state saved then
// could never finish them); loading decodes both parts before anything goes live, and the staged task slots
// are adopted only once the machine's own sections have been restored, which also drops a music transaction
// or movie of the run that was replaced. A load is therefore allowed at any of those times: its put-back
// capture is the view alone (the only part `load` changes before `restored`), so a refused load leaves the
// running tasks, the music transaction and the movie as they were. A member of the title session. Emulation
// thread only.
#include "psx/state/native_state_port.h"

namespace kr {

namespace bios_threads {
class Service;
}
class WidescreenController;
namespace movie_cleanup {
class State;
}
namespace music_stream {
class State;
}

class TitleState final : public psx::state::NativeStatePort {
public:
    TitleState(bios_threads::Service* threads, WidescreenController* widescreen,
               music_stream::State* musicStream = nullptr, movie_cleanup::State* movieCleanup = nullptr)
        : threads(threads), widescreen(widescreen), musicStream(musicStream), movieCleanup(movieCleanup) {}

    std::string_view sectionName() const override { return "kr.tasks"; }
    std::uint32_t version() const override { return 2; }
    bool save(psx::platform::BlobWriter& writer, std::string& error) const override;
    bool load(psx::platform::BlobReader& reader, std::string& error) override;
    void restored(Core& core) override;
    bool saveForPutBack(psx::platform::BlobWriter& writer, std::string& error) const override;
    bool putBack(psx::platform::BlobReader& reader, std::string& error) override;
    void putBackDone(Core& core) override;

    bios_threads::Service* threads;
    WidescreenController* widescreen;
    // May be absent (a section over the task slots and the view alone).
    music_stream::State* musicStream;
    movie_cleanup::State* movieCleanup;
};

} // namespace kr
