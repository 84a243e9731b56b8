/*
 * Adds a second player to a game whose code knows one player object at a fixed address. Player
 * two's state is kept aside and swapped into that address by a Projection, the game's own routines
 * are run on it, and the swap is then undone. Overrides of the game's routines drive this: the
 * frame tick moves the seat between none, playing, dying and withdrawn and gives player two a
 * turn, while others retry hits, average the followed position and draw. State outside the swap
 * that a turn would disturb is saved before the projection and restored after it.
 */
#include "coop/coop.h"

#include "render/vram_rect_queue.h"
#include "runtime/session.h"
#include "title/enhancements.h"

#include "cpu/native_dispatch.h"
#include "cpu/resumable_guest_call.h"
#include "psx/core/core.h"
#include "psx/gpu/gpu_device.h"
#include "tallow/log.h"

#include <array>
#include <cstdlib>
#include <vector>

namespace kr::coop {
namespace {

using psx::cpu::ExecutableWriteSource;
using psx::cpu::kA0;
using psx::cpu::kA1;
using psx::cpu::kRa;
using psx::cpu::kV0;

constexpr const char* kCoopChannel = "kr-coop";
constexpr std::uint32_t kTurnCap = 8;

// The game's routines.
constexpr std::uint32_t kFrameTick = 0x80021158;
constexpr std::uint32_t kPlayerInit = 0x80035240;
constexpr std::uint32_t kOtReset = 0x800241E8;
constexpr std::uint32_t kEnemyContact = 0x8002D9BC;
constexpr std::uint32_t kShotHit = 0x8002DD04;
constexpr std::uint32_t kFollowX = 0x80027AAC;
constexpr std::uint32_t kFollowY = 0x80027A5C;
constexpr std::uint32_t kSpawnSteps[] = {0x800350A4, 0x80035EA4};
constexpr std::uint32_t kSettle = 0x8002C614;
constexpr std::uint32_t kSpriteBuilder = 0x80024334;
constexpr std::uint32_t kShadow = 0x800257BC;
constexpr std::uint32_t kHudFrame = 0x800253F0;
constexpr std::uint32_t kHudGauge = 0x80025188;
constexpr std::uint32_t kHudFace = 0x80024F5C;
constexpr std::uint32_t kHudFaceAlternate = 0x8002509C;

// The player object and its fields.
constexpr std::uint32_t kObject = 0x801418C8;
constexpr std::uint32_t kObjectByte2 = kObject + 2;
constexpr std::uint32_t kObjectDrawn = kObject + 3;
constexpr std::uint32_t kObjectState = kObject + 4;
constexpr std::uint32_t kObjectSubState = kObject + 5;
constexpr std::uint32_t kObjectX = kObject + 8;
// The upper half of the 32-bit word at kObjectX. Positions are 16.16 fixed point, so adding 65536
// to kObjectX moves this value by one.
constexpr std::uint32_t kObjectXPixels = kObject + 10;
constexpr std::uint32_t kObjectY = kObject + 12;
constexpr std::uint32_t kObjectByte21 = kObject + 21;
constexpr std::uint32_t kObjectX2 = kObject + 24;
constexpr std::uint32_t kObjectY2 = kObject + 28;
constexpr std::uint32_t kObjectBodyTable = kObject + 56;
constexpr std::uint32_t kObjectAnimation = kObject + 71;
constexpr std::uint32_t kObjectLatched = kObject + 72;
constexpr std::uint32_t kObjectFlags = kObject + 137;
constexpr std::uint32_t kObjectByte192 = kObject + 192;
constexpr std::uint32_t kObjectByte196 = kObject + 196;
// Single bytes outside the game-state block that spawn saves and puts back for player one.
constexpr std::array<std::uint32_t, 3> kSpawnKept{0x801419F4, 0x80141A48, 0x80141A9C};
constexpr std::uint32_t kViewX = 0x801419BA;
constexpr std::uint32_t kViewY = 0x801419BE;
constexpr std::uint32_t kTurnKept = 0x80166BB0;
constexpr std::uint32_t kPadOne = 0x80166C08;
constexpr std::uint32_t kPadTwo = 0x80166D50;
constexpr std::uint16_t kStart = 0x800;
// The third halfword of pad two's six-byte block; pass copies all three halfwords over pad one's.
constexpr std::uint32_t kPadTwoPressed = kPadTwo + 4;

// The game-state block and the bytes of it co-op reads.
constexpr std::uint32_t kGameState = 0x801721C0;
// Covers offsets 0 to 99, which takes in each field listed below up to the 16 inherited bytes at
// offsets 73 to 88. One snapshot of the block therefore restores them together.
constexpr std::uint32_t kGameStateBytes = 100;
constexpr std::uint32_t kMode = 0x801721C0;
constexpr std::uint32_t kSubMode = 0x801721C1;
constexpr std::uint32_t kStage = 0x801721CC;
constexpr std::uint32_t kPart = 0x801721CD;
constexpr std::uint32_t kStateCF = 0x801721CF;
constexpr std::uint32_t kStateD0 = 0x801721D0;
constexpr std::uint32_t kStateDE = 0x801721DE;
constexpr std::uint32_t kHudShown = 0x801721DF;
constexpr std::uint32_t kCharacter = 0x80172203;
constexpr std::uint32_t kHudGaugeByte = 0x80172204;
constexpr std::uint32_t kPerPlayer = 0x80172205;
constexpr std::uint32_t kShared = 0x80172206;
constexpr std::uint32_t kInherited = 0x80172209;
constexpr std::uint32_t kInheritedBytes = 16;
constexpr std::uint8_t kFreePlayMode = 6;

// Player two's VRAM: the counterpart palette's rows and the origin of its sprite frames.
constexpr psx::gpu::VramRect kPaletteRect{0, 488, 256, 8};
constexpr vram_rect::RectOrigin kFrameOrigin{320, 32};
// The scratchpad word that holds player one's resident body data.
constexpr std::uint32_t kResidentBody = 0x1F800014;
// Offsets of an object's texture and CLUT words; drawRemapped steps player one's to player two's.
constexpr std::uint32_t kTextureWord = 0x40;
constexpr std::uint32_t kClutWord = 0x42;

// A horizontal distance in pixels: 240 is still allowed and 241 is the first that can be undone.
constexpr std::int32_t kLeash = 241;
// This and the next two limits are compared with seatFrames, which goes up once per run of the
// frame tick.
constexpr std::uint32_t kOutOfViewFrames = 60;
constexpr std::uint32_t kDeathFrames = 120;
constexpr std::uint32_t kReturnFrames = 60;

// Coordinates can be negative, so the raw halfword is reinterpreted: 0xFFF0 reads as -16.
// Distances taken from unsigned values would be wrong there.
std::int16_t signed16(Core& core, std::uint32_t address) {
    return static_cast<std::int16_t>(core.mem_r16(address));
}

void put8(Core& core, std::uint32_t address, std::uint8_t value) {
    core.mem_w8(address, value, ExecutableWriteSource::mapped_store);
}
void put16(Core& core, std::uint32_t address, std::uint16_t value) {
    core.mem_w16(address, value, ExecutableWriteSource::mapped_store);
}
void put32(Core& core, std::uint32_t address, std::uint32_t value) {
    core.mem_w32(address, value, ExecutableWriteSource::mapped_store);
}

// Returns a copy, so a snapshot taken before a projection keeps player one's bytes while the same
// addresses are overwritten.
template <std::size_t N>
std::array<std::uint8_t, N> readBlock(Core& core, std::uint32_t address) {
    std::array<std::uint8_t, N> bytes{};
    core.readBytes(address, bytes);
    return bytes;
}

// Runs one of the game's routines for player two to its return.
void callGame(Core& core, std::uint32_t routine, std::uint32_t ra, std::uint32_t a0 = 0, std::uint32_t a1 = 0) {
    // Both argument registers are overwritten even for routines called without arguments, and r31
    // is replaced too. An override that uses this needs a KeptRa, or it would hand its caller a
    // changed return address.
    core.regs.r[kA0] = a0;
    core.regs.r[kA1] = a1;
    core.regs.r[kRa] = ra;
    psx::cpu::callGuestToReturnResuming(core, "coop", routine, ra, std::nullopt, kTurnCap);
}

// Runs the game's own body of an overridden routine.
void callBody(Core& core, const char* name, std::uint32_t routine, std::uint32_t ra) {
    // The argument registers are left alone, so the game's own arguments reach the body unless the
    // caller has changed them.
    core.regs.r[kRa] = ra;
    psx::cpu::callOriginalResumingToReturn(core, name, routine, ra, kTurnCap);
}

// Reads the live player object, so it describes player one only while no projection is active;
// tick calls it before pass for that reason.
bool freePlay(Core& core) {
    return core.mem_r8(kMode) == kFreePlayMode && core.mem_r8(kSubMode) == 0 && core.mem_r8(kStateCF) == 0 &&
           core.mem_r8(kStateD0) == 0 && core.mem_r8(kObject) != 0 && core.mem_r8(kObjectState) == 1 &&
           core.mem_r8(kObjectByte192) == 0 && core.mem_r8(kObjectByte196) == 0;
}

// Stricter than freePlay, and asked only when player two is about to appear. A player two already
// in play stays when player one merely leaves sub-states 2 to 15.
bool joinConditions(Core& core) {
    const std::uint8_t sub = core.mem_r8(kObjectSubState);
    return freePlay(core) && sub >= 2 && sub <= 15 && (core.mem_r8(kObjectFlags) & 0x08) != 0;
}

bool shown(Seat seat) {
    return seat == Seat::playing || seat == Seat::dying;
}

// Keeps r31 of the overridden routine's caller and puts it back on every way out.
class KeptRa {
public:
    explicit KeptRa(Core& core) : core_(core), ra(core.regs.r[kRa]) {}
    ~KeptRa() { core_.regs.r[kRa] = ra; }
    KeptRa(const KeptRa&) = delete;
    KeptRa& operator=(const KeptRa&) = delete;

private:
    Core& core_;

public:
    // Read once on entry and then passed on as the return address of the nested calls, since the
    // register itself changes during them.
    const std::uint32_t ra;
};

} // namespace

// The exchange swaps rather than copies: player one's state waits in the side copy while player
// two's occupies the game's addresses. Between here and out(), reads of kObject give player two,
// and two holds player one's data.
Coop::Projection::Projection(Coop& coop, Core& core, bool withCounterpart)
    : coop_(&coop), core_(&core), withCounterpart_(withCounterpart) {
    coop.two.exchange(core);
    if (withCounterpart) coop.counterpart.exchange(core);
    coop.projected = true;
}

Coop::Projection::~Projection() {
    out();
}

// Swaps back in the reverse of the constructor's order. The flag makes a second call do nothing,
// so callers can end the projection early and still let the destructor run. It lives in Coop, not
// here, so projections must not be nested: the inner one's end would make the outer one skip its
// swap.
void Coop::Projection::out() {
    if (!coop_->projected) return;
    if (withCounterpart_) coop_->counterpart.exchange(*core_);
    coop_->two.exchange(*core_);
    coop_->projected = false;
}

// Works on both sides of the game's own frame tick: requests to join or leave are settled first,
// then the original body runs, then player two gets a turn and the seat is updated.
void Coop::tick(Core& core) {
    const KeptRa kept(core);
    const bool on = coopOn();
    if ((seat != Seat::none || joinRequested) && !on) {
        joinRequested = false;
        leave("co-op was switched off");
    } else if (on && (core.mem_r16(kPadTwoPressed) & kStart) != 0) {
        // Start has two meanings: with a seat taken it leaves, and without one it toggles the
        // pending request, so a second press before the join cancels it.
        if (seat != Seat::none)
            leave("pad 2 pressed Start");
        else
            joinRequested = !joinRequested;
    }
    // A request waits here until the conditions hold. It is cleared before the attempt, so a join
    // that fails is not repeated, with its warning, on each following frame.
    if (joinRequested && seat == Seat::none && joinConditions(core)) {
        joinRequested = false;
        join(core, kept.ra);
    }

    callBody(core, "coop::tick original", kFrameTick, kept.ra);
    // Counted before the switch, so the tick in which player two joins already has seatFrames at 1
    // and includes a first turn.
    ++seatFrames;

    switch (seat) {
    case Seat::withdrawn:
        // The spawn is tried last, only once the wait is over and player one is in a fit state. If
        // it fails, the seat stays withdrawn and the next tick tries again. Player two comes back
        // exactly at player one's position and does not inherit the 16 bytes again.
        if (seatFrames >= kReturnFrames && joinConditions(core) && spawn(core, kept.ra, {0, false})) {
            tallow::info(kCoopChannel, "player 2 returned at x={} y={}", two.x(), two.y());
            enter(Seat::playing);
        }
        break;
    case Seat::dying:
        // Turns go on while dying so that the sequence can play out. Free play is not tested here,
        // so the 120 ticks run to their end even if player one leaves it, unless the seat changes
        // some other way.
        pass(core, kept.ra);
        if (seatFrames >= kDeathFrames) withdraw("player 2's death sequence ended", true);
        break;
    case Seat::playing:
        // Tested before the turn, so the game's player routines are not run for player two outside
        // free play.
        if (!freePlay(core)) {
            withdraw("player 1 left free play", false);
            break;
        }
        pass(core, kept.ra);
        if (!two.alive()) {
            tallow::info(kCoopChannel, "player 2 died at x={} y={}", two.x(), two.y());
            enter(Seat::dying);
        } else if (!offView(core)) {
            // While playing, seatFrames serves as the out-of-view counter. Each tick in view
            // resets it, so only 60 ticks in a row out of view lead to a withdrawal.
            seatFrames = 0;
        } else if (seatFrames >= kOutOfViewFrames) {
            withdraw("player 2 was out of view", false);
        }
        break;
    case Seat::none:
        break;
    }
}

// Unlike withdraw, this discards player two's state, so a later join starts anew.
void Coop::leave(const char* why) {
    enter(Seat::none);
    tallow::info(kCoopChannel, "player 2 left: {}", why);
    two.clear();
}

void Coop::withdraw(const char* why, bool refillNext) {
    // A pending refill survives a later withdrawal that does not ask for one; only a successful
    // spawn clears it. Withdrawing an already withdrawn seat logs nothing but restarts the return
    // wait through enter.
    refill = refill || refillNext;
    if (seat != Seat::withdrawn) tallow::info(kCoopChannel, "player 2 withdrawn: {}", why);
    enter(Seat::withdrawn);
}

void Coop::join(Core& core, std::uint32_t ra) {
    // Cleared first so that the spawn projects an empty state and not what an earlier stay left
    // behind. If the spawn fails, the seat remains none.
    two.clear();
    refill = true;
    if (!spawn(core, ra, {24, true})) return;
    enter(Seat::playing);
    tallow::info(kCoopChannel, "player 2 joined at x={} y={} as character {}", two.x(), two.y(),
                 core.mem_r8(kCharacter) ^ 1);
}

// Seat changes go through here because the time limits in tick count from the moment a seat is
// entered.
void Coop::enter(Seat next) {
    seat = next;
    seatFrames = 0;
}

// Builds player two by running the game's own player initialisation on the projected state, then
// placing the result by hand. Returns false, before touching the player object, when the
// counterpart data cannot be loaded.
bool Coop::spawn(Core& core, std::uint32_t ra, Placement placement) {
    if (!loadCounterpart(core)) return false;
    // Player one's position, character and state block have to be read before the projection;
    // afterwards these addresses no longer belong to player one.
    const std::uint32_t x1 = core.mem_r32(kObjectX);
    const std::uint32_t y1 = core.mem_r32(kObjectY);
    const std::uint8_t character = core.mem_r8(kCharacter);
    const auto state = readBlock<kGameStateBytes>(core, kGameState);
    std::array<std::uint8_t, kSpawnKept.size()> kept{};
    for (std::size_t i = 0; i < kSpawnKept.size(); ++i)
        kept[i] = core.mem_r8(kSpawnKept[i]);

    Projection projection(*this, core, true);
    // Flips 0 to 1 and 1 to 0; loadCounterpart has already refused larger values.
    put8(core, kCharacter, static_cast<std::uint8_t>(character ^ 1));
    put8(core, kStateDE, 0);
    // Takes player one's byte at offset 70 of the snapshot, not live memory, which is projected by
    // now.
    if (refill) put8(core, kPerPlayer, state[kShared - kGameState]);
    if (placement.inherit)
        core.mem_write(kInherited, std::span(state).subspan(kInherited - kGameState, kInheritedBytes),
                       ExecutableWriteSource::native);
    callGame(core, kPlayerInit, ra);
    // An offset of 24 adds 0x180000, that is 24 whole pixels with player one's fraction kept. The
    // unsigned arithmetic also lets a negative offset wrap to the right result.
    const std::uint32_t x = x1 + static_cast<std::uint32_t>(placement.xOffset) * 65536u;
    // Position and states are written after the initialisation so that they override what it set,
    // and before the steps below, which work from them.
    put32(core, kObjectX, x);
    put32(core, kObjectY, y1);
    put8(core, kObjectDrawn, 1);
    put8(core, kObjectState, 1);
    put8(core, kObjectSubState, 2);
    for (std::uint32_t step : kSpawnSteps)
        callGame(core, step, ra, kObject);
    put32(core, kObjectX2, x);
    put32(core, kObjectY2, y1);
    put8(core, kObjectByte21, 0x40);
    callGame(core, kSettle, ra, kObject);
    put8(core, kObjectByte21, 0x40);
    // A latched index that differs from the animation: the next turn uploads the frame.
    put8(core, kObjectLatched, static_cast<std::uint8_t>(~core.mem_r8(kObjectAnimation)));
    // The swap back must come before the restores below. Done the other way round, player one's
    // bytes could be swapped into player two's copy and player two's left in the game.
    projection.out();

    core.mem_write(kGameState, state, ExecutableWriteSource::native);
    for (std::size_t i = 0; i < kSpawnKept.size(); ++i)
        put8(core, kSpawnKept[i], kept[i]);
    refill = false;
    return true;
}

bool Coop::loadCounterpart(Core& core) {
    const std::uint8_t character = core.mem_r8(kCharacter);
    if (character >= 2) {
        tallow::warn(kCoopChannel, "player 1 is character {}; only Vanta and Orrin have a counterpart", character);
        return false;
    }
    // The data depends on character, stage and part, so a return within the same part reuses what
    // is loaded.
    const Counterpart::Key key{character, core.mem_r8(kStage), core.mem_r8(kPart)};
    if (counterpart.key != key) {
        if (const auto error =
                counterpart.load(core, character, static_cast<std::uint8_t>(character ^ 1), key.stage, key.part)) {
            tallow::warn(kCoopChannel, "player 2 cannot join: {}", *error);
            return false;
        }
    }
    // Joins byte pairs, low byte first: 0x34, 0x12 becomes 0x1234. The upload runs even when the
    // key matched, so the palette rows are written afresh for each spawn.
    std::vector<std::uint16_t> palette(counterpart.palette.size() / 2);
    for (std::size_t i = 0; i < palette.size(); ++i)
        palette[i] = static_cast<std::uint16_t>(counterpart.palette[2 * i] | counterpart.palette[2 * i + 1] << 8);
    core.gpuDevice().loadImage(kPaletteRect, palette, core.ownerLedger.port(psx::present::WriterKind::imageLoad));
    hud.forget();
    return true;
}

// Gives player two one turn by running the game's player routines on the projected state with pad
// two's input in pad one's place, then restores what belongs to player one.
void Coop::pass(Core& core, std::uint32_t ra) {
    const std::uint8_t turnKept = core.mem_r8(kTurnKept);
    const auto padOne = readBlock<6>(core, kPadOne);
    const auto state = readBlock<kGameStateBytes>(core, kGameState);
    // Both positions are taken before the swap, while kObject still means player one and two still
    // means player two.
    const std::int32_t p1 = signed16(core, kObjectXPixels);
    const std::int32_t p2 = two.x();
    for (std::uint32_t i = 0; i < 3; ++i)
        put16(core, kPadOne + 2 * i, core.mem_r16(kPadTwo + 2 * i));

    Projection projection(*this, core, true);
    const std::uint32_t before = core.mem_r32(kObjectX);
    for (std::uint32_t routine : {0x80035EF0u, 0x80021C14u, 0x800311ECu, 0x80021340u})
        callGame(core, routine, ra);
    // The settling routine belongs between the two groups and is the only one here that takes the
    // object as its argument.
    callGame(core, kSettle, ra, kObject);
    for (std::uint32_t routine : {0x80021D84u, 0x80021CC8u})
        callGame(core, routine, ra);
    // The leash: a move that ends too far from player one and farther than before is undone.
    const std::int32_t n = signed16(core, kObjectXPixels);
    // With player one at 100 and player two at 350, a move to 352 is 252 away, farther than the
    // earlier 250, and is undone; a move to 345 is still beyond the leash but closer, so it
    // stands. This lets a distant player walk back. The whole 32-bit word is restored, fraction
    // included.
    if (std::abs(n - p1) >= kLeash && std::abs(n - p1) > std::abs(p2 - p1)) put32(core, kObjectX, before);
    uploadGraphics(core);
    projection.out();

    for (std::uint32_t i = 0; i < 3; ++i)
        put16(core, kPadOne + 2 * i, static_cast<std::uint16_t>(padOne[2 * i] | padOne[2 * i + 1] << 8));
    // Player two's turn writes to the same state block, so the snapshot goes back over it once the
    // swap is undone.
    core.mem_write(kGameState, state, ExecutableWriteSource::native);
    put8(core, kTurnKept, turnKept);
    tallow::debug(kCoopChannel, "player 2 x={} y={} state={}/{} on-screen={} animation={} life={}", two.x(), two.y(),
                  two.body8(PlayerTwo::kState), two.body8(PlayerTwo::kSubState), two.body8(PlayerTwo::kDrawn),
                  two.body8(PlayerTwo::kAnimation), two.body8(PlayerTwo::kLife));
}

bool Coop::offView(Core& core) const {
    const std::int32_t dx = two.x() - signed16(core, kViewX);
    const std::int32_t dy = two.y() - signed16(core, kViewY);
    // The 320x240 view widened by 64 pixels on each side: 320 + 64 = 384 and 240 + 64 = 304.
    // Positions on these limits still count as in view.
    return dx < -64 || dx > 384 || dy < -64 || dy > 304;
}

void Coop::playerInit(Core& core) {
    const KeptRa kept(core);
    // The game respawning player one withdraws player two. The projected test excludes spawn's own
    // call of this routine, which would otherwise withdraw the seat it is filling.
    if (seat != Seat::none && !projected) withdraw("player 1 was spawned again", true);
    callBody(core, "coop::playerInit original", kPlayerInit, kept.ra);
}

// Lets a contact or shot test that missed player one try player two. The result left in the return
// register is that of the last run, so the game handles a hit on either player in the same way.
void Coop::retryHit(Core& core, std::uint32_t routine) {
    // Saved before the first run, which may change the register; the second run needs the same
    // argument.
    const std::uint32_t a0 = core.regs.r[kA0];
    const KeptRa kept(core);
    callBody(core, "coop::hit original", routine, kept.ra);
    // A nonzero result means player one was hit, and the test is then not repeated, so one call
    // does not hit both players.
    if (seat != Seat::playing || projected || core.regs.r[kV0] != 0 || !two.alive()) return;
    Projection projection(*this, core, false);
    core.regs.r[kA0] = a0;
    callBody(core, "coop::hit player 2", routine, kept.ra);
    projection.out();
}

void Coop::follow(Core& core, const FollowAxis& axis) {
    const KeptRa kept(core);
    if (seat != Seat::playing || projected || !two.alive()) {
        callBody(core, "coop::follow original", axis.routine, kept.ra);
        return;
    }
    const std::uint32_t at = kObject + axis.offset;
    const std::int16_t p = signed16(core, at);
    const auto q = static_cast<std::int16_t>(two.body16(axis.offset));
    // The sum is formed in 32 bits because two large halfwords could overflow 16. Positions 100
    // and 151 give 125, as the division drops the remainder.
    put16(core, at, static_cast<std::uint16_t>((std::int32_t{p} + q) / 2));
    callBody(core, "coop::follow midpoint", axis.routine, kept.ra);
    // The midpoint is only lent for the length of the call; left in place, it would move player
    // one.
    put16(core, at, static_cast<std::uint16_t>(p));
}

std::string Coop::setLife(std::uint8_t life) {
    if (seat != Seat::playing) return "player 2 is not playing";
    two.setLife(life);
    return tallow::format("player 2's life is {}", life);
}

void Coop::uploadGraphics(Core& core) {
    const std::uint8_t animation = core.mem_r8(kObjectAnimation);
    // An unchanged animation needs no upload. spawn makes the two bytes differ on purpose to force
    // the first one.
    if (animation == core.mem_r8(kObjectLatched)) return;
    const std::uint32_t base = core.mem_r32(kResidentBody);
    const std::uint32_t current = core.mem_r32(kObjectBodyTable);
    // After an upload the object's table pointer is left at base, so finding base here means no
    // new table was chosen and the one resolved earlier still applies.
    std::uint32_t table = bodyTable;
    if (current != base) {
        const std::optional<std::uint32_t> resolved = counterpart.residentTable(current - base);
        if (!resolved) {
            tallow::error(kCoopChannel, "player 2's blob 0x{:08X} is no table of the body at 0x{:08X}", current, base);
            std::abort();
        }
        table = bodyTable = *resolved;
    }
    const std::optional<Counterpart::FrameData> frame = counterpart.frame({table, animation});
    if (!frame) {
        tallow::error(kCoopChannel, "player 2's animation {} is outside body table {}", animation, bodyTable);
        std::abort();
    }

    // A body table of the one entry, pointing at the frame right after the entries, with its band count.
    const std::uint32_t entries = 4 * (std::uint32_t{animation} + 1);
    std::vector<std::uint8_t> blob(entries + frame->bytes.size(), 0);
    const std::uint32_t entry = (frame->entry & 0xFFF00000) | entries;
    for (int i = 0; i < 4; ++i)
        blob[4 * std::size_t{animation} + i] = static_cast<std::uint8_t>(entry >> (8 * i));
    std::copy(frame->bytes.begin(), frame->bytes.end(), blob.begin() + entries);
    // The blob stands in for player one's body data for the one decompression.
    std::vector<std::uint8_t> saved(blob.size());
    core.readBytes(base, saved);
    core.mem_write(base, blob, ExecutableWriteSource::native);
    put32(core, kObjectBodyTable, base);
    const std::optional<vram_rect::Graphic> graphic = vram_rect::decompress(core, kObject, kFrameOrigin);
    // Put back before the result is examined, so the early return below also leaves player one's
    // body data intact.
    core.mem_write(base, saved, ExecutableWriteSource::native);
    if (!graphic) return;

    const std::uint32_t writer = core.ownerLedger.port(psx::present::WriterKind::imageLoad);
    for (const vram_rect::Entry& e : graphic->entries) {
        // Band offsets are in bytes while the pixels are 16 bits wide. The check below adds in 64
        // bits, so a huge offset cannot wrap round and pass.
        const std::uint32_t first = e.offset / 2;
        const std::uint32_t count = std::uint32_t{e.width} * e.height;
        if (std::uint64_t{first} + count > graphic->pixels.size()) {
            tallow::error(kCoopChannel, "a band at +0x{:X} of {} pixels leaves the decompression buffer", e.offset,
                          count);
            std::abort();
        }
        core.gpuDevice().loadImage({e.x, e.y, e.width, e.height}, std::span(graphic->pixels).subspan(first, count),
                                   writer);
    }
}

void Coop::drawRemapped(Core& core, std::uint32_t object, std::uint32_t ra) {
    const std::uint16_t texture = core.mem_r16(object + kTextureWord);
    const std::uint16_t clut = core.mem_r16(object + kClutWord);
    // Player one's sprite area moves to player two's; its CLUT rows 480-487 to the counterpart palette's.
    put16(core, object + kTextureWord, (texture & 0xFFE0) == 0x500 ? static_cast<std::uint16_t>(texture + 0x20) : texture);
    // The row sits above bit 5, so 0x200 is eight rows: 0x7800, row 480, becomes 0x7A00, row 488.
    // The mask lets through rows 480 to 487 only, and other palettes stay as they are.
    put16(core, object + kClutWord, (clut & 0xFE00) == 0x7800 ? static_cast<std::uint16_t>(clut + 0x200) : clut);
    callGame(core, kSpriteBuilder, ra, object);
    // The words are changed only for the length of the builder call, so the game finds its own
    // values in the object afterwards.
    put16(core, object + kTextureWord, texture);
    put16(core, object + kClutWord, clut);
}

void Coop::drawPlayerTwo(Core& core) {
    const KeptRa kept(core);
    // The original body runs first, so that its reset does not take away what is drawn for player
    // two below.
    callBody(core, "coop::otReset original", kOtReset, kept.ra);
    if (!shown(seat)) return;
    Projection projection(*this, core, true);
    const std::uint8_t b = core.mem_r8(kObjectByte2);
    // Offset 3 is the same drawn flag as in the player object; objects with it at zero are
    // skipped.
    const auto drawIf = [&](std::uint32_t object) {
        if (core.mem_r8(object + 3) != 0) drawRemapped(core, object, kept.ra);
    };
    if (core.mem_r8(kObjectDrawn) != 0) {
        drawRemapped(core, kObject, kept.ra);
        if (b == 0) callGame(core, kShadow, kept.ra, kObject);
    }
    drawIf(0x80175D58);
    if (b == 0) {
        drawIf(0x8013E470);
        drawIf(0x8013E4C0);
    }
    for (std::uint32_t object : {0x80141B70u, 0x80141B10u, 0x80141AB0u})
        drawIf(object);
    // Sixteen objects, 156 bytes apart.
    for (std::uint32_t k = 0; k < 16; ++k)
        drawIf(0x801406F8 + 156 * k);
    projection.out();
}

void Coop::drawHud(Core& core) {
    if (!shown(seat) || core.mem_r8(kHudShown) == 0) return;
    const KeptRa kept(core);
    // Taken before the HUD calls so that place can compare against the state they started from.
    // The cap on the next line is read early as well, since it has to be player one's.
    const HudArenas before = hudArenas(core);
    const std::uint8_t cap = core.mem_r8(kShared);
    Projection projection(*this, core, true);
    callGame(core, kHudFrame, kept.ra, kObject);
    // The gauge byte is player two's, read under the projection. The sum wraps at 256: 200 + 59 =
    // 259 gives 3.
    callGame(core, kHudGauge, kept.ra, 1, (core.mem_r8(kHudGaugeByte) + 59u) % 256);
    // A cap of 32 gives 69 and one of 64 gives 85, so two units of cap add one to the argument.
    callGame(core, kHudGauge, kept.ra, 0, (std::uint32_t{cap} - 32u) / 2 + 69);
    callGame(core, core.mem_r8(kObjectByte2) == 0 ? kHudFace : kHudFaceAlternate, kept.ra, kObject);
    projection.out();
    hud.place(core, counterpart, before);
}

// The hooks hold no state: each finds the Coop object through the session of the core that called
// it. The two hit routines share retryHit and the two follow routines share follow, so each passes
// its own address to have the right original body run.
void registerOverrides(Core& core) {
    using psx::cpu::installNativeOverride;
    installNativeOverride(core, kFrameTick, "coop::tick", [](Core* c) { session(*c).coop.tick(*c); });
    installNativeOverride(core, kPlayerInit, "coop::playerInit", [](Core* c) { session(*c).coop.playerInit(*c); });
    installNativeOverride(core, kOtReset, "coop::drawPlayerTwo",
                          [](Core* c) { session(*c).coop.drawPlayerTwo(*c); });
    installNativeOverride(core, kEnemyContact, "coop::enemyContact",
                          [](Core* c) { session(*c).coop.retryHit(*c, kEnemyContact); });
    installNativeOverride(core, kShotHit, "coop::shotHit",
                          [](Core* c) { session(*c).coop.retryHit(*c, kShotHit); });
    installNativeOverride(core, kFollowX, "coop::followX",
                          [](Core* c) { session(*c).coop.follow(*c, {kFollowX, PlayerTwo::kX}); });
    installNativeOverride(core, kFollowY, "coop::followY",
                          [](Core* c) { session(*c).coop.follow(*c, {kFollowY, PlayerTwo::kY}); });
}

} // namespace kr::coop
