#include "psx/platform/blob_codec.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>

namespace {

using psx::platform::BlobReader;
using psx::platform::BlobWriter;
using Bytes = std::vector<std::uint8_t>;

TEST(BlobCodec, WriterByteOrder) {
    struct Case {
        std::function<void(BlobWriter&)> write;
        Bytes expected;
    };
    const Case cases[] = {
        {[](BlobWriter& w) { w.u32(0x11223344); }, {0x44, 0x33, 0x22, 0x11}},
        {[](BlobWriter& w) { w.u64(1); }, {1, 0, 0, 0, 0, 0, 0, 0}},
        {[](BlobWriter& w) { w.u16(0xABCD); }, {0xCD, 0xAB}},
        {[](BlobWriter& w) { w.i32(-2); }, {0xFE, 0xFF, 0xFF, 0xFF}},
        {[](BlobWriter& w) { w.boolean(true); }, {1}},
        {[](BlobWriter& w) {
             w.blob(Bytes{7, 8});
         },
         {2, 0, 0, 0, 7, 8}},
        {[](BlobWriter& w) { w.value<std::uint16_t>(0x0102); }, {2, 0, 0, 0, 2, 1}},
    };
    for (const auto& c : cases) {
        BlobWriter w;
        c.write(w);
        EXPECT_EQ(w.take(), c.expected);
    }
}

TEST(BlobCodec, RoundTrip) {
    BlobWriter w;
    w.u8(0xAB);
    w.i64(-5);
    w.boolean(false);
    std::array<std::uint32_t, 3> words{1, 0xFFFFFFFF, 7};
    w.array(std::span<const std::uint32_t>(words));
    Bytes bytes = w.take();
    EXPECT_TRUE(w.take().empty());

    BlobReader r(bytes);
    EXPECT_EQ(r.u8(), 0xAB);
    EXPECT_EQ(r.i64(), -5);
    EXPECT_FALSE(r.boolean());
    std::array<std::uint32_t, 3> back{};
    EXPECT_TRUE(r.array(std::span<std::uint32_t>(back)));
    EXPECT_EQ(back, words);
    std::string error;
    EXPECT_TRUE(r.decoded("cpu", error));
    EXPECT_EQ(r.position(), bytes.size());
}

TEST(BlobCodec, ShortReads) {
    // A number the input holds only part of keeps the bytes that are there (missing high bytes 0), moves
    // to the end and clears ok, whatever its width.
    Bytes seven{1, 2, 3, 4, 5, 6, 7};
    const struct {
        std::size_t available;
        std::uint64_t expected;
        std::uint64_t (*read)(BlobReader&);
    } cuts[] = {
        {1, 0x01, [](BlobReader& r) -> std::uint64_t { return r.u16(); }},
        {3, 0x030201, [](BlobReader& r) -> std::uint64_t { return r.u32(); }},
        {3, 0x030201, [](BlobReader& r) -> std::uint64_t { return static_cast<std::uint32_t>(r.i32()); }},
        {7, 0x07060504030201, [](BlobReader& r) -> std::uint64_t { return r.u64(); }},
        {7, 0x07060504030201, [](BlobReader& r) -> std::uint64_t { return static_cast<std::uint64_t>(r.i64()); }},
        {0, 0, [](BlobReader& r) -> std::uint64_t { return r.u8(); }},
    };
    for (const auto& cut : cuts) {
        BlobReader r(std::span<const std::uint8_t>(seven.data(), cut.available));
        EXPECT_EQ(cut.read(r), cut.expected) << cut.available;
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.position(), cut.available);
    }
    Bytes three{1, 2, 3};
    BlobReader r(three);
    EXPECT_EQ(r.u16(), 0x0201u);
    EXPECT_EQ(r.u32(), 3u);
    EXPECT_EQ(r.u8(), 0);
    EXPECT_EQ(r.position(), 3u);
    std::string error;
    EXPECT_FALSE(r.decoded("spu", error));
    EXPECT_EQ(error, "the spu section is 3 bytes and did not decode (3 consumed)");

    // Once ok is clear, reads yield 0 and move nothing, even with bytes left.
    Bytes five{1, 2, 3, 4, 5};
    BlobReader cleared(five);
    std::array<std::uint8_t, 8> tooMany{};
    EXPECT_FALSE(cleared.bytes(tooMany));
    EXPECT_EQ(cleared.u32(), 0u);
    EXPECT_EQ(cleared.position(), 0u);

    // Reads of no bytes succeed and copy nothing, from an input with no storage or into a target with none.
    BlobReader empty(std::span<const std::uint8_t>{});
    EXPECT_TRUE(empty.bytes(std::span<std::uint8_t>{}));
    EXPECT_TRUE(empty.ok());
    Bytes zeroCount{0, 0, 0, 0};
    BlobReader zero(zeroCount);
    EXPECT_TRUE(zero.array(std::span<std::uint8_t>{}));
    EXPECT_TRUE(zero.ok());
    EXPECT_EQ(zero.position(), 4u);

    // Once failed, reads return 0 even with bytes left.
    Bytes more{9, 9, 9, 9};
    BlobReader failed(more);
    std::array<std::uint8_t, 8> big{};
    EXPECT_FALSE(failed.bytes(big));
    EXPECT_EQ(failed.u8(), 0);

    // A blob count beyond the input: empty, position just after the count.
    Bytes blob{10, 0, 0, 0, 1, 2};
    BlobReader b(blob);
    EXPECT_TRUE(b.blob().empty());
    EXPECT_FALSE(b.ok());
    EXPECT_EQ(b.position(), 4u);

    // A value whose framed size differs from the type's is all zero, even with enough bytes.
    Bytes wrong{2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    BlobReader v(wrong);
    EXPECT_EQ(v.value<std::uint32_t>(), 0u);
    EXPECT_FALSE(v.ok());
}

TEST(BlobCodec, SignedAndBooleanReads) {
    // Signed reads give the stored bits as two's complement; a boolean is true for any byte but 0.
    Bytes in{0x80, 0x00, 0x01, 0x02, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF};
    BlobReader r(in);
    EXPECT_EQ(r.i8(), -128);
    EXPECT_FALSE(r.boolean());
    EXPECT_TRUE(r.boolean());
    EXPECT_TRUE(r.boolean());
    EXPECT_TRUE(r.boolean());
    EXPECT_EQ(r.i32(), -2);
    EXPECT_TRUE(r.ok());
}

TEST(BlobCodec, RefusedRunsLeaveTheirTargetUntouched) {
    // A run that cannot be served copies nothing into its target and clears ok.
    const struct {
        const char* what;
        Bytes in;
        bool (*read)(BlobReader&, std::span<std::uint8_t>);
    } cases[] = {
        {"bytes past the end", {1, 2, 3}, [](BlobReader& r, std::span<std::uint8_t> out) { return r.bytes(out); }},
        {"array count unlike the target", {3, 0, 0, 0, 1, 2, 3, 4},
         [](BlobReader& r, std::span<std::uint8_t> out) { return r.array(out); }},
        {"array past the end", {4, 0, 0, 0, 1, 2, 3},
         [](BlobReader& r, std::span<std::uint8_t> out) { return r.array(out); }},
    };
    for (const auto& c : cases) {
        BlobReader r(c.in);
        std::array<std::uint8_t, 4> out{0xAA, 0xAA, 0xAA, 0xAA};
        EXPECT_FALSE(c.read(r, out)) << c.what;
        EXPECT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(out, (std::array<std::uint8_t, 4>{0xAA, 0xAA, 0xAA, 0xAA})) << c.what;
    }
}

TEST(BlobCodec, LayoutAndPartialDecode) {
    Bytes one{3};
    BlobReader r(one);
    std::string error;
    EXPECT_FALSE(r.expectLayout("cpu", 4, error));
    EXPECT_EQ(error, "cpu section layout 3, this build writes 4");
    EXPECT_TRUE(r.ok());
    EXPECT_FALSE(r.expectLayout("cpu", 4, error));
    EXPECT_EQ(error, "cpu section layout 0, this build writes 4");
    EXPECT_FALSE(r.ok());

    Bytes partial{4, 1, 2, 3};
    BlobReader p(partial);
    EXPECT_TRUE(p.expectLayout("gte", 4, error));
    EXPECT_TRUE(p.decoded("gte", error));
}

} // namespace
