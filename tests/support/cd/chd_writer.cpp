/*
 * Builds CHD version 5 images in memory, together with the CD frames that fill them. The frame
 * makers give raw sectors followed by a subcode pattern; buildChd cuts the joined frames into
 * hunks and lays them out with header, metadata and map. Parts are appended in file order, and the
 * header fields that point at them are filled in once their offsets are known. An uncompressed
 * image has its map straight after the header, a compressed one at the very end, which
 * garbleLaterHunks depends on.
 */
#include "chd_writer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace zentrix::test {
namespace {

constexpr std::uint32_t kHeaderBytes = 124;
constexpr std::uint32_t kMetaEntryHeader = 16;
// Compression types of a compressed map entry.
constexpr std::uint8_t kTypeCodec0 = 0;
constexpr std::uint8_t kTypeNone = 4;

// The put functions store big-endian over bytes that must already exist, so callers resize first.
// Each keeps just the low bits that fit, which is why put24 and put32 can hand `v` on unmasked:
// put24 of 0x012345 writes 01, then put16 writes 23 45.
void put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
    out[at] = std::uint8_t(v >> 8);
    out[at + 1] = std::uint8_t(v);
}
void put24(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
    out[at] = std::uint8_t(v >> 16);
    put16(out, at + 1, v);
}
void put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
    put16(out, at, v >> 16);
    put16(out, at + 2, v);
}
void put48(std::vector<std::uint8_t>& out, std::size_t at, std::uint64_t v) {
    put16(out, at, std::uint32_t(v >> 32));
    put32(out, at + 2, std::uint32_t(v));
}
void put64(std::vector<std::uint8_t>& out, std::size_t at, std::uint64_t v) {
    put32(out, at, std::uint32_t(v >> 32));
    put32(out, at + 4, std::uint32_t(v));
}

// CRC-16/CCITT (polynomial 0x1021, initial value 0xFFFF), as the format checks hunks and the map with.
std::uint16_t crc16(const std::uint8_t* data, std::size_t size) {
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= std::uint16_t(data[i] << 8);
        for (int b = 0; b < 8; ++b)
            crc = (crc & 0x8000) ? std::uint16_t((crc << 1) ^ 0x1021) : std::uint16_t(crc << 1);
    }
    return crc;
}

// Most significant bit first, as the map's bit stream is read.
class BitWriter {
public:
    // `used_` is the number of bits taken in the last byte; at 0 the next bit opens a new zero
    // byte, so an unfinished last byte is padded with zeros. Writing 4 in 4 bits gives 0x40, and
    // doing so again makes it 0x44.
    void write(std::uint32_t value, int bits) {
        for (int b = bits - 1; b >= 0; --b) {
            if (used_ == 0) bytes_.push_back(0);
            if ((value >> b) & 1) bytes_.back() |= std::uint8_t(0x80 >> used_);
            used_ = (used_ + 1) & 7;
        }
    }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
    int used_ = 0;
};

std::vector<std::uint8_t> deflateRaw(const std::uint8_t* data, std::size_t size) {
    z_stream stream{};
    // Negative window bits ask zlib for a bare deflate stream, without its header and checksum.
    if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    // Sized from deflateBound so that the single Z_FINISH call below can end the stream.
    std::vector<std::uint8_t> out(deflateBound(&stream, uLong(size)) + 16);
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = uInt(size);
    stream.next_out = out.data();
    stream.avail_out = uInt(out.size());
    const int result = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    // Checked after deflateEnd, so that zlib's state is released before the throw.
    if (result != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
    return out;
}

// The zlib codec deflates the hunk whole. The CD codec deflates all sectors as one stream and all
// subcode as another, behind a bitmap of one bit per frame (8 frames take 1 byte, 9 take 2) and
// the length of the sector stream, which tells where the subcode stream starts. Bytes past the
// last whole frame are not stored, so `hunkBytes` must be a multiple of kChdFrameBytes.
std::vector<std::uint8_t> compressHunk(ChdCodec codec, const std::uint8_t* hunk, std::uint32_t hunkBytes) {
    if (codec == ChdCodec::zlib) return deflateRaw(hunk, hunkBytes);
    const std::uint32_t frames = hunkBytes / kChdFrameBytes;
    std::vector<std::uint8_t> sectors, subcode;
    for (std::uint32_t f = 0; f < frames; ++f) {
        const std::uint8_t* frame = hunk + std::size_t(f) * kChdFrameBytes;
        sectors.insert(sectors.end(), frame, frame + kChdSectorBytes);
        subcode.insert(subcode.end(), frame + kChdSectorBytes, frame + kChdFrameBytes);
    }
    const auto base = deflateRaw(sectors.data(), sectors.size());
    const auto sub = deflateRaw(subcode.data(), subcode.size());
    const std::uint32_t eccBytes = (frames + 7) / 8;
    const std::uint32_t lengthBytes = hunkBytes < 65536 ? 2 : 3;
    std::vector<std::uint8_t> out(eccBytes + lengthBytes, 0); // no frame has its ECC regenerated
    if (lengthBytes == 2)
        put16(out, eccBytes, std::uint32_t(base.size()));
    else
        put24(out, eccBytes, std::uint32_t(base.size()));
    out.insert(out.end(), base.begin(), base.end());
    out.insert(out.end(), sub.begin(), sub.end());
    return out;
}

// Adds 6 for every ten, the gap between decimal and hex digits: 59 becomes 59 + 30 = 89, which is
// 0x59. Holds up to 99.
std::uint8_t bcd(std::uint32_t v) {
    return std::uint8_t(v + (v / 10) * 6);
}

// Makes the subcode depend on the sector, so that a frame read from the wrong place shows: sector
// 0 starts at 0, sector 1 at 7. The pattern repeats after 256 sectors.
void subcodePattern(CdFrame& frame, std::uint32_t lba) {
    for (std::uint32_t i = 0; i < 96; ++i)
        frame[kChdSectorBytes + i] = std::uint8_t(lba * 7 + i);
}

// Sync bytes, then the sector's address in BCD minutes, seconds and frames, then the mode.
// Addresses run 150 frames (two seconds) ahead of `lba`, so sector 0 is 00:02:00 and sector 4350
// is 01:00:00. The rest of the sector stays zero for the caller to fill.
CdFrame dataFrame(std::uint32_t lba, std::uint8_t mode) {
    CdFrame frame{};
    frame[0] = 0x00;
    std::fill(frame.begin() + 1, frame.begin() + 11, 0xFF);
    frame[11] = 0x00;
    const std::uint32_t abs = lba + 150;
    frame[12] = bcd(abs / 4500);
    frame[13] = bcd(abs / 75 % 60);
    frame[14] = bcd(abs % 75);
    frame[15] = mode;
    subcodePattern(frame, lba);
    return frame;
}

} // namespace

ChdMetadata ChdTrack::metadata(bool extended) const {
    std::string text = "TRACK:" + std::to_string(number) + " TYPE:" + type + " SUBTYPE:" + subtype +
                       " FRAMES:" + std::to_string(frames);
    // The longer text goes with a different tag, so the two must change together.
    if (extended)
        text += " PREGAP:" + std::to_string(pregap) + " PGTYPE:" + pgtype + " PGSUB:" + pgsub +
                " POSTGAP:" + std::to_string(postgap);
    return ChdMetadata{extended ? kChdTrack2Tag : kChdTrackTag, text, true};
}

std::vector<std::uint8_t> buildChd(const ChdImage& image) {
    const std::uint32_t hunkBytes = image.hunkBytes;
    if (hunkBytes == 0) throw std::invalid_argument("hunks of 0 bytes");
    // Rounded up, and the last hunk is filled with zeros: 250 bytes in hunks of 100 give 3 hunks
    // and 50 bytes of padding. No frames give no hunks.
    const std::uint64_t hunkCount = (image.frames.size() + hunkBytes - 1) / hunkBytes;
    std::vector<std::uint8_t> data(std::size_t(hunkCount) * hunkBytes, 0);
    std::copy(image.frames.begin(), image.frames.end(), data.begin());

    std::vector<std::uint8_t> out(kHeaderBytes, 0);
    std::memcpy(out.data(), "MComprHD", 8);
    put32(out, 8, kHeaderBytes);
    put32(out, 12, 5);
    const bool compressed = image.hunks != ChdHunks::uncompressed;
    if (compressed)
        put32(out, 16,
              image.codec == ChdCodec::zlib ? chdTag('z', 'l', 'i', 'b') : chdTag('c', 'd', 'z', 'l'));
    // The size with padding, 300 in that example rather than 250.
    put64(out, 32, hunkCount * hunkBytes);
    put32(out, 56, hunkBytes);
    put32(out, 60, image.unitBytes);

    std::size_t mapAt = 0;
    if (!compressed) {
        // Only room for now: the hunks' positions are not known until the metadata has been
        // appended.
        mapAt = out.size();
        out.resize(out.size() + std::size_t(hunkCount) * 4, 0);
    }

    // Metadata: a chain of entries, each pointing at the next.
    if (!image.metadata.empty()) put64(out, 48, out.size());
    for (std::size_t i = 0; i < image.metadata.size(); ++i) {
        const ChdMetadata& entry = image.metadata[i];
        const std::size_t at = out.size();
        const std::uint32_t length = std::uint32_t(entry.text.size() + (entry.terminate ? 1 : 0));
        out.resize(at + kMetaEntryHeader, 0);
        put32(out, at, entry.tag);
        out[at + 4] = 0x01;
        put24(out, at + 5, length);
        out.insert(out.end(), entry.text.begin(), entry.text.end());
        if (entry.terminate) out.push_back(0);
        // The end of this entry is where the next one will start. The last entry keeps its zero,
        // which ends the chain.
        if (i + 1 < image.metadata.size()) put64(out, at + 8, out.size());
    }

    if (!compressed) {
        // The map counts in whole hunks, not bytes, so the data has to start on a multiple of
        // `hunkBytes`. With hunks of 4096 and 5000 bytes written so far, it starts at 8192 and the
        // first map entry is 2.
        std::size_t at = (out.size() + hunkBytes - 1) / hunkBytes * hunkBytes;
        out.resize(at, 0);
        for (std::uint64_t h = 0; h < hunkCount; ++h) {
            put32(out, mapAt + std::size_t(h) * 4, std::uint32_t(at / hunkBytes));
            out.insert(out.end(), data.begin() + std::ptrdiff_t(h * hunkBytes),
                       data.begin() + std::ptrdiff_t((h + 1) * hunkBytes));
            at += hunkBytes;
        }
        put64(out, 40, mapAt);
        return out;
    }

    // Compressed: the hunks back to back, then the map. Each map entry, expanded, is 12 bytes: type,
    // 24-bit length, 48-bit offset, CRC-16 of the decoded hunk.
    const std::uint64_t firstOffset = out.size();
    const std::size_t count = hunkCount;
    std::vector<std::uint8_t> types(count), rawMap(count * 12, 0);
    std::vector<std::uint32_t> lengths(count);
    std::vector<std::uint16_t> crcs(count);
    std::uint32_t longest = 1;
    std::uint64_t offset = firstOffset;
    for (std::uint64_t h = 0; h < hunkCount; ++h) {
        const std::uint8_t* hunk = data.data() + h * hunkBytes;
        // Mixed images store the odd hunks as they are, so a reader meets both kinds in turn.
        const bool stored = image.hunks == ChdHunks::mixed && (h & 1) != 0;
        std::vector<std::uint8_t> body = stored ? std::vector<std::uint8_t>(hunk, hunk + hunkBytes)
                                                : compressHunk(image.codec, hunk, hunkBytes);
        types[h] = stored ? kTypeNone : kTypeCodec0;
        lengths[h] = std::uint32_t(body.size());
        crcs[h] = crc16(hunk, hunkBytes);
        longest = std::max(longest, lengths[h]);
        // The expanded map never goes into the file; it is built for its CRC, which the map's
        // header carries so that a reader can check the entries it has rebuilt.
        rawMap[h * 12] = types[h];
        put24(rawMap, h * 12 + 1, lengths[h]);
        put48(rawMap, h * 12 + 4, offset);
        put16(rawMap, h * 12 + 10, crcs[h]);
        offset += body.size();
        out.insert(out.end(), body.begin(), body.end());
    }
    // The fewest bits that hold the longest length: 5000 needs 13, since 5000 >> 12 is 1 and 5000
    // >> 13 is 0. The limit is the width of an expanded entry's length field.
    int lengthBits = 1;
    while (lengthBits < 24 && (longest >> lengthBits) != 0)
        ++lengthBits;

    BitWriter bits;
    // The compression types are Huffman-coded; giving all 16 symbols a 4-bit code makes each code the
    // symbol itself. The code lengths are sent as 4-bit values.
    for (int symbol = 0; symbol < 16; ++symbol)
        bits.write(4, 4);
    for (std::uint64_t h = 0; h < hunkCount; ++h)
        bits.write(types[h], 4);
    // All types come first, then each hunk's own fields. A stored hunk sends no length, as it is
    // always `hunkBytes` long. Offsets are not sent either: they follow from the first offset and
    // the lengths before.
    for (std::uint64_t h = 0; h < hunkCount; ++h) {
        if (types[h] == kTypeCodec0) bits.write(lengths[h], lengthBits);
        bits.write(crcs[h], 16);
    }
    const std::size_t mapOffset = out.size();
    // The map's own 16-byte header, put before the bit stream it describes.
    out.resize(mapOffset + 16, 0);
    put32(out, mapOffset, std::uint32_t(bits.bytes().size()));
    put48(out, mapOffset + 4, firstOffset);
    put16(out, mapOffset + 10, crc16(rawMap.data(), rawMap.size()));
    out[mapOffset + 12] = std::uint8_t(lengthBits);
    out[mapOffset + 13] = 0; // no hunk refers to another
    out[mapOffset + 14] = 0; // no parent
    out.insert(out.end(), bits.bytes().begin(), bits.bytes().end());
    put64(out, 40, mapOffset);
    return out;
}

// Closed before the check, because buffered bytes may fail only when flushed. A failed assertion
// returns from this function alone; the caller carries on unless it looks for the failure.
void writeFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    file.close();
    ASSERT_TRUE(file.good()) << "cannot write " << path;
}

// Reads back the map offset that buildChd put at byte 40 and overwrites the second half of what
// lies before it: with the map at 10000, bytes 5000 to 9999. The map stays intact, so the image
// still names its hunks. Meant for compressed images; in an uncompressed one the map is at 124 and
// the range would fall inside the header.
void garbleLaterHunks(std::vector<std::uint8_t>& image) {
    ASSERT_GE(image.size(), std::size_t{kHeaderBytes});
    std::uint64_t map = 0;
    for (int i = 0; i < 8; ++i)
        map = map << 8 | image[40 + i];
    ASSERT_LE(map, image.size());
    for (std::uint64_t at = map / 2; at < map; ++at)
        image[at] = std::uint8_t(0xA5 ^ at);
}

void writeChd(const std::filesystem::path& path, const ChdImage& image) {
    writeFile(path, buildChd(image));
}

// The subheader is written twice, as the disc format has it, which puts the user data at byte 24.
// What follows the user data stays zero.
CdFrame mode2Frame(std::uint32_t lba, const UserSector& user, std::uint8_t submode) {
    CdFrame frame = dataFrame(lba, 2);
    const std::uint8_t subheader[4] = {0, 0, submode, 0};
    std::memcpy(&frame[16], subheader, 4);
    std::memcpy(&frame[20], subheader, 4);
    std::memcpy(&frame[24], user.data(), user.size());
    return frame;
}

CdFrame mode2Form2Frame(std::uint32_t lba, const Mode2Subheader& subheader,
                        std::span<const std::uint8_t> data) {
    CdFrame frame = dataFrame(lba, 2);
    const std::uint8_t bytes[4] = {subheader.file, subheader.channel, subheader.submode, subheader.coding};
    std::memcpy(&frame[16], bytes, 4);
    std::memcpy(&frame[20], bytes, 4);
    // Longer data is cut at 2324 bytes, and shorter data leaves zeros behind it.
    std::memcpy(&frame[24], data.data(), std::min<std::size_t>(data.size(), 2324));
    return frame;
}

// Mode 1 has no subheader, so the user data starts right after the 16 header bytes.
CdFrame mode1Frame(std::uint32_t lba, const UserSector& user) {
    CdFrame frame = dataFrame(lba, 1);
    std::memcpy(&frame[16], user.data(), user.size());
    return frame;
}

// Audio has neither sync nor address: samples fill the sector from byte 0, and `lba` shows in the
// subcode alone.
CdFrame audioFrame(std::uint32_t lba, std::span<const std::uint8_t> samples) {
    CdFrame frame{};
    std::memcpy(frame.data(), samples.data(), std::min<std::size_t>(samples.size(), kChdSectorBytes));
    subcodePattern(frame, lba);
    return frame;
}

// Each sector's index serves as its address, so the track starts at sector 0 and runs without
// gaps.
std::vector<std::uint8_t> dataTrackFrames(const std::vector<UserSector>& sectors) {
    std::vector<std::uint8_t> frames;
    frames.reserve(sectors.size() * kChdFrameBytes);
    for (std::size_t i = 0; i < sectors.size(); ++i) {
        const CdFrame frame = mode2Frame(std::uint32_t(i), sectors[i]);
        frames.insert(frames.end(), frame.begin(), frame.end());
    }
    return frames;
}

} // namespace zentrix::test
