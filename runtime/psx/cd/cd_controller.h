#pragma once
// The CD-ROM controller as the guest sees it on the I/O bus: four byte registers behind a two-bit index, a
// parameter FIFO, a queue of interrupt responses, a data FIFO holding one sector's payload for the data
// register and DMA channel 3, and the drive behind it, which runs timed commands and reads one sector per
// sector period while a continuous read runs. All times are whole CPU ticks read from the bound tick source;
// the Game's timing binds itself and calls `service` at the deadlines `nextDeadlineTicks` names.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace psx::audio {
class XaStream;
}

namespace psx::cd {

class Disc;

// Where the controller reads the emulated clock: `ticks(context)` answers the whole CPU ticks now.
using TickSource = std::uint64_t (*)(void* context);

// Register 0 to 3 of the current index: status, response, data FIFO, interrupt register.
using CdcRegister = std::uint32_t;

// Interrupt response types.
enum CdcResponseType : std::uint8_t {
    kCdcDataReady = 1,
    kCdcComplete = 2,
    kCdcAcknowledge = 3,
    kCdcError = 5,
};

struct CdcResponse {
    std::uint8_t type = 0;
    std::array<std::uint8_t, 16> bytes{};
    std::int32_t length = 0;
};

inline constexpr int kCdcParamCapacity = 16;
inline constexpr int kCdcDataCapacity = 2340;
inline constexpr int kCdcQueueSlots = 8;
inline constexpr int kCdcOwedCapacity = 4;
inline constexpr std::uint64_t kCdcSinglePeriod = 451584; // CPU ticks per sector at 75 sectors per second
inline constexpr std::uint64_t kCdcDoublePeriod = 225792;

// When a native read's owed data-ready completion falls due: after the drive time, or without one; either
// way not before the completions owed ahead of it.
enum class ReadTiming : std::uint8_t {
    afterDriveTime = 0,
    atOnce = 1,
};

class CdController {
public:
    enum class RetireTo : std::uint8_t { firstResponse = 0, complete = 1 };
    enum class ReadStop : std::uint8_t { silent, notify };

    // Registers.
    std::uint32_t index = 0;
    std::array<std::uint8_t, kCdcParamCapacity> paramFifo{};
    std::int32_t paramCount = 0;
    std::array<std::uint8_t, kCdcDataCapacity> dataFifo{};
    std::int32_t dataLength = 0;
    std::int32_t dataPos = 0;
    std::uint8_t irqEnable = 0;
    std::uint8_t status = 0;

    // Drive.
    std::int32_t headLba = 0;
    std::int32_t targetLba = 0;
    std::array<std::uint8_t, 8> latchedHeader{};
    bool headerLatched = false;
    std::uint8_t mode = 0;
    std::uint8_t filterFile = 0;
    std::uint8_t filterChannel = 0;
    std::uint32_t continuousRead = 0;
    bool firstSector = false;
    bool dataRequested = false;
    bool sectorPending = false;
    bool stockDelivers = false; // kept across reset
    bool sectorEventArmed = false;
    std::uint64_t sectorDeadline = 0;

    // Command.
    bool commandBusy = false;
    std::uint8_t command = 0;
    std::uint8_t phase = 0;
    std::uint8_t currentParam = 0;
    std::array<std::uint8_t, kCdcParamCapacity> params{};
    std::uint8_t paramsTaken = 0;
    std::uint64_t phaseDeadline = 0;

    // Read completions owed to the native library (served by that library's model). The count and deadlines
    // are saved with the rest; the hold is not: it is set only while an interrupt poll runs.
    std::uint8_t owedCount = 0;
    std::array<std::uint64_t, kCdcOwedCapacity> owedDeadlines{};
    bool owedHold = false;

    // Response queue.
    std::array<CdcResponse, kCdcQueueSlots> responses{};
    std::int32_t queueHead = 0;
    std::int32_t queueTail = 0;
    std::int32_t responsePos = 0;
    std::uint64_t responsesCurrent = 0;
    bool irqLatch = false; // consumed by Core::irqStatLatch

    // Wiring, kept across reset.
    Disc* disc = nullptr;
    psx::audio::XaStream* xa = nullptr;

    // Register access and DMA channel 3.
    std::uint8_t read(CdcRegister reg);
    void write(CdcRegister reg, std::uint8_t value);
    // Fills dst[0..count) with zeros, then copies whole words from the data FIFO; answers how many.
    int dmaRead(std::uint32_t* dst, int count);

    std::uint8_t currentIrqType() const;
    bool queueEmpty() const { return queueHead == queueTail; }
    bool irqLine() const;
    const CdcResponse& resultsEntry() const;
    int takeCurrentResponse(std::uint8_t* out, int len);
    void raise(std::uint8_t type, const std::uint8_t* bytes, int length);
    // 0 data, 1 XA audio for the SPU, 2 XA audio filtered out.
    std::uint8_t sectorRoute(const std::uint8_t* rawSector) const;

    void reset();
    void bindTickSource(void* context, TickSource ticks);
    bool tickSourceBound() const { return ticks_ != nullptr; }
    // The bound tick source, so that an owner resetting the controller can bind it again.
    void* tickContext() const { return tickContext_; }
    TickSource tickSource() const { return ticks_; }

    // Commands and timing.
    void scheduleCommand(std::uint8_t c);
    std::uint8_t serviceCommand(bool queueIsEmpty);
    std::uint64_t execCommand(std::uint8_t c);
    void finishCommandExecution(std::uint64_t delay);
    void completeCommand();
    std::uint8_t popParameter();
    void retirePendingCommand(RetireTo to);
    void issueCommand(std::uint8_t c);
    // The time to seek to `lba`, read as the signed 32-bit LBA it carries.
    std::uint64_t seekTime(std::uint32_t lba) const;
    void setMode(std::uint8_t m);
    void setFilter(std::uint8_t file, std::uint8_t channel);
    bool getlocL(std::uint8_t* out8) const;
    bool getlocP(std::uint8_t* out8) const;
    // Owes a data-ready completion for a native read of `count` sectors from `lba`; false when nothing can be
    // owed (a count of 0, four already owed, or a full queue without a clock).
    bool postDataReadyAfterRead(std::uint32_t lba, std::uint32_t count, std::uint8_t readMode, ReadTiming timing);
    // Queues the oldest owed completion once it is due, not held and the queue is empty.
    bool serviceReadCompletions();
    // Runs what is due now and not held back, but no source past one response: the sector events up to the
    // first that queues one, the oldest owed completion, the command up to its next response; the rest stays
    // due for the next call. Answers whether a response became current.
    bool service();
    bool nextDeadlineTicks(std::uint64_t* ticks) const;

    // Continuous read.
    void beginRead(std::uint32_t lba);
    void startContinuousRead();
    // With notice: true when the data-ready response telling the guest was queued.
    bool stopContinuousRead(ReadStop notify);
    bool serviceDueSector(std::uint64_t now);
    bool reachNextSector();
    std::uint8_t consumeSector(std::uint32_t lba);
    bool loadSector(std::uint32_t lba);
    // The head's next sector. A loaded state may put the head anywhere, so the step wraps as the
    // sector counter's u32 form would instead of overflowing the signed field.
    std::int32_t nextLba() const {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(headLba) + 1u);
    }
    void writeRequestRegister(std::uint8_t v);
    void scheduleSectorEventAfter(std::uint64_t origin);
    void scheduleSectorEvent();
    void cancelDriveEvent();
    std::uint64_t sectorPeriod() const { return (mode & 0x80) != 0 ? kCdcDoublePeriod : kCdcSinglePeriod; }

private:
    using RawReader = bool (*)(Disc* disc, std::uint32_t lba, std::uint8_t* out);
    using QReader = bool (*)(Disc* disc, std::uint32_t lba, std::uint8_t* out);

    std::uint64_t now() const { return ticks_(tickContext_); }
    void clearDataFifo() { dataLength = dataPos = 0; }
    void raiseStatus(std::uint8_t type) { raise(type, &status, 1); }
    void raiseError(std::uint8_t s, std::uint8_t code);
    void latchHeader(const std::uint8_t* raw);
    bool readRawSector(std::uint32_t lba, std::uint8_t* out) const;
    void framePayload(const std::uint8_t* raw);
    void acknowledge();

    void* tickContext_ = nullptr;
    TickSource ticks_ = nullptr;
    RawReader rawReader_ = nullptr;
    QReader qReader_ = nullptr;
};

} // namespace psx::cd
