/*
 * Converts setting and command text to numbers, pairs and lists. The unsigned and signed 64-bit
 * parsers and the 32-bit unsigned one share parseDigits, then narrow or negate its result;
 * parseInt and parseFloat do their own reading. Pairs and lists are cut into views first, and each
 * piece goes through parseUnsigned, so one bad piece fails the whole.
 */
#include "psx/config/number_text.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <locale>
#include <sstream>
#include <string>

namespace psx::config {
namespace {

// At least one character must follow the prefix; a bare "0x" is then refused because the x is no
// digit.
bool hasHexPrefix(std::string_view t) {
    return t.size() >= 3 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
}

// Base 0 picks the base as C literals do: "0x1F" is 31, "017" is 15, "17" is 17, and "08" fails.
// Base 16 accepts the prefix but does not need it.
std::optional<std::uint64_t> parseDigits(std::string_view t, int base) {
    if (base == 0 || base == 16) {
        if (hasHexPrefix(t)) {
            t.remove_prefix(2);
            base = 16;
        } else if (base == 0) {
            base = (t.size() >= 2 && t[0] == '0') ? 8 : 10;
        }
    }
    // std::from_chars is undefined for a base outside 2 to 36, so such a base is refused here.
    if (t.empty() || base < 2 || base > 36) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value, base);
    // Catches overflow and leftover characters. A sign is refused too, since from_chars takes none
    // for an unsigned type.
    if (ec != std::errc{} || end != t.data() + t.size()) return std::nullopt;
    return value;
}

} // namespace

std::optional<std::uint64_t> parseUnsigned64(std::string_view text, int base) {
    return parseDigits(text, base);
}

std::optional<std::uint32_t> parseUnsigned(std::string_view text, int base) {
    auto v = parseDigits(text, base);
    if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

std::optional<std::int64_t> parseSigned(std::string_view text, int base) {
    // The sign comes off before the prefix is looked for, so "-0x10" gives -16; a second minus
    // fails as a digit.
    bool negative = !text.empty() && text.front() == '-';
    if (negative) text.remove_prefix(1);
    auto magnitude = parseDigits(text, base);
    if (!magnitude) return std::nullopt;
    constexpr std::uint64_t kMaxPositive = std::uint64_t{1} << 63;
    // The negative side reaches one further: 2^63 is accepted only after a minus.
    if (*magnitude > (negative ? kMaxPositive : kMaxPositive - 1)) return std::nullopt;
    // Negate in unsigned arithmetic: -2^63 has no positive counterpart in int64.
    return negative ? static_cast<std::int64_t>(std::uint64_t{0} - *magnitude)
                    : static_cast<std::int64_t>(*magnitude);
}

// Decimal only, so "010" is 10 here, not 8.
std::optional<std::int32_t> parseInt(std::string_view text) {
    std::int32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<float> parseFloat(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::istringstream in{std::string(text)};
    // Fixes the decimal point as '.', whatever the global locale is.
    in.imbue(std::locale::classic());
    in.unsetf(std::ios::skipws);
    float value = 0;
    in >> value;
    if (in.fail()) return std::nullopt;
    // Refuses leftovers such as the x in "1.5x".
    if (!in.eof() && in.peek() != std::char_traits<char>::eof()) return std::nullopt;
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parsePair(std::string_view text, PairFormat format) {
    auto at = text.find(format.separator);
    if (at == std::string_view::npos) return std::nullopt;
    // The cut is at the first separator, so with a comma "1,2,3" leaves "2,3" for the second half
    // and fails.
    auto first = parseUnsigned(text.substr(0, at), format.base);
    auto second = parseUnsigned(text.substr(at + 1), format.base);
    if (!first || !second) return std::nullopt;
    return std::make_pair(*first, *second);
}

// Runs of separators yield no empty items: "a,,b" gives a and b. With no separators the whole text
// is one item. The items are views into the text, which must outlive them.
std::vector<std::string_view> splitList(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> items;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t start = separators.empty() ? pos : text.find_first_not_of(separators, pos);
        if (start == std::string_view::npos) break;
        std::size_t end = separators.empty() ? text.size() : text.find_first_of(separators, start);
        if (end == std::string_view::npos) end = text.size();
        items.push_back(text.substr(start, end - start));
        pos = end;
    }
    return items;
}

std::optional<std::vector<std::uint32_t>> parseUnsignedList(std::string_view text, int base) {
    std::vector<std::uint32_t> values;
    for (auto item : splitList(text, ", \t")) {
        auto v = parseUnsigned(item, base);
        if (!v) return std::nullopt;
        values.push_back(*v);
    }
    return values;
}

} // namespace psx::config
