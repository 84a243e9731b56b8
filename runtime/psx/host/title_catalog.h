#pragma once
// What the product host knows of the titles it can run: each title's constant identity (the one boot
// executable it accepts and where it keeps its files) and a catalog that lists the identities with their
// runtime objects. The title layer defines the identity and builds the catalog; the host makes the catalog
// first and keeps it until the process ends, so every runtime outlives every session. Main thread only.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace psx::game {
class GameRuntime;
}

namespace psx::host {

// Referenced, never copied, by the catalog, selection, provisioning, the session and the Game.
struct TitleIdentity {
    std::string_view name;
    std::string_view serial;
    std::string_view userDataSlug;
    std::uint64_t executableSize = 0;
    // 64 lower-case hexadecimal characters; empty while the title's executable has not been measured.
    std::string_view executableSha256;
    std::uint32_t entry = 0;
    std::uint32_t globalPointer = 0;
    std::uint32_t textAddress = 0;
    std::uint32_t textSize = 0;
    std::uint32_t stackAddress = 0;
    std::uint32_t stackOffset = 0;
    const char* discEnvVar = nullptr;
    std::string_view discBootFile;
    // The title's own judgement of an executable that passed every other check: empty when the title's
    // start can perform the executable's start-up code, else why not, in words for the log. Selection asks
    // it last and only while no digest is pinned, so that the setup screen, provisioning and the run refuse
    // alike what the start would refuse; a pinned digest admits the one executable it names.
    std::string (*startUpRefusal)(std::span<const std::uint8_t> executable) = nullptr;

    // The one place the provisioned executable's location is formed: root / slug / serial.
    std::filesystem::path defaultExecutable(const std::filesystem::path& root) const;
};

class TitleCatalog {
public:
    virtual ~TitleCatalog() = default;
    // The product's display name: the window title, the usage text, host messages.
    virtual std::string_view productName() const = 0;
    // Where boot executables are provisioned.
    virtual std::filesystem::path provisioningRoot() const = 0;
    // The titles in catalog order; a catalog index is a position here.
    virtual std::span<const TitleIdentity> titles() const = 0;
    virtual psx::game::GameRuntime& runtime(std::size_t index) const = 0;
};

} // namespace psx::host
