#pragma once
// Kestrava's VRAM upload queue, natively. The game keeps eight 12-byte upload rectangles in RAM: objects
// whose graphic changed decompress it into a 4 KiB staging buffer and append one or two rectangles, the
// uploader sends every queued rectangle to VRAM once a frame, and stage changes clear the queue. The three
// overrides here keep that RAM layout, the registers the game's routines leave and the queue's capacity
// bound exactly; the decompression and the VRAM transfer stay the game's own code, run as resumable guest
// calls. `decompress` is the same latch and decompression for host code: it hands the pixels and the
// rectangles back instead of queueing them and leaves the guest's staging buffer as it was.
//
// The counters are process-wide: they start at 0, only grow and are never reset (a second session adds
// to the first's), and they are not part of a state; the run-end report reads them. Game thread only,
// inside guest execution.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

class Core;

namespace kr::vram_rect {

// The game's field counter, read for messages only.
inline constexpr std::uint32_t kFieldCounter = 0x80141bd8;
// Guest address of the next free queue entry.
inline constexpr std::uint32_t kWritePointer = 0x80141f68;
inline constexpr std::uint32_t kQueue = 0x801659d0;
inline constexpr std::uint32_t kEntryBytes = 12;
inline constexpr std::uint32_t kEntryCapacity = 8;
// The first byte after the queue; the game's item objects begin here.
inline constexpr std::uint32_t kQueueEnd = 0x80165a30;
static_assert(kQueue + kEntryBytes * kEntryCapacity == kQueueEnd);

// The game's three queue routines and the two routines the overrides call.
inline constexpr std::uint32_t kClear = 0x80015e0c;
inline constexpr std::uint32_t kUpload = 0x80015e54;
inline constexpr std::uint32_t kAppend = 0x80015ecc;
inline constexpr std::uint32_t kDecompressor = 0x80016ff4;
inline constexpr std::uint32_t kDecompressorReturn = 0x80015f5c;
inline constexpr std::uint32_t kVramUpload = 0x800ea4d0;
inline constexpr std::uint32_t kVramUploadReturn = 0x80015e94;

// A staging buffer holds one graphic: 2048 halfwords.
inline constexpr std::uint32_t kStagingBytes = 4096;
inline constexpr std::uint32_t kStagingHalfwords = kStagingBytes / 2;
// Bytes of decompressed data in one full run of 16 bands.
inline constexpr std::uint32_t kRunBytes = 2048;

// Offsets into a game object.
inline constexpr std::uint32_t kObjectGraphicTable = 0x38;
inline constexpr std::uint32_t kObjectRequested = 0x47;
inline constexpr std::uint32_t kObjectLatched = 0x48;
inline constexpr std::uint32_t kObjectSelector = 0x49;

// The staging buffer the game's selector byte names.
std::uint32_t stagingBuffer(std::int8_t selector);

// The graphic's VRAM position.
struct RectOrigin {
    std::int32_t x = 0;
    std::int32_t y = 0;
};

// A queue entry in host form; offset is the byte offset of its first texel inside the graphic's pixels.
struct Entry {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint32_t offset = 0;
    friend bool operator==(const Entry&, const Entry&) = default;
};

// A graphic decompressed for host code: its rectangles in emission order and the whole staging buffer.
struct Graphic {
    std::vector<Entry> entries;
    std::array<std::uint16_t, kStagingHalfwords> pixels{};
};

// The counters, in the order census() gives them.
struct Census {
    std::uint64_t appendCalls = 0;
    std::uint64_t entriesEmitted = 0;
    std::uint64_t refusals = 0;
    std::uint64_t clears = 0;
    std::uint64_t uploads = 0;
    std::uint64_t entriesPublished = 0;
    friend bool operator==(const Census&, const Census&) = default;
};

// Installs the three overrides over the game's queue routines.
void install(Core& core);

void clear(Core& core);
void upload(Core& core);
void append(Core& core, std::uint32_t object, const RectOrigin& origin);
// Empty when the object's requested graphic is already latched.
std::optional<Graphic> decompress(Core& core, std::uint32_t object, const RectOrigin& origin);

// The six counters (nothing in this title calls it; the run-end report reads the counters itself).
Census census();
// The run-end report on channel "kr-vram-rect".
void reportCensus(const char* label);

} // namespace kr::vram_rect
