// The synthetic title's whole machine in a state: its capture carries the title's "kr.tasks" as the section
// "title" in an envelope of version 2 and restores to the same image, no state is captured while the title
// has a music transaction or a movie under way, and a state file is loaded then all the same: the load ends
// what was under way, and a refused one leaves it going.
#include "synthetic_title.h"

#include "media/movie_cleanup.h"
#include "media/music_cd.h"
#include "media/music_stream.h"
#include "runtime/session.h"

#include "psx/core/core.h"
#include "psx/game/game.h"
#include "psx/state/machine_state.h"
#include "psx/state/state_command.h"
#include "psx/state/state_file.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zentrix::test::synthetic {
namespace {

using Bytes = std::vector<std::uint8_t>;
using psx::state::MachineState;

TEST(KrTitleMachineState, ACaptureCarriesTheTitleSectionAndRestoresToTheSameImage) {
    SyntheticTitle title;
    ASSERT_TRUE(title.boot());
    title.run(3);
    std::string error;
    const std::optional<Bytes> image = MachineState(title.game()).capture(error);
    ASSERT_TRUE(image) << error;

    psx::state::StateFile::OpenError openError;
    const std::optional<psx::state::StateFile> file = psx::state::StateFile::open(*image, openError);
    ASSERT_TRUE(file) << openError;
    std::vector<std::string> expected;
    for (std::string_view name : MachineState::machineSections())
        expected.emplace_back(name);
    expected.emplace_back("title");
    EXPECT_EQ(file->names(), expected);
    const std::span<const std::uint8_t> payload = *file->titlePayload();
    ASSERT_GE(payload.size(), 5u);
    EXPECT_EQ(Bytes(payload.begin(), payload.begin() + 5), (Bytes{1, 2, 0, 0, 0})) << "envelope 1, version 2";

    title.run(2);
    const std::optional<psx::state::StateOutcome> outcome = MachineState(title.game()).restore(*image, error);
    ASSERT_TRUE(outcome) << error;
    EXPECT_EQ(outcome->sections, expected);
    const std::optional<Bytes> again = MachineState(title.game()).capture(error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(*again, *image) << "capture, restore, capture is the same image";
    title.run(2);
    EXPECT_EQ(title.session().endCode, psx::host::TitleSession::EndCode::running)
        << "the restored title runs on";
}

// A music switch to XA, left waiting for its fields.
void startMusicSwitch(SyntheticTitle& t) {
    t.core().mem_w32(kr::music_cd::kMusicActive, 2, psx::cpu::ExecutableWriteSource::debugger);
    t.core().mem_w32(kr::music_cd::kMachineState, 7, psx::cpu::ExecutableWriteSource::debugger);
    t.run(1);
}

TEST(KrTitleMachineState, NoStateIsCapturedWhileMusicOrAMovieIsUnderWay) {
    struct Case {
        const char* name;
        std::function<void(SyntheticTitle&)> start;
        std::string error;
    } const cases[] = {
        {"a music transaction waits for its fields",
         [](SyntheticTitle& t) {
             startMusicSwitch(t);
             ASSERT_TRUE(kr::session(t.core()).musicStream.pending());
         },
         "the title's native state refused to save: the music stream's switch to XA is still waiting for its "
         "fields"},
        {"a movie owns the picture",
         [](SyntheticTitle& t) { kr::session(t.core()).movieCleanup.beginStream(); },
         "the title's native state refused to save: a movie owns the picture"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyntheticTitle title;
        ASSERT_TRUE(title.boot());
        title.run(1);
        c.start(title);
        std::string error;
        EXPECT_FALSE(MachineState(title.game()).capture(error));
        EXPECT_EQ(error, c.error);
    }
}

// The debug console's load runs between fields, also in the middle of a music switch or a movie: the
// title's restored step cancels the one and returns the other to idle, and the loaded state runs on. A
// load refused after it began changing the machine puts it back with the switch or the movie still going.
TEST(KrTitleMachineState, AStateFileLoadsDuringMusicOrAMovieAndEndsIt) {
    struct Case {
        const char* name;
        std::function<void(SyntheticTitle&)> start;
        std::function<bool(SyntheticTitle&)> underWay;
    } const cases[] = {
        {"a music transaction waits for its fields", startMusicSwitch,
         [](SyntheticTitle& t) { return kr::session(t.core()).musicStream.pending(); }},
        {"a movie owns the picture", [](SyntheticTitle& t) { kr::session(t.core()).movieCleanup.beginStream(); },
         [](SyntheticTitle& t) { return kr::session(t.core()).movieCleanup.ownsPicture(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyntheticTitle title;
        ASSERT_TRUE(title.boot());
        title.run(2);
        TempDir dir("kr-state-load");
        const std::string good = (dir / "good.state").string();
        std::string error;
        ASSERT_TRUE(psx::state::saveToFile(title.core(), good, error)) << error;
        const std::optional<Bytes> image = MachineState(title.game()).capture(error);
        ASSERT_TRUE(image) << error;
        // The same state with its first machine section, the last one applied, cut to one byte: refused
        // after the title's section and the other machine sections were applied.
        psx::state::StateFile::OpenError openError;
        const std::optional<psx::state::StateFile> file = psx::state::StateFile::open(*image, openError);
        ASSERT_TRUE(file) << openError;
        psx::state::StateImage broken;
        for (const std::string& name : file->names()) {
            const std::span<const std::uint8_t> payload = *file->section(name);
            broken.add(name, name == MachineState::machineSections().front()
                                 ? Bytes{payload.front()}
                                 : Bytes(payload.begin(), payload.end()));
        }
        const std::string refused = (dir / "refused.state").string();
        {
            const Bytes bytes = broken.bytes();
            std::ofstream(refused, std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }

        title.run(1);
        c.start(title);
        ASSERT_TRUE(c.underWay(title));
        EXPECT_FALSE(psx::state::loadFromFile(title.core(), refused, error));
        EXPECT_NE(error, "");
        EXPECT_TRUE(c.underWay(title)) << "a refused load leaves it going";

        ASSERT_TRUE(psx::state::loadFromFile(title.core(), good, error)) << error;
        EXPECT_FALSE(c.underWay(title)) << "the load ended it";
        const std::optional<Bytes> loaded = MachineState(title.game()).capture(error);
        ASSERT_TRUE(loaded) << error;
        EXPECT_EQ(*loaded, *image) << "the machine is the saved one";
        title.run(2);
        EXPECT_EQ(title.session().endCode, psx::host::TitleSession::EndCode::running) << "and runs on";
    }
}

} // namespace
} // namespace zentrix::test::synthetic
