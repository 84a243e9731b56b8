#pragma once
// The seam between the reusable runtime and a title layer. A title binds its game to the runtime with a
// GameRuntime object (the catalog owns it; every session, Game and Core of the title refers to it), whose
// virtual operations the runtime calls at fixed points of a session, and a FrameDriver per Game that runs
// one display field of the game's main loop. Every operation but `registerOverrides` and `debugMenu` has a
// default, and every default but `createFrameDriver`'s fits a title that does not care; a title overrides
// only the slots it needs.
//
// The slot order of GameRuntime is fixed: titles built against it override by position. Everything here
// is called on the main thread, between guest executions.
#include "psx/core/guest_memory.h"
#include "psx/frame/emulated_time.h"
#include "psx/game/guest_packet_pool_windows.h"
#include "psx/game/psx_exe_image.h"
#include "psx/host/logo_image.h"
#include "tallow/cvar.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

class Core;
class Game;

namespace psx::input {
struct PadDelivery;
}
namespace psx::cd {
struct StockReadLanding;
}
namespace psx::present {
class ReplayFrame;
class GuestWidescreenProjection;
struct OutlineFont;
class OutlineGlyphs;
struct LogoTexture;
} // namespace psx::present
namespace psx::state {
class NativeStatePort;
}

namespace psx::game {

class TitleDebugMenu;
// The title's sound: its tap on the sound output, and the tracks its sound test plays. Once per display
// field the sound pump hands the tap the field's interleaved 16-bit stereo frames at 44,100 Hz. A title
// whose sound has no tracks keeps the defaults of the four track operations: nothing plays and its sound
// test lists none.
class TitleAudio {
public:
    virtual ~TitleAudio() = default;
    virtual void fieldSamples(const std::int16_t* frames, int count) = 0;
    // The name of what plays now; empty when nothing does.
    virtual std::string_view nowPlaying() { return {}; }
    virtual int trackCount() { return 0; }
    // The name of track i, 0 <= i < trackCount().
    virtual std::string_view trackName(int) { return {}; }
    // Plays track i; -1 stops.
    virtual void play(int) {}
};

// One integer setting a title offers in the menu beside the presentation settings.
struct TitleIntSetting {
    const char* key = nullptr;
    const char* label = nullptr;
    const char* help = nullptr;
    tallow::cvar::Var<long>* variable = nullptr;
    std::int64_t minimum = 0;
    std::int64_t maximum = 0;
    std::int64_t step = 1;
    const char* const* valueNames = nullptr;
    std::size_t valueNameCount = 0;

    // The menu's value text: the label of the snapped effective value, else the number followed by the
    // third text (no blank between).
    std::string text() const;
};

// Where the title keeps its files: the memory-card file path and the user-data directory name.
struct HostIdentity {
    const char* memoryCardPath = nullptr;
    const char* userDataSlug = nullptr;
};

// The title's per-Game state object: made by createSession, owned and destroyed by the Game.
class TitleSessionState {
public:
    virtual ~TitleSessionState() = default;
};

// Runs the game's main loop one display field at a time; one per Game.
class FrameDriver {
public:
    virtual ~FrameDriver() = default;
    // One iteration of the main loop for the field numbered `frame` (the session's step, from 1). It must
    // make the frame presenter commit exactly one frame record.
    virtual void stepFrame(Core& core, unsigned frame) = 0;
    // Whether the game has passed its one-time boot prefix.
    virtual bool pastBootPrefix() const { return true; }
};

// Which draw primitives belong to the title's interface layer when the picture is cropped.
class CropUiLayers {
public:
    virtual ~CropUiLayers() = default;
    virtual bool showsUi(std::uint32_t primitiveKey) const = 0;
};

class GameRuntime {
public:
    virtual ~GameRuntime() = default;

    // Loads the image as the top-level PS-X EXE named "boot executable" and returns the loader's result
    // unchanged.
    virtual psx::cpu::PsxExeLoadResult admitExecutable(Core& core, std::span<const std::uint8_t> image);
    // After the frame loop is prepared and, in a played session with a render device, its first picture
    // shown.
    virtual void startProgram(Core&) {}
    // After sound, pads and memory card are initialised.
    virtual void registerOverrides(Game& game) = 0;
    // Last but one step of the Game's wiring; may answer none.
    virtual std::unique_ptr<TitleSessionState> createSession(Game&) { return nullptr; }
    // Last step of the Game's wiring; a title that keeps this default cannot run.
    virtual std::unique_ptr<FrameDriver> createFrameDriver(Game&) { return nullptr; }
    // Once per field while the guest's BIOS pad service is armed.
    virtual void deliverPad(Core&, const psx::input::PadDelivery&) {}
    // How many pad ports the title reads.
    virtual int padPorts() const { return 1; }
    // After each native CD read lands in guest memory.
    virtual void stockCdReadLanded(Core&, const psx::cd::StockReadLanding&) {}
    // The physical RAM range in which the title loads guest code modules from the disc; a landed range
    // outside it is not published as a code module.
    virtual GuestAddressRange guestCodeModuleWindow() const { return {}; }
    // Where the title's GPU packet pools are right now; none by default.
    virtual std::optional<psx::gpu::PacketPoolExtent> packetPool(Core&) const { return std::nullopt; }
    // Whether the title declares in-between frames.
    virtual bool interpolates() const { return false; }
    virtual psx::present::ReplayFrame* replayFrame(Core&) { return nullptr; }
    virtual bool sealedFrameIsCut(Core&) const { return false; }
    // The host deadline (milliseconds) of the next field's picture: by default the frame pacer of the core's
    // Game, which steps emulated time by the cadence. The presenter also asks for an in-between field that
    // keeps the picture before it, only to step the pacer, and drops the answer.
    virtual std::optional<double> presentDeadline(Core& core, psx::frame::FieldCadence cadence);
    // 0: the display's own height.
    virtual int displayHeight() const { return 0; }
    virtual psx::present::GuestWidescreenProjection* guestWidescreenProjection() const { return nullptr; }
    virtual CropUiLayers* cropUiLayers(Core&) const { return nullptr; }
    virtual std::span<const psx::present::OutlineFont> outlineFonts(Core&) const { return {}; }
    virtual const psx::present::OutlineGlyphs* outlineGlyphs(Core&) const { return nullptr; }
    virtual bool showsOwnLogo(Core&) const { return false; }
    virtual std::span<const psx::present::LogoTexture> logoTextures() const { return {}; }
    // The title's logo as the last sealed frame record shows it, for the title selector's panels: none
    // unless the title names logo textures and says its picture shows its logo now.
    virtual std::optional<psx::host::LogoImage> panelLogo(Core& core) const;
    virtual bool guestPictureIsNativeWidth(const Game&) const { return false; }
    virtual TitleDebugMenu* debugMenu() const = 0;
    virtual TitleAudio* audio(Core&) const { return nullptr; }
    // All ones: the title declares no input phase.
    virtual std::uint64_t inputPhase(Core&) const { return ~std::uint64_t{0}; }
    virtual psx::state::NativeStatePort* nativeState(Core&) const { return nullptr; }
    // The run-end report's last step.
    virtual void reportRun(Core&) const {}
    virtual const HostIdentity* hostIdentity() const { return nullptr; }
    virtual std::span<const TitleIntSetting> titleIntSettings() const { return {}; }
};

} // namespace psx::game
