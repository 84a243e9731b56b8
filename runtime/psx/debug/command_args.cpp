/*
 * Cuts a command line into words once, in the constructor, and answers later reads by index. The
 * words point into the object's own `line`, which `rest` relies on to reach from a word to the end
 * of the line. The numeric readers check the index and leave the parsing to psx::config, while
 * `padButtonBit` turns a single word into pad bits.
 */
#include "psx/debug/command_args.h"

#include "psx/config/number_text.h"
#include "psx/input/host_input.h"

namespace psx::debug {

namespace {
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
} // namespace

CommandArgs::CommandArgs(std::string_view line_) : line(line_) {
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && blank(line[i]))
            ++i;
        const std::size_t start = i;
        while (i < line.size() && !blank(line[i]))
            ++i;
        // Trailing blanks leave start == i, so no empty word is stored: "r  80 " gives "r" and
        // "80".
        if (i > start) words.emplace_back(line.data() + start, i - start);
    }
}

std::string_view CommandArgs::word(unsigned long i) const {
    return i < words.size() ? words[i] : std::string_view();
}

std::string_view CommandArgs::rest(unsigned long i) const {
    if (i >= words.size()) return {};
    // For "text a  b " and i = 1 the view first runs from "a" to the end of the line, then the
    // loop cuts it to "a  b".
    std::string_view tail(words[i].data(), static_cast<std::size_t>(line.data() + line.size() - words[i].data()));
    while (!tail.empty() && blank(tail.back()))
        tail.remove_suffix(1);
    return tail;
}

std::optional<std::uint32_t> CommandArgs::hex(unsigned long i) const {
    if (i >= words.size()) return std::nullopt;
    return psx::config::parseUnsigned(words[i], 16);
}

std::optional<std::uint32_t> CommandArgs::number(unsigned long i) const {
    if (i >= words.size()) return std::nullopt;
    return psx::config::parseUnsigned(words[i], 10);
}

std::optional<std::int32_t> CommandArgs::integer(unsigned long i) const {
    if (i >= words.size()) return std::nullopt;
    return psx::config::parseInt(words[i]);
}

std::optional<float> CommandArgs::decimal(unsigned long i) const {
    if (i >= words.size()) return std::nullopt;
    return psx::config::parseFloat(words[i]);
}

std::uint16_t padButtonBit(std::string_view name) {
    // A bit of 0 means the name is unknown, so the word is tried as hexadecimal; "12345" then
    // yields 0x2345.
    if (const std::uint16_t bit = psx::input::buttonNamed(name); bit != 0) return bit;
    if (const std::optional<std::uint32_t> value = psx::config::parseUnsigned(name, 16))
        return static_cast<std::uint16_t>(*value);
    return 0;
}

} // namespace psx::debug
