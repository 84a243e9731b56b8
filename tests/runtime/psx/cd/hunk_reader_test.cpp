// The hunk cache: inline decodes, read-ahead, eviction, failures and shutdown. Also built under
// ThreadSanitizer, which checks the hand-off between the calling thread and the workers.
#include "psx/cd/hunk_reader.h"

#include "disc_fixture.h"
#include "log_capture.h"

#include <chd.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <thread>

// Every hunk decode of this program passes through here on its way to libchdr, so that tests can count
// decodes and hold the workers' (every handle but the one the test names as the caller's) in the middle
// of a decode.
namespace read_spy {
std::atomic<chd_file*> caller{nullptr};
std::atomic<bool> holdWorkers{false};
std::atomic<int> started{0};
std::atomic<int> finished{0};
std::array<std::atomic<int>, 64> perHunk{};

void reset(chd_file* handle) {
    caller = handle;
    holdWorkers = false;
    started = 0;
    finished = 0;
    for (auto& n : perHunk)
        n = 0;
}

// Lets held workers go once `due` says the reader reached the point a test holds them for (polled, so no
// timing decides the order). Declared before the reader, so that it outlives the reader's destructor,
// which waits for the held decodes.
class Release {
public:
    void start(std::function<bool()> due) {
        thread_ = std::thread([this, due = std::move(due)] {
            while (!cancelled_.load() && !due())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            holdWorkers = false;
        });
    }
    ~Release() {
        cancelled_ = true;
        if (thread_.joinable()) thread_.join();
        holdWorkers = false;
    }

private:
    std::atomic<bool> cancelled_{false};
    std::thread thread_;
};
} // namespace read_spy

extern "C" chd_error chd_read(chd_file* chd, std::uint32_t hunknum, void* buffer) {
    using Read = chd_error (*)(chd_file*, std::uint32_t, void*);
    static const Read real = reinterpret_cast<Read>(dlsym(RTLD_NEXT, "chd_read"));
    ++read_spy::started;
    if (hunknum < read_spy::perHunk.size()) ++read_spy::perHunk[hunknum];
    while (chd != read_spy::caller.load() && read_spy::holdWorkers.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const chd_error result = real(chd, hunknum, buffer);
    ++read_spy::finished;
    return result;
}

namespace {

using namespace zentrix::test;
using psx::cd::HunkReader;
using State = HunkReader::SlotState;

// An image opened through libchdr, its expected hunks, and the handle the reader borrows.
class HunkReaderTest : public ::testing::Test {
protected:
    void open(const ChdImage& image) {
        writeChd(dir_ / "disc.chd", image);
        expected_ = image.frames;
        expected_.resize((expected_.size() + image.hunkBytes - 1) / image.hunkBytes * image.hunkBytes, 0);
        hunkBytes_ = image.hunkBytes;
        ASSERT_EQ(chd_open(path().c_str(), CHD_OPEN_READ, nullptr, &handle_), CHDERR_NONE);
        read_spy::reset(handle_);
    }
    void TearDown() override {
        read_spy::reset(nullptr);
        if (handle_ != nullptr) chd_close(handle_);
    }
    // Waits until the hunk's slot is in `state`, however long the workers take: a slot that never gets there
    // is a hang, which the test harness's own time-out ends, not a deadline that a slow machine could miss.
    static void waitFor(const HunkReader& reader, std::uint32_t hunk, State state) {
        while (stateOf(reader, hunk) != state)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::string path() const { return (dir_ / "disc.chd").string(); }
    // A path no worker can open: the workers stop at once and queued hunks stay queued, so the slot
    // table after each request is exactly what the calling thread made of it.
    static std::string unopenable() { return "/nonexistent/zentrix/disc.chd"; }

    bool matches(const std::uint8_t* data, std::uint32_t hunk) const {
        return data != nullptr &&
               std::memcmp(data, expected_.data() + std::size_t(hunk) * hunkBytes_, hunkBytes_) == 0;
    }
    static int slotOf(const HunkReader& reader, std::uint32_t hunk) {
        const auto slots = reader.slots();
        for (std::size_t k = 0; k < slots.size(); ++k)
            if (slots[k].state != State::empty && slots[k].hunk == hunk) return int(k);
        return -1;
    }
    static State stateOf(const HunkReader& reader, std::uint32_t hunk) {
        const int k = slotOf(reader, hunk);
        return k < 0 ? State::empty : reader.slots()[k].state;
    }

    TempDir dir_;
    chd_file* handle_ = nullptr;
    std::vector<std::uint8_t> expected_;
    std::uint32_t hunkBytes_ = 0;
};

TEST_F(HunkReaderTest, AMissDecodesAtOnceAndQueuesTheNextTwelve) {
    open(patternImage(40 * 2, ChdHunks::compressed, ChdCodec::cdzl, 2 * kChdFrameBytes));
    LogCapture log;
    {
        HunkReader reader(handle_, unopenable());
        auto [data, hit] = reader.hunk(10);
        EXPECT_TRUE(matches(data, 10));
        EXPECT_FALSE(hit);
        EXPECT_EQ(stateOf(reader, 10), State::ready);
        for (std::uint32_t h = 11; h <= 22; ++h)
            EXPECT_EQ(stateOf(reader, h), State::queued) << h;
        EXPECT_EQ(slotOf(reader, 23), -1);

        // The next hunk is still queued: the caller takes it over and decodes it itself.
        std::tie(data, hit) = reader.hunk(11);
        EXPECT_TRUE(matches(data, 11));
        EXPECT_FALSE(hit);
        for (std::uint32_t h = 12; h <= 23; ++h)
            EXPECT_EQ(stateOf(reader, h), State::queued) << h;
        const auto slots = reader.slots();
        EXPECT_EQ(slots[slotOf(reader, 11)].stamp, 2u);
        EXPECT_EQ(slots[slotOf(reader, 23)].stamp, 2u);
        EXPECT_EQ(slots[slotOf(reader, 10)].stamp, 1u);

        // A decoded hunk is a hit.
        std::tie(data, hit) = reader.hunk(10);
        EXPECT_TRUE(matches(data, 10));
        EXPECT_TRUE(hit);
    }
    EXPECT_EQ(log.count("cannot open /nonexistent/zentrix/disc.chd; it decodes nothing ahead"), 4u);
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(log.count("hunk worker " + std::to_string(k) + " cannot open"), 1u);
}

TEST_F(HunkReaderTest, ReadAheadStopsAtTheLastHunk) {
    open(patternImage(20, ChdHunks::uncompressed, ChdCodec::zlib, kChdFrameBytes));
    HunkReader reader(handle_, unopenable());
    EXPECT_EQ(reader.hunkCount(), 20u);
    EXPECT_TRUE(matches(reader.hunk(17).first, 17));
    EXPECT_EQ(stateOf(reader, 18), State::queued);
    EXPECT_EQ(stateOf(reader, 19), State::queued);
    EXPECT_EQ(slotOf(reader, 20), -1);

    EXPECT_TRUE(matches(reader.hunk(19).first, 19));
    int used = 0;
    for (const auto& slot : reader.slots())
        used += slot.state != State::empty;
    EXPECT_EQ(used, 3); // 17, 18 and 19 (taken over from the queue), nothing new
}

TEST_F(HunkReaderTest, ARequestNeverEvictsItsOwnHunkOrReadAhead) {
    open(patternImage(300, ChdHunks::uncompressed, ChdCodec::zlib, kChdFrameBytes));
    HunkReader reader(handle_, unopenable());
    for (std::uint32_t first : {0u, 100u, 200u})
        ASSERT_TRUE(matches(reader.hunk(first).first, first));
    // 39 hunks asked for, 32 slots: the 6 empty slots went first, then the 7 oldest (the first
    // request's, in slot order).
    for (std::uint32_t h = 200; h <= 212; ++h)
        EXPECT_NE(slotOf(reader, h), -1) << h;
    for (std::uint32_t h = 100; h <= 112; ++h)
        EXPECT_NE(slotOf(reader, h), -1) << h;
    for (std::uint32_t h = 0; h <= 6; ++h)
        EXPECT_EQ(slotOf(reader, h), -1) << h;
    for (std::uint32_t h = 7; h <= 12; ++h)
        EXPECT_NE(slotOf(reader, h), -1) << h;
}

TEST_F(HunkReaderTest, AFailedDecodeReturnsNothingAndLeavesTheSlotUsable) {
    open(patternImage(16, ChdHunks::compressed, ChdCodec::zlib, kChdFrameBytes));
    HunkReader reader(handle_, unopenable());
    auto [data, hit] = reader.hunk(16); // past the end: libchdr refuses it
    EXPECT_EQ(data, nullptr);
    EXPECT_FALSE(hit);
    EXPECT_EQ(slotOf(reader, 16), -1);
    EXPECT_TRUE(matches(reader.hunk(3).first, 3));
}

TEST_F(HunkReaderTest, WorkersDecodeAheadSoTheNextRequestHits) {
    open(patternImage(64, ChdHunks::compressed, ChdCodec::zlib, 2 * kChdFrameBytes));
    HunkReader reader(handle_, path());
    EXPECT_TRUE(matches(reader.hunk(0).first, 0));
    // Four workers finish in any order: wait for the whole batch.
    for (std::uint32_t h = 1; h <= 12; ++h)
        waitFor(reader, h, State::ready);
    for (std::uint32_t h = 1; h <= 12; ++h) {
        auto [data, hit] = reader.hunk(h);
        EXPECT_TRUE(matches(data, h)) << h;
        EXPECT_TRUE(hit) << h;
    }
}

// Sequential and random requests while the workers decode: every hunk handed back is the right one.
TEST_F(HunkReaderTest, ConcurrentDecodesHandBackTheRightHunks) {
    for (ChdCodec codec : {ChdCodec::zlib, ChdCodec::cdzl}) {
        open(patternImage(2 * 96, ChdHunks::mixed, codec, 2 * kChdFrameBytes));
        {
            HunkReader reader(handle_, path());
            int hits = 0;
            for (std::uint32_t h = 0; h < reader.hunkCount(); ++h) {
                auto [data, hit] = reader.hunk(h);
                ASSERT_TRUE(matches(data, h)) << h;
                hits += hit;
            }
            std::mt19937 random(7);
            for (int i = 0; i < 300; ++i) {
                const std::uint32_t h = random() % reader.hunkCount();
                ASSERT_TRUE(matches(reader.hunk(h).first, h)) << "request " << i << " hunk " << h;
            }
            // Not asserted: whether a worker finished before the next request is timing.
            (void)hits;
        }
        chd_close(handle_);
        handle_ = nullptr;
    }
}

TEST_F(HunkReaderTest, AHunkAWorkerIsDecodingIsWaitedForAndNotDecodedTwice) {
    open(patternImage(2 * 20, ChdHunks::compressed, ChdCodec::zlib, 2 * kChdFrameBytes));
    read_spy::holdWorkers = true;
    read_spy::Release release;
    HunkReader reader(handle_, path());
    EXPECT_TRUE(matches(reader.hunk(0).first, 0));
    // The newest batch is taken in ascending order, so a worker has hunk 1 first.
    waitFor(reader, 1, State::decoding);
    // Let the worker go only once the caller waits for it, so the hunk cannot be ready before it asks.
    release.start([&reader] { return reader.waits() > 0; });
    auto [data, hit] = reader.hunk(1);
    EXPECT_TRUE(matches(data, 1));
    EXPECT_FALSE(hit);
    EXPECT_EQ(reader.waits(), 1u);
    EXPECT_EQ(read_spy::perHunk[0].load(), 1);
    EXPECT_EQ(read_spy::perHunk[1].load(), 1);
}

TEST_F(HunkReaderTest, DestroyingTheReaderWhileWorkersDecodeWaitsForThemAndAbandonsTheQueue) {
    open(patternImage(16 * 14, ChdHunks::compressed, ChdCodec::cdzl, 16 * kChdFrameBytes));
    {
        HunkReader reader(handle_, path());
        EXPECT_TRUE(matches(reader.hunk(0).first, 0));
    }
    EXPECT_EQ(read_spy::started.load(), read_spy::finished.load());
    read_spy::reset(handle_);
    {
        read_spy::holdWorkers = true;
        read_spy::Release release;
        HunkReader reader(handle_, path());
        EXPECT_TRUE(matches(reader.hunk(1).first, 1));
        waitFor(reader, 2, State::decoding);
        // The workers are let go only once the destructor has told them to stop and waits for them.
        release.start([&reader] { return reader.stopping(); });
    }
    EXPECT_EQ(read_spy::started.load(), read_spy::finished.load());
    EXPECT_LT(read_spy::started.load(), 1 + 12) << "the queue was abandoned";
}

} // namespace
