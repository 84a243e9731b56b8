/*
 * Checks SHA-256 and SHA-512 digests of data in memory and of files. The table `kVectors` drives
 * the in-memory test, and its "abc" entry is used again for a file. The file functions return an
 * optional digest and report through an error string, so the tests check both together: a failure
 * names the step that failed, and a success empties the string.
 */
#include "temp_dir.h"

#include "tallow/sha.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using zentrix::test::TempDir;

namespace fs = std::filesystem;
using tallow::content::sha256;
using tallow::content::sha256_file;
using tallow::content::sha256_hex;
using tallow::content::sha512;
using tallow::content::sha512_file;
using tallow::content::sha512_hex;

// The digests are lower-case hex, 64 digits for SHA-256 and 128 for SHA-512. The long ones are
// split into adjacent literals, which the language joins into one string.
struct Vector {
    std::string message;
    const char* sha256;
    const char* sha512;
};

// The FIPS 180-4 examples, and messages of 55, 56, 63 and 64 bytes (one or two final blocks of
// SHA-256) and of 111, 112, 127 and 128 bytes (the same for SHA-512).
const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931b"
     "d47417a"
     "81a538327af927da3e"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d442"
     "3643ce8"
     "0e2a9ac94fa54ca49f"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
     "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c33596fd15c13b1b07f9aa1d3bea57789ca031ad85c"
     "7a71dd7"
     "0354ec631238ca3445"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrs"
     "tnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1",
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329e"
     "eb6dd26"
     "545e96e55b874be909"},
    {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318",
     "b0220c772cbf6c1822e2cb38a437d0e1d58772417a4bbb21c961364f8b6143e05aa6316dca8d1d7b19e16448419076395f6086c"
     "b55101f"
     "bd6d5497b148e1745f"},
    {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a",
     "962b64aae357d2a4fee3ded8b539bdc9d325081822b0bfc55583133aab44f18bafe11d72a7ae16c79ce2ba620ae2242d5144809"
     "161945f"
     "1367f41b3972e26e04"},
    {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34",
     "c1b0f5c6d3b03dfe4a2602e67242f54e344090b66e01100a469b129f583f016c7e27dddeaa438393dcc7ec54b0b57c9ba7af007"
     "f9b56db"
     "5f6fb677d972a31362"},
    {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb",
     "01d35c10c6c38c2dcf48f7eebb3235fb5ad74a65ec4cd016e2354c637a8fb49b695ef3c1d6f7ae4cd74d78cc9c9bcac9d4f23a7"
     "3019998"
     "a7f73038a5c9b2dbde"},
    {std::string(111, 'a'), "6374f73208854473827f6f6a3f43b1f53eaa3b82c21c1a6d69a2110b2a79baad",
     "fa9121c7b32b9e01733d034cfc78cbf67f926c7ed83e82200ef86818196921760b4beff48404df811b953828274461673c68d04"
     "e297b0e"
     "b7b2b4d60fc6b566a2"},
    {std::string(112, 'a'), "f54353008a2553262ecdc4a34749563ba0950e8b0fc8652780b0a614b99683c1",
     "c01d080efd492776a1c43bd23dd99d0a2e626d481e16782e75d54c2503b5dc32bd05f0f1ba33e568b88fd2d970929b719ecbb15"
     "2f58f13"
     "0a407c8830604b70ca"},
    {std::string(127, 'a'), "c57e9278af78fa3cab38667bef4ce29d783787a2f731d4e12200270f0c32320a",
     "828613968b501dc00a97e08c73b118aa8876c26b8aac93df128502ab360f91bab50a51e088769a5c1eff4782ace147dce364255"
     "41998763"
     "74291f5d921629502"},
    {std::string(128, 'a'), "6836cf13bac400e9105071cd6af47084dfacad4e5e302c94bfed24e013afb73e",
     "b73d1929aa615934e61a871596b3f3b33359f42b8175602e89f7e06e5f658a243667807ed300314b95cacdd579f3e33abdfbe35"
     "1909519"
     "a846d465c59582f321"},
};

// The lengths in the table sit on the padding limits. SHA-256 appends one marker byte and an
// 8-byte length, so 55 + 9 = 64 just fills a block and 56 needs a second. SHA-512 appends one byte
// and a 16-byte length, so 111 + 17 = 128 fits and 112 spills over.
TEST(Sha, SpanDigestsMatchPublishedValuesAcrossPaddingBoundaries) {
    for (const auto& v : kVectors) {
        // Most messages are long runs of one letter, so a failure is identified by its length
        // instead of its text.
        SCOPED_TRACE("message length " + std::to_string(v.message.size()));
        EXPECT_EQ(sha256_hex(sha256(v.message)), v.sha256);
        EXPECT_EQ(sha512_hex(sha512(v.message)), v.sha512);
        // The same bytes are passed as a vector of integers as well as text, and both forms must
        // give the same digest.
        std::vector<std::uint8_t> bytes(v.message.begin(), v.message.end());
        EXPECT_EQ(sha256(bytes), sha256(v.message));
        EXPECT_EQ(sha512(bytes), sha512(v.message));
    }
}

// The message is 15625 whole SHA-256 blocks of 64 bytes, so its padding takes a block of its own.
// For SHA-512 it is 7812 blocks of 128 bytes with 64 bytes left over, so padding joins a partly
// filled block.
TEST(Sha, FileDigestStreamsLargeFilesAndMatchesTheSpanForm) {
    TempDir dir;
    // One million 'a': the FIPS 180-4 long-message example, fifteen and a bit read chunks.
    const std::string million(1000000, 'a');
    const fs::path path = dir.path() / "million";
    // The stream is a temporary, destroyed at the end of the statement, so the file is fully
    // written and closed before it is hashed.
    std::ofstream(path, std::ios::binary) << million;

    // The text put in beforehand shows that success clears the string, rather than merely leaving
    // an empty one alone.
    std::string error = "stale";
    auto d256 = sha256_file(path, error);
    ASSERT_TRUE(d256.has_value()) << error;
    EXPECT_TRUE(error.empty());
    EXPECT_EQ(sha256_hex(*d256), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    EXPECT_EQ(*d256, sha256(million));

    // The call above emptied the string, so it is filled again to test the SHA-512 function by
    // itself.
    error = "stale";
    auto d512 = sha512_file(path, error);
    ASSERT_TRUE(d512.has_value()) << error;
    EXPECT_TRUE(error.empty());
    EXPECT_EQ(sha512_hex(*d512),
              "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0"
              "432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b");

    const fs::path empty = dir.path() / "empty";
    // Opening the stream creates the file, and nothing is written, so it has zero bytes.
    std::ofstream(empty, std::ios::binary).flush();
    auto e256 = sha256_file(empty, error);
    ASSERT_TRUE(e256.has_value());
    // A default `string_view` has a null pointer and length zero, so this also covers hashing an
    // empty span with no storage behind it.
    EXPECT_EQ(*e256, sha256(std::string_view()));
}

// One error string is carried through all the calls, so each check also shows that the previous
// text was replaced and not added to.
TEST(Sha, FileFailuresNameTheStepAndSuccessClearsTheError) {
    TempDir dir;
    const fs::path missing = dir.path() / "missing.bin";
    std::string error;
    EXPECT_FALSE(sha256_file(missing, error).has_value());
    EXPECT_EQ(error, "cannot open file for SHA-256: " + missing.string());
    EXPECT_FALSE(sha512_file(missing, error).has_value());
    EXPECT_EQ(error, "cannot open file for SHA-512: " + missing.string());

    // A directory opens but cannot be read.
    EXPECT_FALSE(sha512_file(dir.path(), error).has_value());
    // Opening the directory for reading succeeds and the first read fails, so the message must
    // name the read, not the open.
    EXPECT_EQ(error, "cannot read file for SHA-512: " + dir.path().string());

    const fs::path present = dir.path() / "abc";
    std::ofstream(present, std::ios::binary) << "abc";
    // The string still holds the directory's failure text here, which makes the check for an empty
    // string below meaningful.
    auto digest = sha256_file(present, error);
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(error, "");
    // Index 1 is the "abc" entry, so the order of the table matters to this line.
    EXPECT_EQ(sha256_hex(*digest), kVectors[1].sha256);
}

} // namespace
