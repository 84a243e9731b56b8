/*
 * Makes the directory with mkdtemp, which writes the chosen name over the X's in `pattern` itself,
 * so `pattern` is the real path afterwards.
 */
#include "temp_dir.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace zentrix::test {

TempDir::TempDir(std::string_view prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + ".XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::fprintf(stderr, "cannot create a temporary directory %s: %s\n", pattern.c_str(), std::strerror(errno));
        std::abort();
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // Takes the error of a failed removal, which would otherwise be thrown out of a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

} // namespace zentrix::test
