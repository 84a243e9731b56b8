/*
 * Watches chosen guest store instructions and keeps, for each PC, how often it ran and where it
 * wrote. The free configureStoreObserver reads the PC list from the configuration and arms the
 * executor, which registers storeObserved with the recompiler. That callback decodes the store
 * from guest memory and registers, updates the shared observerReport and passes the observation on
 * to the user callback. reportStoreObserver prints a report, also after disarming, since disarming
 * keeps the records.
 */
#include "cpu/store_observer.h"

#include "cpu/recomp_executor_impl.h"
#include "psx/config/config.h"
#include "psx/core/core.h"
#include "tallow/log.h"

#include <cstring>
#include <vector>

namespace psx::cpu {

namespace {

constexpr std::string_view kStoreObserverChannel = "store-observe";

// Prints a fixed set of raw registers for either phase; the decoded address and value appear only
// in the final report.
void logObservation(const StoreObservation& o, void*) {
    tallow::debug(kStoreObserverChannel,
                  "guest_pc=0x{:08X} phase={} cycle={} a0=0x{:08X} t0=0x{:08X} t1=0x{:08X} sp=0x{:08X} "
                  "ra=0x{:08X}",
                  o.pc, o.after ? "after" : "before", o.cycle, o.gpr[kA0], o.gpr[kT0], o.gpr[kT1], o.gpr[kSp],
                  o.gpr[kRa]);
}

} // namespace

namespace executor_callbacks {

void storeObserved(const recomp_registers* registers, std::uint32_t pc, recomp_store_observer_phase phase,
                   std::uint32_t cycle, void* user) {
    auto& impl = *static_cast<RecompExecutor::Impl*>(user);
    // Declared outside the try block, so its destructor runs on every way out: the normal end, the
    // early return for an unmatched PC, and after the catch. Cached executor state is thus renewed
    // even when the user callback threw.
    struct Refresh {
        RecompExecutor::Impl& impl;
        ~Refresh() {
            impl.forgetRepeatableEntries();
            impl.refreshInlineGatesAfterCallback();
        }
    } const refresh{impl};
    try {
        StoreObserverReport& report = impl.observerReport;
        StoreObserverRecord* record = nullptr;
        // Both limits are needed because count holds the number of PCs asked for, while records
        // has a fixed size. If a PC were listed twice, the last matching record would take the
        // hit.
        for (std::uint64_t i = 0; i < report.count && i < kMaxObservedStoreTargets; ++i)
            if (report.records[i].pc == pc) record = &report.records[i];
        if (record == nullptr) {
            ++report.unmatched;
            return;
        }
        StoreObservation o;
        o.pc = pc;
        o.after = phase == RECOMP_STORE_OBSERVER_AFTER;
        o.cycle = cycle;
        const std::uint8_t* host = impl.core.host_ptr(GuestSpan{pc, 4});
        if (host != nullptr) std::memcpy(&o.instruction, host, 4);
        // MIPS store layout: base register in bits 25 to 21, value register in bits 20 to 16,
        // signed displacement in the low 16 bits. Example: 0xAFA4FFFC gives base 29, value
        // register 4 and displacement -4; with register 29 at 0x801FFF00 the address is
        // 0x801FFEFC.
        o.baseRegister = (o.instruction >> 21) & 31;
        o.valueRegister = (o.instruction >> 16) & 31;
        o.displacement = static_cast<std::int16_t>(o.instruction & 0xFFFF);
        o.address = registers->gpr[o.baseRegister] + static_cast<std::uint32_t>(o.displacement);
        // The whole 32-bit register, also for a byte or halfword store, which writes only its low
        // bits.
        o.value = registers->gpr[o.valueRegister];
        o.valid = true;
        o.gpr = registers->gpr;
        o.cp0 = registers->cp0;
        o.cp2d = registers->cp2d;
        o.cp2c = registers->cp2c;

        // Only the before phase records a write, so a store reported in both phases counts once.
        if (!o.after) {
            ++record->beforeCount;
            const StoreObserverWrite write{o.address,       o.value,        o.baseRegister,
                                           o.valueRegister, o.displacement, true};
            // last is still the preceding write here, so it must be compared before it is replaced
            // below. Addresses A, A, B, A give two changes: the first write sets the start, and
            // only a difference from the write just before counts.
            if (!record->last.valid)
                record->first = write;
            else if (write.address != record->last.address)
                ++record->addressChanges;
            record->previous = record->last;
            record->last = write;
        } else {
            ++record->afterCount;
        }
        // Counts matched callbacks of both phases, so it can exceed the sum of the before counts.
        ++report.observations;
        if (impl.observerCallback != nullptr) impl.observerCallback(o, impl.observerUser);
    } catch (...) {
        // The caller is recompiled code, and no exception may unwind through its frames.
        impl.containException();
    }
}

} // namespace executor_callbacks

// Answers 0 when armed or disarmed, 1 for invalid arguments, 2 when the recompiler is busy, 3 when
// the executor cannot be initialized and 4 for any other error. An empty list disarms and must
// come without callback and user. The report and callback change only after the recompiler has
// accepted, so a failed call leaves the earlier ones in place.
std::uint8_t RecompExecutor::configureStoreObserver(std::span<const std::uint32_t> pcs,
                                                    StoreObserverCallback callback, void* user) {
    Impl& impl = *impl_;
    if (pcs.empty() && (callback != nullptr || user != nullptr)) return 1;
    if (!impl.ensureInitialized()) return 3;
    const recomp_store_observer_cb observer =
        !pcs.empty() && callback != nullptr ? executor_callbacks::storeObserved : nullptr;
    const int answer = recomp_set_store_observer(impl.state, pcs.empty() ? nullptr : pcs.data(),
                                                 static_cast<std::uint32_t>(pcs.size()), observer,
                                                 observer != nullptr ? &impl : nullptr);
    if (answer == -RECOMP_EINVAL) return 1;
    if (answer == -RECOMP_EBUSY) return 2;
    if (answer != 0) return 4;
    if (pcs.empty()) {
        // Count and records stay, so the results can still be printed after disarming.
        impl.observerReport.armed = false;
        impl.observerCallback = nullptr;
        impl.observerUser = nullptr;
        return 0;
    }
    // Arming starts from an empty report; counts from an earlier list are lost unless read out
    // before.
    impl.observerReport = StoreObserverReport{};
    impl.observerReport.count = pcs.size();
    for (std::size_t i = 0; i < pcs.size() && i < kMaxObservedStoreTargets; ++i)
        impl.observerReport.records[i].pc = pcs[i];
    impl.observerReport.armed = true;
    impl.observerCallback = callback;
    impl.observerUser = user;
    return 0;
}

StoreObserverReport RecompExecutor::storeObserverReport() const {
    return impl_->observerReport;
}

void configureStoreObserver(Core& core) {
    RecompExecutor& executor = core.recompExecutor();
    const auto disarm = [&executor] { executor.configureStoreObserver({}, nullptr, nullptr); };
    const std::optional<std::vector<std::uint32_t>> pcs = psx::config::store_observe_pcs();
    // No value means the setting could not be parsed, which is an error; an empty list is a plain
    // request to watch nothing.
    if (!pcs) {
        tallow::error(kStoreObserverChannel, "refusing ZENTRIX_STORE_OBSERVE: not a list of hex store PCs");
        disarm();
        return;
    }
    if (pcs->empty()) {
        disarm();
        return;
    }
    if (pcs->size() > kMaxObservedStoreTargets) {
        tallow::error(kStoreObserverChannel, "refusing ZENTRIX_STORE_OBSERVE: more than {} store PCs",
                      kMaxObservedStoreTargets);
        disarm();
        return;
    }
    const std::uint8_t status = executor.configureStoreObserver(*pcs, logObservation, nullptr);
    if (status != 0) {
        tallow::error(kStoreObserverChannel, "could not arm the store observer (status {})", status);
        // A refused arming leaves the executor's earlier callback and report state as it was, so
        // that is switched off explicitly.
        disarm();
        return;
    }
    tallow::info(kStoreObserverChannel, "watching {} store-instruction PC(s)", pcs->size());
    for (std::size_t i = 0; i < pcs->size(); ++i)
        tallow::info(kStoreObserverChannel, "  [{}] store PC 0x{:08X}", i, (*pcs)[i]);
}

void reportStoreObserver(const StoreObserverReport& report) {
    // Silent only if nothing was ever armed: a disarmed report still has its count.
    if (!report.armed && report.count == 0) return;
    tallow::info(kStoreObserverChannel,
                 "report: armed={} store_pcs={} jit_instructions={} fallback_instructions={} observations={}",
                 report.armed ? "yes" : "no", report.count, report.jitInstructions,
                 report.fallbackInstructions, report.observations);
    for (std::uint64_t i = 0; i < report.count && i < kMaxObservedStoreTargets; ++i) {
        const StoreObserverRecord& r = report.records[i];
        if (r.beforeCount + r.afterCount == 0) {
            tallow::info(kStoreObserverChannel, "  [{}] store PC 0x{:08X} never executed in {} JIT instruction(s)", i,
                         r.pc, report.jitInstructions);
            continue;
        }
        tallow::info(kStoreObserverChannel, "  [{}] store PC 0x{:08X} executed {} time(s)", i, r.pc, r.beforeCount);
        if (r.last.valid) {
            const std::string changes =
                r.addressChanges != 0 ? tallow::format("; {} further address change(s)", r.addressChanges)
                                      : std::string();
            tallow::info(
                kStoreObserverChannel,
                "      last write: address=0x{:08X} value=0x{:08X} (base $r{}, disp {:+d}, from $r{}){}",
                r.last.address, r.last.value, r.last.baseRegister, r.last.displacement, r.last.valueRegister,
                changes);
        }
        // Compares only the two ends. A store that went A, B, A shows two address changes above
        // but no first-write line.
        if (r.first.valid && r.first.address != r.last.address)
            tallow::info(kStoreObserverChannel, "      first write: address=0x{:08X} value=0x{:08X} (the store moved)",
                         r.first.address, r.first.value);
    }
}

} // namespace psx::cpu
