#pragma once
// What follows a native CdRead: the landing is announced to the title runtime and to the guest code-module
// tracker; a library that owes the guest a data-ready interrupt per read has the CD-ROM controller queue it
// after the drive time (or at once, as the library's timing says), and delivers it later to the guest
// library's ready callback inside an emulated interrupt. Owed completions are held back while an interrupt
// poll runs its guest handlers.
//
// Main thread only.
#include "psx/cd/cd_controller.h"
#include "psx/cd/stock_libcd.h"
#include "psx/frame/timing.h"

#include <cstdint>
#include <span>

class Core;

namespace psx::cd {

// Owes one data-ready completion per landed native read (while oweOnLanding is 1 and a ready callback slot
// is named) and delivers it from the guest's interrupt path.
class GuestInterruptLibcd : public StockLibcd {
public:
    std::uint8_t readyCode = 1;    // a0 of the ready callback
    std::uint8_t oweOnLanding = 0; // a landing owes a completion only when this is exactly 1
    ReadTiming readTiming = ReadTiming::afterDriveTime;

    ~GuestInterruptLibcd() override;
    void pumpStream(Core& core, int fields) const override;
    bool deliversOnInterrupt() const override { return readyCallbackSlot != 0; }
    std::uint8_t deliverOnInterrupt(Core& core) const override;
    void readStarted(Core&) const override {}
    void readLanded(Core& core, const StockReadLanding& landing, std::uint8_t mode) const override;
};

// Tells the title runtime and the code-module tracker that CD data landed; nothing for 0 bytes.
void announceStockReadLanding(Core& core, const StockReadLanding& landing);
bool raiseStockReadCompletion(Core& core, std::uint32_t lba, std::uint32_t count, std::uint8_t mode,
                              ReadTiming timing);
// 1: nothing delivered; 2: the callback ran to completion; 3: its run ended in an exit the caller propagates.
std::uint8_t deliverReadyCompletion(Core& core, std::uint32_t slot, std::uint32_t code);
// The interrupt type acknowledged, 0 when the response queue was empty. `out` receives the response bytes.
std::uint8_t acknowledgeCurrentCdResponse(Core& core, std::span<std::uint8_t> out);
// The CD interrupt is pending and enabled and the controller's current response is a data-ready one.
bool readyCompletionOwed(Core& core);
// Sets I_MASK bit 2; answers whether it changed.
bool armCdInterrupt(Core& core);

// Keeps owed completions from being posted while an interrupt poll runs; the outermost hold, when it ends,
// services the controller so completions that fell due meanwhile are posted then.
class OwedCompletionHold {
public:
    explicit OwedCompletionHold(Core& core);
    ~OwedCompletionHold();
    OwedCompletionHold(const OwedCompletionHold&) = delete;
    OwedCompletionHold& operator=(const OwedCompletionHold&) = delete;

private:
    Core& core_;
    bool owner_;
};

struct StreamProgress {
    std::uint64_t fieldsElapsed = 0;
    std::uint32_t sectorsPassed = 0;
};

// Sectors the drive owes the stream beyond those the head passed, at most 3.
std::uint32_t streamSectorsDue(StreamProgress progress, int sectorsPerSecond, psx::frame::DisplayFieldRate rate);

} // namespace psx::cd
