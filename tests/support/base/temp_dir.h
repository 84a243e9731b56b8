#pragma once
// A fresh directory under the system's temporary directory, removed with its contents when the object
// goes. Creation failure ends the test program (a TMPDIR that names no directory throws instead): nothing
// a test could check would mean anything without it.
#include <filesystem>
#include <string>
#include <string_view>

namespace zentrix::test {

class TempDir {
public:
    // `prefix` names the directory (prefix.XXXXXX) so that a leftover one says which test made it.
    explicit TempDir(std::string_view prefix = "zentrix-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    // The path of `name` inside the directory (converts to a string where one is wanted).
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

} // namespace zentrix::test
