/*
 * Judges disc images and, in builds with the setup UI, runs the window loop around that judgement.
 * A path picked in the file dialog is added to the session, whose validator calls validate; an
 * accepted path lands in a local of run, which the loop then saves as the title's disc.
 * Throughout, an empty verdict string means success and any other text is the reason for refusal.
 * Builds without the UI only log an error and report unavailable.
 */
#include "psx/host/first_run_setup.h"

#include "psx/host/provisioning.h"
#include "psx/host/title_selection.h"
#include "tallow/log.h"

#if ZENTRIX_HAVE_SETUP_UI
#include "setup_session.h"
#include "setup_view.h"

#include <SDL3/SDL.h>

#include <atomic>
#include <mutex>
#include <vector>
#endif

namespace psx::host {

namespace {

// Borrowed, not owned: the hooks object must stay alive until it is replaced or set back to null.
const FirstRunTestHooks* testHooks = nullptr;

void logNoDisc(const TitleIdentity& title) {
    tallow::error("setup",
                  "{} has no disc: set {} or ZENTRIX_DISC, or set ZENTRIX_SHOW_WINDOW=1 to choose one",
                  title.name, title.discEnvVar != nullptr ? title.discEnvVar : "ZENTRIX_DISC");
}

#if ZENTRIX_HAVE_SETUP_UI

// The file dialog's answer. The dialog may answer on a thread of its own: the mutex guards the path and
// the error, and `done` is set once they are in place.
struct DiscPicker {
    std::atomic<bool> done{false};
    std::mutex mutex;
    std::optional<std::filesystem::path> chosen;
    std::string error;
};

void SDLCALL discPicked(void* userdata, const char* const* files, int) {
    auto* picker = static_cast<DiscPicker*>(userdata);
    {
        std::lock_guard lock(picker->mutex);
        // A null list means the dialog failed, while a list whose first entry is null means it was
        // cancelled; a cancel leaves both the path and the error empty.
        if (files == nullptr)
            picker->error = SDL_GetError();
        else if (files[0] != nullptr && files[0][0] != '\0') // a cancelled dialog may answer one empty name
            picker->chosen = std::filesystem::path(files[0]);
    }
    // Must stay the last use of the picker: once this is true the waiting function may return and
    // destroy it. The inner block above has already released the mutex by then.
    picker->done.store(true);
}

// The system's open-file dialog for one disc image; none when the player cancelled or the dialog failed
// (said in one warn line).
std::optional<std::filesystem::path> chooseDiscImage() {
    static const SDL_DialogFileFilter filters[] = {{"Disc image (CHD)", "chd"}, {"All files", "*"}};
    // Lives on this stack frame while SDL holds its address, so the function must not return
    // before the callback has answered.
    DiscPicker picker;
    SDL_ShowOpenFileDialog(discPicked, &picker, nullptr, filters, 2, SDL_GetUserFolder(SDL_FOLDER_HOME),
                           false);
    while (!picker.done.load()) {
        // Some platforms deliver the dialog's answer only while events are pumped, so a plain
        // sleep here could wait forever. Pumping gathers events without removing them, which
        // leaves them queued for the view.
        SDL_PumpEvents();
        SDL_Delay(10);
    }
    std::lock_guard lock(picker.mutex);
    if (!picker.error.empty()) tallow::warn("setup", "the file picker failed: {}", picker.error);
    return picker.chosen;
}

void framed(setup_ui::View& view, const setup_ui::Session& session) {
    if (testHooks != nullptr && testHooks->framed) testHooks->framed(view, session);
}

#endif

} // namespace

void setFirstRunTestHooks(const FirstRunTestHooks* hooks) {
    testHooks = hooks;
}

// Opens the image first, then runs executable selection on it, so an unreadable file gets its own
// message. The text names only the file, not its folder: picking /games/a.chd for the wrong title
// gives "a.chd is not", then the title, its serial and selection's reason.
std::string FirstRunSetup::judge(const std::filesystem::path& image) const {
    const std::string file = image.filename().string();
    TitleDisc disc(image);
    if (!disc.opened()) return file + " is not a CHD disc image";
    const SelectionResult selection = selectDiscExecutable(disc.disc(), identity_);
    if (selection.ok()) return {};
    return file + " is not " + std::string(identity_.name) + " (" + std::string(identity_.serial) +
           "): " + selection.text;
}

std::string FirstRunSetup::validate(std::span<const std::filesystem::path> staged,
                                    std::optional<std::filesystem::path>& accepted) const {
    // Cleared before any check, so that a refused second choice cannot leave the first one waiting
    // to be saved.
    accepted.reset();
    if (staged.size() != 1) return "choose one disc image";
    // Refused before the disc is read: a choice that cannot be remembered would be asked for again next run.
    if (std::string why = unrememberablePath(staged.front()); !why.empty()) return why;
    std::string verdict = judge(staged.front());
    if (verdict.empty()) accepted = staged.front();
    return verdict;
}

#if ZENTRIX_HAVE_SETUP_UI

FirstRunOutcome FirstRunSetup::run(bool windowAllowed) const {
    const std::string name(identity_.name);
    setup_ui::Config config;
    config.title = name + " setup";
    config.message = name + " needs your " + std::string(identity_.serial) + " disc image.";
    config.hint = "A .chd image of the original disc. It is checked before anything is saved.";
    config.footer = "The original game is not included.";
    config.files = {{"disc", "", "Game disc"}};
    config.adopt_in_place = true;
    config.browse_label = "Choose disc image";
    config.accepted_message = "Disc accepted.";
    // Declared before the session because the session's validator holds a reference to it; locals
    // are destroyed in reverse order, so it outlives the session.
    std::optional<std::filesystem::path> accepted;
    setup_ui::Session session(std::move(config), {}, [&](const std::vector<setup_ui::StagedFile>& files) {
        std::vector<std::filesystem::path> paths;
        for (const setup_ui::StagedFile& file : files)
            paths.push_back(file.path);
        return validate(paths, accepted);
    });

    setup_ui::ViewOptions options;
    options.title = name + " setup";
    options.width = 960;
    options.height = 540;
    options.resizable = true;
    options.hidden = !windowAllowed;
    setup_ui::View view(session, std::move(options));
    if (!view.open()) {
        tallow::error("setup", "the {} setup screen could not open: {}", name, view.last_error());
        return FirstRunOutcome::unavailable;
    }
    // The view was opened hidden, so this path still exercises opening and drawing once. The test
    // hook is not called here.
    if (!windowAllowed) {
        view.frame();
        view.close();
        logNoDisc(identity_);
        return FirstRunOutcome::unavailable;
    }

    while (view.running()) {
        for (const setup_ui::Request request : view.poll()) {
            if (request == setup_ui::Request::close) {
                // Does not leave the loop at once: the rest of this pass still runs, so a disc
                // accepted in the same pass is saved and reported as ready, not closed.
                view.finish();
            } else if (request == setup_ui::Request::choose_files) {
                // Blocks this loop until the dialog answers, so the view draws nothing meanwhile.
                // A cancelled or failed dialog leaves the session as it was.
                if (const std::optional<std::filesystem::path> chosen = chooseDiscImage()) {
                    std::string ignored;
                    session.add_selected({*chosen}, ignored);
                }
            }
        }
        session.validate_if_ready();
        // Both are needed: the status is the session's view of the result, and the path must be
        // present before it is dereferenced for saving.
        if (session.status() == setup_ui::Status::accepted && accepted) {
            // One more frame after acceptance, so that the accepted state is drawn before the
            // window closes.
            view.frame();
            framed(view, session);
            view.close();
            // The window is already closed here, so a failed save ends the setup as unavailable
            // without offering another choice.
            return SavedDisc(identity_).save(*accepted) ? FirstRunOutcome::ready : FirstRunOutcome::unavailable;
        }
        view.frame();
        framed(view, session);
        // Nothing changes on the screen but through an event: wait for one rather than spin.
        SDL_WaitEventTimeout(nullptr, 50);
    }
    view.close();
    tallow::info("setup", "{} setup was closed without a disc", name);
    return FirstRunOutcome::closed;
}

#else

FirstRunOutcome FirstRunSetup::run(bool windowAllowed) const {
    if (windowAllowed) {
        tallow::error("setup", "the {} setup screen could not open: {}", identity_.name,
                      "this build has no setup screen");
        return FirstRunOutcome::unavailable;
    }
    // Gives the same log line and outcome as the windowless path of a build with the UI, without
    // the offscreen frame.
    logNoDisc(identity_);
    return FirstRunOutcome::unavailable;
}

#endif

} // namespace psx::host
