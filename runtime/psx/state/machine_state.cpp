/*
 * Captures a whole machine into one state image and applies such an image back, driven by a table
 * that pairs a writer and a reader under each section name. A capture runs the table from top to
 * bottom, then appends the title's native state if the title has a port for it. A restore first
 * checks the container, the title section and the presence of each row's section, then applies the
 * title, the table from bottom to top, and the completion steps. The section readers judge their
 * own payloads, so a refusal can still come after application has begun; applicationBegan_ tells
 * the two cases apart.
 */
#include "psx/state/machine_state.h"

#include "cpu/write_invalidation.h"
#include "psx/game/game.h"
#include "psx/present/replay_frame.h"
#include "psx/render/render_state.h"
#include "psx/state/device_cpu.h"
#include "psx/state/device_gpu.h"
#include "psx/state/device_sections.h"
#include "psx/state/emu_device_state.h"
#include "psx/state/native_state_port.h"
#include "psx/state/state_file.h"

#include <array>

namespace psx::state {

namespace {

using psx::platform::BlobReader;
using psx::platform::BlobWriter;

constexpr std::uint8_t kTitleEnvelope = 1;
// One envelope byte plus the four bytes of the u32 version; it must follow any change to what
// capture writes ahead of the port's own payload.
constexpr std::size_t kTitleEnvelopeBytes = 5;
// Counts the notifyExecutableWrite calls in readRamAndForget, and is reported in the outcome;
// change the two together.
constexpr std::uint32_t kInvalidationRanges = 2;

struct SectionRow {
    std::string_view name;
    bool (*write)(Game&, BlobWriter&, std::string&);
    bool (*read)(Game&, BlobReader&, std::string&);
};

// The section functions in the one shape of a row: those over the Core get the Game's, and writers that
// cannot fail answer true.
template <void (*Write)(Core&, BlobWriter&)>
bool coreWriter(Game& game, BlobWriter& w, std::string&) {
    Write(game.core, w);
    return true;
}
// The reader is a template argument, so each instantiation is a plain function whose address fits
// a row and can sit in a constexpr table.
template <bool (*Read)(Core&, BlobReader&, std::string&)>
bool coreReader(Game& game, BlobReader& r, std::string& error) {
    return Read(game.core, r, error);
}
template <void (*Write)(Game&, BlobWriter&)>
bool gameWriter(Game& game, BlobWriter& w, std::string&) {
    Write(game, w);
    return true;
}
// The card's writer reports a failure through its error text alone.
bool cardWriter(Game& game, BlobWriter& w, std::string& error) {
    writeCardSection(game, w, error);
    return error.empty();
}

// New RAM and scratchpad bytes: no recorded owner of the old ones and no code translated from them
// stays valid.
bool readRamAndForget(Game& game, BlobReader& r, std::string& error) {
    // A refused RAM payload returns here, keeping the ledger and the translated code that still
    // belong to the old bytes.
    if (!readRamSection(game.core, r, error)) return false;
    game.core.ownerLedger.clear();
    psx::cpu::notifyExecutableWrite(game.core, {0x00000000, 0x00200000},
                                    psx::cpu::ExecutableWriteSource::savestate);
    // The scratchpad is covered from the RAM reader because its row lies below "ram" and a restore
    // runs upwards, so its new bytes are already in place. Moving that row above "ram" would
    // announce the write before it happens.
    psx::cpu::notifyExecutableWrite(game.core, {0x1F800000, 0x1F800400},
                                    psx::cpu::ExecutableWriteSource::savestate);
    return true;
}

// Write order; a restore applies them from the last row to the first. The rows follow
// section::kRequired, which the container accepts.
constexpr auto kSections = std::to_array<SectionRow>({
    {"cpu", coreWriter<writeCpuSection>, coreReader<readCpuSection>},
    {"ram", coreWriter<writeRamSection>, readRamAndForget},
    {"images", coreWriter<writeImagesSection>, coreReader<readImagesSection>},
    {"scratchpad", coreWriter<writeScratchpadSection>, coreReader<readScratchpadSection>},
    {"gte", gameWriter<writeGteSection>, readGteSection},
    {"gpu", writeGpuSection, readGpuSection},
    {"emu.spu", writeSpu, readSpu},
    {"emu.mdec", writeMdec, readMdec},
    {"cdc", gameWriter<writeCdcSection>, readCdcSection},
    {"timing", gameWriter<writeTimingSection>, readTimingSection},
    {"dma", coreWriter<writeDmaSection>, coreReader<readDmaSection>},
    {"hle", gameWriter<writeHleSection>, readHleSection},
    {"sio", gameWriter<writeSioSection>, readSioSection},
    {"card", cardWriter, readCardSection},
    {"cd", gameWriter<writeCdSection>, readCdSection},
});

// Walks both lists once, each row searching only past the previous match. With required names cpu,
// ram, images and rows cpu, images, ram, "images" moves the index to 3 and "ram" then finds
// nothing, so the result is false. A repeated row fails the same way.
constexpr bool inRequiredOrder() {
    std::size_t at = 0;
    for (const SectionRow& row : kSections) {
        while (at < section::kRequired.size() && section::kRequired[at] != row.name)
            ++at;
        if (at == section::kRequired.size()) return false;
        ++at;
    }
    return true;
}
static_assert(inRequiredOrder(), "machine sections are written in the container's order");
// The order check alone would let a required section go without a row; equal sizes on top of it
// force the two lists to match name for name.
static_assert(kSections.size() == section::kRequired.size(),
              "every section the container requires has a row");

} // namespace

NativeStatePort* MachineState::titlePort(Game& game) {
    return game.runtime.nativeState(game.core);
}

std::vector<std::string_view> MachineState::machineSections() {
    std::vector<std::string_view> names;
    for (const SectionRow& row : kSections)
        names.push_back(row.name);
    return names;
}

// Returns the complete image or nothing. Saving the SPU and MDEC rows also binds this machine's
// blocks as the process-wide current ones, so a capture is not free of side effects.
std::optional<std::vector<std::uint8_t>> MachineState::capture(std::string& error, Purpose purpose) {
    error.clear();
    StateImage image;
    for (const SectionRow& row : kSections) {
        BlobWriter w;
        if (!row.write(game_, w, error)) return std::nullopt;
        const std::vector<std::uint8_t> payload = w.take();
        if (!image.add(row.name, payload)) {
            error = "section '" + std::string(row.name) + "' could not be appended";
            return std::nullopt;
        }
    }
    if (NativeStatePort* port = titlePort(game_)) {
        BlobWriter w;
        w.u8(kTitleEnvelope);
        w.u32(port->version());
        std::string portError;
        // Neither the envelope byte nor the version records the purpose, so an image captured for
        // putBack must also be restored with putBack to reach the matching port call.
        if (!(purpose == Purpose::putBack ? port->saveForPutBack(w, portError) : port->save(w, portError))) {
            error = "the title's native state refused to save: " + portError;
            return std::nullopt;
        }
        const std::vector<std::uint8_t> payload = w.take();
        if (!image.add(section::kTitle, payload)) {
            error = "the title section could not be appended";
            return std::nullopt;
        }
    }
    return image.bytes();
}

std::optional<StateOutcome> MachineState::restore(std::span<const std::uint8_t> bytes, std::string& error,
                                                  Purpose purpose) {
    error.clear();
    // Stays false through every check, so after a failure the caller can tell an untouched machine
    // from one that may be partly changed.
    applicationBegan_ = false;
    StateFile::OpenError openError;
    std::optional<StateFile> file =
        StateFile::open(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), openError);
    if (!file) {
        error = openError;
        return std::nullopt;
    }
    StateOutcome outcome;
    outcome.sections = file->names();
    outcome.bytes = file->byteCount();

    // Checks: nothing changes until every one of them has passed.
    NativeStatePort* port = titlePort(game_);
    const std::optional<std::span<const std::uint8_t>> title = file->titlePayload();
    // Once this test and the next have passed, port and title are either both present or both
    // absent, which is why port is used without a null test wherever there is a title reader.
    if (port != nullptr && !title) {
        error = "this title owns native state (section '" + std::string(port->sectionName()) + "' version " +
                std::to_string(port->version()) +
                ") and this file carries no title section; loading it would desync on the first field";
        return std::nullopt;
    }
    if (port == nullptr && title) {
        error = "this file carries a title state section and this title declares none "
                "(GameRuntime::nativeState(Core "
                "&) returns null); loading it would resume a guest whose native owners are at their power-on "
                "values";
        return std::nullopt;
    }
    // The application loop dereferences each section without asking again, so this check has to
    // cover the same rows.
    for (const SectionRow& row : kSections) {
        if (!file->section(row.name)) {
            error = "the file carries " + std::to_string(outcome.sections.size()) +
                    " sections and none of them is '" + std::string(row.name) + "', which this machine needs";
            return std::nullopt;
        }
    }
    std::optional<BlobReader> titleReader;
    if (title) {
        titleReader.emplace(*title);
        const std::uint8_t envelope = titleReader->u8();
        if (envelope != kTitleEnvelope) {
            error = "the title section envelope is " + std::to_string(envelope) + ", this build writes 1";
            return std::nullopt;
        }
        // A payload cut inside the version gets past the envelope test: three bytes starting with
        // 1 leave two for a u32, and ok() reports it before the value is compared.
        const std::uint32_t version = titleReader->u32();
        if (!titleReader->ok()) {
            error = "the title section is " + std::to_string(title->size()) +
                    " bytes, too short for its envelope (" + std::to_string(kTitleEnvelopeBytes) + " bytes)";
            return std::nullopt;
        }
        // Versions must be equal; nothing here converts an older one. The reader now stands just
        // past the envelope, where the port's own payload begins.
        if (version != port->version()) {
            error = "the file's title state is section '" + std::string(port->sectionName()) + "' version " +
                    std::to_string(version) + "; this title writes version " +
                    std::to_string(port->version());
            return std::nullopt;
        }
    }

    // Application: the title first, then the machine from the last row to the first. A refusal from here
    // on is not rolled back.
    applicationBegan_ = true;
    if (titleReader) {
        std::string portError;
        if (!(purpose == Purpose::putBack ? port->putBack(*titleReader, portError)
                                          : port->load(*titleReader, portError))) {
            error = "the title's native state refused to load: " + portError;
            return std::nullopt;
        }
    }
    // From "cd" up to "cpu". If "gpu" refuses, the title and the rows from "cd" to "emu.spu" are
    // already applied, while "gte" up to "cpu" still hold the old state.
    for (auto row = kSections.rbegin(); row != kSections.rend(); ++row) {
        BlobReader r(*file->section(row->name));
        if (!row->read(game_, r, error)) return std::nullopt;
    }

    // Completion.
    outcome.field = game_.timing.displayField().field;
    // The port is told only after every section is in, so it sees the whole restored machine; a
    // refused restore never gets here.
    if (port != nullptr) {
        if (purpose == Purpose::putBack)
            port->putBackDone(game_.core);
        else
            port->restored(game_.core);
    }
    // Both presentation objects are optional and are handled last, once the GPU section and the
    // title's state are in place.
    if (psx::present::ReplayFrame* replay = game_.runtime.replayFrame(game_.core)) replay->forget();
    if (game_.renderState) game_.renderState->latchRestoredDisplay();
    outcome.invalidationRanges = kInvalidationRanges;
    return outcome;
}

} // namespace psx::state
