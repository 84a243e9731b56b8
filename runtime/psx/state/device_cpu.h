#pragma once
// The state sections of the guest CPU and its memory: "cpu" (registers, COP0 and the pending-work word),
// "ram", "scratchpad", "images" (the active code images with their residencies) and "gte" (the geometry
// coprocessor's register file). Writers append a payload; readers check theirs whole (decoded into
// locals; for ram and scratchpad, whose one check is the length, copied straight in after it) and only
// then change the machine, so a refused payload leaves the machine as it was.
//
// Main thread, between fields.
#include "psx/platform/blob_codec.h"

#include <cstdint>
#include <string>

class Core;
class Game;

namespace psx::state {

// The most images, and the most ranges of one image, an "images" payload may describe.
inline constexpr std::uint32_t kMaxImages = 4096;
inline constexpr std::uint32_t kMaxImageRanges = 4096;

void writeCpuSection(Core& core, psx::platform::BlobWriter& writer);
bool readCpuSection(Core& core, psx::platform::BlobReader& reader, std::string& error);

void writeRamSection(Core& core, psx::platform::BlobWriter& writer);
// Loads the first 2097152 bytes; the owner ledger and code invalidation after it are the caller's.
bool readRamSection(Core& core, psx::platform::BlobReader& reader, std::string& error);

void writeScratchpadSection(Core& core, psx::platform::BlobWriter& writer);
bool readScratchpadSection(Core& core, psx::platform::BlobReader& reader, std::string& error);

void writeImagesSection(Core& core, psx::platform::BlobWriter& writer);
bool readImagesSection(Core& core, psx::platform::BlobReader& reader, std::string& error);

void writeGteSection(Game& game, psx::platform::BlobWriter& writer);
// Rebuilds the cached position of each screen register whose value changes, clears the projection
// adjustment and points the core's register views back at the machine's block.
bool readGteSection(Game& game, psx::platform::BlobReader& reader, std::string& error);

} // namespace psx::state
