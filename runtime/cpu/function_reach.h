#pragma once
// A developer diagnostic that records which guest code actually runs: every distinct word of main RAM (not
// its mirrors) at which the executor enters a block, as the pc that entered it, grouped by the code image
// that owns it (an entry elsewhere or in no image is only counted), written as a JSON report that is
// rewritten while the game runs and completed when the recorder goes away.
#include "cpu/image_identity.h"

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

namespace psx::cpu {

class FunctionReach {
public:
    FunctionReach(const ImageCatalog& catalog, std::string path);
    ~FunctionReach();
    FunctionReach(const FunctionReach&) = delete;
    FunctionReach& operator=(const FunctionReach&) = delete;

    void observe(std::uint32_t pc);
    void flush();
    bool writeReport(bool complete);
    std::string reportJson(bool complete) const;

    std::uint64_t unowned() const { return unowned_; }
    std::uint64_t pending() const { return pending_; }
    const std::map<std::pair<std::string, std::uint64_t>, std::set<std::uint32_t>>& images() const {
        return images_;
    }

private:
    const ImageCatalog& catalog_;
    std::string path_;
    std::array<std::uint64_t, 8192> seen_{}; // one bit per word of main RAM
    std::uint64_t revision_ = 0;
    std::map<std::pair<std::string, std::uint64_t>, std::set<std::uint32_t>> images_;
    std::uint64_t unowned_ = 0;
    std::uint64_t pending_ = 0;
};

} // namespace psx::cpu
