/*
 * Wraps a disc in a callable that reads whole files; the path is copied into a string because
 * readDiscFile needs NUL-terminated text.
 */
#include "psx/cd/disc_file_reader.h"

#include "psx/cd/disc.h"

#include <string>

namespace psx::hle {

static_assert(psx::cd::kMaxDiscFileBytes <= kLoadExecFileLimit, "the disc's file limit must keep LoadExec's");

LoadExecReader discFileReader(psx::cd::Disc& disc) {
    return [&disc](std::string_view path, std::vector<std::uint8_t>& out) {
        return psx::cd::readDiscFile(disc, std::string(path).c_str(), out);
    };
}

} // namespace psx::hle
