#pragma once
// Settings of the override differential, which checks native overrides against the guest code they
// replace. Parsing never fails: a problem is carried as one error text and the differential then
// refuses to arm.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace psx::cpu {

inline constexpr const char* kDefaultDifferentialReportPath = "scratch/override_differential.json";

struct DifferentialSelector {
    std::string text;
    std::uint32_t address = 0;
    bool isAddress = false;
};

struct OverrideDifferentialConfig {
    std::vector<DifferentialSelector> selectors;
    std::uint32_t first = 16;
    std::uint32_t every = 64;
    std::uint32_t deadStackBytes = 8192;
    std::string reportPath = kDefaultDifferentialReportPath;
    std::optional<std::string> error;
};

OverrideDifferentialConfig overrideDifferentialConfigFrom(std::string_view selectors, std::int64_t first,
                                                          std::int64_t every, std::int64_t deadStackBytes,
                                                          std::string_view reportPath);

} // namespace psx::cpu
