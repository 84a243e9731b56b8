#pragma once
// Native overrides and host dispatch. A native override replaces one guest function with a host function
// that does the same job on the machine directly; it is keyed by the code image that owns the function and
// the function's address, so the same address in another overlay is other code. Every guest address is
// classified: a host service (an override, a stock platform service, a BIOS call vector, a pad-work-area
// entry, or the null address), plain guest code of an active image, or an address no image owns.
//
// A host service runs as a guest leaf function would: the machine's pc is at its entry and its active
// host entry holds that address while it runs, and when it returns execution continues at the ra it was
// entered with. The operations at the end run guest code on behalf of host code: dispatching a guest
// function, and calling or resuming the original guest body of an overridden function with its override
// switched off.
//
// Main thread only, or a guest thread's coroutine while it holds the turn (the two never run at once).
#include "cpu/execution.h"
#include "cpu/image_identity.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class Core;

namespace psx::cpu {

using NativeFunction = void (*)(Core*);

struct NativeKey {
    ImageIdentity image;
    std::uint32_t address = 0;
    friend bool operator==(const NativeKey&, const NativeKey&) = default;
};

// How an override returns: results in v0 and v1, or nothing. Only the override differential reads it.
enum class NativeReturn : std::uint8_t { Values = 0, Void = 1 };

struct NativeRegistration {
    NativeKey key;
    std::string name;
    NativeFunction function = nullptr;
    NativeReturn returnKind = NativeReturn::Values;
};

// The developer tools' check of an override against its guest body (cpu/override_differential.h).
class OverrideDifferential;

// Classification of a guest address.
enum class AddressClass : std::uint8_t {
    guestCode = 0,   // owned by an active code image
    hostService = 1, // an override, platform service, BIOS vector, pad-work-area entry or the null address
    unowned = 2,     // no active code image owns it
};

// What resolving a pc found.
struct HostDispatch {
    AddressClass kind = AddressClass::guestCode;
    NativeKey key;                    // the override's key; zero when not an override
    void (*service)(Core*) = nullptr; // a stock platform service
    std::uint8_t padAction = 0;       // with padEntry: the pad-work-area action
    bool padEntry = false;
    char biosTable = 0; // 'A', 'B' or 'C' for a BIOS call vector
};

class NativeDispatcher {
public:
    struct NativeKeyHash {
        std::size_t operator()(const NativeKey& key) const noexcept;
    };
    // Trivially destructible: invoke copies the entry onto its frame, and a coroutine cancelled inside the
    // override abandons that frame without running destructors. The name lives in the dispatcher.
    struct Entry {
        std::string_view name;
        NativeFunction function = nullptr;
        NativeReturn returnKind = NativeReturn::Values;
    };

    // Classification cache: 16384 entries indexed by the word address; an entry counts for its pc while its
    // epoch is the machine's dispatch epoch and its pad-work-area bit (bit 8 of `cls`) is clear.
    struct CacheEntry {
        std::uint64_t epoch = 0;
        std::uint32_t pc = 0;
        std::uint16_t cls = 0;
    };
    static constexpr std::uint32_t kCacheEntries = 16384;
    static constexpr std::uint16_t kPadEntryBit = 0x100;

    explicit NativeDispatcher(Core& core);
    ~NativeDispatcher();
    NativeDispatcher(const NativeDispatcher&) = delete;
    NativeDispatcher& operator=(const NativeDispatcher&) = delete;

    // Replaces (and destroys) the attached differential.
    void attachDifferential(std::unique_ptr<OverrideDifferential> differential);
    OverrideDifferential* differential() const { return differential_.get(); }

    // Refused, with an error line, for an incomplete registration or a key that has an entry already.
    bool install(NativeRegistration registration);
    bool remove(NativeKey key);
    bool isInstalled(NativeKey key) const { return entries_.find(key) != entries_.end(); }
    bool suppressed(NativeKey key) const;
    bool intercepts(NativeKey key) const { return isInstalled(key) && !suppressed(key); }
    const Entry* find(NativeKey key) const;
    std::size_t size() const { return entries_.size(); }

    // Switches a key's override off while its original guest body runs, and back on; both forget the
    // cached classification of the key's address.
    void pushSuppression(NativeKey key);
    void popSuppression();
    // The suppressions in force, innermost last. A coroutine that yields beneath a call of an original takes
    // them with it and puts them back when it goes on; a replacement forgets the cached classification of
    // every address either list names.
    const std::vector<NativeKey>& suppressions() const { return suppressions_; }
    void replaceSuppressions(const std::vector<NativeKey>& suppressions);

    // Runs the override in place of the guest function (a call the differential samples ends in the
    // original's result instead); empty when the key is not installed or suppressed.
    std::optional<ExecutionResult> invoke(NativeKey key);

    // The class of pc through the cache: one probe in the common case.
    AddressClass classify(std::uint32_t pc) {
        const CacheEntry& entry = cache_[(pc >> 2) & (kCacheEntries - 1)];
        if (entry.epoch == epoch_.value() && entry.pc == pc && (entry.cls & kPadEntryBit) == 0)
            return static_cast<AddressClass>(entry.cls & 0xFF);
        return classifyUncached(pc);
    }
    // Resolves pc and stores its cache entry.
    AddressClass classifyUncached(std::uint32_t pc);

private:
    void forgetCached(std::uint32_t pc) { cache_[(pc >> 2) & (kCacheEntries - 1)].epoch = 0; }

    Core& core_;
    DispatchEpoch& epoch_;
    std::unordered_map<NativeKey, Entry, NativeKeyHash> entries_;
    // Every name ever registered, once; nodes keep their addresses, so entries refer to them.
    std::unordered_set<std::string> names_;
    std::vector<NativeKey> suppressions_;
    std::unique_ptr<CacheEntry[]> cache_;
    std::unique_ptr<OverrideDifferential> differential_;
};

// The frame of one host service run in place of guest code: saves pc and the active host entry, records ra,
// and points both at the entry. Leaving restores the active host entry, and pc only when a host service was
// already running (a nested service keeps the outer pc; a top-level one leaves pc where its completion put
// it).
class NativeExecutionScope {
public:
    NativeExecutionScope(Core& core, std::uint32_t entry);
    ~NativeExecutionScope();
    NativeExecutionScope(const NativeExecutionScope&) = delete;
    NativeExecutionScope& operator=(const NativeExecutionScope&) = delete;

    std::uint32_t returnAddress() const { return ra_; }

private:
    Core& core_;
    std::uint32_t savedPc_;
    std::uint32_t savedActiveHostEntry_;
    std::uint32_t ra_;
};

// Completes a host service as a guest leaf: a pending exit request (the scope's ra as its pc when it
// named none) is the answer; otherwise a guest return to the scope's ra.
ExecutionResult completeHostLeaf(Core& core, const NativeExecutionScope& scope);

// What a pc resolves to, in order: an override of the image that owns it; with a Game, a stock platform
// service, a BIOS call vector (physical 0xA0, 0xB0, 0xC0) or a pad-work-area action; the null address;
// else guest code of an image, or an address no image owns.
HostDispatch resolveHostDispatch(Core& core, std::uint32_t pc);

// Installs an override at the address in the image that owns it; aborts when that is refused (the reason
// has been logged).
NativeKey installNativeOverride(Core& core, std::uint32_t address, std::string_view name,
                                NativeFunction function, NativeReturn returnKind = NativeReturn::Values);
std::optional<NativeKey> tryInstallNativeOverride(Core& core, std::uint32_t address, std::string_view name,
                                                  NativeFunction function,
                                                  NativeReturn returnKind = NativeReturn::Values);
bool removeNativeOverride(Core& core, std::uint32_t address);

// Runs a host function in a native scope for pc and completes it as a host leaf.
ExecutionResult invokeNativeFunction(Core& core, std::uint32_t pc, NativeFunction function);
// Runs the host service at target (as the executor does at host-dispatch boundaries).
ExecutionResult dispatchGuestHostService(Core& core, std::uint32_t target);

// Runs the function at entry until it returns to the current ra (a host service at entry runs inline).
ExecutionResult dispatchGuest(Core& core, std::uint32_t entry, ExecutionBudget budget,
                              std::string_view caller);
// Runs from pc with no return address.
ExecutionResult dispatchGuestUntilExit(Core& core, std::uint32_t pc, ExecutionBudget budget);
// dispatchGuest that aborts unless the call returned.
void dispatchGuestToReturn(Core& core, std::uint32_t entry, ExecutionBudget budget, std::string_view what);
// dispatchGuest with one host turn's budget; an unfinished result is handed up to the running guest.
bool dispatchGuestOrPropagate(Core& core, std::uint32_t entry, std::string_view caller);

// Runs the original guest body of an overridden function, its override suppressed, to the current ra.
ExecutionResult callOriginal(Core& core, NativeKey key, ExecutionBudget budget);
// The same with the key of the image that owns the address.
ExecutionResult callOriginal(Core& core, std::uint32_t address, ExecutionBudget budget);
void callOriginalToReturn(Core& core, NativeKey key, ExecutionBudget budget, std::string_view what);
void callOriginalToReturn(Core& core, std::uint32_t address, ExecutionBudget budget, std::string_view what);
bool callOriginalOrPropagate(Core& core, std::uint32_t address);

// Continues a suspended original body at pc until it returns to returnAddress.
ExecutionResult resumeOriginal(Core& core, NativeKey key, std::uint32_t pc, std::uint32_t returnAddress,
                               ExecutionBudget budget);

// A guest call: the function called and the address it returns to, packed with entry in the low half.
struct GuestCallSite {
    std::uint32_t entry = 0;
    std::uint32_t returnAddress = 0;
    std::uint64_t packed() const { return std::uint64_t{returnAddress} << 32 | entry; }
};

// Continues a suspended guest call at pc until it returns to the site's return address.
ExecutionResult resumeGuestToReturn(Core& core, GuestCallSite site, std::uint32_t pc, ExecutionBudget budget);

// With a Game and the interrupt-pending bit set: the interrupt poll with no host entry active, pc saved
// and restored around it.
void takePendingInterrupts(Core& core);

} // namespace psx::cpu
