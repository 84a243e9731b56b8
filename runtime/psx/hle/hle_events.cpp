// Kernel events (16 slots, handles 0xF1000000 + slot) and the device table the kernel publishes in low RAM.
// A delivery to an event in callback mode runs its handler as an interrupt; a delivery that arrives while
// such a handler runs only marks its events, as the console's kernel runs them with interrupts masked.
#include "psx/hle/hle.h"

#include "cpu/execution.h"
#include "psx/game/game.h"
#include "tallow/log.h"

#include <algorithm>
#include <cstring>

namespace {

using namespace psx::cpu;

// Event calls arrive in dispatchEventBios, which picks the operation by number and has eventIndex
// turn the handle in a0 into a slot before anything is read or changed. An event has to be opened
// and then enabled before deliverEvent can reach it, and its mark stays until it is waited on,
// tested, undelivered or opened anew. The device half writes blocks and names into guest RAM and
// keeps only deviceCount on the host side. deviceAdd fills the next block and publishes the table,
// and deviceFind walks the same blocks by name.
const tallow::Channel kEventChannel{"ev"};

// Four blocks of 80 bytes take 0x140 bytes, so the table ends at 0x8000FA40, exactly where the
// names begin. A larger kDeviceMax or block size would run into them.
constexpr std::uint32_t kDeviceTable = 0x8000F900u;
constexpr std::uint32_t kDeviceBlockSize = 80;
constexpr std::uint32_t kDeviceNames = 0x8000FA40u;
constexpr std::uint32_t kDeviceNameSize = 16;
constexpr std::uint32_t kKernelDeviceTable = 0x150;
constexpr std::uint32_t kKernelDeviceTableSize = 0x154;
constexpr auto kStore = ExecutableWriteSource::mapped_store;

// The name of an installed device as the table holds it (at most 15 characters).
bool deviceNameIs(Core& core, std::uint32_t block, const char* name) {
    // The first word of a block is the guest address of its name; 0 means the block has none.
    const std::uint32_t text = core.mem_r32(block);
    if (text == 0) return false;
    char stored[kDeviceNameSize];
    core.readCString(text, stored, sizeof stored);
    return std::strcmp(stored, name) == 0;
}

} // namespace

int Hle::eventIndex(std::uint32_t handle) const {
    // The unsigned subtraction lets one comparison reject both sides: 0xF1000003 gives 3,
    // 0xF1000010 gives 16, and 0xF0FFFFFF wraps to 0xFFFFFFFF.
    const std::uint32_t index = handle - kEventHandleBase;
    if (index >= kEventSlots) return -1;
    return events[index].inUse != 0 ? static_cast<int>(index) : -1;
}

void Hle::deliverEvent(std::uint32_t eventClass, std::uint32_t specMask) {
    for (EventSlot& slot : events) {
        // The class must be equal, but one shared spec bit is enough: spec 4 matches mask 6.
        if (slot.inUse == 0 || slot.enabled == 0 || slot.eventClass != eventClass || (slot.spec & specMask) == 0)
            continue;
        // Marked before the handler starts, so a handler that tests its own event finds it
        // delivered.
        slot.status = 1;
        if (slot.mode != kEventModeCallback || slot.handler == 0) continue;
        // A handler can itself deliver events through call 0x07; without this guard, one that
        // delivers its own event would recurse.
        if (eventDeliveryDepth != 0) {
            tallow::warn("ev",
                         "nested delivery of class=0x{:08X} spec=0x{:08X} dropped (handler 0x{:08X}): the BIOS runs "
                         "these with interrupts masked, so re-entry is not faithful",
                         eventClass, specMask, slot.handler);
            continue;
        }
        Core& c = core();
        eventDeliveryDepth = 1;
        ExecutionResult result;
        try {
            result = runAsInterrupt(c, slot.handler);
        } catch (...) {
            // Left at 1, the flag would turn every later callback delivery into a mere mark.
            eventDeliveryDepth = 0;
            throw;
        }
        eventDeliveryDepth = 0;
        if (!completeOrPropagate(c, std::move(result))) return;
    }
}

// The enabled flag is not looked at, so a disabled event loses its mark too, while callback events
// keep theirs.
void Hle::unDeliverEvent(std::uint32_t eventClass, std::uint32_t specMask) {
    for (EventSlot& slot : events)
        if (slot.inUse != 0 && slot.eventClass == eventClass && (slot.spec & specMask) != 0 &&
            slot.mode == kEventModeMark)
            slot.status = 0;
}

bool Hle::dispatchEventBios(std::uint32_t number) {
    std::uint32_t* r = core().regs.r;
    const std::uint32_t a0 = r[kA0];
    // Only 0x09 to 0x0D take a handle in a0; for 0x07, 0x08 and 0x20 it is the event class.
    const int index = number >= 0x09 && number <= 0x0D ? eventIndex(a0) : -1;
    EventSlot* slot = index >= 0 ? &events[static_cast<std::size_t>(index)] : nullptr;
    switch (number) {
    case 0x07:
        deliverEvent(a0, r[kA1]);
        r[kV0] = 0;
        return true;
    case 0x08: {
        // Stays when all slots are taken; eventIndex rejects this value as a handle.
        std::uint32_t handle = 0xFFFFFFFFu;
        for (std::size_t i = 0; i < events.size(); ++i) {
            if (events[i].inUse != 0) continue;
            // The whole slot is replaced, so no mark of an earlier owner survives. It starts
            // disabled, and deliveries before call 0x0C are lost.
            events[i] = EventSlot{1, 0, 0, a0, r[kA1], r[kA2], r[kA3]};
            handle = kEventHandleBase + static_cast<std::uint32_t>(i);
            tallow::debug(kEventChannel,
                          "OpenEvent class=0x{:08X} spec=0x{:08X} mode=0x{:08X} handler=0x{:08X} -> handle=0x{:08X}",
                          a0, r[kA1], r[kA2], r[kA3], handle);
            break;
        }
        r[kV0] = handle;
        return true;
    }
    case 0x09: // close
        if (slot != nullptr) slot->inUse = 0;
        r[kV0] = slot != nullptr ? 1 : 0;
        return true;
    case 0x0A: // wait: answers at once, delivered or not
        if (slot != nullptr) slot->status = 0;
        r[kV0] = slot != nullptr ? 1 : 0;
        return true;
    case 0x0B: { // test
        const bool delivered = slot != nullptr && slot->status != 0;
        // Testing consumes the mark: two deliveries before one test still give a single 1.
        if (delivered) slot->status = 0;
        r[kV0] = delivered ? 1 : 0;
        return true;
    }
    case 0x0C: // enable
        if (slot != nullptr) slot->enabled = 1;
        r[kV0] = slot != nullptr ? 1 : 0;
        return true;
    case 0x0D: // disable
        if (slot != nullptr) slot->enabled = 0;
        r[kV0] = slot != nullptr ? 1 : 0;
        return true;
    case 0x20:
        unDeliverEvent(a0, r[kA1]);
        r[kV0] = 0;
        return true;
    default:
        return false;
    }
}

std::uint32_t Hle::deviceFind(const char* name) const {
    Core& c = core();
    // The table holds kDeviceMax blocks. A count past them comes only from a loaded state; searching on
    // would read guest memory beyond the table as device blocks, up to 4294967295 of them.
    const std::uint32_t count = std::min(deviceCount, static_cast<std::uint32_t>(kDeviceMax));
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t block = kDeviceTable + kDeviceBlockSize * i;
        if (deviceNameIs(c, block, name)) return block;
    }
    return 0;
}

void Hle::deviceAdd(const char* name) {
    Core& c = core();
    if (deviceFind(name) != 0) return;
    if (deviceCount >= kDeviceMax) {
        tallow::warn("hle",
                     "device table full ({} entries) — '{}' NOT installed. Guest code resolving that prefix will "
                     "find no device and its open/firstfile will fail.",
                     kDeviceMax, name);
        return;
    }
    // With one device installed, the next block is at 0x8000F950 and its name at 0x8000FA50.
    const std::uint32_t block = kDeviceTable + kDeviceBlockSize * deviceCount;
    const std::uint32_t text = kDeviceNames + kDeviceNameSize * deviceCount;
    for (std::uint32_t i = 0; i < kDeviceBlockSize; i += 4)
        c.mem_w32(block + i, 0, kStore);
    std::uint32_t length = 0;
    for (; length < kDeviceNameSize - 1 && name[length] != '\0'; ++length)
        c.mem_w8(text + length, static_cast<std::uint8_t>(name[length]), kStore);
    c.mem_w8(text + length, 0, kStore);
    // Has to follow the clearing loop, which would wipe the pointer.
    c.mem_w32(block, text, kStore);
    ++deviceCount;
    c.mem_w32(kKernelDeviceTable, kDeviceTable, kStore);
    // The size covers installed blocks only, in bytes: 160 for two devices.
    c.mem_w32(kKernelDeviceTableSize, deviceCount * kDeviceBlockSize, kStore);
    tallow::info("hle", "BIOS device '{}' installed: DCB 0x{:08X} (table 0x{:08X}, {} device(s), {} bytes at kernel "
                        "0x150/0x154)",
                 name, block, kDeviceTable, deviceCount, deviceCount * kDeviceBlockSize);
}

void Hle::deviceUnhook(std::uint32_t block) {
    // deviceFind answers 0 for an unknown name; without this check the stores would hit low kernel
    // memory at 0x34 and 0x38.
    if (block == 0) return;
    core().mem_w32(block + 0x34, 0, kStore);
    core().mem_w32(block + 0x38, 0, kStore);
}
