/*
 * Serves decoded CHD hunks from a fixed table of slots that the caller and the worker threads
 * share under one mutex. A request takes a new clock value, finds or claims a slot, decodes into
 * it if it must and then queues the hunks that follow. Workers move queued slots through decoding
 * to ready, or back to empty when the decode fails. One condition variable wakes workers for
 * queued slots, the other wakes a caller that waits for a decode to end.
 */
#include "psx/cd/hunk_reader.h"

#include "tallow/log.h"

#include <chd.h>

#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace psx::cd {

HunkReader::HunkReader(chd_file* handle, std::string path) : handle_(handle), path_(std::move(path)) {
    const chd_header* header = chd_get_header(handle_);
    if (header == nullptr) throw std::invalid_argument("the CHD handle has no header");
    hunkBytes_ = header->hunkbytes;
    hunkCount_ = header->totalhunks;
    if (hunkBytes_ == 0) throw std::invalid_argument("the CHD header gives hunks of 0 bytes");
    const std::size_t total = kSlots * static_cast<std::size_t>(hunkBytes_);
    buffers_ = std::make_unique_for_overwrite<std::uint8_t[]>(total);
    std::memset(buffers_.get(), 0, total);
    for (std::size_t k = 0; k < kSlots; ++k)
        slots_[k].buffer = buffers_.get() + k * static_cast<std::size_t>(hunkBytes_);

    // The destructor does not run when the constructor throws, and destroying a joinable
    // std::thread ends the process, so the workers already started are stopped and joined here
    // first.
    try {
        for (int k = 0; k < kWorkers; ++k)
            workers_[k] = std::thread([this, k] { work(k); });
    } catch (...) {
        {
            std::lock_guard guard(lock_);
            stop_ = true;
        }
        workSignal_.notify_all();
        for (auto& worker : workers_)
            if (worker.joinable()) worker.join();
        throw;
    }
}

HunkReader::~HunkReader() {
    {
        std::lock_guard guard(lock_);
        stop_ = true;
    }
    workSignal_.notify_all();
    for (auto& worker : workers_)
        if (worker.joinable()) worker.join();
}

std::array<HunkReader::Slot, HunkReader::kSlots> HunkReader::slots() const {
    std::lock_guard guard(lock_);
    return slots_;
}

std::uint64_t HunkReader::waits() const {
    std::lock_guard guard(lock_);
    return waits_;
}

bool HunkReader::stopping() const {
    std::lock_guard guard(lock_);
    return stop_;
}

// Queued and decoding slots count as present too, which keeps a hunk from getting a second slot.
int HunkReader::find(std::uint32_t hunk) const {
    for (std::size_t k = 0; k < kSlots; ++k)
        if (slots_[k].state != SlotState::empty && slots_[k].hunk == hunk) return static_cast<int>(k);
    return -1;
}

int HunkReader::victim() const {
    int best = -1;
    for (std::size_t k = 0; k < kSlots; ++k) {
        const Slot& slot = slots_[k];
        // Skipping the current stamp protects the requested hunk and those already queued for it.
        // A slot still queued from an older request may be taken; its hunk is then not decoded
        // ahead.
        if (slot.state == SlotState::decoding || slot.stamp == clock_) continue;
        if (best < 0 || slot.stamp < slots_[best].stamp) best = static_cast<int>(k);
    }
    return best;
}

bool HunkReader::queueAhead(std::uint32_t hunk) {
    // Keeps hunk + kReadAhead, the loop's bound, from wrapping past 32 bits.
    if (hunk > std::numeric_limits<std::uint32_t>::max() - kReadAhead) return false;
    bool queued = false;
    for (std::uint32_t i = hunk + 1; i <= hunk + kReadAhead && i < hunkCount_; ++i) {
        const int present = find(i);
        if (present >= 0) {
            slots_[present].stamp = clock_;
            continue;
        }
        const int slot = victim();
        if (slot < 0) break;
        slots_[slot].hunk = i;
        slots_[slot].stamp = clock_;
        slots_[slot].state = SlotState::queued;
        queued = true;
    }
    return queued;
}

std::pair<const std::uint8_t*, bool> HunkReader::hunk(std::uint32_t h) {
    std::unique_lock guard(lock_);
    const std::uint64_t c = ++clock_;
    bool hit = false;
    bool decode = false;
    int slot = find(h);
    if (slot >= 0) {
        switch (slots_[slot].state) {
        case SlotState::ready:
            hit = true;
            break;
        case SlotState::decoding: {
            Slot& busy = slots_[slot];
            ++waits_;
            doneSignal_.wait(guard, [&] { return busy.state != SlotState::decoding; });
            // If the worker's decode failed, the slot is empty by now and the caller claims a slot
            // below and decodes the hunk itself.
            if (busy.state != SlotState::ready || busy.hunk != h) slot = -1;
            break;
        }
        case SlotState::queued:
            slots_[slot].stamp = c;
            // Set under the lock, so no worker can pick this slot as well.
            slots_[slot].state = SlotState::decoding;
            decode = true;
            break;
        case SlotState::empty:
            slot = -1;
            break;
        }
    }
    if (slot < 0) {
        while ((slot = victim()) < 0)
            doneSignal_.wait(guard);
        slots_[slot].hunk = h;
        slots_[slot].stamp = c;
        slots_[slot].state = SlotState::decoding;
        decode = true;
    }
    if (decode) {
        std::uint8_t* buffer = slots_[slot].buffer;
        // The decoding state reserves the slot while the lock is off: victim passes over it and
        // workers take only queued slots.
        guard.unlock();
        const chd_error err = chd_read(handle_, h, buffer);
        guard.lock();
        slots_[slot].state = err == CHDERR_NONE ? SlotState::ready : SlotState::empty;
        doneSignal_.notify_all();
        if (err != CHDERR_NONE) {
            lastError_ = err;
            return {nullptr, false};
        }
    }
    // Must come before queueAhead, which could otherwise evict the very slot whose buffer is
    // returned.
    slots_[slot].stamp = c;
    const bool queued = queueAhead(h);
    const std::uint8_t* buffer = slots_[slot].buffer;
    guard.unlock();
    if (queued) workSignal_.notify_all();
    return {buffer, hit};
}

void HunkReader::work(int index) {
    chd_file* own = nullptr;
    if (chd_open(path_.c_str(), CHD_OPEN_READ, nullptr, &own) != CHDERR_NONE || own == nullptr) {
        tallow::warn("disc", "hunk worker {} cannot open {}; it decodes nothing ahead", index, path_);
        return;
    }
    std::unique_lock guard(lock_);
    for (;;) {
        int pick = -1;
        for (std::size_t k = 0; k < kSlots; ++k) {
            const Slot& slot = slots_[k];
            if (slot.state != SlotState::queued) continue;
            // The newest request goes first, and within it the lowest hunk: with hunks 40 and 41
            // stamped 7 and hunk 10 stamped 6, the order is 40, 41, 10.
            if (pick < 0 || slot.stamp > slots_[pick].stamp ||
                (slot.stamp == slots_[pick].stamp && slot.hunk < slots_[pick].hunk))
                pick = static_cast<int>(k);
        }
        // Checked before any queued slot is taken, so stopping abandons the remaining read-ahead.
        if (stop_) break;
        if (pick < 0) {
            workSignal_.wait(guard);
            continue;
        }
        Slot& slot = slots_[pick];
        slot.state = SlotState::decoding;
        const std::uint32_t h = slot.hunk;
        std::uint8_t* buffer = slot.buffer;
        guard.unlock();
        const chd_error err = chd_read(own, h, buffer);
        guard.lock();
        slot.state = err == CHDERR_NONE ? SlotState::ready : SlotState::empty;
        doneSignal_.notify_all();
    }
    guard.unlock();
    chd_close(own);
}

} // namespace psx::cd
