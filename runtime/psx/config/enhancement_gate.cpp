/*
 * Decides whether an enhancement may act by combining the wish for it with the mode of the run.
 * enh, enh_int and enh_named each work out the wish from a different source and leave the decision
 * to enh_gate. One shared state, guarded by its mutex, remembers which decisions were logged and
 * holds the parsed ZENTRIX_ENH list.
 */
#include "psx/config/enhancement_gate.h"

#include "psx/config/config.h"
#include "psx/config/diagnostic_run.h"
#include "psx/config/number_text.h"
#include "tallow/log.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace psx::config {
namespace {

tallow::cvar::Var<std::string> cv_enh("ZENTRIX_ENH", "", kSaved);
const Registration kEnhancementGateRegistration{cv_enh};

struct EnhancementState {
    std::mutex mutex;
    std::vector<std::string> suppressed;
    std::vector<std::string> refused;
    std::vector<std::string> active;
    bool emptyNameReported = false;
    std::string parsedText = std::string(1, '\x01'); // equals no setting, so the first use parses
    bool all = false;
    std::vector<std::string> names;
};

EnhancementState& enhancementState() {
    // Created on first use and never deleted, so the gate still works when called during static
    // initialisation or destruction elsewhere.
    static auto* state = new EnhancementState;
    return *state;
}

// Adds `name` to `list`; true when it was not there yet (the decision is new and gets its line).
bool firstTime(std::vector<std::string>& list, const char* name) {
    if (std::find(list.begin(), list.end(), name) != list.end()) return false;
    list.emplace_back(name);
    return true;
}

} // namespace

bool enh_gate(const char* name, bool wanted) {
    EnhancementState& s = enhancementState();
    // Tested before the wish, so a nameless call is reported even when nothing was wanted.
    if (!name || !*name) {
        std::lock_guard lock(s.mutex);
        if (!s.emptyNameReported) {
            s.emptyNameReported = true;
            tallow::error("cfg", "enhancement gate called with an empty name; refused");
        }
        return false;
    }
    DiagnosticRunMode mode = diagnostic_run_mode();
    std::lock_guard lock(s.mutex);
    if (!wanted) return false;
    if (diagnostic_run_is_comparison(mode)) {
        // Each outcome has its own list, so a name is logged again if the run mode changes and the
        // decision with it.
        if (firstTime(s.suppressed, name))
            tallow::warn("cfg", "{} enhancement suppressed: diagnostic run '{}' must remain enhancement-free",
                         name, diagnostic_run_mode_name(mode));
        return false;
    }
    if (mode == DiagnosticRunMode::invalid) {
        if (firstTime(s.refused, name))
            tallow::error("cfg",
                          "{} enhancement refused: ZENTRIX_DIAGNOSTIC_RUN is invalid; expected product, "
                          "compare-candidate, or compare-reference",
                          name);
        return false;
    }
    if (firstTime(s.active, name)) tallow::info("cfg", "{} enhancement active in product run", name);
    return true;
}

bool enh(const tallow::cvar::Var<bool>& variable) {
    return enh_gate(variable.name().c_str(), variable.get());
}

// Zero means off; a negative value counts as wanted and is returned unchanged when the gate allows
// it.
long enh_int(const tallow::cvar::Var<long>& variable) {
    long v = variable.get();
    return enh_gate(variable.name().c_str(), v != 0) ? v : 0;
}

bool enh_named(const char* name) {
    if (!name || !*name) return enh_gate(name, false);
    bool wanted = false;
    {
        // The lock ends with this block because enh_gate takes the same mutex, which is not
        // recursive; calling it from inside would deadlock.
        EnhancementState& s = enhancementState();
        std::lock_guard lock(s.mutex);
        const std::string& text = cv_enh.get();
        // The list is split again only when the text has changed. "all" counts only as the entire
        // text: in "all,blur" it is just another name, and only "all" and "blur" are enabled.
        if (text != s.parsedText) {
            s.parsedText = text;
            s.all = text == "all";
            s.names.clear();
            if (!s.all)
                for (auto item : splitList(text, ",: "))
                    s.names.emplace_back(item);
        }
        wanted = s.all || std::find(s.names.begin(), s.names.end(), name) != s.names.end();
    }
    return enh_gate(name, wanted);
}

} // namespace psx::config
