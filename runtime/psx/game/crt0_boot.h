#pragma once
// The guest's start-up code (crt0), performed natively. The start-up code clears the .bss, derives the
// stack top from a memory-size word, sets the global pointer, works out the heap base and size, stores
// them in two variables and calls the C library's initialiser. It never runs as guest instructions:
// scanCrt0 recognises its effects by tracking registers over at most 96 words, planCrt0 turns the scan
// into a plan (or a refusal), and applyCrt0 writes the plan and calls the initialiser as a guest call.
// The scan and the plan depend only on the guest words they are given; the plan also logs.
//
// Main thread only, once per boot of a title, before any other guest code runs.
#include <cstdint>
#include <functional>
#include <span>
#include <string>

class Core;

namespace psx::game {

// What the scan found.
struct Crt0Scan {
    const char* stop = "scan limit"; // "scan limit", "jr", "break" or "jal (libcInit)"
    std::uint32_t instructions = 0;  // words examined, the stopping word included
    std::uint32_t zeros = 0;         // examined words that were 0
    std::uint32_t bssZeroLo = 0;
    std::uint32_t bssZeroHi = 0;
    std::uint32_t stackTopBase = 0;  // guest address of the memory-size word
    std::int32_t stackBias = 0;      // added to that word
    std::uint32_t stackTopBase2 = 0; // guest address of the stack-size word
    std::uint32_t heapBase = 0;      // raw, before masking
    std::uint32_t gp = 0;
    std::uint32_t libcInit = 0;
    std::uint32_t heapSizeStore = 0;
    std::uint32_t heapBaseStore = 0;
    struct Resolved {
        bool bssZeroLo = false;
        bool bssZeroHi = false;
        bool stackTopBase = false;
        bool stackBias = false;
        bool stackTopBase2 = false;
        bool heapBase = false;
        bool gp = false;
        bool libcInit = false;
        bool prologue = false;
    } resolved;
    bool heapSizeStorePresent = false;
    bool heapBaseStorePresent = false;
    bool a1Live = false;       // at the call, a1 holds the heap size
    bool initHeapThunk = false; // the call's target is the BIOS A0 thunk of InitHeap

    // The unresolved items in a fixed order, joined by ", "; empty when everything is resolved.
    std::string unresolved() const;
};

// What applyCrt0 does; meaningful only when ok.
struct Crt0Plan {
    bool ok = false;
    std::uint32_t bssBegin = 0; // [bssBegin, bssEnd)
    std::uint32_t bssEnd = 0;
    std::uint32_t stackTop = 0; // sp and fp
    std::uint32_t gp = 0;
    std::uint32_t a0 = 0;
    std::uint32_t a1 = 0; // the heap size
    std::uint32_t libcInit = 0;
    bool heapSizeStorePresent = false;
    std::uint32_t heapSizeStore = 0;
    bool heapBaseStorePresent = false;
    std::uint32_t heapBaseStore = 0;
    std::uint32_t heapBase = 0; // physical
};

using Crt0WordReader = std::function<std::uint32_t(std::uint32_t address)>;

Crt0Scan scanCrt0(const Crt0WordReader& read, std::uint32_t entry);
// `memoryWord` is the guest word at stackTopBase and `secondMemoryWord` the one at stackTopBase2, as the
// loaded executable left them. Logs the plan (info) or the refusal (error) on channel "crt0", each line
// opened by `label`.
Crt0Plan planCrt0(const Crt0Scan& scan, std::uint32_t memoryWord, std::uint32_t secondMemoryWord,
                  const char* label);

// Where applyCrt0 writes.
class Crt0Writer {
public:
    virtual void writeWord(std::uint32_t address, std::uint32_t value) = 0;
    virtual void setRegister(std::uint32_t index, std::uint32_t value) = 0;
    // Calls the initialiser as a guest call that must return.
    virtual void callInitialiser(std::uint32_t entry) = 0;

protected:
    ~Crt0Writer() = default;
};

// Writes the machine's guest memory (as mapped stores) and registers; the initialiser runs with the budget
// of the current execution turn, and the process aborts unless it returns.
class CoreWriter final : public Crt0Writer {
public:
    explicit CoreWriter(Core& core) : core_(core) {}
    void writeWord(std::uint32_t address, std::uint32_t value) override;
    void setRegister(std::uint32_t index, std::uint32_t value) override;
    void callInitialiser(std::uint32_t entry) override;

private:
    Core& core_;
};

// Whether Crt0Boot could perform the start-up code of the PS-X EXE `executable` (header and text): the scan
// and the plan over the executable as loading would leave it, entered at its header's entry, with every
// word outside its text reading as cleared RAM. Empty when it could; else why not, in words for the log.
// Logs only on channel "crt0", at info level: the plan, or why it was refused (a judgement, not an error).
std::string crt0ImageRefusal(std::span<const std::uint8_t> executable);

// Applies an ok plan: clears the .bss word by word, ascending; stores the heap size and the heap base
// (cached alias) where the start-up code would; sets gp, sp, fp, a0 and a1; calls the initialiser.
void applyCrt0(const Crt0Plan& plan, Crt0Writer& writer);

class Crt0Boot {
public:
    explicit Crt0Boot(std::uint32_t entry) : entry_(entry) {}

    // Scans, plans and applies, returning once the initialiser has returned; a plan that is refused logs
    // "boot aborted at crt0 ..." and ends the process with status 1 before anything is written.
    void run(Core& core) const;

    std::uint32_t entry() const { return entry_; }

private:
    std::uint32_t entry_;
};

} // namespace psx::game
