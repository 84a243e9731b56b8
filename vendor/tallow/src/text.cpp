#include "tallow/text.h"

#include <charconv>
#include <cstdint>
#include <locale>
#include <sstream>

namespace tallow::text {
namespace {

constexpr bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

template <typename T>
std::from_chars_result real(const char* first, const char* last, T& value) {
    if (first == last || *first == '+' || is_space(*first)) return {first, std::errc::invalid_argument};
    // A number past the type's range (1e400, or 1e-400 which would read as 0) is out of range, not
    // malformed: reported as std::from_chars reports it, with the value unchanged.
    T probe{};
    const std::from_chars_result range = std::from_chars(first, last, probe);
    if (range.ec == std::errc::result_out_of_range) return range;
    std::istringstream in(std::string(first, last));
    in.imbue(std::locale::classic());
    T parsed{};
    in >> parsed;
    if (in.fail()) return {first, std::errc::invalid_argument};
    auto length = static_cast<std::ptrdiff_t>(last - first);
    std::ptrdiff_t consumed = length;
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

// Length of the valid UTF-8 sequence at the start of `text` (not empty), or 0 when it is not one.
std::size_t utf8_length(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = byte(0);
    std::size_t length = 0;
    std::uint32_t min = 0;
    std::uint32_t code = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2, min = 0x80, code = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3, min = 0x800, code = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4, min = 0x10000, code = b0 & 0x07;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        code = code << 6 | (byte(i) & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not valid UTF-8.
    if (code < min || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return 0;
    return length;
}

} // namespace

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
    const auto code_point = [](std::string& out, unsigned char c) {
        out += "\\u00";
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    };
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t step = 1;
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
                code_point(out, c);
            } else if (c < 0x80) {
                out.push_back(static_cast<char>(c));
            } else if (const std::size_t n = utf8_length(text.substr(i)); n > 0) {
                out.append(text.substr(i, n));
                step = n;
            } else {
                // JSON text is UTF-8: a byte outside a valid sequence is written as the code point of its
                // value, so the string stays valid and the byte can still be told apart.
                code_point(out, c);
            }
        }
        i += step;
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

std::string counted(std::size_t n, std::string_view singular) {
    std::string plural(singular);
    plural.push_back('s');
    return counted(n, singular, plural);
}

} // namespace tallow::text
