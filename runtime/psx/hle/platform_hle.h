#pragma once
// The Game's table of stock hardware services: native routines bound at the guest addresses where the
// title keeps the library code they stand in for (the VSync routine, thread calls, CD-library entries).
// Guest execution asks it, after the code image's native overrides and before the BIOS vectors, whether a
// block entry is such a service; every change bumps the machine's dispatch epoch so that cached
// classifications are recomputed.
//
// The table also carries the frame boundary: the stock VSync routine, whose wait ends each frame step. A
// title on the native frame loop must have bound it before the loop starts.
//
// Filled while the title registers its overrides, never emptied, not saved (rebuilt on every boot).
// Main thread only.
#include <array>
#include <cstdint>

class Core;
class Game;

namespace psx::hle {
struct StockVSync;
}

class PlatformHle {
public:
    using Service = void (*)(Core*);
    static constexpr int kCapacity = 32;

    struct Entry {
        std::uint32_t address = 0;
        Service service = nullptr;
    };

    // Adds or replaces the service at an address; false after logging a refusal (full table, or another
    // service in place of the bound VSync).
    bool insert(std::uint32_t address, Service service);
    // Address 0 is ignored; a refusal aborts.
    void bindStock(std::uint32_t address, Service service);
    // Binds the frame boundary. The record is kept by address: it must outlive the Game.
    void bindVSync(const psx::hle::StockVSync& record);
    // The service bound at exactly this address (full 32 bits: segment aliases differ), or none.
    Service lookup(std::uint32_t pc) const {
        if (pc < min_ || pc > max_) return nullptr;
        for (int i = 0; i < count_; ++i)
            if (entries_[static_cast<std::size_t>(i)].address == pc)
                return entries_[static_cast<std::size_t>(i)].service;
        return nullptr;
    }
    // The bound VSync routine's address, or 0.
    std::uint32_t vsyncAddress() const;
    // Returns when a VSync routine at a non-zero address is bound; otherwise logs and aborts.
    void requireNativeFrameLoopContract() const;
    // A ready-made service: v0 = 0, nothing else.
    static void completeImmediately(Core* core);

    int count() const { return count_; }
    std::uint32_t minAddress() const { return min_; }
    std::uint32_t maxAddress() const { return max_; }
    const psx::hle::StockVSync* boundVSync() const { return vsync_; }

    Game* game = nullptr;

private:
    // The VSync entry: serves the table's bound record.
    static void serveBoundVSync(Core* core);

    std::array<Entry, kCapacity> entries_{};
    int count_ = 0;
    std::uint32_t min_ = 0xFFFFFFFFu;
    std::uint32_t max_ = 0;
    const psx::hle::StockVSync* vsync_ = nullptr;
};
