#pragma once
// The game's GPU time-out alarm (guest 0x800ecb38), natively: it asks the game's VSync for the field
// count (mode -1, in line, with the same reads of the GPU status and counter registers) and sets the
// alarm 240 fields later. Game thread only, inside guest execution.
#include <cstdint>

class Core;

namespace kr::gpu_timeout {

inline constexpr std::uint32_t kRoutine = 0x800ecb38;
// The field count at which the alarm expires, and the word cleared whenever it is set.
inline constexpr std::uint32_t kDeadline = 0x8011e2a0;
inline constexpr std::uint32_t kCleared = 0x8011e2a4;
inline constexpr std::uint32_t kFields = 240;

// v0 = the deadline, v1 = the game's last counter value; a null Core aborts.
void setAlarm(Core* core);
// Installs setAlarm over kRoutine as "gpu_timeout::setAlarm".
void registerOverride(Core& core);

} // namespace kr::gpu_timeout
