/*
 * Turns a tree of named nodes into the sectors of an ISO 9660 disc. addDirectory and addFile only
 * grow the tree under `root_`; build fixes the whole layout first (directory numbers, path table
 * size, directory extents, file extents) and writes bytes afterwards, because descriptors, tables
 * and records all quote LBAs. The tree survives a build, so files can be added and build called
 * again, which refills `placed`. dataDiscImage wraps such sectors as a one-track CHD image.
 */
#include "iso9660_writer.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <stdexcept>

namespace zentrix::test {

// A directory or file of the tree. The parent's `children` map owns it, so `parent` is a plain
// back pointer, null for the root.
struct Iso9660Writer::Node {
    std::string name; // identifier as recorded
    std::string path; // upper-cased, '\' separated, without version
    bool isDirectory = true;
    Node* parent = nullptr;
    std::map<std::string, std::unique_ptr<Node>> children; // by identifier: the recorded order
    std::vector<std::uint8_t> data;
    int extents = 1;
    // Assigned by build.
    std::uint32_t lba = 0;
    std::uint32_t length = 0;
    std::uint16_t number = 0; // path-table number of a directory
};

namespace {

// Changes ASCII letters alone, so the result doesn't depend on the locale.
std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return out;
}

// Empty components are dropped, so leading, trailing and doubled separators don't matter:
// `\A//B.TXT` gives A and B.TXT. An empty path gives no parts, which `directory` takes as the
// root.
std::vector<std::string> split(std::string_view path) {
    std::vector<std::string> parts;
    std::string current;
    for (char c : path) {
        if (c == '/' || c == '\\') {
            if (!current.empty()) parts.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) parts.push_back(current);
    return parts;
}

void le16(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
}
void be16(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v >> 8);
    p[1] = std::uint8_t(v);
}
void le32(std::uint8_t* p, std::uint32_t v) {
    // le16 keeps the low 16 bits of its argument, so v needs no mask.
    le16(p, v);
    le16(p + 2, v >> 16);
}
void be32(std::uint8_t* p, std::uint32_t v) {
    be16(p, v >> 16);
    be16(p + 2, v);
}
// Many ISO 9660 fields hold a number twice, little-endian and then big-endian: 4 bytes for a
// 16-bit value, 8 for a 32-bit one.
void both16(std::uint8_t* p, std::uint32_t v) {
    le16(p, v);
    be16(p + 2, v);
}
void both32(std::uint8_t* p, std::uint32_t v) {
    le32(p, v);
    be32(p + 4, v);
}

// 33 fixed bytes and the identifier, padded to an even total: a 1-byte identifier gives 34, an
// 8-byte one 33 + 8 + 1 = 42. The layout pass and putRecord both size records with this, so they
// agree.
std::size_t recordBytes(std::size_t idLength) {
    return 33 + idLength + (idLength % 2 == 0 ? 1 : 0);
}

// Writes one directory record at `at`; returns its length.
std::size_t putRecord(std::uint8_t* at, std::string_view id, std::uint32_t lba, std::uint32_t length,
                      std::uint8_t flags) {
    const std::size_t size = recordBytes(id.size());
    std::memset(at, 0, size);
    // The length has one byte, which limits an identifier to 221 bytes; 222 would need 256.
    at[0] = std::uint8_t(size);
    both32(at + 2, lba);
    both32(at + 10, length);
    // A fixed recording date keeps repeated builds of the same tree byte for byte equal.
    const std::uint8_t date[7] = {126, 1, 1, 0, 0, 0, 0};
    std::memcpy(at + 18, date, 7);
    at[25] = flags;
    both16(at + 28, 1);
    at[32] = std::uint8_t(id.size());
    std::memcpy(at + 33, id.data(), id.size());
    return size;
}

struct Extent {
    std::uint32_t offset;
    std::uint32_t length;
};

// The share per extent is rounded up to whole sectors, so the next extent with data starts on a
// sector boundary. 5000 bytes in 2 extents: 2500 rounds up to 4096, giving 4096 and 904. 100 bytes
// in 3 give 100, 0 and 0. An empty file still has an extent of length 0, and so a directory
// record.
std::vector<Extent> extentsOf(std::size_t size, int count) {
    count = std::max(count, 1);
    std::vector<Extent> out;
    const std::size_t per = ((size + count - 1) / count + 2047) / 2048 * 2048;
    std::size_t offset = 0;
    for (int i = 0; i < count; ++i) {
        const std::size_t length = i + 1 == count ? size - offset : std::min(per, size - offset);
        out.push_back({std::uint32_t(offset), std::uint32_t(length)});
        offset += length;
    }
    return out;
}

} // namespace

Iso9660Writer::Iso9660Writer() : root_(std::make_unique<Node>()) {}
// Defined here because unique_ptr needs the complete Node to delete it, and the header only
// declares that type.
Iso9660Writer::~Iso9660Writer() = default;

Iso9660Writer::Node* Iso9660Writer::directory(std::string_view path, bool create) {
    Node* node = root_.get();
    for (const std::string& part : split(path)) {
        const std::string id = upper(part);
        auto it = node->children.find(id);
        if (it == node->children.end()) {
            if (!create) return nullptr;
            auto child = std::make_unique<Node>();
            child->name = id;
            child->path = node->path.empty() ? id : node->path + "\\" + id;
            child->parent = node;
            it = node->children.emplace(id, std::move(child)).first;
        }
        node = it->second.get();
        // File identifiers carry a version, so a component such as `A.TXT;1` ends up here, while
        // plain `A.TXT` is another key and becomes a directory beside the file.
        if (!node->isDirectory) throw std::invalid_argument("a file stands where a directory is asked for");
    }
    return node;
}

void Iso9660Writer::addDirectory(std::string_view path) {
    directory(path, true);
}

void Iso9660Writer::addFile(std::string_view path, std::vector<std::uint8_t> data, int extents) {
    auto parts = split(path);
    if (parts.empty()) throw std::invalid_argument("a file needs a name");
    std::string id = upper(parts.back());
    parts.pop_back();
    std::string parentPath;
    for (const auto& p : parts)
        parentPath += p + "\\";
    Node* parent = directory(parentPath, true);
    if (id.find(';') == std::string::npos) id += ";1";
    auto file = std::make_unique<Node>();
    file->name = id;
    // The version stays in the recorded identifier but not in the path, which is the key in
    // `placed`.
    const std::string stem = id.substr(0, id.find(';'));
    file->path = parent->path.empty() ? stem : parent->path + "\\" + stem;
    file->isDirectory = false;
    file->parent = parent;
    file->data = std::move(data);
    file->extents = extents;
    // Adding the same identifier again replaces the earlier node.
    parent->children[id] = std::move(file);
}

std::vector<UserSector> Iso9660Writer::build() {
    placed.clear();
    // Directories breadth first: the path table's order (by level, then parent, then name).
    std::vector<Node*> dirs{root_.get()};
    // `dirs` grows while it is walked; push_back may reallocate, so the loop goes by index rather
    // than by iterator.
    for (std::size_t i = 0; i < dirs.size(); ++i)
        for (auto& [id, child] : dirs[i]->children)
            if (child->isDirectory) dirs.push_back(child.get());
    // Numbers start at 1 for the root and must all be set before the path table, whose entries
    // name parents by number.
    for (std::size_t i = 0; i < dirs.size(); ++i)
        dirs[i]->number = std::uint16_t(i + 1);

    // Path table.
    std::vector<std::uint8_t> pathL, pathM;
    for (Node* dir : dirs) {
        // The root's identifier is a single zero byte, so its entry takes 8 + 1 + 1 (padding) = 10
        // bytes.
        const std::string id = dir == root_.get() ? std::string(1, '\0') : dir->name;
        const std::size_t at = pathL.size();
        const std::size_t size = 8 + id.size() + (id.size() & 1);
        pathL.resize(at + size, 0);
        pathM.resize(at + size, 0);
        pathL[at] = pathM[at] = std::uint8_t(id.size());
        // The root names itself, number 1, as its parent. The LBA at offset 2 has to wait, since
        // the directories' places depend on the size of this table.
        le16(&pathL[at + 6], dir->parent ? dir->parent->number : 1);
        be16(&pathM[at + 6], dir->parent ? dir->parent->number : 1);
        std::memcpy(&pathL[at + 8], id.data(), id.size());
        std::memcpy(&pathM[at + 8], id.data(), id.size());
    }
    const std::uint32_t pathSectors = std::uint32_t((pathL.size() + 2047) / 2048);
    // Sectors 16 and 17 hold the descriptors. With tables of one sector each, they lie at 18 and
    // 19 and the root directory at 20.
    const std::uint32_t pathLLba = 18;
    const std::uint32_t pathMLba = pathLLba + pathSectors;
    std::uint32_t next = pathMLba + pathSectors;

    // Directory extents: records never cross a sector boundary.
    for (Node* dir : dirs) {
        // Starts with the two 34-byte records for the directory itself and its parent. The
        // counting must follow the same rule as `put` below, or records would run into the next
        // extent.
        std::size_t sectors = 1, used = 2 * recordBytes(1);
        for (auto& [id, child] : dir->children) {
            const int records =
                child->isDirectory ? 1 : int(extentsOf(child->data.size(), child->extents).size());
            for (int r = 0; r < records; ++r) {
                const std::size_t size = recordBytes(id.size());
                if (used + size > 2048) {
                    ++sectors;
                    used = 0;
                }
                used += size;
            }
        }
        dir->lba = next;
        dir->length = std::uint32_t(sectors * 2048);
        next += std::uint32_t(sectors);
    }
    // File extents, in directory order.
    std::vector<Node*> files;
    for (Node* dir : dirs)
        for (auto& [id, child] : dir->children)
            if (!child->isDirectory) files.push_back(child.get());
    for (Node* file : files) {
        // An empty file takes no sectors, so its LBA is also that of the next file, or the end of
        // the disc.
        file->lba = next;
        file->length = std::uint32_t(file->data.size());
        next += std::uint32_t((file->data.size() + 2047) / 2048);
    }

    // `next` is now the disc's size in sectors. The zero fill supplies the system area, unset
    // fields and all padding, including the unused tail of directory sectors.
    std::vector<UserSector> sectors(next, UserSector{});
    auto bytesAt = [&](std::uint32_t lba) { return sectors[lba].data(); };

    // Primary volume descriptor and terminator.
    std::uint8_t* pvd = bytesAt(16);
    pvd[0] = 1;
    std::memcpy(pvd + 1, "CD001", 5);
    pvd[6] = 1;
    std::memset(pvd + 8, ' ', 32);
    std::memset(pvd + 40, ' ', 32);
    std::memcpy(pvd + 40, volumeId.data(), std::min<std::size_t>(volumeId.size(), 32));
    both32(pvd + 80, next);
    both16(pvd + 120, 1);
    both16(pvd + 124, 1);
    both16(pvd + 128, 2048);
    both32(pvd + 132, std::uint32_t(pathL.size()));
    le32(pvd + 140, pathLLba);
    be32(pvd + 148, pathMLba);
    // The descriptor carries its own copy of the root's record, where a reader enters the tree.
    // The explicit length keeps the zero byte in the view; a plain literal would give an empty
    // one.
    putRecord(pvd + 156, std::string_view("\0", 1), root_->lba, root_->length, 0x02);
    pvd[881] = 1;
    std::uint8_t* end = bytesAt(17);
    end[0] = 255;
    std::memcpy(end + 1, "CD001", 5);
    end[6] = 1;

    // Path tables: the extents are known now.
    for (std::size_t at = 0, i = 0; at < pathL.size(); ++i) {
        // Entries were laid down in the order of `dirs`, so entry i belongs to dirs[i].
        le32(&pathL[at + 2], dirs[i]->lba);
        be32(&pathM[at + 2], dirs[i]->lba);
        at += 8 + pathL[at] + (pathL[at] & 1);
    }
    for (std::size_t i = 0; i < pathL.size(); ++i) {
        sectors[pathLLba + i / 2048][i % 2048] = pathL[i];
        sectors[pathMLba + i / 2048][i % 2048] = pathM[i];
    }

    // Directory records.
    for (Node* dir : dirs) {
        std::uint32_t lba = dir->lba;
        std::size_t used = 0;
        auto put = [&](std::string_view id, std::uint32_t extent, std::uint32_t length, std::uint8_t flags) {
            if (used + recordBytes(id.size()) > 2048) {
                ++lba;
                used = 0;
            }
            used += putRecord(bytesAt(lba) + used, id, extent, length, flags);
        };
        // The root serves as its own parent.
        const Node* up = dir->parent ? dir->parent : dir;
        put(std::string_view("\0", 1), dir->lba, dir->length, 0x02);
        put(std::string_view("\1", 1), up->lba, up->length, 0x02);
        for (auto& [id, child] : dir->children) {
            if (child->isDirectory) {
                put(id, child->lba, child->length, 0x02);
                continue;
            }
            // A file's extents share one identifier in consecutive records, and 0x80 says that
            // another follows. 5000 bytes in 2 extents at LBA 30 give LBA 30 with 4096 bytes and
            // 0x80, then LBA 32 with 904 bytes and 0.
            const auto extents = extentsOf(child->data.size(), child->extents);
            for (std::size_t e = 0; e < extents.size(); ++e)
                put(id, child->lba + extents[e].offset / 2048, extents[e].length,
                    e + 1 < extents.size() ? 0x80 : 0x00);
        }
        // The root is entered under the empty path.
        placed[dir->path] = Placed{dir->lba, dir->length};
    }
    for (Node* file : files) {
        for (std::size_t i = 0; i < file->data.size(); ++i)
            sectors[file->lba + i / 2048][i % 2048] = file->data[i];
        placed[file->path] = Placed{file->lba, file->length};
    }
    return sectors;
}

ChdImage dataDiscImage(const std::vector<UserSector>& sectors, ChdHunks hunks, ChdCodec codec,
                       std::uint32_t hunkBytes) {
    ChdImage image;
    image.hunkBytes = hunkBytes;
    image.hunks = hunks;
    image.codec = codec;
    image.frames = dataTrackFrames(sectors);
    ChdTrack track;
    track.frames = std::uint32_t(sectors.size());
    image.metadata.push_back(track.metadata());
    return image;
}

} // namespace zentrix::test
