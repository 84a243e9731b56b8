#pragma once
// Formatting goes through {fmt} behind these names so that code need not spell a particular formatting
// library (some still calls {fmt} directly); format strings are checked at compile time.
#include <fmt/format.h>

#include <string>
#include <utility>

namespace tallow {

template <typename... Args>
using format_string = fmt::format_string<Args...>;

template <typename... Args>
std::string format(format_string<Args...> fmt_text, Args&&... args) {
    return fmt::format(fmt_text, std::forward<Args>(args)...);
}

// Appends formatted text to an existing string without a temporary.
template <typename... Args>
void format_to(std::string& out, format_string<Args...> fmt_text, Args&&... args) {
    fmt::format_to(std::back_inserter(out), fmt_text, std::forward<Args>(args)...);
}

} // namespace tallow
