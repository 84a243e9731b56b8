#pragma once
// An ISO 9660 writer for test discs: the primary volume descriptor and its terminator, little- and
// big-endian path tables, nested directories, and files of any size, optionally recorded as several
// extents (the multi-extent form). The result is the user data of each sector from LBA 0; the system
// area (LBA 0 to 15) is left empty.
#include "chd_writer.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zentrix::test {

class Iso9660Writer {
public:
    struct Placed {
        std::uint32_t lba = 0;
        std::uint32_t length = 0;
    };

    std::string volumeId = "TESTDISC";

    Iso9660Writer();
    ~Iso9660Writer();

    // `path` separates components with '\' or '/'; missing directories are made. A file identifier
    // without a version gets ";1". With extents > 1 the file is split into that many extents, each but
    // the last holding the same whole number of sectors and the last the rest; a file too short to fill
    // them leaves one short extent and empty ones after it.
    void addFile(std::string_view path, std::vector<std::uint8_t> data, int extents = 1);
    void addDirectory(std::string_view path);

    // The user data of every sector. Afterwards `placed` maps each file and directory path, as given
    // and upper-cased with '\' separators and no version, to its (first) extent and whole length.
    std::vector<UserSector> build();
    std::map<std::string, Placed> placed;

private:
    struct Node;
    Node* directory(std::string_view path, bool create);
    std::unique_ptr<Node> root_;
};

// A one-track MODE2_RAW image over the sectors, in the hunk layout and codec asked for.
ChdImage dataDiscImage(const std::vector<UserSector>& sectors, ChdHunks hunks = ChdHunks::uncompressed,
                       ChdCodec codec = ChdCodec::zlib, std::uint32_t hunkBytes = 8 * kChdFrameBytes);

} // namespace zentrix::test
