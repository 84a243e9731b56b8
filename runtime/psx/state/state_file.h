#pragma once
// The save-state container: a 16-byte header ("PSXSTATE", format version 1, section count) followed by
// named sections, each a 32-byte NUL-padded name, a u32 payload length and the payload, back to back with no
// padding, checksum or end marker. StateImage builds an image in memory; StateFile checks an image's
// header and every section record before it hands out any payload. Which sections a machine writes, and in which order it applies them,
// is machine_state's business; each payload's content belongs to its section's reader and writer.
//
// Images are built and parsed whole in memory, on the main thread between fields.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace psx::state {

inline constexpr std::array<char, 8> kStateMagic = {'P', 'S', 'X', 'S', 'T', 'A', 'T', 'E'};
inline constexpr std::uint32_t kStateFormatVersion = 1;

namespace section {
// The machine's sections in write order; a restore applies them in reverse.
inline constexpr std::array<std::string_view, 15> kRequired = {
    "cpu", "ram", "images", "scratchpad", "gte", "gpu", "emu.spu", "emu.mdec",
    "cdc", "timing", "dma", "hle", "sio", "card", "cd"};
// The title layer's own section.
inline constexpr std::string_view kTitle = "title";
} // namespace section

class StateImage {
public:
    // Appends one section. False, with the image unchanged, for an empty name or one longer than 31 bytes,
    // a name already added, or a payload of 2^32 bytes or more.
    bool add(std::string_view name, std::span<const std::uint8_t> payload);
    std::vector<std::string> names() const { return names_; }
    // The image so far; empty until the first section is added.
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
    std::vector<std::string> names_;
};

class StateFile {
public:
    struct Entry {
        std::string name;
        std::uint64_t offset = 0; // of the payload's first byte, from the start of the image
        std::uint32_t size = 0;
    };
    using OpenError = std::string;

    // Takes the image and checks the header and every section record; nothing, with one sentence in
    // `error`, at the first fault. Bytes after the last declared record are not examined.
    static std::optional<StateFile> open(std::vector<std::uint8_t> bytes, OpenError& error);

    // The payload of the section of that name; nothing when the image has none. The span lives as long as
    // this object.
    std::optional<std::span<const std::uint8_t>> section(std::string_view name) const;
    std::optional<std::span<const std::uint8_t>> titlePayload() const { return section(section::kTitle); }

    const std::vector<std::string>& names() const { return names_; }
    const std::vector<Entry>& entries() const { return entries_; }
    std::uint64_t byteCount() const { return bytes_.size(); }

private:
    std::vector<std::uint8_t> bytes_;
    std::vector<Entry> entries_;
    std::vector<std::string> names_;
};

} // namespace psx::state
