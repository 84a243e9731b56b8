#include "psx/host/product_host.h"

#include "psx/debug/memcensus.h"
#include "psx/host/first_run_setup.h"
#include "psx/host/provisioning.h"
#include "psx/host/title_availability.h"
#include "psx/host/title_selection.h"
#include "psx/input/host_input.h"
#include "psx/platform/watchdog.h"
#include "psx/render/render_device.h"
#include "tallow/log.h"
#include "tallow/platform.h"

#include <string_view>
#include <system_error>

namespace psx::host {

ProductHost::Process::Process(const TitleCatalog& catalog, const psx::config::Config& launch)
    : config(launch), device(std::make_unique<psx::render::RenderDevice>()),
      productName(catalog.productName()), input(std::make_unique<psx::input::HostInput>()),
      budget(RunBudget::fromConfig(config)),
      services{.config = config,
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
    if (argc != 2 || (!argument.empty() && argument.front() == '-')) {
        tallow::error("cli", "unexpected arguments; see {} --help", programName);
        return 2;
    }
    return runExecutable(std::filesystem::path(argument));
}

void ProductHost::printUsage(const char* programName) const {
    tallow::info("cli", "Usage: {} [executable]", std::filesystem::path(programName).filename().string());
    const auto titles = catalog.titles();
    if (titles.size() == 1) {
        tallow::info("cli", "With no argument: {} from {}.", titles.front().name,
                     titles.front().defaultExecutable(catalog.provisioningRoot()).string());
    } else {
        tallow::info("cli", "With no argument: the {} title selector over {}, then the chosen title, in this process.",
                     catalog.productName(), catalog.provisioningRoot().string());
    }
    tallow::info("cli", "With an executable: run exactly that serial-identified executable (maintainer override).");
    tallow::info("cli", "Titles:");
    for (const TitleIdentity& title : titles)
        tallow::info("cli", "  {} ({})", title.name, title.serial);
    tallow::info("cli", "Options: -h, --help  Show this help and exit.");
}

int ProductHost::runOnlyTitle() {
    const TitleIdentity& title = catalog.titles().front();
    if (launch.package && !enterUserData(launch.package->root)) return 2;
    const std::filesystem::path path = title.defaultExecutable(catalog.provisioningRoot());
    if (provisionExecutable(title, path) == ProvisionResult::missing) {
        switch (FirstRunSetup(title).run(psx::config::show_window())) {
        case FirstRunOutcome::closed:
            return 0;
        case FirstRunOutcome::unavailable:
            return 2;
        case FirstRunOutcome::ready:
            provisionExecutable(title, path);
            break;
        }
    }
    return runExecutable(path);
}

int ProductHost::runExecutable(const std::filesystem::path& path) {
    SelectionResult selection = selectExecutableFile(path, catalog.titles());
    if (selection.kind != SelectionKind::selected) {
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
    // The selector that would choose among several titles is not part of this build; this product's
    // catalog holds one title, which never comes here.
    tallow::error("host", "{} offers {} titles, but this build has no title selector", catalog.productName(),
                  catalog.titles().size());
    return 2;
}

bool ProductHost::enterUserData(const std::filesystem::path& packageDirectory) const {
    std::optional<std::filesystem::path> directory;
    if (const auto executable = tallow::platform::executable_path())
        directory = tallow::platform::user_data_directory(executable->stem().string());
    std::string error;
    if (!directory || !tallow::platform::ensure_user_data_directory(*directory, error)) {
        tallow::error("host", "{} cannot keep its data: {}", catalog.productName(),
                      error.empty() ? std::string("no user-data directory") : error);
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
