// Files of the disc's ISO 9660 file system: lookup by path and whole-file reads. Every record of a
// directory sector is checked against that sector before a field of it is read, since the directory
// sectors come from the image.
#include "psx/cd/disc.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace psx::cd {
namespace {

constexpr std::uint32_t kVolumeDescriptorLba = 16;
constexpr std::size_t kRootRecordOffset = 156;
constexpr std::size_t kFixedRecordBytes = 33; // the fields before the identifier
constexpr std::size_t kMaxComponent = 63;

std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

bool isSeparator(char c) {
    return c == '/' || c == '\\';
}

char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The name up to its version suffix.
std::string_view stem(std::string_view name) {
    const std::size_t semi = name.find(';');
    return semi == std::string_view::npos ? name : name.substr(0, semi);
}

bool sameName(std::string_view identifier, std::string_view component) {
    identifier = stem(identifier);
    component = stem(component);
    if (identifier.size() != component.size()) return false;
    for (std::size_t i = 0; i < identifier.size(); ++i)
        if (upper(identifier[i]) != upper(component[i])) return false;
    return true;
}

// Scans one directory for `component`; fills `found` with the matching record's location.
bool scanDirectory(Disc& disc, FileLocation directory, std::string_view component, FileLocation& found) {
    if (directory.length == 0) return false;
    const std::uint64_t sectors = (std::uint64_t{directory.length} + 2047) / 2048;
    std::uint8_t sector[kUserSectorBytes];
    for (std::uint64_t i = 0; i < sectors; ++i) {
        const std::uint64_t lba = std::uint64_t{directory.lba} + i;
        if (lba > 0xFFFFFFFFu || !disc.readSector(static_cast<std::uint32_t>(lba), sector)) return false;
        std::size_t at = 0;
        while (at < kUserSectorBytes) {
            const std::size_t length = sector[at];
            if (length == 0 || at + length > kUserSectorBytes) break;
            const std::uint8_t* record = sector + at;
            // A record too short for its fixed fields, or whose identifier runs past its end, names nothing
            // (its identifier would be read from the next record, or from beyond the sector); the scan goes
            // on after it.
            if (length >= kFixedRecordBytes && kFixedRecordBytes + std::size_t{record[32]} <= length) {
                const std::string_view identifier(reinterpret_cast<const char*>(record + 33), record[32]);
                if (sameName(identifier, component)) {
                    found = FileLocation{le32(record + 2), le32(record + 10)};
                    return true;
                }
            }
            at += length;
        }
    }
    return false;
}

} // namespace

FoundFile Disc::findFile(const char* path) {
    if (path == nullptr) return {};
    if (image_ == nullptr && !open()) return {};
    std::uint8_t descriptor[kUserSectorBytes];
    if (!readSector(kVolumeDescriptorLba, descriptor) || descriptor[0] != 1) return {};
    const std::uint8_t* root = descriptor + kRootRecordOffset;
    FileLocation current{le32(root + 2), le32(root + 10)};

    std::string_view rest(path);
    while (!rest.empty() && isSeparator(rest.front()))
        rest.remove_prefix(1);
    if (rest.empty()) return {};
    while (!rest.empty()) {
        std::size_t end = 0;
        while (end < rest.size() && end < kMaxComponent && !isSeparator(rest[end]))
            ++end;
        const std::string_view component = rest.substr(0, end);
        rest.remove_prefix(end);
        while (!rest.empty() && isSeparator(rest.front()))
            rest.remove_prefix(1);
        FileLocation next;
        if (!scanDirectory(*this, current, component, next)) return {};
        current = next;
    }
    return FoundFile{current, true};
}

bool readDiscFile(Disc& disc, const char* path, std::vector<std::uint8_t>& out) {
    out.clear();
    if (path == nullptr) return false;
    const FoundFile file = disc.findFile(path);
    if (!file.found || file.location.length == 0 || file.location.length > kMaxDiscFileBytes) return false;
    out.assign(file.location.length, 0);
    std::uint8_t sector[kUserSectorBytes];
    std::size_t copied = 0;
    for (std::uint64_t lba = file.location.lba; copied < out.size(); ++lba) {
        if (lba > 0xFFFFFFFFu || !disc.readSector(static_cast<std::uint32_t>(lba), sector)) {
            out.clear();
            return false;
        }
        const std::size_t take = std::min<std::size_t>(out.size() - copied, kUserSectorBytes);
        std::memcpy(out.data() + copied, sector, take);
        copied += take;
    }
    return true;
}

} // namespace psx::cd
