#pragma once
// Kernel events that a device raised while translated guest code was on the host stack. Delivering one
// there could run a guest event handler from inside a memory callback, and a guest run started there
// would share the recompiler state with the run it interrupts: its registers, cycle count and exit flags,
// and the block the callback returns into. Such events are queued instead and the machine's pending-work
// word gets bit 2, so the executor stops at the next block boundary and delivers them from there.
#include <array>
#include <cstddef>
#include <cstdint>

namespace psx::cpu {

// Bit 2 of the pending-work word: kernel events are waiting for the next block boundary.
inline constexpr std::uint32_t kPendingDeferredEvents = 1u << 2;

class DeferredKernelEvents {
public:
    struct Event {
        std::uint32_t eventClass = 0;
        std::uint32_t specMask = 0;
        friend bool operator==(const Event&, const Event&) = default;
    };
    static constexpr std::size_t kCapacity = 8;

    struct Batch {
        std::array<Event, kCapacity> events{};
        std::size_t count = 0;
    };

    // Queues an event unless the same class and mask are queued already (one delivery marks the same
    // events ready); false when the queue is full and the event could not be kept.
    bool push(Event event) {
        for (std::size_t i = 0; i < count_; ++i)
            if (events_[i] == event) return true;
        if (count_ == kCapacity) return false;
        events_[count_++] = event;
        return true;
    }
    // Takes the queued events in order; the queue is empty afterwards, so events raised while the batch
    // is being delivered are queued for the next boundary.
    Batch take() {
        Batch batch{events_, count_};
        count_ = 0;
        return batch;
    }
    std::size_t size() const { return count_; }

private:
    std::array<Event, kCapacity> events_{};
    std::size_t count_ = 0;
};

} // namespace psx::cpu
