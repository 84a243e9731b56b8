#pragma once
// For tests of the setup view only: the list of system fonts searched when no font path is given.
#include <string>
#include <vector>

namespace setup_ui::testing {

// Replaces the searched list until restore_font_candidates().
void set_font_candidates(std::vector<std::string> paths);
void restore_font_candidates();

} // namespace setup_ui::testing
