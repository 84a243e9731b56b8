#pragma once
// The store watch of the developer tools: every guest store into one physical address range is counted
// and, up to a report cap, logged on channel "cw" with the guest's pc, ra and sp (optionally all general
// registers, and a host backtrace on channel "host-backtrace"). The machine owns one and offers it every
// store of its guest-memory write paths while the range is armed; the settings ZENTRIX_CW, ZENTRIX_CW_MAX,
// ZENTRIX_CW_GPR and ZENTRIX_CW_BT configure it when the machine is built, and the console's "watch" and
// "unwatch" re-arm it. Game thread only.
#include "psx/core/guest_memory.h"

#include <cstdint>

class Core;

namespace psx::debug {

class StoreWatch {
public:
    // Reads the settings: the limit and both flags are kept whatever the range says; a valid range arms
    // the watch, an invalid one is reported once and arms nothing.
    void configure();
    // Watches [begin, end) by physical address (each end reduced to 29 bits) and resets the hit count; an
    // end of 0 disarms, and a reversed range is armed but empty.
    void arm(GuestAddressRange range);
    // One store; counted when its physical address lies in the range, and reported up to the cap.
    void observe(Core& core, GuestStore store);

    bool armed() const { return hi != 0; }

    // The address as a developer reads it: RAM (physical bits 23 to 28 clear) in KSEG0 with its mirrors
    // folded, anything else as its physical address.
    static std::uint32_t displayAddress(std::uint32_t physical);

    std::uint32_t lo = 0;
    std::uint32_t hi = 0;
    std::uint32_t hits = 0;
    // Most reports logged since the last arm; 0 is no cap.
    std::uint32_t limit = 0;
    bool withRegisters = false;
    bool withBacktrace = false;
};

} // namespace psx::debug
