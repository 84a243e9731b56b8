// The main loop of the synthetic title, one field per row: the calls each kind of field makes and the ones
// it skips, as the call log shows them, with exactly one frame commit per step.
#include "synthetic_title.h"

#include "execution/bios_threads.h"
#include "frame/frame_driver.h"
#include "frame/vsync_sync.h"
#include "media/movie_cleanup.h"
#include "media/music_cd.h"
#include "media/music_stream.h"
#include "runtime/session.h"

#include "psx/core/core.h"
#include "psx/game/game.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstddef>
#include <memory>
#include <functional>
#include <string>
#include <vector>

namespace zentrix::test::synthetic {
namespace {

constexpr std::uint32_t kTail[] = {0x80014780, 0x800ea20c, 0x80016004, 0x800ea20c, 0x80012454};

std::vector<std::uint32_t> calls(std::initializer_list<std::uint32_t> head, bool tail = false) {
    std::vector<std::uint32_t> list(head);
    if (tail) list.insert(list.end(), std::begin(kTail), std::end(kTail));
    return list;
}

// Up to the music dispatcher, the calls every field with a picture of its own makes.
const std::vector<std::uint32_t> kPicture = {kVblankHandler, 0x800eaad8, 0x800ea880, 0x800ea80c,
                                             0x800ea714,     0x800168d8, 0x800169d8};

std::vector<std::uint32_t> picture(std::initializer_list<std::uint32_t> rest, bool tail = false) {
    std::vector<std::uint32_t> list = kPicture;
    list.insert(list.end(), rest);
    if (tail) list.insert(list.end(), std::begin(kTail), std::end(kTail));
    return list;
}

struct Row {
    const char* name;
    // Brings the session to the field the row looks at; the fields it steps itself go unchecked, except
    // in a row without calls, whose field is the last one it steps.
    std::function<void(SyntheticTitle&)> before;
    std::vector<std::uint32_t> calls;
    std::uint32_t passes; // how far the game's pass counter moves in the field
    // What holds afterwards.
    std::function<void(SyntheticTitle&)> after;
};

kr::Session& sessionOf(SyntheticTitle& title) {
    return kr::session(title.core());
}

void streamingMusic(SyntheticTitle& title) {
    title.core().mem_w32(kr::music_cd::kMusicActive, 2, psx::cpu::ExecutableWriteSource::debugger);
    title.core().mem_w32(kr::music_cd::kMachineState, 7, psx::cpu::ExecutableWriteSource::debugger);
}

// A task that needs many fields of guest CPU, switched into by UpdateTasks.
void longTask(SyntheticTitle& title) {
    Core& core = title.core();
    core.mem_w32(kSpinCount, 2'000'000, psx::cpu::ExecutableWriteSource::debugger);
    ASSERT_EQ(sessionOf(title).threads.open(kSpinTask, 0x801F0000, kGlobalPointer), 0xff000001u);
    core.mem_w32(kUpdateTaskHandle, 0xff000001, psx::cpu::ExecutableWriteSource::debugger);
}

const Row kRows[] = {
    {"an ordinary field", [](SyntheticTitle&) {},
     picture({0x80012328, 0x80012600}, true), 1, [](SyntheticTitle&) {}},
    {"a music transaction starts and waits", streamingMusic,
     // The state-7 handler's Setmode goes to the emulated controller through the CdControl boundary (the
     // game's CdControl does not run); the pass ends at the dispatcher.
     picture({}), 0,
     [](SyntheticTitle& t) { EXPECT_TRUE(sessionOf(t).musicStream.pending()); }},
    {"the music transaction is still waiting",
     [](SyntheticTitle& t) {
         streamingMusic(t);
         t.run(1);
     },
     calls({kVblankHandler}), 0, [](SyntheticTitle& t) { EXPECT_TRUE(sessionOf(t).musicStream.pending()); }},
    {"a movie owns the picture", [](SyntheticTitle& t) { sessionOf(t).movieCleanup.beginStream(); },
     calls({kVblankHandler, 0x80012600}), 0, [](SyntheticTitle&) {}},
    {"the update loop parks over budget", longTask, picture({0x80012328, 0x80012600}), 1,
     [](SyntheticTitle& t) { EXPECT_TRUE(sessionOf(t).threads.updateParked); }},
    {"a field while the update loop is parked",
     [](SyntheticTitle& t) {
         longTask(t);
         t.run(1);
     },
     calls({kVblankHandler}), 0, [](SyntheticTitle& t) { EXPECT_TRUE(sessionOf(t).threads.updateParked); }},
    {"the field that completes the parked pass",
     [](SyntheticTitle& t) {
         longTask(t);
         t.run(1);
         // A turn is one field of guest CPU: the task finishes its count in a later field.
         for (int field = 0; field < 200 && sessionOf(t).threads.updateParked; ++field) {
             clearCallLog(t.core());
             t.run(1);
             if (!sessionOf(t).threads.updateParked) {
                 t.core().mem_w32(kUpdateTaskHandle, 0, psx::cpu::ExecutableWriteSource::debugger);
                 return;
             }
         }
         ADD_FAILURE() << "the task never finished its count";
     },
     // Checked on the field that already ran: its calls are left in the log.
     {}, 0, [](SyntheticTitle& t) { EXPECT_FALSE(sessionOf(t).threads.updateParked); }},
};

// The sanitizer's allocation hooks count what the frame driver allocates; without a sanitizer the test
// has nothing to count with and is skipped.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                         void (*)(const volatile void*)) __attribute__((weak));
std::atomic<bool> g_counting{false};
std::atomic<std::uint64_t> g_allocations{0};
void countAllocation(const volatile void*, std::size_t) {
    if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
}
void ignoreFree(const volatile void*) {}

// Counts the allocations inside the title's frame driver only, the shell's own work around it excluded.
struct CountingDriver final : psx::game::FrameDriver {
    std::unique_ptr<psx::game::FrameDriver> inner;
    explicit CountingDriver(std::unique_ptr<psx::game::FrameDriver> driver) : inner(std::move(driver)) {}
    unsigned steps = 0;
    // The field counter before each step that allocated.
    std::vector<std::uint32_t> allocatingFields;
    void stepFrame(Core& core, unsigned frame) override {
        ++steps;
        const std::uint32_t field = core.mem_r32(kr::vsync::kVblankCounter);
        const std::uint64_t before = g_allocations;
        g_counting = true;
        inner->stepFrame(core, frame);
        g_counting = false;
        if (g_allocations != before) allocatingFields.push_back(field);
    }
};

TEST(KrMainLoopSpeed, StepFrameAllocatesNothing) {
    if (__sanitizer_install_malloc_and_free_hooks == nullptr) GTEST_SKIP() << "no allocation hooks in this build";
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(countAllocation, ignoreFree) != 0;
    ASSERT_TRUE(installed);
    SyntheticTitle title;
    ASSERT_TRUE(title.boot());
    title.run(4); // the first fields compile the loop's code and start the update fiber
    Game& game = title.game();
    auto counting = std::make_unique<CountingDriver>(std::move(game.frameDriver));
    CountingDriver& driver = *counting;
    game.frameDriver = std::move(counting);
    driver.allocatingFields.reserve(300);
    g_allocations = 0;
    title.run(300);
    EXPECT_EQ(driver.steps, 300u);
    // Not even the fields that log the interrupt-table census (every 64th) allocate.
    EXPECT_GE(driver.steps / kr::vsync::kIrqCensusStride, 4u);
    for (std::uint32_t field : driver.allocatingFields)
        ADD_FAILURE() << "the step of field " << field << " allocated";
}

class KrMainLoop : public ::testing::TestWithParam<Row> {};

TEST_P(KrMainLoop, EachFieldMakesItsCallsWithOneCommit) {
    const Row& row = GetParam();
    SyntheticTitle title;
    ASSERT_TRUE(title.boot());
    title.run(2); // two ordinary fields first
    row.before(title);
    Core& core = title.core();
    Game& game = title.game();
    if (row.calls.empty()) {
        // The row's field ran inside `before`, so only its calls are checked: the completing field
        // delivers, then runs the pass's tail.
        EXPECT_EQ(callLog(core).front().address, kVblankHandler);
        std::vector<std::uint32_t> seen;
        for (const LoggedCall& c : callLog(core))
            seen.push_back(c.address);
        EXPECT_EQ(seen, calls({kVblankHandler}, true));
        row.after(title);
        return;
    }
    clearCallLog(core);
    const std::uint64_t commits = game.framePresenter.commitCount;
    const std::uint32_t passes = core.mem_r32(kr::frame::kPassCounter);
    title.run(1);
    EXPECT_EQ(game.framePresenter.commitCount, commits + 1);
    std::vector<std::uint32_t> seen;
    for (const LoggedCall& c : callLog(core))
        seen.push_back(c.address);
    EXPECT_EQ(seen, row.calls);
    EXPECT_EQ(core.mem_r32(kr::frame::kPassCounter) - passes, row.passes);
    row.after(title);
}

INSTANTIATE_TEST_SUITE_P(Fields, KrMainLoop, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             std::string name = info.param.name;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

} // namespace
} // namespace zentrix::test::synthetic
