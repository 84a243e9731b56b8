#pragma once
// What a child program said on standard error: the last line that says how its run went, and how often
// a text appears in it.
#include <cstddef>
#include <sstream>
#include <string>

namespace zentrix::test {

// The last warning, error or line of the session. Standard error holds every info line as well, and the
// info lines of a run's teardown and of its exit audit come after the line that says how it ended.
inline std::string lastLine(const std::string& text) {
    std::istringstream lines(text);
    std::string last;
    for (std::string line; std::getline(lines, line);)
        if (line.find(":warn] ") != std::string::npos || line.find(":error] ") != std::string::npos ||
            line.find("] [session] ") != std::string::npos)
            last = line;
    return last;
}

inline std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++found;
    return found;
}

} // namespace zentrix::test
