#pragma once
// The process's working directory moved for as long as one lives, so that relative paths (those beneath
// scratch/ above all) land in a temporary folder; put back however the test leaves its scope. Declare it
// after the temporary folder it enters, so that the folder is left before it is removed.
#include <filesystem>

namespace zentrix::test {

class WorkingDirectory {
public:
    explicit WorkingDirectory(const std::filesystem::path& path) : home_(std::filesystem::current_path()) {
        std::filesystem::current_path(path);
    }
    ~WorkingDirectory() { std::filesystem::current_path(home_); }
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

private:
    std::filesystem::path home_;
};

} // namespace zentrix::test
