#pragma once
// Deciding whether a candidate boot executable is exactly the one a title was written for: its serial,
// its size, a PS-X EXE header with the title's six header values, and its SHA-256 digest (while a title has
// no digest pinned, the title's own judgement of its start-up code in its place). Every outcome is a result
// whose text callers log or show unchanged; nothing here logs or aborts, though the disc's default lookup
// and the title's start-up judgement log their own lines.
// Main thread only.
#include "psx/host/title_catalog.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace psx::cd {
class Disc;
}

namespace psx::host {

enum class SelectionKind : std::uint8_t {
    selected = 0,
    unsupported = 1, // no identity has this serial
    unreadable = 2,
    notPsxExe = 3,
    mismatch = 4, // the serial matched, the size, header or digest (or the judgement for it) did not
};

struct SelectionResult {
    SelectionKind kind = SelectionKind::unsupported;
    const TitleIdentity* identity = nullptr; // none for unsupported
    std::string text;
    std::size_t index = 0;
    // Only when selected by the file or disc variant.
    std::vector<std::uint8_t> bytes;

    bool ok() const { return kind == SelectionKind::selected; }
};

// "0x" and upper-case hexadecimal digits, never padded.
std::string hexadecimal(unsigned value);

SelectionResult selectExecutable(std::string_view serial, std::span<const std::uint8_t> bytes,
                                 std::span<const TitleIdentity> identities);
// The serial is the file name; a file of the wrong size is never read.
SelectionResult selectExecutableFile(const std::filesystem::path& path,
                                     std::span<const TitleIdentity> identities);
// The identity's boot file on the disc, opened through the disc's default lookup when no image is open. A
// disc that cannot deliver the file is unreadable, whatever size it records for it.
SelectionResult selectDiscExecutable(psx::cd::Disc& disc, const TitleIdentity& identity);

} // namespace psx::host
