#pragma once
// Number, pair and list parsing for setting texts and debug-command arguments. The whole text must be
// consumed; nothing is trimmed or clamped; failure is an empty result and is never logged.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace psx::config {

struct PairFormat {
    char separator;
    int base;
};

std::optional<std::uint64_t> parseUnsigned64(std::string_view text, int base);
std::optional<std::uint32_t> parseUnsigned(std::string_view text, int base);
std::optional<std::int64_t> parseSigned(std::string_view text, int base);
std::optional<std::int32_t> parseInt(std::string_view text);
std::optional<float> parseFloat(std::string_view text);
std::optional<std::pair<std::uint32_t, std::uint32_t>> parsePair(std::string_view text, PairFormat format);
std::vector<std::string_view> splitList(std::string_view text, std::string_view separators);
std::optional<std::vector<std::uint32_t>> parseUnsignedList(std::string_view text, int base);

} // namespace psx::config
