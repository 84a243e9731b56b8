/*
 * Records the distinct guest pcs passed to observe, grouped by owning image, and rewrites a JSON
 * report as they accumulate. A bitmap in front of the catalog lets a repeated entry return before
 * any image lookup. The bitmap holds only for one catalog revision, while the collected sets last
 * as long as the recorder. New pcs are written out in batches, on a revision change, on flush and
 * at destruction.
 */
#include "cpu/function_reach.h"

#include "psx/platform/fs_util.h"
#include "tallow/format.h"
#include "tallow/log.h"
#include "tallow/text.h"

namespace psx::cpu {

FunctionReach::FunctionReach(const ImageCatalog& catalog, std::string path)
    : catalog_(catalog), path_(std::move(path)), revision_(catalog.revision()) {
    tallow::info("reach", "ARMED: recording every dispatched guest entry by image; report {}", path_);
    // Writing at once puts an empty, incomplete report in place, so an unwritable path shows up in
    // the log at the start.
    writeReport(false);
}

FunctionReach::~FunctionReach() {
    std::size_t pcs = 0;
    for (const auto& [key, set] : images_)
        pcs += set.size();
    tallow::info(
        "reach",
        "summary: {} distinct entry pc(s) across {} image(s); {} dispatch(es) to a pc outside every image",
        pcs, images_.size(), unowned_);
    writeReport(true);
}

void FunctionReach::observe(std::uint32_t pc) {
    // After a catalog change the same address may belong to another image, so the bitmap is
    // cleared and each word is resolved again. Pcs already collected stay in images_.
    if (catalog_.revision() != revision_) {
        revision_ = catalog_.revision();
        if (pending_ != 0) {
            pending_ = 0;
            writeReport(false);
        }
        seen_.fill(0);
    }
    const std::uint32_t a = pc & 0x1FFFFFFFu;
    // The mask drops the segment bits, so 0x80010008 and 0x00010008 are the same word. This bound
    // also keeps the index below inside seen_: 8192 words of 64 bits cover 0x200000 bytes.
    if (a >= 0x200000u) {
        ++unowned_;
        return;
    }
    // Each element covers 256 bytes, one bit per instruction word: 0x80010008 gives a = 0x10008,
    // element 0x100, bit 2.
    std::uint64_t& word = seen_[a / 256];
    const std::uint64_t bit = std::uint64_t{1} << ((a & 0xFF) / 4);
    if ((word & bit) != 0) return;
    word |= bit;

    const std::optional<ImageIdentity> identity = catalog_.resolve(pc);
    const std::optional<ImageDescription> description =
        identity ? catalog_.describe(*identity) : std::optional<ImageDescription>{};
    if (!description) {
        ++unowned_;
        return;
    }
    // Only a pc new to its image's set counts as pending, so words seen again after a bitmap clear
    // cause no writes. The 64th new pc triggers the report.
    if (images_[{description->name, description->digest}].insert(pc).second && ++pending_ >= 64) {
        pending_ = 0;
        writeReport(false);
    }
}

void FunctionReach::flush() {
    if (pending_ == 0) return;
    pending_ = 0;
    writeReport(false);
}

bool FunctionReach::writeReport(bool complete) {
    const std::string json = reportJson(complete);
    std::string error;
    // The whole report is written each time, so pcs missed by a failed write are still in the next
    // one.
    if (!Fs::writeFile(path_, json.data(), json.size(), error)) {
        tallow::error("reach", "could not write the report: {}", error);
        return false;
    }
    return true;
}

std::string FunctionReach::reportJson(bool complete) const {
    std::string out;
    tallow::format_to(out, "{{\"complete\": {}, \"unowned_dispatches\": {}, \"images\": [",
                      complete ? "true" : "false", unowned_);
    bool first = true;
    for (const auto& [key, pcs] : images_) {
        out += first ? "\n  " : ",\n  ";
        first = false;
        tallow::format_to(out, "{{\"name\": {}, \"content\": \"0x{:016X}\", \"pcs\": [",
                          tallow::text::json_quote(key.first), key.second);
        bool firstPc = true;
        for (const std::uint32_t pc : pcs) {
            if (!firstPc) out += ", ";
            firstPc = false;
            tallow::format_to(out, "\"0x{:08X}\"", pc);
        }
        out += "]}";
    }
    out += "\n]}\n";
    return out;
}

} // namespace psx::cpu
