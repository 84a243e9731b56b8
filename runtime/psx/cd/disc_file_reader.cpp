#include "psx/cd/disc_file_reader.h"

#include "psx/cd/disc.h"

namespace psx::hle {

std::function<bool(const std::string&, std::vector<std::uint8_t>&)> discFileReader(psx::cd::Disc& disc) {
    return [&disc](const std::string& name, std::vector<std::uint8_t>& out) {
        return psx::cd::readDiscFile(disc, name.c_str(), out);
    };
}

} // namespace psx::hle
