#pragma once
// The XA audio stream: XA-ADPCM sectors the CD-ROM controller reads pass here on their way to the SPU's CD
// audio input. Declared here is what the controller calls; the stream itself is not built yet, so these
// operations have no definition in the product and no Game wires a stream to its controller.
#include "psx/core/neighbour_op.h"

#include <cstdint>

namespace psx::audio {

class XaStream {
public:
    // Takes one raw 2352-byte XA audio sector read at `lba`.
    ZENTRIX_NEIGHBOUR_OP void pushAudioSector(const std::uint8_t* raw, std::uint32_t lba);
    // The controller's mode lost XA-ADPCM.
    ZENTRIX_NEIGHBOUR_OP void stopForMode(std::uint8_t mode);
};

} // namespace psx::audio
