// The Game as the composition root: member order, wiring, the title's session state and frame driver made
// last and destroyed first, the shutdown reports, two Games side by side; the runtime interface's defaults;
// the title catalog.
#include "psx/catalog/single_title_catalog.h"
#include "psx/game/game.h"

#include "guest_fixture.h"

#include "emucore/psx/gte/gte.h"
#include "emucore/psx/mdec/mdec.h"
#include "psx/debug/debug_channel.h"
#include "psx/present/drawn_logo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

using zentrix::test::LogCapture;

// Builds whole Games over small runtimes and checks what they do while they are made, used and
// destroyed. The spy runtime and the objects it hands out append to this list during the Game's
// construction and destruction, so the order of events becomes a plain list to compare; it is
// shared, so a test that reads it clears it first. MinimalRuntime answers only what it must, which
// leaves the interface's defaults to be seen, and LogoRuntime counts the questions put to it. The
// last tests wrap a runtime in a title catalog.
std::vector<std::string> gEvents;
// The spies' Game holds this channel's endpoint for as long as its debug server exists.
psx::debug::DebugChannel gSpyChannel;

// Whether the Game's devices still exist, as far as their going is seen from outside: the debug server lets
// go of its endpoint when it goes, and it is declared after most of them and before the title's objects.
std::string devices(Game& game) {
    // Called from the destructors of the title's objects, while the Game itself is being
    // destroyed. A back-pointer may still read the same after its member has ended, so the
    // channel, which lives outside the Game, gives the firmer sign.
    return game.timing.game == &game && game.core.game == &game && gSpyChannel.holds(&game.dbgServer)
               ? "devices alive"
               : "devices gone";
}

// What the title's objects see of their Game when they are made and destroyed.
struct SessionSpy : psx::game::TitleSessionState {
    Game& game;
    explicit SessionSpy(Game& g) : game(g) {}
    ~SessionSpy() override {
        gEvents.push_back("session");
        gEvents.push_back(devices(game));
    }
};

struct DriverSpy : psx::game::FrameDriver {
    Game& game;
    explicit DriverSpy(Game& g) : game(g) {}
    ~DriverSpy() override {
        // Members are destroyed in reverse order of declaration; frameDriver is declared after
        // session, so the session pointer is still set when the driver ends.
        gEvents.push_back(game.session != nullptr ? "driver, session alive" : "driver late");
        gEvents.push_back(devices(game));
    }
    void stepFrame(Core&, unsigned) override {}
};

class SpyRuntime : public psx::game::GameRuntime {
public:
    bool makeDriver = true;
    const psx::game::HostIdentity* identity = nullptr;
    void registerOverrides(Game&) override {}
    psx::game::TitleDebugMenu* debugMenu() const override { return nullptr; }
    // Runs inside the Game's constructor, so the checks below see the machine at the moment the
    // title first gets hold of it: devices wired, mods initialised, no frame driver yet.
    std::unique_ptr<psx::game::TitleSessionState> createSession(Game& game) override {
        // Wired before the title's objects are made.
        gEvents.push_back("createSession");
        EXPECT_EQ(game.core.game, &game);
        EXPECT_EQ(game.timing.game, &game);
        EXPECT_EQ(game.pad.game, &game);
        EXPECT_EQ(game.hle.game, &game);
        EXPECT_EQ(game.sio0.game, &game);
        EXPECT_EQ(game.fmv.game, &game);
        EXPECT_EQ(game.platformHle.game, &game);
        EXPECT_TRUE(game.mods.initialised);
        EXPECT_TRUE(game.cdController.tickSourceBound());
        std::uint32_t seed = 0;
        std::memcpy(&seed, game.core.ram + 0x9010, 4);
        EXPECT_EQ(seed, 1u);
        EXPECT_EQ(game.frameDriver, nullptr);
        // devices() relies on this claim later. The spy Games share one channel, so a Game has to
        // give the endpoint up when it goes, before the next one claims it.
        game.dbgServer.channel = &gSpyChannel;
        EXPECT_TRUE(game.dbgServer.claimEndpoint());
        return std::make_unique<SessionSpy>(game);
    }
    std::unique_ptr<psx::game::FrameDriver> createFrameDriver(Game& game) override {
        gEvents.push_back("createFrameDriver");
        EXPECT_NE(game.session, nullptr) << "the session state exists before the frame driver is made";
        if (!makeDriver) return nullptr;
        return std::make_unique<DriverSpy>(game);
    }
    const psx::game::HostIdentity* hostIdentity() const override { return identity; }
};

// A title that overrides nothing but what it must.
class MinimalRuntime : public psx::game::GameRuntime {
public:
    void registerOverrides(Game&) override {}
    psx::game::TitleDebugMenu* debugMenu() const override { return nullptr; }
};

TEST(Game, MembersAreDeclaredInConstructionOrder) {
    MinimalRuntime runtime;
    auto game = std::make_unique<Game>(runtime);
    // Members of equal access lie at rising addresses in their order of declaration, which is also
    // the order of construction, so comparing neighbouring addresses checks it. A member moved in
    // the class has to move here too.
    const std::vector<const void*> order = {
        &game->config,         &game->renderDevice,   &game->core,           &game->timing,
        &game->pacer,          &game->fieldDigest,    &game->stockCd,        &game->disc,
        &game->cdController,   &game->xa,             &game->snapshotter,    &game->padFrameProbes,
        &game->hle,            &game->sio0,           &game->dmaCallbacks,   &game->pad,
        &game->repl,           &game->fmv,            &game->presenter,      &game->renderState,
        &game->framePresenter, &game->ownerJournal,   &game->guestProjection, &game->outlineText,
        &game->audio,          &game->overlay,        &game->platformHle,    &game->memcard,
        &game->mods,           &game->run,            &game->dbgServer,      &game->bugReport,
        &game->gpuPerf,        &game->spu,            &game->mdecCore,       &game->productName,
        &game->title,          &game->executablePath, &game->session,        &game->frameDriver,
        &game->productFrameLoopPrepared};
    for (std::size_t i = 1; i < order.size(); ++i)
        EXPECT_LT(order[i - 1], order[i]) << "member " << i;
}

TEST(Game, WiresEverythingBeforeTheTitlesObjectsAndDestroysThemFirst) {
    gEvents.clear();
    SpyRuntime runtime;
    LogCapture log;
    auto game = std::make_unique<Game>(runtime);
    EXPECT_EQ(gEvents, (std::vector<std::string>{"createSession", "createFrameDriver"}));
    EXPECT_TRUE(game->cdController.tickSourceBound()) << "the controller is reset before its clock is bound";
    EXPECT_EQ(game->cdController.irqEnable, 0x1F);
    EXPECT_EQ(game->core.dispatchEpoch.value(), 2u);
    EXPECT_EQ(&game->requireFrameDriver(), game->frameDriver.get());
    EXPECT_TRUE(log.contains("[render] render path: record"));
    EXPECT_EQ(game->core.renderPath, psx::present::RenderPath::record);
    EXPECT_FALSE(game->workClock.started()) << "the clock the title's coroutines are built over stays stopped";
    gEvents.clear();
    game.reset();
    // Each destructor adds a pair: its own entry, then the state in which it found the devices.
    EXPECT_EQ(gEvents, (std::vector<std::string>{"driver, session alive", "devices alive", "session",
                                                 "devices alive"}));
}

// The disc's hunk-cache report comes first, then the card's syscalls; a run that never opened its disc (the
// executable was already extracted) still reports it, with nothing looked up.
TEST(Game, ShutdownReportsTheDiscThenTheCard) {
    MinimalRuntime runtime;
    auto game = std::make_unique<Game>(runtime);
    ASSERT_FALSE(game->disc.isOpen());
    // Started after construction, so the captured lines are those of the destruction that reset()
    // sets off.
    LogCapture log;
    game.reset();
    const std::vector<std::string> lines = log.snapshot();
    // Gives the index of the first line with the text, or the number of lines if none has it.
    // Hence the two ASSERTs before the comparison: with the disc line at 0 of 5 and no card line,
    // 0 < 5 would pass.
    const auto at = [&](std::string_view text) {
        return std::find_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.find(text) != std::string::npos; }) -
               lines.begin();
    };
    // Zero lookups must still print a rate, 0.0%, without dividing by zero.
    const auto disc = at("[disc] disc hunk cache at shutdown: 0 hunk lookup(s), 0 hit(s), 0 fill(s) (0.0% miss)");
    const auto card = at("[card] BIOS card syscalls (at shutdown): 0 call(s), 0 unhandled.");
    ASSERT_LT(disc, std::ssize(lines));
    ASSERT_LT(card, std::ssize(lines));
    EXPECT_LT(disc, card);
    EXPECT_EQ(log.count("disc hunk cache at shutdown"), 1u);
}

TEST(Game, RenderPathFromTheConfiguration) {
    MinimalRuntime runtime;
    // The path is read while the Game is built, so the setting has to come first. It can be
    // cleared right after, and the finished Game stays on the device path.
    ASSERT_TRUE(psx::config::set_runtime("ZENTRIX_RENDER_PATH", "device"));
    LogCapture log;
    auto game = std::make_unique<Game>(runtime);
    psx::config::clear_runtime("ZENTRIX_RENDER_PATH");
    EXPECT_TRUE(log.contains("[render] render path: device"));
    EXPECT_EQ(game->core.renderPath, psx::present::RenderPath::device);
}

TEST(Game, NoFrameDriverAbortsOnlyWhenAskedFor) {
    // In this style googletest starts the test binary afresh and runs this test up to the dying
    // statement, instead of continuing in a forked copy.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SpyRuntime runtime;
    runtime.makeDriver = false;
    // Construction accepts a null driver; the abort comes from requireFrameDriver alone, so a Game
    // can still be built without one.
    auto game = std::make_unique<Game>(runtime);
    EXPECT_EQ(game->frameDriver, nullptr);
    EXPECT_DEATH(game->requireFrameDriver(),
                 "\\[frame-loop:error\\] the title runtime installed no FrameDriver");
}

TEST(Game, HostIdentityIsACopyOrNull) {
    SpyRuntime runtime;
    auto game = std::make_unique<Game>(runtime);
    // A runtime that returns null yields an identity with null fields, so a caller has to check
    // them before using them as strings.
    EXPECT_EQ(game->hostIdentity().memoryCardPath, nullptr);
    EXPECT_EQ(game->hostIdentity().userDataSlug, nullptr);
    static const psx::game::HostIdentity kIdentity{"scratch/saves/t.mcr", "t"};
    // Set after the Game was built: hostIdentity() takes the runtime's present answer, not one
    // kept from construction.
    runtime.identity = &kIdentity;
    EXPECT_STREQ(game->hostIdentity().memoryCardPath, "scratch/saves/t.mcr");
    EXPECT_STREQ(game->hostIdentity().userDataSlug, "t");
}

TEST(Game, TwoGamesAreIndependentMachines) {
    MinimalRuntime runtime;
    auto first = std::make_unique<Game>(runtime);
    auto second = std::make_unique<Game>(runtime);
    EXPECT_EQ(first->core.game, first.get());
    EXPECT_EQ(second->core.game, second.get());
    first->core.ram[0x1000] = 7;
    EXPECT_EQ(second->core.ram[0x1000], 0);
    first->timing.advanceGuestInstructionTicks(500);
    EXPECT_EQ(second->timing.emulatedCpuTicks(), 0u);

    // Binding points the process-wide GTE and MDEC state at one Game's devices. The second Game
    // binds here, so the first one's destruction must undo only a binding that is its own.
    second->core.gte.bind();
    second->mdecCore.bind();
    first.reset();
    EXPECT_EQ(GTE_CurState(), &second->core.gte.regs) << "destroying one Game leaves the other's binding";
    EXPECT_EQ(mdec_cur, second->mdecCore.block());
    // Releasing its own binding moves both pointers off this Game, with MDEC back on its default
    // state, so neither is left dangling once the Game is freed.
    second->releaseHardwareBindings();
    EXPECT_NE(GTE_CurState(), &second->core.gte.regs);
    EXPECT_EQ(mdec_cur, &mdec_default_state);
}

TEST(GameRuntime, DefaultsOfATitleThatOverridesNothing) {
    MinimalRuntime runtime;
    auto game = std::make_unique<Game>(runtime);
    Core& core = game->core;
    EXPECT_EQ(game->session, nullptr);
    EXPECT_EQ(game->frameDriver, nullptr);
    EXPECT_EQ(runtime.padPorts(), 1);
    EXPECT_EQ(runtime.guestCodeModuleWindow(), (GuestAddressRange{0, 0}));
    EXPECT_FALSE(runtime.packetPool(core).has_value());
    EXPECT_FALSE(runtime.interpolates());
    EXPECT_EQ(runtime.replayFrame(core), nullptr);
    EXPECT_FALSE(runtime.sealedFrameIsCut(core));
    EXPECT_EQ(runtime.displayHeight(), 0);
    EXPECT_EQ(runtime.guestWidescreenProjection(), nullptr);
    EXPECT_EQ(runtime.cropUiLayers(core), nullptr);
    EXPECT_TRUE(runtime.outlineFonts(core).empty());
    EXPECT_EQ(runtime.outlineGlyphs(core), nullptr);
    EXPECT_FALSE(runtime.showsOwnLogo(core));
    EXPECT_TRUE(runtime.logoTextures().empty());
    EXPECT_FALSE(runtime.guestPictureIsNativeWidth(*game));
    EXPECT_EQ(runtime.audio(core), nullptr);
    EXPECT_EQ(runtime.inputPhase(core), ~std::uint64_t{0});
    EXPECT_EQ(runtime.nativeState(core), nullptr);
    EXPECT_EQ(runtime.hostIdentity(), nullptr);
    EXPECT_TRUE(runtime.titleIntSettings().empty());
    EXPECT_TRUE(game->mods.titleSettings.empty());
    EXPECT_FALSE(game->mods.interpolates);
    // stepFrame is all a driver has to supply; one that says nothing about a boot prefix counts as
    // past it.
    struct Driver : psx::game::FrameDriver {
        void stepFrame(Core&, unsigned) override {}
    } plain;
    EXPECT_TRUE(static_cast<psx::game::FrameDriver&>(plain).pastBootPrefix());
}

// A title that declares logo textures and says, when asked, whether its picture shows its logo.
class LogoRuntime : public MinimalRuntime {
public:
    // logoTextures() hands out a view of this vector, so it must not be resized while such a view
    // is in use.
    std::vector<psx::present::LogoTexture> textures;
    bool ownLogo = false;
    mutable int asked = 0;
    std::span<const psx::present::LogoTexture> logoTextures() const override { return textures; }
    bool showsOwnLogo(Core&) const override {
        ++asked;
        return ownLogo;
    }
};

// The selector's logo question by default: no logo unless the title names logo textures, its machine has a
// Game and the title says its picture shows its logo; then the logo drawn in the last sealed record, none
// while no record is sealed. The title is asked only once the first two hold.
TEST(GameRuntime, ThePanelLogoAsksInItsOrder) {
    struct Case {
        const char* name;
        bool textures, withGame, ownLogo;
        int asked;
    };
    // The first two rows set ownLogo to true although it must not matter: a count of 0 then shows
    // that the title was not asked. In the last row all three conditions hold, but a new Game has
    // sealed no record.
    const Case cases[] = {
        {"no logo textures", false, true, true, 0},
        {"no Game", true, false, true, 0},
        {"not its logo now", true, true, false, 1},
        {"no sealed record", true, true, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogoRuntime runtime;
        if (c.textures) runtime.textures = {{640, 0, 0, 480, true}};
        runtime.ownLogo = c.ownLogo;
        std::unique_ptr<Game> game;
        std::unique_ptr<Core> loose;
        if (c.withGame)
            game = std::make_unique<Game>(runtime);
        else
            loose = std::make_unique<Core>(runtime);
        Core& core = c.withGame ? game->core : *loose;
        EXPECT_FALSE(runtime.panelLogo(core).has_value());
        EXPECT_EQ(runtime.asked, c.asked);
    }
}

// By default a title's executable is loaded as the top-level code image named "boot executable".
TEST(GameRuntime, TheDefaultAdmissionLoadsTheBootExecutable) {
    MinimalRuntime runtime;
    auto game = std::make_unique<Game>(runtime);
    // 0x1000 bytes are the format's 0x800-byte header plus the 0x800 bytes of text that the header
    // declares below, so the file is exactly as long as it claims.
    std::vector<std::uint8_t> exe(0x1000, 0);
    std::memcpy(exe.data(), "PS-X EXE", 8);
    // Header words are little-endian and memcpy keeps the host's byte order, so this relies on a
    // little-endian host.
    const auto put = [&](std::size_t at, std::uint32_t value) { std::memcpy(exe.data() + at, &value, 4); };
    put(0x10, 0x80010000); // entry
    put(0x18, 0x80010000); // text address
    put(0x1C, 0x800);      // text size
    put(0x30, 0x801FFF00); // stack
    const psx::cpu::PsxExeLoadResult admitted = runtime.admitExecutable(game->core, exe);
    ASSERT_TRUE(admitted.error.empty()) << admitted.error;
    ASSERT_TRUE(admitted.identity);
    const auto description = game->core.imageCatalog().describe(*admitted.identity);
    ASSERT_TRUE(description);
    EXPECT_EQ(description->name, "boot executable");
    EXPECT_EQ(admitted.image.entryPc, 0x80010000u);
    // Admission also sets the program counter to the entry word, so the machine stands at the
    // program's start.
    EXPECT_EQ(game->core.regs.pc, 0x80010000u);
}

// Has to outlive a catalog made from it, as the catalog hands out this very object.
const psx::host::TitleIdentity kTitle{
    .name = "Kestrava", .serial = "DISC_001.01", .userDataSlug = "kestrava", .discEnvVar = "ZENTRIX_KR_DISC"};

TEST(TitleCatalog, OneTitle) {
    psx::host::SingleTitleCatalog catalog(kTitle, "scratch/bin", std::make_unique<MinimalRuntime>());
    // The path is built from root, user data slug and serial, in that order.
    EXPECT_EQ(kTitle.defaultExecutable("scratch/bin"),
              std::filesystem::path("scratch/bin/kestrava/DISC_001.01"));
    EXPECT_EQ(catalog.productName(), "Kestrava");
    EXPECT_EQ(catalog.provisioningRoot(), std::filesystem::path("scratch/bin"));
    ASSERT_EQ(catalog.titles().size(), 1u);
    EXPECT_EQ(&catalog.titles()[0], &kTitle) << "referenced, never copied";
    EXPECT_EQ(catalog.runtime(0).padPorts(), 1);
}

TEST(TitleCatalog, RefusalsAbort) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(psx::host::SingleTitleCatalog(kTitle, "scratch/bin", nullptr),
                 "\\[title-catalog:error\\] Kestrava has no runtime");
    psx::host::SingleTitleCatalog catalog(kTitle, "scratch/bin", std::make_unique<MinimalRuntime>());
    // A catalog of one title has index 0 only; 1 is the first index past the end and must abort
    // instead of returning a runtime.
    EXPECT_DEATH(catalog.runtime(1), "Kestrava has no runtime for catalog index 1");
}

} // namespace
