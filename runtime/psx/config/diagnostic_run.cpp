/*
 * Maps the text of one run-only variable to a run mode by exact, case-sensitive match, and maps
 * modes back to the same words for messages.
 */
#include "psx/config/diagnostic_run.h"

#include "psx/config/config.h"

namespace psx::config {
namespace {

tallow::cvar::Var<std::string> cv_diagnostic_run("ZENTRIX_DIAGNOSTIC_RUN", "product", kRunOnly);
const Registration kDiagnosticRunRegistration{cv_diagnostic_run};

} // namespace

DiagnosticRunMode diagnostic_run_mode() {
    const std::string& text = cv_diagnostic_run.get();
    if (text == "product") return DiagnosticRunMode::product;
    if (text == "compare-candidate") return DiagnosticRunMode::compareCandidate;
    if (text == "compare-reference") return DiagnosticRunMode::compareReference;
    // Empty or misspelt text, such as "Product", is not taken for a product run, so a typing error
    // cannot pass unnoticed as the default.
    return DiagnosticRunMode::invalid;
}

const char* diagnostic_run_mode_name(DiagnosticRunMode mode) {
    switch (mode) {
    case DiagnosticRunMode::product:
        return "product";
    case DiagnosticRunMode::compareCandidate:
        return "compare-candidate";
    case DiagnosticRunMode::compareReference:
        return "compare-reference";
    default:
        return "invalid";
    }
}

// False for invalid as well, so a caller that must refuse an invalid mode has to test for it
// separately.
bool diagnostic_run_is_comparison(DiagnosticRunMode mode) {
    return mode == DiagnosticRunMode::compareCandidate || mode == DiagnosticRunMode::compareReference;
}

} // namespace psx::config
