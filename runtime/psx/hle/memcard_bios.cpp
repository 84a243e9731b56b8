// The guest's BIOS file and sector calls on the memory card, served on the card image. Arguments come in
// a0 to a2, the answer goes to v0; read and write transfers, the directory scan and the sector calls
// announce their completion as kernel events (I/O end or error), first to the card's software class, then
// to its hardware class. Every call that reaches an entry point is counted in the card syscall log.
#include "psx/hle/memcard.h"

#include "psx/game/game.h"
#include "tallow/log.h"

#include <cstring>

namespace {

using namespace psx::cpu;
using psx::platform::card::Vector;

// Turns the guest's file, directory and sector calls into whole-frame reads and writes of the card
// image. The dispatchers log each call, and the B0 switch leads to one handler per operation.
// Opening a file finds or creates its directory frame and takes a descriptor, whose block,
// position and size the seek, read and write calls then share. Directory scans keep their pattern
// and cursor in the object, so a firstfile call has to come before nextfile can find anything.
// Transfers answer through v0 and, separately, through an event that tells whether the frames
// could be moved.
const tallow::Channel kCardChannel{"card"};
constexpr auto kCardStore = ExecutableWriteSource::mapped_store;
constexpr unsigned kNameBuffer = 256;
constexpr unsigned kStoredNameMax = 117;
// The guest's entry is cleared before the name is copied, so the byte at offset 19 stays zero and
// ends even a cut name.
constexpr unsigned kDirentNameMax = 19;
constexpr std::uint8_t kStateInUse = 0x51;
constexpr std::uint8_t kStateFree = 0xA0;
constexpr std::uint32_t kModeCreate = 0x200;
// This is 63 frames of 128 bytes, a block's 64 frames less its first.
constexpr std::uint32_t kBytesPerBlock = 8064;
// A file owns one block: its bytes 0 to 8191 lie in frames 64·b + 1 to 64·(b + 1), and that last frame is
// the next block's first, which holds no other file's data. Any byte further on lies in another file's
// frames.
constexpr std::uint64_t kFileReach = 8192;

// "bu00:SAVE" gives "SAVE", and a name without a colon comes back whole. The result points into
// the argument, so it is valid only as long as that buffer is.
const char* stripDevice(const char* name) {
    const char* colon = std::strchr(name, ':');
    return colon != nullptr ? colon + 1 : name;
}

// For block 1, position 0 lies in frame 65, position 128 in frame 66 and position 8191 in frame
// 128.
std::uint32_t dataFrame(std::int32_t block, std::uint32_t position) {
    return 64u * static_cast<std::uint32_t>(block) + position / 128u + 1u;
}

// Bytes 10 to 126 of a directory frame, up to a NUL, at most 117 characters.
std::string storedName(const std::uint8_t* frame) {
    std::size_t length = 0;
    while (length < kStoredNameMax && frame[10 + length] != 0)
        ++length;
    return std::string(reinterpret_cast<const char*>(frame + 10), length);
}

// Built byte by byte, so neither the host's byte order nor the alignment of p matters.
std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Covers bytes 0 to 126 and goes into byte 127, so it has to be computed after every other byte is
// set. A free directory frame gives 0xA0 ^ 0xFF ^ 0xFF = 0xA0.
std::uint8_t cardCheckByte(const std::uint8_t* frame) {
    std::uint8_t x = 0;
    for (unsigned i = 0; i < 127; ++i)
        x ^= frame[i];
    return x;
}

void deliver(Core* core, std::uint32_t spec) {
    core->deliverKernelEvent(Memcard::kSoftwareEvents, spec);
    core->deliverKernelEvent(Memcard::kHardwareEvents, spec);
}

} // namespace

namespace psx::hle {

// Scans once from the left and remembers only the last star. On a mismatch that star takes one
// more character and matching starts again behind it. With "*ab" against "aab", the first 'a'
// matches, 'b' fails on the second 'a', and the retry from the second character succeeds.
bool mc_glob(const char* pattern, const char* name) {
    const char* star = nullptr;   // the pattern character after the last '*'
    const char* resume = nullptr; // where matching after that star last began in the name
    while (*name != '\0') {
        if (*pattern == '?' || (*pattern != '\0' && *pattern == *name)) {
            ++pattern;
            ++name;
        } else if (*pattern == '*') {
            while (*pattern == '*')
                ++pattern;
            star = pattern;
            if (*pattern == '?' || (*pattern != '\0' && *pattern == *name)) {
                resume = name;
                ++pattern;
                ++name;
            } else {
                resume = ++name; // the star swallows this character
            }
        } else if (star != nullptr) {
            // Going back to the last star is enough: an earlier star has already found the
            // shortest run that lets the pattern reach this one.
            pattern = star;
            name = ++resume;
        } else {
            return false;
        }
    }
    // The name is used up, and stars can still match nothing, so "SAVE*" accepts "SAVE". Any other
    // pattern character left over is a mismatch.
    while (*pattern == '*')
        ++pattern;
    return *pattern == '\0';
}

} // namespace psx::hle

void Memcard::deliverComplete(Core* core) {
    deliver(core, kSpecIoEnd);
}

void Memcard::deliverError(Core* core) {
    deliver(core, kSpecError);
}

int Memcard::dispatchBiosA0(unsigned number, Core* core) {
    // Every other number is logged as declined and leaves v0 as it was.
    if (number != 0xAB && number != 0xAC) {
        syscallLog_.record(Vector::a0, number, false);
        return 0;
    }
    const std::uint32_t* r = core->regs.r;
    tallow::debug(kCardChannel, "A0:0x{:02X}(a0={:X} a1={:X} a2={:X})", number, r[kA0], r[kA1], r[kA2]);
    syscallLog_.record(Vector::a0, number, true);
    // No frame is touched for either number: the completion is announced at once, and the
    // arguments serve only the debug line.
    deliverComplete(core);
    core->regs.r[kV0] = 1;
    return 1;
}

int Memcard::dispatchBiosB0(unsigned number, Core* core) {
    const std::uint32_t* r = core->regs.r;
    if (number == 0x4C || number == 0x4E || number == 0x4F || number == 0x50 || number == 0x5C)
        tallow::debug(kCardChannel, "B0:0x{:02X}(a0={:X} a1={:X} a2={:X})", number, r[kA0], r[kA1], r[kA2]);
    const int served = cardDispatchB0(number, *core);
    syscallLog_.record(Vector::b0, number, served != 0);
    return served;
}

// Returns 1 for a number it handles, even when the operation itself fails; the failure shows in v0
// or in the event. A return of 0 means v0 was not touched.
int Memcard::cardDispatchB0(unsigned number, Core& core) {
    switch (number) {
    case 0x32:
        fileOpen(core);
        return 1;
    case 0x33:
        fileLseek(core);
        return 1;
    case 0x34:
        fileRead(core);
        return 1;
    case 0x35:
        fileWrite(core);
        return 1;
    case 0x36:
        fileClose(core);
        return 1;
    case 0x42:
        fileFirstfile(core);
        return 1;
    case 0x43:
        fileNextfile(core);
        return 1;
    case 0x45:
        fileErase(core);
        return 1;
    case 0x4C:
        // Announces completion at once, without any access to the card.
        deliverComplete(&core);
        core.regs.r[kV0] = 1;
        return 1;
    case 0x4E:
        cardWrite(core);
        return 1;
    case 0x4F:
        cardRead(core);
        return 1;
    case 0x50:
        core.regs.r[kV0] = 0;
        return 1;
    case 0x5C:
        core.regs.r[kV0] = 1;
        return 1;
    default:
        return 0;
    }
}

// --- Directory and descriptors -----------------------------------------------------------------------------

int Memcard::dirFind(const char* name) {
    const std::string wanted = stripDevice(name);
    std::uint8_t frame[kFrameSize];
    for (int b = 1; b <= 15; ++b) {
        // A frame that cannot be read is passed over like a free one, so one bad directory frame
        // does not end the search.
        if (!readFrame(static_cast<unsigned>(b), frame) || frame[0] != kStateInUse) continue;
        if (storedName(frame) == wanted) return b;
    }
    return -1;
}

// Does not look for an existing file of the same name, so the caller must try dirFind first, as
// fileOpen does. The returned number is both the directory frame and the block.
int Memcard::dirCreate(const char* name, unsigned size) {
    const char* stripped = stripDevice(name);
    std::uint8_t frame[kFrameSize];
    for (int b = 1; b <= 15; ++b) {
        if (!readFrame(static_cast<unsigned>(b), frame) || frame[0] != kStateFree) continue;
        std::memset(frame, 0, sizeof frame);
        frame[0] = kStateInUse;
        // The size is stored low byte first: 8064 is 0x1F80 and becomes 80 1F 00 00, which le32
        // reads back.
        for (unsigned i = 0; i < 4; ++i)
            frame[4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
        frame[8] = 0xFF;
        frame[9] = 0xFF;
        // The limit keeps the name clear of the check byte at 127. A name of 117 characters has no
        // NUL after it, and storedName then stops by count.
        for (unsigned i = 0; i < kStoredNameMax && stripped[i] != '\0'; ++i)
            frame[10 + i] = static_cast<std::uint8_t>(stripped[i]);
        frame[127] = cardCheckByte(frame);
        writeFrame(static_cast<unsigned>(b), frame);
        return b;
    }
    return -1;
}

// Eight files can be open at once, on descriptors 3 to 10. The size is taken from the directory
// frame at this moment and serves later seeks from the end.
int Memcard::fdAlloc(int block) {
    for (int fd = 3; fd < kDescriptors; ++fd) {
        Descriptor& d = descriptors[static_cast<std::size_t>(fd)];
        if (d.inUse != 0) continue;
        std::uint8_t frame[kFrameSize];
        readFrame(static_cast<unsigned>(block), frame);
        d = Descriptor{1, block, 0, le32(frame + 4)};
        return fd;
    }
    return -1;
}

Memcard::Descriptor* Memcard::fdAt(std::uint32_t fd) {
    // The comparison is unsigned, so a guest's -1 arrives as 0xFFFFFFFF and is rejected as too
    // large.
    if (fd < 3 || fd >= static_cast<std::uint32_t>(kDescriptors)) return nullptr;
    Descriptor& d = descriptors[fd];
    return d.inUse != 0 ? &d : nullptr;
}

void Memcard::dirScanBegin(const char* pattern) {
    // Starts at 1 because frame 0 is the card's header, not a directory entry.
    restoreScanCursor(pattern, 1);
}

bool Memcard::dirScanNext(Core* core, unsigned dirent) {
    // A null entry address ends the call before the cursor moves, so no match is used up.
    if (dirent == 0) return false;
    std::uint8_t frame[kFrameSize];
    // The cursor is the next frame to examine. It rests at 16 when the directory is done, so
    // further calls keep answering false until a new scan begins.
    while (scanCursor <= 15) {
        const std::uint32_t block = scanCursor;
        if (!readFrame(block, frame) || frame[0] != kStateInUse) {
            ++scanCursor;
            continue;
        }
        const std::string name = storedName(frame);
        if (!psx::hle::mc_glob(scanPattern.data(), name.c_str())) {
            ++scanCursor;
            continue;
        }
        // All 40 bytes are cleared first, so nothing from an earlier match remains around the name
        // at 0, the size at 24 and the block at 32.
        for (unsigned i = 0; i < 40; i += 4)
            core->mem_w32(dirent + i, 0, kCardStore);
        for (unsigned i = 0; i < kDirentNameMax && i < name.size(); ++i)
            core->mem_w8(dirent + i, static_cast<std::uint8_t>(name[i]), kCardStore);
        core->mem_w32(dirent + 24, le32(frame + 4), kCardStore);
        core->mem_w32(dirent + 32, block, kCardStore);
        tallow::debug(kCardChannel, "dir scan '{}' -> '{}' (block {}, {} bytes)", scanPattern.data(), name, block,
                      le32(frame + 4));
        // Steps past the match; otherwise the next call would return the same file again.
        ++scanCursor;
        return true;
    }
    tallow::debug(kCardChannel, "dir scan '{}' -> no (further) match; {} directory block(s) examined",
                  scanPattern.data(), 15);
    return false;
}

// --- The file calls ------------------------------------------------------------------------------------------

void Memcard::fileOpen(Core& core) {
    std::uint32_t* r = core.regs.r;
    char name[kNameBuffer];
    core.readCString(r[kA0], name, sizeof name);
    const std::uint32_t mode = r[kA1];
    int block = dirFind(name);
    // The create flag matters only when the name is not found; an existing file is opened with its
    // contents kept.
    if (block < 0 && (mode & kModeCreate) != 0) {
        // The upper half of the mode gives the block count, and zero counts as one: modes 0x200
        // and 0x00010200 both record a size of 8064.
        const std::uint32_t blocks = (mode >> 16) != 0 ? mode >> 16 : 1;
        block = dirCreate(name, blocks * kBytesPerBlock);
    }
    if (block < 0) {
        r[kV0] = 0xFFFFFFFFu;
        tallow::debug(kCardChannel, "open '{}' mode={:X} -> FAIL", name, mode);
        return;
    }
    const int fd = fdAlloc(block);
    // When no descriptor is free, fd is -1 and the guest sees 0xFFFFFFFF, the same answer as for a
    // missing file.
    r[kV0] = static_cast<std::uint32_t>(fd);
    tallow::debug(kCardChannel, "open '{}' mode={:X} -> fd={} block={}", name, mode, fd, block);
}

void Memcard::fileLseek(Core& core) {
    std::uint32_t* r = core.regs.r;
    const std::uint32_t fd = r[kA0];
    if (fd <= 2) {
        r[kV0] = 0;
        return;
    }
    Descriptor* d = fdAt(fd);
    if (d == nullptr) {
        r[kV0] = 0xFFFFFFFFu;
        return;
    }
    const std::uint32_t offset = r[kA1];
    const std::uint32_t origin = r[kA2];
    // The arithmetic is unsigned and wraps, which makes negative offsets work: 0xFFFFFF80 (-128)
    // added to position 256 gives 128. An origin other than 1 or 2 sets the position outright.
    d->position = origin == 1 ? offset + d->position : origin == 2 ? offset + d->size : offset;
    r[kV0] = d->position;
    tallow::debug(kCardChannel, "lseek fd={} off={} whence={} -> pos={}", fd, static_cast<std::int32_t>(offset),
                  origin, d->position);
}

void Memcard::fileRead(Core& core) {
    std::uint32_t* r = core.regs.r;
    const std::uint32_t fd = r[kA0];
    const std::uint32_t destination = r[kA1];
    const std::uint32_t length = r[kA2];
    if (fd <= 2) {
        r[kV0] = 0;
        return;
    }
    Descriptor* d = fdAt(fd);
    if (d == nullptr) {
        tallow::debug(kCardChannel, "read on fd {}, not an open card file: -1", fd);
        r[kV0] = 0xFFFFFFFFu;
        return;
    }
    std::uint8_t buffer[kFrameSize];
    bool buffered = false;
    std::uint32_t current = 0;
    bool ok = true;
    // The buffer holds one frame and is refilled only when the position crosses into another.
    // Sixteen bytes from position 120 take eight from one frame and eight from the next, with two
    // card reads.
    for (std::uint32_t i = 0; i < length; ++i) {
        const std::uint32_t p = d->position + i;
        const std::uint32_t frame = dataFrame(d->block, p);
        if (!buffered || frame != current) {
            // The read stands before "&& ok" so that it still runs after an earlier failure.
            // Swapped, later frames would be skipped and the guest would get the previous frame's
            // bytes.
            ok = readFrame(frame, buffer) && ok;
            buffered = true;
            current = frame;
        }
        core.mem_w8(destination + i, buffer[p % kFrameSize], kCardStore);
    }
    // The position moves by the full length even after a failed frame, and v0 is 0 either way; the
    // event alone tells success from error.
    d->position += length;
    r[kV0] = 0;
    tallow::debug(kCardChannel, "read  fd={} -> 0x{:08X} len={} (pos now {}) {}", fd, destination, length, d->position,
                  ok ? "-> IOEND" : "-> ERROR");
    deliver(&core, ok ? kSpecIoEnd : kSpecError);
}

void Memcard::logGuestFileOutput(Core& core, std::uint32_t fd, std::uint32_t source, std::uint32_t length) {
    // Limits how much guest memory one call can pull into the log; the dots mark a cut text.
    const std::uint32_t kept = length < kConsoleOutputLimit ? length : kConsoleOutputLimit;
    std::string text;
    text.reserve(kept + 3);
    for (std::uint32_t i = 0; i < kept; ++i)
        text += static_cast<char>(core.mem_r8(source + i));
    if (kept < length) text += "...";
    if (fd == 1)
        tallow::info("guest-stdout", "{}", text);
    else
        tallow::error("guest-stderr", "{}", text);
}

void Memcard::fileWrite(Core& core) {
    std::uint32_t* r = core.regs.r;
    const std::uint32_t fd = r[kA0];
    const std::uint32_t source = r[kA1];
    const std::uint32_t length = r[kA2];
    if (fd == 1 || fd == 2) {
        logGuestFileOutput(core, fd, source, length);
        // The guest is told that the full length was written, even when the logged text was cut.
        r[kV0] = length;
        return;
    }
    Descriptor* d = fdAt(fd);
    if (d == nullptr) {
        tallow::error("card", "write on fd {}, not an open card file: -1", fd);
        r[kV0] = 0xFFFFFFFFu;
        return;
    }
    // Set ahead of the range test, so a refused transfer also answers 0 and reports its failure
    // through the event.
    r[kV0] = 0;
    // A transfer that would reach past the file's own block is refused whole: it would land in another
    // file's frames. An empty one reaches nothing.
    if (length > 0 && std::uint64_t{d->position} + length > kFileReach) {
        // The sum is taken in 64 bits, so a position near the top of the 32-bit range cannot wrap
        // to a small one. At position 8191 one byte passes and two are refused. The position stays
        // where it was.
        tallow::error("card",
                      "write fd={} <- 0x{:08X} len={} at pos {} -> ERROR: it reaches past byte {} of the file, into "
                      "frames of another save; nothing written to {}",
                      fd, source, length, d->position, kFileReach, path_);
        deliver(&core, kSpecError);
        return;
    }

    std::uint8_t buffer[kFrameSize];
    std::uint8_t before[kFrameSize];
    bool framed = false;   // a target frame has been met
    bool writable = false; // that frame was read and goes back to the card
    std::uint32_t current = 0;
    bool ok = true;
    // Each frame is read, patched in memory and written back once, so bytes outside the transfer
    // survive. At position 100 of block 1, 100 bytes fill the last 28 of frame 65 and the first 72
    // of frame 66.
    for (std::uint32_t i = 0; i < length; ++i) {
        const std::uint32_t p = d->position + i;
        const std::uint32_t frame = dataFrame(d->block, p);
        if (!framed || frame != current) {
            // Stores the finished frame before the buffer is reused for the next; it must come
            // before current changes, which still names the frame to write.
            if (writable && !writeFrameOrRestore(current, buffer, before)) ok = false;
            framed = true;
            current = frame;
            // A frame that cannot be read is not rewritten: its other bytes would be lost.
            writable = readFrame(frame, buffer);
            // The untouched copy is what writeFrameOrRestore puts back if the changed frame cannot
            // be written.
            if (writable)
                std::memcpy(before, buffer, sizeof before);
            else
                ok = false;
        }
        const std::uint8_t byte = core.mem_r8(source + i);
        if (writable) buffer[p % kFrameSize] = byte;
    }
    // The loop stores a frame only on meeting the next one, so the last is written here. For an
    // empty transfer writable is still false and nothing is written.
    if (writable && !writeFrameOrRestore(current, buffer, before)) ok = false;
    d->position += length;
    tallow::debug(kCardChannel, "write fd={} <- 0x{:08X} len={} (pos now {}) {}", fd, source, length, d->position,
                  ok ? "-> IOEND" : "-> ERROR");
    deliver(&core, ok ? kSpecIoEnd : kSpecError);
}

void Memcard::fileClose(Core& core) {
    std::uint32_t* r = core.regs.r;
    const std::uint32_t fd = r[kA0];
    if (fd <= 2) {
        r[kV0] = fd;
        return;
    }
    tallow::debug(kCardChannel, "close fd={}", static_cast<std::int32_t>(fd));
    Descriptor* d = fdAt(fd);
    if (d == nullptr) {
        r[kV0] = 0xFFFFFFFFu;
        return;
    }
    // Clearing the mark is enough: fileWrite has already stored its frames, and fdAlloc overwrites
    // the other fields on reuse.
    d->inUse = 0;
    r[kV0] = fd;
}

void Memcard::fileFirstfile(Core& core) {
    std::uint32_t* r = core.regs.r;
    char pattern[kNameBuffer];
    core.readCString(r[kA0], pattern, sizeof pattern);
    const std::uint32_t dirent = r[kA1];
    dirScanBegin(stripDevice(pattern));
    if (game != nullptr) game->hle.deviceUnhook(game->hle.deviceFind("bu"));
    // Success hands the guest its own entry address back, and 0 means no match.
    const std::uint32_t result = dirScanNext(&core, dirent) ? dirent : 0;
    r[kV0] = result;
    // Completion is announced with or without a match, so the guest has to look at v0 to tell them
    // apart.
    deliverComplete(&core);
    tallow::debug(kCardChannel, "firstfile '{}' dirent=0x{:08X} -> 0x{:08X}", pattern, dirent, result);
}

void Memcard::fileNextfile(Core& core) {
    std::uint32_t* r = core.regs.r;
    const std::uint32_t dirent = r[kA0];
    // Goes on with the pattern and cursor left by the last firstfile call; only the entry address
    // comes from the guest this time.
    const std::uint32_t result = dirScanNext(&core, dirent) ? dirent : 0;
    r[kV0] = result;
    deliverComplete(&core);
    tallow::debug(kCardChannel, "nextfile dirent=0x{:08X} -> 0x{:08X}", dirent, result);
}

void Memcard::fileErase(Core& core) {
    std::uint32_t* r = core.regs.r;
    char name[kNameBuffer];
    core.readCString(r[kA0], name, sizeof name);
    const int block = dirFind(name);
    if (block < 0) {
        // A missing file answers 0 here, not the -1 that open gives.
        r[kV0] = 0;
        tallow::debug(kCardChannel, "erase '{}' -> not found", name);
        return;
    }
    // Replaces the whole directory frame, name and size included, with the form a formatted card
    // has, so dirCreate can claim the block again. The file's data frames are not touched.
    std::uint8_t frame[kFrameSize] = {};
    frame[0] = kStateFree;
    frame[8] = 0xFF;
    frame[9] = 0xFF;
    frame[127] = cardCheckByte(frame);
    writeFrame(static_cast<unsigned>(block), frame);
    r[kV0] = 1;
    tallow::debug(kCardChannel, "erase '{}' (block {}) -> ok", name, block);
}

// --- The sector calls ----------------------------------------------------------------------------------------

void Memcard::cardWrite(Core& core) {
    std::uint32_t* r = core.regs.r;
    const std::uint32_t frame = r[kA1];
    const std::uint32_t source = r[kA2];
    // A null source writes nothing, yet still answers 1 and announces completion, like a call with
    // data.
    if (source == 0) {
        tallow::debug(kCardChannel, "write frame {} <- (probe, no source)", frame);
    } else {
        std::uint8_t bytes[kFrameSize];
        // Gathers the frame in host memory first, because writeFrame takes a whole frame from a
        // host pointer.
        for (unsigned i = 0; i < kFrameSize; ++i)
            bytes[i] = core.mem_r8(source + i);
        writeFrame(frame, bytes);
        tallow::debug(kCardChannel, "write frame {} <- 0x{:08X}", frame, source);
    }
    r[kV0] = 1;
    deliverComplete(&core);
}

void Memcard::cardRead(Core& core) {
    std::uint32_t* r = core.regs.r;
    // The number counts from the start of the card, so 0 is the header and 1 to 15 are the
    // directory; no descriptor is involved.
    const std::uint32_t frame = r[kA1];
    const std::uint32_t destination = r[kA2];
    std::uint8_t bytes[kFrameSize];
    // readFrame clears the buffer before it reads, so the copy to the guest does not pass on
    // leftover host bytes.
    const bool ok = readFrame(frame, bytes);
    for (unsigned i = 0; i < kFrameSize; ++i)
        core.mem_w8(destination + i, bytes[i], kCardStore);
    tallow::debug(kCardChannel, "read  frame {} -> 0x{:08X}{}", frame, destination,
                  ok ? "" : " — BACKEND DID NOT MOVE THE FRAME, yet this call reports success");
    r[kV0] = 1;
    deliverComplete(&core);
}
