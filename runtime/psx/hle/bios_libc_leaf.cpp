#include "psx/hle/bios_libc_leaf.h"

#include "cpu/write_invalidation.h"
#include "psx/core/core.h"
#include "tallow/log.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

namespace psx::hle {

namespace {

using psx::cpu::ExecutableWriteSource;
using psx::cpu::kV0;

std::uint8_t rd8(Core& core, std::uint32_t address) {
    return core.mem_r8(address);
}

void wr8(Core& core, std::uint32_t address, std::uint8_t value) {
    core.mem_w8(address, value, ExecutableWriteSource::mapped_store);
}

void setV0(Core& core, std::uint32_t value) {
    core.regs.r[kV0] = value;
}

bool isSpace(std::uint8_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20;
}

// --- The leaves ---------------------------------------------------------------------------------------------

void atoiLeaf(Core& core, std::uint32_t text, std::uint32_t, std::uint32_t) {
    std::uint32_t scanned = 0;
    auto at = [&] { return rd8(core, text + scanned); };
    while (scanned < kGuestTextLimit && isSpace(at()))
        ++scanned;
    bool negative = false;
    if (scanned < kGuestTextLimit && (at() == '+' || at() == '-')) {
        negative = at() == '-';
        ++scanned;
    }
    std::uint32_t value = 0;
    while (scanned < kGuestTextLimit) {
        const std::uint8_t c = at();
        if (c < '0' || c > '9') break;
        value = value * 10u + (c - '0');
        ++scanned;
    }
    setV0(core, negative ? 0u - value : value);
}

// Copies the text at source, NUL included, to destination; at most kGuestTextLimit bytes.
void copyText(Core& core, std::uint32_t destination, std::uint32_t source) {
    for (std::uint32_t i = 0; i < kGuestTextLimit; ++i) {
        const std::uint8_t c = rd8(core, source + i);
        wr8(core, destination + i, c);
        if (c == 0) return;
    }
}

std::optional<std::uint32_t> textLength(Core& core, std::uint32_t text) {
    for (std::uint32_t i = 0; i < kGuestTextLimit; ++i)
        if (rd8(core, text + i) == 0) return i;
    return std::nullopt;
}

void strcatLeaf(Core& core, std::uint32_t destination, std::uint32_t source, std::uint32_t) {
    if (const std::optional<std::uint32_t> end = textLength(core, destination))
        copyText(core, destination + *end, source);
    setV0(core, destination);
}

std::uint32_t compareTexts(Core& core, std::uint32_t a, std::uint32_t b, std::uint32_t count) {
    const std::uint32_t positions = std::min(count, kGuestTextLimit);
    for (std::uint32_t i = 0; i < positions; ++i) {
        const std::uint8_t x = rd8(core, a + i);
        const std::uint8_t y = rd8(core, b + i);
        if (x == 0 || x != y) return static_cast<std::uint32_t>(static_cast<std::int32_t>(x) - y);
    }
    return 0;
}

void strcmpLeaf(Core& core, std::uint32_t a, std::uint32_t b, std::uint32_t) {
    setV0(core, compareTexts(core, a, b, kGuestTextLimit));
}

void strncmpLeaf(Core& core, std::uint32_t a, std::uint32_t b, std::uint32_t count) {
    setV0(core, compareTexts(core, a, b, count));
}

void strcpyLeaf(Core& core, std::uint32_t destination, std::uint32_t source, std::uint32_t) {
    copyText(core, destination, source);
    setV0(core, destination);
}

void strncpyLeaf(Core& core, std::uint32_t destination, std::uint32_t source, std::uint32_t count) {
    std::uint32_t i = 0;
    for (; i < count; ++i) {
        const std::uint8_t c = rd8(core, source + i);
        wr8(core, destination + i, c);
        if (c == 0) {
            ++i;
            break;
        }
    }
    for (; i < count; ++i)
        wr8(core, destination + i, 0);
    setV0(core, destination);
}

void strlenLeaf(Core& core, std::uint32_t text, std::uint32_t, std::uint32_t) {
    setV0(core, textLength(core, text).value_or(kGuestTextLimit));
}

void toupperLeaf(Core& core, std::uint32_t c, std::uint32_t, std::uint32_t) {
    setV0(core, c >= 0x61 && c <= 0x7A ? c - 0x20 : c);
}

void bcopyLeaf(Core& core, std::uint32_t source, std::uint32_t destination, std::uint32_t count) {
    guestCopy(core, destination, source, count, CopyOrder::overlapSafe);
    setV0(core, source);
}

void bzeroLeaf(Core& core, std::uint32_t destination, std::uint32_t count, std::uint32_t) {
    guestFill(core, destination, 0, count);
    setV0(core, destination);
}

void memcpyLeaf(Core& core, std::uint32_t destination, std::uint32_t source, std::uint32_t count) {
    guestCopy(core, destination, source, count, CopyOrder::forward);
    setV0(core, destination);
}

void memsetLeaf(Core& core, std::uint32_t destination, std::uint32_t value, std::uint32_t count) {
    guestFill(core, destination, static_cast<std::uint8_t>(value), count);
    setV0(core, destination);
}

void memmoveLeaf(Core& core, std::uint32_t destination, std::uint32_t source, std::uint32_t count) {
    guestCopy(core, destination, source, count, CopyOrder::overlapSafe);
    setV0(core, destination);
}

void randLeaf(Core& core, std::uint32_t, std::uint32_t, std::uint32_t) {
    const std::uint32_t x = core.mem_r32(kRandSeedAddress) * 1103515245u + 12345u;
    core.mem_w32(kRandSeedAddress, x, ExecutableWriteSource::mapped_store);
    setV0(core, (x >> 16) & 0x7FFF);
}

void srandLeaf(Core& core, std::uint32_t seed, std::uint32_t, std::uint32_t) {
    core.mem_w32(kRandSeedAddress, seed, ExecutableWriteSource::mapped_store);
    setV0(core, 0);
}

// Indexed by number - 0x10.
constexpr std::array<LeafRoutine, 33> kLeaves = {
    atoiLeaf,    atoiLeaf,   nullptr,    nullptr,     nullptr,     strcatLeaf, nullptr,     strcmpLeaf,
    strncmpLeaf, strcpyLeaf, strncpyLeaf, strlenLeaf, nullptr,     nullptr,    nullptr,     nullptr,
    nullptr,     nullptr,    nullptr,    nullptr,     nullptr,     toupperLeaf, nullptr,    bcopyLeaf,
    bzeroLeaf,   nullptr,    memcpyLeaf, memsetLeaf,  memmoveLeaf, nullptr,    nullptr,     randLeaf,
    srandLeaf,
};
static_assert(kLeaves[0x1A - 0x10] == strncpyLeaf && kLeaves[0x2F - 0x10] == randLeaf);

// --- Formatted print ----------------------------------------------------------------------------------------

constexpr std::size_t kPrintBuffer = 1024;
// The host formatter refuses a field longer than this; a width or precision past it already does.
constexpr std::uint64_t kHostFieldMax = std::numeric_limits<int>::max();
// Widths and precisions are read saturating here: any value past kHostFieldMax is refused alike.
constexpr std::uint64_t kFieldSaturation = std::uint64_t{1} << 40;
// A field is formatted with at most this many precision zeros and twice as many characters of width:
// more than the line can show after a digit string and its prefix.
constexpr std::uint64_t kFieldShown = 4096;
static_assert(kFieldShown > kPrintBuffer + 32);
constexpr std::string_view kConversionStops = "diouxXcspfgeEG%";

// The length of an integer conversion, as the host formatter reads its argument: l, ll, L, q, j, z and t
// all name a 64-bit integer here.
enum class Length : std::uint8_t { none, hh, h, wide };

// An integer conversion (one of "diouxXp") as the C grammar has it: flags, then width, precision and length.
struct Conversion {
    std::string flags;
    std::optional<std::uint64_t> width;
    std::optional<std::uint64_t> precision;
    Length length = Length::none;
    char conversion = 0;
};

std::optional<std::uint64_t> digits(std::string_view text, std::size_t& i) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
    std::uint64_t value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        value = std::min(kFieldSaturation, value * 10 + static_cast<std::uint64_t>(text[i] - '0'));
        ++i;
    }
    return value;
}

// `spec` is the collected specification after its '%'. Empty for anything the C grammar does not form,
// and for a '*', a '$' or an 'n', which would have the host formatter take a further argument or write
// through one: such a specification is printed as it stands.
std::optional<Conversion> parseConversion(std::string_view spec) {
    Conversion c;
    std::size_t i = 0;
    while (i < spec.size() && std::string_view("-+ #0'I").find(spec[i]) != std::string_view::npos) {
        if (c.flags.find(spec[i]) == std::string::npos) c.flags += spec[i];
        ++i;
    }
    c.width = digits(spec, i);
    if (i < spec.size() && spec[i] == '.') {
        ++i;
        c.precision = digits(spec, i).value_or(0);
    }
    if (i < spec.size() && spec[i] == 'h') {
        ++i;
        c.length = Length::h;
        if (i < spec.size() && spec[i] == 'h') {
            ++i;
            c.length = Length::hh;
        }
    } else if (i < spec.size() && spec[i] == 'l') {
        ++i;
        c.length = Length::wide;
        if (i < spec.size() && spec[i] == 'l') ++i;
    } else if (i < spec.size() && std::string_view("Lqjzt").find(spec[i]) != std::string_view::npos) {
        ++i;
        c.length = Length::wide;
    }
    if (i + 1 != spec.size() || std::string_view("diouxXp").find(spec[i]) == std::string_view::npos)
        return std::nullopt;
    c.conversion = spec[i];
    return c;
}

class PrintBuffer {
public:
    bool full() const { return p_ + 1 >= kPrintBuffer; }
    // Appends as the C formatter does into the space left: the text is cut to fit, and the position
    // moves by its whole length.
    void append(std::string_view text) {
        const std::size_t space = kPrintBuffer - std::min(p_, kPrintBuffer);
        if (space > 0) {
            const std::size_t n = std::min(text.size(), space - 1);
            std::memcpy(buffer_.data() + p_, text.data(), n);
            buffer_[p_ + n] = '\0';
        }
        p_ += text.size();
    }
    // Appends what the host formatter prints; `hidden` characters the field has beyond what was formatted
    // count towards its length. False, with nothing appended, when the formatter fails or the whole field
    // is longer than it can report: the position cannot move by a length the formatter does not give.
    template <typename T>
    bool appendFormatted(const std::string& format, T value, std::uint64_t hidden) {
        const std::size_t space = kPrintBuffer - std::min(p_, kPrintBuffer);
        char* at = buffer_.data() + std::min(p_, kPrintBuffer - 1);
        const int n = std::snprintf(at, space, format.c_str(), value);
        if (n < 0 || static_cast<std::uint64_t>(n) + hidden > kHostFieldMax) return false;
        p_ += static_cast<std::size_t>(n + hidden);
        return true;
    }
    std::string text() {
        buffer_[std::min(p_, kPrintBuffer - 1)] = '\0';
        return std::string(buffer_.data());
    }

private:
    std::array<char, kPrintBuffer> buffer_{};
    std::size_t p_ = 0;
};

// Hands one integer conversion to the host formatter with the guest's unsigned 32-bit word widened to the
// host word, read as the type its length names: a plain 'd' of 0xFFFFFFFF prints -1, an "ld" 4294967295.
//
// A guest field may ask for up to 2^31 - 1 characters, which the host formatter pads one by one (seconds
// of host time per call). Only the start of a field can show, so a longer one is formatted shorter by
// characters that cannot: a precision above kFieldShown loses its excess leading zeros, and the width as
// many characters so that the padding stays the same; then a width above twice kFieldShown loses its excess
// padding. What shows is the host formatter's text for the field as asked, and the field's length its
// whole length.
bool formatInteger(PrintBuffer& out, const Conversion& c, std::uint32_t argument) {
    if (c.width.value_or(0) > kHostFieldMax || c.precision.value_or(0) > kHostFieldMax) return false;
    std::optional<std::uint64_t> width = c.width;
    std::optional<std::uint64_t> precision = c.precision;
    std::uint64_t hidden = 0;
    if (precision && *precision > kFieldShown) {
        const std::uint64_t excess = *precision - kFieldShown;
        precision = kFieldShown;
        hidden += excess;
        if (width) width = *width > excess ? std::optional<std::uint64_t>(*width - excess) : std::nullopt;
    }
    if (width && *width > 2 * kFieldShown) {
        hidden += *width - 2 * kFieldShown;
        width = 2 * kFieldShown;
    }

    const bool isSigned = c.conversion == 'd' || c.conversion == 'i';
    // The grouping flags change nothing in the C locale and are left out, so the text does not follow
    // whatever locale the host process runs in.
    std::string format = "%";
    for (char flag : c.flags)
        if (flag != '\'' && flag != 'I' && (flag != '#' || c.conversion == 'o' || c.conversion == 'x' ||
                                             c.conversion == 'X'))
            format += flag;
    char conversion = c.conversion;
    if (conversion == 'p') {
        format += '#';
        conversion = 'x';
    }
    if (width) format += std::to_string(*width);
    if (precision) {
        format += '.';
        format += std::to_string(*precision);
    }
    if (c.length == Length::wide) format += "ll";
    format += conversion;
    const auto print = [&](auto value) { return out.appendFormatted(format, value, hidden); };
    switch (c.length) {
    case Length::wide:
        return isSigned ? print(static_cast<long long>(argument))
                        : print(static_cast<unsigned long long>(argument));
    case Length::h:
        return isSigned ? print(static_cast<int>(static_cast<std::int16_t>(argument)))
                        : print(static_cast<unsigned>(static_cast<std::uint16_t>(argument)));
    case Length::hh:
        return isSigned ? print(static_cast<int>(static_cast<std::int8_t>(argument)))
                        : print(static_cast<unsigned>(static_cast<std::uint8_t>(argument)));
    case Length::none:
        break;
    }
    return isSigned ? print(static_cast<int>(static_cast<std::int32_t>(argument)))
                    : print(static_cast<unsigned>(argument));
}

const tallow::Channel kGuestChannel{"guest"};

} // namespace

LeafRoutine libcLeaf(std::uint32_t number) {
    if (number < 0x10 || number > 0x30) return nullptr;
    return kLeaves[number - 0x10];
}

// Whole spans of RAM or scratchpad are copied and filled as one block store; the result is the one the
// byte-by-byte loop gives, which is what runs for any other span and for overlaps where the copy order
// shows (an ascending copy onto the bytes just above its source repeats them).
void guestCopy(Core& core, std::uint32_t destination, std::uint32_t source, std::uint32_t count,
               CopyOrder order) {
    if (count == 0) return;
    const bool descending = order == CopyOrder::overlapSafe && destination > source;
    const std::uint8_t* from = core.host_ptr(GuestSpan{source, count});
    const std::uint8_t* to = core.host_ptr(GuestSpan{destination, count});
    if (from != nullptr && to != nullptr) {
        const bool overlap = to < from + count && from < to + count;
        if (!overlap || (descending ? to >= from : to <= from)) {
            const std::vector<std::uint8_t> bytes(from, from + count);
            core.mem_write(destination, bytes, ExecutableWriteSource::mapped_store);
            return;
        }
    }
    if (descending) {
        for (std::uint32_t i = count; i > 0; --i)
            wr8(core, destination + i - 1, rd8(core, source + i - 1));
        return;
    }
    for (std::uint32_t i = 0; i < count; ++i)
        wr8(core, destination + i, rd8(core, source + i));
}

void guestFill(Core& core, std::uint32_t destination, std::uint8_t value, std::uint32_t count) {
    if (count == 0) return;
    if (core.host_ptr(GuestSpan{destination, count}) != nullptr) {
        const std::vector<std::uint8_t> bytes(count, value);
        core.mem_write(destination, bytes, ExecutableWriteSource::mapped_store);
        return;
    }
    for (std::uint32_t i = 0; i < count; ++i)
        wr8(core, destination + i, value);
}

void saveJmpBuf(Core* core, std::uint32_t buffer) {
    using namespace psx::cpu;
    const std::uint32_t registers[12] = {kRa, kSp, kFp, kS0, kS1, kS2, kS3, kS4, kS5, kS6, kS7, kGp};
    for (std::uint32_t i = 0; i < 12; ++i)
        core->mem_w32(buffer + 4 * i, core->regs.r[registers[i]], ExecutableWriteSource::mapped_store);
}

std::string formatGuestPrint(Core& core) {
    using namespace psx::cpu;
    const std::uint32_t registerArguments[3] = {core.regs.r[kA1], core.regs.r[kA2], core.regs.r[kA3]};
    const std::uint32_t sp = core.regs.r[kSp];
    std::uint32_t k = 0;
    auto nextArgument = [&] {
        const std::uint32_t value = k < 3 ? registerArguments[k] : core.mem_r32(sp + 4 * k + 4);
        ++k;
        return value;
    };

    PrintBuffer out;
    std::uint32_t at = core.regs.r[kA0];
    while (!out.full()) {
        const std::uint8_t c = rd8(core, at++);
        if (c == 0) break;
        if (c != '%') {
            const char ch = static_cast<char>(c);
            out.append(std::string_view(&ch, 1));
            continue;
        }
        // The '%' and at most 30 further bytes, up to the first conversion character.
        std::string spec = "%";
        bool complete = false;
        while (spec.size() < 31) {
            const std::uint8_t b = rd8(core, at);
            if (b == 0) break;
            ++at;
            spec += static_cast<char>(b);
            if (kConversionStops.find(static_cast<char>(b)) != std::string_view::npos) {
                complete = true;
                break;
            }
        }
        if (!complete) break;

        // Every conversion but '%' takes the next argument, whether or not the host formatter prints it.
        const char conversion = spec.back();
        if (conversion == '%') {
            // One '%'; a specification carrying a '*', a '$' or an 'n' is printed as it stands, as
            // everywhere else.
            if (spec.find_first_of("*$n") == std::string::npos)
                out.append("%");
            else
                out.append(spec);
            continue;
        }
        const std::uint32_t argument = nextArgument();
        if (conversion == 's') {
            // At most 255 characters, as a plain "%s": flags, width and precision are not looked at.
            char text[256];
            core.readCString(argument, text, sizeof text);
            out.append(text);
        } else if (conversion == 'c') {
            const char ch = static_cast<char>(argument & 0xFF);
            out.append(std::string_view(&ch, 1));
        } else if (const std::optional<Conversion> integer = parseConversion(std::string_view(spec).substr(1))) {
            if (!formatInteger(out, *integer, argument)) break;
        } else {
            // A floating conversion (its argument is a 32-bit integer), or a specification the host
            // formatter must not act on.
            out.append(spec);
        }
    }
    return out.text();
}

std::string readGuestLine(Core& core) {
    char text[512];
    core.readCString(core.regs.r[psx::cpu::kA0], text, sizeof text);
    return text;
}

void logGuestLine(std::string text) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    tallow::debug(kGuestChannel, "{}", text);
}

} // namespace psx::hle
