// The overlay's rows for the title's debug menu over a test machine with a fake menu: row references,
// parameter stepping and value texts, composed command lines, the warp picker, the generated markup of the
// debug pane and its About section, and verbs run from the rows with their replies passed to the status line.
#include "ui/title_debug_rows.h"

#include "guest_fixture.h"
#include "log_capture.h"

#include "psx/game/title_debug_menu.h"
#include "psx/host/title_catalog.h"
#include "psx/platform/watchdog.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

using psx::game::DebugCall;
using psx::game::DebugNames;
using psx::game::DebugParam;
using psx::game::TitleDebugMenu;
using psx::game::WarpPlace;
using psx::ui::TitleDebugRows;
using zentrix::test::LogCapture;

// Checks how rows of the debug pane turn into command lines and back into text. A row reference
// such as "debug:1:0" is bound to a verb or parameter by index; steps change the selections kept
// in the rows object, and running a row sends the composed line to the menu, whose reply reaches
// the status callback. The fixture supplies a machine whose runtime points at a small menu, with
// verbs that echo what they receive. Rows look at the machine's menu at the time of use, so tests
// swap that pointer to try other menus.
constexpr std::array<const char*, 3> kColours{"red", "green", ""};
constexpr std::array<const char*, 2> kShades{"light", "dark"};

// Makes an action that replies with the verb's name and the values it was given, so a test can
// read from the status line what arrived. Values not marked as given are left out, which keeps an
// absent parameter apart from a zero.
std::function<void(DebugCall)> echo(const char* name) {
    return [name](DebugCall call) {
        call.out = name;
        for (int i = 0; i < 4; ++i)
            if (call.values.given[i]) call.out += " " + std::to_string(call.values.value[i]);
    };
}

class TitleDebugRowsTest : public ::testing::Test {
protected:
    // The order of registration is part of the tests: verbs are addressed by index, here level 0,
    // tune 1, paint 2, hidden 3, locked 4 and big 5. A verb added in between would shift the
    // references and the expected markup.
    TitleDebugRowsTest() {
        machine.runtime().menu = &menu;
        menu.section("Moves");
        menu.verb({.name = "level", .help = "Go to level", .parameters = {DebugParam::integer("n", 1, 3)},
                   .action = echo("level"), .menuRow = true});
        // The optional parameter stands before a required one, so leaving it out must also drop
        // the one behind it: values are matched by position and the line has no way to skip one.
        menu.verb({.name = "tune",
                   .help = "Tune",
                   .parameters = {DebugParam::integer("a", 0, 2).orAbsent(), DebugParam::hex("h", 0x10, 0x1F)},
                   .action = echo("tune"),
                   .menuRow = true});
        // Two kinds of named value are set side by side. The first goes into the line as an index
        // and has a name list with an empty entry, the second goes in as the word itself.
        menu.verb({.name = "paint",
                   .help = "Paint",
                   .parameters = {DebugParam::named("colour", DebugNames::of(kColours)),
                                  DebugParam::word("shade", DebugNames::of(kShades))},
                   .action = echo("paint"),
                   .menuRow = true});
        menu.readout("hp", [](Core&) { return std::string("3"); });
        menu.section("Secret");
        // Without menuRow the verb gets no row in the pane, though its index stays taken and
        // "debug:3" still binds.
        menu.verb({.name = "hidden", .help = "Hidden", .parameters = {}, .action = echo("hidden")});
        menu.section("Gated");
        // A non-empty availability text is the reason for refusing. The help text holds characters
        // that must be escaped in markup.
        menu.verb({.name = "locked",
                   .help = "Locked <& loaded>",
                   .parameters = {},
                   .action = echo("locked"),
                   .availability = [](Core&) { return std::string("not now"); },
                   .menuRow = true});
        // The full 64-bit range has 2^64 values, one more than a 64-bit count can hold, and the
        // optional one adds a further position for absent.
        menu.verb({.name = "big",
                   .help = "Big",
                   .parameters = {DebugParam::integer("x", std::numeric_limits<std::int64_t>::min(),
                                                      std::numeric_limits<std::int64_t>::max()),
                                  DebugParam::integer("y", std::numeric_limits<std::int64_t>::min(),
                                                      std::numeric_limits<std::int64_t>::max())
                                      .orAbsent()},
                   .action = echo("big")});
        // The branches differ in size on purpose: a1 has two spots, a2 one, and B and C one room
        // each. That lets a step at an upper level leave a lower pick without a counterpart. Just
        // the leaves carry something to run.
        menu.warp({.levels = {"area", "room", "spot"},
                   .places = [](Core&) {
                       const auto leaf = [](const char* name) {
                           return WarpPlace{name, {}, [name](Core&) { return std::string("at ") + name; }};
                       };
                       return std::vector<WarpPlace>{
                           {"A", {{"a1", {leaf("x"), leaf("y")}, {}}, {"a2", {leaf("z")}, {}}}, {}},
                           {"B", {{"b1", {leaf("w")}, {}}}, {}},
                           {"C", {{"c1", {leaf("u"), leaf("v")}, {}}}, {}},
                       };
                   },
                   .refusal = {}});
    }

    // Gives a new rows object with its selections at their start. The callback holds the fixture's
    // address, so the object must not outlive the test.
    TitleDebugRows rows() {
        return TitleDebugRows(&machine.game(), [this](const std::string& text) { status.push_back(text); });
    }

    zentrix::test::GuestMachine machine;
    TitleDebugMenu menu;
    std::vector<std::string> status;
};

TEST_F(TitleDebugRowsTest, RowReferencesBindWhatTheyName) {
    TitleDebugRows r = rows();
    struct Case {
        const char* spec;
        const char* binding; // empty: none
    };
    // Numbers are plain digits: leading zeros pass, while a sign, a blank or trailing characters
    // do not. 18446744073709551615 still fits 64 bits but names no verb; one more overflows and
    // must be refused, not wrapped to verb 0. A warp level is valid from 0 to 2, as three are
    // declared.
    const Case cases[] = {
        {"debug:0", "DebugRunBinding"},
        {"debug:03", "DebugRunBinding"},
        {"debug:1:1", "DebugParamBinding"},
        {"debug:1:01", "DebugParamBinding"},
        {"debug:warp", "WarpGoBinding"},
        {"debug:warp:2", "WarpLevelBinding"},
        {"debug:warp:3", ""},
        {"debug:warp:", ""},
        {"debug:warpx", ""},
        {"debug:1x", ""},
        {"debug:-1", ""},
        {"debug:+1", ""},
        {"debug: 1", ""},
        {"debug:0:", ""},
        {"debug:0:1", ""},
        {"debug:99", ""},
        {"debug:18446744073709551615", ""},
        {"debug:18446744073709551616", ""},
        {"debug:", ""},
        {"title:level", ""},
    };
    for (const Case& c : cases) {
        const std::unique_ptr<psx::ui::RowBinding> binding = r.bind(c.spec);
        if (*c.binding == '\0') {
            EXPECT_EQ(binding, nullptr) << c.spec;
        } else {
            ASSERT_NE(binding, nullptr) << c.spec;
            const psx::ui::RowBinding& bound = *binding;
            // The text of a type name differs between compilers, so the class name is searched for
            // in it. Taken through a reference to the base, typeid gives the binding's actual
            // type.
            EXPECT_NE(std::string(typeid(bound).name()).find(c.binding), std::string::npos) << c.spec;
        }
    }
    // Without a game there is no menu to look in, so references that are well formed bind nothing.
    EXPECT_EQ(TitleDebugRows(nullptr, {}).bind("debug:0"), nullptr);
    EXPECT_EQ(TitleDebugRows(nullptr, {}).bind("debug:warp"), nullptr);
}

TEST_F(TitleDebugRowsTest, ParametersStepWrapAndComposeTheLine) {
    TitleDebugRows r = rows();
    struct Step {
        std::size_t verb;
        std::size_t param;
        int direction;
        const char* value;
        const char* line;
    };
    const Step steps[] = {
        // A required integer 1..3 wraps both ways.
        {0, 0, 0, "1", "level 1"},
        {0, 0, 1, "2", "level 2"},
        {0, 0, 1, "3", "level 3"},
        {0, 0, 1, "1", "level 1"},
        {0, 0, -1, "3", "level 3"},
        // An optional 0..2 goes absent, 0, 1, 2, absent; while absent it and all after it are left out.
        {1, 0, 0, "0", "tune 0 0x10"},
        {1, 0, -1, "-", "tune"},
        {1, 0, 1, "0", "tune 0 0x10"},
        {1, 0, 1, "1", "tune 1 0x10"},
        {1, 0, 1, "2", "tune 2 0x10"},
        {1, 0, 1, "-", "tune"},
        {1, 1, -1, "0x1F", "tune"},
        {1, 0, 2, "1", "tune 1 0x1F"},
        // Named parameters show the index and its name, or the bare index for an empty name.
        {2, 0, 0, "0 - red", "paint 0 light"},
        {2, 0, 2, "2", "paint 2 light"},
        {2, 1, 1, "dark", "paint 2 dark"},
    };
    // The steps build on each other, as one rows object serves the whole table; a direction of 0
    // just reads. For the optional 0..2 the positions are absent, 0, 1, 2, so a step of 2 from
    // absent gives 1. Stepping h while a is absent is remembered: it shows 0x1F later, once a is
    // back.
    for (const Step& s : steps) {
        if (s.direction != 0) r.step(s.verb, s.param, s.direction);
        EXPECT_EQ(r.valueText(s.verb, s.param), s.value) << s.verb << ":" << s.param << " " << s.direction;
        EXPECT_EQ(r.line(s.verb), s.line) << s.verb << ":" << s.param << " " << s.direction;
    }
}

// An absent optional parameter holds the value of position 0: one below its minimum, which wraps
// (without overflowing) below the least 64-bit minimum.
TEST_F(TitleDebugRowsTest, AnAbsentParameterHoldsTheValueBelowItsMinimum) {
    constexpr std::int64_t kLeast = std::numeric_limits<std::int64_t>::min();
    menu.verb({.name = "low",
               .help = "Low",
               .parameters = {DebugParam::integer("x", kLeast, kLeast + 2).orAbsent()},
               .action = echo("low")});
    // Taken from the list after adding, so this test does not depend on how many verbs the fixture
    // has. The rows are made afterwards and thus have a selection for it.
    const std::size_t low = menu.verbs.size() - 1;
    TitleDebugRows r = rows();
    const struct {
        std::size_t verb;
        int direction;
        bool set;
        std::int64_t value;
    } steps[] = {
        {1, -1, false, -1}, {1, 1, true, 0},
        {low, -1, false, std::numeric_limits<std::int64_t>::max()}, {low, 1, true, kLeast},
    };
    for (const auto& s : steps) {
        r.step(s.verb, 0, s.direction);
        // The stored value is checked next to the flag because both change together. For tune the
        // value below 0 is -1; below the least 64-bit number it wraps to the greatest, and a step
        // up has to return to the least from there.
        EXPECT_EQ(r.selections()[s.verb][0].set, s.set) << s.verb << " " << s.direction;
        EXPECT_EQ(r.selections()[s.verb][0].value, s.value) << s.verb << " " << s.direction;
    }
}

TEST_F(TitleDebugRowsTest, ARangeTooWideToCountKeepsItsPosition) {
    TitleDebugRows r = rows();
    // A count of 2^64 would come out as 0 in 64 bits, and a modulo by that is undefined. Steps in
    // both directions, also by more than one, must therefore leave both parameters at their
    // minimum.
    for (const int direction : {1, -1, 7}) {
        r.step(5, 0, direction);
        r.step(5, 1, direction);
    }
    EXPECT_EQ(r.valueText(5, 0), std::to_string(std::numeric_limits<std::int64_t>::min()));
    EXPECT_EQ(r.line(5), "big -9223372036854775808 -9223372036854775808");
}

TEST_F(TitleDebugRowsTest, TheWarpPickerWalksTheTreeAndGoes) {
    LogCapture log;
    TitleDebugRows r = rows();
    EXPECT_EQ(r.warpText(0), "A");
    EXPECT_EQ(r.warpText(1), "a1");
    EXPECT_EQ(r.warpText(2), "x");
    // From a1 to a2: the third level is read through the new room, which offers z alone.
    r.warpStep(1, 1);
    EXPECT_EQ(r.warpText(2), "z");
    r.warpStep(0, -1); // wraps to C; the levels below return to their first place
    EXPECT_EQ(r.warpSelections(), (std::vector<std::uint64_t>{2, 0, 0}));
    r.warpStep(2, 1);
    EXPECT_EQ(r.warpText(0) + "/" + r.warpText(1) + "/" + r.warpText(2), "C/c1/v");
    EXPECT_TRUE(r.warpAvailable());
    std::string go;
    ASSERT_TRUE(r.bind("debug:warp")->text(go));
    EXPECT_EQ(go, "→");
    // Stepping the Go row runs the leaf's action. The command names the places by index, so C/c1/v
    // is sent as "warp 2/0/1", while the reply uses the leaf's own name.
    r.bind("debug:warp")->step(1);
    EXPECT_EQ(status, (std::vector<std::string>{"at v"}));
    EXPECT_TRUE(log.contains("debug menu 'warp 2/0/1': at v"));

    r.warpStep(0, 1); // A: the walk below restarts at a1/x
    r.warpStep(1, 1); // a2 offers one spot
    // With one spot offered, 0 + 1 modulo 1 is 0 again and the pick stays.
    r.warpStep(2, 1);
    EXPECT_EQ(r.warpSelections(), (std::vector<std::uint64_t>{0, 1, 0}));
}

// The tree is the catalogue's for the machine now: a pick left past a level that shrank moves on from
// where it stands, modulo the places offered.
TEST_F(TitleDebugRowsTest, APickPastAShrunkenLevelStepsFromWhereItStands) {
    // The pick is 4 and three places are left: (4 + 1) % 3 = 2, (4 - 1) % 3 = 0, (4 + 3) % 3 = 1
    // and (4 - 4) % 3 = 0. Had the pick first been pulled back to the last place, 2, a step of 1
    // would give 0.
    const struct {
        int direction;
        std::uint64_t picked;
    } cases[] = {{1, 2}, {-1, 0}, {3, 1}, {-4, 0}};
    for (const auto& c : cases) {
        std::size_t offered = 5;
        TitleDebugMenu shrinking;
        shrinking.warp({.levels = {"stage"},
                        .places = [&offered](Core&) {
                            std::vector<WarpPlace> stages;
                            for (std::size_t i = 0; i < offered; ++i)
                                stages.push_back({std::to_string(i), {}, {}});
                            return stages;
                        },
                        .refusal = {}});
        // The machine holds a bare pointer to a menu that lives for one round of the loop, so the
        // fixture's menu is put back at its end.
        machine.runtime().menu = &shrinking;
        TitleDebugRows r = rows();
        r.warpStep(0, 4);
        ASSERT_EQ(r.warpSelections(), (std::vector<std::uint64_t>{4}));
        // The menu's function holds this variable by reference, so the change shrinks the level
        // under the existing rows. The stale pick is kept and reads as "-" until the next step.
        offered = 3;
        EXPECT_EQ(r.warpText(0), "-");
        r.warpStep(0, c.direction);
        EXPECT_EQ(r.warpSelections(), (std::vector<std::uint64_t>{c.picked})) << c.direction;
        machine.runtime().menu = &menu;
    }
}

TEST_F(TitleDebugRowsTest, AGoRowWithoutWarpLevelsSendsTheBareVerb) {
    TitleDebugMenu bare;
    bare.verb({.name = "noop", .help = "", .parameters = {}, .action = echo("noop"), .menuRow = true});
    machine.runtime().menu = &bare;
    TitleDebugRows r = rows();
    // The Go row binds although this menu declares no warp; it reads as unavailable. Pressing it
    // still sends a line, with nothing behind the verb because there are no levels, and the reply
    // comes from the menu not knowing that verb.
    const std::unique_ptr<psx::ui::RowBinding> go = r.bind("debug:warp");
    ASSERT_NE(go, nullptr);
    std::string text;
    go->text(text);
    EXPECT_EQ(text, "unavailable");
    go->step(1);
    EXPECT_EQ(status, (std::vector<std::string>{"not a debug verb: warp "}));
}

// Go over a place with nothing beneath it is unavailable, and pressed all the same the warp refuses the
// first level it cannot walk, with that level's (empty) choices.
TEST_F(TitleDebugRowsTest, GoOverAPlaceWithNothingBeneathIsRefusedAtThatLevel) {
    // Builds a stage with one part and one checkpoint, or with neither. The bare one has no action
    // of its own, so it is no valid end of a warp.
    const auto stage = [](const char* name, bool parts) {
        WarpPlace place{name, {}, {}};
        if (parts) place.children.push_back({"part 0", {{"checkpoint 0", {}, [](Core&) { return std::string("ok"); }}}, {}});
        return place;
    };
    const struct {
        std::vector<WarpPlace> stages;
        int step; // from the first stage
        const char* reply;
    } cases[] = {
        {{stage("Harbour Gate", true), stage("Salt Flats", false), stage("Old Quarter", true)}, 1,
         "refused: no part '0' in Salt Flats; one of: "},
        {{stage("Harbour Gate", false), stage("Salt Flats", true)}, 0,
         "refused: no part '0' in Harbour Gate; one of: "},
    };
    for (const auto& c : cases) {
        TitleDebugMenu stages;
        stages.warp({.levels = {"stage", "part", "checkpoint"},
                     .places = [&c](Core&) { return c.stages; },
                     .refusal = {}});
        machine.runtime().menu = &stages;
        // Replies are appended, so those of the previous case have to go before the whole list is
        // compared.
        status.clear();
        TitleDebugRows r = rows();
        // The first case moves on to the bare stage between two complete ones; the second stays on
        // the first stage with a step of 0. The pick below is then index 0 of an empty list, which
        // is why the refusal names part '0' and lists nothing.
        r.warpStep(0, c.step);
        const std::unique_ptr<psx::ui::RowBinding> go = r.bind("debug:warp");
        ASSERT_NE(go, nullptr);
        std::string text;
        go->text(text);
        EXPECT_EQ(text, "unavailable") << c.reply;
        go->step(1);
        EXPECT_EQ(status, (std::vector<std::string>{c.reply}));
        machine.runtime().menu = &menu;
    }
}

TEST_F(TitleDebugRowsTest, RunRowsRunTheComposedLineAndReportTheReply) {
    TitleDebugRows r = rows();
    // Steps the level from 1 to 2 without running it; the next line runs the verb, and the echo
    // returns "level 2".
    r.bind("debug:0:0")->step(1);
    r.bind("debug:0")->step(1);
    std::string text;
    r.bind("debug:3")->text(text);
    EXPECT_EQ(text, "→");
    r.bind("debug:4")->text(text);
    EXPECT_EQ(text, "unavailable");
    // The availability text guards the run as well as the row: pressing the row gives the reason
    // and not the verb's echo. The exact list below also shows that stepping a parameter and
    // reading texts send nothing.
    r.bind("debug:4")->step(1);
    EXPECT_EQ(status, (std::vector<std::string>{"level 2", "refused: not now"}));
}

// A verb run from the menu may take long (a warp, a guest call): it runs with the watchdog suspended, so
// the wait is never taken for a hung run, and an outer suspension is left as it was.
TEST_F(TitleDebugRowsTest, VerbsRunWithTheWatchdogSuspendedAndLeaveAnOuterSuspension) {
    bool during = false;
    menu.verb({.name = "probe", .help = "", .parameters = {}, .action = [&](DebugCall) {
                   during = psx::platform::Watchdog::suspended();
               }});
    TitleDebugRows r = rows();
    for (const bool outer : {false, true}) {
        // Cleared in each round, or the true from the first one would hide a failure in the
        // second.
        during = false;
        if (outer) psx::platform::Watchdog::suspend();
        r.send("probe");
        EXPECT_TRUE(during) << outer;
        // Suspensions must nest: the rows may undo their own and no more. Without an outer one the
        // watchdog is running again here; with one it is still suspended until the resume below.
        EXPECT_EQ(psx::platform::Watchdog::suspended(), outer);
        if (outer) psx::platform::Watchdog::resume();
    }
}

TEST_F(TitleDebugRowsTest, TheDebugPaneHoldsTheWarpPickerThenTheMenusSections) {
    const std::string markup = rows().debugMarkup();
    // Verbs without menuRow are left out, and a section with none to show, such as Secret, gets no
    // heading. Locked keeps its row though it is unavailable. Readouts are empty places found by
    // id, values of action rows stay empty, and the first heading alone lacks the spacing class.
    const std::string expected =
        "<div class=\"section-heading\">Warp</div>"
        "<select-button adjust=\"debug:warp:0\"><key>area</key><value>A</value></select-button>"
        "<select-button adjust=\"debug:warp:1\"><key>room</key><value>a1</value></select-button>"
        "<select-button adjust=\"debug:warp:2\"><key>spot</key><value>x</value></select-button>"
        "<select-button action=\"debug:warp\"><key>Go</key><value></value></select-button>"
        "<div class=\"section-heading spaced\">Moves</div>"
        "<div class=\"readout\" id=\"debug_readout_0\"></div>"
        "<select-button adjust=\"debug:0:0\"><key>n</key><value>1</value></select-button>"
        "<select-button action=\"debug:0\"><key>Go to level</key><value></value></select-button>"
        "<select-button adjust=\"debug:1:0\"><key>a</key><value>0</value></select-button>"
        "<select-button adjust=\"debug:1:1\"><key>h</key><value>0x10</value></select-button>"
        "<select-button action=\"debug:1\"><key>Tune</key><value></value></select-button>"
        "<select-button adjust=\"debug:2:0\"><key>colour</key><value>0 - red</value></select-button>"
        "<select-button adjust=\"debug:2:1\"><key>shade</key><value>light</value></select-button>"
        "<select-button action=\"debug:2\"><key>Paint</key><value></value></select-button>"
        "<div class=\"section-heading spaced\">Gated</div>"
        "<select-button action=\"debug:4\"><key>Locked &lt;&amp; loaded&gt;</key><value></value></select-button>";
    EXPECT_EQ(markup, expected);

    TitleDebugMenu empty;
    // A menu with nothing in it gives a hint so that the pane is not blank, whereas no game at all
    // gives no markup.
    machine.runtime().menu = &empty;
    EXPECT_EQ(rows().debugMarkup(), "<p class=\"hint\">This title declares no debug routes.</p>");
    EXPECT_EQ(TitleDebugRows(nullptr, {}).debugMarkup(), "");
}

TEST_F(TitleDebugRowsTest, TheAboutSectionNamesTheTitleTheProductTheMenusLinesAndTheBuild) {
    menu.aboutLine("Made with care");
    const std::string build = "<p class=\"hint\">Build " + std::string(psx::ui::kBuildId) + "</p>";
    EXPECT_EQ(rows().aboutMarkup(), "<p class=\"hint\">Made with care</p>" + build);

    // With a product name and no title, the product takes the leading paragraph; with a title as
    // well, it moves down to a hint and the title leads with its serial.
    machine.game().productName = "Kestrava";
    EXPECT_EQ(rows().aboutMarkup(),
              "<p>Kestrava, a native port on zentrix</p><p class=\"hint\">Made with care</p>" + build);

    psx::host::TitleIdentity identity;
    identity.name = "Kestrava";
    identity.serial = "SLES_000.01";
    machine.game().title = &identity;
    EXPECT_EQ(rows().aboutMarkup(), "<p>Kestrava (SLES_000.01)</p>"
                                    "<p class=\"hint\">Kestrava, a native port on zentrix</p>"
                                    "<p class=\"hint\">Made with care</p>" +
                                        build);
    // The game holds the address of a local variable, so it is taken back before that variable
    // goes.
    machine.game().title = nullptr;
    // Without a game even the build line is left out.
    EXPECT_EQ(TitleDebugRows(nullptr, {}).aboutMarkup(), "");
}

} // namespace
