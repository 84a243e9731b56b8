#pragma once
// Whether this run is a product run or one side of a comparison, which must stay enhancement-free.
namespace psx::config {

enum class DiagnosticRunMode { product = 0, compareCandidate = 1, compareReference = 2, invalid = 3 };

DiagnosticRunMode diagnostic_run_mode();
const char* diagnostic_run_mode_name(DiagnosticRunMode mode);
bool diagnostic_run_is_comparison(DiagnosticRunMode mode);

} // namespace psx::config
