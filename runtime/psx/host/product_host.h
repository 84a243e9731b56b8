#pragma once
// The process's outer loop. It reads the launch configuration and the command line, decides what to run
// (the catalog's only title, one executable named on the command line, or the title selector over a
// catalog of other than one title), makes the per-process services once, when a run first needs them,
// runs one title session at a time to its end and turns the way it ended into the process exit status:
//   0  help (the usage lines on "cli"), or a run that ended (budget, quit, return, guest end), or a
//      first-run setup closed by the player, or a selector left without a title, or a catalog of other
//      than one title whose setup screens set none up
//   1  the start-up save state failed to apply, or the native crt0 start refused: the process ends at
//      once, from inside the run
//   2  unexpected arguments, a packaged run without its data directory, a refused executable, a session
//      that could not start, the only title's first-run setup that could not help (without a window, a
//      disc that was named but could not serve ends here with what went wrong with it, not with "has no
//      disc")
//   3  a draw fault, after it was shown to the player
// Main thread only.
#include "psx/config/config.h"
#include "psx/host/session_services.h"
#include "psx/host/title_catalog.h"
#include "psx/host/title_session.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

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
enum class FirstRunOutcome : std::uint8_t;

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
    virtual ~ProductHost();
    ProductHost(const ProductHost&) = delete;
    ProductHost& operator=(const ProductHost&) = delete;

    int run(int argc, char** argv);
    void printUsage(const char* programName) const;
    int runOnlyTitle();
    int runExecutable(const std::filesystem::path& path);
    int runSelector();
    TitleSession::EndCode runToEnd(TitleSession& session);
    bool enterUserData(const std::filesystem::path& packageDirectory) const;
    // Every title's first-run setup screen in catalog order, each accepted disc provisioning the title's
    // executable; true when at least one of those provisionings answered other than `missing`.
    bool firstRun() const;
    Process& process();
    int endOnDrawFault();

    // Null until a run first needs the services.
    bool hasProcess() const { return process_ != nullptr; }

    const TitleCatalog& catalog;
    const psx::config::Config launch;

protected:
    // The title's first-run setup screen (FirstRunSetup::run); tests stand in for the player's answer.
    virtual FirstRunOutcome setupScreen(const TitleIdentity& title, bool windowAllowed) const;

private:
    // For a disc that failed as the saved choice: where that choice is kept and how to change it, as the
    // tail of the run's last line; empty otherwise.
    std::string savedChoiceHint(const TitleIdentity& title, const ProvisionReport& report) const;

    std::unique_ptr<Process> process_;
};

} // namespace psx::host
