#pragma once
// One debug command line split into words with typed access to each word. Every front end parses with it:
// the debug console, the REPL, the overlay's debug rows and the title's own debug menu. Whitespace is
// exactly blank, tab, line feed and carriage return; every other byte (vertical tab and form feed
// included) belongs to a word. The object keeps its own copy of the line, so the words, which are views
// into that copy, live as long as the object and the caller's text may go at once. Parsing never fails
// loudly: a word that does not parse gives no value, and each verb decides what absence means. Main
// thread only.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace psx::debug {

class CommandArgs {
public:
    explicit CommandArgs(std::string_view line);
    CommandArgs(const CommandArgs&) = delete;
    CommandArgs& operator=(const CommandArgs&) = delete;

    // Word i, empty when the line has i or fewer words.
    std::string_view word(unsigned long i) const;
    // The line from the start of word i to its end with trailing whitespace cut, inner whitespace kept;
    // empty when absent.
    std::string_view rest(unsigned long i) const;
    unsigned long size() const { return static_cast<unsigned long>(words.size()); }

    // Word i as hexadecimal, "0x" or "0X" allowed before at least one digit; the whole word, 32 bits.
    std::optional<std::uint32_t> hex(unsigned long i) const;
    // Word i as unsigned decimal digits only; the whole word, at most 4294967295.
    std::optional<std::uint32_t> number(unsigned long i) const;
    // Word i as decimal digits with an optional leading "-" (no "+"), within the signed 32-bit range.
    std::optional<std::int32_t> integer(unsigned long i) const;
    // Word i as a finite floating-point number in the classic "C" locale; the whole word.
    std::optional<float> decimal(unsigned long i) const;

    const std::string line;
    std::vector<std::string_view> words;
};

// The pad bit of a button name ("select", "l3", "r3", "start", "up", "right", "down", "left", "l2", "r2",
// "l1", "r1", "t"/"triangle", "o"/"circle", "x"/"cross", "sq"/"square", exactly as spelled); else the
// word as hexadecimal by the rules of CommandArgs::hex, of which only the low 16 bits reach a pad; else 0.
std::uint16_t padButtonBit(std::string_view name);

} // namespace psx::debug
