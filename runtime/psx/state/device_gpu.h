#pragma once
// The "gpu" state section: the GPU core's state stream with the device clock, and what the host keeps
// beside the core so that drawing and presentation resume where they stopped: the host packets spliced
// into the ordering-table walk, the GP0 record tap with its record in progress, the windows of the record
// rasterizer's canvases and the frame presenter's held records.
//
// The reader has the core judge its stream before it decodes the parts after it, and changes nothing
// until every part has decoded and been checked: a refused payload, or a stream the core refuses, leaves
// every part as it was.
//
// Main thread, between fields.
#include "psx/platform/blob_codec.h"

#include <string>

class Game;

namespace psx::state {

// False, with the presenter's sentence and nothing written, before the presenter has a committed record.
bool writeGpuSection(Game& game, psx::platform::BlobWriter& writer, std::string& error);
bool readGpuSection(Game& game, psx::platform::BlobReader& reader, std::string& error);

} // namespace psx::state
