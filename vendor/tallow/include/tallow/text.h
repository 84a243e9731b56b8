#pragma once
// Small, allocation-light text functions shared across the system. All are pure.
#include <charconv>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tallow::text {

// `text` without leading and trailing C-locale white space.
std::string_view trim(std::string_view text);

// Locale-independent floating parse: the decimal point is always '.'. A leading '+' or white space, no
// number, and a number past the type's range are all std::errc::invalid_argument, with `value` unchanged.
std::from_chars_result from_chars_real(const char* first, const char* last, double& value);
std::from_chars_result from_chars_real(const char* first, const char* last, float& value);

// `text` as a JSON string: quotes, backslashes and control bytes up to 0x1F are escaped; every other byte
// (DEL and bytes of 0x80 and above included) is copied as it stands.
std::string json_quote(std::string_view text);
std::string hex(std::span<const unsigned char> bytes);
std::string url_encode(std::string_view text);
std::optional<std::vector<unsigned char>> from_hex(std::string_view text);

std::string counted(std::size_t n, std::string_view singular, std::string_view plural);
std::string counted(std::size_t n, std::string_view singular);

} // namespace tallow::text
