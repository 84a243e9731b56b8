/*
 * Turns the command line into title runs and their endings into an exit status. run() chooses
 * between the only title, a named executable and the selector; each path ends up in runToEnd(),
 * which boots a session and steps it until its end code changes. The services that sessions share
 * are built by process() on first use and kept for later runs. In a packaged run the only-title
 * and selector paths call enterUserData() before they touch the provisioning root, because it
 * changes the directory that relative paths start from.
 */
#include "psx/host/product_host.h"

#include "psx/debug/memcensus.h"
#include "psx/host/first_run_setup.h"
#include "psx/host/picker_content.h"
#include "psx/host/picker_runtime.h"
#include "psx/host/picker_session.h"
#include "psx/host/provisioning.h"
#include "psx/host/title_availability.h"
#include "psx/host/title_selection.h"
#include "psx/input/host_input.h"
#include "psx/platform/watchdog.h"
#include "psx/render/render_device.h"
#include "tallow/log.h"
#include "tallow/platform.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

namespace psx::host {

// Members are initialised in their declaration order: budget reads the config member, and services
// takes device, input, quitRequested and budget. Moving services ahead of any of these in the
// header would hand it values not yet constructed.
ProductHost::Process::Process(const TitleCatalog& catalog, const psx::config::Config& launch)
    : config(launch), device(std::make_unique<psx::render::RenderDevice>()),
      productName(catalog.productName()), input(std::make_unique<psx::input::HostInput>()),
      budget(RunBudget::fromConfig(config)), services{.config = config,
                                                      .device = device.get(),
                                                      .input = input.get(),
                                                      .quitRequested = quitRequested,
                                                      .budget = budget},
      watchdog(std::make_unique<psx::platform::Watchdog>()) {
    device->setTitle(productName.c_str());
    input->setQuitRequest(&quitRequested);
    psx::debug::armMemoryCensus();
    psx::config::report_once();
    tallow::info("cfg", "launch config: {}", config.describe());
}

// device was given a pointer into productName and input a pointer to quitRequested. Resetting them
// here destroys them while both targets still exist; left to reverse member order, productName
// would go before device.
ProductHost::Process::~Process() {
    watchdog.reset();
    input.reset();
    device.reset();
}

ProductHost::ProductHost(const TitleCatalog& catalog_)
    : catalog(catalog_), launch(psx::config::Config::fromEnvironment()) {}

ProductHost::~ProductHost() = default;

// Built at the first call and reused afterwards. Help, bad arguments and a refused executable
// return before reaching it, so they open no device.
ProductHost::Process& ProductHost::process() {
    if (process_ == nullptr) process_ = std::make_unique<Process>(catalog, launch);
    return *process_;
}

int ProductHost::run(int argc, char** argv) {
    // argv may be empty or hold a null first entry, so a fixed name stands in for the messages.
    const char* programName = argc > 0 && argv != nullptr && argv[0] != nullptr ? argv[0] : "product";
    if (launch.package) psx::config::applyPackagedDefaults(launch.package->share);
    // An empty catalog also goes to the selector, since only a size of exactly 1 takes the direct
    // path.
    if (argc <= 1) return catalog.titles().size() == 1 ? runOnlyTitle() : runSelector();

    // Left empty unless there is exactly one argument, so "--help" followed by another word is not
    // taken as help and ends below with status 2.
    const std::string_view argument =
        argc == 2 && argv[1] != nullptr ? std::string_view(argv[1]) : std::string_view();
    if (argument == "--help" || argument == "-h") {
        printUsage(programName);
        return 0;
    }
    // A leading dash is taken as an unknown option. A file whose name starts with one has to be
    // given with a directory, as in "./-name".
    if (argc != 2 || (!argument.empty() && argument.front() == '-')) {
        tallow::error("cli", "unexpected arguments; see {} --help", programName);
        return 2;
    }
    return runExecutable(std::filesystem::path(argument));
}

void ProductHost::printUsage(const char* programName) const {
    tallow::info("cli", "Usage: {} [executable]", std::filesystem::path(programName).filename().string());
    const auto titles = catalog.titles();
    // front() needs a title to exist, which a size of 1 guarantees; an empty catalog gets the
    // selector's text, matching the choice in run().
    if (titles.size() == 1)
        tallow::info("cli", "With no argument: {} from {}.", titles.front().name,
                     titles.front().defaultExecutable(catalog.provisioningRoot()).string());
    else
        tallow::info("cli", "With no argument: the {} title selector over {}, then the chosen title, in this process.",
                     catalog.productName(), catalog.provisioningRoot().string());
    tallow::info("cli", "With an executable: run exactly that serial-identified executable (maintainer override).");
    tallow::info("cli", "Titles:");
    for (const TitleIdentity& title : titles)
        tallow::info("cli", "  {} ({})", title.name, title.serial);
    tallow::info("cli", "Options: -h, --help  Show this help and exit.");
}

FirstRunOutcome ProductHost::setupScreen(const TitleIdentity& title, bool windowAllowed) const {
    return FirstRunSetup(title).run(windowAllowed);
}

// Goes straight to the run when the executable is present or was just extracted; the setup screen
// comes up only for a `missing` answer. Closing that screen is the player's choice and gives 0,
// while a screen that could not help gives 2.
int ProductHost::runOnlyTitle() {
    const TitleIdentity& title = catalog.titles().front();
    if (launch.package && !enterUserData(launch.package->root)) return 2;
    const std::filesystem::path path = title.defaultExecutable(catalog.provisioningRoot());
    ProvisionReport report;
    if (provisionExecutable(title, path, &report) == ProvisionResult::missing) {
        const bool window = psx::config::show_window();
        // Without a window the setup screen could only say that the title has no disc; when a disc was
        // named and could not serve, that would be false: the run ends with what went wrong instead.
        if (!window && !report.text.empty()) {
            tallow::error("host", "{}{}", report.text, savedChoiceHint(title, report));
            return 2;
        }
        switch (setupScreen(title, window)) {
        case FirstRunOutcome::closed:
            return 0;
        case FirstRunOutcome::unavailable:
            return 2;
        case FirstRunOutcome::ready:
            // Its answer is not needed: selection judges whatever is at the path now.
            provisionExecutable(title, path);
            break;
        }
    }
    return runExecutable(path);
}

// Gives text only when the disc that failed came from the saved choice and the title has a file
// for it; the caller appends the result as it stands, so an empty string adds nothing.
std::string ProductHost::savedChoiceHint(const TitleIdentity& title, const ProvisionReport& report) const {
    if (report.origin != psx::cd::DiscOrigin::savedChoice) return {};
    const SavedDisc saved(title);
    // A reference into saved, which therefore has to live until the text is formatted.
    const std::optional<std::filesystem::path>& file = saved.file();
    if (!file) return {};
    return tallow::format("; the saved disc choice is kept in {}: run with ZENTRIX_SHOW_WINDOW=1 to choose "
                          "another disc image, or delete that file",
                          file->string());
}

// The file is judged before process() is called, so a refusal costs no window or device. The
// identity is dereferenced only once ok() has held.
int ProductHost::runExecutable(const std::filesystem::path& path) {
    SelectionResult selection = selectExecutableFile(path, catalog.titles());
    if (!selection.ok()) {
        tallow::error("boot", "{}", selection.text);
        return 2;
    }
    const TitleAvailability availability{.identity = *selection.identity,
                                         .index = selection.index,
                                         .path = path,
                                         .bytes = std::move(selection.bytes),
                                         .state = AvailabilityState::authenticated,
                                         .text = {}};
    Process& services = process();
    int status = 0;
    {
        // The inner block destroys the session before the status is returned, while the services
        // it refers to are still in place.
        TitleSession session(catalog, availability, TitleSession::Role::foreground, false, services.services);
        const TitleSession::EndCode end = runToEnd(session);
        if (end == TitleSession::EndCode::notStarted) {
            status = 2;
        } else if (end == TitleSession::EndCode::drawFault) {
            // Reported inside the block, while the session still exists. End codes other than the
            // two tested here leave the status at 0.
            services.device->reportFaultToPlayer();
            status = 3;
        }
    }
    return status;
}

TitleSession::EndCode ProductHost::runToEnd(TitleSession& session) {
    if (!session.boot()) {
        tallow::error("boot", "{} could not be started", session.availability.identity.name);
        return TitleSession::EndCode::notStarted;
    }
    // Claimed only after a successful boot. For a title chosen in the selector,
    // PickerSession::run() has by then destroyed its own Game along with that Game's debug server.
    session.claimDebugEndpoint();
    // The end code is the sole way out of the loop; a session that already left `running` during
    // boot is not stepped at all.
    while (session.endCode == TitleSession::EndCode::running)
        session.step();
    return session.endCode;
}

int ProductHost::runSelector() {
    Process& services = process();
    if (launch.package && !enterUserData(launch.package->root)) return 2;
    // Declared outside the loop because each selector binds to the same runtime.
    PickerRuntime runtime;
    // Every title gets the chance to extract its executable before the selector judges what is there.
    for (const TitleIdentity& title : catalog.titles())
        provisionExecutable(title, title.defaultExecutable(catalog.provisioningRoot()));
    const std::vector<TitleAvailability> provisioned =
        TitleAvailabilityProbe(catalog.provisioningRoot(), catalog.titles()).probe();
    const bool playable = std::any_of(provisioned.begin(), provisioned.end(), [](const TitleAvailability& t) {
        return t.state == AvailabilityState::authenticated;
    });
    // A selector with nothing to start would only lock the player in: each title's setup screen comes
    // first, and without a title set up there is nothing to select.
    if (!playable && !firstRun()) return 0;
    for (;;) {
        // Probed afresh for every selector: a title played in between may have been provisioned since.
        const std::vector<TitleAvailability> titles =
            TitleAvailabilityProbe(catalog.provisioningRoot(), catalog.titles()).probe();
        // wanted holds views into this string, so it needs a name that outlives them; splitting a
        // temporary would leave them dangling.
        const std::string list = psx::config::picker_titles();
        const std::vector<std::string_view> wanted = splitTitleList(list);
        const PickerContent content(titles, wanted);
        PickerSession selector(runtime, catalog, content, services.services);
        PickerSession::Result result = selector.run();
        if (result.outcome == PickerSession::Outcome::DrawFault) return endOnDrawFault();
        if (result.outcome == PickerSession::Outcome::Ended) return 0;
        // Refers into the session, so it must not be used after the reset below.
        const TitleIdentity& title = result.session->availability.identity;
        tallow::info("host", "starting {} ({})", title.name, title.serial);
        const TitleSession::EndCode end = runToEnd(*result.session);
        // The player is shown the fault before the session's teardown leaves its run-end report.
        if (end == TitleSession::EndCode::drawFault) return endOnDrawFault();
        // The title is torn down here, before the next pass builds a selector on the same device
        // and input.
        result.session.reset();
        if (end == TitleSession::EndCode::notStarted) return 2;
        // Returning to the selector, or a title whose run ended by itself, comes back here.
        if (static_cast<int>(end) >= 3) return 0;
    }
}

// One title's closed or unavailable screen does not end the round. With two titles, closing the
// first and supplying a disc for the second still gives true.
bool ProductHost::firstRun() const {
    const bool window = psx::config::show_window();
    bool supplied = false;
    for (const TitleIdentity& title : catalog.titles()) {
        if (setupScreen(title, window) != FirstRunOutcome::ready) continue;
        if (provisionExecutable(title, title.defaultExecutable(catalog.provisioningRoot())) != ProvisionResult::missing)
            supplied = true;
    }
    return supplied;
}

bool ProductHost::enterUserData(const std::filesystem::path& packageDirectory) const {
    std::optional<std::filesystem::path> directory;
    // The directory is named after the running binary without its extension: "player.bin" gives
    // "player". Renaming the binary therefore selects another data directory.
    if (const auto executable = tallow::platform::executable_path())
        directory = tallow::platform::user_data_directory(executable->stem().string());
    std::string error;
    if (!directory) {
        tallow::error("host", "{} cannot keep its data: {}", catalog.productName(), "no user-data directory");
        return false;
    }
    // Must come before the change of directory, which fails on a directory that does not exist.
    if (!tallow::platform::ensure_user_data_directory(*directory, error)) {
        tallow::error("host", "{} cannot keep its data: {}", catalog.productName(), error);
        return false;
    }
    std::error_code code;
    // The error_code overload reports failure instead of throwing, so the run can end with a
    // message. Once it succeeds, relative paths in the whole process resolve against the data
    // directory.
    std::filesystem::current_path(*directory, code);
    if (code) {
        tallow::error("host", "cannot enter {}: {}", directory->string(), code.message());
        return false;
    }
    tallow::info("host", "packaged run from {}; data in {}", packageDirectory.string(), directory->string());
    return true;
}

int ProductHost::endOnDrawFault() {
    // Both callers are in runSelector(), which has built the services already, so this returns the
    // device that faulted.
    process().device->reportFaultToPlayer();
    return 3;
}

} // namespace psx::host
