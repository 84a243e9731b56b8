#pragma once
// Save states as files. saveToFile writes the running machine to a path atomically (a unique temporary in
// the same directory, flushed, then renamed over the old file), so a failed save never loses the state
// that was there. loadFromFile restores the machine from a path: it refuses, before reading, a file above
// kMaxStateFileBytes, and it captures the machine first and puts that capture back when the restore fails
// after it began changing the machine, so a refused file leaves the machine as it was.
// applyConfiguredState loads the file ZENTRIX_LOAD_STATE names; the title session calls it once per
// process at start-up, where a refusal ends the process and only the card is put back. consoleStatePath is
// the path rule of the debug console's state verb and, through consoleFile, of the other console verbs
// that take a path to write (shot, dumpram, padrec save and the rest).
//
// Successes are logged on channel "state"; failures are returned as one sentence for the caller to report,
// save one: a machine that cannot be put back after a refused load must not run on, and ends the process.
// Main thread, at a field boundary.
#include "psx/state/machine_state.h"

#include <cstdint>
#include <optional>
#include <string>

class Core;

namespace psx::state {

// Well over the largest image a machine writes: RAM, VRAM and sound RAM are under 4 MiB, and the frame
// records the GPU section carries are bounded by their entry and pool limits to a few hundred MiB.
inline constexpr std::uint64_t kMaxStateFileBytes = std::uint64_t{1} << 30;

bool saveToFile(Core& core, const std::string& path, std::string& error);
std::optional<StateOutcome> loadFromFile(Core& core, const std::string& path, std::string& error);
// True when the setting is empty (nothing to load) or its file was loaded; false with the error text
// "ZENTRIX_LOAD_STATE={path}: {reason}".
bool applyConfiguredState(Core& core, std::string& error);

// A console path: relative, starting with "scratch/" and naming a part beneath it, not ending in a slash
// (a last part "." passes), without a ".." part, and no component beneath scratch/ a link (each is
// examined without following one). For a save, an existing file must be a state file (it begins with
// "PSXSTATE"), so that the verb never overwrites anything else.
bool consoleStatePath(const std::string& path, bool forSave, std::string& error);

} // namespace psx::state
