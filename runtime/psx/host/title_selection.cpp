/*
 * Judges a candidate executable against the catalog, with the bytes coming from memory, from a
 * file or from a disc. The file and disc variants only obtain the bytes and then hand them to
 * selectExecutable, which holds the full chain of checks: serial, size, PS-X EXE parse, six header
 * words, then digest or start-up judgement. The first check that fails decides the result and its
 * text. Results point at the caller's identities, which must therefore outlive them, and the bytes
 * are attached only after success.
 */
#include "psx/host/title_selection.h"

#include "psx/cd/disc.h"
#include "psx/game/psx_exe_image.h"
#include "tallow/sha.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace psx::host {

namespace {

// Works at any alignment and on any host byte order, because it reads single bytes: 00 00 01 80
// gives 0x80010000.
std::uint32_t readLe32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

SelectionResult mismatch(const TitleIdentity& identity, std::size_t index, std::string_view detail) {
    SelectionResult result;
    result.kind = SelectionKind::mismatch;
    result.identity = &identity;
    result.index = index;
    result.text = std::string(identity.serial) + " identity mismatch: " + std::string(detail);
    return result;
}

std::string sizeDetail(std::uint64_t expected, std::uint64_t got) {
    return "expected " + std::to_string(expected) + " bytes, got " + std::to_string(got);
}

SelectionResult unsupported(std::string_view serial) {
    SelectionResult result;
    result.kind = SelectionKind::unsupported;
    result.text = "unsupported executable serial " + std::string(serial);
    return result;
}

SelectionResult unreadable(const TitleIdentity& identity, std::size_t index, std::string text) {
    SelectionResult result;
    result.kind = SelectionKind::unreadable;
    result.identity = &identity;
    result.index = index;
    result.text = std::move(text);
    return result;
}

} // namespace

// Takes the lowest four bits each time and puts their digit in front: 26 gives 'A', then '1',
// hence "0x1A". The loop tests at its end so that zero still yields one digit, "0x0".
std::string hexadecimal(unsigned value) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string digits;
    do {
        digits.insert(digits.begin(), kDigits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return "0x" + digits;
}

SelectionResult selectExecutable(std::string_view serial, std::span<const std::uint8_t> bytes,
                                 std::span<const TitleIdentity> identities) {
    // The first identity with the serial wins. An index equal to the span's size means none
    // matched, which also covers an empty catalog.
    std::size_t index = 0;
    while (index < identities.size() && identities[index].serial != serial)
        ++index;
    if (index == identities.size()) return unsupported(serial);
    const TitleIdentity& identity = identities[index];

    if (bytes.size() != identity.executableSize)
        return mismatch(identity, index, sizeDetail(identity.executableSize, bytes.size()));

    // The parse decides only whether the bytes form an executable and supplies the error text; its
    // record of the header is not used further.
    const psx::cpu::PsxExeParseResult parsed = psx::cpu::parsePsxExeImage(bytes);
    if (!parsed.image) {
        SelectionResult result;
        result.kind = SelectionKind::notPsxExe;
        result.identity = &identity;
        result.index = index;
        result.text = std::string(serial) + " is not a PS-X EXE: " + parsed.error;
        return result;
    }

    // Read from the header itself rather than the parser's record, so the comparison is of the words on file.
    const struct {
        const char* name;
        std::uint32_t expected;
        std::size_t offset;
    } fields[] = {
        {"entry", identity.entry, 0x10},
        {"global pointer", identity.globalPointer, 0x14},
        {"text address", identity.textAddress, 0x18},
        {"text size", identity.textSize, 0x1C},
        {"stack address", identity.stackAddress, 0x30},
        {"stack offset", identity.stackOffset, 0x34},
    };
    // The last word read ends at offset 0x38 and no length is tested here, so the loop relies on
    // the size check and the parse before it. Only the first differing field is reported, in table
    // order.
    for (const auto& field : fields) {
        const std::uint32_t got = readLe32(bytes.data() + field.offset);
        if (got != field.expected)
            return mismatch(identity, index,
                            std::string(field.name) + " expected " + hexadecimal(field.expected) + ", got " +
                                hexadecimal(got));
    }

    // The digest is compared as text, so a pinned one must use the same lower-case form that
    // sha256_hex is compared in. With neither a digest nor a startUpRefusal function, the size and
    // header checks alone decide.
    if (!identity.executableSha256.empty()) {
        const std::string measured = tallow::content::sha256_hex(tallow::content::sha256(bytes));
        if (identity.executableSha256 != measured)
            return mismatch(identity, index,
                            "SHA-256 expected " + std::string(identity.executableSha256) + ", got " + measured);
    } else if (identity.startUpRefusal != nullptr) {
        // No digest pinned yet: compared with the empty text, every executable, the title's own among them,
        // would be refused. The title's judgement of the start-up code stands in for the digest, so that
        // nothing is selected (and no disc accepted by the setup screen) that the start would refuse.
        if (const std::string refusal = identity.startUpRefusal(bytes); !refusal.empty())
            return mismatch(identity, index, refusal);
    }

    // The bytes stay empty here because the caller already holds them; the file and disc variants
    // move theirs in afterwards.
    SelectionResult result;
    result.kind = SelectionKind::selected;
    result.identity = &identity;
    result.index = index;
    result.text = std::string(serial) + " selected " + std::string(identity.name);
    return result;
}

SelectionResult selectExecutableFile(const std::filesystem::path& path,
                                     std::span<const TitleIdentity> identities) {
    // Only the last path component counts: "root/slug/ABC" is looked up as "ABC", whatever its
    // directories are called.
    const std::string serial = path.filename().string();
    // The identity is needed before the file is opened, to know the expected size, so the lookup
    // is done here as well as in selectExecutable.
    std::size_t index = 0;
    while (index < identities.size() && identities[index].serial != serial)
        ++index;
    if (index == identities.size()) return unsupported(serial);
    const TitleIdentity& identity = identities[index];

    std::error_code ec;
    // The error_code overload reports a missing file as an error instead of throwing, and it
    // becomes an unreadable result.
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) return unreadable(identity, index, "cannot read " + path.string() + ": " + ec.message());
    // Comparing first means the buffer below is allocated at the identity's size, never at that of
    // some huge unrelated file.
    if (size != identity.executableSize)
        return mismatch(identity, index, sizeDetail(identity.executableSize, size));

    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    std::ifstream in(path, std::ios::binary);
    // A file that shrinks between the size query and this read gives a short read and is reported
    // as unreadable, not judged on partial bytes.
    if (!in || !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size())) ||
        static_cast<std::uintmax_t>(in.gcount()) != size)
        return unreadable(identity, index, "cannot read " + path.string());

    SelectionResult result = selectExecutable(serial, bytes, identities);
    // Moving the buffer out is fine at this point, as the result holds a pointer to the identity
    // and its own text but nothing that refers to the bytes.
    if (result.ok()) result.bytes = std::move(bytes);
    return result;
}

SelectionResult selectDiscExecutable(psx::cd::Disc& disc, const TitleIdentity& identity) {
    // A string_view need not end in a NUL, so the name is copied to get the C string that
    // readDiscFile takes.
    const std::string name(identity.discBootFile);
    const std::string cannot = "cannot read '" + name + "' from the disc";
    if (name.empty()) return unreadable(identity, 0, cannot);
    std::vector<std::uint8_t> bytes;
    if (!psx::cd::readDiscFile(disc, name.c_str(), bytes)) return unreadable(identity, 0, cannot);
    // The search covers just this identity under its own serial, so unsupported cannot come back.
    // The index is always 0 here, in failures too, and is not a catalog position.
    SelectionResult result =
        selectExecutable(identity.serial, bytes, std::span<const TitleIdentity>(&identity, 1));
    if (result.ok()) result.bytes = std::move(bytes);
    return result;
}

} // namespace psx::host
