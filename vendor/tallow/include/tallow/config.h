#pragma once
// Environment settings read once per name and then served from memory until the caches are emptied;
// active() alone reads the environment afresh at each call.
#include <string>
#include <string_view>
#include <vector>

namespace tallow::config {

void set_prefix(std::string_view prefix);
std::string_view prefix();

void set_channel_env(std::string_view name);
std::string channel_env();
const std::string& channel_list();

void set_log_file_env(std::string_view name);
std::string log_file_env();
const std::string& log_file_path();

// The value of prefix + name, or the empty string when unset. The reference stays valid until the
// caches are emptied.
const std::string& text(std::string_view name);
bool present(std::string_view name);
bool flag(std::string_view name);
long number(std::string_view name, long fallback);

// Every environment entry ("NAME=value") that begins with the prefix, in ascending byte order.
std::vector<std::string> active();

void reset_cache();

} // namespace tallow::config
