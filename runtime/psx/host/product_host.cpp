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
#include <cstdio>
#include <string_view>
#include <system_error>
#include <vector>

namespace psx::host {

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

ProductHost::Process::~Process() {
    watchdog.reset();
    input.reset();
    device.reset();
}

ProductHost::ProductHost(const TitleCatalog& catalog_)
    : catalog(catalog_), launch(psx::config::Config::fromEnvironment()) {}

ProductHost::~ProductHost() = default;

ProductHost::Process& ProductHost::process() {
    if (process_ == nullptr) process_ = std::make_unique<Process>(catalog, launch);
    return *process_;
}

int ProductHost::run(int argc, char** argv) {
    const char* programName = argc > 0 && argv != nullptr && argv[0] != nullptr ? argv[0] : "product";
    if (launch.package) psx::config::applyPackagedDefaults(launch.package->share);
    if (argc <= 1) return catalog.titles().size() == 1 ? runOnlyTitle() : runSelector();

    const std::string_view argument = argc == 2 ? std::string_view(argv[1]) : std::string_view();
    if (argument == "--help" || argument == "-h") {
        printUsage(programName);
        return 0;
    }
    if (argc != 2) {
        std::string given;
        for (int i = 1; i < argc; ++i) given += tallow::format("{}'{}'", i > 1 ? " " : "", argv[i] ? argv[i] : "");
        tallow::error("cli", "{} arguments given ({}), but at most one is taken; see {} --help", argc - 1, given,
                      programName);
        return 2;
    }
    if (!argument.empty() && argument.front() == '-') {
        tallow::error("cli", "'{}' is not an option; see {} --help", argument, programName);
        return 2;
    }
    return runExecutable(std::filesystem::path(argument));
}

namespace {

std::string userFile(std::string_view directory, std::string_view name) {
    const auto path = tallow::platform::user_data_directory(directory);
    if (!path) return "(no per-user directory: HOME is not set)";
    return name.empty() ? path->string() : (*path / std::string(name)).string();
}

} // namespace

void ProductHost::printUsage(const char* programName) const {
    // Plain text on standard output, where a player who asked for help looks for it; no line is wider
    // than a terminal's 80 columns, so a per-user path stands on a line of its own.
    std::string text;
    const std::string program = std::filesystem::path(programName).filename().string();
    tallow::format_to(text, "Usage: {} [executable]\n", program);
    const auto titles = catalog.titles();
    if (titles.size() == 1) {
        tallow::format_to(text, "With no argument: {} from {}.\n", titles.front().name,
                          titles.front().defaultExecutable(catalog.provisioningRoot()).string());
    } else {
        tallow::format_to(text, "With no argument: the {} title selector over\n  {}\nthen the chosen title.\n",
                          catalog.productName(), catalog.provisioningRoot().string());
    }
    text += "With an executable: run exactly that file, a copy of the game's start-up\n"
            "executable (named as on the disc).\n";
    text += "Titles:\n";
    for (const TitleIdentity& title : titles)
        tallow::format_to(text, "  {} ({})\n", title.name, title.serial);
    text += "Options: -h, --help  Show this help and exit.\n";

    for (const TitleIdentity& title : titles) {
        if (title.discBootFile.empty()) continue;
        tallow::format_to(text,
                          "\n{}'s disc image (a .chd file), from which the executable is extracted\n"
                          "when it is missing or differs, is the first of:\n",
                          title.name);
        if (title.discEnvVar != nullptr)
            tallow::format_to(text, "  {} or ZENTRIX_DISC, from the environment or from KEY=value\n",
                              title.discEnvVar);
        else
            text += "  ZENTRIX_DISC, from the environment or from KEY=value\n";
        text += "    lines of ./.env;\n";
        tallow::format_to(text, "  the saved disc choice in\n    {}\n", userFile(title.userDataSlug, "disc-path"));
        text += "    (delete that file to forget the choice);\n";
        tallow::format_to(text,
                          "  a *.chd file in the working directory: the first by name that holds\n"
                          "    {}, else the first by name.\n",
                          title.name);
    }
    std::string stem = program;
    if (const auto executable = tallow::platform::executable_path()) stem = executable->stem().string();
    text += "\nSettings (environment):\n";
    text += "  ZENTRIX_SHOW_WINDOW=1  show the game in a window; without it, or without a\n"
            "                         display, the run ends after 120 display fields.\n";
    text += "  ZENTRIX_ASSET_DIR=DIR  the directory holding the menu's assets/ folder\n"
            "                         (else the working directory).\n";
    tallow::format_to(text,
                      "  ZENTRIX_SETTINGS=FILE  the settings file; without it a run with a window\n"
                      "                         keeps its settings in\n"
                      "    {},\n"
                      "                         a hidden run in memory only.\n",
                      userFile(stem, "settings.ini"));
    text += "\nExit status: 0 help, or a run that ended; 1 a start-up save state refused;\n"
            "2 bad arguments, a refused executable, no usable disc image, or a title\n"
            "that could not start; 3 a draw fault; 130 Ctrl+C or SIGTERM.\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

int ProductHost::runOnlyTitle() {
    const TitleIdentity& title = catalog.titles().front();
    if (launch.package && !enterUserData(launch.package->root)) return 2;
    const std::filesystem::path path = title.defaultExecutable(catalog.provisioningRoot());
    const bool window = psx::config::show_window();
    const std::string remedy = tallow::format(
        "it was extracted from the disc: set {}ZENTRIX_DISC to {}'s disc image to extract it again",
        title.discEnvVar != nullptr ? std::string(title.discEnvVar) + " or " : std::string(), title.name);
    // A player is never locked out: a disc chosen or found before that cannot serve, or an executable that
    // cannot be written, leads a run with a window back to the setup screen, with the reason on it; for a
    // disc, the screen comes once per run.
    bool setupShown = false;
    for (;;) {
        ProvisionReport report;
        const ProvisionResult provisioned = provisionExecutable(title, path, &report);
        const bool firstRun = provisioned == ProvisionResult::missing &&
                              (report.reason == MissingReason::noDisc || report.reason == MissingReason::noBootFile);
        std::string reason; // why the setup screen is shown again; empty on a first run
        if (firstRun) {
            if (setupShown) {
                tallow::error("host", "{} found no disc image even after the setup screen", title.name);
                return 2;
            }
        } else if (report.reason != MissingReason::none) {
            // A disc was named and cannot serve: said as it is, unless choosing another mends it. An
            // executable that cannot be written brings the screen back each time: only the player can mend
            // that, outside the program, and then choose the disc again.
            const bool unwritten = report.reason == MissingReason::notWritten;
            if (!window || (!unwritten && (!report.choosable() || setupShown))) {
                tallow::error("host", "{}{}", report.text, savedChoiceHint(title, report));
                return 2;
            }
            reason = report.screen;
        } else {
            SelectionResult selection = selectExecutableFile(path, catalog.titles());
            if (selection.ok() || !window || setupShown) return runSelected(std::move(selection), path, remedy);
            // The executable on file is not the title's and no disc names another: a disc chosen now
            // supplies it again.
            tallow::info("host", "{}", refusal(selection, path, remedy));
            reason = tallow::format("The game's start-up file extracted before cannot be used. Choose the {} disc "
                                    "image to extract it again.",
                                    title.name);
        }
        setupShown = true;
        switch (FirstRunSetup(title).run(window, reason)) {
        case FirstRunOutcome::closed:
            return 0;
        case FirstRunOutcome::unavailable:
            // The screen could not help: what failed stays the run's last word.
            if (!reason.empty() && report.reason != MissingReason::none)
                tallow::error("host", "{}{}", report.text, savedChoiceHint(title, report));
            return 2;
        case FirstRunOutcome::ready:
            break;
        }
    }
}

std::string ProductHost::savedChoiceHint(const TitleIdentity& title, const ProvisionReport& report) const {
    if (report.origin != psx::cd::DiscOrigin::savedChoice) return {};
    const SavedDisc saved(title);
    const std::optional<std::filesystem::path>& file = saved.file();
    if (!file) return {};
    return tallow::format("; the saved disc choice is kept in {}: run with ZENTRIX_SHOW_WINDOW=1 to choose "
                          "another disc image, or delete that file",
                          file->string());
}

int ProductHost::runExecutable(const std::filesystem::path& path) {
    return runExecutable(path, {});
}

int ProductHost::runExecutable(const std::filesystem::path& path, std::string_view remedy) {
    return runSelected(selectExecutableFile(path, catalog.titles()), path, remedy);
}

int ProductHost::runSelected(SelectionResult selection, const std::filesystem::path& path, std::string_view remedy) {
    if (selection.kind != SelectionKind::selected) {
        tallow::error("boot", "{}", refusal(selection, path, remedy));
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
        TitleSession session(catalog, availability, TitleSession::Role::foreground, false, services.services);
        const TitleSession::EndCode end = runToEnd(session);
        if (end == TitleSession::EndCode::notStarted) {
            status = 2;
        } else if (end == TitleSession::EndCode::drawFault) {
            services.device->reportFaultToPlayer();
            status = 3;
        }
    }
    return status;
}

std::string ProductHost::refusal(const SelectionResult& selection, const std::filesystem::path& path,
                                 std::string_view remedy) const {
    if (selection.kind == SelectionKind::unsupported) {
        // The argument names a boot executable; people give it a disc image, or nothing by accident.
        std::string serials;
        std::string variables;
        for (const TitleIdentity& title : catalog.titles()) {
            tallow::format_to(serials, "{}{}", serials.empty() ? "" : " or ", title.serial);
            if (title.discEnvVar != nullptr) tallow::format_to(variables, "{} or ", title.discEnvVar);
        }
        const std::string opening =
            path.empty() ? std::string("the executable argument is empty") : selection.text;
        return tallow::format(
            "{}: the argument is a boot executable, a file named {}; a disc image is given through "
            "{}ZENTRIX_DISC, with no argument",
            opening, serials, variables);
    }
    std::string line = selection.text;
    const std::string shown = path.string();
    if (line.find(shown) == std::string::npos) tallow::format_to(line, " ({})", shown);
    if (!remedy.empty()) tallow::format_to(line, "; {}", remedy);
    return line;
}

TitleSession::EndCode ProductHost::runToEnd(TitleSession& session) {
    if (!session.boot()) {
        tallow::error("boot", "{} could not be started", session.availability.identity.name);
        return TitleSession::EndCode::notStarted;
    }
    while (session.endCode == TitleSession::EndCode::running)
        session.step();
    return session.endCode;
}

int ProductHost::runSelector() {
    if (launch.package && !enterUserData(launch.package->root)) return 2;
    Process& services = process();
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
        const std::string list = psx::config::picker_titles();
        const std::vector<std::string_view> wanted = splitTitleList(list);
        const PickerContent content(titles, wanted);
        PickerSession selector(runtime, catalog, content, services.services);
        PickerSession::Result result = selector.run();
        if (result.outcome == PickerSession::Outcome::DrawFault) return endOnDrawFault();
        if (result.outcome == PickerSession::Outcome::Ended) return 0;
        const TitleIdentity& title = result.session->availability.identity;
        tallow::info("host", "starting {} ({})", title.name, title.serial);
        const TitleSession::EndCode end = runToEnd(*result.session);
        result.session.reset();
        if (end == TitleSession::EndCode::drawFault) return endOnDrawFault();
        if (end == TitleSession::EndCode::notStarted) return 2;
        // Returning to the selector, or a title whose run ended by itself, comes back here.
        if (static_cast<int>(end) >= 3) return 0;
    }
}

bool ProductHost::firstRun() const {
    const bool window = psx::config::show_window();
    bool supplied = false;
    for (const TitleIdentity& title : catalog.titles()) {
        if (FirstRunSetup(title).run(window) != FirstRunOutcome::ready) continue;
        if (provisionExecutable(title, title.defaultExecutable(catalog.provisioningRoot())) != ProvisionResult::missing)
            supplied = true;
    }
    return supplied;
}

bool ProductHost::enterUserData(const std::filesystem::path& packageDirectory) const {
    std::optional<std::filesystem::path> directory;
    if (const auto executable = tallow::platform::executable_path())
        directory = tallow::platform::user_data_directory(executable->stem().string());
    std::string error;
    if (!directory) {
        tallow::error("host", "{} cannot keep its data: {}", catalog.productName(), "no user-data directory");
        return false;
    }
    if (!tallow::platform::ensure_user_data_directory(*directory, error)) {
        tallow::error("host", "{} cannot keep its data: {}: {}", catalog.productName(), directory->string(),
                      error);
        return false;
    }
    std::error_code code;
    std::filesystem::current_path(*directory, code);
    if (code) {
        tallow::error("host", "cannot enter {}: {}", directory->string(), code.message());
        return false;
    }
    tallow::info("host", "packaged run from {}; data in {}", packageDirectory.string(), directory->string());
    return true;
}

int ProductHost::endOnDrawFault() {
    process().device->reportFaultToPlayer();
    return 3;
}

} // namespace psx::host
