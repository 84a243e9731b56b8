#include "tallow/log.h"
#include "tallow/perf.h"

#include <cstdlib>

namespace tallow::perf {
namespace {

constexpr std::string_view kChannel = "perf";

} // namespace

// A reading below the span's base (an instruction counter leaves out each descriptor whose read came up
// short, so it may read low or 0) counts as no work rather than as a wrapped-around huge one.
std::uint64_t WorkClock::span_of(const Thread& record) {
    if (!record.counter) return 0;
    std::uint64_t reading = record.counter->read();
    return reading >= record.base ? reading - record.base : 0;
}

void WorkClock::open_record(Thread& record) {
    if (record.counter) return;
    if (unit_) {
        record.counter.emplace(*unit_);
    } else {
        record.counter.emplace();
        unit_ = record.counter->unit();
    }
    if (!record.counter->ok()) {
        ++missing_;
        tallow::error(kChannel, "a thread's work counter did not open; its work is missing from the clock");
    }
}

void WorkClock::start() {
    if (started_) return;
    if (main_.counter) {
        if (std::this_thread::get_id() != owner_) {
            tallow::error(kChannel, "a work clock was started on a thread other than the one it counts");
            std::abort();
        }
    } else {
        owner_ = std::this_thread::get_id();
        open_record(main_);
    }
    started_ = true;
    current_ = &main_;
    main_.base = main_.counter->read();
}

void WorkClock::stop() {
    started_ = false;
    current_ = nullptr;
}

std::uint64_t WorkClock::now() const {
    return current_ ? total_ + span_of(*current_) : total_;
}

WorkClock::Thread* WorkClock::leave() {
    if (!started_ || current_ == nullptr) return nullptr;
    Thread* was = current_;
    total_ += span_of(*was);
    current_ = nullptr;
    return was;
}

void WorkClock::enter(Thread* record) {
    if (record == nullptr || !started_) return;
    // The entered record replaces the current one without reading it: that record's counter may belong
    // to another thread, and a CPU-time counter read here would measure this one. Callers hand off with
    // leave() first; a span left open is dropped, as stop() drops it.
    open_record(*record);
    current_ = record;
    record->base = record->counter->read();
}

void WorkClock::open(Thread& record) {
    open_record(record);
}

} // namespace tallow::perf
