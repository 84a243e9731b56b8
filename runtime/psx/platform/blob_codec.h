#pragma once
// The byte codec of save states and recordings (the device cores' chunks inside the emu.spu and emu.mdec
// sections are their state walk's own): little-endian, built from 16-bit halves, with variable-length data
// framed by a 32-bit byte count. A short read never throws: a number that runs past the end keeps the bytes
// that were there (the missing high bytes read as 0), moves to the end and clears the reader's ok flag; once
// the flag is clear every number reads as 0, no run takes a byte, and nothing moves. A framed run that does
// not fit, or whose count is not the one asked for, takes nothing and leaves the reader just after its count;
// an unframed run that does not fit takes nothing and leaves it where it was. A caller may check the flag
// just once, at the end of a section: the "consumed" figure of a refusal still names where decoding stopped.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace psx::platform {

class BlobWriter {
public:
    void u8(std::uint8_t v) { bytes_.push_back(v); }
    void u16(std::uint16_t v) {
        u8(static_cast<std::uint8_t>(v & 0xFF));
        u8(static_cast<std::uint8_t>(v >> 8));
    }
    void u32(std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v & 0xFFFF));
        u16(static_cast<std::uint16_t>(v >> 16));
    }
    void u64(std::uint64_t v) {
        u32(static_cast<std::uint32_t>(v & 0xFFFFFFFFu));
        u32(static_cast<std::uint32_t>(v >> 32));
    }
    void i8(std::int8_t v) { u8(static_cast<std::uint8_t>(v)); }
    void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
    void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
    void boolean(bool v) { u8(v ? 1 : 0); }
    void bytes(std::span<const std::uint8_t> data) { bytes_.insert(bytes_.end(), data.begin(), data.end()); }
    void blob(std::span<const std::uint8_t> data) {
        u32(static_cast<std::uint32_t>(data.size()));
        bytes(data);
    }
    template <typename T>
    void array(std::span<const T> elements) {
        static_assert(std::is_trivially_copyable_v<T>);
        blob({reinterpret_cast<const std::uint8_t*>(elements.data()), elements.size_bytes()});
    }
    template <typename T>
    void value(const T& v) {
        array(std::span<const T>(&v, 1));
    }
    std::vector<std::uint8_t> take() { return std::exchange(bytes_, {}); }

private:
    std::vector<std::uint8_t> bytes_;
};

class BlobReader {
public:
    explicit BlobReader(std::span<const std::uint8_t> data) : data_(data) {}

    std::uint64_t size() const { return data_.size(); }
    std::uint64_t position() const { return position_; }
    bool ok() const { return ok_; }
    // Marks the input as not decoding: every later number reads as 0, no later run takes a byte, and the
    // decoded check fails.
    void fail() { ok_ = false; }

    std::uint8_t u8() { return static_cast<std::uint8_t>(little(1)); }
    std::uint16_t u16() { return static_cast<std::uint16_t>(little(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(little(4)); }
    std::uint64_t u64() { return little(8); }
    std::int8_t i8() { return static_cast<std::int8_t>(u8()); }
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
    bool boolean() { return u8() != 0; }

    bool bytes(std::span<std::uint8_t> out) {
        if (!ok_ || remaining() < out.size()) {
            ok_ = false;
            return false;
        }
        // A span of no bytes may have no storage at all: copy nothing then.
        if (!out.empty()) std::memcpy(out.data(), data_.data() + position_, out.size());
        position_ += out.size();
        return true;
    }

    std::vector<std::uint8_t> blob() {
        std::uint32_t count = u32();
        if (!ok_ || remaining() < count) {
            ok_ = false;
            return {};
        }
        std::vector<std::uint8_t> out(data_.begin() + static_cast<std::ptrdiff_t>(position_),
                                      data_.begin() + static_cast<std::ptrdiff_t>(position_ + count));
        position_ += count;
        return out;
    }

    template <typename T>
    bool array(std::span<T> out) {
        static_assert(std::is_trivially_copyable_v<T>);
        std::uint64_t count = u32();
        if (!ok_ || count != out.size_bytes() || remaining() < count) {
            ok_ = false;
            return false;
        }
        if (count != 0) std::memcpy(static_cast<void*>(out.data()), data_.data() + position_, count);
        position_ += count;
        return true;
    }

    template <typename T>
    T value() {
        T v{};
        array(std::span<T>(&v, 1));
        return v;
    }

    bool expectLayout(std::string_view name, std::uint8_t layout, std::string& error) {
        std::uint8_t found = u8();
        if (ok_ && found == layout) return true;
        error = std::string(name) + " section layout " + std::to_string(found) + ", this build writes " +
                std::to_string(layout);
        return false;
    }

    // Whether everything read so far was there; bytes left unread are no failure.
    bool decoded(std::string_view name, std::string& error) const {
        if (ok_) return true;
        error = "the " + std::string(name) + " section is " + std::to_string(data_.size()) +
                " bytes and did not decode (" + std::to_string(position_) + " consumed)";
        return false;
    }

private:
    std::uint64_t remaining() const { return data_.size() - position_; }

    // n bytes as a little-endian number. A read that does not fit takes the bytes that are left as its
    // low bytes and clears ok; after that nothing moves and every read is 0.
    std::uint64_t little(unsigned n) {
        if (!ok_) return 0;
        const std::uint64_t take = remaining() < n ? remaining() : n;
        std::uint64_t v = 0;
        for (std::uint64_t i = 0; i < take; ++i)
            v |= std::uint64_t{data_[position_ + i]} << (8 * i);
        position_ += take;
        if (take < n) ok_ = false;
        return v;
    }

    std::span<const std::uint8_t> data_;
    std::uint64_t position_ = 0;
    bool ok_ = true;
};

} // namespace psx::platform
