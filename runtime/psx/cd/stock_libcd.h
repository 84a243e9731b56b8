#pragma once
// The console maker's CD library, answered natively. A title hands the runtime one StockLibcd holding the
// guest addresses of its copies of the library's routines and variables; binding installs a stock service at
// every non-zero routine address. The services that read take the disc image directly and write the payload
// into guest RAM; each service mirrors what the guest library and the controller model would have done, and
// sets v0. The library's per-game state lives in the Game (StockCdState); the drive is the Game's CD-ROM
// controller.
//
// Main thread only.
#include "cpu/execution.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class Core;
class Game;

namespace psx::cd {

// Guest addresses of the library's command variables; 0 means the variable is not mirrored.
struct StockCommandWorkArea {
    std::uint32_t positionSlot = 0; // 4 bytes: the last Setloc position
    std::uint32_t modeSlot = 0;     // 1 byte: the last Setmode byte
    std::uint32_t commandSlot = 0;  // 1 byte: the last command byte
};

// Where a native CdRead put its sectors.
struct StockReadLanding {
    std::uint32_t firstLba = 0;
    std::uint32_t sectorCount = 0;
    std::uint32_t destination = 0;
    std::uint32_t byteCount = 0;
};

struct StockCdCommand {
    std::uint8_t command = 0;
    std::uint32_t parameter = 0; // guest address of the parameter bytes, 0 for none
};

struct StreamOrigin {
    std::uint64_t displayField = 0;
    std::uint32_t headLba = 0;
};

// The answer of the last command as CdSync hands it over, eight bytes: GetTN and GetTD give the drive
// status and two answer bytes, GetlocL and GetlocP eight answer bytes without the status, any other
// command (or a refused one) zeros.
struct StockResponse {
    std::array<std::uint8_t, 8> bytes{};
    // Byte by byte to address .. address+7; nothing for address 0.
    void publish(Core& core, std::uint32_t address) const;
};

class StockLibcd;

// The library's state in one Game; everything starts as below when the Game is built.
struct StockCdState {
    const StockLibcd* libcd = nullptr;
    StockResponse response;
    bool responseValid = false;
    std::int32_t position = -1; // -1: no position (never set, or the last one fell inside the lead-in)
    std::uint32_t reading = 0;
    std::uint32_t finiteReadActive = 0;
    std::uint32_t streamActive = 0;
    std::optional<StreamOrigin> streamOrigin;
    std::array<std::uint8_t, 2352> sectorBuffer{};
    std::int32_t sectorCursor = 0;
    std::int32_t sectorEnd = 0;
    std::int32_t sectorLba = -1;
    // Owed data-ready completions handed to the guest and those that could not be; for the log lines only.
    std::uint32_t completionsDelivered = 0;
    std::uint32_t completionsUndelivered = 0;
};

class StockLibcd {
public:
    std::uint32_t readEntry = 0;
    std::uint32_t readSyncEntry = 0;
    std::uint32_t commandEntry = 0;
    std::array<std::uint32_t, 2> controlEntries{};
    std::uint32_t controlFireEntry = 0;
    std::uint32_t syncEntry = 0;
    std::uint32_t searchFileEntry = 0;
    std::uint32_t getSectorEntry = 0;
    StockCommandWorkArea workArea;
    std::uint32_t readyCallbackSlot = 0; // the guest variable holding the data-ready callback; 0 for none

    StockLibcd() = default;
    StockLibcd(const StockLibcd&) = default;
    StockLibcd& operator=(const StockLibcd&) = default;
    virtual ~StockLibcd();

    // Feeds a streaming read to the ready callback at the drive's speed, at most `fields` sectors.
    virtual void pumpStream(Core& core, int fields) const;
    virtual bool deliversOnInterrupt() const { return false; }
    // 0: nothing delivered; otherwise as deliverReadyCompletion.
    virtual std::uint8_t deliverOnInterrupt(Core&) const { return 0; }
    virtual psx::cpu::ExecutionResult callReady(Core& core, std::uint32_t callback) const;
    virtual void readStarted(Core& core) const;
    virtual void readLanded(Core&, const StockReadLanding&, std::uint8_t /*mode*/) const {}

    // Records the library in the Game and installs its services. The object must outlive the Game.
    void bind(Game& game) const&;
    void bind(Game&&) const&& = delete;

    // The services; arguments in a0..a3, result in v0.
    void read(Core& core) const;
    void readSync(Core& core) const;
    void command(Core& core) const;
    void control(Core& core) const;
    void controlFire(Core& core) const;
    void sync(Core& core) const;
    void searchFile(Core& core) const;
    void getSector(Core& core) const;

    // The command mirror shared by command, control and controlFire.
    void applyCommand(Core& core) const;
};

// Computes the command's answer into the Game's response and publishes it to the result address (none for
// 0); false when refused.
bool beginStockCommand(Core& core, StockCdCommand command, std::uint32_t resultAddress);
void publishStockCommandWorkArea(Core& core, const StockCommandWorkArea& area, StockCdCommand command);
// Play, ReadN, SeekL, SeekP and ReadS position the drive without a Setloc of their own.
bool commandCarriesPosition(std::uint8_t command);
void zeroStockResult(Core& core, std::uint32_t address);

// Raw byte offset and length of a CdRead sector under a mode byte: bit 0x10 wins over 0x20.
struct SectorFraming {
    std::uint32_t offset = 24;
    std::uint32_t size = 2048;
};
SectorFraming sectorFraming(std::uint8_t mode);
constexpr std::uint32_t fromBcd(std::uint8_t x) {
    return static_cast<std::uint32_t>(x) - 6u * (static_cast<std::uint32_t>(x) >> 4);
}
constexpr std::int32_t msfToLba(std::uint32_t minute, std::uint32_t second, std::uint32_t sector) {
    return static_cast<std::int32_t>((minute * 60 + second) * 75 + sector) - 150;
}

} // namespace psx::cd
