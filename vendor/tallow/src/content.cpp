/*
 * Computes SHA-256 and SHA-512 digests of memory or of a file and hands their hexadecimal text to
 * the shared text helper. One hashing template does the work for both functions, with a traits
 * type supplying the word size, constants and rotations. Bytes are fed in pieces of any size, full
 * blocks are compressed into eight state words as they arrive, and finishing pads the rest and
 * writes the state out. The memory path feeds once, while the file path feeds once per successful
 * read, so both give the same digest for the same bytes.
 */
#include "tallow/sha.h"
#include "tallow/text.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace tallow::content {
namespace {

constexpr std::uint32_t kSha256Init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

constexpr std::uint32_t kSha256Rounds[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::uint64_t kSha512Init[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                                          0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                                          0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};

constexpr std::uint64_t kSha512Rounds[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817};

// The two functions differ only in word size (the constants are the same roots taken to it), round
// count, rotation and shift amounts and the width of the length field; everything else is shared.
struct Sha256Traits {
    using Word = std::uint32_t;
    static constexpr std::size_t kBlock = 64;
    static constexpr std::size_t kRounds = 64;
    // Bytes kept free at the end of the last block for the message's bit length.
    static constexpr std::size_t kLengthBytes = 8;
    static constexpr const Word* kInit = kSha256Init;
    static constexpr const Word* kK = kSha256Rounds;
    static Word big_sigma0(Word x) { return std::rotr(x, 2) ^ std::rotr(x, 13) ^ std::rotr(x, 22); }
    static Word big_sigma1(Word x) { return std::rotr(x, 6) ^ std::rotr(x, 11) ^ std::rotr(x, 25); }
    static Word small_sigma0(Word x) { return std::rotr(x, 7) ^ std::rotr(x, 18) ^ (x >> 3); }
    static Word small_sigma1(Word x) { return std::rotr(x, 17) ^ std::rotr(x, 19) ^ (x >> 10); }
};

struct Sha512Traits {
    using Word = std::uint64_t;
    static constexpr std::size_t kBlock = 128;
    static constexpr std::size_t kRounds = 80;
    static constexpr std::size_t kLengthBytes = 16;
    static constexpr const Word* kInit = kSha512Init;
    static constexpr const Word* kK = kSha512Rounds;
    static Word big_sigma0(Word x) { return std::rotr(x, 28) ^ std::rotr(x, 34) ^ std::rotr(x, 39); }
    static Word big_sigma1(Word x) { return std::rotr(x, 14) ^ std::rotr(x, 18) ^ std::rotr(x, 41); }
    static Word small_sigma0(Word x) { return std::rotr(x, 1) ^ std::rotr(x, 8) ^ (x >> 7); }
    static Word small_sigma1(Word x) { return std::rotr(x, 19) ^ std::rotr(x, 61) ^ (x >> 6); }
};

// Running state of one digest: feed any number of times, then finish once. Between calls `filled_`
// stays below the block size, so there is room for at least one more byte. Finishing pads and
// compresses in place, so the object cannot go on with the same message afterwards.
template <typename T>
class Hasher {
public:
    using Word = typename T::Word;
    static constexpr std::size_t kWordBytes = sizeof(Word);
    static constexpr std::size_t kDigestBytes = 8 * kWordBytes;

    Hasher() {
        for (std::size_t i = 0; i < 8; ++i)
            h_[i] = T::kInit[i];
    }

    // Tops up a partly filled block first, then compresses whole blocks straight from `data`
    // without copying, and keeps the tail. For SHA-256 with 60 bytes waiting, a feed of 100 uses 4
    // to complete the block, compresses 64 directly and keeps 32.
    void feed(const std::uint8_t* data, std::size_t size) {
        total_ += size;
        if (filled_ != 0) {
            std::size_t take = std::min(size, T::kBlock - filled_);
            std::memcpy(block_ + filled_, data, take);
            filled_ += take;
            data += take;
            size -= take;
            // The input ran out before the block was full, so it waits for the next feed or for
            // finish.
            if (filled_ < T::kBlock) return;
            compress(block_);
            filled_ = 0;
        }
        while (size >= T::kBlock) {
            compress(data);
            data += T::kBlock;
            size -= T::kBlock;
        }
        if (size != 0) {
            std::memcpy(block_, data, size);
            filled_ = size;
        }
    }

    // Pads the message with 0x80, zeros and its bit length up to a block boundary, then writes out
    // the state words.
    std::array<std::uint8_t, kDigestBytes> finish() {
        // The bit length of the message; the count is kept in bytes, so the top three bits of the
        // bit count come from the byte count's top bits (always 0 below 2^61 bytes).
        const std::uint64_t bits_low = static_cast<std::uint64_t>(total_) << 3;
        const std::uint64_t bits_high = static_cast<std::uint64_t>(total_) >> 61;

        // Always fits, because feed never leaves a full block behind.
        block_[filled_++] = 0x80;
        // If the marker leaves too little room for the length, this block is zero-filled and
        // compressed, and the length goes into another one. For SHA-256 the limit is 56: a 55-byte
        // tail becomes 56 with the marker and fits in one block, while a 56-byte tail becomes 57
        // and needs two.
        if (filled_ > T::kBlock - T::kLengthBytes) {
            std::memset(block_ + filled_, 0, T::kBlock - filled_);
            compress(block_);
            filled_ = 0;
        }
        // Clears bytes left over from earlier blocks, which would otherwise enter the digest.
        std::memset(block_ + filled_, 0, T::kBlock - filled_);
        // Stores the length big-endian, lowest byte last. A 3-byte message has 24 bits, so the
        // block ends in 0x18 with seven zero bytes before it.
        for (std::size_t i = 0; i < 8; ++i)
            block_[T::kBlock - 1 - i] = static_cast<std::uint8_t>(bits_low >> (8 * i));
        // Only SHA-512 has a 16-byte length field. For SHA-256 these positions, 48 to 55, can
        // still hold message bytes and must not be overwritten.
        if (T::kLengthBytes > 8) {
            for (std::size_t i = 0; i < 8; ++i)
                block_[T::kBlock - 9 - i] = static_cast<std::uint8_t>(bits_high >> (8 * i));
        }
        compress(block_);

        std::array<std::uint8_t, kDigestBytes> out{};
        for (std::size_t i = 0; i < 8; ++i) {
            // Writes each word with its highest byte first whatever the host's byte order:
            // 0x6a09e667 becomes 6a 09 e6 67.
            for (std::size_t b = 0; b < kWordBytes; ++b)
                out[i * kWordBytes + b] = static_cast<std::uint8_t>(h_[i] >> (8 * (kWordBytes - 1 - b)));
        }
        return out;
    }

private:
    // Mixes one full block into the state. `block` may point into the caller's data, so it is read
    // byte by byte and needs no alignment.
    void compress(const std::uint8_t* block) {
        Word w[T::kRounds];
        for (std::size_t i = 0; i < 16; ++i) {
            Word v = 0;
            // Builds a big-endian word: the bytes 61 62 63 80 become 0x61626380 for SHA-256.
            for (std::size_t b = 0; b < kWordBytes; ++b)
                v = static_cast<Word>((v << 8) | block[i * kWordBytes + b]);
            w[i] = v;
        }
        // Stretches the 16 message words to one per round. Each new word needs only words at least
        // two places back, so a single forward pass is enough. Sums here and below rely on
        // unsigned wrap-around at the word size.
        for (std::size_t i = 16; i < T::kRounds; ++i)
            w[i] = T::small_sigma1(w[i - 2]) + w[i - 7] + T::small_sigma0(w[i - 15]) + w[i - 16];

        Word a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
        for (std::size_t i = 0; i < T::kRounds; ++i) {
            Word ch = (e & f) ^ (~e & g);
            Word maj = (a & b) ^ (a & c) ^ (b & c);
            // Both sums are taken from the old values before the shift below overwrites them.
            Word t1 = h + T::big_sigma1(e) + ch + T::kK[i] + w[i];
            Word t2 = T::big_sigma0(a) + maj;
            // The order matters: each variable takes its neighbour's value before that neighbour
            // changes. Moving from `a` upwards instead would spread one value through them all.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // Adds the result to the previous state rather than replacing it, which chains each block
        // to all those before it.
        h_[0] += a;
        h_[1] += b;
        h_[2] += c;
        h_[3] += d;
        h_[4] += e;
        h_[5] += f;
        h_[6] += g;
        h_[7] += h;
    }

    Word h_[8];
    std::uint8_t block_[T::kBlock] = {};
    std::size_t filled_ = 0;
    // Message length in bytes so far, including the bytes still waiting in `block_`.
    std::uint64_t total_ = 0;
};

template <typename T>
auto digest_of(std::span<const std::uint8_t> bytes) {
    Hasher<T> hasher;
    hasher.feed(bytes.data(), bytes.size());
    return hasher.finish();
}

// Hashes a file through one reused buffer. `name` serves only the error text. A failed open and a
// failed read give different messages: on Linux a directory opens for reading but then fails to
// read, so it reports "cannot read file".
template <typename T>
auto digest_of_file(const std::filesystem::path& path, std::string_view name, std::string& error)
    -> std::optional<std::array<std::uint8_t, Hasher<T>::kDigestBytes>> {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error = "cannot open file for ";
        error += name;
        error += ": ";
        error += path.string();
        return std::nullopt;
    }

    constexpr std::size_t kChunk = 65536;
    std::vector<std::uint8_t> buffer(kChunk);
    Hasher<T> hasher;
    // Set only when a read returns 0, so a read error halfway cannot pass off the digest of a
    // partial file as a result.
    bool at_end = false;
    for (;;) {
        ssize_t got = ::read(fd, buffer.data(), kChunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        if (got == 0) {
            at_end = true;
            break;
        }
        // A short read needs no refill, since feed accepts pieces of any size.
        hasher.feed(buffer.data(), static_cast<std::size_t>(got));
    }
    ::close(fd);

    if (!at_end) {
        error = "cannot read file for ";
        error += name;
        error += ": ";
        error += path.string();
        return std::nullopt;
    }
    error.clear();
    return hasher.finish();
}

// Views the same memory as unsigned bytes without copying, so `text` must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

} // namespace

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
    return digest_of<Sha256Traits>(bytes);
}
Sha512Digest sha512(std::span<const std::uint8_t> bytes) {
    return digest_of<Sha512Traits>(bytes);
}
Sha256Digest sha256(std::string_view bytes) {
    return digest_of<Sha256Traits>(bytes_of(bytes));
}
Sha512Digest sha512(std::string_view bytes) {
    return digest_of<Sha512Traits>(bytes_of(bytes));
}

std::optional<Sha256Digest> sha256_file(const std::filesystem::path& path, std::string& error) {
    return digest_of_file<Sha256Traits>(path, "SHA-256", error);
}

std::optional<Sha512Digest> sha512_file(const std::filesystem::path& path, std::string& error) {
    return digest_of_file<Sha512Traits>(path, "SHA-512", error);
}

std::string sha256_hex(const Sha256Digest& digest) {
    return tallow::text::hex(digest);
}
std::string sha512_hex(const Sha512Digest& digest) {
    return tallow::text::hex(digest);
}

} // namespace tallow::content
