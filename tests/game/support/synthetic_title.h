#pragma once
// The synthetic title: a stub executable of the game's size and header, a synthetic disc that holds it,
// an identity that admits it by digest, and a fixture that boots it through the product's title session
// with no render device. Title tests that boot the title run it against this instead of writing stand-ins
// of their own (tests of a single part write theirs through KrMachine): a test that needs another guest
// routine adds a row to stubTable().
//
// Every stub but the C library's initialiser, which the start-up code calls right past the stub area and
// which is its own trampoline, sits at the game's address of the routine it stands in for and is two words
// long (some of the game's routines are that close together): a jump to its trampoline in the stub area. The
// trampoline appends the routine's address, r31 and a0..a3 to the call log in RAM, then runs the stub's body
// (by default a plain return). The logger uses at and t6..t9 only, which a called routine may clobber.
#include "cd/chd_writer.h"
#include "log_capture.h"
#include "temp_dir.h"

#include "psx/config/config.h"
#include "psx/frame/run_budget.h"
#include "psx/host/title_availability.h"
#include "psx/host/title_catalog.h"
#include "psx/host/title_session.h"
#include "psx/host/session_services.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class Core;
class Game;

namespace zentrix::test::synthetic {

// The executable's span: the game's loaded text, entered at the game's entry.
inline constexpr std::uint32_t kExecutableBytes = 0x120000;
inline constexpr std::uint32_t kTextAddress = 0x80010000;
inline constexpr std::uint32_t kTextBytes = 0x11f800;
inline constexpr std::uint32_t kEntry = 0x800dae8c;

// Free text of the executable that holds the trampolines; the free text past it holds the initialiser, the
// logo-quad twin, the spin task, the CD read service and the data below.
inline constexpr std::uint32_t kStubArea = 0x80080000;
inline constexpr std::uint32_t kStubAreaEnd = 0x80090000;
// The C library's initialiser the start-up code calls.
inline constexpr std::uint32_t kLibcInit = 0x80090000;
// The guest twin of the logo-quad routine, written from the routine's steps.
inline constexpr std::uint32_t kLogoQuadTwin = 0x80090100;
// Guest twins of game routines the title replaces natively, at the game's addresses (written from the
// routines' steps; an override installed there stands in front of them): the display initialisation,
// the VSync's query path (mode -1 only) and the GPU time-out alarm.
inline constexpr std::uint32_t kDisplayInit = 0x800185f8;
inline constexpr std::uint32_t kVSync = 0x800e4db0;
inline constexpr std::uint32_t kGpuTimeoutAlarm = 0x800ecb38;
// Data the start-up code reads: the memory size (stack top + 16) and the stack size.
inline constexpr std::uint32_t kMemorySizeWord = 0x80091000;
inline constexpr std::uint32_t kStackSizeWord = 0x80091004;
inline constexpr std::uint32_t kHeapSizeStore = 0x80091008;
inline constexpr std::uint32_t kHeapBaseStore = 0x8009100c;
// Words the game's VSync reads through the pointers at 0x8011cb84 and 0x8011cb88 (GPUSTAT and root
// counter 1) no longer live in RAM; these two stay unused.
inline constexpr std::uint32_t kGpuStatusWord = 0x80091010;
inline constexpr std::uint32_t kHsyncCounterWord = 0x80091014;
// The start-up code's .bss, its global pointer and its heap base.
inline constexpr std::uint32_t kBssBegin = 0x80176000;
inline constexpr std::uint32_t kBssEnd = 0x80177000;
inline constexpr std::uint32_t kGlobalPointer = 0x80098000;
inline constexpr std::uint32_t kHeapBase = 0x80178000;

// A task routine for the thread service: spins the count in kSpinCount down, then hands control back to
// main with ChangeTh, and again from the start.
inline constexpr std::uint32_t kSpinTask = 0x80090400;
inline constexpr std::uint32_t kSpinCount = 0x80091018;
// UpdateTasks switches into the task whose handle this word holds (none while it is 0).
inline constexpr std::uint32_t kUpdateTaskHandle = 0x8009101c;

// The game's loads (the fast disc waits): its request table, the direct and archive request routines with
// their CD setups and ready callbacks, the archive post-process ring and the drive-status routine. The
// ready callbacks read each sector with CdGetSector, its header and subheader to kHeaderBuffer and its
// data to the address in kLoadDestination, which they advance by 2048; the last sector of the request (by the byte count the request routine left in kLoadRemaining)
// sets the request state byte 0x801406AC to 2. Knobs a test may change before a load:
inline constexpr std::uint32_t kRequestTable = 0x800F0E18;
inline constexpr std::uint32_t kLoadDestination = 0x80091020; // where the next sector is copied
inline constexpr std::uint32_t kLoadRemaining = 0x80091024;   // bytes the request still expects
inline constexpr std::uint32_t kSectorWords = 0x80091028;     // words each ready callback reads (512)
inline constexpr std::uint32_t kExtraWords = 0x8009102c;      // words of a second read in the callback (0)
inline constexpr std::uint32_t kRingPushes = 0x80091030;      // ring entries each archive sector adds (1)
inline constexpr std::uint32_t kDriveStatus = 0x80091034;     // what the drive-status routine answers (0)
inline constexpr std::uint32_t kHeaderWords = 0x80091038;     // words read to kHeaderBuffer first (3)
inline constexpr std::uint32_t kBytesPerSector = 0x8009103c;  // bytes each sector counts off the request (2048)
// Where the loads copy to by default (room for 64 sectors), and the sectors' header and subheader.
inline constexpr std::uint32_t kLoadBuffer = 0x801C0000;
inline constexpr std::uint32_t kHeaderBuffer = 0x801B0000;
// Request ids of the table.
enum Request : std::uint32_t {
    kRequestThreeSectorFile = 1, // the 3-sector file, whole
    kRequestOneByte = 2,         // the 3-sector file's first byte
    kRequestOneSector = 3,       // its first 2048 bytes
    kRequestFile2049 = 4,        // the 2049-byte file
    kRequestZeroBytes = 5,
    kRequestOverflowingBytes = 6, // 0xFFFFF801 bytes
    kRequest64Sectors = 7,        // 64 sectors of the executable's file
};

// The CD library's read service, standing in for its interrupt handler: with a request issued (the location
// buffer 0x80137CF8 filled by the game's CdIntToPos), it sets the drive up with the setups' mode, seeks and
// reads, and hands each data-ready sector to the ready callback the request published, until the request
// state byte reads 2; then it pauses the drive. It returns at once when the state already reads 2. The
// game's CdGetSector copies from the drive's data FIFO. The number of data-ready sectors it handed over
// lands in kDriveSectors.
inline constexpr std::uint32_t kCdReadService = 0x80090600;
inline constexpr std::uint32_t kDriveSectors = 0x80091040;

// The call log: a count of calls (also those past the capacity), then one entry per call.
inline constexpr std::uint32_t kCallCount = 0x8017fff0;
inline constexpr std::uint32_t kCallLog = 0x80180000;
inline constexpr std::uint32_t kCallLogCapacity = 8192;
inline constexpr std::uint32_t kCallEntryBytes = 24;

// The game's VBLANK handler (the class-0 interrupt slot names it); its stub counts the fields in the word
// 0x8011DC50.
inline constexpr std::uint32_t kVblankHandler = 0x800e56fc;

// Tables the tests fill and stubs read or write, in RAM above the call log (the start-up's heap, which
// nothing uses). The fifth argument (the word at sp + 16) of each logged call of a stub that takes one,
// at the call's index in the log.
inline constexpr std::uint32_t kStackArgLog = 0x801b0000;
// The pad routine's held words: a count, the index of the next read, then the words (the last repeats).
inline constexpr std::uint32_t kPadTable = 0x801b8000;
inline constexpr std::uint32_t kPadTableWords = 256;
// Packets the HUD pass and the object drawing routines append: a count, then per packet its arena, its
// word count n and the n words.
inline constexpr std::uint32_t kHudScript = 0x801b9000;
inline constexpr std::uint32_t kObjectScript = 0x801ba000;
// The tile builder's tiles of layer L at kTileScripts + kTileScriptBytes * L: a count, then per tile its
// bucket list (8 x group + bucket) and its three GP0 words.
inline constexpr std::uint32_t kTileScripts = 0x801bb000;
inline constexpr std::uint32_t kTileScriptBytes = 0x1000;

// Co-op. While kGameFrame is not 0, the main loop's call 0x80016004 also runs the game's frame tick, its
// ordering-table reset and its HUD pass, as the game's update does once a frame. The player routines are
// stubs: the initialisation 0x80035240 marks the player object (kPlayerInitLife, kPlayerInitMarker), the
// first turn routine 0x80035EF0 adds kTurnStep to its x word, the contact tests answer the object's byte 199
// in v0 and the camera follows answer the object's x (0x80027AAC) or y (0x80027A5C) halfword in v0. The
// sprite builder records the word at a0 + 0x40 (texture and CLUT) at the call's index in kObjectWordLog;
// player two's HUD routine 0x800253F0 appends kCoopHudScript's packets. The pad routine writes pad two's
// words at 0x80166D50 from kPadTwoTable as it writes pad one's. The turn routine 0x80021C14 records pad one's
// three words at kTurnView and the first byte of the first lent member's resident copy (named by the
// scratchpad word 0x1F800034) at kTurnView + 10, and then writes kTurnMark to the byte 0x80166BB0 and to the
// game-state byte 0x801721E0; the contact tests record that byte at kTurnView + 11; the spawn step 0x800350A4
// records the character byte 0x80172203 and the byte 0x801721DE at kTurnView + 8 and + 9 and then writes
// kTurnMark to the bytes 0x801419F4, 0x80141A48 and 0x80141A9C.
inline constexpr std::uint32_t kGameFrame = 0x80091040;
inline constexpr std::uint32_t kTurnStep = 0x80091044;
inline constexpr std::uint32_t kObjectWordLog = 0x801e0000;
inline constexpr std::uint32_t kPadTwoTable = 0x801e8000;
inline constexpr std::uint32_t kCoopHudScript = 0x801e9000;
inline constexpr std::uint32_t kTurnView = 0x801ea000;
inline constexpr std::uint8_t kTurnMark = 0xEE;
// What the player initialisation writes into the player object: byte 0 = 1, byte 4 = 1, life (byte 92)
// = 32, the marker 0xA5 at byte 100, and the body-table pointer (bytes 56-59) = the resident body data's
// address (the scratchpad word 0x1F800014).
inline constexpr std::uint8_t kPlayerInitLife = 32;
inline constexpr std::uint8_t kPlayerInitMarker = 0xA5;
// The stage and part whose palette archives are on the disc, and the counterpart archives' body member:
// table 0 at 8 with four one-band frames, table 1 at 56 with two two-band frames.
inline constexpr std::uint8_t kCoopStage = 3;
inline constexpr std::uint8_t kCoopPart = 0;
// Byte i of the counterpart palette of character c (the palette archive of the stage and part).
std::uint8_t paletteByte(std::uint8_t character, std::uint32_t i);
// A player archive (ARC/PL0c_U.ARC) as the disc holds it.
std::vector<std::uint8_t> playerArchive(std::uint8_t character);

// The game's bucket records the tile and bucket builders keep: a bucket word, the tail packet's address
// and the head packet per (buffer, group, bucket).
inline constexpr std::uint32_t kBucketWords = 0x8013e2f0;
inline constexpr std::uint32_t kBucketTails = 0x8013bd50;
inline constexpr std::uint32_t kBucketHeads = 0x80171eb0;

struct LoggedCall {
    std::uint32_t address = 0;
    std::uint32_t ra = 0;
    std::uint32_t a0 = 0;
    std::uint32_t a1 = 0;
    std::uint32_t a2 = 0;
    std::uint32_t a3 = 0;
    friend bool operator==(const LoggedCall&, const LoggedCall&) = default;
};

struct Stub {
    std::uint32_t address = 0;
    const char* name = "";
    // What runs after the call is logged; empty for a plain return.
    std::vector<std::uint32_t> body;
};

// One stub per fixed guest address that the start-up, the title layer, the twins or other stubs call (the C
// library's initialiser, the title's main loop, the game's VBLANK handler, the bodies the pass-through
// overrides run, the media transactions' calls, the loads, the activity windows', layers', HUD's and
// objects' drawing, co-op's routines).
const std::vector<Stub>& stubTable();
const Stub* findStub(std::uint32_t address);

// Guest words of the stub executable at their addresses (besides the stubs and trampolines).
struct ExecutableWord {
    std::uint32_t address = 0;
    std::uint32_t value = 0;
};
// The start-up code the native crt0 recognises, at the entry.
std::vector<std::uint32_t> startUpCode();
// The logo-quad twin's words.
std::vector<std::uint32_t> logoQuadTwin();

// The PS-X EXE: exactly kExecutableBytes, its header the game's.
std::vector<std::uint8_t> stubExecutable();
// Writes the executable's text into the machine's RAM as a debugger would (for machines that are not
// booted through a session).
void loadText(Core& core);
// The SHA-256 of stubExecutable(), in the identity's form.
const std::string& stubDigest();
// kr::kTitleIdentity with the stub executable's digest.
const psx::host::TitleIdentity& testIdentity();

// The calls logged on the machine since the log was last cleared, oldest first.
std::vector<LoggedCall> callLog(const Core& core);
std::uint32_t callCount(const Core& core);
void clearCallLog(Core& core);
// The logged calls of one address.
std::vector<LoggedCall> callsOf(const Core& core, std::uint32_t address);
// The fifth arguments of the logged calls of one address (a stub that logs them), oldest first.
std::vector<std::uint32_t> stackArgumentsOf(const Core& core, std::uint32_t address);

// The pad routine reads `held` in turn, one word per call, and keeps the last.
void setPadHeld(Core& core, const std::vector<std::uint16_t>& held);
// The same for pad two.
void setPadTwoHeld(Core& core, const std::vector<std::uint16_t>& held);
// The words the sprite builder saw at a0 + 0x40 in each of its logged calls, oldest first.
std::vector<std::uint32_t> objectWordsOfSpriteBuilds(const Core& core);
// A packet a script appends: its arena (0 to 4) and the words after its tag.
struct ScriptPacket {
    std::uint32_t arena = 0;
    std::vector<std::uint32_t> words;
};
void setPacketScript(Core& core, std::uint32_t script, const std::vector<ScriptPacket>& packets);
// A tile the tile builder appends to arena 2 and links into its bucket.
struct ScriptTile {
    std::uint32_t list = 0; // 8 x group + bucket
    std::uint32_t command = 0x7D000000;
    std::uint32_t vertex = 0;
    std::uint32_t texture = 0;
};
void setTileScript(Core& core, int layer, const std::vector<ScriptTile>& tiles);

// The synthetic disc's files and movie sectors.
inline constexpr std::uint32_t kMovieLba = 1000;
inline constexpr std::uint32_t kMovieSectors = 8;
inline constexpr const char* kThreeSectorFile = "DATA3.BIN";
inline constexpr const char* kFile2049 = "DATA2049.BIN";
// Byte i of the 3-sector file and of the 2049-byte file.
std::uint8_t threeSectorByte(std::uint32_t i);
std::uint8_t file2049Byte(std::uint32_t i);
struct DiscLayout {
    std::uint32_t executableLba = 0;
    std::uint32_t threeSectorLba = 0;
    std::uint32_t systemCnfLba = 0;
    std::uint32_t file2049Lba = 0;
};
// Where the ISO 9660 image places SYSTEM.CNF, the executable and the two data files (the request table
// names all but SYSTEM.CNF's).
const DiscLayout& discLayout();
// A CHD of the ISO 9660 image (SYSTEM.CNF, DISC_001.01, the 3-sector file, the 2049-byte file, co-op's
// archives), then movie sectors from kMovieLba on (form 2, the movie's subheader, sector n's data a video
// sector header for chunk n of kMovieSectors, frame 1, then filled with n).
ChdImage syntheticDisc(DiscLayout* layout = nullptr);

// Boots the stub executable, handed over as the synthetic disc holds it, through a foreground
// psx::host::TitleSession over a catalog of testIdentity() and a kr::Runtime, with no render device and that
// disc in its drive. Each fixture has its own HOME and working directory and points the title's disc
// variable at its disc.
class SyntheticTitle {
public:
    SyntheticTitle();
    ~SyntheticTitle();
    SyntheticTitle(const SyntheticTitle&) = delete;
    SyntheticTitle& operator=(const SyntheticTitle&) = delete;

    // Boots the session; false when it refused.
    bool boot();
    // Steps the session `fields` times (one display field per step); stops early when it ended.
    void run(std::uint32_t fields);

    psx::host::TitleSession& session() { return *session_; }
    Core& core() { return session_->core(); }
    Game& game() { return *session_->game(); }
    const std::filesystem::path& discPath() const { return disc_; }
    const DiscLayout& layout() const { return layout_; }

private:
    TempDir dir_{"zentrix-kr-title"};
    std::filesystem::path saved_;
    std::filesystem::path disc_;
    DiscLayout layout_;
    std::unique_ptr<psx::host::TitleCatalog> catalog_;
    std::unique_ptr<psx::host::TitleAvailability> availability_;
    psx::config::Config config_;
    std::atomic<bool> quit_{false};
    psx::host::RunBudget budget_{};
    std::unique_ptr<psx::host::SessionServices> services_;
    std::unique_ptr<psx::host::TitleSession> session_;
    std::vector<std::pair<std::string, std::string>> env_;
};

} // namespace zentrix::test::synthetic
