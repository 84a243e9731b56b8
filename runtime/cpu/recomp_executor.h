#pragma once
// Runs guest MIPS code on the dynamic recompiler for one machine. The executor owns the machine's
// recompiler state, hands it the guest memory map and the callbacks through which translated code reaches
// the host, and turns one request (run from a pc until a return address, within a budget) into a loop of
// recompiler runs. Between runs it accounts time, services pending work, takes system calls, runs the
// host services found at block boundaries and consumes exit requests; translated code itself never runs
// host services or other guest code from inside its own frames. Every run ends in one ExecutionResult.
//
// At most eight recompiler states live in one process; creating and destroying them is serialised.
#include "cpu/execution.h"
#include "cpu/executor_ledger.h"
#include "cpu/fallback_policy.h"
#include "cpu/store_observer.h"
#include "cpu/write_invalidation.h"

#include <cstdint>
#include <memory>
#include <span>

class Core;

namespace psx::cpu {

class FunctionReach;

class RecompExecutor final : public CodeInvalidation {
public:
    using PolicyFunction = FallbackPolicy (*)();
    static constexpr int kMaxLiveStates = 8;

    // Builds the operations table and the memory map; the recompiler state is created by the first run or
    // by the first configureStoreObserver that gets past its argument check, whichever comes first.
    RecompExecutor(Core& core, PolicyFunction policy);
    // Logs the ledger and the store-observer report, then releases the recompiler state.
    ~RecompExecutor();
    RecompExecutor(const RecompExecutor&) = delete;
    RecompExecutor& operator=(const RecompExecutor&) = delete;

    // While one is attached, every block entry is reported to it.
    void attachFunctionReach(std::unique_ptr<FunctionReach> reach);

    ExecutionResult executeUntilExit(std::uint32_t pc, ExecutionBudget budget);
    // Runs from entry until a block begins at returnAddress.
    ExecutionResult executeFunction(std::uint32_t entry, std::uint32_t returnAddress, ExecutionBudget budget);

    // Makes running translated code leave at its next check.
    void requestStop();

    // Physical, word-aligned ranges. Counted per source; the recompiler is told once its state exists.
    void invalidate(GuestAddressRange range, ExecutableWriteSource source);
    void invalidateRange(std::uint32_t begin, std::uint32_t end, ExecutableWriteSource source) override {
        invalidate({begin, end}, source);
    }
    void invalidateAll(ExecutableWriteSource source) override;

    // Arms (pcs given) or disarms (no pcs, no callback, no user) the store observer. 0 done; 1 invalid
    // arguments; 2 busy (the recompiler is executing); 3 the recompiler is not available; 4 other refusal.
    std::uint8_t configureStoreObserver(std::span<const std::uint32_t> pcs, StoreObserverCallback callback,
                                        void* user);
    StoreObserverReport storeObserverReport() const;

    const ExecutorCounters& counters() const;
    // False only after an initialisation attempt failed.
    bool available() const;
    // Whether translated guest code of this executor is on the host stack.
    bool inTranslatedCode() const;
    // The pc of the last block entered.
    std::uint32_t lastBlockPc() const;

    // Recompiler states alive in the process.
    static int liveStates();

    struct Impl;
    // The implementation record, for white-box tests and benchmarks (the executor's callbacks reach it
    // through the recompiler's context).
    Impl& implementation() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace psx::cpu
