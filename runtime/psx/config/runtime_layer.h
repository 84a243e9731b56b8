#pragma once
// Settings changed for this run only (the console's cvar verb), with the reason of a refusal: a phrase
// that follows the setting's name ("is not a setting of this program").
#include <string>
#include <string_view>

namespace psx::config {

bool set_runtime(std::string_view name, std::string_view value, std::string* reason);
bool clear_runtime(std::string_view name, std::string* reason);

} // namespace psx::config
