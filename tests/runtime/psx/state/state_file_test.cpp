// The state container: the builder's refusals and header, every refusal of open over the edges of the
// format, section lookup, and the layout check at the end of a payload.
#include "psx/state/state_file.h"

#include "psx/platform/blob_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using psx::state::StateFile;
using psx::state::StateImage;
using Bytes = std::vector<std::uint8_t>;

// Stores v little-endian over four bytes that must already exist: the index is unchecked, so at +
// 4 may not pass the end of b. 0x01020304 at 8 puts 04 03 02 01 into bytes 8 to 11.
void putU32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void appendU32(Bytes& b, std::uint32_t v) {
    // The buffer grows first, since putU32 only overwrites; size() - 4 is then the old end.
    b.resize(b.size() + 4);
    putU32(b, b.size() - 4, v);
}

// Lays out the magic in bytes 0 to 7, the version at 8 and the section count at 12. The count is
// written as given and not tied to any record, which lets a case announce sections that are not
// there.
Bytes header(std::uint32_t count, std::uint32_t version = 1) {
    Bytes b(16);
    std::memcpy(b.data(), "PSXSTATE", 8);
    putU32(b, 8, version);
    putU32(b, 12, count);
    return b;
}

// A section record with a raw 32-byte name field.
void appendRecord(Bytes& b, const std::string& nameField, std::uint32_t claimed, std::size_t payload) {
    Bytes field(32, 0);
    // The copy goes by the string's size, so embedded NULs are kept. A shorter name is padded with
    // zeros, and one of 32 bytes fills the field and leaves no terminator.
    std::memcpy(field.data(), nameField.data(), std::min<std::size_t>(nameField.size(), 32));
    b.insert(b.end(), field.begin(), field.end());
    // The claimed length is independent of how many payload bytes follow, so a record can promise
    // more than it carries.
    appendU32(b, claimed);
    for (std::size_t i = 0; i < payload; ++i)
        b.push_back(static_cast<std::uint8_t>(i));
}

// Count and claimed lengths agree with what is appended, so only the names can be at fault.
// {"cpu", 3} gives 16 + 36 + 3 = 55 bytes.
Bytes withRecords(std::vector<std::pair<std::string, std::size_t>> records) {
    Bytes b = header(static_cast<std::uint32_t>(records.size()));
    for (const auto& [name, size] : records)
        appendRecord(b, name, static_cast<std::uint32_t>(size), size);
    return b;
}

struct OpenCase {
    const char* what;
    Bytes bytes;
    const char* error; // empty: accepted
};

std::vector<OpenCase> openCases() {
    std::vector<OpenCase> cases;
    // All zeros, so the magic is wrong too; the expected sentence fixes that the length is checked
    // first.
    cases.push_back({"15 bytes", Bytes(15, 0), "shorter than the 16-byte header"});
    Bytes badMagic = header(1);
    // Only the last of the eight magic bytes differs, which a shorter comparison would miss.
    badMagic[7] = 'X';
    cases.push_back({"magic", badMagic, "magic is not PSXSTATE"});
    cases.push_back({"version 2", header(1, 2), "format version 2, this build writes 1"});
    cases.push_back({"count 0", header(0), "section count 0 outside 1..64"});
    cases.push_back({"count 65", header(65), "section count 65 outside 1..64"});
    cases.push_back({"header only", header(1), "section 0 of 1 starts past the end of the image"});
    // 64 is the largest count allowed, so the refusal has to come from the absent first record and
    // not from the count check.
    Bytes sixtyFour = header(64);
    cases.push_back({"count 64 passes the header", sixtyFour, "section 0 of 64 starts past the end of the image"});
    Bytes emptyName = header(1);
    // The explicit length 4 keeps the bytes after the leading NUL; without it the string would be
    // empty and the case would not show that a first NUL alone makes the name empty.
    appendRecord(emptyName, std::string("\0cpu", 4), 0, 0);
    cases.push_back({"empty name", emptyName, "section 0 has an empty name"});
    // The first record is accepted, so the refusal of the second shows that case matters in names.
    cases.push_back({"unknown", withRecords({{"cpu", 1}, {"CPU", 1}}), "unknown section 'CPU'"});
    cases.push_back({"32-byte name", withRecords({{std::string(32, 'a'), 0}}),
                     "unknown section 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa'"});
    Bytes oneShort = withRecords({{"ram", 10}});
    // The record still claims 10 bytes while 9 are left.
    oneShort.pop_back();
    cases.push_back({"one byte short", oneShort, "section 'ram' claims 10 bytes but only 9 remain"});
    // A length near 2^32 would wrap an offset computed in 32 bits and pass.
    Bytes wrap = header(1);
    // The payload starts at 16 + 36 = 52. In 32 bits 52 + 0xFFFFFFF0 wraps to 36, which lies
    // inside the 56-byte image, so the claim has to be compared with the 4 bytes that remain.
    appendRecord(wrap, "cpu", 0xFFFFFFF0u, 4);
    cases.push_back({"length near 2^32", wrap, "section 'cpu' claims 4294967280 bytes but only 4 remain"});
    cases.push_back({"payload ends at the end of the image", withRecords({{"cpu", 3}}), ""});
    Bytes secondMissing = withRecords({{"cpu", 3}});
    // Raises the count to 2 after the fact: the image ends with the cpu payload at byte 55,
    // exactly where section 1 would start.
    putU32(secondMissing, 12, 2);
    cases.push_back({"count past the records", secondMissing, "section 1 of 2 starts past the end of the image"});
    cases.push_back({"title twice", withRecords({{"title", 1}, {"title", 2}}), "section 'title' appears twice"});
    cases.push_back({"empty payload", withRecords({{"gte", 0}}), ""});
    Bytes trailing = withRecords({{"cpu", 2}, {"cd", 5}});
    trailing.insert(trailing.end(), {0xEE, 0xEE, 0xEE});
    cases.push_back({"bytes after the last record", trailing, ""});
    Bytes nulTail = header(1);
    appendRecord(nulTail, std::string("cpu\0garbage", 11), 1, 1);
    cases.push_back({"name ends at its first NUL", nulTail, ""});
    return cases;
}

TEST(StateFile, OpenRefusesEachFaultWithItsSentence) {
    for (const OpenCase& c : openCases()) {
        // The text set beforehand makes the accepted cases prove that open clears the error, as
        // they expect an empty one.
        StateFile::OpenError error = "stale";
        const std::optional<StateFile> file = StateFile::open(c.bytes, error);
        EXPECT_EQ(file.has_value(), std::string(c.error).empty()) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
    }
}

TEST(StateFile, SectionsAreFoundByExactNameAndPointIntoTheImage) {
    Bytes b = withRecords({{"cpu", 3}, {"gte", 0}, {"title", 2}});
    StateFile::OpenError error;
    const std::optional<StateFile> file = StateFile::open(b, error);
    ASSERT_TRUE(file) << error;
    EXPECT_EQ(file->names(), (std::vector<std::string>{"cpu", "gte", "title"}));
    ASSERT_TRUE(file->section("cpu"));
    EXPECT_EQ(file->section("cpu")->size(), 3u);
    // appendRecord gives payload byte i the value i, so a 2 at index 2 shows that the span starts
    // at the payload and not at the record.
    EXPECT_EQ((*file->section("cpu"))[2], 2);
    // The 16-byte header, then the first record's 32-byte name and 4-byte length: the payload
    // begins at 52.
    EXPECT_EQ(file->entries()[0].offset, 16u + 36u);
    // A section of no bytes is present and empty, which callers can tell from an absent one such
    // as ram below.
    ASSERT_TRUE(file->section("gte"));
    EXPECT_TRUE(file->section("gte")->empty());
    ASSERT_TRUE(file->titlePayload());
    EXPECT_EQ(file->titlePayload()->size(), 2u);
    EXPECT_FALSE(file->section("ram"));
    EXPECT_FALSE(file->section("CPU"));
}

TEST(StateImage, BuildsWhatOpenAcceptsAndRefusesBadNames) {
    StateImage image;
    const Bytes payload{1, 2, 3};
    EXPECT_FALSE(image.add("", payload));
    // 32 bytes would fill the name field with no room for a NUL; 31, tried below, is the longest
    // name taken.
    EXPECT_FALSE(image.add(std::string(32, 'c'), payload));
    EXPECT_TRUE(image.bytes().empty()) << "a refusal leaves the image as it was";
    EXPECT_TRUE(image.add(std::string(31, 'c'), payload))
        << "the builder takes any new name of 1 to 31 bytes";
    EXPECT_TRUE(image.add("cpu", payload));
    // A copy, so that the image after the refused duplicate can be compared with the one before
    // it.
    const Bytes before = image.bytes();
    EXPECT_FALSE(image.add("cpu", Bytes{9}));
    EXPECT_EQ(image.bytes(), before);
    EXPECT_TRUE(image.add("gte", {}));
    const Bytes& b = image.bytes();
    EXPECT_EQ(std::memcmp(b.data(), "PSXSTATE", 8), 0);
    EXPECT_EQ(b[8], 1);
    EXPECT_EQ(b[12], 3) << "the count at offset 12 follows every add";
    // 16 for the header, 108 for three records and 3 + 3 + 0 payload bytes make 130; the refused
    // adds contribute nothing.
    EXPECT_EQ(b.size(), 16u + 3 * 36 + 3 + 3);
    EXPECT_EQ(image.names(), (std::vector<std::string>{std::string(31, 'c'), "cpu", "gte"}));

    // A second image is needed because the builder takes names that open refuses as unknown, like
    // the 31 letters above.
    StateImage known;
    ASSERT_TRUE(known.add("cpu", payload));
    ASSERT_TRUE(known.add("title", Bytes{7}));
    StateFile::OpenError error;
    const std::optional<StateFile> file = StateFile::open(known.bytes(), error);
    ASSERT_TRUE(file) << error;
    const std::span<const std::uint8_t> cpu = *file->section("cpu");
    EXPECT_EQ(Bytes(cpu.begin(), cpu.end()), payload);
    EXPECT_EQ(file->byteCount(), known.bytes().size());
}

TEST(StateFile, LayoutCheckAtTheEndOfAPayloadFailsAndTheDecodedCheckAfterIt) {
    const Bytes one{4};
    psx::platform::BlobReader r(one);
    std::string error;
    ASSERT_TRUE(r.expectLayout("cpu", 4, error));
    // The first check consumed the only byte, so this one finds nothing to read and reports the
    // layout as 0.
    EXPECT_FALSE(r.expectLayout("cpu", 4, error));
    EXPECT_EQ(error, "cpu section layout 0, this build writes 4");
    EXPECT_FALSE(r.ok());
    // The earlier failure sticks to the reader: decoded refuses although all of the 1 byte was
    // consumed, and it replaces the error text.
    EXPECT_FALSE(r.decoded("cpu", error));
    EXPECT_EQ(error, "the cpu section is 1 bytes and did not decode (1 consumed)");
}

} // namespace
