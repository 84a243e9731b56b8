/*
 * Prepares a PS-X EXE's start without running its crt0 instructions one by one. scanCrt0 reads
 * them as data and recovers the addresses they use, makePlan combines those with two words of
 * guest memory into final register and memory values, and applyCrt0 carries the plan out through a
 * Crt0Writer, ending with the call of the guest's own initialiser. Crt0Boot::run does this on a
 * live Core, while crt0ImageRefusal takes the same scan and plan over the bytes of an executable
 * and applies nothing. Every check is made before the first write, so a refused start leaves guest
 * memory and registers as they were.
 */
#include "psx/game/crt0_boot.h"

#include "cpu/execution.h"
#include "cpu/guest_call.h"
#include "cpu/write_invalidation.h"
#include "psx/core/core.h"
#include "psx/game/psx_exe_image.h"
#include "tallow/log.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>

namespace psx::game {

namespace {

// Counts instruction words, zero words included. It bounds the walk when the words read never
// reach a call, a jr or a break.
constexpr std::uint32_t kScanLimit = 96;
constexpr std::string_view kChannel = "crt0";

// What the scan knows of one register.
struct Tracked {
    // A loadedWord stands for mem[address] + addend, since the scan never looks up what a guest
    // load would fetch. A heapSize carries no number for the same reason: it depends on two such
    // words, and makePlan works it out later.
    enum class Kind : std::uint8_t { unknown, constant, loadedWord, heapSize, heapBase };
    Kind kind = Kind::unknown;
    std::uint32_t value = 0;   // constant, heap base
    std::uint32_t address = 0; // loaded word
    std::int32_t addend = 0;   // loaded word

    static Tracked constant(std::uint32_t v) { return {Kind::constant, v, 0, 0}; }
    static Tracked heapBase(std::uint32_t v) { return {Kind::heapBase, v, 0, 0}; }
    static Tracked loaded(std::uint32_t a, std::int32_t d) { return {Kind::loadedWord, 0, a, d}; }
    static Tracked heapSize() { return {Kind::heapSize, 0, 0, 0}; }

    bool is(Kind k) const { return kind == k; }
    bool isConstant(std::uint32_t v) const { return kind == Kind::constant && value == v; }
};
using Kind = Tracked::Kind;

// Adds through unsigned because guest arithmetic wraps, while signed overflow in C++ is undefined.
std::int32_t wrapAddend(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

// ADDIU, LW and SW take a signed immediate, so an address whose low half is 0x8000 or more is
// built from a LUI one higher: 0x80060000 plus immediate 0x8000 becomes 0x80060000 + 0xFFFF8000 =
// 0x80058000.
std::uint32_t signExtend16(std::uint32_t word) {
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(word & 0xFFFF)));
}

const char* yesNo(bool value) {
    return value ? "yes" : "no";
}

std::string storeText(bool present, std::uint32_t address) {
    return present ? tallow::format("0x{:08X}", address) : std::string("none");
}

// How a refusal is logged: the start's plan refuses as an error; the judgement of an executable before it is
// chosen only tells a developer why.
enum class RefusalLevel : std::uint8_t { error, info };

} // namespace

// Names what a plan cannot do without; an empty result means the scan is complete. The heap-size
// and heap-base stores are left out because a start-up without them is still accepted.
std::string Crt0Scan::unresolved() const {
    const std::pair<bool, const char*> items[] = {
        {resolved.prologue, "prologue"},         {resolved.bssZeroLo, "bssZeroLo"},
        {resolved.bssZeroHi, "bssZeroHi"},       {resolved.stackTopBase, "stackTopBase"},
        {resolved.stackBias, "stackBias"},       {resolved.stackTopBase2, "stackTopBase2"},
        {resolved.heapBase, "heapBase"},         {resolved.gp, "gp"},
        {resolved.libcInit, "libcInit"},
    };
    std::string text;
    for (const auto& [done, name] : items) {
        if (done) continue;
        if (!text.empty()) text += ", ";
        text += name;
    }
    return text;
}

// Walks straight down from the entry, keeping in r what is known of each register, and recognises
// values by the way they are used: the first zero stored gives the start of .bss, an OR into sp
// gives the stack top, a shift left by 3 gives the heap base. The first JAL ends it successfully.
// It only reads, through the callback, so it works equally on live memory and on a file.
Crt0Scan scanCrt0(const Crt0WordReader& read, std::uint32_t entry) {
    Crt0Scan scan;
    std::array<Tracked, 32> r{};
    r[0] = Tracked::constant(0);
    bool stackTopFound = false;
    std::uint32_t address = entry;

    for (std::uint32_t i = 1; i <= kScanLimit; ++i) {
        const std::uint32_t at = address;
        const std::uint32_t word = read(at);
        address += 4;
        // A zero word is a nop, common in load delay slots. It still counts towards the limit.
        if (word == 0) {
            ++scan.zeros;
            continue;
        }
        const std::uint32_t opcode = word >> 26;
        const std::uint32_t rs = (word >> 21) & 31;
        const std::uint32_t rt = (word >> 16) & 31;
        const std::uint32_t rd = (word >> 11) & 31;
        const std::uint32_t shift = (word >> 6) & 31;
        const std::uint32_t function = word & 63;
        const std::uint32_t imm = signExtend16(word);
        auto stop = [&](const char* why) {
            scan.stop = why;
            scan.instructions = i;
        };

        if (opcode == 0) {
            switch (function) {
            case 0x00: // SLL
                // A shift left by 3 followed by a shift right by 3 strips the segment bits from an
                // address, and that pair marks the heap base. For 0x80060000 the left shift wraps
                // to 0x00300000 and the right shift gives 0x00060000. The scan records the
                // unshifted constant; makePlan does the stripping itself.
                if (shift == 3 && r[rt].is(Kind::constant)) {
                    const std::uint32_t c = r[rt].value;
                    r[rd] = Tracked::heapBase(c * 8);
                    scan.heapBase = c;
                    scan.resolved.heapBase = true;
                } else {
                    r[rd] = Tracked{};
                }
                break;
            case 0x02: // SRL
                r[rd] = shift == 3 && r[rt].is(Kind::heapBase) ? Tracked::heapBase(r[rt].value >> 3) : Tracked{};
                break;
            // Leaving before any call means the prologue was never recognised: resolved.prologue
            // stays false and makePlan refuses.
            case 0x08:
                stop("jr");
                return scan;
            case 0x0D:
                stop("break");
                return scan;
            case 0x21: { // ADDU
                const Tracked s = r[rs];
                const Tracked t = r[rt];
                // An addition with r0 is a register move, so the other operand keeps its kind,
                // whatever that is. The sum of two constants wraps as on the guest.
                if (s.is(Kind::constant) && t.is(Kind::constant))
                    r[rd] = Tracked::constant(s.value + t.value);
                else if (s.isConstant(0))
                    r[rd] = t;
                else if (t.isConstant(0))
                    r[rd] = s;
                else
                    r[rd] = Tracked{};
                break;
            }
            case 0x23: { // SUBU
                const Tracked s = r[rs];
                const Tracked t = r[rt];
                // Second half of the size computation: taking the heap base off the stack
                // difference still leaves a heap size, so the tag survives for the later store and
                // for a1.
                if (s.is(Kind::heapSize) && t.is(Kind::heapBase)) {
                    r[rd] = Tracked::heapSize();
                } else if (s.is(Kind::loadedWord) && t.is(Kind::loadedWord)) {
                    // The subtrahend is accepted as the second word only if the minuend is the
                    // word sp was made from. This relies on the OR into sp coming before the
                    // subtraction; otherwise stackTopBase2 stays unresolved and the plan is
                    // refused.
                    if (stackTopFound && s.address == scan.stackTopBase) {
                        scan.stackTopBase2 = t.address;
                        scan.resolved.stackTopBase2 = true;
                    }
                    r[rd] = Tracked::heapSize();
                } else {
                    r[rd] = Tracked{};
                }
                break;
            }
            case 0x25: { // OR
                const Tracked s = r[rs];
                const Tracked t = r[rt];
                // Setting sp is what identifies the stack top. With a word loaded from X, -8 added
                // to it and the result ORed into sp, stackTopBase becomes X and stackBias -8.
                if (rd == 29) {
                    const Tracked* loaded =
                        s.is(Kind::loadedWord) ? &s : (t.is(Kind::loadedWord) ? &t : nullptr);
                    if (loaded != nullptr) {
                        scan.stackTopBase = loaded->address;
                        scan.stackBias = loaded->addend;
                        scan.resolved.stackTopBase = true;
                        scan.resolved.stackBias = true;
                        stackTopFound = true;
                    }
                }
                // ORing a segment bit into the heap base must not lose its tag, or the later store
                // of it would go unnoticed. The bit itself is not tracked; makePlan and applyCrt0
                // add it.
                if (s.is(Kind::heapBase))
                    r[rd] = s;
                else if (t.is(Kind::heapBase))
                    r[rd] = t;
                else if (rd != 29)
                    r[rd] = Tracked{};
                break;
            }
            default:
                r[rd] = Tracked{};
                // The clearing loop compares its pointer with the end of .bss, held in rt. Only
                // the first such comparison counts, so a later SLTU cannot replace the bound.
                if (function == 0x2B && !scan.resolved.bssZeroHi && r[rt].is(Kind::constant)) { // SLTU
                    scan.bssZeroHi = r[rt].value;
                    scan.resolved.bssZeroHi = true;
                }
                break;
            }
        } else {
            switch (opcode) {
            case 0x03: { // JAL
                stop("jal (libcInit)");
                // A jump keeps the top four bits of its delay slot's address and takes the rest
                // from the instruction. At 0x80010050 the word 0x0C004000 gives 0x80000000 |
                // 0x4000 << 2 = 0x80010000.
                const std::uint32_t target = ((at + 4) & 0xF0000000u) | ((word & 0x03FFFFFFu) << 2);
                scan.libcInit = target;
                scan.resolved.libcInit = true;
                scan.resolved.prologue = true;
                // This and initHeapThunk do not decide whether the plan is accepted; makePlan only
                // logs them.
                scan.a1Live = r[5].is(Kind::heapSize);
                // The three words load 0xA0 into t2, jump through it and, in the delay slot, load
                // 0x39 into t1: a call of InitHeap in the BIOS A0 table.
                scan.initHeapThunk =
                    read(target) == 0x240A00A0u && read(target + 4) == 0x01400008u && read(target + 8) == 0x24090039u;
                return scan;
            }
            case 0x08: // ADDI
            case 0x09: { // ADDIU
                const Tracked s = r[rs];
                if (s.is(Kind::constant))
                    r[rt] = Tracked::constant(s.value + imm);
                else if (s.is(Kind::heapBase))
                    r[rt] = Tracked::heapBase(s.value + imm);
                else if (s.is(Kind::loadedWord))
                    r[rt] = Tracked::loaded(s.address, wrapAddend(s.addend, static_cast<std::int32_t>(imm)));
                else
                    r[rt] = Tracked{};
                // gp is usually built by LUI and ADDIU, so it is taken once the low half has been
                // added. A later addition that leaves a constant in gp replaces the value.
                if (rt == 28 && r[28].is(Kind::constant)) {
                    scan.gp = r[28].value;
                    scan.resolved.gp = true;
                }
                break;
            }
            case 0x0D: // ORI
                // ORI zero-extends its immediate, unlike ADDIU, so the raw low half is used here
                // rather than imm.
                r[rt] = r[rs].is(Kind::constant) ? Tracked::constant(r[rs].value | (word & 0xFFFF)) : Tracked{};
                break;
            case 0x0F: // LUI
                r[rt] = Tracked::constant((word & 0xFFFF) << 16);
                break;
            case 0x23: // LW
                r[rt] = r[rs].is(Kind::constant) ? Tracked::loaded(r[rs].value + imm, 0) : Tracked{};
                break;
            case 0x2B: { // SW
                // A store through an address that is not a known constant tells the scan nothing.
                if (!r[rs].is(Kind::constant)) break;
                const std::uint32_t store = r[rs].value + imm;
                const Tracked& t = r[rt];
                if (t.is(Kind::heapBase)) {
                    scan.heapBaseStore = store;
                    scan.heapBaseStorePresent = true;
                } else if (t.is(Kind::heapSize)) {
                    scan.heapSizeStore = store;
                    scan.heapSizeStorePresent = true;
                } else if (t.isConstant(0) && !scan.resolved.bssZeroLo) {
                    // Only the first zero store is kept: it is the one the clearing loop begins
                    // with, before its pointer advances.
                    scan.bssZeroLo = store;
                    scan.resolved.bssZeroLo = true;
                }
                break;
            }
            // Branches end up here and are not followed, so the clearing loop is walked once and
            // its pointer is seen at its starting value.
            default:
                break;
            }
        }
        // r0 reads as 0 whatever an instruction names it as its destination.
        r[0] = Tracked::constant(0);
    }
    scan.stop = "scan limit";
    scan.instructions = kScanLimit;
    return scan;
}

namespace {

// The two words must be the memory at scan.stackTopBase and scan.stackTopBase2. Callers read them
// even after a failed scan, which does no harm to the result because the unresolved check comes
// before their first use. The level changes only how a refusal is logged, not what is refused.
Crt0Plan makePlan(const Crt0Scan& scan, std::uint32_t memoryWord, std::uint32_t secondMemoryWord, const char* label,
                  RefusalLevel level) {
    auto refuse = [level](const std::string& text) {
        if (level == RefusalLevel::error)
            tallow::error(kChannel, "{}", text);
        else
            tallow::info(kChannel, "{}", text);
        return Crt0Plan{};
    };
    const std::string missing = scan.unresolved();
    if (!missing.empty())
        return refuse(tallow::format(
            "{}: refusing: the scan stopped on {} after {} instruction(s) ({} zero) without resolving {}", label,
            scan.stop, scan.instructions, scan.zeros, missing));
    // Alignment matters to applyCrt0, which clears in steps of 4 and would write past an end that
    // is not a multiple of 4. An empty span is refused as well.
    if (scan.bssZeroLo >= scan.bssZeroHi || (scan.bssZeroLo & 3) != 0 || (scan.bssZeroHi & 3) != 0)
        return refuse(tallow::format("{}: refusing: .bss [0x{:08X}, 0x{:08X}) is not a word-aligned span", label,
                                     scan.bssZeroLo, scan.bssZeroHi));

    // One mask does the work of the guest's two shifts, leaving a physical address to subtract
    // from the stack top.
    const std::uint32_t heapBase = scan.heapBase & 0x1FFFFFFFu;
    const std::uint32_t stackTop = memoryWord + static_cast<std::uint32_t>(scan.stackBias);
    // With words 0x200000 and 0x8000, bias -8 and heap base 0x80060000, the stack top is 0x1FFFF8
    // and the size 0x1FFFF8 - 0x8000 - 0x60000 = 0x197FF8.
    const std::uint32_t heapSize = stackTop - secondMemoryWord - heapBase;
    // The arithmetic is unsigned, so a heap base slightly above the available space wraps to a
    // huge size and is caught by the upper bound.
    if (heapSize < 1 || heapSize > 0x7FFFFF)
        return refuse(tallow::format(
            "{}: refusing: heap size 0x{:X} from mem[0x{:08X}]=0x{:08X} bias {} - mem[0x{:08X}]=0x{:08X} - 0x{:08X}",
            label, heapSize, scan.stackTopBase, memoryWord, scan.stackBias, scan.stackTopBase2, secondMemoryWord,
            heapBase));

    Crt0Plan plan;
    plan.ok = true;
    plan.bssBegin = scan.bssZeroLo;
    plan.bssEnd = scan.bssZeroHi;
    plan.stackTop = stackTop | 0x80000000u;
    plan.gp = scan.gp;
    // The scan stops at the JAL and does not see its delay slot, so the offset of 4 is fixed here.
    // The size in a1 is not reduced to match: heap base 0x60000 gives a0 = 0x80060004.
    plan.a0 = (heapBase | 0x80000000u) + 4;
    plan.a1 = heapSize;
    plan.libcInit = scan.libcInit;
    plan.heapSizeStorePresent = scan.heapSizeStorePresent;
    plan.heapSizeStore = scan.heapSizeStore;
    plan.heapBaseStorePresent = scan.heapBaseStorePresent;
    plan.heapBaseStore = scan.heapBaseStore;
    plan.heapBase = heapBase;
    tallow::info(kChannel,
                 "{}: bss [0x{:08X},0x{:08X}) | sp=fp=0x{:08X} (mem[0x{:08X}]=0x{:08X} bias {}) | gp=0x{:08X} | "
                 "libcInit 0x{:08X}(a0=0x{:08X}, a1=0x{:X}; InitHeap thunk {}, a1 live {}) | heap-size store {} | "
                 "heap-base store {}",
                 label, plan.bssBegin, plan.bssEnd, plan.stackTop, scan.stackTopBase, memoryWord, scan.stackBias,
                 plan.gp, plan.libcInit, plan.a0, plan.a1, yesNo(scan.initHeapThunk), yesNo(scan.a1Live),
                 storeText(plan.heapSizeStorePresent, plan.heapSizeStore),
                 storeText(plan.heapBaseStorePresent, plan.heapBaseStore));
    return plan;
}

} // namespace

Crt0Plan planCrt0(const Crt0Scan& scan, std::uint32_t memoryWord, std::uint32_t secondMemoryWord,
                  const char* label) {
    return makePlan(scan, memoryWord, secondMemoryWord, label, RefusalLevel::error);
}

// Returns an empty string when the executable can be started, otherwise a phrase for the user. The
// exact cause of a refused plan goes to the log at info level.
std::string crt0ImageRefusal(std::span<const std::uint8_t> executable) {
    const psx::cpu::PsxExeParseResult parsed = psx::cpu::parsePsxExeImage(executable);
    if (!parsed.image) return "it is not a PS-X EXE: " + parsed.error;
    const psx::cpu::PsxExeImage& image = *parsed.image;
    // Reads guest addresses out of the file by turning them into RAM offsets and then into
    // positions after the header. An address that fails a check reads as 0, which the scan passes
    // over as a nop, and the bytes are joined in the guest's little-endian order.
    const Crt0WordReader read = [&](std::uint32_t address) -> std::uint32_t {
        const std::optional<std::uint32_t> at = psx::cpu::ramOffset(address, false);
        if (!at || *at < image.textRamOffset || image.textRamEnd - *at < 4) return 0;
        const std::size_t offset = psx::cpu::kPsxExeHeaderSize + (*at - image.textRamOffset);
        if (offset > executable.size() || executable.size() - offset < 4) return 0;
        const std::uint8_t* p = executable.data() + offset;
        return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
    };
    const Crt0Scan scan = scanCrt0(read, image.entryPc);
    const Crt0Plan plan =
        makePlan(scan, read(scan.stackTopBase), read(scan.stackTopBase2), "start-up check", RefusalLevel::info);
    if (plan.ok) return {};
    return "its start-up code is not one this program can start";
}

// Expects a plan whose ok is set; it does not test it. The initialiser comes last because it runs
// guest code that needs the cleared .bss, the stack and its arguments in place.
void applyCrt0(const Crt0Plan& plan, Crt0Writer& writer) {
    for (std::uint32_t at = plan.bssBegin; at < plan.bssEnd; at += 4)
        writer.writeWord(at, 0);
    // The heap words are written after the clearing, since they may lie inside .bss and would
    // otherwise be wiped.
    if (plan.heapSizeStorePresent) writer.writeWord(plan.heapSizeStore, plan.a1);
    if (plan.heapBaseStorePresent) writer.writeWord(plan.heapBaseStore, plan.heapBase | 0x80000000u);
    writer.setRegister(psx::cpu::kGp, plan.gp);
    writer.setRegister(psx::cpu::kSp, plan.stackTop);
    writer.setRegister(psx::cpu::kFp, plan.stackTop);
    writer.setRegister(psx::cpu::kA0, plan.a0);
    writer.setRegister(psx::cpu::kA1, plan.a1);
    writer.callInitialiser(plan.libcInit);
}

void CoreWriter::writeWord(std::uint32_t address, std::uint32_t value) {
    core_.mem_w32(address, value, psx::cpu::ExecutableWriteSource::mapped_store);
}

// r0 must stay 0 on this processor, and an index past the register file would write outside the
// array; both are ignored silently.
void CoreWriter::setRegister(std::uint32_t index, std::uint32_t value) {
    if (index != 0 && index < 32) core_.regs.r[index] = value;
}

// Passes an empty argument list: applyCrt0 has already put the heap address and size in a0 and a1.
void CoreWriter::callInitialiser(std::uint32_t entry) {
    psx::cpu::dispatchGuestWithArgumentsToReturn(core_, entry, {}, psx::cpu::ExecutionBudget::currentTurn(core_),
                                                 "native crt0 libc initialization");
}

// Returns once the guest's initialiser has come back. The code to scan and both stack words must
// already be in guest memory, and the words are read before applyCrt0 clears anything.
void Crt0Boot::run(Core& core) const {
    const Crt0Scan scan = scanCrt0([&core](std::uint32_t address) { return core.mem_r32(address); }, entry_);
    const Crt0Plan plan =
        planCrt0(scan, core.mem_r32(scan.stackTopBase), core.mem_r32(scan.stackTopBase2), "Crt0Boot");
    // A refusal ends the whole process with status 1, so code after run can rely on the plan
    // having been applied.
    if (!plan.ok) {
        tallow::error(kChannel, "boot aborted at crt0 0x{:08X}; no guest state was modified", entry_);
        std::fflush(nullptr);
        std::exit(1);
    }
    CoreWriter writer(core);
    applyCrt0(plan, writer);
}

} // namespace psx::game
