/*
 * Collects ownership findings into rows that each belong to a screen, and turns the rows into
 * text, JSON lines and developer command lines. observeScreen sets the index of the current
 * screen; record resolves a finding's writer id through the core's ownerLedger, then adds the
 * finding to a matching row of that screen or opens a new one. flush builds the file from every
 * row held, so a later write to the same path repeats the earlier rows with their newer counts.
 * Rows refer to screens by index, which holds because neither vector loses or reorders an entry.
 */
#include "psx/present/owner_journal.h"

#include "psx/config/config.h"
#include "psx/core/core.h"
#include "psx/game/game.h"
#include "psx/game/title_debug_menu.h"
#include "psx/gpu/gpu_ports.h"
#include "psx/host/title_catalog.h"
#include "psx/platform/fs_util.h"
#include "tallow/log.h"
#include "tallow/text.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <numeric>
#include <string>
#include <system_error>

namespace psx::present {

namespace {

constexpr const char* kOwnerJournalChannel = "owners";

// Pads to eight digits: 0x1F80 becomes "0x00001F80", and an address of 0 reads "0x00000000".
std::string hex8(std::uint32_t value) { return fmt::format("0x{:08X}", value); }

const psx::game::TitleDebugMenu* menuOf(Core& core) {
    return core.game != nullptr ? core.game->runtime.debugMenu() : nullptr;
}

// Null when the core has no game: path then falls back to a fixed slug, rowJson writes empty names
// and decompCommand gives none.
const psx::host::TitleIdentity* titleOf(Core& core) {
    return core.game != nullptr ? core.game->title : nullptr;
}

std::uint32_t currentField(Core& core) { return static_cast<std::uint32_t>(psx::gpu::displayFieldOf(core)); }

std::uint64_t presentFence(Core& core) { return core.game != nullptr ? core.game->framePresenter.commitCount : 0; }

// The row's owner: the writer's function, or its block when it has none.
std::uint32_t ownerCode(std::uint32_t function, std::uint32_t blockPc) { return function != 0 ? function : blockPc; }

// Only these characters reach the developer command line; anything else leaves it out.
bool plainArgument(std::string_view text) {
    // The single quote is not in the set, so decompCommand can wrap a word that passes in quotes
    // without escaping. An empty word fails too.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '/' || c == '-';
    });
}

} // namespace

OwnerJournal::OwnerJournal() {
    // Both vectors are capped at these sizes, so no later push_back reallocates them.
    rows_.reserve(kMaxRows);
    screens_.reserve(kMaxScreens);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    // strftime returns 0 when the text does not fit, and the buffer is then unspecified, hence the
    // empty stamp. The stamp is taken once, so all flushes under one title and directory go to one
    // file.
    stamp_ = std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local) > 0 ? text : "";
}

std::uint64_t OwnerJournal::menuScreenKey(Core& core) {
    const psx::game::TitleDebugMenu* menu = menuOf(core);
    return menu != nullptr && menu->screenKey ? menu->screenKey(core) : 0;
}

void OwnerJournal::observeScreen(Core& core, std::uint64_t key) {
    // The key observed last, not the current screen's: past kMaxScreens an unlisted key shares screen 0,
    // whose key then never matches, and every present would rewrite the file.
    if (hasScreen_ && observedKey_ == key) return;
    // Must run before current_ and the key change. The first observation has nothing to write, as
    // record observes a screen before it adds a row.
    if (hasScreen_ && !rows_.empty()) flush(core);
    hasScreen_ = true;
    observedKey_ = key;
    // A screen seen before gets its old index back, so its findings go on counting in the rows it
    // already has.
    for (std::size_t i = 0; i < screens_.size(); ++i) {
        if (screens_[i].key == key) {
            current_ = i;
            return;
        }
    }
    if (screens_.size() >= kMaxScreens) {
        current_ = 0;
        return;
    }
    // The title is asked for a name only when the screen is first listed; later visits reuse the
    // stored one.
    const psx::game::TitleDebugMenu* menu = menuOf(core);
    std::string name = menu != nullptr && menu->screenName ? menu->screenName(core, key) : std::string();
    screens_.push_back({key, std::move(name)});
    current_ = screens_.size() - 1;
    const Screen& screen = screens_.back();
    tallow::info(kOwnerJournalChannel, "screen {} (key 0x{:X}): {}", current_, key,
                 screen.name.empty() ? std::string_view("(no route)") : std::string_view(screen.name));
}

void OwnerJournal::record(Core& core, const OwnerFinding& finding, bool lost) {
    // Guarantees that screens_ has an entry and current_ is a valid index before a row stores it
    // and the log line below reads the name.
    if (!hasScreen_) observeScreen(core, menuScreenKey(core));

    GuestWriter writer;
    if (const GuestWriter* known = core.ownerLedger.writer(finding.writer)) {
        writer = *known;
    } else {
        // An id the ledger does not know (0 or beyond its table) leaves no writer record. The
        // finding's entry then stands in as the function, so such findings are still told apart,
        // and the kind stays guest.
        writer.function = finding.entry;
        if (finding.entry != 0)
            if (const std::optional<psx::cpu::ImageIdentity> image = core.imageCatalog().resolve(finding.entry))
                writer.image = *image;
    }
    const std::uint32_t owner = ownerCode(writer.function, writer.blockPc);
    // Blocks of one function share a row: with function 0x80012300, blocks 0x80012340 and
    // 0x80012380 match the same one. The block counts only when the function is 0. Writer id,
    // image and revision are not compared; the row keeps those it was opened with.
    auto row = std::find_if(rows_.begin(), rows_.end(), [&](const OwnerRow& r) {
        return r.screen == current_ && r.reason == finding.reason && r.cause == finding.cause &&
               r.entry == finding.entry && r.table == finding.table && r.kind == writer.kind &&
               r.dispatched == writer.dispatched && ownerCode(r.function, r.blockPc) == owner;
    });
    if (row == rows_.end()) {
        // When full, rows that already exist go on counting. Only a finding that would need a new
        // row is dropped, and the warning is logged once.
        if (rows_.size() >= kMaxRows) {
            if (!rowsFull_) tallow::warn(kOwnerJournalChannel, "{} rows held; later findings are dropped", kMaxRows);
            rowsFull_ = true;
            return;
        }
        // The interval and primitive totals are left at 0 here, because the code after this block
        // counts the first finding as it does any later one.
        OwnerRow fresh;
        fresh.reason = finding.reason;
        fresh.cause = finding.cause;
        fresh.writer = finding.writer;
        fresh.entry = finding.entry;
        fresh.table = finding.table;
        fresh.bucketMin = finding.bucketMin;
        fresh.bucketMax = finding.bucketMax;
        fresh.count = finding.count;
        fresh.sample = finding.sample;
        fresh.command = finding.command;
        fresh.kind = writer.kind;
        fresh.blockPc = writer.blockPc;
        fresh.function = writer.function;
        fresh.dispatched = writer.dispatched;
        fresh.image = writer.image;
        fresh.revision = writer.revision;
        fresh.screen = current_;
        fresh.fieldFirst = currentField(core);
        fresh.presentFirst = presentFence(core);
        rows_.push_back(fresh);
        // The iterator still holds the old end position, so it has to be pointed at the new row
        // before it is used below.
        row = rows_.end() - 1;
        tallow::info(kOwnerJournalChannel, "new row: {}{}{} {} fn={} block={} dispatched={} entry={} ot={}:{}-{} packet={} "
                               "cmd=0x{:02X} screen={}",
                     ownerReasonName(finding.reason), finding.cause != HeldCause::none ? "/" : "",
                     heldCauseName(finding.cause), writerKindName(writer.kind), hex8(writer.function),
                     hex8(writer.blockPc), hex8(writer.dispatched), hex8(finding.entry),
                     finding.table == 0xFFFF ? -1 : int{finding.table}, finding.bucketMin, finding.bucketMax,
                     hex8(finding.sample), finding.command, screens_[current_].name);
    }
    // New and matched rows both pass here. Findings of 12, 30 and 7 primitives give intervals 3,
    // primitivesTotal 49 and primitivesMax 30. The bucket range can only widen, and the first
    // field and present stay while the last ones move.
    OwnerRow& r = *row;
    ++r.intervals;
    if (lost) ++r.intervalsLost;
    r.primitivesTotal += finding.count;
    r.primitivesMax = std::max(r.primitivesMax, finding.count);
    r.bucketMin = std::min(r.bucketMin, finding.bucketMin);
    r.bucketMax = std::max(r.bucketMax, finding.bucketMax);
    r.fieldLast = currentField(core);
    r.presentLast = presentFence(core);
}

std::string OwnerJournal::describe(std::uint64_t n) const {
    // Sorts indices rather than the rows, which stay in the order they were found. The sort is
    // stable, so rows with equal losses keep that order.
    std::vector<std::size_t> order(rows_.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return rows_[a].intervalsLost > rows_[b].intervalsLost; });
    std::string out = fmt::format("{} row(s), most intervals lost first\n", rows_.size());
    // The minimum is taken in 64 bits before the cast, so a huge n simply shows every row.
    const std::size_t shown = static_cast<std::size_t>(std::min<std::uint64_t>(n, rows_.size()));
    for (std::size_t i = 0; i < shown; ++i) {
        const OwnerRow& r = rows_[order[i]];
        const std::string_view screen = r.screen < screens_.size() ? std::string_view(screens_[r.screen].name) : "";
        out += fmt::format("{:>6} lost {:>6} seen {}{}{} {} fn={} block={} dispatched={} entry={} ot={}:{}-{} "
                           "prims/interval<={} screen='{}'\n",
                           r.intervalsLost, r.intervals, ownerReasonName(r.reason),
                           r.cause != HeldCause::none ? "/" : "", heldCauseName(r.cause), writerKindName(r.kind),
                           hex8(r.function), hex8(r.blockPc), hex8(r.dispatched), hex8(r.entry),
                           r.table == 0xFFFF ? -1 : int{r.table}, r.bucketMin, r.bucketMax, r.primitivesMax, screen);
    }
    return out;
}

std::string OwnerJournal::path(Core& core) const {
    const std::string dir = psx::config::owners_dir();
    if (dir.empty()) return {};
    const psx::host::TitleIdentity* title = titleOf(core);
    const std::string_view slug = title != nullptr ? title->userDataSlug : std::string_view("selector");
    return fmt::format("{}/{}-{}.jsonl", dir, slug, stamp_);
}

// Leaves the rows in place, so counting goes on after a write. A failed write is only logged, and
// the next flush tries again with everything.
void OwnerJournal::flush(Core& core) const {
    const std::string file = path(core);
    if (file.empty() || rows_.empty()) return;
    if (writeJsonl(core, file))
        tallow::info(kOwnerJournalChannel, "{} row(s) across {} screen(s) written to {}", rows_.size(), screens_.size(), file);
    else
        tallow::warn(kOwnerJournalChannel, "could not write {}", file);
}

// The whole text is built in memory before the file is written, one object and one newline per
// row.
bool OwnerJournal::writeJsonl(Core& core, const std::string& file) const {
    std::string text;
    for (const OwnerRow& row : rows_) {
        text += rowJson(core, row);
        text += '\n';
    }
    std::string error;
    return Fs::writeFile(file, text.data(), text.size(), error);
}

std::string OwnerJournal::rowJson(Core& core, const OwnerRow& row) const {
    const psx::host::TitleIdentity* title = titleOf(core);
    const std::optional<psx::cpu::ImageDescription> image = core.imageCatalog().describe(row.image);
    const bool screenKnown = row.screen < screens_.size();
    const std::optional<std::string> decomp = decompCommand(core, row);
    const auto text = [](std::string_view value) { return tallow::text::json_quote(value); };
    std::string out = "{";
    // Expects a value that is already JSON: strings go through text() first, numbers and arrays
    // are passed as they are. Keys are not escaped, so they must stay plain literals. A size above
    // 1 means a pair already follows the brace and a comma is due.
    const auto pair = [&](std::string_view key, const std::string& value) {
        if (out.size() > 1) out += ',';
        out += '"';
        out += key;
        out += "\":";
        out += value;
    };
    pair("title", text(title != nullptr ? title->name : ""));
    pair("serial", text(title != nullptr ? title->serial : ""));
    pair("reason", text(ownerReasonName(row.reason)));
    pair("cause", text(heldCauseName(row.cause)));
    pair("writer_kind", text(writerKindName(row.kind)));
    pair("function", text(hex8(row.function)));
    pair("block_pc", text(hex8(row.blockPc)));
    pair("dispatched", text(hex8(row.dispatched)));
    pair("image", text(image ? image->name : ""));
    pair("image_generation", fmt::format("{}", row.image.generation));
    pair("entry", text(hex8(row.entry)));
    pair("ot_table", fmt::format("{}", row.table == 0xFFFF ? -1 : int{row.table}));
    pair("ot_buckets", fmt::format("[{},{}]", row.bucketMin, row.bucketMax));
    pair("sample_packet", text(hex8(row.sample)));
    pair("gp0_command", text(fmt::format("0x{:02X}", row.command)));
    pair("intervals", fmt::format("{}", row.intervals));
    pair("intervals_lost", fmt::format("{}", row.intervalsLost));
    pair("primitives_total", fmt::format("{}", row.primitivesTotal));
    pair("primitives_max_per_interval", fmt::format("{}", row.primitivesMax));
    pair("fields", fmt::format("[{},{}]", row.fieldFirst, row.fieldLast));
    pair("presents", fmt::format("[{},{}]", row.presentFirst, row.presentLast));
    pair("screen", fmt::format("{}", row.screen));
    // Written as a hex string because a 64-bit key above 2^53 would lose digits in JSON readers
    // that hold numbers as doubles.
    pair("screen_key", text(fmt::format("0x{:X}", screenKnown ? screens_[row.screen].key : 0)));
    pair("warp", text(screenKnown ? std::string_view(screens_[row.screen].name) : std::string_view()));
    // Without a command the value is a bare JSON null, not the quoted word.
    pair("decomp", decomp ? text(*decomp) : std::string("null"));
    out += '}';
    return out;
}

std::optional<std::string> OwnerJournal::decompCommand(Core& core, const OwnerRow& row) const {
    const psx::host::TitleIdentity* title = titleOf(core);
    const psx::game::TitleDebugMenu* menu = menuOf(core);
    // Besides a title and a menu, the command needs an address to aim at: the function, or the
    // block in its place.
    if (title == nullptr || menu == nullptr || (row.blockPc == 0 && row.function == 0)) return std::nullopt;
    const std::optional<psx::cpu::ImageDescription> image = core.imageCatalog().describe(row.image);
    if (!image) return std::nullopt;
    // The image counts as the boot image when its first residency begins at the physical form of
    // the title's text address. One without residencies does not.
    const bool isBoot = !image->residencies.empty() &&
                        image->residencies.front().begin == physicalAddress(title->textAddress);
    const std::optional<std::pair<std::string, std::string>> named = menu->decompImage(core, image->name, isBoot);
    if (!named) return std::nullopt;

    std::string file = named->second;
    std::error_code ec;
    const std::filesystem::path relative = std::filesystem::relative(file, std::filesystem::current_path(ec), ec);
    // Shortens the path only when the file lies below the current directory. From /work,
    // /work/disc/a.bin becomes disc/a.bin, while /other/a.bin would come out as ../other/a.bin and
    // is kept as it was given. An error or an empty result also keeps the given path.
    if (!ec && !relative.empty() && *relative.begin() != "..") file = relative.string();
    const std::uint32_t function = ownerCode(row.function, row.blockPc);

    std::vector<std::string> words = {"decomp", "--image", named->first, "--file", file, "--function", hex8(function)};
    // Without a function, the block is already the --function argument and is not repeated.
    if (row.blockPc != function) {
        words.push_back("--block");
        words.push_back(hex8(row.blockPc));
    }
    words.push_back("--out");
    words.push_back("scratch/decomp/" + named->first);
    // Every argument is quoted, and an argument that is not a plain path could not be quoted safely for
    // every shell a developer pastes into: the command is then left out.
    std::string command;
    for (const std::string& word : words) {
        if (!plainArgument(word)) return std::nullopt;
        if (!command.empty()) command += ' ';
        command += '\'' + word + '\'';
    }
    return command;
}

} // namespace psx::present
