#pragma once
// Two-player co-op. The game keeps one player character in fixed guest blocks; the controller keeps player
// two's copy of those blocks (and the counterpart character's data) on the host and swaps them into guest
// memory whenever player two must act, be drawn or be hit (a hit test swaps the blocks alone), runs the
// game's own routine for player one there, and swaps everything back. Player two so plays the other
// character with the game's own physics, animation, drawing and contact rules.
//
// Pad two's Start asks to join; player two is seated (playing, dying, withdrawn) frame by frame from the
// game's frame tick, drawn from its ordering-table reset and shown in the HUD pass with its own sprite
// frames, palette rows and HUD tiles. The controller lives in the title session and acts only while the
// title's co-op setting is on; its overrides are installed whatever the setting says. It lives outside the
// title's saved state, so a loaded state finds it as it was. Emulation thread only, inside native overrides.
#include "coop/counterpart.h"
#include "coop/player_two.h"
#include "coop/player_two_hud.h"

#include <cstdint>
#include <string>

class Core;

namespace kr::coop {

enum class Seat : std::uint8_t { none = 0, playing = 1, dying = 2, withdrawn = 3 };

// A camera-follow routine and the player object's offset of the axis it follows.
struct FollowAxis {
    std::uint32_t routine = 0;
    std::uint32_t offset = 0;
};

class Coop {
public:
    struct Placement {
        std::int32_t xOffset = 0; // pixels added to player one's x
        bool inherit = false;     // player two takes player one's 16-byte block at 0x80172209
    };
    // Player two's state in guest memory for as long as it lives, unless swapped back before.
    class Projection {
    public:
        Projection(Coop& coop, Core& core, bool withCounterpart);
        ~Projection();
        Projection(const Projection&) = delete;
        Projection& operator=(const Projection&) = delete;
        void out();

    private:
        Coop* coop_;
        Core* core_;
        bool withCounterpart_;
    };

    // Override bodies.
    void tick(Core& core);
    void playerInit(Core& core);
    void retryHit(Core& core, std::uint32_t routine);
    void follow(Core& core, const FollowAxis& axis);
    void drawPlayerTwo(Core& core);
    // Called by the HUD pass after the game's HUD and before the HUD is anchored.
    void drawHud(Core& core);

    // Seat changes.
    void join(Core& core, std::uint32_t ra);
    void leave(const char* why);
    void withdraw(const char* why, bool refillNext);
    void enter(Seat next);

    bool spawn(Core& core, std::uint32_t ra, Placement placement);
    bool loadCounterpart(Core& core);
    void pass(Core& core, std::uint32_t ra);
    bool offView(Core& core) const;
    // The debug menu's "coop-life": the reply text.
    std::string setLife(std::uint8_t life);

    // Drawing with player two projected.
    void uploadGraphics(Core& core);
    void drawRemapped(Core& core, std::uint32_t object, std::uint32_t ra);

    PlayerTwo two;
    Counterpart counterpart;
    PlayerTwoHud hud;
    std::uint32_t bodyTable = 0;
    Seat seat = Seat::none;
    std::uint32_t seatFrames = 0;
    bool refill = false;
    bool joinRequested = false;
    bool projected = false;
};

// Installs the seven co-op overrides.
void registerOverrides(Core& core);

} // namespace kr::coop
