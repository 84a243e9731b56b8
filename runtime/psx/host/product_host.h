#pragma once
// The process's outer loop. It reads the launch configuration and the command line, decides what to run
// (the catalog's only title, or one executable named on the command line), makes the per-process
// services once, when a run first needs them, runs one title session to its end and turns the way it
// ended into the process exit status:
//   0  help (plain text on standard output), or a run that ended (budget, quit, return, guest end), or a
//      first-run setup closed by the player
//   1  the start-up save state or the native start refused (the process ends at once, from inside the run)
//   2  bad arguments, a packaged run without its data directory, a refused executable, a disc that was
//      named but cannot serve the title, a session that could not start, a first-run setup that could
//      not help
//   3  a draw fault, after it was shown to the player
// A run with a window whose saved or found disc cannot serve shows the setup screen again, with the reason.
// Main thread only.
#include "psx/config/config.h"
#include "psx/host/session_services.h"
#include "psx/host/title_catalog.h"
#include "psx/host/title_selection.h"
#include "psx/host/title_session.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace psx::render {
class RenderDevice;
}
namespace psx::input {
class HostInput;
}
namespace psx::platform {
class Watchdog;
}

namespace psx::host {

struct ProvisionReport;

class ProductHost {
public:
    // The per-process services, built once and destroyed with the host, in reverse member order.
    struct Process {
        explicit Process(const TitleCatalog& catalog, const psx::config::Config& launch);
        ~Process();
        Process(const Process&) = delete;
        Process& operator=(const Process&) = delete;

        psx::config::Config config;
        std::unique_ptr<psx::render::RenderDevice> device;
        std::string productName;
        std::atomic<bool> quitRequested{false};
        std::unique_ptr<psx::input::HostInput> input;
        RunBudget budget;
        SessionServices services;
        std::unique_ptr<psx::platform::Watchdog> watchdog;
    };

    explicit ProductHost(const TitleCatalog& catalog);
    ~ProductHost();
    ProductHost(const ProductHost&) = delete;
    ProductHost& operator=(const ProductHost&) = delete;

    int run(int argc, char** argv);
    void printUsage(const char* programName) const;
    int runOnlyTitle();
    int runExecutable(const std::filesystem::path& path);
    // The same; a refusal of the executable ends with `remedy` when one is given.
    int runExecutable(const std::filesystem::path& path, std::string_view remedy);
    // The same over a selection already made of the file at `path`.
    int runSelected(SelectionResult selection, const std::filesystem::path& path, std::string_view remedy);
    // For a disc that failed as the saved choice: where that choice is kept and how to change it, as the
    // tail of the run's last line; empty otherwise.
    std::string savedChoiceHint(const TitleIdentity& title, const ProvisionReport& report) const;
    // The line a refused executable is reported with: the selection's text with the path, and for an
    // unknown serial what the argument is for.
    std::string refusal(const SelectionResult& selection, const std::filesystem::path& path,
                        std::string_view remedy) const;
    // The title selector over a catalog of other than one title. When no title can start, each title's
    // first-run setup screen comes first, and without one set up the run ends (0).
    int runSelector();
    TitleSession::EndCode runToEnd(TitleSession& session);
    bool enterUserData(const std::filesystem::path& packageDirectory) const;
    // Every title's first-run setup screen in catalog order, each accepted disc provisioning the title's
    // executable; true when at least one of those provisionings found or extracted it.
    bool firstRun() const;
    Process& process();
    int endOnDrawFault();

    // Null until a run first needs the services.
    bool hasProcess() const { return process_ != nullptr; }

    const TitleCatalog& catalog;
    const psx::config::Config launch;

private:
    std::unique_ptr<Process> process_;
};

} // namespace psx::host
