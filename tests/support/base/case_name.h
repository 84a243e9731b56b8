#pragma once
// A GoogleTest parameter name from a case's description: its letters and digits, in order.
#include <cctype>
#include <string>

namespace zentrix::test {

inline std::string caseName(const char* what) {
    std::string name;
    for (const char* c = what; *c != '\0'; ++c)
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
    return name;
}

} // namespace zentrix::test
