#pragma once
// The port through which a title contributes a section of its own to a state file. Capturing a state asks
// the title runtime for its port and stores what `save` writes as the file's title section, after an
// envelope of a layout byte and the port's version; a `save` that answers false fails the whole capture
// with its error text. The section's name is not stored: `sectionName` serves the messages alone. Restoring
// requires the envelope's version to equal the port's, calls `load` before the machine's own sections are
// applied (failing the restore when it answers false) and `restored` once every machine section is in
// place. A load that may be refused part-way first takes a put-back capture (`saveForPutBack`), which it
// gives back through `putBack` and `putBackDone` when it is refused: a title whose `load` only stages what
// `restored` makes live can put back less than a whole state, and so allow a load where it refuses a save.
// Main thread only.
#include "psx/platform/blob_codec.h"

#include <cstdint>
#include <string>
#include <string_view>

class Core;

namespace psx::state {

class NativeStatePort {
public:
    virtual ~NativeStatePort() = default;
    virtual std::string_view sectionName() const = 0;
    virtual std::uint32_t version() const = 0;
    // False refuses the capture; `error` then says why and nothing of the section is used.
    virtual bool save(psx::platform::BlobWriter& writer, std::string& error) const = 0;
    // False refuses the restore; `error` then says why. Live state changes only after the whole section
    // decoded.
    virtual bool load(psx::platform::BlobReader& reader, std::string& error) = 0;
    // After every machine section has been applied.
    virtual void restored(Core& core) = 0;

    // What a refused load needs to put the title back as it was; by default the whole section.
    virtual bool saveForPutBack(psx::platform::BlobWriter& writer, std::string& error) const {
        return save(writer, error);
    }
    // Reads what saveForPutBack wrote, in place of `load`, when a refused load is put back.
    virtual bool putBack(psx::platform::BlobReader& reader, std::string& error) { return load(reader, error); }
    // In place of `restored`, once the machine sections of the put-back are in place.
    virtual void putBackDone(Core& core) { restored(core); }
};

} // namespace psx::state
