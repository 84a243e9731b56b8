#pragma once
// Ordering-table attribution: which guest function wrote a GPU packet or a watched word of RAM. The machine
// owns one (Core::otAttr) and feeds it from two hooks: every booked guest store (Core::bookStore, while the
// "otattr" channel is on or a watch slot exists) and every perspective-transform command of the GTE (RTPS
// or RTPT, while the channel is on). From the stores it keeps the spans of the title's packet pool each
// function wrote, a per-function store statistic and the last writer of every watched word; from the GTE it
// counts those commands per function, an RTPT once. The console's "otattr" verb prints what the tables know
// (runCommand).
//
// Every table is a fixed array allocated once with the machine; a full table counts what it could not keep
// (a store, a command, a watch asked for) and otherwise ignores it, and a function's full page list only
// notes that more pages followed. Nothing in this system declares logic frames, so all tables carry
// frame 0 and cover the whole run. Game thread only.
#include "psx/core/guest_memory.h"
#include "psx/game/guest_packet_pool_windows.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

class Core;

namespace psx::debug {

class CommandArgs;

class OtAttr {
public:
    static constexpr std::uint32_t kNoFrame = 0xFFFFFFFF;
    static constexpr std::int32_t kMaxSpans = 65536;
    static constexpr std::int32_t kMaxGteFns = 512;
    static constexpr std::int32_t kMaxSlots = 8;
    static constexpr std::int32_t kMaxWords = 16384;
    static constexpr std::int32_t kMaxFnStats = 256;
    static constexpr std::int32_t kMaxPages = 8;

    // Packet-pool stores of one function run, KSEG0 addresses, half-open.
    struct Span {
        std::uint32_t begin = 0;
        std::uint32_t end = 0;
        std::uint32_t fn = 0;
        std::uint32_t caller = 0;
        std::uint32_t pc = 0; // the guest pc at the first store
    };
    struct GteCount {
        std::uint32_t fn = 0;
        std::uint32_t count = 0;
    };
    // A watched region, physical addresses, half-open; its words are records [firstRecord, ...).
    struct WatchSlot {
        std::uint32_t begin = 0;
        std::uint32_t end = 0;
        std::int32_t firstRecord = 0;
        bool active = false;
    };
    struct WordRec {
        std::uint32_t fn = 0;
        std::uint32_t caller = 0;
        std::uint32_t frame = kNoFrame; // never written
    };
    struct FnStat {
        std::uint32_t fn = 0;
        std::uint32_t stores = 0;
        std::array<std::uint32_t, kMaxPages> pages{}; // 4 KB pages, physical
        std::int32_t pageCount = 0;
        bool morePages = false;
    };
    struct StoreOrigin {
        std::uint32_t fn = 0;
        std::uint32_t caller = 0;
    };
    using Out = std::function<void(std::string_view line)>;

    OtAttr();
    OtAttr(const OtAttr&) = delete;
    OtAttr& operator=(const OtAttr&) = delete;

    // The hooks.
    void trackStoreSlow(Core* core, GuestSpan span);
    void trackGte(Core* core);

    // The frame contract: a logic frame empties the span table; the GTE counts and the per-function
    // statistics restart when they are next stamped with a new frame, while a watched word keeps its last
    // writer, stamped with that writer's frame.
    void beginLogicFrame(std::uint32_t newFrame) { resetIfNewFrame(newFrame); }
    void resetIfNewFrame(std::uint32_t newFrame);
    std::uint32_t stampFrame();
    void reportFrameContract(std::string_view name = {}) const;

    void refreshPool(Core* core);
    // Slot index, or -1 (counted in overflow) when 8 slots are used or the region needs more word records
    // than are free.
    std::int32_t watchRegister(GuestSpan span);
    bool watchLookup(std::uint32_t address, WordRec* out, std::uint32_t* word) const;
    bool lookupStore(std::uint32_t address, Span* out) const;
    const FnStat* fnStatFind(std::uint32_t fn) const;

    // The console verb; each line goes to out on its own. Registering a watch is the one command that
    // changes anything.
    void runCommand(Core& core, const CommandArgs& args, const Out& out);

    // The report commands (word 1 of the verb).
    void attributeTable(Core& core, const Out& out) const;
    void attributeOne(std::uint32_t address, const Out& out) const;
    void packetsCommand(Core& core, const Out& out) const;
    void watchCommand(const CommandArgs& args, const Out& out);
    void traceCommand(const CommandArgs& args, const Out& out) const;
    void whoCommand(const CommandArgs& args, const Out& out) const;

    static StoreOrigin originOf(const Core& core);

    psx::gpu::PacketPoolExtent pool{};
    bool poolStale = true;
    bool warnedNoPool = false;
    std::uint32_t frame = kNoFrame;
    std::uint64_t preFrameStamps = 0;
    std::array<Span, kMaxSpans> spans{};
    std::int32_t spanCount = 0;
    std::int32_t spanOverflow = 0;
    bool spansSorted = true;
    std::uint32_t gteFrame = kNoFrame;
    std::array<GteCount, kMaxGteFns> gteCounts{};
    std::int32_t gteCount = 0;
    std::int32_t gteOverflow = 0;
    std::array<WatchSlot, kMaxSlots> watchSlots{};
    std::int32_t slotCount = 0;
    std::int32_t wordsUsed = 0;
    std::int32_t overflow = 0;
    std::array<WordRec, kMaxWords> words{};
    std::uint32_t fnStatFrame = kNoFrame;
    std::array<FnStat, kMaxFnStats> fnStats{};
    std::int32_t fnStatCount = 0;
    std::int32_t fnStatOverflow = 0;

private:
    void recordFnStat(std::uint32_t f, std::uint32_t fn, std::uint32_t address);
    void trackWatch(std::uint32_t f, StoreOrigin origin, GuestSpan span);
    const WatchSlot* slotHolding(std::uint64_t physicalWord) const;
};

} // namespace psx::debug
