#pragma once
// The console's memory card, kept as one host file of 1024 frames of 128 bytes: frame 0 the header ("MC"),
// frames 1 to 15 the directory (frame b describes block b), file data from frame 65 on (byte p of the file of
// block b is byte p mod 128 of frame 64·b + p div 128 + 1). The file, at its path as given (links followed),
// opens on first use: a missing one is created, a short one padded with zero frames, and a new or empty one
// formatted. An existing file that holds bytes but does not start with "MC" is someone's data and is never
// written: it is refused once, and the run goes on with no card. The card is written through: every frame
// write is flushed before the call returns; there is no in-memory copy. Both card slots and every device name
// reach this one card.
//
// The guest's BIOS file and sector calls on the card are served here (memcard_bios.cpp); completions are
// delivered as kernel events, first to the card's software class, then to its hardware class.
//
// One per Game, by value. Main thread only.
#include "psx/input/card_snapshot.h"
#include "psx/platform/card/syscall_log.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

class Core;
class Game;

namespace psx::game {
struct HostIdentity;
}

class Memcard {
public:
    static constexpr unsigned kFrames = 1024;
    static constexpr unsigned kFrameSize = 128;
    static constexpr unsigned kImageSize = kFrames * kFrameSize;
    static constexpr int kDescriptors = 11; // 0-2 the console streams, 3-10 card files
    static constexpr std::uint32_t kSoftwareEvents = 0xF4000001u;
    static constexpr std::uint32_t kHardwareEvents = 0xF0000011u;
    static constexpr std::uint32_t kSpecIoEnd = 0x0004u;
    static constexpr std::uint32_t kSpecError = 0x8000u;
    // Console output gathered for descriptors 1 and 2 is cut at this many bytes.
    static constexpr std::uint32_t kConsoleOutputLimit = 4096;

    struct Descriptor {
        std::uint32_t inUse = 0;
        std::int32_t block = 0;
        std::uint32_t position = 0;
        std::uint32_t size = 0;
    };

    Memcard() = default;
    ~Memcard();
    Memcard(const Memcard&) = delete;
    Memcard& operator=(const Memcard&) = delete;

    // ZENTRIX_CARD (trimmed) when set; else the title's card path; else "scratch/saves/card.mcr".
    static std::string resolvePath(const psx::game::HostIdentity& identity);

    // Opens or creates the card file; nothing when it is open or was refused. A failure to open or create
    // it is tried again, with its error line, by every later frame access.
    void init();
    bool readFrame(unsigned frame, std::uint8_t* out);
    // Every frame into `out` (kImageSize bytes); false with a sentence naming the first frame that could not
    // be read.
    bool readImage(std::uint8_t* out, std::string& error);
    bool writeFrame(unsigned frame, const std::uint8_t* in);
    // Frames 0 to 15 of a freshly formatted card.
    static std::vector<std::uint8_t> formattedDirectory();
    // The card image as it stands, read without opening the card for use: its file is never created or
    // formatted here.
    psx::input::CardSnapshot snapshot();
    // Adds the card device "bu" to the guest's device table.
    void install();
    void restoreScanCursor(const char* pattern, unsigned cursor);
    // Replaces the card file (a link named as the card is followed) with a whole image (kImageSize bytes) in
    // one atomic step, after keeping the card it replaces as "<card>.before-state" beside the card's path;
    // an image equal to the card writes nothing. A refused card is no card and is never written. False with
    // a sentence when the card cannot be opened, read, kept or replaced; the card file is then as it was,
    // unless only its opening again after a done replacement failed.
    bool replaceImage(std::span<const std::uint8_t> image, std::string& error);

    // The BIOS entry points: 1 when the call was served, 0 when declined (v0 then untouched).
    int dispatchBiosA0(unsigned number, Core* core);
    int dispatchBiosB0(unsigned number, Core* core);
    static void deliverComplete(Core* core);
    static void deliverError(Core* core);

    // The block (1 to 15) of the file with this name (its device part dropped), or -1.
    int dirFind(const char* name);
    // Claims the first free directory frame for a new file of this size; -1 when none is free.
    int dirCreate(const char* name, unsigned size);
    void dirScanBegin(const char* pattern);
    bool dirScanNext(Core* core, unsigned dirent);
    // The lowest free descriptor of 3 to 10 for the file of the block, or -1.
    int fdAlloc(int block);

    const std::string& path() const { return path_; }
    // The card path with the links of its folders resolved (the path itself when they cannot be): where the
    // card kept before a state replaced it ("<card>.before-state") is written and looked for.
    std::string location() const;
    bool isOpen() const { return file_ != nullptr; }
    // The file at the path was not a card image and is left alone for the life of this card.
    bool refused() const { return refused_; }
    const psx::platform::card::SyscallLog& syscallLog() const { return syscallLog_; }

    Game* game = nullptr;
    std::array<Descriptor, kDescriptors> descriptors{};
    std::array<char, 64> scanPattern{};
    std::uint32_t scanCursor = 16;

private:
    int cardDispatchB0(unsigned number, Core& core);
    void fileOpen(Core& core);
    void fileLseek(Core& core);
    void fileRead(Core& core);
    void fileWrite(Core& core);
    void fileClose(Core& core);
    void fileFirstfile(Core& core);
    void fileNextfile(Core& core);
    void fileErase(Core& core);
    void cardWrite(Core& core);
    void cardRead(Core& core);
    void logGuestFileOutput(Core& core, std::uint32_t fd, std::uint32_t source, std::uint32_t length);
    Descriptor* fdAt(std::uint32_t fd);
    // Writes the frame; when that fails, puts the frame's earlier bytes back.
    bool writeFrameOrRestore(unsigned frame, const std::uint8_t* bytes, const std::uint8_t* before);
    // Opens the path for update ("r+b"), or creates it (following a link as "w+b" does) without emptying a
    // file that is there.
    bool openFile(bool create);
    // Closes the file without writing to it and keeps the card closed.
    void refuse(const std::string& why);

    std::FILE* file_ = nullptr;
    bool refused_ = false;
    std::string path_;
    psx::platform::card::SyscallLog syscallLog_;
};

namespace psx::hle {

// The whole name against the whole pattern, case-sensitive, with '?' for one character and '*' for any run.
// A pattern character equal to the name character is taken first, so a '*' facing a '*' in the name is a
// plain character.
bool mc_glob(const char* pattern, const char* name);

} // namespace psx::hle
