#pragma once
// The state sections of the machine's devices outside the CPU and the graphics side: "cdc" (the CD-ROM
// controller), "timing" (the emulated clock), "dma" (the DMA registers), "hle" (the BIOS emulation's
// events, interrupt chain, heap and pad flags), "sio" (the pad port and the port-1 button mask), "card"
// (the memory card) and "cd" (the native CD library). Readers decode into locals and check the whole
// payload before they change anything, so a refused payload leaves the machine as it was; the card reader
// also checks everything before it replaces the card file, which it replaces atomically.
//
// Main thread, between fields.
#include "psx/platform/blob_codec.h"

#include <string>

class Core;
class Game;

namespace psx::state {

void writeCdcSection(Game& game, psx::platform::BlobWriter& writer);
bool readCdcSection(Game& game, psx::platform::BlobReader& reader, std::string& error);

void writeTimingSection(Game& game, psx::platform::BlobWriter& writer);
bool readTimingSection(Game& game, psx::platform::BlobReader& reader, std::string& error);

void writeDmaSection(Core& core, psx::platform::BlobWriter& writer);
bool readDmaSection(Core& core, psx::platform::BlobReader& reader, std::string& error);

void writeHleSection(Game& game, psx::platform::BlobWriter& writer);
bool readHleSection(Game& game, psx::platform::BlobReader& reader, std::string& error);

void writeSioSection(Game& game, psx::platform::BlobWriter& writer);
bool readSioSection(Game& game, psx::platform::BlobReader& reader, std::string& error);

// Fails by setting `error` (empty afterwards on success): the card must be open, or openable, and readable.
void writeCardSection(Game& game, psx::platform::BlobWriter& writer, std::string& error);
// Checks the whole payload first; then replaces the card file atomically, keeping the card it replaces as
// "<card>.before-state", and restores the descriptors and the directory enumeration.
bool readCardSection(Game& game, psx::platform::BlobReader& reader, std::string& error);

void writeCdSection(Game& game, psx::platform::BlobWriter& writer);
bool readCdSection(Game& game, psx::platform::BlobReader& reader, std::string& error);

} // namespace psx::state
