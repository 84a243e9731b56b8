// The task slots in the title's save-state section: three records (slots 1 to 3; main's state comes back
// with the machine's own registers), each a fixed 171 bytes. A task can be captured only at rest between
// fields: a host stack inside a native field wait cannot be written down, so such a save is refused. A
// load stages the records; adoption makes them live and drops every coroutine, so each task continues
// from its saved turn end on a fresh fiber.
#include "execution/bios_threads.h"

#include "tallow/log.h"

namespace kr::bios_threads {

namespace {

constexpr std::string_view kStateChannel = "kr-thread";

} // namespace

bool Service::save(psx::platform::BlobWriter& writer, std::string& error) const {
    if (current != 0 || inUpdateTasks || updateParked) {
        error = "a retail task is mid-turn inside UpdateTasks";
        return false;
    }
    for (int slot = 1; slot < kSlots; ++slot) {
        const Thread& thread = threads[static_cast<std::size_t>(slot)];
        if (thread.closing) {
            error = tallow::detail::format("task slot {} is closing", slot);
            return false;
        }
        if (thread.open && thread.started && !thread.retired && !thread.parked) {
            error = tallow::detail::format(
                "task slot {} (entry 0x{:08X}) is parked inside a field wait at 0x{:08X}", slot, thread.entry,
                thread.registers.pc);
            return false;
        }
    }
    for (int slot = 1; slot < kSlots; ++slot) {
        const Thread& thread = threads[static_cast<std::size_t>(slot)];
        writer.boolean(thread.open);
        writer.u32(thread.entry);
        writer.u32(thread.stackTop);
        writer.value(thread.registers);
        writer.u32(thread.activeNative);
        writer.u32(thread.budgetTurns);
        writer.boolean(thread.started);
        writer.u32(thread.returnAddress);
        writer.u32(thread.resumePc);
        writer.boolean(thread.retired);
    }
    return true;
}

bool Service::load(psx::platform::BlobReader& reader, std::string& error) {
    // The staged records are rewritten from here on: an earlier load's adoption is void, and a load that
    // fails leaves nothing to adopt.
    stagedPending = false;
    for (int slot = 1; slot < kSlots; ++slot) {
        Thread& thread = staged[static_cast<std::size_t>(slot)];
        thread.clear();
        thread.open = reader.boolean();
        thread.entry = reader.u32();
        thread.stackTop = reader.u32();
        // Accepted only with a length of exactly 140 and the bytes behind it; otherwise the reader fails
        // and the registers stay 0.
        thread.registers = reader.value<GuestRegisters>();
        thread.activeNative = reader.u32();
        thread.budgetTurns = reader.u32();
        thread.started = reader.boolean();
        thread.returnAddress = reader.u32();
        thread.resumePc = reader.u32();
        thread.retired = reader.boolean();
        // A started task always resumes from its saved turn end.
        thread.parked = thread.started && !thread.retired;
    }
    if (!reader.ok()) {
        error = "the task table is truncated";
        return false;
    }
    stagedPending = true;
    return true;
}

void Service::adoptStaged() {
    if (!stagedPending) return;
    updateFiber.reset();
    inUpdateTasks = false;
    updateParked = false;
    current = 0;
    for (int slot = 1; slot < kSlots; ++slot) {
        Thread& live = threads[static_cast<std::size_t>(slot)];
        Thread& saved = staged[static_cast<std::size_t>(slot)];
        live.fiber.reset();
        live = std::move(saved);
        saved = Thread{};
    }
    stagedPending = false;
    const auto entryOf = [this](int slot) {
        const Thread& thread = threads[static_cast<std::size_t>(slot)];
        return thread.open ? thread.entry : 0u;
    };
    tallow::info(kStateChannel, "restored task slots: 0x{:08X} 0x{:08X} 0x{:08X}", entryOf(1), entryOf(2),
                 entryOf(3));
}

} // namespace kr::bios_threads
