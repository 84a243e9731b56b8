#include "psx/host/first_run_setup.h"

#include "psx/host/provisioning.h"
#include "psx/host/title_selection.h"
#include "tallow/log.h"

#if ZENTRIX_HAVE_SETUP_UI
#include "setup_session.h"
#include "setup_view.h"

#include <SDL3/SDL.h>

#include <mutex>
#include <system_error>
#include <vector>
#endif

namespace psx::host {

namespace {

const FirstRunTestHooks* testHooks = nullptr;

void logNoDisc(const TitleIdentity& title, bool windowAllowed) {
    const char* variable = title.discEnvVar != nullptr ? title.discEnvVar : "ZENTRIX_DISC";
    if (windowAllowed)
        tallow::error("setup", "{} has no disc and no screen to choose one on: set {} or ZENTRIX_DISC to the disc image",
                      title.name, variable);
    else
        tallow::error("setup", "{} has no disc: set {} or ZENTRIX_DISC, or set ZENTRIX_SHOW_WINDOW=1 to choose one",
                      title.name, variable);
}

#if ZENTRIX_HAVE_SETUP_UI

// The file dialog answers on a thread of its own on some systems.
struct DialogAnswer {
    std::mutex mutex;
    bool done = false;
    std::optional<std::filesystem::path> path;
    std::string error;
};

void SDLCALL dialogAnswered(void* userdata, const char* const* files, int) {
    auto* answer = static_cast<DialogAnswer*>(userdata);
    std::lock_guard lock(answer->mutex);
    if (files == nullptr)
        answer->error = SDL_GetError();
    else if (files[0] != nullptr)
        answer->path = std::filesystem::path(files[0]);
    answer->done = true;
}

struct PickedDisc {
    std::optional<std::filesystem::path> path; // none when the player cancelled or the dialog failed
    std::string error;                         // why the dialog failed
};

// One disc image from the system's open-file dialog.
PickedDisc chooseDiscImage() {
    if (testHooks != nullptr && !testHooks->pickerError.empty()) {
        tallow::warn("setup", "the file picker failed: {}", testHooks->pickerError);
        return {std::nullopt, testHooks->pickerError};
    }
    if (testHooks != nullptr && testHooks->choose) return {testHooks->choose(), {}};
    static const SDL_DialogFileFilter filters[] = {{"Disc image (CHD)", "chd"}, {"All files", "*"}};
    DialogAnswer answer;
    SDL_ShowOpenFileDialog(dialogAnswered, &answer, nullptr, filters, 2, SDL_GetUserFolder(SDL_FOLDER_HOME), false);
    for (;;) {
        {
            std::lock_guard lock(answer.mutex);
            if (answer.done) break;
        }
        SDL_PumpEvents();
        SDL_Delay(10);
    }
    if (!answer.error.empty()) tallow::warn("setup", "the file picker failed: {}", answer.error);
    return {answer.path, answer.error};
}

// A path the player typed or dropped: one that leads nowhere is said on the screen, since nothing else
// would change there.
void useGivenPaths(setup_ui::View& view, setup_ui::Session& session, const std::vector<std::filesystem::path>& paths) {
    if (paths.empty()) return;
    // Several files dropped at once: the first is the one tried.
    const std::filesystem::path& path = paths.front();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        view.show_notice("There is no file at " + path.string() + ". Check the path and try again.");
        return;
    }
    std::string error;
    if (session.add_selected({path}, error) == 0) {
        tallow::info("setup", "{} was not taken: {}", path.string(), error);
        view.show_notice(path.string() + " cannot be used: choose the disc image file itself.");
        return;
    }
    view.show_notice("");
}

#endif

} // namespace

void setFirstRunTestHooks(const FirstRunTestHooks* hooks) {
    testHooks = hooks;
}

std::string FirstRunSetup::judge(const std::filesystem::path& image) const {
    // The screen says what the player can act on; what exactly failed goes to the log.
    const std::string file = image.filename().string();
    TitleDisc disc(image);
    if (!disc.opened()) {
        const std::optional<psx::cd::OpenFailure>& failure = disc.disc().openFailure();
        tallow::info("setup", "{} was refused: {}", image.string(),
                     failure ? failure->reason : std::string("it did not open"));
        return file + " could not be read as a disc image.";
    }
    const SelectionResult selection = selectDiscExecutable(disc.disc(), identity_);
    if (selection.ok()) return {};
    tallow::info("setup", "{} was refused: {} ({}): {}", image.string(), identity_.name, identity_.serial,
                 selection.text);
    if (!disc.disc().readFault().empty())
        return file + " is damaged: make the disc image again from your " + std::string(identity_.name) +
               " disc.";
    return "This is not a " + std::string(identity_.name) + " disc image (" + file + ").";
}

std::string FirstRunSetup::validate(std::span<const std::filesystem::path> staged,
                                    std::optional<std::filesystem::path>& accepted) const {
    accepted.reset();
    if (staged.size() != 1) return "choose one disc image";
    // Refused before the disc is read: a choice that cannot be remembered would be asked for again next run.
    if (std::string why = unrememberablePath(staged.front()); !why.empty()) return why;
    std::string verdict = judge(staged.front());
    if (verdict.empty()) accepted = staged.front();
    return verdict;
}

#if ZENTRIX_HAVE_SETUP_UI

FirstRunOutcome FirstRunSetup::run(bool windowAllowed, const std::string& reason) const {
    const std::string name(identity_.name);
    setup_ui::Config config;
    config.title = name + " setup";
    config.message = name + " needs a disc image made from your " + name + " disc.";
    config.hint = "A .chd image of the original disc: choose it, type its path below, or drop it on this "
                  "window. It is checked before anything is saved.";
    config.footer = "The original game is not included.";
    config.files = {{"disc", "", "Game disc"}};
    config.accept_archive = false;
    config.adopt_in_place = true;
    config.browse_label = "Choose disc image";
    config.again_label = "Choose another disc image";
    config.accepted_message = "Disc accepted.";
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
        // A hidden run never meant to show the screen: why it could not draw it is a developer's matter.
        if (windowAllowed)
            tallow::error("setup", "the {} setup screen could not open: {}", name, view.last_error());
        else
            tallow::info("setup", "the {} setup screen could not open: {}", name, view.last_error());
        // Either way the player learns which setting would have found the disc.
        if (reason.empty()) logNoDisc(identity_, windowAllowed);
        return FirstRunOutcome::unavailable;
    }
    if (!windowAllowed) {
        view.frame();
        view.close();
        if (reason.empty()) logNoDisc(identity_, false);
        return FirstRunOutcome::unavailable;
    }
    // Why the player is here again stays on the screen until a choice is made.
    if (!reason.empty()) view.show_notice(reason);

    while (view.running()) {
        for (const setup_ui::Request request : view.poll()) {
            if (!view.running()) break;
            if (request == setup_ui::Request::close) {
                view.finish();
            } else if (request == setup_ui::Request::choose_files) {
                const PickedDisc picked = chooseDiscImage();
                if (picked.path) {
                    useGivenPaths(view, session, {*picked.path});
                } else if (!picked.error.empty()) {
                    // No file picker on this system: the path field and dropping a file still work.
                    view.show_notice("The file picker is not available here. Type or paste the disc "
                                     "image's path below, or drop the file on this window.");
                    view.focus_path();
                }
            } else if (request == setup_ui::Request::use_paths) {
                useGivenPaths(view, session, view.take_paths());
            }
        }
        session.validate_if_ready();
        if (session.status() == setup_ui::Status::accepted && accepted) {
            view.frame();
            if (testHooks != nullptr && testHooks->framed) testHooks->framed(view, session);
            view.close();
            return SavedDisc(identity_).save(*accepted) ? FirstRunOutcome::ready : FirstRunOutcome::unavailable;
        }
        view.frame();
        if (testHooks != nullptr && testHooks->framed) testHooks->framed(view, session);
        // Nothing changes on the screen but through an event: wait for one rather than spin.
        SDL_WaitEventTimeout(nullptr, 50);
    }
    view.close();
    tallow::info("setup", "{} setup was closed without a disc", name);
    return FirstRunOutcome::closed;
}

#else

FirstRunOutcome FirstRunSetup::run(bool windowAllowed, const std::string& reason) const {
    if (windowAllowed) {
        tallow::error("setup", "the {} setup screen could not open: {}", identity_.name,
                      "this build has no setup screen");
        if (reason.empty()) logNoDisc(identity_, true);
        return FirstRunOutcome::unavailable;
    }
    if (reason.empty()) logNoDisc(identity_, false);
    return FirstRunOutcome::unavailable;
}

#endif

} // namespace psx::host
