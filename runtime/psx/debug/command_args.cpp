#include "psx/debug/command_args.h"

namespace psx::debug {

namespace {
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
} // namespace

CommandArgs::CommandArgs(std::string line_) : line(std::move(line_)) {
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && blank(line[i]))
            ++i;
        const std::size_t start = i;
        while (i < line.size() && !blank(line[i]))
            ++i;
        if (i > start) words.emplace_back(line.data() + start, i - start);
    }
}

std::string_view CommandArgs::word(unsigned long i) const {
    return i < words.size() ? words[i] : std::string_view();
}

std::string_view CommandArgs::rest(unsigned long i) const {
    if (i >= words.size()) return {};
    std::string_view tail(words[i].data(), static_cast<std::size_t>(line.data() + line.size() - words[i].data()));
    while (!tail.empty() && blank(tail.back()))
        tail.remove_suffix(1);
    return tail;
}

} // namespace psx::debug
