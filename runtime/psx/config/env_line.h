#pragma once
// One line of ./.env read as a shell reads an assignment: an optional "export", KEY=value with the
// value's single and double quotes and backslashes undone, a trailing "# comment" dropped. A line the
// shell would read differently (a substitution, several words, an open quote, a blank before '=') is
// refused with the reason, and so is a value holding a NUL byte, which no shell variable can hold; blank
// lines and comments are nothing. A '#' opens a comment only at the start of a word: KEY=#x sets "#x".
#include <string>
#include <string_view>

namespace psx::config {

struct EnvLine {
    enum class Kind { nothing, setting, refused };
    Kind kind = Kind::nothing;
    std::string key; // the name the line starts with, also when refused
    std::string value;
    std::string problem;
};

EnvLine readEnvLine(std::string_view line);

} // namespace psx::config
