/*
 * Gathers a bug report over several fields of the running game, then blocks in a form until the
 * player decides. atFieldBoundary drives the phases: it opens the draft, ends the wait and runs
 * the report, while request only sets a flag for it. Between boundaries, frameSealed keeps one
 * device picture with its sequence number, and presented uses that number to find the matching
 * present and shoot it. The capture helpers rely on draft_ being set, which holds from a
 * successful openDraft until the report ends.
 */
#include "psx/debug/bug_report_session.h"

#include "bug_report/form.h"
#include "psx/config/config.h"
#include "psx/core/core.h"
#include "psx/debug/image_write.h"
#include "psx/game/game.h"
#include "psx/platform/watchdog.h"
#include "psx/present/display_presenter.h"
#include "psx/render/render_state.h"
#include "psx/state/state_command.h"
#include "tallow/log.h"
#include "tallow/platform.h"
#include "ui/title_debug_rows.h"

#include <chrono>
#include <fstream>
#include <initializer_list>
#include <ios>
#include <string>
#include <system_error>

namespace psx::debug {
namespace {

constexpr const char* kChannel = "bugreport";
using bug_report::AttachmentRole;

// Uses the error_code overload, so a filesystem failure reads as no file and does not throw.
bool fileExists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

} // namespace

// The phase stays kCapturing while the form is held, so a request made during the hold is dropped
// and not queued.
void BugReportSession::request() {
    if (phase_ == kIdle) phase_ = kRequested;
}

void BugReportSession::atFieldBoundary(Core& core) {
    // Runs once per session, ahead of any draft this session could open. The flag is set before
    // the root is looked up, so a missing root is not tried again.
    if (!pruned_) {
        pruned_ = true;
        if (const auto root = reportRoot(core)) bug_report::Draft::pruneAbandoned(root->path);
    }
    // draft_ is empty on entry, because the phase returns to kIdle only after a failed open or
    // just ahead of the reset below. openDraft leaves it empty when it refuses, and that sends the
    // phase back to kIdle.
    if (phase_ == kRequested) {
        openDraft(core);
        havePicture_ = false;
        picture_.clear();
        screenShot_ = false;
        referenceShown_ = false;
        fieldsWaited_ = 0;
        phase_ = draft_ ? kCapturing : kIdle;
        return;
    }
    if (phase_ != kCapturing) return;
    if (!screenShot_) {
        // The boundary that opened the draft is not counted. With kReferenceWaitFields at 4, the
        // counter reads 0, 1 and 2 on the next three boundaries, which return, and 3 on the
        // fourth, which takes the forced shot.
        if (fieldsWaited_++ < kReferenceWaitFields - 1) return;
        // No record was shown whole in time: the screen as it is now.
        shootScreen(core);
    }
    // Blocks until the form is closed. The draft is dropped only afterwards, since the form was
    // opened on it.
    report(core);
    phase_ = kIdle;
    draft_.reset();
    havePicture_ = false;
    picture_.clear();
}

// Once a record is kept, later ones are ignored, so picture_ and sealedSequence_ stay a pair that
// presented can match.
void BugReportSession::frameSealed(Core& core, std::uint64_t sequence) {
    if (phase_ != kCapturing || havePicture_) return;
    psx::gpu::GpuDevice& gpu = core.gpuDevice();
    const psx::gpu::DisplayArea area = gpu.displayArea();
    const auto [x, y] = gpu.drawAreaOrigin();
    psx::gpu::Rgb24Picture picture = gpu.picture({x, y, area.width, area.height}, false);
    pictureWidth_ = picture.width;
    pictureHeight_ = picture.height;
    picture_ = std::move(picture.pixels);
    havePicture_ = true;
    sealedSequence_ = sequence;
}

void BugReportSession::presented(Core& core, const psx::present::PresentNote& note) {
    if (phase_ != kCapturing || !havePicture_ || screenShot_) return;
    // Only a present that shows the kept record alone: a blend of two records is not that frame.
    if (!note.shown || *note.shown != sealedSequence_ || note.from) return;
    shootScreen(core);
    // Stays false when no file appeared, and a later present of the same record then tries again.
    // The forced shot in atFieldBoundary does not set it, so attachCaptures knows that screen and
    // device picture may be different frames.
    referenceShown_ = screenShot_;
}

// A configured directory wins and is marked as not per-user, so openDraft skips the privacy step
// for it. Otherwise the title's slug names the user-data directory, with a built-in name when the
// slug is null or empty.
std::optional<BugReportSession::Root> BugReportSession::reportRoot(Core& core) const {
    const std::string configured = psx::config::bug_report_dir();
    if (!configured.empty()) return Root{std::filesystem::path(configured), false};
    const char* slug = core.game != nullptr ? core.game->hostIdentity().userDataSlug : nullptr;
    const std::string application = slug != nullptr && *slug != '\0' ? slug : "zentrix";
    const auto directory = tallow::platform::user_data_directory(application);
    if (!directory) return std::nullopt;
    return Root{*directory / "bug-reports", true};
}

void BugReportSession::openDraft(Core& core) {
    const auto root = reportRoot(core);
    if (!root) {
        tallow::error(kChannel, "no user-data directory on this host; set ZENTRIX_BUG_REPORT_DIR");
        return;
    }
    // The report's application name is productName if there is one, then the slug, then this
    // fallback.
    std::string application = "zentrix";
    if (core.game != nullptr && !core.game->productName.empty()) {
        application = std::string(core.game->productName);
    } else if (core.game != nullptr) {
        const char* slug = core.game->hostIdentity().userDataSlug;
        if (slug != nullptr && *slug != '\0') application = slug;
    }
    std::string error;
    // What the title's per-user directory holds is one player's own: it and the reports' folder in it are
    // made private before a draft is written there, also when an earlier run made them open to others.
    if (root->perUser) {
        // The parent comes first because the reports folder lies inside it. One failure gives up
        // the whole report: draft_ stays empty and the phase falls back to kIdle.
        for (const std::filesystem::path& directory : {root->path.parent_path(), root->path}) {
            if (tallow::platform::ensure_user_data_directory(directory, error)) continue;
            error = directory.string() + ": " + error;
            tallow::error(kChannel, "cannot start a report under {}: {}", root->path.string(), error);
            return;
        }
    }
    draft_ = bug_report::Draft::open(root->path, application, std::chrono::system_clock::now(), error);
    if (!draft_) tallow::error(kChannel, "cannot start a report under {}: {}", root->path.string(), error);
}

// Judges the shot by whether the file exists afterwards, as nothing is read back from presentShot
// itself.
void BugReportSession::shootScreen(Core& core) {
    std::string error;
    const auto path = draft_->pathFor(kScreenshotFile, error);
    if (!path) {
        tallow::warn(kChannel, "{} is not in the report: {}", kScreenshotFile, error);
        // Set although there is no file: it ends the wait, so presented does not ask for the same
        // refused path again.
        screenShot_ = true;
        return;
    }
    if (core.game != nullptr && core.game->renderState) core.game->renderState->presentShot(path->c_str());
    screenShot_ = fileExists(*path);
}

void BugReportSession::attachOrWarn(const char* name, AttachmentRole role, const char* label) {
    std::string error;
    if (!draft_->attach(name, role, label, error)) tallow::warn(kChannel, "{} is not in the report: {}", name, error);
}

// The captures written here share one pattern: ask the draft for a path, write there, and attach
// the file only if the writer succeeded.
void BugReportSession::attachCaptures(Core& core) {
    Game& game = *core.game;
    bug_report::Draft& draft = *draft_;
    std::string error;

    if (screenShot_) attachOrWarn(kScreenshotFile, AttachmentRole::screenshot, "On screen");

    // A kept picture is not enough. Without referenceShown_ its frame was not matched to the
    // screen shot, so it is left out and a fact says so.
    const bool pictureUsable = havePicture_ && !picture_.empty() && referenceShown_;
    if (pictureUsable) {
        if (const auto path = draft.pathFor("psx.png", error)) {
            if (writeImageRgb24(path->c_str(), picture_, pictureWidth_, pictureHeight_))
                attachOrWarn("psx.png", AttachmentRole::reference, "GPU device render of the same frame");
        }
    } else {
        draft.addFact("Device render", "not captured (no frame was sealed and shown whole in " +
                                           std::to_string(kReferenceWaitFields) + " fields)");
    }

    if (game.renderState) {
        if (const auto path = draft.pathFor("motion.png", error)) {
            if (game.renderState->clip().write(path->c_str()))
                attachOrWarn("motion.png", AttachmentRole::screenshot, "The last second of presents before the report");
        }
    }

    if (!game.ownerJournal.rows().empty()) {
        if (const auto path = draft.pathFor("owners.jsonl", error)) {
            if (game.ownerJournal.writeJsonl(core, path->string()))
                attachOrWarn("owners.jsonl", AttachmentRole::context,
                             "Owner journal: draws with no owner, held intervals");
        }
    }

    const psx::input::PadRecordReplay& pads = game.pad.recordReplay;
    bool padSaved = false;
    if (const auto path = draft.pathFor("repro.pad", error)) {
        padSaved = pads.saveRecording(path->c_str(), 0);
        if (padSaved) attachOrWarn("repro.pad", AttachmentRole::reproduction, "Pad recording from boot");
    }

    const std::vector<std::uint8_t>& card = pads.cardImage();
    if (!card.empty()) {
        if (const auto path = draft.pathFor("memcard.mcr", error)) {
            std::ofstream out(*path, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(card.data()), static_cast<std::streamsize>(card.size()));
            // Closing before the test flushes buffered bytes, so a write that fails only at that
            // point also keeps the card from being attached.
            out.close();
            if (out)
                attachOrWarn("memcard.mcr", AttachmentRole::reproduction, "Memory card the recording started from");
        }
    }

    bool stateSaved = false;
    if (const auto path = draft.pathFor("state.bin", error)) {
        std::string reason;
        stateSaved = psx::state::saveToFile(core, path->string(), reason);
        if (stateSaved)
            attachOrWarn("state.bin", AttachmentRole::reproduction, "Machine state at the reported frame");
        else
            draft.addFact("Machine state", "not captured: " + reason);
    }

    const std::uint64_t frames = pads.totalFrames();
    // Pad frames count from zero, so a total of 1800 makes 1799 the reported one. An empty
    // recording gives 0, where the subtraction would wrap.
    const std::uint32_t padFrame = frames == 0 ? 0u : static_cast<std::uint32_t>(frames - 1);
    const std::string p = std::to_string(padFrame);
    draft.addFact("pad frame", p);
    draft.addFact("present frame", std::to_string(static_cast<std::int32_t>(game.presenter.builds)));
    const char* path = core.renderPath == psx::present::RenderPath::record   ? "record"
                       : core.renderPath == psx::present::RenderPath::device ? "device"
                                                                             : "?";
    draft.addFact("render path", path);
    draft.addFact("build", std::string(psx::ui::kBuildId));

    // The saved state is preferred and the pad replay is the fallback; with neither, no
    // reproduction is set. In the fallback, p is both the frame to shoot and part of the file
    // name, so 1799 gives padshot_1799.ppm.
    if (stateSaved) {
        draft.setReproduction(
            {"Load the machine state saved at the reported frame and run on from it without input. The pad "
             "recording replays the same session from boot only on the build that recorded it (pad frame " +
                 p + ").",
             {"Copy memcard.mcr to a writable place outside the report: the state restores the card it held at "
              "the reported frame into that copy.",
              "Run the title with the variables below. It screenshots the reported scene 30 pad frames after the "
              "load to scratch/screenshots/padshot_30.ppm."},
             "ZENTRIX_CARD=<copy of memcard.mcr> ZENTRIX_LOAD_STATE=<report>/state.bin ZENTRIX_PAD_SHOT_AT=30"});
    } else if (padSaved) {
        draft.setReproduction(
            {"Replay the pad recording from boot on the memory card it started from; pad frame " + p +
                 " is the reported frame.",
             {"Copy memcard.mcr to a writable place outside the report: the game writes to its card.",
              "Run the title with the variables below. The replay runs at real speed and screenshots the reported "
              "frame to scratch/screenshots/padshot_" +
                  p + ".ppm."},
             "ZENTRIX_CARD=<copy of memcard.mcr> ZENTRIX_PAD_REPLAY=<report>/repro.pad ZENTRIX_PAD_SHOT_AT=" + p});
    }
}

void BugReportSession::report(Core& core) {
    // Captures are taken before the form opens, so the hold cannot affect them. The watchdog is
    // then suspended because the hold lasts as long as the player takes.
    attachCaptures(core);
    psx::platform::Watchdog::suspend();
    holding_ = true;
    const bool saved = holdForm(core);
    holding_ = false;
    psx::platform::Watchdog::resume();
    if (!saved) tallow::info(kChannel, "report cancelled; nothing saved");
}

bool BugReportSession::holdForm(Core& core) {
    Game& game = *core.game;
    bug_report::Form* form = game.overlay.showBugReport(*draft_);
    if (form == nullptr) {
        tallow::error(kChannel, "the overlay cannot show the report form; nothing saved");
        return false;
    }
    bool saved = false;
    // Only the form's outcome ends the hold: a window close or a console quit takes effect when the
    // session next looks, after the form has closed.
    for (;;) {
        const std::uint8_t outcome = form->outcome();
        if (outcome == bug_report::Form::kCancelRequested) break;
        if (outcome == bug_report::Form::kSaveRequested) {
            std::string error;
            // A refused commit keeps the form open with the reason. The loop reads outcome() again
            // at once, so rejectSave has to take it off kSaveRequested, or the commit would repeat
            // with no idleFrame between.
            if (const auto target = draft_->commit(form->text(), error)) {
                tallow::info(kChannel, "report saved: {}", target->string());
                saved = true;
                break;
            }
            tallow::warn(kChannel, "save refused: {}", error);
            form->rejectSave(error);
            continue;
        }
        game.dbgServer.idleFrame(&core);
    }
    game.overlay.closeBugReport();
    return saved;
}

} // namespace psx::debug
