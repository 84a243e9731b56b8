#pragma once
// The cache of decoded CHD hunks behind the disc image. Decoding a hunk costs far more than copying a
// sector out of it, and the game reads its disc mostly in ascending runs, so the reader keeps 32 decoded
// hunks, decodes a miss at once on the calling thread (one a worker is already decoding is waited for),
// and hands the next 12 hunks to four worker threads that decode ahead, each through its own handle on
// the image file.
//
// Threads: `hunk` is called from the main thread only; it alone advances the clock, fills and evicts
// slots. The workers only take queued slots and decode them. One mutex guards every slot field, the clock
// and the stop flag, and is never held while a hunk decodes.
#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

struct _chd_file;
typedef struct _chd_file chd_file;

namespace psx::cd {

class HunkReader {
public:
    static constexpr std::size_t kSlots = 32;
    static constexpr std::uint32_t kReadAhead = 12;
    static constexpr int kWorkers = 4;

    enum class SlotState : std::uint8_t { empty = 0, queued = 1, decoding = 2, ready = 3 };

    struct Slot {
        std::uint32_t hunk = 0;
        std::uint64_t stamp = 0;
        SlotState state = SlotState::empty;
        std::uint8_t* buffer = nullptr;
    };

    // Borrows `handle` (used by the calling thread only) and starts the workers, which open `path`
    // themselves. A worker that cannot be started makes the constructor throw std::system_error after
    // the workers already started have been stopped.
    HunkReader(chd_file* handle, std::string path);
    ~HunkReader();
    HunkReader(const HunkReader&) = delete;
    HunkReader& operator=(const HunkReader&) = delete;

    // The decoded hunk (null when its decode failed) and whether it was already decoded when asked for.
    // The pointer stays valid until the next call.
    std::pair<const std::uint8_t*, bool> hunk(std::uint32_t hunk);
    // libchdr's error code (a chd_error) of the last decode `hunk` did itself that failed; 0 when none did.
    int lastError() const { return lastError_; }

    std::uint32_t hunkBytes() const { return hunkBytes_; }
    std::uint32_t hunkCount() const { return hunkCount_; }

    // A copy of the slot table, taken under the lock; for tests and diagnostics.
    std::array<Slot, kSlots> slots() const;
    // How often `hunk` waited for a worker's decode of the hunk it asked for, and whether the reader is
    // stopping its workers; for tests, which hold a worker and let it go once the caller waits for it.
    std::uint64_t waits() const;
    bool stopping() const;

private:
    // Slot present for `hunk` (not empty and holding that hunk), or -1. Lock held.
    int find(std::uint32_t hunk) const;
    // The least recently stamped slot that is not decoding and was not touched by the current request,
    // or -1. Lock held.
    int victim() const;
    // Stamps or queues the hunks after `hunk`; true when something was queued. Lock held.
    bool queueAhead(std::uint32_t hunk);
    void work(int index);

    chd_file* handle_;
    std::string path_;
    std::uint32_t hunkBytes_ = 0;
    std::uint32_t hunkCount_ = 0;
    std::unique_ptr<std::uint8_t[]> buffers_;
    std::array<Slot, kSlots> slots_{};
    mutable std::mutex lock_;
    std::condition_variable workSignal_;
    std::condition_variable doneSignal_;
    std::uint64_t clock_ = 0;
    bool stop_ = false;
    std::uint64_t waits_ = 0;
    int lastError_ = 0;
    std::array<std::thread, kWorkers> workers_;
};

} // namespace psx::cd
