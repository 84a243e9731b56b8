// The title debug menu's command runner (parameter kinds, ranges, refusals, usage, availability), the sound
// test over a title's audio and over none, and the warp verb over a small catalogue (listing, walking by
// names and numbers, refusals, arrival, the tree asked for afresh at every request).
#include "psx/game/title_debug_menu.h"

#include "guest_fixture.h"
#include "log_capture.h"

#include "psx/debug/command_args.h"
#include "psx/game/game_runtime.h"
#include "psx/host/title_catalog.h"

#include <gtest/gtest.h>

#include "tallow/format.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace {

using psx::debug::CommandArgs;
using psx::game::DebugCall;
using psx::game::DebugNames;
using psx::game::DebugParam;
using psx::game::DebugVerb;
using psx::game::TitleDebugMenu;
using psx::game::WarpPlace;

// Drives the debug menu the way a user would, by handing it command lines and comparing the exact
// reply. The fixture registers a few verbs that echo their parsed parameters, which makes the
// parser's results visible as text. The sound test and the warp verb are added by the tests that
// need them, and they get their tracks and places from objects and callbacks that the test changes
// between commands. This shows which answers are worked out anew for each command and in which
// order the refusals are checked.
constexpr std::array<const char*, 2> kColours{"red", "green"};

// GoogleTest builds a new fixture for each test, so verbs and sections added in one test do not
// shift the indices in another.
class TitleDebugMenuTest : public ::testing::Test {
protected:
    TitleDebugMenuTest() {
        // Prints all four parameter slots as index, + or - for given, number and word. An absent
        // slot reads as 0 with an empty word. The trailing line breaks are there to be removed:
        // the expected replies have none, so the runner must trim them.
        const auto echo = [](DebugCall call) {
            call.out.clear();
            for (int i = 0; i < 4; ++i)
                call.out += tallow::format("{}{}:{}:{};", i, call.values.given[i] ? "+" : "-", call.values.value[i],
                                        call.values.word[i]);
            call.out += "\n\n";
        };
        // Registered before a section is named, so it lands in the section called Debug. The
        // registration order fixes the verb indices 0 to 4 that a later test relies on.
        menu.verb({.name = "level", .help = "", .parameters = {DebugParam::integer("n", 0, 127)}, .action = echo});
        menu.section("More");
        menu.verb({.name = "addr", .help = "", .parameters = {DebugParam::hex("at", 0, 0xFF)}, .action = echo});
        // The two parameters differ: named takes a name or its index, while word takes a name
        // alone. That is why "paint 1" runs and "paint red 1" is refused.
        menu.verb({.name = "paint",
                   .help = "",
                   .parameters = {DebugParam::named("colour", DebugNames::of(kColours)),
                                  DebugParam::word("shade", DebugNames::of(kColours)).orAbsent()},
                   .action = echo});
        menu.verb({.name = "say",
                   .help = "",
                   .parameters = {DebugParam::integer("times", -5, 5), DebugParam::text("what")},
                   .action = echo});
        // A non-empty string from availability is the reason for refusing; the action is then not
        // called.
        menu.verb({.name = "locked",
                   .help = "",
                   .parameters = {},
                   .action = echo,
                   .availability = [](Core&) { return std::string("not now"); }});
    }

    std::string run(const std::string& line, bool expectVerb = true) {
        CommandArgs args(line);
        // The starting text shows whether the runner wrote a reply. It must survive when the verb
        // is unknown.
        std::string out = "untouched";
        EXPECT_EQ(menu.run(machine.core(), args, out), expectVerb) << line;
        return out;
    }

    zentrix::test::GuestMachine machine;
    TitleDebugMenu menu;
};

TEST_F(TitleDebugMenuTest, CommandLinesParseRefuseAndRun) {
    struct Case {
        const char* line;
        const char* out;
    };
    // The number of arguments is checked first: "locked now" gets the usage line, not the reason
    // it is locked. Hex input works with or without 0x, so 1FF is 511 and exceeds 0xFF. The word
    // keeps the text as typed, so "paint 1" gives number 1 with word 1, and "paint green" gives
    // number 1 with word green. A text parameter takes the rest of the line, keeping inner spaces
    // and dropping those at the end.
    const Case cases[] = {
        {"level 5", "0+:5:5;1-:0:;2-:0:;3-:0:;"},
        {"level 200", "refused: n 200 is out of range (0..127)"},
        {"level five", "refused: n 'five' is not one of 0..127"},
        {"level", "usage: level <n>"},
        {"level 1 2", "usage: level <n>"},
        {"addr 0x1f", "0+:31:0x1f;1-:0:;2-:0:;3-:0:;"},
        {"addr 1FF", "refused: at 1FF is out of range (0x0..0xFF)"},
        {"paint 1", "0+:1:1;1-:0:;2-:0:;3-:0:;"},
        {"paint green red", "0+:1:green;1+:0:red;2-:0:;3-:0:;"},
        {"paint 2", "refused: colour 2 is out of range (0..1)"},
        {"paint red Green", "refused: shade 'Green' is not one of red|green"},
        {"paint red 1", "refused: shade '1' is not one of red|green"},
        {"say -2 hello  there  ", "0+:-2:-2;1+:0:hello  there;2-:0:;3-:0:;"},
        {"say 1", "usage: say <times> <what>"},
        {"locked", "refused: not now"},
        {"locked now", "usage: locked"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(run(c.line), c.out) << c.line;
    EXPECT_EQ(run("nothing 1", false), "untouched");
}

TEST_F(TitleDebugMenuTest, SectionsUsageAndRegistration) {
    ASSERT_EQ(menu.sections.size(), 2u);
    EXPECT_EQ(menu.sections[0].name, "Debug");
    // Sections hold indices into menu.verbs, not the verbs themselves.
    EXPECT_EQ(menu.sections[0].verbs, (std::vector<std::uint64_t>{0}));
    EXPECT_EQ(menu.sections[1].verbs, (std::vector<std::uint64_t>{1, 2, 3, 4}));
    // Angle brackets mark a required parameter and square brackets one that may be absent.
    EXPECT_EQ(TitleDebugMenu::usage(menu.verbs[2]), "paint <colour> [shade]");
    // A readout joins the section opened last and is numbered on its own, apart from the verbs.
    menu.readout("Mode", [](Core&) { return std::string("calm"); });
    EXPECT_EQ(menu.sections[1].readouts, (std::vector<std::uint64_t>{0}));
    // add returns the new verb's index but puts it in no section, so the section still has four
    // verbs.
    EXPECT_EQ(menu.add({.name = "loose"}), 5u);
    EXPECT_EQ(menu.sections[1].verbs.size(), 4u);

    DebugVerb five{.name = "five"};
    five.parameters.assign(5, DebugParam::integer("x", 0, 1));
    // Five parameters exceed the four value slots. The death test runs the call in a child
    // process, so this menu is left as it was.
    EXPECT_DEATH(menu.verb(five), "verb five declares 5 parameters; at most 4");

    // An image needs a title and a true last argument; without either the result is empty. With
    // both, it pairs the title's data slug with the executable path.
    EXPECT_FALSE(menu.decompImage(machine.core(), "x", true));
    // The game keeps a pointer to the title, so it is static and outlives the fixture's machine.
    static const psx::host::TitleIdentity title{.name = "Testa", .serial = "T", .userDataSlug = "testa"};
    machine.game().title = &title;
    machine.game().executablePath = "scratch/bin/testa/T";
    EXPECT_FALSE(menu.decompImage(machine.core(), "x", false));
    EXPECT_EQ(menu.decompImage(machine.core(), "x", true),
              (std::pair<std::string, std::string>{"testa", "scratch/bin/testa/T"}));
}

// The title's tracks, and what the sound test asked of them.
struct Jukebox : psx::game::TitleAudio {
    std::vector<std::string_view> tracks{"Overture", "Harbour", "Storm"};
    // An index of -1 means that nothing is playing.
    int playing = -1;
    std::vector<int> played;
    void fieldSamples(const std::int16_t*, int) override {}
    // An empty name is what the menu's readout shows as "stopped".
    std::string_view nowPlaying() override {
        return playing >= 0 ? tracks[static_cast<std::size_t>(playing)] : std::string_view();
    }
    int trackCount() override { return static_cast<int>(tracks.size()); }
    std::string_view trackName(int i) override { return tracks[static_cast<std::size_t>(i)]; }
    // Records the index unchecked, including the -1 that music-stop sends. An out-of-range index
    // would break nowPlaying, so the menu has to refuse it beforehand.
    void play(int i) override {
        played.push_back(i);
        playing = i;
    }
};

TEST_F(TitleDebugMenuTest, SoundTestPlaysTheTitlesTracksAndRefusesWithoutAudio) {
    menu.soundTest();
    // This reference and those below point into the menu's vectors, so nothing may be registered
    // while they are in use.
    const TitleDebugMenu::Section& section = menu.sections.back();
    EXPECT_EQ(section.name, "Sound Test");
    ASSERT_EQ(section.verbs.size(), 2u);
    ASSERT_EQ(section.readouts.size(), 1u);
    const psx::game::DebugVerb& music = menu.verbs[section.verbs[0]];
    const psx::game::DebugVerb& stop = menu.verbs[section.verbs[1]];
    EXPECT_EQ(TitleDebugMenu::usage(music), "music [track]");
    EXPECT_EQ(music.help, "Play");
    EXPECT_EQ(TitleDebugMenu::usage(stop), "music-stop");
    EXPECT_EQ(stop.help, "Stop");
    EXPECT_TRUE(music.menuRow);
    EXPECT_TRUE(stop.menuRow);
    const psx::game::DebugReadout& playing = menu.readouts[section.readouts[0]];
    EXPECT_EQ(playing.label, "Playing");

    {
        SCOPED_TRACE("no audio");
        ASSERT_EQ(machine.runtime().tap, nullptr);
        // With no track given there is no range to check, so the reason from availability is what
        // comes back.
        EXPECT_EQ(run("music"), "refused: this title has no sound test");
        EXPECT_EQ(run("music-stop"), "refused: this title has no sound test");
        // The runner checks a given track's range before the verb's availability.
        EXPECT_EQ(run("music 3"), "refused: track 3 is out of range (0..-1)");
        EXPECT_EQ(playing.value(machine.core()), "stopped");
    }
    {
        SCOPED_TRACE("a jukebox");
        Jukebox jukebox;
        // The menu looks up the audio at each command, so the verbs registered earlier now find
        // the jukebox. The pointer refers to a local and must be cleared before the block ends.
        machine.runtime().tap = &jukebox;
        EXPECT_EQ(playing.value(machine.core()), "stopped");
        EXPECT_EQ(run("music 1"), "ok: playing track 1 (Harbour)");
        EXPECT_EQ(playing.value(machine.core()), "Harbour");
        EXPECT_EQ(run("music Storm"), "ok: playing track 2 (Storm)");
        // Without a track the verb starts at 0, not at the track playing now, which is 2 here.
        EXPECT_EQ(run("music"), "ok: playing track 0 (Overture)");
        EXPECT_EQ(run("music 3"), "refused: track 3 is out of range (0..2)");
        // Track names must match in case, unlike the place names of the warp verb.
        EXPECT_EQ(run("music storm"), "refused: track 'storm' is not one of 0..2");
        EXPECT_EQ(run("music-stop"), "ok: stopped");
        EXPECT_EQ(playing.value(machine.core()), "stopped");
        // Refused commands leave no entry, and stopping arrives as a play of -1.
        EXPECT_EQ(jukebox.played, (std::vector<int>{1, 2, 0, -1}));

        SCOPED_TRACE("audio without tracks");
        jukebox.tracks.clear();
        // Audio is present, so the verb is available, but the default track 0 is beyond an upper
        // bound of 0 - 1 = -1.
        EXPECT_EQ(run("music"), "refused: track 0 is out of range (0..-1)");
        EXPECT_EQ(jukebox.played.size(), 4u) << "nothing more was played";
        machine.runtime().tap = nullptr;
    }
}

TEST_F(TitleDebugMenuTest, WarpWalksListsRefusesAndArrives) {
    int asked = 0;
    bool loaded = false;
    std::string refusal;
    // The inner lambda owns a copy of the text, so it stays valid after the place list it came in
    // is gone. Its line break is trimmed from the reply but not needed by the log.
    const auto arrive = [](std::string text) { return [text](Core&) { return text + "\n"; }; };
    // The callbacks refer to this test's locals, so warp must not run after the test body ends.
    // The places cover four shapes: a parent with arrivals below it, a leaf with an arrival, a
    // parent whose child has none, and a leaf with neither.
    menu.warp({.levels = {"stage", "part"},
               .places =
                   [&](Core&) {
                       ++asked;
                       if (!loaded) return std::vector<WarpPlace>{};
                       return std::vector<WarpPlace>{
                           {"Harbour", {{"Docks", {}, arrive("at the docks")}, {"Pier", {}, arrive("on the pier")}}, {}},
                           {"Forest", {}, arrive("in the forest")},
                           {"Keep", {{"Gate", {}, {}}}, {}},
                           {"Cave", {}, {}},
                       };
                   },
               .refusal = [&](Core&) { return refusal; }});
    EXPECT_EQ(TitleDebugMenu::usage(menu.verbs.back()), "warp [path]");

    EXPECT_EQ(run("warp Forest"), "refused: the warp places are not loaded yet");
    EXPECT_EQ(run("warp"), "refused: the warp places are not loaded yet");
    EXPECT_EQ(asked, 2);
    loaded = true;

    // Numbers restart at 0 under each parent, and each level is indented by two more spaces.
    const std::string tree = "places:\n  0 Harbour\n    0 Docks\n    1 Pier\n  1 Forest\n  2 Keep\n    0 Gate\n  3 Cave";
    EXPECT_EQ(run("warp"), tree);
    EXPECT_EQ(run("warp ?"), tree);
    EXPECT_EQ(asked, 4) << "the tree is built for every request";
    EXPECT_EQ(run("warp Harbour/?"), "Harbour:\n  0 Docks\n  1 Pier");
    // The listing is the tree, whether or not a place in it leads to an arrival.
    EXPECT_EQ(run("warp Keep/?"), "Keep:\n  0 Gate");
    // A refusal names the level and the choices at the point where the walk stopped, even when there are
    // none; a level beyond the catalogue's names is a "place".
    const struct {
        const char* line;
        const char* reply;
    } refusals[] = {
        {"warp 9", "refused: no stage '9'; one of: 0 Harbour | 1 Forest | 2 Keep | 3 Cave"},
        {"warp 0/Quay", "refused: no part 'Quay' in Harbour; one of: 0 Docks | 1 Pier"},
        {"warp Harbour", "refused: Harbour is not an arrival; pick its part, one of: 0 Docks | 1 Pier"},
        {"warp Keep", "refused: Keep is not an arrival; pick its part, one of: 0 Gate"},
        {"warp Keep/Gate", "refused: Keep/Gate is not an arrival; pick its place, one of: "},
        {"warp Keep/Gate/0", "refused: no place '0' in Keep/Gate; one of: "},
        {"warp Cave", "refused: Cave is not an arrival; pick its part, one of: "},
        {"warp 3/0", "refused: no part '0' in Cave; one of: "},
        {"warp Cave/Den/0", "refused: no part 'Den' in Cave; one of: "},
        {"warp Harbour/-1", "refused: no part '-1' in Harbour; one of: 0 Docks | 1 Pier"},
    };
    // Names and numbers can be mixed within one path, as in "0/Quay". The walk ends at the first
    // part that does not match, so "Cave/Den/0" reports Den and never looks at the 0. "-1" is no
    // index and is treated as an unknown name.
    for (const auto& r : refusals) EXPECT_EQ(run(r.line), r.reply) << r.line;

    zentrix::test::LogCapture logs;
    // Either kind of quote keeps a path with spaces together, and spaces around each part are
    // dropped. Case does not matter, and the log shows the catalogue's spelling, not the typed
    // one.
    EXPECT_EQ(run("warp \"0 / 1\""), "on the pier");
    EXPECT_EQ(run("warp ' harbour/docks '"), "at the docks");
    EXPECT_TRUE(logs.contains("[warp] Harbour/Pier: on the pier"));
    EXPECT_TRUE(logs.contains("[warp] Harbour/Docks: at the docks"));
    refusal = "the game is loading";
    EXPECT_EQ(run("warp Forest"), "refused: the game is loading");
    // A refusal blocks arrivals but does not hide the tree; the four top-level places are still
    // returned.
    EXPECT_EQ(menu.warpPlaces(machine.core()).size(), 4u);
    // A tree that changes between requests is seen as it is now, also after it was empty once more.
    loaded = false;
    // The refusal text is still set at this point, so this reply shows that an empty tree is
    // reported before the refusal is considered.
    EXPECT_EQ(run("warp Forest"), "refused: the warp places are not loaded yet");
    loaded = true;
    refusal.clear();
    EXPECT_EQ(run("warp Forest"), "in the forest");
}

} // namespace
