// The title's state section: the task slots followed by the widescreen view, refused as a whole when the
// thread service refuses or when the view does not decode; the staged slots go live only when restored.
#include "runtime/title_state.h"

#include "kr_machine.h"

#include "execution/bios_threads.h"
#include "media/movie_cleanup.h"
#include "psx/platform/blob_codec.h"
#include "runtime/runtime.h"
#include "runtime/session.h"
#include "widescreen/widescreen_controller.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zentrix::test {
namespace {

TEST(KrTitleState, TheRuntimeHandsOutTheSessionsSection) {
    KrMachine machine;
    psx::state::NativeStatePort* port = machine.runtime().nativeState(machine.core());
    ASSERT_NE(port, nullptr);
    // Compares addresses, not contents: the port must be the session's own titleState member, so
    // the tests below that call session.titleState exercise the same object the runtime hands out.
    EXPECT_EQ(port, &machine.session().titleState);
    EXPECT_EQ(port->sectionName(), "kr.tasks");
    EXPECT_EQ(port->version(), 2u);
}

TEST(KrTitleState, TheSectionIsTheTaskSlotsThenTheView) {
    KrMachine machine;
    kr::Session& session = machine.session();
    // The expected bytes are built by calling the two parts directly, threads first and view
    // second, so a swapped order or an extra byte in titleState.save fails the comparison.
    psx::platform::BlobWriter expected;
    std::string error;
    ASSERT_TRUE(session.threads.save(expected, error)) << error;
    session.widescreen.saveView(expected);
    const std::vector<std::uint8_t> bytes = expected.take();

    psx::platform::BlobWriter writer;
    ASSERT_TRUE(session.titleState.save(writer, error)) << error;
    EXPECT_EQ(writer.take(), bytes);

    psx::platform::BlobReader reader(bytes);
    ASSERT_TRUE(session.titleState.load(reader, error)) << error;
    // A successful load only stages the slots: stagedPending stays set until restored() runs, so
    // every load that succeeds needs that second call to take effect.
    EXPECT_TRUE(session.threads.stagedPending);
    session.titleState.restored(machine.core());
    EXPECT_FALSE(session.threads.stagedPending);

    // Task records that load but a view cut short: the whole section is refused.
    const std::vector<std::uint8_t> cut(bytes.begin(), bytes.end() - 1);
    psx::platform::BlobReader shortReader(cut);
    // Emptied so that the message checked below can only come from this refused load.
    error.clear();
    EXPECT_FALSE(session.titleState.load(shortReader, error));
    EXPECT_FALSE(error.empty());
}

TEST(KrTitleState, ASaveWhileATaskIsMidTurnWritesNothing) {
    KrMachine machine;
    kr::Session& session = machine.session();
    // Setting current is enough to make the save refuse; no task code has to run.
    session.threads.current = 1;
    psx::platform::BlobWriter writer;
    std::string error;
    EXPECT_FALSE(session.titleState.save(writer, error));
    EXPECT_EQ(error, "a retail task is mid-turn inside UpdateTasks");
    EXPECT_TRUE(writer.take().empty());
    session.threads.current = 0;
}

TEST(KrTitleState, NoStateIsSavedWhileAMovieOwnsThePictureAndARestoreReturnsTheMovieToIdle) {
    struct Case {
        const char* name;
        // A plain function pointer, which the lambdas below convert to because they capture
        // nothing.
        void (*start)(kr::movie_cleanup::State&);
    } const cases[] = {
        {"a stream is up", [](kr::movie_cleanup::State& m) { m.beginStream(); }},
        {"a cleanup is under way", [](kr::movie_cleanup::State& m) { m.begin(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new machine for each case keeps the first case's movie state out of the second.
        KrMachine machine;
        kr::Session& session = machine.session();
        c.start(session.movieCleanup);
        psx::platform::BlobWriter writer;
        std::string error;
        EXPECT_FALSE(session.titleState.save(writer, error));
        EXPECT_EQ(error, "a movie owns the picture");
        EXPECT_TRUE(writer.take().empty());

        // No load comes before this call, so the movie's return to idle must not depend on staged
        // slots being present.
        session.titleState.restored(machine.core());
        EXPECT_FALSE(session.movieCleanup.ownsPicture());
        EXPECT_FALSE(session.movieCleanup.pending());
        error.clear();
        // The same save that was refused above now succeeds, which shows that restored() lifted
        // the refusal.
        EXPECT_TRUE(session.titleState.save(writer, error)) << error;
    }
}

} // namespace
} // namespace zentrix::test
