#pragma once
// Player two's character data in co-op. The game keeps only player one's character resident in guest
// RAM, so the counterpart (the other playable character) is read from the game's own archive files on the
// disc: its archive, player one's (whose resident sizes bound what may be lent) and the stage's palette
// archive. While player two's state is swapped into guest memory to act or be drawn (a hit test swaps in
// player two alone), four of the counterpart's members are lent to the guest in place of player one's
// resident copies; the drawing side asks which body table a guest pointer names, one animation frame of
// the counterpart's body table, and UI texture halfwords.
//
// Archive files: a 2048-byte header sector (u32 member count, at most 255; u32 file size; then a u32 tag and
// a u32 byte size per member), each member starting on the next 2048-byte boundary after the previous one.
// Everything read from the disc is checked before it is used. Emulation thread only.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

class Core;

namespace kr::coop {

// One member of a parsed archive: a view into the file's bytes, valid while they live.
struct Member {
    std::uint32_t tag = 0;
    const std::uint8_t* data = nullptr;
    std::uint64_t size = 0;

    std::span<const std::uint8_t> bytes() const { return {data, static_cast<std::size_t>(size)}; }
};

// The members of an archive file, or none when the file is not a well-formed archive.
std::optional<std::vector<Member>> arcMembers(std::span<const std::uint8_t> file);
std::vector<std::uint8_t> copy(std::span<const std::uint8_t> bytes);

// The counterpart members lent to the guest: the member index and the scratchpad word that holds the
// guest address of player one's resident copy.
struct LentMember {
    std::uint32_t member = 0;
    std::uint32_t residentPointer = 0;
};
inline constexpr std::array<LentMember, 4> kLentMembers{
    {{6, 0x1F800034}, {7, 0x1F800038}, {9, 0x1F80001C}, {15, 0x1F800048}}};
inline constexpr std::size_t kPaletteBytes = 4096;
inline constexpr std::uint32_t kUiMember = 1;
inline constexpr std::uint32_t kUiStrips = 55;
inline constexpr std::uint32_t kPaletteTag = 5;
inline constexpr std::uint32_t kUiTag = 0x10206;

class Counterpart {
public:
    // What the loaded data belongs to: player one's character and the stage and part bytes.
    struct Key {
        std::uint8_t character = 0;
        std::uint8_t stage = 0;
        std::uint8_t part = 0;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct FrameKey {
        std::uint32_t table = 0;
        std::uint32_t animation = 0;
    };
    struct FrameData {
        std::uint32_t entry = 0; // the table entry as stored: offset in bits 0-19, band count above
        std::vector<std::uint8_t> bytes;
    };

    // Reads and checks the three archives from the machine's disc; the error text, or none on success.
    // Logs no refusal of its own: the caller reports the text (the disc's reads log as they always do).
    // `key` is empty unless the load succeeded.
    std::optional<std::string> load(Core& core, std::uint8_t playerCharacter, std::uint8_t counterpartCharacter,
                                    std::uint8_t stage, std::uint8_t part);
    // Swaps the lent members with the guest's resident copies (the scratchpad pointers read afresh);
    // twice in a row restores both sides.
    void exchange(Core& core);
    // The UI texture's halfword at a VRAM position of the area x 320..1023, y 176..255.
    std::optional<std::uint16_t> uiPixel(int x, int y) const;
    // 0 or 1 when the value is the first or second word of player one's resident body member.
    std::optional<std::uint32_t> residentTable(std::uint32_t offset) const;
    // One animation frame of the counterpart's body table, bounded by the member's end.
    std::optional<FrameData> frame(FrameKey key) const;

    std::array<std::vector<std::uint8_t>, kLentMembers.size()> lent;
    std::vector<std::uint8_t> resident;
    std::vector<std::uint8_t> body;
    std::vector<std::uint8_t> palette;
    std::vector<std::uint8_t> ui;
    std::optional<Key> key;
};

} // namespace kr::coop
