// The I/O decoder (every guest access that does not land in RAM or the scratchpad) and the DMA
// controller, whose transfers run inside the store that starts them (the CHCR store, or the DPCR store that
// enables a waiting OTC start); an MDEC transfer the decoder cannot take or give at once goes on at later
// accesses to the MDEC's registers and reads of its channels' CHCR.
#include "psx/audio/spu.h"
#include "psx/core/core.h"
#include "psx/core/guest_code_module.h"
#include "psx/debug/host_backtrace.h"
#include "psx/game/game.h"
#include "psx/gpu/gpu_device.h"
#include "psx/gpu/gpu_ports.h"
#include "emucore/psx/mdec/mdec.h"
#include "psx/platform/dma_irq.h"
#include "psx/platform/dma_linked_list.h"
#include "psx/platform/io_peripherals.h"
#include "tallow/log.h"

#include <algorithm>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

using psx::cpu::ExecutableWriteSource;
using psx::cpu::kRa;
namespace dma = psx::dma;

namespace {

// These are physical addresses. The decoder compares them after physicalAddress has removed the
// segment bits, so one constant matches a register through its KUSEG, KSEG0 and KSEG1 views:
// 0x9F801810 and 0xBF801810 both become 0x1F801810.
constexpr std::uint32_t kGpuData = 0x1F801810;
constexpr std::uint32_t kGpuControl = 0x1F801814;
constexpr std::uint32_t kCdBlock = 0x1F801800;
constexpr std::uint32_t kMdecData = 0x1F801820;
constexpr std::uint32_t kMdecStatus = 0x1F801824;
constexpr std::uint32_t kSpuTransferAddress = 0x1F801DA6;
constexpr std::uint32_t kSpuStatus = 0x1F801DAE;
constexpr std::uint32_t kSpuBlock = 0x1F801C00;
constexpr std::uint32_t kDpcr = 0x1F8010F0;
constexpr std::uint32_t kDicr = 0x1F8010F4;
// Expansion region 2: nothing answers there, and the console's open bus reads all ones.
constexpr std::uint32_t kExpansion2First = 0x1F802000;
constexpr std::uint32_t kExpansion2End = 0x1F804000;
// DPCR's enable bit of the OTC channel.
constexpr std::uint32_t kDpcrOtcEnable = 1u << (4 * 6 + 3);

const char* const kCdRegisterNames[4] = {"status", "resp", "DATA-FIFO", "irq"};

// The shown uses are all in log text, to print a physical RAM address in the form guest code uses.
// Transfers themselves work on the physical address.
constexpr std::uint32_t kseg0(std::uint32_t physical) {
    return physical | 0x80000000u;
}

// Aborts rather than hand back null, so callers can hold the result as a reference and use it
// unchecked. Any path that may touch a device behind the Game has to come through here first.
Game& wiredGame(Core& core) {
    if (core.game == nullptr) {
        tallow::error("core", "an I/O access reached the Game before the Game wired the machine");
        std::abort();
    }
    return *core.game;
}

// An access to memory the model does not have. Above physical 0x1F000000 (expansion areas, unmodelled I/O,
// the BIOS area) it reads 0 or is ignored; below it the run cannot go on.
void warnUnmappedRam(Core& core, std::uint32_t address, std::uint32_t width, const char* kind) {
    const std::uint32_t physical = physicalAddress(address);
    // This early return lets the callers carry on: io_read then yields 0 and io_write drops the
    // store. Below the limit the function does not return. For example, 0x9F000000 is physical
    // 0x1F000000 and is tolerated, while 0x00900000, past RAM's mirrors, ends in the abort.
    if (physical >= 0x1F000000u) return;
    const auto& r = core.regs.r;
    using namespace psx::cpu;
    tallow::error("mem",
                  "  guest: executor-pc=0x{:08X} (not necessarily the later host fault site) ra=0x{:08X} "
                  "sp=0x{:08X} gp=0x{:08X} fp=0x{:08X}",
                  core.regs.pc, r[kRa], r[kSp], r[kGp], r[kFp]);
    tallow::error("mem", "  args : a0=0x{:08X} a1=0x{:08X} a2=0x{:08X} a3=0x{:08X}  v0=0x{:08X} v1=0x{:08X}",
                  r[kA0], r[kA1], r[kA2], r[kA3], r[kV0], r[kV1]);
    tallow::error("mem", "  temps: t0=0x{:08X} t1=0x{:08X} t2=0x{:08X} t3=0x{:08X}  s0=0x{:08X} s1=0x{:08X}",
                  r[kT0], r[kT1], r[kT2], r[kT3], r[kS0], r[kS1]);
    // The register strings come out before the backtrace because a file or symbol name still held
    // in a register often says more about the failing guest code than the host frames do.
    core.dumpStringishRegs();
    tallow::error(
        "mem",
        "FATAL: UNMAPPED RAM {}{} @ 0x{:08X} (phys 0x{:08X}): the memory model does not map it, so the "
        "access cannot be honoured. Backtrace:",
        kind, width * 8, address, physical);
    void* frames[32];
    const int count = zentrix::host::captureBacktrace(frames, 32);
    zentrix::host::emitBacktrace(tallow::Level::error, "mem",
                                 std::span(frames).first(static_cast<std::size_t>(count)));
    std::abort();
}

} // namespace

// --- Register-string dump -----------------------------------------------------------------------------

void Core::dumpStringishRegs() {
    unsigned examined = 0;
    unsigned resolved = 0;
    unsigned strings = 0;
    // Register 0 is skipped because it is constant zero on MIPS. The gp, sp and fp registers are
    // left out as well, since they point at data areas and stack frames rather than at a string.
    for (std::uint32_t reg = 1; reg < 32; ++reg) {
        if (reg == psx::cpu::kGp || reg == psx::cpu::kSp || reg == psx::cpu::kFp) continue;
        ++examined;
        const std::uint32_t value = regs.r[reg];
        // A register holding a plain number usually fails this translation and is passed over, so
        // what follows works on values that are at least usable as pointers.
        if (host_ptr({value, 1}) == nullptr) continue;
        ++resolved;
        const char* name = psx::cpu::kGprNames[reg];

        std::string text;
        bool terminated = false;
        bool printable = true;
        bool leftMapped = false;
        for (std::uint32_t i = 0; i < 63; ++i) {
            // The address is translated again for each byte because a run of text may cross the
            // end of mapped memory. Carrying on from the first host pointer could read outside the
            // guest's memory.
            const std::uint8_t* p = host_ptr({value + i, 1});
            if (p == nullptr) {
                leftMapped = true;
                break;
            }
            if (*p == 0) {
                terminated = true;
                break;
            }
            if (*p < 0x20 || *p > 0x7E) {
                printable = false;
                break;
            }
            text.push_back(static_cast<char>(*p));
        }
        // Accepts 63 printable bytes without a terminator, or at least 4 that stop at a NUL or at
        // the edge of mapped memory. An unprintable byte rejects the text whatever its length. So
        // "DATA" followed by NUL counts, while "abc" followed by NUL is too short and shows up
        // just in the byte dump.
        const bool isString =
            printable && (text.size() == 63 || ((terminated || leftMapped) && text.size() >= 4));
        if (isString) {
            ++strings;
            tallow::error("mem", "  string: {}=0x{:08X} -> \"{}\"", name, value, text);
        }

        std::string hex;
        std::string chars;
        // Dumped for string and non-string pointers alike. Sixteen bytes at three characters each
        // fill the 48-column hex field of the line below, so the two numbers must change together.
        for (std::uint32_t i = 0; i < 16; ++i) {
            const std::uint8_t* p = host_ptr({value + i, 1});
            if (p == nullptr) break;
            tallow::format_to(hex, "{:02X} ", *p);
            chars.push_back(*p >= 0x20 && *p <= 0x7E ? static_cast<char>(*p) : '.');
        }
        tallow::error("mem", "  bytes : {:<4}=0x{:08X}  {:<48} |{}|", name, value, hex, chars);
    }
    tallow::error(
        "mem",
        "  strings: examined {} GPRs (excl gp/sp/fp), {} resolved into mapped RAM, {} looked like C "
        "strings. BLIND SPOT: only sees a string whose pointer is still live in a GPR here — one reached "
        "via a stack buffer or a struct field is NOT visible, so {} does not mean there was no name.",
        examined, resolved, strings, strings > 0 ? "this list" : "an empty list");
}

// --- Decoder ------------------------------------------------------------------------------------------

std::uint32_t Core::io_read(std::uint32_t address, std::uint32_t width) {
    // The tests run from the peripherals through the device ports to the DMA registers, and the
    // first match answers. Narrow matches inside a wider block, such as the SPU status register,
    // have to stay ahead of the block's own test.
    Game& g = wiredGame(*this);
    std::uint32_t out = 0;
    if (psx::platform::readIoPeripheral(*this, address, out)) return out;
    const std::uint32_t physical = physicalAddress(address);

    // A halfword or byte read of GPUSTAT's upper half takes the addressed lanes of the whole word.
    if ((physical & ~3u) == kGpuControl)
        return gpu_->status(g.timing.emulatedCpuTicks()) >> (8 * (physical & 3));
    // The mask covers 16 bytes and the register number is the low two bits, so the four registers
    // repeat through the block: 0x1F801805 reaches register 1 just as 0x1F801801 does.
    if ((physical & 0x1FFFFFF0u) == kCdBlock) {
        const std::uint32_t reg = physical & 3;
        const std::uint8_t value = g.cdController.read(reg);
        // Latched after the controller has been accessed, here, in io_write and at the end of a CD
        // transfer, so interrupt state changed by the access itself is picked up at once.
        irqStatLatch();
        tallow::debug("cdcr", "r[{:04X}]={:02X} bank={} {} pc={:08X} ra={:08X}", physical & 0x180F, value,
                      g.cdController.index, kCdRegisterNames[reg], regs.pc, regs.r[kRa]);
        // The controller's 8-bit bus answers a wider read with the byte in every lane.
        return width == 1 ? value : width == 2 ? value * 0x0101u : value * 0x01010101u;
    }
    if (physical == kGpuData) return gpu_->read();
    // The mask leaves out bit 2, so the data port at 0x1F801820 and the status port at 0x1F801824
    // both match. The pump runs before the read so that the value returned reflects words a
    // pending transfer could already move.
    if ((physical & 0x1FFFFFFBu) == kMdecData) {
        mdec_dma_pump();
        return g.mdec.read(g.timing.emulatedCpuTicks(), physical);
    }
    // Must precede the SPU block test, whose 1 KiB range contains this address. The guest gets 0
    // here without the SPU being asked.
    if (physical == kSpuStatus) return 0;
    if ((physical & 0x1FFFFC00u) == kSpuBlock) return psx::audio::spu::read(physical);

    bool handled = false;
    // A register may legitimately hold 0, so the separate flag tells a DMA register that reads 0
    // from an address the DMA controller does not own.
    const std::uint32_t value = ioDmaRead(physical, width, handled);
    if (handled) return value;
    if (physical >= kExpansion2First && physical < kExpansion2End) return 0xFFFFFFFFu;

    warnUnmappedRam(*this, address, width, "read");
    tallow::debug("io", "read{} @ 0x{:08X} -> 0 (ra={:08X} pc={:08X})", width * 8, address, regs.r[kRa],
                  regs.pc);
    return 0;
}

void Core::io_write(std::uint32_t address, std::uint32_t value, std::uint32_t width) {
    Game& g = wiredGame(*this);
    if (psx::platform::writeIoPeripheral(*this, {address, value, width})) return;
    const std::uint32_t physical = physicalAddress(address);

    if ((physical & 0x1FFFFFF0u) == kCdBlock) {
        const std::uint32_t reg = physical & 3;
        static const tallow::Channel kCdWrites("cdcw");
        static const tallow::Channel kCdBacktraces("cdcbt");
        // Register 1 with index 0 is the controller's command port. A host backtrace is costly, so
        // it is made just for commands, and just when both log channels are on.
        if (reg == 1 && g.cdController.index == 0 && kCdBacktraces.enabled() && kCdWrites.enabled())
            zentrix::host::logBacktrace(24);
        tallow::debug(kCdWrites, "w[{:04X}]={:02X} bank={} a0={:08X} s1={:08X} pc={:08X} ra={:08X}",
                      physical & 0x180F, value & 0xFF, g.cdController.index, regs.r[psx::cpu::kA0],
                      regs.r[psx::cpu::kS1], regs.pc, regs.r[kRa]);
        g.cdController.write(reg, static_cast<std::uint8_t>(value & 0xFF));
        irqStatLatch();
        return;
    }
    if (physical == kGpuControl) {
        psx::gpu::gp1Write(*this, value);
        return;
    }
    if (physical == kGpuData) {
        // The displayed field is noted before the word is handed over, so drawing started by this
        // word comes after the note.
        gpu_->noteDrawEntry(static_cast<std::uint32_t>(g.timing.displayField().field));
        gpu_->gp0(value, psx::gpu::Gp0Origin{0, 0, ownerLedger.port(psx::present::WriterKind::gp0Port), {}});
        return;
    }
    if ((physical & 0x1FFFFFFBu) == kMdecData) {
        // The order is the reverse of io_read's: the write comes first because it may be the
        // command or parameter that lets a waiting transfer move, and the pump then acts on the
        // decoder's new state.
        g.mdec.write(g.timing.emulatedCpuTicks(), physical, value);
        mdec_dma_pump();
        return;
    }
    if (physical == kSpuTransferAddress) {
        // The register counts in units of 8 bytes, so a stored 0x0200 means SPU byte address
        // 0x1000. This copy gives dmaSpu the address for its log line; the register write still
        // goes to the SPU below.
        dma.spuTransferAddress = (value & 0xFFFF) * 8;
        psx::audio::spu::write(physical, value);
        return;
    }
    if ((physical & 0x1FFFFC00u) == kSpuBlock) {
        psx::audio::spu::write(physical, value);
        return;
    }
    // A false result means no device has claimed the address, and the store falls through to the
    // unmapped handling.
    if (ioDmaWrite(physical, value, width)) return;

    warnUnmappedRam(*this, address, width, "write");
    tallow::debug("io", "write{} @ 0x{:08X} = 0x{:08X}", width * 8, address, value);
}

// --- DMA registers ------------------------------------------------------------------------------------

namespace {

// The channel and register (0 MADR, 1 BCR, 2 CHCR) of an address within a channel register's word.
bool channelRegister(std::uint32_t physical, std::uint32_t& channel, std::uint32_t& reg) {
    // Dropping the byte lane first lets byte and halfword accesses find the same register as a
    // word access. Example: 0x1F8010AA becomes 0x1F8010A8, which gives channel 2 and register 2
    // (CHCR).
    physical &= ~3u;
    // Covers channels 0 to 4, from channel 0's MADR to channel 4's CHCR. Channel 5, at 0x1F8010D0,
    // lies between the two ranges and is therefore not decoded.
    const bool low = physical >= 0x1F801080u && physical <= 0x1F8010C8u;
    const bool otc = physical >= 0x1F8010E0u && physical <= 0x1F8010E8u;
    if (!low && !otc) return false;
    channel = (physical - 0x1F801080u) >> 4;
    reg = (physical >> 2) & 3;
    // Each channel occupies four words but has three registers. The fourth word, for example
    // 0x1F80108C, is refused so that callers never see register number 3.
    return reg != 3;
}

// The OTC channel starts only with its manual trigger beside the start bit, and only while DPCR enables it.
bool otcStartArmed(const dma::DmaRegisters& d) {
    constexpr std::uint32_t kBoth = dma::kChcrStart | dma::kChcrTrigger;
    // Both places that can complete the condition, a CHCR store and a DPCR store, test it through
    // this function. The order in which the guest sets the enable and the start bits therefore
    // does not matter.
    return (d.channels[dma::kOtc].chcr & kBoth) == kBoth && (d.dpcr & kDpcrOtcEnable) != 0;
}

} // namespace

std::uint32_t Core::ioDmaRead(std::uint32_t physical, std::uint32_t width, bool& handled) {
    (void)width;
    handled = true;
    // The shift brings the addressed lane down to bit 0: a read at 0x1F8010F2 returns DPCR shifted
    // right by 16. Lanes above the requested width are left in the result, here and for the other
    // registers.
    if ((physical & ~3u) == kDpcr) return dma.dpcr >> (8 * (physical & 3));
    if ((physical & ~3u) == kDicr) return dma::readDicr(dma.dicr) >> (8 * (physical & 3));
    std::uint32_t channel = 0;
    std::uint32_t reg = 0;
    if (!channelRegister(physical, channel, reg)) {
        handled = false;
        return 0;
    }
    dma::ChannelRegisters& c = dma.channels[channel];
    const std::uint32_t lane = 8 * (physical & 3);
    switch (reg) {
    case 0:
        // The console's address register has 24 bits; the transfers mask the stored word themselves.
        return (c.madr & 0xFFFFFF) >> lane;
    case 1:
        return c.bcr >> lane;
    default:
        // A guest waiting for an MDEC transfer may do nothing but poll this register, so the poll
        // itself has to move the transfer on. CHCR is read after the pump, so a transfer that
        // finishes now already shows its start bit clear.
        if (channel <= dma::kMdecOut && mdecTransferPending()) mdec_dma_pump();
        return c.chcr >> lane;
    }
}

bool Core::ioDmaWrite(std::uint32_t physical, std::uint32_t value, std::uint32_t width) {
    if ((physical & ~3u) == kDpcr) {
        dma.dpcr = dma::storeDpcr(dma.dpcr, {physical, value, width});
        // An OTC start that waited for its enable runs now.
        if (otcStartArmed(dma)) dmaChannelStart(dma::kOtc);
        return true;
    }
    if ((physical & ~3u) == kDicr) {
        // Kept in stored form; reads and the log go through readDicr to get the value the guest
        // sees.
        dma.dicr = dma::storeDicr(dma.dicr, {physical, value, width});
        tallow::debug("dmairq", "w DICR{}[{}] = {:08X} -> {:08X} (armed channel mask {:02X}) ra={:08X}",
                      physical & 3, width, value, dma::readDicr(dma.dicr), dma::armedChannelMask(dma.dicr),
                      regs.r[kRa]);
        return true;
    }
    std::uint32_t channel = 0;
    std::uint32_t reg = 0;
    if (!channelRegister(physical, channel, reg)) return false;
    // A narrow store reaches the 32-bit register as the whole bus word.
    value = psx::platform::busWord({physical, value, width});
    dma::ChannelRegisters& c = dma.channels[channel];
    // MADR and BCR are merely stored. Nothing looks at them until a start, so the guest may write
    // the two in either order.
    if (reg == 0) {
        c.madr = value;
        return true;
    }
    if (reg == 1) {
        c.bcr = value;
        return true;
    }
    // The register is stored before any start because the transfer routines read their mode and
    // direction from it. OTC keeps just its storable bits and has its fixed ones forced on; the
    // other channels keep the value as written.
    c.chcr = channel == dma::kOtc ? (value & dma::kOtcChcrStored) | dma::kOtcChcrFixed : value;
    if (channel == dma::kOtc) {
        // Until it may start, the start bit stays set and reads back as busy.
        if (otcStartArmed(dma)) dmaChannelStart(channel);
    } else if ((value & dma::kChcrStart) != 0) {
        dmaChannelStart(channel);
    } else if (channel <= dma::kMdecOut) {
        // The MDEC channels are the ones whose transfers can outlive the store that began them, so
        // a CHCR store without the start bit has something to stop here. Zeroing the cursor ends
        // the transfer without dmaComplete, and since the start bit is already clear the pump will
        // not complete it later either.
        dma::MdecCursor& cursor = channel == dma::kMdecIn ? dma.mdecIn : dma.mdecOut;
        if (cursor.remaining > 0) {
            tallow::debug("mdecdma", "{} forced stop: {} word(s) abandoned",
                          channel == dma::kMdecIn ? "DMA0(in) " : "DMA1(out)", cursor.remaining);
            cursor.remaining = 0;
        }
    }
    return true;
}

void Core::dmaComplete(dma::DmaChannel channel) {
    // The channel must read as idle before the interrupt is made pending, since a handler may look
    // at CHCR. The pump also relies on the cleared start bit to avoid completing the same transfer
    // twice.
    dma.channels[channel].chcr &= ~(dma::kChcrStart | dma::kChcrTrigger);
    if (dma::dma_completed(dma, channel)) setPendingInterrupt();
}

namespace {

// Transfer sizes come from guest registers. A size the machine cannot carry out is refused whole, and the
// channel still completes so the guest is not left waiting.
bool refuseOversized(std::uint32_t channel, std::uint64_t words, std::uint32_t bcr, std::uint64_t limit,
                     std::string_view limitText) {
    // The count is taken in 64 bits so that a product of two 16-bit fields, and its size in bytes,
    // can be compared before anything narrows it. A size equal to the limit is accepted.
    if (words <= limit) return false;
    tallow::warn(
        "dma", "DMA{} declares {} words (BCR {:08X}), more than the {} words {}; REFUSING the whole transfer",
        channel, words, bcr, limit, limitText);
    return true;
}

// The GPU is handed a span whose byte length has 32 bits.
constexpr std::uint64_t kGpuSpanWords = 0x3FFFFFFF;
// An MDEC cursor counts its words in 32 signed bits.
constexpr std::uint64_t kMdecCursorWords = 0x7FFFFFFF;

// A block transfer at `address` (below 2 MiB) walks up through RAM's mirrors; past the last one nothing is
// mapped and a load or store there is the fatal unmapped-RAM fault.
bool refusePastRamMirrors(std::uint32_t channel, std::uint64_t words, std::uint32_t bcr,
                          std::uint32_t address) {
    constexpr std::uint32_t kMirrorsEnd = 4 * kRamSize;
    // With the address below 2 MiB the subtraction cannot go negative. From 0x100000 the room is
    // (0x800000 - 0x100000) / 4 = 0x1C0000 words.
    const std::uint64_t limit = (kMirrorsEnd - address) / 4;
    // Every CD and SPU block transfer passes here: the refusal's text is made only for a refusal.
    return words > limit &&
           refuseOversized(channel, words, bcr, limit,
                           tallow::format("from 0x{:08X} to the end of main RAM's mirrors", kseg0(address)));
}

} // namespace

void Core::dmaChannelStart(dma::DmaChannel channel) {
    // The routines take their parameters from the channel's registers, so these must be stored
    // before the call. Apart from the MDEC pair, a transfer has completed by the time its routine
    // returns.
    switch (channel) {
    case dma::kMdecIn:
    case dma::kMdecOut:
        mdecStart(channel);
        return;
    case dma::kGpu:
        dmaGpu();
        return;
    case dma::kCdrom:
        dmaCdrom();
        return;
    case dma::kSpu:
        dmaSpu();
        return;
    case dma::kOtc:
        dmaOtc();
        return;
    default:
        return;
    }
}

void Core::dmaGpu() {
    const dma::ChannelRegisters& c = dma.channels[dma::kGpu];
    const std::uint32_t blockWords = c.bcr & 0xFFFF;
    const bool toDevice = (c.chcr & dma::kChcrToDevice) != 0;
    switch (dma::syncMode(c.chcr)) {
    // In linked-list mode the list in RAM carries the lengths, so BCR plays no part and no size
    // check is made here.
    case 2:
        psx::gpu::dma2LinkedList(*this, c.madr);
        break;
    case 1: {
        // BCR holds the block count above and the block size below: 0x00040010 is 4 blocks of 16
        // words, 64 words or 256 bytes. The check that follows keeps the byte length within 32
        // bits before the cast.
        const std::uint64_t words = std::uint64_t{c.bcr >> 16} * blockWords;
        if (!refuseOversized(dma::kGpu, words, c.bcr, kGpuSpanWords, "a 32-bit byte length holds"))
            psx::gpu::dma2Block(*this, {c.madr, static_cast<std::uint32_t>(words * 4)}, blockWords, toDevice);
        break;
    }
    default:
        // Outside block and list mode the low half of BCR is the whole word count. At most 0xFFFF
        // words give 0x3FFFC bytes, so no size check is needed.
        psx::gpu::dma2Block(*this, {c.madr, blockWords * 4}, blockWords, toDevice);
        break;
    }
    // Reached after a refusal too, so a guest waiting for the channel is released although no data
    // moved.
    dmaComplete(dma::kGpu);
}

void Core::dmaCdrom() {
    Game& g = wiredGame(*this);
    dma::ChannelRegisters& c = dma.channels[dma::kCdrom];
    std::uint32_t* buffer = dmaBuffer.data();
    if (dma::syncMode(c.chcr) == 2) {
        std::uint32_t end = 0;
        bool refused = false;
        // The chain is measured before any data moves, which gives the total, the final address
        // and whether it was refused. The walk below works from that total.
        const std::uint32_t total = dma::chainWords(*this, c.madr, &end, &refused);
        if (total > 0) {
            std::uint32_t node = c.madr & 0x1FFFFC;
            std::int64_t remaining = total;
            // The node limit bounds the walk even if the links form a loop, which nodes without
            // data would otherwise keep going forever.
            for (std::uint32_t walked = 0; walked < dma::kChainNodeLimit; ++walked) {
                const std::uint32_t header = mem_r32(node);
                // The header's top byte is the node's word count. Headers are read again while
                // data is landing, so an earlier payload may have overwritten one; capping by what
                // remains keeps the sum within the measured total.
                const auto words =
                    static_cast<std::uint32_t>(std::min<std::int64_t>(header >> 24, remaining));
                // The return value counts the words that came from the FIFO and serves the log.
                // The node still receives its full word count, the rest being the controller's
                // zeros.
                const int fifo = g.cdController.dmaRead(buffer, static_cast<int>(words));
                for (std::uint32_t i = 0; i < words; ++i)
                    mem_w32_unnotified(node + 4 + 4 * i, buffer[i]);
                // The words were stored without notification, so the landed range is announced
                // once per node. Skipping this would leave code derived from the old contents of
                // that RAM unaware of the change.
                const GuestAddressRange landed{node + 4, node + 4 + 4 * words};
                psx::cpu::notifyExecutableWrite(*this, landed, ExecutableWriteSource::dma);
                psx::code_module::publishLanding(*this, landed);
                tallow::debug(
                    "cdc", "DMA3 chain node 0x{:08X}: {} words, FIFO {} + controller-zero {} (head LBA {})",
                    kseg0(node), words, fifo, words - static_cast<std::uint32_t>(fifo),
                    g.cdController.headLba);
                // The link was read before the payload was stored, so the walk follows the header
                // as it stood then. It stops at the 0xFFFFFF end mark or once the measured total
                // has been delivered.
                if ((header & 0xFFFFFF) == 0xFFFFFF || remaining - words <= 0) break;
                remaining -= words;
                node = header & 0x1FFFFC;
            }
        }
        // MADR moves to the end of the chain unless the chain was refused, in which case it keeps
        // the guest's value. Block mode below leaves MADR alone.
        if (!refused) {
            c.madr = end;
            tallow::debug("cdc", "DMA3 chain {} words, MADR advanced to 0x{:08X}", total, kseg0(end));
        }
    } else {
        const std::uint64_t words = dma::dma_block_words(c.bcr);
        const std::uint32_t address = c.madr & 0x1FFFFC;
        if (!refusePastRamMirrors(dma::kCdrom, words, c.bcr, address)) {
            int fifo = 0;
            std::uint64_t done = 0;
            for (std::uint32_t chunk = 0; done < words; ++chunk) {
                const auto n = static_cast<std::uint32_t>(
                    std::min<std::uint64_t>(words - done, dma::kTransferBufferWords));
                // The controller is asked once, for the first buffer's worth. Later chunks are
                // written as zeros, which is why the FIFO count in the log comes from chunk 0
                // alone.
                if (chunk == 0)
                    fifo = g.cdController.dmaRead(buffer, static_cast<int>(n));
                else
                    std::fill(buffer, buffer + n, 0u);
                // The stride of 0x40000 bytes is 0x10000 words, so consecutive chunks join without
                // gap or overlap only if kTransferBufferWords has that value. The two SPU loops
                // depend on the same figure.
                const std::uint32_t base = address + 0x40000u * chunk;
                for (std::uint32_t i = 0; i < n; ++i)
                    mem_w32_unnotified(base + 4 * i, buffer[i]);
                done += n;
            }
            // The mirror check has limited the transfer to 8 MiB, so neither the cast nor the end
            // address can overflow.
            const GuestAddressRange landed{address, address + static_cast<std::uint32_t>(4 * words)};
            psx::cpu::notifyExecutableWrite(*this, landed, ExecutableWriteSource::dma);
            psx::code_module::publishLanding(*this, landed);
            tallow::debug("cdc", "DMA3 {} words -> 0x{:08X}: FIFO {} + controller-zero {} (head LBA {})",
                          words, kseg0(address), fifo, words - static_cast<std::uint64_t>(fifo),
                          g.cdController.headLba);
        }
    }
    // Cleared ahead of the latch so that the interrupt state is taken with the channel already
    // idle; dmaComplete clears the bit again together with the trigger.
    c.chcr &= ~dma::kChcrStart;
    irqStatLatch();
    dmaComplete(dma::kCdrom);
}

void Core::dmaSpu() {
    // Called for its check alone: an SPU transfer before the Game is wired must abort like the
    // other device accesses.
    wiredGame(*this);
    const dma::ChannelRegisters& c = dma.channels[dma::kSpu];
    const std::uint64_t words = dma::dma_block_words(c.bcr);
    const std::uint32_t address = c.madr & 0x1FFFFC;
    std::uint32_t* buffer = dmaBuffer.data();
    if (!refusePastRamMirrors(dma::kSpu, words, c.bcr, address)) {
        if ((c.chcr & dma::kChcrToDevice) != 0) {
            tallow::debug(spuDmaChannel, "RAM 0x{:08X} -> SPU 0x{:06X}  {} words ({} B)  pc={:08X}",
                          kseg0(address), dma.spuTransferAddress, words, words * 4, regs.pc);
            if (words > 20000 && spuDmaChannel.enabled()) {
                // Which guest code uploads a large sound bank: the return addresses on the guest stack.
                tallow::Line line;
                line.append("  [vab-caller-chain]");
                const std::uint32_t sp = regs.r[psx::cpu::kSp];
                for (std::uint32_t i = 0; i < 512; ++i) {
                    // Checked before the read because a read of unmapped memory ends the run, and
                    // a log aid must not do that.
                    if (!mappedMainRamRange(sp + 4 * i, 4)) break;
                    const std::uint32_t w = mem_r32(sp + 4 * i);
                    const std::uint32_t page = w & 0x1FE000u;
                    // A guess by value: the word must be an aligned KSEG0 RAM address in a certain
                    // band of pages. 0x80041234 has page 0x40000 and is printed, 0x80010000 has
                    // page 0x10000 and is not. Stale stack words can pass as well, so the line is
                    // a hint rather than an exact call chain.
                    if (w >= 0x80000000u && w <= 0x801FFFFFu && (w & 3) == 0 && page >= 0x1E000u &&
                        page <= 0x80000u)
                        line.add(" {:08X}", w);
                }
                line.flush(tallow::Level::info, spuDmaChannel.name());
            }
            std::uint64_t done = 0;
            for (std::uint32_t chunk = 0; done < words; ++chunk) {
                const auto n = static_cast<std::uint32_t>(
                    std::min<std::uint64_t>(words - done, dma::kTransferBufferWords));
                const std::uint32_t base = address + 0x40000u * chunk;
                // RAM is copied to the buffer before the SPU sees it, since the guest range may
                // run across RAM's mirrors and need not be contiguous in host memory.
                for (std::uint32_t i = 0; i < n; ++i)
                    buffer[i] = mem_r32(base + 4 * i);
                psx::audio::spu::dmaWrite(buffer, static_cast<int>(n));
                done += n;
            }
        } else {
            std::uint64_t done = 0;
            for (std::uint32_t chunk = 0; done < words; ++chunk) {
                const auto n = static_cast<std::uint32_t>(
                    std::min<std::uint64_t>(words - done, dma::kTransferBufferWords));
                const int got = psx::audio::spu::dmaRead(buffer, static_cast<int>(n));
                const std::uint32_t base = address + 0x40000u * chunk;
                // The SPU may return fewer words than asked for. Just those are stored, and RAM
                // behind the shortfall keeps its contents, while the progress count still rises by
                // the full chunk so the loop ends.
                for (int i = 0; i < got; ++i)
                    mem_w32_unnotified(base + 4 * static_cast<std::uint32_t>(i), buffer[i]);
                done += n;
            }
            // Announces the whole declared range in one step after the last chunk, which covers
            // any words the SPU did not supply.
            psx::cpu::notifyExecutableWrite(*this, {address, address + static_cast<std::uint32_t>(4 * words)},
                                            ExecutableWriteSource::dma);
        }
    }
    dmaComplete(dma::kSpu);
    // Unlike the other channels, this one also delivers a kernel event. It follows dmaComplete, so
    // guest code woken by it finds the channel idle, and it is sent after a refused transfer too.
    deliverKernelEvent(0xF0000009u, 0xFFFFFFFFu);
}

void Core::dmaOtc() {
    const dma::ChannelRegisters& c = dma.channels[dma::kOtc];
    // A zero count means 0x10000 words, the most a 16-bit field can ask for, so the loop runs at
    // least once.
    const std::uint32_t count = (c.bcr & 0xFFFF) == 0 ? 0x10000u : (c.bcr & 0xFFFF);
    const std::uint32_t address = c.madr & 0x1FFFFC;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t at = address - 4 * i;
        // The table is built downwards, each entry linking to the word below and the last one
        // holding the end mark. From 0x1000 with count 3: 0x1000 gets 0x000FFC, 0x0FFC gets
        // 0x000FF8 and 0x0FF8 gets 0xFFFFFF.
        mem_w32_unnotified(at, i + 1 == count ? 0xFFFFFFu : (at - 4) & 0xFFFFFCu);
    }
    // A table that runs below address 0 wraps into unmapped space, which drops the stores; only the words
    // at and above 0 are RAM.
    const std::int64_t begin = std::int64_t{address} + 4 - 4 * std::int64_t{count};
    // The start is computed in signed 64 bits so a table below 0 shows as negative and is clamped.
    // Address 0x1000 with count 3 reports [0xFF8, 0x1004); address 8 with count 5 starts at -8 and
    // reports [0, 0xC).
    psx::cpu::notifyExecutableWrite(
        *this, {static_cast<std::uint32_t>(std::max<std::int64_t>(begin, 0)), address + 4},
        ExecutableWriteSource::dma);
    dmaComplete(dma::kOtc);
}

// --- MDEC transfers -------------------------------------------------------------------------------------

bool Core::mdecTransferPending() const {
    // Looks at the cursors rather than at the start bits, because a cursor is what still has words
    // to move. An abandoned transfer, whose cursor was zeroed, is not pending.
    return dma.mdecIn.remaining > 0 || dma.mdecOut.remaining > 0;
}

// Copies the registers into a cursor that the pump advances, so MADR and BCR keep the guest's
// values during the transfer. The first pump call may finish the whole transfer or none of it;
// what remains waits for later accesses.
void Core::mdecStart(dma::DmaChannel channel) {
    const dma::ChannelRegisters& c = dma.channels[channel];
    const std::uint64_t words = dma::dma_block_words(c.bcr);
    if (channel == dma::kMdecIn)
        tallow::debug("mdecdma", "DMA0(in)  start madr={:08X} bcr={:08X} words={}", c.madr, c.bcr, words);
    else
        tallow::debug("mdecdma", "DMA1(out) start madr={:08X} bcr={:08X} words={} canread={}", c.madr, c.bcr,
                      words, MDEC_DMACanRead());
    dma::MdecCursor& cursor = channel == dma::kMdecIn ? dma.mdecIn : dma.mdecOut;
    if (refuseOversized(channel, words, c.bcr, kMdecCursorWords, "an MDEC cursor counts")) {
        // A transfer started earlier on this channel may have left words behind. They are dropped
        // so the pump does not go on with them after the refusal.
        cursor.remaining = 0;
        dmaComplete(channel);
        return;
    }
    // Input addresses are aligned at once. Output keeps its two low bits in the cursor, and the
    // pump aligns the final address of each store instead.
    cursor.address = c.madr & (channel == dma::kMdecIn ? 0xFFFFFCu : 0xFFFFFFu);
    cursor.remaining = static_cast<std::int32_t>(words);
    // Both log guards start afresh so that a new transfer can report its own stall. Zero cannot
    // match a deferral key, since the kind in the key's top byte is at least 1.
    mdecWedgeReported = false;
    mdecLastDeferral = 0;
    mdec_dma_pump();
}

// Moves as many words as the decoder will take or give now, completes the channels that run out,
// and returns with the rest still in the cursors. It is called repeatedly while the guest polls,
// so it must be harmless when nothing can move.
void Core::mdec_dma_pump() {
    Game& g = wiredGame(*this);
    dma::MdecCursor& in = dma.mdecIn;
    dma::MdecCursor& out = dma.mdecOut;
    auto note = [this](std::uint32_t kind, std::int32_t count, const char* text) {
        // Packs the reason and the word count into one key, so repeated polls in the same state
        // log once. Kind 2 with 32 words gives 0x02000020; a change in either part logs again.
        const std::uint32_t key = (static_cast<std::uint32_t>(count) & 0xFFFFFFu) | (kind << 24);
        if (key == mdecLastDeferral) return;
        mdecLastDeferral = key;
        tallow::debug("mdecdma", "{} {} word(s) pending, {}",
                      kind == 2 ? "DMA1(out) deferred:" : "DMA0(in)  deferred:", count, text);
    };
    for (;;) {
        bool progress = false;
        while (in.remaining > 0 && MDEC_DMACanWrite()) {
            std::uint32_t words[16];
            // Input is offered in batches of at most 16 words, to match the local array. The words
            // are only peeked from RAM here, so those the decoder declines can be read again
            // later.
            const int batch = std::min<std::int32_t>(in.remaining, 16);
            for (int i = 0; i < batch; ++i)
                words[i] = mem_r32((in.address + 4 * static_cast<std::uint32_t>(i)) & 0x1FFFFC);
            const int accepted = g.mdec.dmaIn(words, batch);
            // Advances by what was accepted, not by what was offered: 10 words taken out of 16
            // move the address by 40 bytes and leave the other 6 pending.
            in.address = (in.address + 4 * static_cast<std::uint32_t>(accepted)) & 0xFFFFFF;
            in.remaining -= accepted;
            progress = progress || accepted > 0;
            // A short batch means the decoder is full for now. Leaving the loop gives the output
            // side its turn, which may make room.
            if (accepted < batch) break;
        }
        // Words go out while the decoder has them; each word taken lets the decoder move more of its block in.
        if (out.remaining > 0 && MDEC_DMACanRead()) {
            // The decoder may place words out of sequence, so the touched range is tracked by its
            // extremes. The enclosing test guarantees at least one pass through the loop, so the
            // starting values do not reach the notification.
            std::uint32_t lowest = 0xFFFFFFFFu;
            std::uint32_t highest = 0;
            while (out.remaining > 0 && MDEC_DMACanRead()) {
                std::uint32_t offset = 0;
                const std::uint32_t word = MDEC_DMARead(&offset);
                // The decoder gives the offset in words, relative to the cursor. The cursor itself
                // still goes up by one word per word taken, whatever the offset was.
                const std::uint32_t at = (out.address + 4 * offset) & 0x1FFFFC;
                mem_w32_unnotified(at, word);
                lowest = std::min(lowest, at);
                highest = std::max(highest, at);
                out.address = (out.address + 4) & 0xFFFFFF;
                --out.remaining;
            }
            psx::cpu::notifyExecutableWrite(*this, {lowest, highest + 4}, ExecutableWriteSource::dma);
            progress = true;
        }
        // The start bit makes completion happen once: dmaComplete clears it, so later rounds and
        // later pump calls pass by. Input and output complete independently, often with input
        // first.
        if (in.remaining == 0 && (dma.channels[dma::kMdecIn].chcr & dma::kChcrStart) != 0) {
            tallow::debug("mdecdma", "DMA0(in)  complete");
            dmaComplete(dma::kMdecIn);
        }
        if (out.remaining == 0 && (dma.channels[dma::kMdecOut].chcr & dma::kChcrStart) != 0) {
            tallow::debug("mdecdma", "DMA1(out) complete");
            dmaComplete(dma::kMdecOut);
        }
        if (in.remaining == 0 && out.remaining == 0) return;
        if (progress) continue;
        // Neither side moved, so the decoder is given time to run before the transfer is put off.
        // If a side with words left becomes ready, another round follows; otherwise the loop ends
        // and the reason is worked out below.
        MDEC_Run(0x40000000);
        // Only a side that still has words can make progress; a ready side with nothing left would spin.
        if ((in.remaining > 0 && MDEC_DMACanWrite()) || (out.remaining > 0 && MDEC_DMACanRead())) continue;
        break;
    }

    // From here on nothing is moved; the status just sorts the stall into an ordinary wait, logged
    // at debug level, or a state reported as an error.
    const std::uint32_t status = MDEC_Read(0, kMdecStatus);
    const bool inCommand = ((status >> 29) & 1) != 0;
    const bool outEmpty = ((status >> 31) & 1) != 0;
    const std::uint32_t counter = status & 0xFFFF;
    if (in.remaining > 0 && inCommand && out.remaining == 0 && !outEmpty) {
        // An ordinary wait: the decoder holds output, and no output transfer is active to drain
        // it. Input can go on once the guest starts DMA1 or reads the data port.
        note(1, in.remaining, "decoder blocked on output");
    } else if (in.remaining == 0 && out.remaining > 0) {
        // All input has been handed over and output is still owed, so the decoder simply has not
        // produced the rest yet.
        note(2, out.remaining, "awaiting decoder output");
    } else if (in.remaining > 0 && !inCommand && counter == 0xFFFF) {
        // The status is pumped over and over while the guest polls, so the flag limits this error
        // to one report per started transfer; mdecStart clears it.
        if (!mdecWedgeReported) {
            mdecWedgeReported = true;
            tallow::error(
                "mdec",
                "DMA0 in: {} word(s) pending @{:08X} but the decode command has retired (InCommand clear, "
                "InCounter=0xFFFF) — input remainder outlives the command; transfer cannot complete. "
                "MDEC1 status={:08X}",
                in.remaining, in.address, status);
        }
    } else if (in.remaining > 0 && !inCommand) {
        // Not an error, since the guest may start the transfer before it writes the decode
        // command. That write goes through io_write, which pumps again.
        note(3, in.remaining, "no decode command in flight");
    } else if (!mdecWedgeReported) {
        // Catches the combinations the earlier cases leave, such as both directions having words
        // while neither can move. It shares the flag with the error above, so a started transfer
        // yields one of the two reports at most.
        mdecWedgeReported = true;
        tallow::error(
            "mdec",
            "DMA pump wedged: no progress possible. DMA0 {} word(s) pending @{:08X}, DMA1 {} word(s) pending "
            "@{:08X}, MDEC1 status={:08X} (InCommand={} outfifo_has_data={})",
            in.remaining, in.address, out.remaining, out.address, status, inCommand ? 1 : 0,
            outEmpty ? 0 : 1);
    }
}
