#include "synthetic_title.h"

#include "cd/iso9660_writer.h"
#include "mips_asm.h"

#include "fake_devices.h"
#include "psx/catalog/single_title_catalog.h"
#include "psx/core/core.h"
#include "psx/game/game.h"
#include "runtime/catalog.h"
#include "runtime/runtime.h"
#include "tallow/config.h"
#include "tallow/sha.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace zentrix::test::synthetic {
namespace {

using namespace mips;

constexpr const char* kDiscVar = "ZENTRIX_KR_DISC";

// The upper half for a lui that an addiu/lw/sw with the lower half completes (the lower half is signed).
constexpr std::uint32_t hi(std::uint32_t address) {
    return (address + 0x8000) >> 16;
}
constexpr std::int32_t lo(std::uint32_t address) {
    return static_cast<std::int16_t>(address & 0xFFFF);
}

// The words every trampoline begins with: count the call and, while there is room, log it.
std::vector<std::uint32_t> loggerWords(std::uint32_t address) {
    static_assert(kCallCount + 16 == kCallLog && (kCallLog & 0xFFFF) == 0);
    std::vector<std::uint32_t> words = {
        lui(at, kCallLog >> 16),
        lw(t9, -16, at),
        nop(),
        sltiu(t7, t9, kCallLogCapacity),
        sll(t8, t9, 4),
        sll(t6, t9, 3),
        addu(t8, t8, t6),
        addu(t8, t8, at),
        addiu(t9, t9, 1),
        sw(t9, -16, at),
        beq(t7, zero, 8),
        lui(t9, address >> 16),
        ori(t9, t9, address & 0xFFFF),
        sw(t9, 0, t8),
        sw(ra, 4, t8),
        sw(a0, 8, t8),
        sw(a1, 12, t8),
        sw(a2, 16, t8),
        sw(a3, 20, t8),
    };
    return words;
}

std::vector<std::uint32_t> spinTask() {
    return {lui(t1, hi(kSpinCount)), lw(t0, lo(kSpinCount), t1), nop(), addiu(t0, t0, -1), bne(t0, zero, -2), nop(),
            lui(a0, 0xff00), jal(0x800eddbc), nop(), j(kSpinTask), nop()};
}

// Pads a piece of a routine with nops so that, with the `jal` and its delay slot that follow, it is
// `count` instructions long: the twins charge what the native forms charge, piece by piece.
void padTo(std::vector<std::uint32_t>& words, std::size_t pieceStart, std::size_t count) {
    EXPECT_LE(words.size() - pieceStart + 2, count);
    while (words.size() - pieceStart + 2 < count)
        words.push_back(nop());
}

std::vector<std::uint32_t> plainReturn() {
    return {jr(ra), nop()};
}

std::vector<Stub> buildStubTable() {
    const auto stub = [](std::uint32_t address, const char* name, std::vector<std::uint32_t> body = {}) {
        return Stub{address, name, std::move(body)};
    };
    return {
        // The start-up's C library initialiser.
        stub(kLibcInit, "libc initialiser"),
        // gameMain's boot prefix: the second call sets up the display buffers the loop alternates.
        // The first publishes the game's projection (SetGeomOffset(160, 120)), as the game's set-up does
        // before any field is presented.
        stub(0x800dae84, "gameMain boot call 1",
             {addiu(sp, sp, -24), sw(ra, 20, sp), addiu(a0, zero, 160), jal(0x800e90c8), addiu(a1, zero, 120),
              lw(ra, 20, sp), addiu(sp, sp, 24), jr(ra), nop()}),
        stub(0x8001213c, "gameMain boot call 2",
             {lui(at, hi(0x80142f80)), lui(t0, hi(0x80166c10)), addiu(t0, t0, lo(0x80166c10)),
              sw(t0, lo(0x80142f80), at), jr(ra), nop()}),
        // The main loop's calls.
        stub(0x800eaad8, "PutDispEnv"),
        stub(0x800ea880, "PutDrawEnv"),
        stub(0x800ea80c, "DrawOTag"),
        stub(0x800ea714, "ClearOTagR"),
        stub(0x800168d8, "loop call 0x800168d8"),
        // In music state 7 the dispatcher reaches the state-7 handler.
        stub(0x800169d8, "XA/BGM dispatcher",
             {lui(t0, hi(0x80139530)), lw(t0, lo(0x80139530), t0), addiu(t1, zero, 7), bne(t0, t1, 7), nop(),
              addiu(sp, sp, -24), sw(ra, 20, sp), jal(0x80016e84), nop(), lw(ra, 20, sp), addiu(sp, sp, 24),
              jr(ra), nop()}),
        stub(0x80012328, "loop call 0x80012328"),
        stub(0x80015e0c, "VRAM queue clear"),
        // Switches into the task kUpdateTaskHandle names, if any, and returns when it hands control back.
        stub(0x80012600, "UpdateTasks",
             {lui(t0, hi(kUpdateTaskHandle)), lw(a0, lo(kUpdateTaskHandle), t0), nop(), beq(a0, zero, 7), nop(),
              addiu(sp, sp, -24), sw(ra, 20, sp), jal(0x800eddbc), nop(), lw(ra, 20, sp), addiu(sp, sp, 24),
              jr(ra), nop()}),
        stub(0x80014780, "loop call 0x80014780"),
        stub(0x800ea20c, "DrawSync"),
        // The graphics library's routines the display initialisation calls.
        stub(0x800e9d4c, "ResetGraph"),
        stub(0x800ea3a0, "ClearImage"),
        stub(0x800ea170, "SetDispMask"),
        stub(0x800e9424, "PutDrawEnv"),
        stub(0x80015e54, "VRAM queue upload"),
        stub(0x80016004, "loop call 0x80016004"),
        stub(0x80012454, "loop call 0x80012454"),
        // The class-0 interrupt handler: counts the field.
        stub(kVblankHandler, "VBLANK handler",
             {lui(at, hi(0x8011dc50)), lw(t0, lo(0x8011dc50), at), nop(), addiu(t0, t0, 1),
              sw(t0, lo(0x8011dc50), at), jr(ra), nop()}),
        // The bodies the pass-through overrides run.
        stub(0x800e90c8, "SetGeomOffset"),
        stub(0x800e9354, "SetDefDrawEnv"),
        stub(0x80023db8, "object draw pass"),
        stub(0x800281e8, "last layer update"),
        stub(0x800e84d8, "stream interrupt sector"),
        stub(0x800e5d20, "CdSync"),
        stub(0x800e5d90, "CdControl", {jr(ra), addiu(v0, zero, 1)}),
        stub(0x80016ff4, "decompressor"),
        stub(0x800ea4d0, "LoadImage"),
        // The movie transactions' calls.
        stub(0x800190f0, "stream start call 0x800190F0"),
        stub(0x800ecde0, "stream start call 0x800ECDE0"),
        stub(0x800ed084, "movie call 0x800ED084"),
        stub(0x800e5a9c, "stream start call 0x800E5A9C"),
        stub(0x800e8278, "stream start call 0x800E8278"),
        stub(0x800192f8, "stream start call 0x800192F8"),
        stub(0x80018fd0, "stream start call 0x80018FD0"),
        stub(0x800e61bc, "stream start call 0x800E61BC"),
        stub(0x800e62c0, "stream start call 0x800E62C0"),
        stub(0x80019228, "stream start call 0x80019228"),
        stub(0x800e83f4, "stream start call 0x800E83F4"),
        stub(0x800ed574, "stream start call 0x800ED574"),
        stub(0x800e8300, "stream start call 0x800E8300"),
        stub(0x800e5ff4, "movie cleanup call 0x800E5FF4"),
        stub(0x800e6178, "movie cleanup call 0x800E6178"),
        stub(0x800e5d78, "movie cleanup call 0x800E5D78"),
        stub(0x800e8130, "movie cleanup call 0x800E8130"),
    };
}

std::vector<ExecutableWord> dataWords() {
    return {
        {kMemorySizeWord, 0x00200000},
        {kStackSizeWord, 0x00008000},
        {kGpuStatusWord, 0x14802000},
        {kHsyncCounterWord, 0},
        {kSpinCount, 1},
        {kUpdateTaskHandle, 0},
        // The game's interrupt table names its VBLANK handler; its VSync reads through these pointers.
        {0x8011cb98, kVblankHandler},
        {0x8011cb84, 0x1f801814},
        {0x8011cb88, 0x1f801110},
    };
}

void put32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void putWords(std::vector<std::uint8_t>& bytes, std::uint32_t address, const std::vector<std::uint32_t>& words) {
    for (std::uint32_t word : words) {
        EXPECT_GE(address, kTextAddress);
        EXPECT_LE(address + 4, kTextAddress + kTextBytes);
        put32(bytes, 0x800 + (address - kTextAddress), word);
        address += 4;
    }
}

std::uint32_t word32(const Core& core, std::uint32_t address) {
    return const_cast<Core&>(core).mem_r32(address);
}

} // namespace

const std::vector<Stub>& stubTable() {
    static const std::vector<Stub> table = buildStubTable();
    return table;
}

const Stub* findStub(std::uint32_t address) {
    for (const Stub& s : stubTable())
        if (s.address == address) return &s;
    return nullptr;
}

std::vector<std::uint32_t> startUpCode() {
    // Clear the .bss, take the stack top from the memory-size word less 16, set gp, derive the heap base
    // and size, store both and call the initialiser with the heap in a0/a1.
    const std::int32_t sizeLo = lo(kMemorySizeWord);
    return {
        lui(t0, hi(kBssBegin)), addiu(t0, t0, lo(kBssBegin)), lui(t1, hi(kBssEnd)), addiu(t1, t1, lo(kBssEnd)),
        sw(zero, 0, t0), addiu(t0, t0, 4), sltu(t8, t0, t1), bne(t8, zero, -4), nop(),
        lui(t2, hi(kMemorySizeWord)), lw(t2, sizeLo, t2), addiu(t2, t2, -16), lui(t3, 0x8000), or_(sp, t2, t3),
        or_(fp, sp, zero), lui(gp, hi(kGlobalPointer)), addiu(gp, gp, lo(kGlobalPointer)),
        lui(t4, hi(kHeapBase)), addiu(t4, t4, lo(kHeapBase)), sll(t4, t4, 3), srl(t4, t4, 3),
        lui(t5, hi(kMemorySizeWord)), lw(t5, sizeLo, t5), lui(t6, hi(kStackSizeWord)),
        lw(t6, lo(kStackSizeWord), t6), subu(t5, t5, t6), subu(a1, t5, t4), lui(t7, hi(kHeapSizeStore)),
        sw(a1, lo(kHeapSizeStore), t7), lui(t7, hi(kHeapBaseStore)), sw(t4, lo(kHeapBaseStore), t7),
        jal(kLibcInit), addiu(a0, t4, 4),
        // Never run: the boot prefix takes over after the initialiser.
        break_(0),
    };
}

std::vector<std::uint32_t> displayInitTwin() {
    constexpr std::uint32_t kBuffer0 = 0x80166c10, kCopy0 = 0x801395a8, kCopy1 = 0x801395bc;
    std::vector<std::uint32_t> w = {addiu(sp, sp, -48),   sw(s1, 36, sp), addu(s1, a0, zero), sw(s2, 40, sp),
                                    addu(s2, a1, zero),   sw(s0, 32, sp), lui(s0, hi(kBuffer0)),
                                    addiu(s0, s0, lo(kBuffer0)), sw(ra, 44, sp), lui(t1, hi(kCopy0))};
    static_assert(hi(kCopy0) == hi(kCopy1 + 16));
    for (std::int32_t i = 0; i < 5; ++i)
        w.insert(w.end(), {lw(t0, 4 * i, s0), nop(), sw(t0, lo(kCopy0) + 4 * i, t1)});
    for (std::int32_t i = 0; i < 5; ++i)
        w.insert(w.end(), {lw(t0, 160 + 4 * i, s0), nop(), sw(t0, lo(kCopy1) + 4 * i, t1)});
    padTo(w, 0, 55);
    w.insert(w.end(), {jal(0x800e9d4c), addu(a0, zero, zero)});
    std::size_t piece = w.size();
    w.insert(w.end(), {addu(a0, zero, zero), sh(zero, 24, sp), sh(zero, 26, sp), addiu(v0, zero, 480),
                       sh(v0, 28, sp), sh(v0, 30, sp)});
    padTo(w, piece, 9);
    w.insert(w.end(), {addiu(a0, sp, 24), addu(a1, zero, zero), addu(a2, zero, zero), jal(0x800ea3a0),
                       addu(a3, zero, zero)});
    w.insert(w.end(), {jal(0x800ea20c), addu(a0, zero, zero), jal(0x800ea170), addiu(a0, zero, 1)});
    w.insert(w.end(), {addu(a0, s0, zero), addu(a1, zero, zero), addu(a2, zero, zero), addu(a3, s1, zero),
                       jal(0x800e9424), sw(s2, 16, sp)});
    w.insert(w.end(), {addiu(s0, s0, 160), addu(a0, s0, zero), addu(a1, zero, zero), addiu(a2, zero, 240),
                       addu(a3, s1, zero), jal(0x800e9424), sw(s2, 16, sp)});
    piece = w.size();
    w.insert(w.end(), {addiu(v0, zero, 1), sb(v0, 17, s0), sb(v0, -143, s0), sb(zero, 16, s0), sb(zero, -144, s0),
                       lw(ra, 44, sp), lw(s2, 40, sp), lw(s1, 36, sp), lw(s0, 32, sp)});
    padTo(w, piece, 16);
    w.insert(w.end(), {jr(ra), addiu(sp, sp, 48)});
    EXPECT_EQ(w.size(), 100u);
    return w;
}

std::vector<std::uint32_t> vsyncQueryTwin() {
    // Mode -1 only: the status and counter reads, the last counter into v1, the field count into v0.
    std::vector<std::uint32_t> w = {lui(v0, hi(0x8011cb84)), lw(v0, lo(0x8011cb84), v0), lui(v1, hi(0x8011cb88)),
                                    lw(v1, lo(0x8011cb88), v1), addiu(sp, sp, -32), sw(ra, 24, sp),
                                    sw(s1, 20, sp), sw(s0, 16, sp), lw(v0, 0, v0), lw(v1, 0, v1),
                                    lui(at, hi(0x8011cb8c)), lw(v1, lo(0x8011cb8c), at)};
    while (w.size() < 16) w.push_back(nop());
    w.insert(w.end(), {lw(v0, lo(0x8011dc50), at), nop(), nop(), nop()});
    w.insert(w.end(), {lw(ra, 24, sp), lw(s1, 20, sp), lw(s0, 16, sp), nop(), jr(ra), addiu(sp, sp, 32)});
    return w;
}

std::vector<std::uint32_t> alarmTwin() {
    return {addiu(sp, sp, -24), sw(ra, 16, sp), jal(0x800e4db0), addiu(a0, zero, -1), addiu(v0, v0, 240),
            lui(at, 0x8012), sw(v0, lo(0x8011e2a0), at), sw(zero, lo(0x8011e2a4), at), lw(ra, 16, sp), nop(), nop(),
            jr(ra), addiu(sp, sp, 24)};
}

std::vector<std::uint32_t> logoQuadTwin() {
    // a0 = the quad; v0, v1 and a1 are the only registers the routine leaves changed.
    constexpr std::uint32_t kTable = 0x8010fccc;
    std::vector<std::uint32_t> words = {
        lb(v0, 2, a0),
        lui(a1, hi(kTable)),
        addiu(a1, a1, lo(kTable)),
        sll(v0, v0, 4),
        addu(v1, a1, v0),
        addiu(v0, zero, 0xff),
        sb(v0, 0x37, a0),
        addiu(v0, zero, 1),
        sb(v0, 0x42, a0),
        sh(zero, 0x0a, a0),
        sh(zero, 0x0e, a0),
        lbu(v0, 0, a0),
        nop(),
        ori(v0, v0, 0x80),
        sb(v0, 0, a0),
    };
    for (std::int32_t i = 0; i < 8; ++i) {
        words.push_back(lhu(v0, 2 * i, v1));
        words.push_back(nop());
        words.push_back(sh(v0, 0x16 + 4 * i, a0));
    }
    const std::vector<std::uint32_t> tail = {
        lhu(v1, 0x8010fd94 - kTable, a1),
        addiu(v0, zero, 0x10),
        sb(v0, 0x36, a0),
        addiu(v0, zero, 3),
        sb(v0, 0x04, a0),
        addiu(v0, zero, 20),
        sh(v0, 0x38, a0),
        sb(zero, 0x43, a0),
        jr(ra),
        sh(v1, 0x34, a0),
    };
    words.insert(words.end(), tail.begin(), tail.end());
    return words;
}

std::vector<std::uint8_t> stubExecutable() {
    std::vector<std::uint8_t> bytes(kExecutableBytes, 0);
    std::memcpy(bytes.data(), "PS-X EXE", 8);
    put32(bytes, 0x10, kEntry);
    put32(bytes, 0x14, 0);
    put32(bytes, 0x18, kTextAddress);
    put32(bytes, 0x1C, kTextBytes);
    put32(bytes, 0x30, 0x801ffff0);
    put32(bytes, 0x34, 0);

    putWords(bytes, kEntry, startUpCode());
    std::uint32_t trampoline = kStubArea;
    for (const Stub& s : stubTable()) {
        if (s.address == kLibcInit) {
            // The initialiser lives in the stub area already: its trampoline is the routine itself.
            std::vector<std::uint32_t> words = loggerWords(s.address);
            const std::vector<std::uint32_t> body = s.body.empty() ? plainReturn() : s.body;
            words.insert(words.end(), body.begin(), body.end());
            putWords(bytes, s.address, words);
            continue;
        }
        putWords(bytes, s.address, {j(trampoline), nop()});
        std::vector<std::uint32_t> words = loggerWords(s.address);
        const std::vector<std::uint32_t> body = s.body.empty() ? plainReturn() : s.body;
        words.insert(words.end(), body.begin(), body.end());
        putWords(bytes, trampoline, words);
        trampoline += static_cast<std::uint32_t>(4 * words.size());
        EXPECT_LE(trampoline, kStubAreaEnd);
    }
    putWords(bytes, kLogoQuadTwin, logoQuadTwin());
    // The game's own routines that title overrides replace, as guest twins at the game's addresses.
    putWords(bytes, kDisplayInit, displayInitTwin());
    putWords(bytes, kVSync, vsyncQueryTwin());
    putWords(bytes, kGpuTimeoutAlarm, alarmTwin());
    putWords(bytes, kSpinTask, spinTask());
    for (const ExecutableWord& w : dataWords())
        putWords(bytes, w.address, {w.value});
    return bytes;
}

void loadText(Core& core) {
    const std::vector<std::uint8_t> bytes = stubExecutable();
    core.mem_write(kTextAddress, std::span<const std::uint8_t>(bytes).subspan(0x800),
                   psx::cpu::ExecutableWriteSource::debugger);
}

const std::string& stubDigest() {
    static const std::string digest = tallow::content::sha256_hex(tallow::content::sha256(stubExecutable()));
    return digest;
}

const psx::host::TitleIdentity& testIdentity() {
    static const psx::host::TitleIdentity identity = [] {
        psx::host::TitleIdentity id = kr::kTitleIdentity;
        id.executableSha256 = stubDigest();
        return id;
    }();
    return identity;
}

std::uint32_t callCount(const Core& core) {
    return word32(core, kCallCount);
}

std::vector<LoggedCall> callLog(const Core& core) {
    const std::uint32_t count = std::min(callCount(core), kCallLogCapacity);
    std::vector<LoggedCall> calls;
    calls.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t at = kCallLog + kCallEntryBytes * i;
        calls.push_back({word32(core, at), word32(core, at + 4), word32(core, at + 8), word32(core, at + 12),
                         word32(core, at + 16), word32(core, at + 20)});
    }
    return calls;
}

std::vector<LoggedCall> callsOf(const Core& core, std::uint32_t address) {
    std::vector<LoggedCall> calls = callLog(core);
    std::erase_if(calls, [address](const LoggedCall& c) { return c.address != address; });
    return calls;
}

void clearCallLog(Core& core) {
    core.mem_w32(kCallCount, 0, psx::cpu::ExecutableWriteSource::debugger);
}

std::uint8_t threeSectorByte(std::uint32_t i) {
    return static_cast<std::uint8_t>((i * 7 + (i >> 11) * 13 + 1) & 0xFF);
}

ChdImage syntheticDisc(DiscLayout* layout) {
    Iso9660Writer writer;
    writer.volumeId = "KESTRAVA";
    const std::string cnf = "BOOT = cdrom:\\DISC_001.01;1\r\nTCB = 4\r\nEVENT = 16\r\nSTACK = 801FFFF0\r\n";
    writer.addFile("SYSTEM.CNF", std::vector<std::uint8_t>(cnf.begin(), cnf.end()));
    writer.addFile("DISC_001.01", stubExecutable());
    std::vector<std::uint8_t> three(3 * 2048);
    for (std::uint32_t i = 0; i < three.size(); ++i)
        three[i] = threeSectorByte(i);
    writer.addFile(kThreeSectorFile, three);
    std::vector<UserSector> sectors = writer.build();
    EXPECT_LT(sectors.size(), kMovieLba);
    if (layout != nullptr) {
        layout->systemCnfLba = writer.placed["SYSTEM.CNF"].lba;
        layout->executableLba = writer.placed["DISC_001.01"].lba;
        layout->threeSectorLba = writer.placed[kThreeSectorFile].lba;
    }
    sectors.resize(kMovieLba, UserSector{});
    ChdImage image = dataDiscImage(sectors);
    for (std::uint32_t n = 0; n < kMovieSectors; ++n) {
        std::vector<std::uint8_t> data(2324, static_cast<std::uint8_t>(n));
        // The movie's sector header: the video magic, chunk n of kMovieSectors, frame 1.
        data[0] = 0x60;
        data[1] = 0x01;
        data[2] = 0x01;
        data[3] = 0x80;
        data[4] = static_cast<std::uint8_t>(n);
        data[5] = 0;
        data[6] = static_cast<std::uint8_t>(kMovieSectors);
        data[7] = 0;
        data[8] = 1;
        image.addFrame(mode2Form2Frame(kMovieLba + n, Mode2Subheader{1, 1, 0x48, 0}, data));
    }
    image.metadata.clear();
    ChdTrack track;
    track.frames = image.frameCount();
    image.metadata.push_back(track.metadata());
    return image;
}

SyntheticTitle::SyntheticTitle() {
    saved_ = std::filesystem::current_path();
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", kDiscVar, "ZENTRIX_DISC"})
        if (const char* value = std::getenv(name)) env_.emplace_back(name, value);
    std::filesystem::create_directories(dir_.path() / "home");
    std::filesystem::create_directories(dir_.path() / "work");
    setenv("HOME", (dir_.path() / "home").c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("ZENTRIX_DISC");
    disc_ = dir_.path() / "kestrava.chd";
    writeChd(disc_, syntheticDisc(&layout_));
    setenv(kDiscVar, disc_.c_str(), 1);
    tallow::config::reset_cache();
    EXPECT_EQ(chdir((dir_.path() / "work").c_str()), 0);
    // No display on any host: the session presents nothing.
    SDL_SetHintWithPriority(SDL_HINT_VIDEO_DRIVER, "no-such-video-driver", SDL_HINT_OVERRIDE);
    resetFakeDevices();

    catalog_ = std::make_unique<psx::host::SingleTitleCatalog>(testIdentity(), "scratch/bin",
                                                               std::make_unique<kr::Runtime>());
    availability_ = std::make_unique<psx::host::TitleAvailability>(psx::host::TitleAvailability{
        .identity = testIdentity(),
        .index = 0,
        .path = dir_.path() / "DISC_001.01",
        .bytes = stubExecutable(),
        .state = psx::host::AvailabilityState::authenticated,
    });
    services_ = std::make_unique<psx::host::SessionServices>(
        psx::host::SessionServices{.config = config_, .quitRequested = quit_, .budget = budget_});
    services_->loadStatePending = false;
    session_ = std::make_unique<psx::host::TitleSession>(*catalog_, *availability_,
                                                         psx::host::TitleSession::Role::foreground, false, *services_);
}

SyntheticTitle::~SyntheticTitle() {
    session_.reset();
    SDL_ResetHint(SDL_HINT_VIDEO_DRIVER);
    EXPECT_EQ(chdir(saved_.c_str()), 0);
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", kDiscVar, "ZENTRIX_DISC"})
        unsetenv(name);
    for (const auto& [name, value] : env_)
        setenv(name.c_str(), value.c_str(), 1);
    tallow::config::reset_cache();
}

bool SyntheticTitle::boot() {
    return session_->boot();
}

void SyntheticTitle::run(std::uint32_t fields) {
    for (std::uint32_t i = 0; i < fields && session_->endCode == psx::host::TitleSession::EndCode::running; ++i)
        session_->step();
}

} // namespace zentrix::test::synthetic
