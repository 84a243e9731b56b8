/*
 * Keeps an unsorted array of address and service pairs, with the lowest and highest bound address
 * beside it so that lookup can turn away an address outside that range without a scan. Both bind
 * calls go through insert, which bumps the Game's dispatch epoch after a change; where insert
 * reports a refusal, they abort. The frame boundary is held twice, as a table entry and as a
 * pointer to the caller's record, and the two must agree.
 */
#include "psx/hle/platform_hle.h"

#include "psx/game/game.h"
#include "psx/hle/stock_vsync.h"
#include "tallow/log.h"

#include <algorithm>
#include <cstdlib>

bool PlatformHle::insert(std::uint32_t address, Service service) {
    for (int i = 0; i < count_; ++i) {
        Entry& entry = entries_[static_cast<std::size_t>(i)];
        if (entry.address != address) continue;
        // The bound VSync entry can be registered again only with the service it already has;
        // other entries are simply overwritten.
        if (vsync_ != nullptr && address == vsync_->address && service != entry.service) {
            tallow::error("plat-hle", "refused replacement of the VSync frame boundary at 0x{:08X}", address);
            return false;
        }
        entry.service = service;
        if (game != nullptr) game->core.dispatchEpoch.bump();
        return true;
    }
    if (count_ == kCapacity) {
        tallow::error("plat-hle", "hardware-service table is full while registering 0x{:08X}", address);
        return false;
    }
    entries_[static_cast<std::size_t>(count_++)] = Entry{address, service};
    // The starting values 0xFFFFFFFF and 0 make the first entry set both bounds, and make lookup
    // on an empty table miss for every address.
    min_ = std::min(min_, address);
    max_ = std::max(max_, address);
    if (game != nullptr) game->core.dispatchEpoch.bump();
    return true;
}

void PlatformHle::bindStock(std::uint32_t address, Service service) {
    if (address == 0) return;
    if (!insert(address, service)) std::abort();
}

void PlatformHle::bindVSync(const psx::hle::StockVSync& record) {
    if (record.address == 0) return;
    const psx::hle::StockVSync* previous = vsync_;
    if (previous != nullptr) {
        // Only the low 29 bits are compared, so segment aliases count as one routine: 0x80012340
        // and 0xA0012340 differ by 0x20000000, which the mask drops.
        if (((previous->address ^ record.address) & 0x1FFFFFFFu) != 0) {
            tallow::error("plat-hle", "conflicting VSync addresses 0x{:08X} and 0x{:08X}", previous->address,
                          record.address);
            std::abort();
        }
        if (previous->fieldCounter != record.fieldCounter) {
            tallow::error("plat-hle", "conflicting VSync query counters 0x{:08X} and 0x{:08X}",
                          previous->fieldCounter, record.fieldCounter);
            std::abort();
        }
    }
    // Set before insert, so that insert's guard already covers this address: a different service
    // bound there earlier is refused instead of silently replaced.
    vsync_ = &record;
    if (!insert(record.address, &serveBoundVSync)) {
        vsync_ = previous;
        std::abort();
    }
}

std::uint32_t PlatformHle::vsyncAddress() const {
    return vsync_ != nullptr ? vsync_->address : 0;
}

void PlatformHle::requireNativeFrameLoopContract() const {
    if (vsyncAddress() != 0) return;
    tallow::error("plat-hle", "no measured VSync address; refusing guest execution");
    std::abort();
}

void PlatformHle::completeImmediately(Core* core) {
    core->regs.r[psx::cpu::kV0] = 0;
}

void PlatformHle::serveBoundVSync(Core* core) {
    core->game->platformHle.vsync_->serve(*core);
}
