/*
 * Loads the counterpart's character data from the disc and answers lookups from host copies of it.
 * load parses three archives with arcMembers, checks them and copies out the members it needs; it
 * sets key last, so a filled key means the copies belong together. exchange trades the lent
 * members with the guest's resident ones and has to run in pairs, because between the two calls
 * lent holds player one's bytes. uiPixel, residentTable and frame read other host copies, which an
 * exchange leaves alone, and return no value when the request falls outside them.
 */
#include "coop/counterpart.h"

#include "psx/cd/disc.h"
#include "psx/core/core.h"
#include "psx/game/game.h"
#include "tallow/log.h"

#include <algorithm>
#include <cstring>

namespace kr::coop {
namespace {

constexpr std::uint64_t kSector = 2048;
// The header takes 8 bytes for count and file size and 8 per member, so 255 members fill its
// sector exactly: 8 + 8 * 255 = 2048. This limit keeps the reads in arcMembers inside the header.
constexpr std::uint32_t kMaxMembers = 255;
// The letter of each playable character in the palette archives' names.
constexpr std::array<char, 2> kCharacterLetters{'V', 'O'};

// Does no bounds check: the caller must already know that offset + 4 lies within the span. The
// offset need not be aligned.
std::uint32_t le32(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    std::uint32_t v = 0;
    std::memcpy(&v, bytes.data() + offset, 4);
    return v;
}

// Rounds up to whole sectors: 2048 stays 2048, 2049 becomes 4096, and an empty member takes no
// space.
std::uint64_t padded(std::uint64_t size) {
    return (size + kSector - 1) / kSector * kSector;
}

} // namespace

std::optional<std::vector<Member>> arcMembers(std::span<const std::uint8_t> file) {
    const std::uint64_t fileSize = file.size();
    if (fileSize < kSector) return std::nullopt;
    const std::uint32_t count = le32(file, 0);
    if (le32(file, 4) != fileSize || count > kMaxMembers) return std::nullopt;
    std::vector<Member> members;
    members.reserve(count);
    std::uint64_t position = kSector;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t tag = le32(file, 8 + 8 * std::uint64_t{i});
        const std::uint64_t size = le32(file, 12 + 8 * std::uint64_t{i});
        // The position is tested first because padding can carry it past the end of the file, and
        // the unsigned subtraction would then wrap to a huge value.
        if (position > fileSize || size > fileSize - position) return std::nullopt;
        members.push_back({tag, file.data() + position, size});
        position += padded(size);
    }
    // The last member's padding counts too, so a file cut off after its last data byte is refused,
    // as is one with trailing bytes.
    if (position != fileSize) return std::nullopt;
    return members;
}

std::vector<std::uint8_t> copy(std::span<const std::uint8_t> bytes) {
    return {bytes.begin(), bytes.end()};
}

std::optional<std::string> Counterpart::load(Core& core, std::uint8_t playerCharacter,
                                             std::uint8_t counterpartCharacter, std::uint8_t stage,
                                             std::uint8_t part) {
    key.reset();
    // Only the two playable characters have a letter; another would be read from past the table.
    if (counterpartCharacter >= kCharacterLetters.size())
        return tallow::format("character {} has no palette archive", counterpartCharacter);
    const std::string names[3] = {
        tallow::format("ARC/PL{:02}_U.ARC", playerCharacter),
        tallow::format("ARC/PL{:02}_U.ARC", counterpartCharacter),
        tallow::format("ARC/COL{:02X}_{}{}.ARC", stage, part, kCharacterLetters[counterpartCharacter]),
    };
    std::vector<std::uint8_t> files[3];
    for (int i = 0; i < 3; ++i)
        if (!psx::cd::readDiscFile(core.game->disc, names[i].c_str(), files[i]))
            return tallow::format("{} is not readable on the disc", names[i]);

    const auto player = arcMembers(files[0]);
    const auto other = arcMembers(files[1]);
    const auto colours = arcMembers(files[2]);
    if (!player || !other || !colours)
        return tallow::format("{}, {} or {} is not an archive", names[0], names[1], names[2]);
    const std::vector<Member>& a = *player;
    const std::vector<Member>& b = *other;
    const std::vector<Member>& c = *colours;

    if (c.empty() || c[0].tag != kPaletteTag || c[0].size != kPaletteBytes)
        return tallow::format("{} member 0 is not a {}-byte palette", names[2], kPaletteBytes);

    const std::size_t limit = std::min(a.size(), b.size());
    for (std::size_t k = 0; k < kLentMembers.size(); ++k) {
        const std::uint32_t m = kLentMembers[k].member;
        // The archive that is short is named: the player's own, or the counterpart's.
        if (m >= limit) return tallow::format("{} has no member {}", names[a.size() <= m ? 0 : 1], m);
        // exchange writes the whole lent member over the resident copy, so a larger one would
        // overwrite whatever follows it in guest memory.
        if (b[m].size > a[m].size)
            return tallow::format("{} member {} is {} bytes, larger than the resident {}", names[1], m, b[m].size,
                                  a[m].size);
        lent[k] = copy(b[m].bytes());
    }

    if (b.size() < 2 || b[kUiMember].tag != kUiTag || b[kUiMember].size != std::uint64_t{kUiStrips} * kSector)
        return tallow::format("{} member {} is not the {}-strip UI texture", names[1], kUiMember, kUiStrips);

    ui = copy(b[kUiMember].bytes());
    // Index 2 exists in both archives here: the loop above has already required member 15 of each.
    resident = copy(a[2].bytes());
    body = copy(b[2].bytes());
    palette = copy(c[0].bytes());
    key = Key{playerCharacter, stage, part};
    return std::nullopt;
}

void Counterpart::exchange(Core& core) {
    // Each row's pointer is read afresh just before its swap; the bytes go wherever it points, through the
    // guest's memory map, as the game's own stores would.
    std::vector<std::uint8_t> scratch;
    for (std::size_t k = 0; k < kLentMembers.size(); ++k) {
        // The read must come before the write, or player one's bytes would be lost. The swap
        // leaves them in lent at the same length, so the next call writes back exactly what was
        // taken.
        const std::uint32_t address = core.mem_r32(kLentMembers[k].residentPointer);
        scratch.resize(lent[k].size());
        core.readBytes(address, scratch);
        core.mem_write(address, lent[k], psx::cpu::ExecutableWriteSource::native);
        lent[k].swap(scratch);
    }
}

std::optional<std::uint16_t> Counterpart::uiPixel(int x, int y) const {
    if (y > 255 || x < 320 || y < 176) return std::nullopt;
    // A strip is 64 halfwords by 16 lines, one sector, and strips run down five to a column.
    // Position (400, 200) is in column 1, row 1, so strip 6; its offset is 6 * 2048 + (8 * 64 +
    // 16) * 2 = 13344.
    const std::uint64_t strip = static_cast<std::uint64_t>((x - 320) / 64) * 5 + static_cast<std::uint64_t>((y - 176) / 16);
    if (strip > kUiStrips - 1) return std::nullopt;
    const std::uint64_t offset = strip * kSector + static_cast<std::uint64_t>((y % 16) * 64 + (x % 64)) * 2;
    // Before the first successful load the texture is empty and the offset lies past it.
    if (offset + 2 > ui.size()) return std::nullopt;
    return static_cast<std::uint16_t>(ui[offset] | ui[offset + 1] << 8);
}

std::optional<std::uint32_t> Counterpart::residentTable(std::uint32_t offset) const {
    if (resident.size() < 4) return std::nullopt;
    if (le32(resident, 0) == offset) return 0;
    if (resident.size() >= 8 && le32(resident, 4) == offset) return 1;
    return std::nullopt;
}

// The body member starts with offsets of its tables, and a table's entries hold frame offsets
// counted from that table. The 64-bit sums keep a large index from wrapping past the length
// checks.
std::optional<Counterpart::FrameData> Counterpart::frame(FrameKey frameKey) const {
    const std::uint64_t length = body.size();
    if (4 * std::uint64_t{frameKey.table} + 4 > length) return std::nullopt;
    const std::uint64_t table = le32(body, 4 * std::uint64_t{frameKey.table});
    if (table + 4 * std::uint64_t{frameKey.animation} + 4 > length) return std::nullopt;
    const std::uint32_t entry = le32(body, table + 4 * std::uint64_t{frameKey.animation});
    const std::uint32_t entryOffset = entry & 0xFFFFF;
    const std::uint64_t start = table + entryOffset;
    if (start >= length) return std::nullopt;

    std::uint64_t end = length;
    std::uint64_t firstData = length; // the smallest frame start read so far
    // The table stores no entry count, so the scan stops where the earliest frame begins. With a
    // table at 0x40 and offsets 0x10, 0x30, 0x10, 0x50, data begins at 0x50 and four entries are
    // read; animation 0 then spans 0x50 to 0x70.
    for (std::uint64_t j = 0; table + 4 * j + 4 <= std::min(length, firstData); ++j) {
        const std::uint32_t offset = le32(body, table + 4 * j) & 0xFFFFF;
        firstData = std::min(firstData, table + offset);
        // Strictly greater, so entries sharing one frame do not cut it to nothing; the frame with
        // the highest offset runs to the member's end.
        if (offset > entryOffset) end = std::min(end, table + offset);
    }
    return FrameData{entry, {body.begin() + static_cast<std::ptrdiff_t>(start),
                             body.begin() + static_cast<std::ptrdiff_t>(end)}};
}

} // namespace kr::coop
