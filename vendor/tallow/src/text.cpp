/*
 * Parses and formats small pieces of text: real numbers, trimmed views, JSON strings, hex,
 * percent-encoding and counted nouns. The helpers keep no state between calls and classify
 * characters with fixed ASCII tests, so the process's locale does not change a result. Both
 * real-number overloads share one template that mimics std::from_chars on top of a stream.
 * Malformed input is reported through the return value: an error code for numbers, nullopt for
 * hex.
 */
#include "tallow/text.h"

#include <charconv>
#include <locale>
#include <sstream>

namespace tallow::text {
namespace {

constexpr bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// On failure the result points at first and value is left untouched. Out-of-range numbers also
// come back as invalid_argument, so callers cannot tell them from text that is no number. The
// whole range is copied into the stream, so the cost grows with last - first and not with the
// number's length.
template <typename T>
std::from_chars_result real(const char* first, const char* last, T& value) {
    // The stream would skip leading blanks and accept a plus sign; std::from_chars does neither,
    // so both are turned away first.
    if (first == last || *first == '+' || is_space(*first)) return {first, std::errc::invalid_argument};
    // The stream reads in the classic locale whatever the process's locale is; it fails on no number and
    // on a number past the type's range alike.
    std::istringstream in(std::string(first, last));
    in.imbue(std::locale::classic());
    T parsed{};
    in >> parsed;
    if (in.fail()) return {first, std::errc::invalid_argument};
    auto length = static_cast<std::ptrdiff_t>(last - first);
    std::ptrdiff_t consumed = length;
    // At end of input tellg() would fail and give -1, so the full length stands. Otherwise the
    // position is the count consumed: "1.5;2" yields 1.5 and a pointer to the semicolon, 3
    // characters in.
    if (!in.eof()) {
        auto pos = in.tellg();
        if (pos >= 0) consumed = static_cast<std::ptrdiff_t>(pos);
    }
    value = parsed;
    return {first + consumed, std::errc{}};
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

// The result views the caller's characters, so it must not outlive them; text made only of blanks
// gives an empty view.
std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

std::from_chars_result from_chars_real(const char* first, const char* last, double& value) {
    return real(first, last, value);
}

std::from_chars_result from_chars_real(const char* first, const char* last, float& value) {
    return real(first, last, value);
}

std::string json_quote(std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (const char ch : text) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the
        // control-character test below.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            if (c <= 0x1F) {
                out += "\\u00";
                out.push_back(digits[c >> 4]);
                out.push_back(digits[c & 15]);
            } else {
                // DEL and every byte from 0x80 up are copied: UTF-8 passes through as it stands.
                out.push_back(ch);
            }
        }
    }
    out.push_back('"');
    return out;
}

std::string hex(std::span<const unsigned char> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. A space becomes
// %20, and a slash is escaped too, so encode path segments one at a time.
std::string url_encode(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~';
        if (keep) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

std::optional<std::vector<unsigned char>> from_hex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<unsigned char> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = hex_digit(text[i]);
        int lo = hex_digit(text[i + 1]);
        // Tested before the shift, since hex_digit marks a bad character with -1. One bad pair
        // discards the bytes decoded so far.
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<unsigned char>(hi << 4 | lo));
    }
    return out;
}

std::string counted(std::size_t n, std::string_view singular, std::string_view plural) {
    std::string out = std::to_string(n);
    out.push_back(' ');
    out.append(n == 1 ? singular : plural);
    return out;
}

// Suits only nouns that take a plain s: 0 and "file" give "0 files", 1 gives "1 file".
std::string counted(std::size_t n, std::string_view singular) {
    std::string plural(singular);
    plural.push_back('s');
    return counted(n, singular, plural);
}

} // namespace tallow::text
