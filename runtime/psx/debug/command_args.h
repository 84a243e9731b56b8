#pragma once
// One debug command line split into words at blanks and tabs. The words are views into the line the
// object keeps, so they live as long as it does. Main thread only.
#include <string>
#include <string_view>
#include <vector>

namespace psx::debug {

class CommandArgs {
public:
    explicit CommandArgs(std::string line);
    CommandArgs(const CommandArgs&) = delete;
    CommandArgs& operator=(const CommandArgs&) = delete;

    // Word i, empty when the line has fewer words.
    std::string_view word(unsigned long i) const;
    // The line from the start of word i to its end with trailing blanks cut; empty when absent.
    std::string_view rest(unsigned long i) const;
    unsigned long size() const { return static_cast<unsigned long>(words.size()); }

    const std::string line;
    std::vector<std::string_view> words;
};

} // namespace psx::debug
