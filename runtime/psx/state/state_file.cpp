/*
 * Builds and parses the save-state container in memory. Building appends one record at a time and
 * rewrites the header's count after each, so the bytes form a complete image after every
 * successful add. Parsing walks the records from the end of the header, checks each against the
 * bytes that remain, and notes its name, payload offset and length without copying or interpreting
 * the payload. The image moves into the result only once every record has passed, and lookups then
 * return views into it.
 */
#include "psx/state/state_file.h"

#include "psx/platform/blob_codec.h"

#include <algorithm>
#include <cstring>

namespace psx::state {

namespace {

constexpr std::size_t kHeaderSize = 16;
constexpr std::size_t kNameField = 32;
// 36 bytes, so the first payload of an image starts at offset 16 + 36 = 52.
constexpr std::size_t kRecordHead = kNameField + 4;
constexpr std::uint32_t kMaxSections = 64;

// Reads little-endian whatever the host's byte order: 01 02 00 00 gives 513. Nothing is
// bounds-checked here, so callers first make sure that four bytes exist at the offset.
std::uint32_t u32At(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 | std::uint32_t{bytes[at + 2]} << 16 |
           std::uint32_t{bytes[at + 3]} << 24;
}

bool knownName(std::string_view name) {
    return name == section::kTitle ||
           std::find(section::kRequired.begin(), section::kRequired.end(), name) != section::kRequired.end();
}

} // namespace

bool StateImage::add(std::string_view name, std::span<const std::uint8_t> payload) {
    // The strict bound leaves at least one NUL after the name in its field.
    if (name.empty() || name.size() >= kNameField) return false;
    if (payload.size() > 0xFFFFFFFFu) return false;
    if (std::find(names_.begin(), names_.end(), name) != names_.end()) return false;
    psx::platform::BlobWriter w;
    // The header goes in with the first section; its zero count is a placeholder that the loop
    // below overwrites.
    if (bytes_.empty()) {
        w.bytes({reinterpret_cast<const std::uint8_t*>(kStateMagic.data()), kStateMagic.size()});
        w.u32(kStateFormatVersion);
        w.u32(0);
    }
    std::array<std::uint8_t, kNameField> field{};
    std::memcpy(field.data(), name.data(), name.size());
    w.bytes(field);
    w.u32(static_cast<std::uint32_t>(payload.size()));
    const std::vector<std::uint8_t> head = w.take();
    bytes_.insert(bytes_.end(), head.begin(), head.end());
    bytes_.insert(bytes_.end(), payload.begin(), payload.end());
    names_.emplace_back(name);
    // The count sits at offset 12, after the magic and the version; three sections store 03 00 00
    // 00.
    const auto count = static_cast<std::uint32_t>(names_.size());
    for (int i = 0; i < 4; ++i)
        bytes_[12 + i] = static_cast<std::uint8_t>(count >> (8 * i));
    return true;
}

std::optional<StateFile> StateFile::open(std::vector<std::uint8_t> bytes, OpenError& error) {
    error.clear();
    if (bytes.size() < kHeaderSize) {
        error = "shorter than the 16-byte header";
        return std::nullopt;
    }
    if (std::memcmp(bytes.data(), kStateMagic.data(), kStateMagic.size()) != 0) {
        error = "magic is not PSXSTATE";
        return std::nullopt;
    }
    const std::uint32_t version = u32At(bytes, 8);
    if (version != kStateFormatVersion) {
        error = "format version " + std::to_string(version) + ", this build writes 1";
        return std::nullopt;
    }
    const std::uint32_t count = u32At(bytes, 12);
    if (count == 0 || count > kMaxSections) {
        error = "section count " + std::to_string(count) + " outside 1..64";
        return std::nullopt;
    }
    StateFile file;
    // Offsets and lengths are compared in 64 bits against the bytes that remain, so no claimed length can
    // wrap past the end of the image.
    std::uint64_t at = kHeaderSize;
    for (std::uint32_t i = 0; i < count; ++i) {
        // The subtraction cannot wrap: the header check and the length check below keep the offset
        // within the image.
        if (bytes.size() - at < kRecordHead) {
            error = "section " + std::to_string(i) + " of " + std::to_string(count) +
                    " starts past the end of the image";
            return std::nullopt;
        }
        const char* field = reinterpret_cast<const char*>(bytes.data() + at);
        // Bounded by the field, so a name without a NUL cannot run on into the length.
        const std::string name(field, strnlen(field, kNameField));
        if (name.empty()) {
            error = "section " + std::to_string(i) + " has an empty name";
            return std::nullopt;
        }
        if (!knownName(name)) {
            error = "unknown section '" + name + "'";
            return std::nullopt;
        }
        const std::uint32_t length = u32At(bytes, static_cast<std::size_t>(at + kNameField));
        const std::uint64_t remaining = bytes.size() - at - kRecordHead;
        // In a 62-byte image the first record leaves 62 - 16 - 36 = 10 bytes: a length of 10
        // passes, 11 is refused.
        if (length > remaining) {
            error = "section '" + name + "' claims " + std::to_string(length) + " bytes but only " +
                    std::to_string(remaining) + " remain";
            return std::nullopt;
        }
        if (std::find(file.names_.begin(), file.names_.end(), name) != file.names_.end()) {
            error = "section '" + name + "' appears twice";
            return std::nullopt;
        }
        file.entries_.push_back({name, at + kRecordHead, length});
        file.names_.push_back(name);
        at += kRecordHead + length;
    }
    // Entries hold offsets, not pointers, so they stay valid when the bytes move.
    file.bytes_ = std::move(bytes);
    return file;
}

std::optional<std::span<const std::uint8_t>> StateFile::section(std::string_view name) const {
    // A section with an empty payload yields an empty span, which differs from nothing.
    for (const Entry& e : entries_)
        if (e.name == name) return std::span<const std::uint8_t>(bytes_.data() + e.offset, e.size);
    return std::nullopt;
}

} // namespace psx::state
