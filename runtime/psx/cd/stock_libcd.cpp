/*
 * Carries out the guest's CD library calls natively. Each bound entry takes its arguments from the
 * guest registers, works on the game's shared StockCdState and CD controller, and puts its answer
 * in v0. A position must be set, by a command or a file search, before read or getSector can
 * deliver sectors. Command and control calls apply the command first and then form a response,
 * which sync can publish again. A read command marks the stream active; readStarted may then run
 * the guest's ready callback in a loop until the guest stops the read.
 */
#include "psx/cd/stock_libcd.h"

#include "cpu/guest_call.h"
#include "psx/audio/xa_stream.h"
#include "psx/cd/cd_controller.h"
#include "psx/cd/disc.h"
#include "psx/cd/disc_toc.h"
#include "psx/cd/read_completion.h"
#include "psx/core/core.h"
#include "psx/game/game.h"
#include "tallow/log.h"

#include <algorithm>
#include <cstring>

namespace psx::cd {

namespace {

using psx::cpu::ExecutableWriteSource;
using psx::cpu::kA0;
using psx::cpu::kA1;
using psx::cpu::kA2;
using psx::cpu::kA3;
using psx::cpu::kRa;
using psx::cpu::kV0;

// Bounds the callback loop in readStarted, which would otherwise hang on a guest that never
// pauses.
constexpr int kFiniteReadLimit = 65536;
constexpr std::uint32_t kRawBytes = 2352;

StockCdState& stateOf(Core& core) {
    return core.game->stockCd;
}

CdController& controllerOf(Core& core) {
    return core.game->cdController;
}

bool readRawSector(Core& core, std::uint32_t lba, std::uint8_t* out) {
    Disc* disc = controllerOf(core).disc;
    return disc != nullptr && disc->readRaw(lba, out, kRawBytes);
}

// Equal cursor and end mean the buffer is used up, so the next getSector loads the sector at the
// current position.
void restartSectorStream(StockCdState& s) {
    s.sectorCursor = s.sectorEnd = 0;
    s.sectorLba = -1;
}

// Position from the three BCD bytes at p (nothing for p 0); the CdGetSector stream restarts.
void takePosition(Core& core, const char* label, std::uint32_t p) {
    if (p == 0) return;
    StockCdState& s = stateOf(core);
    const std::uint8_t m = core.mem_r8(p), sec = core.mem_r8(p + 1), f = core.mem_r8(p + 2);
    // BCD 00:02:16 is LBA 16; times before 00:02:00 lie in the lead-in and come out negative.
    const std::int32_t lba = msfToLba(fromBcd(m), fromBcd(sec), fromBcd(f));
    // Done before the range check, so even a refused position discards the sector left in the
    // buffer.
    restartSectorStream(s);
    if (lba < 0) {
        s.position = -1;
        tallow::error("cd", "{} {:02X}:{:02X}:{:02X} is inside the lead-in; no position set", label, m, sec, f);
        return;
    }
    if (psx::audio::XaStream* xa = controllerOf(core).xa) xa->setLoc(static_cast<std::uint32_t>(lba));
    s.position = lba;
    tallow::debug("cd", "{} {:02X}:{:02X}:{:02X} -> LBA {}", label, m, sec, f, lba);
}

std::uint32_t arg(const Core& core, std::uint32_t reg) {
    return core.regs.r[reg];
}

// Turns a member function into a plain function the platform table can hold. The library object is
// looked up at call time, and with none bound the call does nothing.
template <void (StockLibcd::*member)(Core&) const>
void serveBound(Core* core) {
    const StockLibcd* libcd = core->game->stockCd.libcd;
    if (libcd != nullptr) (libcd->*member)(*core);
}

} // namespace

// ---- state ----

void StockResponse::publish(Core& core, std::uint32_t address) const {
    if (address == 0) return;
    for (std::uint32_t i = 0; i < bytes.size(); ++i)
        core.mem_w8(address + i, bytes[i], ExecutableWriteSource::mapped_store);
}

// ---- free helpers ----

bool commandCarriesPosition(std::uint8_t command) {
    // These commands take a position along with their own action. Setloc, 0x02, is not among them
    // because applyCommand handles it separately.
    return command == 0x03 || command == 0x06 || command == 0x15 || command == 0x16 || command == 0x1B;
}

void zeroStockResult(Core& core, std::uint32_t address) {
    StockResponse{}.publish(core, address);
}

// Offsets count from the start of a raw 2352-byte sector: 12 sync bytes, 4 header bytes, 8
// subheader bytes, then data. The first two framings run to the sector's end (24 + 2328, 12 +
// 2340), the last gives user data only. Bit 0x10 is tested first, so a mode with both bits set
// yields 2328 bytes.
SectorFraming sectorFraming(std::uint8_t mode) {
    if ((mode & 0x10) != 0) return {24, 2328};
    if ((mode & 0x20) != 0) return {12, 2340};
    return {24, 2048};
}

// Keeps the guest library's own record of the last command, position and mode current, for guest
// code that reads those variables directly. A slot address of 0 means the library has no such
// variable.
void publishStockCommandWorkArea(Core& core, const StockCommandWorkArea& area, StockCdCommand command) {
    const std::uint32_t p = command.parameter;
    if (area.commandSlot != 0) core.mem_w8(area.commandSlot, command.command, ExecutableWriteSource::mapped_store);
    if (p != 0 && command.command == 0x02 && area.positionSlot != 0)
        for (std::uint32_t i = 0; i < 4; ++i)
            core.mem_w8(area.positionSlot + i, core.mem_r8(p + i), ExecutableWriteSource::mapped_store);
    if (p != 0 && command.command == 0x0E && area.modeSlot != 0)
        core.mem_w8(area.modeSlot, core.mem_r8(p), ExecutableWriteSource::mapped_store);
}

bool beginStockCommand(Core& core, StockCdCommand command, std::uint32_t r) {
    StockCdState& s = stateOf(core);
    CdController& cd = controllerOf(core);
    // Emptied first, so after a refused command sync publishes zeros and not the answer to an
    // earlier command.
    s.response = {};
    s.responseValid = false;
    const std::uint8_t c = command.command;
    const auto answered = [&](const std::array<std::uint8_t, 8>& bytes) {
        s.response.bytes = bytes;
        s.responseValid = true;
        s.response.publish(core, r);
        return true;
    };
    const auto refused = [&](const char* reason) {
        zeroStockResult(core, r);
        tallow::error("cd", "stock command 0x{:02X} refused: {}", c, reason);
        return false;
    };
    constexpr const char* kTocReason = "the disc TOC, track or layout is unavailable";
    std::array<std::uint8_t, 8> bytes{};
    switch (c) {
    case 0x10:
        if (!cd.getlocL(bytes.data())) return refused("no sector header is latched");
        return answered(bytes);
    case 0x11:
        if (!cd.getlocP(bytes.data())) return refused(kTocReason);
        return answered(bytes);
    case 0x13:
    case 0x14: {
        psx::disc_toc::BcdPair pair;
        bool ok = false;
        if (cd.disc != nullptr) {
            // 0x13 asks for the track range and needs no parameter; 0x14 reads its BCD track
            // number from the parameter address, so a null one is refused.
            if (c == 0x13)
                ok = psx::disc_toc::track_range(*cd.disc, pair);
            else if (command.parameter != 0)
                ok = psx::disc_toc::track_start(*cd.disc, core.mem_r8(command.parameter), pair);
        }
        if (!ok) return refused(kTocReason);
        // The drive status leads, then the BCD pair: on a 12-track disc, 0x13 answers status,
        // 0x01, 0x12 and five zeros.
        bytes = {cd.status, pair.first, pair.second, 0, 0, 0, 0, 0};
        return answered(bytes);
    }
    default:
        // Other commands succeed with eight zero bytes, while responseValid stays false.
        s.response.publish(core, r);
        return true;
    }
}

// ---- the library ----

StockLibcd::~StockLibcd() = default;

void StockLibcd::bind(Game& game) const& {
    // The game keeps a bare pointer, so this object must outlive its use by the bound entries.
    game.stockCd.libcd = this;
    // True only when a callback slot is named and completions do not go through the interrupt
    // path, that is, when the pump or the readStarted loop calls the callback.
    game.cdController.stockDelivers = readyCallbackSlot != 0 && !deliversOnInterrupt();
    PlatformHle& table = game.platformHle;
    table.bindStock(readEntry, &serveBound<&StockLibcd::read>);
    table.bindStock(readSyncEntry, &serveBound<&StockLibcd::readSync>);
    table.bindStock(commandEntry, &serveBound<&StockLibcd::command>);
    table.bindStock(controlEntries[0], &serveBound<&StockLibcd::control>);
    table.bindStock(controlEntries[1], &serveBound<&StockLibcd::control>);
    table.bindStock(controlFireEntry, &serveBound<&StockLibcd::controlFire>);
    table.bindStock(syncEntry, &serveBound<&StockLibcd::sync>);
    table.bindStock(searchFileEntry, &serveBound<&StockLibcd::searchFile>);
    table.bindStock(getSectorEntry, &serveBound<&StockLibcd::getSector>);
}

void StockLibcd::applyCommand(Core& core) const {
    StockCdState& s = stateOf(core);
    CdController& cd = controllerOf(core);
    const auto c = static_cast<std::uint8_t>(arg(core, kA0) & 0xFF);
    const std::uint32_t p = arg(core, kA1);
    // A null parameter block reads as zeros, so the code below needs no check of its own.
    const auto param = [&](std::uint32_t i) -> std::uint8_t { return p != 0 ? core.mem_r8(p + i) : 0; };
    if (tallow::channel_on("cdcmd"))
        tallow::debug("cdcmd", "cmd=0x{:02X} param=[{:02X} {:02X} {:02X} {:02X}] mode={} ra=0x{:08X}", c, param(0),
                      param(1), param(2), param(3), arg(core, kA3), arg(core, kRa));
    const std::uint8_t m = param(0);
    publishStockCommandWorkArea(core, workArea, {c, p});
    // Has to come before the switch, since the read commands start from the position set here.
    if (c == 0x02)
        takePosition(core, "setloc", p);
    else if (commandCarriesPosition(c))
        takePosition(core, "implicit setloc", p);
    switch (c) {
    case 0x06:
    case 0x1B:
        if (cd.xa != nullptr) cd.xa->start();
        if (s.position >= 0) cd.beginRead(static_cast<std::uint32_t>(s.position));
        s.streamActive = 1;
        // Makes pumpStream take a fresh starting point, so a new stream does not inherit the
        // sectors owed to the previous one.
        s.streamOrigin.reset();
        readStarted(core);
        break;
    case 0x08:
    case 0x09:
        if (cd.xa != nullptr) cd.xa->stop();
        // Clearing these two flags is how the guest ends a read: reading stops the loop in
        // readStarted, streamActive the one in pumpStream. Both may be waiting further up the call
        // stack, as the command can come from inside the ready callback.
        s.reading = 0;
        s.streamActive = 0;
        cd.issueCommand(c);
        break;
    case 0x0D:
        cd.setFilter(m, param(1));
        break;
    case 0x0E:
        cd.setMode(m);
        break;
    default:
        break;
    }
    core.irqStatLatch();
}

namespace {
// The command takes effect before its answer is formed. The result address is a parameter because
// controlFire has none and passes 0, which publishing skips.
bool mirrorAndAnswer(const StockLibcd& libcd, Core& core, std::uint32_t resultAddress) {
    const StockCdCommand c{static_cast<std::uint8_t>(arg(core, kA0) & 0xFF), arg(core, kA1)};
    libcd.applyCommand(core);
    return beginStockCommand(core, c, resultAddress);
}
} // namespace

// Success is 0 here, the reverse of control and controlFire, which return 1.
void StockLibcd::command(Core& core) const {
    core.regs.r[kV0] = mirrorAndAnswer(*this, core, arg(core, kA2)) ? 0 : 1;
}

void StockLibcd::control(Core& core) const {
    core.regs.r[kV0] = mirrorAndAnswer(*this, core, arg(core, kA2)) ? 1 : 0;
}

void StockLibcd::controlFire(Core& core) const {
    core.regs.r[kV0] = mirrorAndAnswer(*this, core, 0) ? 1 : 0;
}

// read finishes its whole transfer before it returns, so 0 sectors are left to wait for.
void StockLibcd::readSync(Core& core) const {
    zeroStockResult(core, arg(core, kA1));
    core.regs.r[kV0] = 0;
}

void StockLibcd::sync(Core& core) const {
    stateOf(core).response.publish(core, arg(core, kA1));
    // Commands complete within their own call; 2 reports that at once and the guest's wait loop
    // ends.
    core.regs.r[kV0] = 2;
}

void StockLibcd::read(Core& core) const {
    StockCdState& s = stateOf(core);
    const std::uint32_t n = arg(core, kA0), d = arg(core, kA1);
    const auto mode = static_cast<std::uint8_t>(arg(core, kA2) & 0xFF);
    if (s.position < 0) {
        tallow::error("cd", "CdRead({} sectors) with no Setloc; the drive was never positioned", n);
        core.regs.r[kV0] = 0;
        return;
    }
    const SectorFraming framing = sectorFraming(mode);
    const auto first = static_cast<std::uint32_t>(s.position);
    std::array<std::uint8_t, kRawBytes> raw{};
    // Sectors go to guest memory one by one, and the position moves only after the last. If the
    // fourth of 8 cannot be read, three have been written, the position is unchanged and v0 is 0.
    for (std::uint32_t i = 0; i < n; ++i) {
        if (!readRawSector(core, first + i, raw.data())) {
            tallow::error("cd", "CdRead: LBA {} unreadable at sector {}/{}; {} sector(s) delivered, the rest not written",
                          first + i, i, n, i);
            core.regs.r[kV0] = 0;
            return;
        }
        core.mem_write(d + i * framing.size,
                       std::span<const std::uint8_t>(raw.data() + framing.offset, framing.size),
                       ExecutableWriteSource::module_load);
    }
    s.position += static_cast<std::int32_t>(n);
    restartSectorStream(s);
    s.reading = 0;
    tallow::debug("cd", "CdRead {} sector(s) x {} bytes from LBA {} -> 0x{:08X} (mode 0x{:02X})", n, framing.size,
                  first, d, mode);
    const StockReadLanding landing{first, n, d, n * framing.size};
    // Announced before readLanded, which may queue the completion whose callback goes on to use
    // this data.
    announceStockReadLanding(core, landing);
    readLanded(core, landing, mode);
    core.regs.r[kV0] = 1;
}

void StockLibcd::searchFile(Core& core) const {
    const std::uint32_t record = arg(core, kA0), nameAddress = arg(core, kA1);
    std::string name;
    // A name without a terminator is cut at 79 characters.
    for (std::uint32_t i = 0; i < 79; ++i) {
        const char ch = static_cast<char>(core.mem_r8(nameAddress + i));
        if (ch == '\0') break;
        name.push_back(ch == '\\' ? '/' : ch);
    }
    Disc* disc = controllerOf(core).disc;
    const FoundFile found = disc != nullptr ? disc->findFile(name.c_str()) : FoundFile{};
    if (!found.found) {
        tallow::error("cd", "CdSearchFile: '{}' not found on the disc image", name);
        core.regs.r[kV0] = 0;
        return;
    }
    const std::uint32_t lba = found.location.lba, size = found.location.length;
    // The record holds absolute time: LBA 5000 gives t = 5150, stored as BCD 01:08:50. Byte 3
    // stays 0 and the size follows in little-endian order.
    const std::uint32_t t = lba + 150;
    std::array<std::uint8_t, 24> out{};
    out[0] = toBcd(t / 4500);
    out[1] = toBcd((t / 75) % 60);
    out[2] = toBcd(t % 75);
    for (int i = 0; i < 4; ++i)
        out[static_cast<std::size_t>(4 + i)] = static_cast<std::uint8_t>(size >> (8 * i));
    // Copies the path as the guest asked for it; one of 16 characters or more fills the field and
    // leaves no terminator.
    std::memcpy(out.data() + 8, name.data(), std::min<std::size_t>(name.size(), 16));
    for (std::uint32_t i = 0; i < out.size(); ++i)
        core.mem_w8(record + i, out[i], ExecutableWriteSource::mapped_store);
    // A read that follows the search can start at the file without a Setloc.
    stateOf(core).position = static_cast<std::int32_t>(lba);
    tallow::debug("cd", "CdSearchFile '{}' -> LBA {}, {} bytes", name, lba, size);
    core.regs.r[kV0] = record;
}

void StockLibcd::getSector(Core& core) const {
    StockCdState& s = stateOf(core);
    const std::uint32_t d = arg(core, kA0), words = arg(core, kA1);
    if (s.position < 0) {
        tallow::error("cd", "CdGetSector(dest=0x{:08X}, {} words) with no Setloc; no sector to serve", d, words);
        core.regs.r[kV0] = 1;
        return;
    }
    // Widened because four times a 32-bit word count may not fit 32 bits.
    const std::uint64_t bytes = 4ull * words;
    std::uint64_t delivered = 0;
    while (delivered < bytes) {
        if (s.sectorCursor >= s.sectorEnd) {
            if (!readRawSector(core, static_cast<std::uint32_t>(s.position), s.sectorBuffer.data())) {
                tallow::error("cd", "CdGetSector: LBA {} unreadable; {} of {} bytes delivered, rest not written",
                              s.position, delivered, bytes);
                core.regs.r[kV0] = 1;
                return;
            }
            s.sectorLba = s.position;
            tallow::debug("cd", "sector LBA {} header {:02X}:{:02X}:{:02X} mode {:02X}", s.sectorLba, s.sectorBuffer[12],
                          s.sectorBuffer[13], s.sectorBuffer[14], s.sectorBuffer[15]);
            // Serving starts after the sync bytes, so a sector yields 2340 bytes. A guest asking
            // for 3 words gets header and subheader, and a further 512 words are the 2048 bytes of
            // user data; the cursor carries over between calls.
            s.sectorCursor = 12;
            s.sectorEnd = static_cast<std::int32_t>(kRawBytes);
            // The position already names the following sector while this one is being served, so a
            // request larger than the rest of the buffer runs on into it.
            s.position += 1;
        }
        const auto k = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(bytes - delivered, static_cast<std::uint64_t>(s.sectorEnd - s.sectorCursor)));
        core.mem_write(static_cast<std::uint32_t>(d + delivered),
                       std::span<const std::uint8_t>(s.sectorBuffer.data() + s.sectorCursor, k),
                       ExecutableWriteSource::module_load);
        s.sectorCursor += static_cast<std::int32_t>(k);
        delivered += k;
    }
    tallow::debug("cd", "CdGetSector {} words -> 0x{:08X} (sector LBA {}, cursor {}/{})", words, d, s.sectorLba,
                  s.sectorCursor, s.sectorEnd);
    core.regs.r[kV0] = 0;
}

psx::cpu::ExecutionResult StockLibcd::callReady(Core& core, std::uint32_t callback) const {
    // a0 is 1, the data-ready code, and a1 is a null result pointer.
    const std::array<std::uint32_t, 2> args{1, 0};
    return psx::cpu::dispatchGuestWithArguments(core, callback, args, psx::cpu::ExecutionBudget::currentTurn(core));
}

void StockLibcd::readStarted(Core& core) const {
    // The loop serves only libraries with no native read entry; with one, a started stream is left
    // to pumpStream.
    if (readEntry != 0) return;
    StockCdState& s = stateOf(core);
    // The callback may issue another read command, which leads back here; finiteReadActive keeps
    // that from starting a second loop inside the first.
    if (readyCallbackSlot == 0 || s.finiteReadActive != 0) return;
    s.reading = 1;
    s.finiteReadActive = 1;
    const GuestRegisters saved = core.regs;
    int i = 0;
    while (s.reading != 0) {
        // Read again on each pass, since the callback may replace or remove itself.
        const std::uint32_t callback = core.mem_r32(readyCallbackSlot);
        if (callback == 0) break;
        psx::cpu::ExecutionResult result = callReady(core, callback);
        if (!result.returned()) {
            core.regs = saved;
            // Cleared on this path too, or later reads would be taken for nested ones and never
            // get their callbacks.
            s.finiteReadActive = 0;
            psx::cpu::completeOrPropagate(core, std::move(result));
            return;
        }
        if (++i >= kFiniteReadLimit) break;
    }
    core.regs = saved;
    s.finiteReadActive = 0;
    if (i < kFiniteReadLimit)
        tallow::debug("cd", "stock read complete: {} ready-callback invocation(s)", i);
    else
        tallow::error("cd", "stock read did not terminate after {} sectors; the guest never issued Pause/Stop. Read "
                            "abandoned; treat its data as incomplete.",
                      i);
}

} // namespace psx::cd
