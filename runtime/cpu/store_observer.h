#pragma once
// The store observer: a developer names up to eight guest store instructions (ZENTRIX_STORE_OBSERVE) and
// the recompiler calls back before and after each execution of them. The executor keeps per-instruction
// statistics of what the stores did, hands each observation to a client callback and logs a summary when
// it shuts down.
#include <array>
#include <cstdint>

class Core;

namespace psx::cpu {

inline constexpr std::uint32_t kMaxObservedStoreTargets = 8;

struct StoreObservation {
    std::uint32_t pc = 0;
    bool after = false;      // false before the store executes, true after
    std::uint32_t cycle = 0; // the recompiler's cycle count within its current run
    std::uint32_t instruction = 0;
    std::uint32_t address = 0; // base register value plus displacement
    std::uint32_t value = 0;   // the value register's value
    std::uint32_t baseRegister = 0;
    std::uint32_t valueRegister = 0;
    std::int32_t displacement = 0;
    bool valid = false;
    const std::uint32_t* gpr = nullptr;  // the recompiler's general registers (r0..r31, LO, HI)
    const std::uint32_t* cp0 = nullptr;  // its COP0 registers
    const std::uint32_t* cp2d = nullptr; // its GTE data registers
    const std::uint32_t* cp2c = nullptr; // its GTE control registers
};

struct StoreObserverWrite {
    std::uint32_t address = 0;
    std::uint32_t value = 0;
    std::uint32_t baseRegister = 0;
    std::uint32_t valueRegister = 0;
    std::int32_t displacement = 0;
    bool valid = false;
};

struct StoreObserverRecord {
    std::uint32_t pc = 0;
    std::uint64_t beforeCount = 0;
    std::uint64_t afterCount = 0;
    StoreObserverWrite last;
    StoreObserverWrite first;
    StoreObserverWrite previous;
    std::uint64_t addressChanges = 0;
};

struct StoreObserverReport {
    std::array<StoreObserverRecord, kMaxObservedStoreTargets> records{};
    std::uint64_t count = 0;
    bool armed = false;
    std::uint64_t jitInstructions = 0;
    std::uint64_t fallbackInstructions = 0;
    std::uint64_t observations = 0;
    std::uint64_t unmatched = 0;
};

using StoreObserverCallback = void (*)(const StoreObservation&, void*);

// Arms the machine's executor from ZENTRIX_STORE_OBSERVE (called once at start-up).
void configureStoreObserver(Core& core);
// Logs the summary on channel "store-observe"; nothing when never armed.
void reportStoreObserver(const StoreObserverReport& report);

} // namespace psx::cpu
