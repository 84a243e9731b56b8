#pragma once
// Content digests: SHA-256 and SHA-512 exactly as FIPS 180-4 defines them, over a byte span or a whole
// file, and their lower-case hexadecimal text.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tallow::content {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha512Digest = std::array<std::uint8_t, 64>;

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha512Digest sha512(std::span<const std::uint8_t> bytes);

// The same digests over the bytes of a text.
Sha256Digest sha256(std::string_view bytes);
Sha512Digest sha512(std::string_view bytes);

// Streams the file through the digest in 64 KiB chunks, so a file of any size is hashed in constant
// memory. On failure the result is empty and `error` says which step failed; on success `error` is
// cleared.
std::optional<Sha256Digest> sha256_file(const std::filesystem::path& path, std::string& error);
std::optional<Sha512Digest> sha512_file(const std::filesystem::path& path, std::string& error);

std::string sha256_hex(const Sha256Digest& digest);
std::string sha512_hex(const Sha512Digest& digest);

} // namespace tallow::content
