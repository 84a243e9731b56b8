/*
 * Turns the text and numbers of diagnostic settings into the typed values that captures, watches
 * and forced input need. Plain settings are handed back as stored, while frame lists, masks,
 * offsets, pairs and pokes go through the number_text parsers first. Malformed text does not stop
 * the program here: frame lists, masks and the SPU offset log an error and then count as unset,
 * whereas store_watch and guest_poke log nothing and return a result from which the caller can
 * tell.
 */
#include "psx/config/diagnostic_config.h"

#include "psx/config/config.h"
#include "psx/config/number_text.h"
#include "tallow/log.h"

#include <string_view>

namespace psx::config {

using tallow::cvar::Var;

namespace {

Var<std::string> cv_store_watch("ZENTRIX_CW", "", kRunOnly);
Var<long> cv_store_watch_limit("ZENTRIX_CW_MAX", 64, kRunOnly);
Var<bool> cv_store_watch_registers("ZENTRIX_CW_GPR", false, kRunOnly);
Var<bool> cv_store_watch_backtrace("ZENTRIX_CW_BT", false, kRunOnly);
Var<std::string> cv_snapshot_at("ZENTRIX_SNAP_AT", "", kRunOnly);
Var<long> cv_snapshot_every("ZENTRIX_SNAP_EVERY", 0, kRunOnly);
Var<long> cv_snapshot_max("ZENTRIX_SNAP_MAX", 8, kRunOnly);
Var<long> cv_present_dump_first_fence("ZENTRIX_FPS60_DUMP_FROM", 0, kRunOnly);
Var<std::string> cv_present_shot_frames("ZENTRIX_PRESENT_SHOT_AT", "", kRunOnly);
Var<std::string> cv_gpu_dump_dir("ZENTRIX_GPU_DUMP", "", kRunOnly);
Var<std::string> cv_gpu_shot_frames("ZENTRIX_SHOT_AT", "", kRunOnly);
// Handed out unclamped, so the default of -1 stays distinct from a request for frame 0.
Var<long> cv_gpu_scene_dump_frame("ZENTRIX_SCENEDUMP", -1, kRunOnly);
Var<bool> cv_gpu_validation("ZENTRIX_GPU_DEBUG", false, kRunOnly);
Var<std::string> cv_present_sink("ZENTRIX_PRESENT_SINK", "", kRunOnly);
Var<std::string> cv_movie_fps("ZENTRIX_FMV_FPS", "", kRunOnly);
Var<long> cv_movie_max_frames("ZENTRIX_FMV_MAXFRAMES", 0, kRunOnly);
Var<bool> cv_movie_dc_only("ZENTRIX_FMV_DCONLY", false, kRunOnly);
Var<bool> cv_movie_dump_codes("ZENTRIX_FMV_DUMPCODES", false, kRunOnly);
Var<std::string> cv_wav_capture_path("ZENTRIX_WAV", "", kRunOnly);
Var<std::string> cv_spu_write_backtrace("ZENTRIX_SPUBT", "", kRunOnly);
Var<std::string> cv_guest_poke("ZENTRIX_GUEST_POKE", "", kRunOnly);
Var<std::string> cv_forced_buttons("ZENTRIX_FORCE_BUTTONS", "", kRunOnly);
Var<std::string> cv_forced_hold("ZENTRIX_FORCE_HOLD", "", kRunOnly);
Var<long> cv_forced_hold_at("ZENTRIX_FORCE_HOLD_AT", 0, kRunOnly);
Var<long> cv_forced_stop_at("ZENTRIX_FORCE_STOP_AT", -1, kRunOnly);
Var<std::string> cv_pad_shot_frames("ZENTRIX_PAD_SHOT_AT", "", kRunOnly);
Var<std::string> cv_pad_dump_frames("ZENTRIX_PAD_DUMP_AT", "", kRunOnly);
Var<bool> cv_no_host_pads("ZENTRIX_PAD_NOPAD", false, kRunOnly);
Var<bool> cv_memory_census("ZENTRIX_MEMCENSUS", false, kRunOnly);
Var<std::string> cv_memory_census_path("ZENTRIX_MEMCENSUS_OUT", "", kRunOnly);

// Must stay below the variables: objects in one source file are initialised in the order they are
// defined, so a list placed higher would pass on variables not yet constructed. A new variable has
// to be added here as well.
const Registration kDiagnosticConfigRegistration{
    cv_store_watch,
    cv_store_watch_limit,
    cv_store_watch_registers,
    cv_store_watch_backtrace,
    cv_snapshot_at,
    cv_snapshot_every,
    cv_snapshot_max,
    cv_present_dump_first_fence,
    cv_present_shot_frames,
    cv_gpu_dump_dir,
    cv_gpu_shot_frames,
    cv_gpu_scene_dump_frame,
    cv_gpu_validation,
    cv_present_sink,
    cv_movie_fps,
    cv_movie_max_frames,
    cv_movie_dc_only,
    cv_movie_dump_codes,
    cv_wav_capture_path,
    cv_spu_write_backtrace,
    cv_guest_poke,
    cv_forced_buttons,
    cv_forced_hold,
    cv_forced_hold_at,
    cv_forced_stop_at,
    cv_pad_shot_frames,
    cv_pad_dump_frames,
    cv_no_host_pads,
    cv_memory_census,
    cv_memory_census_path,
};

// A new variable that names an output file or directory must be listed here too, or the console's
// refusal will not cover it.
const WritePaths kDiagnosticConfigWritePaths{cv_gpu_dump_dir, cv_wav_capture_path, cv_memory_census_path};

// One bad item discards the whole list, so a half-understood schedule never runs. Base 0 lets each
// item choose its notation: "10, 0x20" gives 10 and 32, and "010" gives 8. Empty text has no items
// and so yields an empty list without an error. Malformed text is reported at each call, not just
// the first.
std::vector<std::uint32_t> frameList(const Var<std::string>& variable) {
    const std::string& text = variable.get();
    if (auto frames = parseUnsignedList(text, 0)) return *frames;
    tallow::error("cfg", "{}='{}' is not a list of frame numbers; nothing is scheduled", variable.name(),
                  text);
    return {};
}

// Reads hex with or without a prefix, so "4000" and "0x4000" are the same mask. Unset text gives
// no mask silently; "10000" needs 17 bits and is refused with an error. A text of "0" is a mask
// that is present with no bits set, which differs from no mask.
std::optional<std::uint16_t> buttonMask(const Var<std::string>& variable) {
    const std::string& text = variable.get();
    if (text.empty()) return std::nullopt;
    auto value = parseUnsigned(text, 16);
    if (value && *value <= 0xFFFF) return static_cast<std::uint16_t>(*value);
    tallow::error("cfg", "{}='{}' is not a hex pad mask; ignored", variable.name(), text);
    return std::nullopt;
}

// A value beyond 32 bits is held at the largest rather than wrapped: 2^32 would otherwise become 0, which
// reads otherwise than asked (no snapshots, a hold from the first frame, watched stores logged without a
// cap).
std::uint32_t positive(long v) {
    // Negative values become 0 and 5000000000 becomes 0xFFFFFFFF. Where long has 32 bits the upper
    // test is never met.
    if (v <= 0) return 0;
    return v > 0xFFFFFFFFL ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
}

} // namespace

// The raw text travels with the parsed range so that the caller can tell the two empty cases
// apart: no text means no watch was asked for, text without a range means it could not be parsed.
StoreWatchSettings store_watch() {
    StoreWatchSettings s;
    s.text = cv_store_watch.get();
    // Both halves are hex and no blanks are allowed: "80010000,80010010" parses, but a space after
    // the comma makes the range empty.
    s.range = parsePair(s.text, {',', 16});
    s.limit = positive(cv_store_watch_limit.get());
    s.registers = cv_store_watch_registers.get();
    s.backtrace = cv_store_watch_backtrace.get();
    return s;
}

// The two parts fail separately: a malformed frame list empties only the list, and the periodic
// settings still apply.
SnapshotSchedule snapshot_schedule() {
    return {frameList(cv_snapshot_at), positive(cv_snapshot_every.get()), positive(cv_snapshot_max.get())};
}

long present_dump_first_fence() {
    return cv_present_dump_first_fence.get();
}
std::vector<std::uint32_t> present_shot_frames() {
    return frameList(cv_present_shot_frames);
}
std::string gpu_dump_dir() {
    return cv_gpu_dump_dir.get();
}
std::vector<std::uint32_t> gpu_shot_frames() {
    return frameList(cv_gpu_shot_frames);
}
long gpu_scene_dump_frame() {
    return cv_gpu_scene_dump_frame.get();
}
bool gpu_validation() {
    return cv_gpu_validation.get();
}
std::string present_sink() {
    return cv_present_sink.get();
}
std::string movie_fps() {
    return cv_movie_fps.get();
}
long movie_max_frames() {
    return cv_movie_max_frames.get();
}
bool movie_dc_only() {
    return cv_movie_dc_only.get();
}
bool movie_dump_codes() {
    return cv_movie_dump_codes.get();
}
std::string wav_capture_path() {
    return cv_wav_capture_path.get();
}

// Unset and malformed text both return nothing; only the error line tells them apart.
std::optional<std::uint32_t> spu_write_backtrace() {
    const std::string& text = cv_spu_write_backtrace.get();
    if (text.empty()) return std::nullopt;
    auto offset = parseUnsigned(text, 16);
    if (!offset) tallow::error("config", "ZENTRIX_SPUBT={} is not a hex SPU register offset; ignored", text);
    return offset;
}

// Parses items of the form address:value or address:value:width, with address and value in hex.
// "80010000:ff:2,80010004:1" gives 0xFF at 0x80010000 with width 2, then 1 at 0x80010004 with
// width 1. Unset text returns an empty list, while one malformed item returns no list at all, so
// callers must not treat the two alike and no poke from a bad text is passed on.
std::optional<std::vector<GuestPoke>> guest_poke() {
    std::vector<GuestPoke> pokes;
    const std::string& text = cv_guest_poke.get();
    if (text.empty()) return pokes;
    for (std::string_view item : splitList(text, ",")) {
        // splitList drops empty fields, so a doubled or trailing colon does not count as a part.
        const std::vector<std::string_view> parts = splitList(item, ":");
        if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
        auto address = parseUnsigned(parts[0], 16);
        auto value = parseUnsigned(parts[1], 16);
        if (!address || !value) return std::nullopt;
        std::uint32_t width = 1;
        if (parts.size() == 3) {
            // Unlike the other two fields the width is decimal; it is limited to 1, 2 or 4.
            auto w = parseUnsigned(parts[2], 10);
            if (!w || (*w != 1 && *w != 2 && *w != 4)) return std::nullopt;
            width = *w;
        }
        pokes.push_back({*address, *value, width});
    }
    return pokes;
}

// Gives the text as it was set, which guest_poke does not return when parsing fails.
std::string guest_poke_text() {
    return cv_guest_poke.get();
}

// Each mask is parsed on its own, so a malformed one leaves the other in force. A negative holdAt
// becomes 0, but stopAt keeps its sign, so its default of -1 reaches the caller.
ForcedInput forced_input() {
    ForcedInput f;
    f.buttons = buttonMask(cv_forced_buttons);
    f.hold = buttonMask(cv_forced_hold);
    f.holdAt = positive(cv_forced_hold_at.get());
    f.stopAt = cv_forced_stop_at.get();
    return f;
}

std::vector<std::uint32_t> pad_shot_frames() {
    return frameList(cv_pad_shot_frames);
}
std::vector<std::uint32_t> pad_dump_frames() {
    return frameList(cv_pad_dump_frames);
}
bool no_host_pads() {
    return cv_no_host_pads.get();
}
bool memory_census() {
    return cv_memory_census.get();
}
std::string memory_census_path() {
    return cv_memory_census_path.get();
}

} // namespace psx::config
