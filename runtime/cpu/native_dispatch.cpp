/*
 * Decides whether a guest address is served by host code or by recompiled guest code, and runs it.
 * resolveHostDispatch() makes the choice, dispatchGuest() acts on it, and
 * dispatchGuestHostService() carries out the host side, reaching overrides through
 * NativeDispatcher::invoke(). An override can run the guest code it replaces through
 * callOriginal(), which suppresses its key for that run. Scope objects hold the shared state on
 * the core (pc, active host entry, writer latch, attribution stack) and put it back on exceptions
 * too, so their declaration order matters.
 */
#include "cpu/native_dispatch.h"

#include "cpu/override_differential.h"
#include "cpu/recomp_executor.h"
#include "psx/core/core.h"
#include "psx/game/game.h"
#include "tallow/log.h"

#include <cstdlib>
#include <utility>

namespace psx::cpu {

namespace {

constexpr std::string_view kNativeDispatchChannel = "native-dispatch";

// Restores the writer latch depth and pops the dispatched-entry stack when a dispatched run ends, also when
// it ends by an exception.
class DispatchFrame {
public:
    // The latch depth is read before the push, so restoring it drops this frame's call together
    // with whatever nested calls left above it.
    DispatchFrame(Core& core, bool pushEntry, std::uint32_t entry, GuestWriterLatch::Call call)
        : core_(core), pushedEntry_(pushEntry), latchDepth_(core.guestWriterLatch.depth()) {
        if (pushedEntry_) core_.guestCallAttribution.push(entry);
        core_.guestWriterLatch.push(call);
    }
    ~DispatchFrame() {
        core_.guestWriterLatch.setDepth(latchDepth_);
        if (pushedEntry_) core_.guestCallAttribution.pop();
    }
    DispatchFrame(const DispatchFrame&) = delete;
    DispatchFrame& operator=(const DispatchFrame&) = delete;

private:
    Core& core_;
    bool pushedEntry_;
    std::uint64_t latchDepth_;
};

// Holds a key on the dispatcher's suppression stack for one run. The destructor pops the last key,
// whichever it is, so these scopes must nest strictly.
class Suppression {
public:
    Suppression(NativeDispatcher& dispatcher, NativeKey key) : dispatcher_(dispatcher) {
        dispatcher_.pushSuppression(key);
    }
    ~Suppression() { dispatcher_.popSuppression(); }
    Suppression(const Suppression&) = delete;
    Suppression& operator=(const Suppression&) = delete;

private:
    NativeDispatcher& dispatcher_;
};

// Every runner restores pc afterwards when it was called while a host service was running.
class PcRestore {
public:
    // Whether to restore is settled at construction, because activeHostEntry can change during the
    // run. With no host service active, pc stays where the run left it.
    explicit PcRestore(Core& core) : core_(core), pc_(core.regs.pc), restore_(core.activeHostEntry != 0) {}
    ~PcRestore() {
        if (restore_) core_.regs.pc = pc_;
    }
    PcRestore(const PcRestore&) = delete;
    PcRestore& operator=(const PcRestore&) = delete;

private:
    Core& core_;
    std::uint32_t pc_;
    bool restore_;
};

ExecutionResult fault(std::uint32_t pc, std::string detail) {
    return ExecutionResult{ExecutionExitReason::fault, pc, 0, std::move(detail)};
}

// Acts as if the called function had returned at once: pc takes the value of ra and no other
// register changes.
ExecutionResult returnToRa(Core& core) {
    core.regs.pc = core.regs.r[kRa];
    return ExecutionResult{ExecutionExitReason::guestReturn, core.regs.pc, 0, {}};
}

// Drops recompiled code over the single instruction word at the entry, so that code built before
// an override came or went is not reused there. The mask strips the segment bits: 0x80012340 gives
// [0x00012340, 0x00012344).
void invalidateEntryWord(Core& core, std::uint32_t address) {
    const std::uint32_t physical = address & 0x1FFFFFFFu;
    core.recompExecutor().invalidate({physical, physical + 4}, ExecutableWriteSource::native);
}

} // namespace

// --- Registry ---------------------------------------------------------------------------------------------

std::size_t NativeDispatcher::NativeKeyHash::operator()(const NativeKey& key) const noexcept {
    const std::uint64_t w0 = key.image.image;
    const std::uint64_t w1 = key.image.generation;
    // The catalog advances image and generation together, so the two numbers are equal in its
    // identities and a plain XOR would cancel them. Shifting the generation by one prevents that:
    // image 5 and generation 5 contribute 5 ^ 10 = 15 instead of 0.
    const std::uint64_t h = w0 ^ (w0 >> 32) ^ (std::uint64_t{key.address} << 2) ^ ((w1 ^ (w1 >> 32)) << 1);
    return static_cast<std::size_t>(h);
}

NativeDispatcher::NativeDispatcher(Core& core)
    : core_(core), epoch_(core.dispatchEpoch), cache_(std::make_unique<CacheEntry[]>(kCacheEntries)) {
    entries_.max_load_factor(1.0f);
}

// Deleting the OverrideDifferential needs its complete type, which this file includes.
NativeDispatcher::~NativeDispatcher() = default;

void NativeDispatcher::attachDifferential(std::unique_ptr<OverrideDifferential> differential) {
    differential_ = std::move(differential);
}

bool NativeDispatcher::install(NativeRegistration registration) {
    // Copied first, since registration.name is moved from further down while the key is still
    // needed.
    const NativeKey key = registration.key;
    // The catalog numbers images and generations from 1, so a zero in either means that the key
    // was not obtained from it.
    if (key.image.image == 0 || key.image.generation == 0 || registration.function == nullptr ||
        registration.name.empty()) {
        tallow::error(kNativeDispatchChannel, "refused incomplete native override registration");
        return false;
    }
    const auto existing = entries_.find(key);
    if (existing != entries_.end()) {
        tallow::error(
            kNativeDispatchChannel, "refused duplicate override '{}' at image {}:{} address 0x{:08X}; owned by '{}'",
            registration.name, key.image.image, key.image.generation, key.address, existing->second.name);
        return false;
    }
    // The entry holds a view into names_, which owns the text. remove() leaves the name there, so
    // the view in the copy that invoke() takes stays valid even when an override removes itself
    // while running.
    const std::string_view name = *names_.insert(std::move(registration.name)).first;
    entries_.emplace(key, Entry{name, registration.function, registration.returnKind});
    // Two caches have to go: the new epoch outdates stored address classes, and the invalidation
    // discards recompiled code at the entry.
    epoch_.bump();
    invalidateEntryWord(core_, key.address);
    return true;
}

bool NativeDispatcher::remove(NativeKey key) {
    if (entries_.erase(key) == 0) return false;
    epoch_.bump();
    invalidateEntryWord(core_, key.address);
    return true;
}

bool NativeDispatcher::suppressed(NativeKey key) const {
    for (const NativeKey& k : suppressions_)
        if (k == key) return true;
    return false;
}

const NativeDispatcher::Entry* NativeDispatcher::find(NativeKey key) const {
    const auto it = entries_.find(key);
    return it != entries_.end() ? &it->second : nullptr;
}

// Suppressing a key does not bump the epoch, so the class cached for its address must be dropped
// by hand. Otherwise the address would still be classified as a host service while the original is
// meant to run.
void NativeDispatcher::pushSuppression(NativeKey key) {
    suppressions_.push_back(key);
    forgetCached(key.address);
}

void NativeDispatcher::popSuppression() {
    if (suppressions_.empty()) return;
    // The address is read from the last element, so this must come before pop_back().
    forgetCached(suppressions_.back().address);
    suppressions_.pop_back();
}

// Addresses of both lists are forgotten. Going from {A, B} to {B, C}, A has to be intercepted
// again and C no longer, and either may have a cached class that says otherwise.
void NativeDispatcher::replaceSuppressions(const std::vector<NativeKey>& suppressions) {
    if (suppressions == suppressions_) return;
    for (const NativeKey& key : suppressions_)
        forgetCached(key.address);
    for (const NativeKey& key : suppressions)
        forgetCached(key.address);
    suppressions_ = suppressions;
}

std::optional<ExecutionResult> NativeDispatcher::invoke(NativeKey key) {
    // The lookup below is dereferenced without a check, so intercepts() must hold only for keys
    // present in entries_.
    if (!intercepts(key)) return std::nullopt;
    // Copied out: the override may install or remove overrides, which can move or erase its entry.
    const Entry entry = entries_.find(key)->second;
    // An attached differential gets the call first. If it answers with a result, that stands for
    // the whole call; an empty answer lets the override run in the normal way.
    if (differential_ != nullptr) {
        std::optional<ExecutionResult> checked =
            differential_->intercept(key, entry.name, entry.function, entry.returnKind);
        if (checked) return checked;
    }
    // The scope records ra before the override runs, so the call returns to its caller even if the
    // override changes that register.
    NativeExecutionScope scope(core_, key.address);
    entry.function(&core_);
    return completeHostLeaf(core_, scope);
}

AddressClass NativeDispatcher::classifyUncached(std::uint32_t pc) {
    const AddressClass cls = resolveHostDispatch(core_, pc).kind;
    // The cache is direct-mapped by instruction word, and the mask works as a modulo only while
    // kCacheEntries is a power of two. Addresses that share a slot overwrite each other, which is
    // why the full pc is stored along with the epoch.
    CacheEntry& entry = cache_[(pc >> 2) & (kCacheEntries - 1)];
    entry.epoch = epoch_.value();
    entry.pc = pc;
    // The class and the pad-entry flag share one 16-bit field, so kPadEntryBit must not overlap a
    // class value.
    entry.cls = static_cast<std::uint16_t>(static_cast<std::uint16_t>(cls) |
                                           (Hle::isPadWorkAreaEntry(pc) ? kPadEntryBit : 0));
    return cls;
}

// --- Host services ----------------------------------------------------------------------------------------

NativeExecutionScope::NativeExecutionScope(Core& core, std::uint32_t entry)
    : core_(core), savedPc_(core.regs.pc), savedActiveHostEntry_(core.activeHostEntry),
      ra_(core.regs.r[kRa]) {
    // Host code sees its own entry address in pc and in activeHostEntry; the nonzero entry is also
    // what tells nested scopes and PcRestore that a host service is running.
    core_.activeHostEntry = entry;
    core_.regs.pc = entry;
}

// Runs after completeHostLeaf() has set pc. For an outermost service that pc must survive, as it
// is where the guest continues; for a nested one the outer service gets its own pc back.
NativeExecutionScope::~NativeExecutionScope() {
    core_.activeHostEntry = savedActiveHostEntry_;
    if (savedActiveHostEntry_ != 0) core_.regs.pc = savedPc_;
}

// Ends a host service in one of two ways: with the exit requested while it ran, or with an
// ordinary return to the ra recorded at entry.
ExecutionResult completeHostLeaf(Core& core, const NativeExecutionScope& scope) {
    // Looked at before consume(), which takes the request. A request with pc 0 names no place to
    // continue, so pc is set to the return address below.
    const ExecutionResult* pending = core.executionControl().pending();
    const bool requestedWithoutPc = pending != nullptr && pending->pc == 0;
    if (std::optional<ExecutionResult> request = core.executionControl().consume(scope.returnAddress(), 0)) {
        if (requestedWithoutPc) core.regs.pc = scope.returnAddress();
        return std::move(*request);
    }
    core.regs.pc = scope.returnAddress();
    return ExecutionResult{ExecutionExitReason::guestReturn, core.regs.pc, 0, {}};
}

// The order of the checks is the precedence: an installed override wins over a platform service,
// that over the BIOS tables, and those over a pad work area entry. Ownership by an image matters
// only after these have passed.
HostDispatch resolveHostDispatch(Core& core, std::uint32_t pc) {
    HostDispatch dispatch;
    const std::uint32_t physical = pc & 0x1FFFFFFFu;
    const std::optional<ImageIdentity> image = core.imageCatalog().resolve(pc);
    // Physical address 0 is kept out of override lookup, and the key uses pc as given, with its
    // segment bits.
    if (physical != 0 && image && core.nativeDispatcher().intercepts(NativeKey{*image, pc})) {
        dispatch.kind = AddressClass::hostService;
        dispatch.key = NativeKey{*image, pc};
        return dispatch;
    }
    if (core.game != nullptr) {
        if (PlatformHle::Service service = core.game->platformHle.lookup(pc)) {
            dispatch.kind = AddressClass::hostService;
            dispatch.service = service;
            return dispatch;
        }
        if (physical == 0xA0 || physical == 0xB0 || physical == 0xC0) {
            dispatch.kind = AddressClass::hostService;
            // Physical 0xB0 gives 'A' + (0xB0 - 0xA0) / 0x10, which is 'B'; 0xA0 and 0xC0 give 'A'
            // and 'C'.
            dispatch.biosTable = static_cast<char>('A' + (physical - 0xA0) / 0x10);
            return dispatch;
        }
        if (const std::optional<Hle::PadWorkAreaAction> action = core.game->hle.padWorkAreaAction(pc)) {
            dispatch.kind = AddressClass::hostService;
            dispatch.padAction = static_cast<std::uint8_t>(*action);
            dispatch.padEntry = true;
            return dispatch;
        }
    }
    // Address 0 counts as a host service with no service, table or key set, so
    // dispatchGuestHostService() merely returns to ra.
    if (physical == 0) {
        dispatch.kind = AddressClass::hostService;
        return dispatch;
    }
    dispatch.kind = image ? AddressClass::guestCode : AddressClass::unowned;
    return dispatch;
}

// Carries out the service resolved for the target. The caller must not pass plain guest code: that
// gives a fault, as does an address no image owns.
ExecutionResult dispatchGuestHostService(Core& core, std::uint32_t target) {
    const HostDispatch dispatch = resolveHostDispatch(core, target);
    if (dispatch.kind == AddressClass::unowned) {
        tallow::error(
            kNativeDispatchChannel,
            "guest address 0x{:08X} resolves to zero or multiple active code images; image identity "
            "lookup: {}",
            target, core.imageCatalog().resolve(target) ? "CLAIMED by an active image" : "claimed by none");
        return fault(target, "ambiguous code-image identity");
    }
    if (dispatch.kind == AddressClass::guestCode) return fault(target, "guest address has no host service");

    // A default key has image 0, so a nonzero image shows that an override was resolved.
    const bool isOverride = dispatch.key.image.image != 0;
    // BIOS calls pass their function number in t1. It is read before the service runs and can
    // alter the register.
    const std::uint32_t biosNumber = core.regs.r[kT1] & 0xFF;
    if (SideEffectJournal* journal = core.sideEffectJournal) {
        SideEffectKind kind = SideEffectKind::platformService;
        std::uint32_t number = 0;
        HostState state = HostState::keeps;
        if (isOverride) {
            kind = SideEffectKind::nestedOverride;
        } else if (dispatch.biosTable != 0) {
            kind = SideEffectKind::biosCall;
            number = biosNumber;
            state = core.game->hle.biosCallKeepsHostState(dispatch.biosTable, number);
        } else if (dispatch.padEntry) {
            kind = SideEffectKind::padWorkArea;
            state = HostState::changes;
        }
        // A journal that does not admit the service causes it to be skipped: the guest sees a call
        // that returned at once, with no result written.
        if (!journal->admitHostService(kind, target, number, state)) return returnToRa(core);
    }

    if (dispatch.service != nullptr) {
        NativeExecutionScope scope(core, target);
        dispatch.service(&core);
        return completeHostLeaf(core, scope);
    }
    if (dispatch.padEntry) {
        NativeExecutionScope scope(core, target);
        core.game->hle.applyPadWorkAreaAction(static_cast<Hle::PadWorkAreaAction>(dispatch.padAction));
        return completeHostLeaf(core, scope);
    }
    if (dispatch.biosTable != 0) {
        NativeExecutionScope scope(core, target);
        // A false answer means the function number is not implemented. The fault then names the
        // table's address, and the scope puts activeHostEntry back on the way out.
        if (core.game->hle.dispatchBios(dispatch.biosTable, biosNumber)) return completeHostLeaf(core, scope);
        tallow::error(kNativeDispatchChannel, "unimplemented BIOS {}0:0x{:02X}", dispatch.biosTable, biosNumber);
        return fault(target, "unimplemented BIOS service");
    }
    if (isOverride) {
        // Attributes whatever the override does to its guest address. The push needs a matching
        // pop on both paths, hence the catch that rethrows.
        core.guestCallAttribution.push(target);
        std::optional<ExecutionResult> result;
        try {
            result = core.nativeDispatcher().invoke(dispatch.key);
        } catch (...) {
            core.guestCallAttribution.pop();
            throw;
        }
        core.guestCallAttribution.pop();
        // invoke() resolves nothing itself; it answers empty if the key is no longer intercepted.
        if (!result) return fault(target, "native override disappeared during dispatch");
        return std::move(*result);
    }
    // Only address 0 gets this far, since the other kinds of host service have returned above.
    return returnToRa(core);
}

// --- Installation -----------------------------------------------------------------------------------------

std::optional<NativeKey> tryInstallNativeOverride(Core& core, std::uint32_t address, std::string_view name,
                                                  NativeFunction function, NativeReturn returnKind) {
    if (function == nullptr) {
        tallow::error(kNativeDispatchChannel, "cannot install '{}' at 0x{:08X}: it has no native implementation", name,
                      address);
        return std::nullopt;
    }
    const std::optional<ImageIdentity> image = core.imageCatalog().resolve(address);
    if (!image) {
        tallow::error(kNativeDispatchChannel,
                      "cannot install '{}' at 0x{:08X}: no active image owns that address, so it cannot be "
                      "attributed to whichever module happens to be resident",
                      name, address);
        return std::nullopt;
    }
    // The override belongs to the image resident now. Another image loaded later at the same
    // address has a different identity and does not trigger it.
    const NativeKey key{*image, address};
    if (!core.nativeDispatcher().install(NativeRegistration{key, std::string(name), function, returnKind}))
        return std::nullopt;
    return key;
}

NativeKey installNativeOverride(Core& core, std::uint32_t address, std::string_view name,
                                NativeFunction function, NativeReturn returnKind) {
    const std::optional<NativeKey> key = tryInstallNativeOverride(core, address, name, function, returnKind);
    // For overrides the program cannot run without; tryInstallNativeOverride() has already logged
    // the reason.
    if (!key) std::abort();
    return *key;
}

bool removeNativeOverride(Core& core, std::uint32_t address) {
    // Looks up the image that owns the address at present. An override of an image that has since
    // been replaced there cannot be reached this way, only through NativeDispatcher::remove() with
    // its key.
    const std::optional<ImageIdentity> image = core.imageCatalog().resolve(address);
    if (!image) {
        tallow::error(
            kNativeDispatchChannel,
            "cannot remove the override at 0x{:08X}: no active image owns that address, so there is no "
            "key to remove",
            address);
        return false;
    }
    if (!core.nativeDispatcher().remove(NativeKey{*image, address})) {
        tallow::error(kNativeDispatchChannel,
                      "cannot remove the override at 0x{:08X}: image {}:{} has no native owner there",
                      address, image->image, image->generation);
        return false;
    }
    return true;
}

// --- Running guest code for host code ---------------------------------------------------------------------

ExecutionResult invokeNativeFunction(Core& core, std::uint32_t pc, NativeFunction function) {
    // Runs the function directly as a host service at pc, without consulting the registry, the
    // differential or the journal.
    NativeExecutionScope scope(core, pc);
    function(&core);
    return completeHostLeaf(core, scope);
}

ExecutionResult dispatchGuest(Core& core, std::uint32_t entry, ExecutionBudget budget,
                              std::string_view caller) {
    // Declared first so that it is destroyed last, after the frame below has been unwound.
    PcRestore restore(core);
    if (core.nativeDispatcher().classify(entry) != AddressClass::guestCode) {
        if (!core.imageCatalog().resolve(entry))
            tallow::error(
                kNativeDispatchChannel,
                "dispatchGuest was handed 0x{:08X}, which is in no loaded code image, via the entry "
                "classify path (not a host-dispatch boundary); caller: {}",
                entry, caller);
        // Host services run to completion here, so the budget does not apply to them.
        return dispatchGuestHostService(core, entry);
    }
    // The run counts as finished when the guest gets back to this address, so ra must be set up
    // before the call.
    const std::uint32_t ra = core.regs.r[kRa];
    core.guestDispatchRing.record(entry, core.regs.r[kSp]);
    DispatchFrame frame(core, true, entry, {entry, ra});
    return core.recompExecutor().executeFunction(entry, ra, budget);
}

ExecutionResult dispatchGuestUntilExit(Core& core, std::uint32_t pc, ExecutionBudget budget) {
    PcRestore restore(core);
    // No return address is expected here, so the latch records 0 for it.
    DispatchFrame frame(core, true, pc, {pc, 0});
    return core.recompExecutor().executeUntilExit(pc, budget);
}

void dispatchGuestToReturn(Core& core, std::uint32_t entry, ExecutionBudget budget, std::string_view what) {
    // For callers that cannot handle any outcome but a return; `what` goes to requireGuestReturn()
    // to name the call.
    if (!requireGuestReturn(dispatchGuest(core, entry, budget, what), what)) std::abort();
}

bool dispatchGuestOrPropagate(Core& core, std::uint32_t entry, std::string_view caller) {
    return completeOrPropagate(core, dispatchGuest(core, entry, ExecutionBudget::currentTurn(core), caller));
}

ExecutionResult callOriginal(Core& core, NativeKey key, ExecutionBudget budget) {
    PcRestore restore(core);
    const std::uint32_t ra = core.regs.r[kRa];
    // The entry is not pushed for attribution: when an override calls its original,
    // dispatchGuestHostService() has already pushed that address.
    DispatchFrame frame(core, false, key.address, {key.address, ra});
    // Lasts for the whole run, so if the original calls itself recursively, those calls also reach
    // guest code and not the override.
    Suppression suppression(core.nativeDispatcher(), key);
    return core.recompExecutor().executeFunction(key.address, ra, budget);
}

ExecutionResult callOriginal(Core& core, std::uint32_t address, ExecutionBudget budget) {
    const std::optional<ImageIdentity> image = core.imageCatalog().resolve(address);
    // Without an owning image there is no key to suppress, so the original is not started.
    if (!image) return fault(address, "ambiguous code-image identity");
    return callOriginal(core, NativeKey{*image, address}, budget);
}

void callOriginalToReturn(Core& core, NativeKey key, ExecutionBudget budget, std::string_view what) {
    if (!requireGuestReturn(callOriginal(core, key, budget), what)) std::abort();
}

void callOriginalToReturn(Core& core, std::uint32_t address, ExecutionBudget budget, std::string_view what) {
    if (!requireGuestReturn(callOriginal(core, address, budget), what)) std::abort();
}

bool callOriginalOrPropagate(Core& core, std::uint32_t address) {
    return completeOrPropagate(core, callOriginal(core, address, ExecutionBudget::currentTurn(core)));
}

// Continues the original in mid-function. Execution starts at pc, say 0x80010040, while
// attribution and suppression use the function's entry, say 0x80010000. The return address is
// passed in because ra may hold another value by then.
ExecutionResult resumeOriginal(Core& core, NativeKey key, std::uint32_t pc, std::uint32_t returnAddress,
                               ExecutionBudget budget) {
    PcRestore restore(core);
    DispatchFrame frame(core, true, key.address, {key.address, returnAddress});
    Suppression suppression(core.nativeDispatcher(), key);
    return core.recompExecutor().executeFunction(pc, returnAddress, budget);
}

// Like resumeOriginal(), but with no suppression, so an override at the entry of the call site
// stays in force.
ExecutionResult resumeGuestToReturn(Core& core, GuestCallSite site, std::uint32_t pc,
                                    ExecutionBudget budget) {
    PcRestore restore(core);
    DispatchFrame frame(core, true, site.entry, {site.entry, site.returnAddress});
    return core.recompExecutor().executeFunction(pc, site.returnAddress, budget);
}

// Lets host code take a pending interrupt in the middle of its work. Just pc and activeHostEntry
// are put back afterwards, also on an exception; other state keeps what irqPoll() leaves in it.
void takePendingInterrupts(Core& core) {
    if (core.game == nullptr || (core.pendingWorkWord() & kPendingInterrupt) == 0) return;
    struct Restore {
        Core& core;
        std::uint32_t pc;
        std::uint32_t activeHostEntry;
        ~Restore() {
            core.regs.pc = pc;
            core.activeHostEntry = activeHostEntry;
        }
    } restore{core, core.regs.pc, core.activeHostEntry};
    // Cleared so that guest code run by the poll is not treated as nested in the current host
    // service.
    core.activeHostEntry = 0;
    core.game->hle.irqPoll(&core);
}

} // namespace psx::cpu
