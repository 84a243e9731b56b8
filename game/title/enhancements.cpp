/*
 * Defines the four switches as configuration variables, hands out references to them, and
 * describes co-op as a menu row bound to the same variable that coopOn reads.
 */
#include "title/enhancements.h"

#include "psx/config/config.h"
#include "psx/config/enhancement_gate.h"

namespace kr {
namespace {

tallow::cvar::Var<bool> cv_widescreen("ZENTRIX_KR_WIDESCREEN", true);
tallow::cvar::Var<long> cv_coop("ZENTRIX_KR_COOP", 0);
tallow::cvar::Var<bool> cv_fastwait("ZENTRIX_KR_FASTWAIT", true);
tallow::cvar::Var<bool> cv_skip("ZENTRIX_KR_SKIP", true);
// Stands after the four variables because namespace-scope objects in one file are initialised in
// order of declaration.
const psx::config::Registration kRegistration{cv_widescreen, cv_coop, cv_fastwait, cv_skip};

const char* const kCoopLabels[] = {"Off", "On"};

// The range 0 to 1 in steps of 1 has two values, so valueNameCount and kCoopLabels must change
// together with it.
const psx::game::TitleIntSetting kTitleIntSettings[] = {{
    .key = "coop",
    .label = "Co-op (Start on pad 2)",
    .help = "",
    .variable = &cv_coop,
    .minimum = 0,
    .maximum = 1,
    .step = 1,
    .valueNames = kCoopLabels,
    .valueNameCount = 2,
}};

} // namespace

tallow::cvar::Var<bool>& widescreenCvar() {
    return cv_widescreen;
}

tallow::cvar::Var<long>& coopCvar() {
    return cv_coop;
}

tallow::cvar::Var<bool>& fastWaitCvar() {
    return cv_fastwait;
}

tallow::cvar::Var<bool>& skipCvar() {
    return cv_skip;
}

bool coopOn() {
    return psx::config::enh_int(cv_coop) != 0;
}

// The span views a static array, so it stays valid after the call.
std::span<const psx::game::TitleIntSetting> titleIntSettings() {
    return kTitleIntSettings;
}

} // namespace kr
