/*
 * Exercises typed variables that keep a separate value for each layer and answer with the highest
 * one set: defaults, file, environment, runtime. Registering a variable makes it findable by name
 * and gives it any value already waiting in the environment, a loaded settings file or a --set
 * argument. The registry and the values waiting for a name are shared by the whole process, so
 * each test uses variable names of its own. After a setenv, the config cache is reset before
 * registration so that the new text is seen.
 */
#include "log_capture.h"
#include "temp_dir.h"

#include "tallow/config.h"
#include "tallow/cvar.h"
#include "tallow/log.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using tallow::cvar::Layer;
using tallow::cvar::Var;

namespace {

// The framework builds a new fixture for each test, so the captured log and the temporary
// directory are not shared between tests.
class CvarTest : public ::testing::Test {
protected:
    std::string write(const char* name, const std::string& text) {
        std::string p = tmp / name;
        // The unnamed stream closes at the end of this statement, so the text is on disk before a
        // caller passes the path to load_file().
        std::ofstream(p) << text;
        return p;
    }
    int count(const std::string& needle) const { return static_cast<int>(log.count(needle)); }
    zentrix::test::LogCapture log;
    zentrix::test::TempDir tmp{"tallow-cvar"};
    // Initialised from tmp, so it has to stay declared after it: members are constructed in
    // declaration order.
    std::string dir = tmp.str();
};

TEST_F(CvarTest, ParseAndFormatRules) {
    struct BoolCase {
        const char* text;
        bool ok;
        bool value;
    };
    for (auto c : {BoolCase{" Yes ", true, true},
                   {"ON", true, true},
                   {"1", true, true},
                   {"", true, false},
                   {"off", true, false},
                   {"maybe", false, false}}) {
        bool v = false;
        EXPECT_EQ(tallow::cvar::detail::parse(v, c.text), c.ok) << c.text;
        // After a refusal only the return value counts; nothing is promised about what v holds.
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    struct LongCase {
        const char* text;
        bool ok;
        long value;
    };
    // The whole text has to be used up apart from outer blanks, so "12abc" is refused here, unlike
    // config::number(), which takes the 7 from "7 apples". A number too large for long is still
    // accepted and clamped to LONG_MAX.
    for (auto c : {LongCase{"0x10", true, 16},
                   {"010", true, 8},
                   {" -3 ", true, -3},
                   {"12abc", false, 0},
                   {"", false, 0},
                   {"99999999999999999999", true, LONG_MAX}}) {
        long v = 0;
        EXPECT_EQ(tallow::cvar::detail::parse(v, c.text), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    // A double is whatever strtod reads whole, and is written with six decimals less trailing zeros.
    struct DoubleCase {
        const char* text;
        bool ok;
        const char* formatted; // of the value read
    };
    // Hexadecimal floats count too: 0x1p-2 is 1 times 2 to the power -2, or 0.25. 1e400 is beyond
    // the range of double, yet it is accepted as infinity rather than refused.
    for (auto c : {DoubleCase{"1e3", true, "1000"},
                   {" 1.5 ", true, "1.5"},
                   {"0x1p-2", true, "0.25"},
                   {"inf", true, "inf"},
                   {"-Infinity", true, "-inf"},
                   {"nan", true, "nan"},
                   {"1e400", true, "inf"},
                   {"1.5x", false, ""},
                   {"", false, ""}}) {
        double d = 0;
        EXPECT_EQ(tallow::cvar::detail::parse(d, c.text), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(tallow::cvar::detail::format(d), c.formatted) << c.text;
        }
    }
    struct FormatCase {
        double value;
        const char* text;
    };
    // 0.0000001 rounds to 0.000000 at six decimals and shrinks to "0", and 0.1 + 0.2 loses its
    // binary rounding error the same way. 100.0 shows that only zeros after the decimal point may
    // be stripped.
    for (auto c : {FormatCase{1.5, "1.5"}, {2.0, "2"}, {0.0000001, "0"}, {0.6, "0.6"}, {0.1 + 0.2, "0.3"},
                   {-0.25, "-0.25"}, {123456789.125, "123456789.125"}, {100.0, "100"}})
        EXPECT_EQ(tallow::cvar::detail::format(c.value), c.text) << c.value;
    EXPECT_EQ(tallow::cvar::detail::format(true), "true");
    EXPECT_EQ(tallow::cvar::detail::format(-7L), "-7");
}

TEST_F(CvarTest, LayersAndPrecedence) {
    Var<long> v("test-layers", 1);
    EXPECT_EQ(v.layer(), Layer::defaults);
    v.set(2, Layer::file);
    v.set(4, Layer::runtime);
    EXPECT_EQ(v.layer(), Layer::runtime);
    EXPECT_EQ(v.get(), 4);
    // Each layer keeps its own value, so removing the 4 uncovers the 2 set earlier in the file
    // layer.
    v.clear(Layer::runtime);
    EXPECT_EQ(v.layer(), Layer::file);
    EXPECT_EQ(v.get(), 2);
    // Clearing the defaults layer has no effect, so there is always a value to fall back on.
    v.clear(Layer::defaults);
    EXPECT_TRUE(v.has(Layer::defaults));
    EXPECT_TRUE(v.apply("3", Layer::environment));
    EXPECT_EQ(v.get(), 3);
    EXPECT_EQ(v.layer_string(Layer::file), "2");
    EXPECT_EQ(v.layer_string(Layer::runtime), "");
    // A refused text must leave the runtime layer unset, so the environment's 3 stays in effect.
    EXPECT_FALSE(v.apply("x", Layer::runtime));
    EXPECT_EQ(v.effective_string(), "3");
}

TEST_F(CvarTest, EnvironmentAtRegistration) {
    setenv("TEST_ENV_FLAG", " Yes ", 1);
    setenv("TEST_ENV_BAD", "maybe", 1);
    setenv("TEST_ALIASED", "0x10", 1);
    setenv("TEST_ENV_STR", "  padded text  ", 1);
    tallow::config::reset_cache();
    // The environment name is derived from the variable's name by upper-casing it and turning dots
    // and dashes into underscores: test.env-flag becomes TEST_ENV_FLAG. An alias, as for
    // "whatever" below, is used in place of the derived name.
    Var<bool> flag("test.env-flag", false);
    Var<bool> bad("test-env-bad", true);
    Var<long> aliased("whatever", 0, {.alias = "TEST_ALIASED"});
    Var<std::string> str("TEST_ENV_STR", "default");
    for (tallow::cvar::VarBase* v :
         std::initializer_list<tallow::cvar::VarBase*>{&flag, &bad, &aliased, &str})
        tallow::cvar::register_var(*v);
    EXPECT_EQ(flag.env_name(), "TEST_ENV_FLAG");
    EXPECT_TRUE(flag.get());
    EXPECT_EQ(flag.layer(), Layer::environment);
    EXPECT_TRUE(bad.get());
    // The warning names both the environment variable and the CVar, and the default stays in
    // effect.
    EXPECT_EQ(count("[cvar:warn] TEST_ENV_BAD: \"maybe\" is not a valid value for test-env-bad; ignored"), 1);
    EXPECT_EQ(aliased.get(), 16);
    EXPECT_EQ(str.get(), "padded text");
    EXPECT_EQ(tallow::cvar::find("test.env-flag"), &flag);
}

// A long takes every whole number that strtol reads, clamped to the type; only text that is blank or has
// something left over is refused, with one warning naming the source.
TEST_F(CvarTest, LongTakesEveryWholeNumber) {
    struct Case {
        const char* text;
        bool taken;
        long value;
    };
    const Case cases[] = {{"70000", true, 70000},          {"-5", true, -5},   {"0x10", true, 16},
                          {"99999999999999999999", true, LONG_MAX}, {"abc", false, 7}, {"5 ports", false, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        setenv("TEST_ANY_PORT", c.text, 1);
        tallow::config::reset_cache();
        // Destroyed at the end of each pass, which frees the name; registering it again while the
        // old one was alive would end the process as a duplicate.
        Var<long> port("test-any-port", 7, {.alias = "TEST_ANY_PORT"});
        tallow::cvar::register_var(port);
        const std::string warning = std::string("[cvar:warn] TEST_ANY_PORT: \"") + c.text +
                                    "\" is not a valid value for test-any-port; ignored";
        // The expected message contains the text of this case, so warnings from earlier passes are
        // not counted.
        EXPECT_EQ(count(warning), c.taken ? 0 : 1);
        EXPECT_EQ(port.layer(), c.taken ? Layer::environment : Layer::defaults);
        EXPECT_EQ(port.get(), c.value);
        EXPECT_EQ(port.apply(c.text, Layer::runtime), c.taken);
    }
    unsetenv("TEST_ANY_PORT");
    tallow::config::reset_cache();
}

TEST_F(CvarTest, SettingsFileLoadAndSave) {
    Var<bool> widescreen("test-widescreen", false);
    Var<long> depth("test-depth", 0);
    Var<long> runonly("test-runonly", 5, {.run_only = true});
    tallow::cvar::register_var(widescreen);
    tallow::cvar::register_var(depth);
    tallow::cvar::register_var(runonly);

    // Covers an indented comment, a line without '=', one with no name, a run-only variable and
    // two names not registered yet. A '#' after a value does not start a comment, so test-depth
    // gets the text "2 # not a comment" and refuses it.
    std::string path = write(
        "settings.ini",
        "test-widescreen=1\n   # indented comment\nsome words without equals\n=5\n"
        "test-runonly = 9\nTest-Unknown = kept value\ntest-later = 7\ntest-depth = 2 # not a comment\n");
    tallow::cvar::load_file(path.c_str());
    EXPECT_TRUE(widescreen.get());
    EXPECT_EQ(widescreen.layer(), Layer::file);
    EXPECT_EQ(count("ignoring line without '=': some words without equals"), 1);
    EXPECT_EQ(count(path + ": test-runonly is run-only; ignored"), 1);
    EXPECT_EQ(runonly.get(), 5);
    EXPECT_EQ(count("\"2 # not a comment\" is not a valid value for test-depth"), 1);

    // A name registered after the file was read picks its value up then.
    Var<long> later("test-later", 0);
    tallow::cvar::register_var(later);
    EXPECT_EQ(later.get(), 7);
    EXPECT_EQ(later.layer(), Layer::file);

    // The file's line for test-depth was refused, so this gives the variable a file value that can
    // be saved.
    depth.set(1, Layer::file);
    depth.set(3, Layer::runtime); // never saved
    std::string out = (fs::path(dir) / "out.ini").string();
    ASSERT_TRUE(tallow::cvar::save_file(out.c_str()));
    std::ifstream in(out);
    std::stringstream ss;
    ss << in.rdbuf();
    // Only file-layer values are written: test-depth appears as 1 although 3 is in effect, and
    // test-runonly is missing. The unregistered Test-Unknown survives, and the 1 read for
    // test-widescreen comes back as "true". The lines are expected in byte order, which puts the
    // capital T first.
    EXPECT_EQ(ss.str(),
              "# tallow::cvar runtime configuration. Layers: default < this file < environment < --set.\n"
              "Test-Unknown = kept value\n"
              "test-depth = 1\n"
              "test-later = 7\n"
              "test-widescreen = true\n");

    // Round trip: loading the saved file gives the same values.
    widescreen.clear(Layer::file);
    // The file layer of widescreen has just been cleared and its default is false, so true can now
    // come only from the saved file.
    tallow::cvar::load_file(out.c_str());
    EXPECT_TRUE(widescreen.get());
    // Asks for the file layer by name because the runtime value 3 still hides it from get().
    EXPECT_EQ(depth.layer_string(Layer::file), "1");

    // A settings file that does not exist is passed over without a log message.
    tallow::cvar::load_file((fs::path(dir) / "absent.ini").c_str());
    EXPECT_EQ(count("absent"), 0);
}

TEST_F(CvarTest, SetArgBeforeAndAfterRegistration) {
    // No variable has this name yet, so the text is kept until registration. It then lands in the
    // environment layer, which a runtime value can still override.
    tallow::cvar::set_arg("test-arg", "5");
    Var<long> arg("test-arg", 0);
    tallow::cvar::register_var(arg);
    EXPECT_EQ(arg.get(), 5);
    EXPECT_EQ(arg.layer(), Layer::environment);
    // With the variable registered the text is tried at once; a bad one is reported and the
    // earlier 5 stays.
    tallow::cvar::set_arg("test-arg", "x");
    EXPECT_EQ(count("--set: \"x\" is not a valid value for test-arg; ignored"), 1);
    EXPECT_EQ(arg.get(), 5);
}

TEST_F(CvarTest, DestroyedVariableLeavesTheRegistry) {
    {
        // The inner scope runs the destructor before the next lookup. find() hands out the address
        // of the variable itself, so an entry left behind would dangle.
        Var<long> scoped("test-scoped", 0);
        tallow::cvar::register_var(scoped);
        scoped.set(4, Layer::file);
        EXPECT_NE(tallow::cvar::find("test-scoped"), nullptr);
    }
    EXPECT_EQ(tallow::cvar::find("test-scoped"), nullptr);
    // Its settings-file value waits for the next variable of that name.
    Var<long> again("test-scoped", 0);
    tallow::cvar::register_var(again);
    EXPECT_EQ(again.get(), 4);
}

// The C functions look the variable up by name in the same registry, so registration has to come
// first.
TEST_F(CvarTest, CEntryPoints) {
    Var<std::string> text("test-c-text", "hello");
    Var<long> number("test-c-number", 12);
    tallow::cvar::register_var(text);
    tallow::cvar::register_var(number);
    EXPECT_STREQ(tallow_cvar_text("test-c-text"), "hello");
    EXPECT_EQ(tallow_cvar_number("test-c-number", 0), 12);
    EXPECT_EQ(tallow_cvar_flag("test-c-text", 1), 1); // not a bool text: the fallback
}

using CvarDeathTest = CvarTest;

TEST_F(CvarDeathTest, DuplicateNameEndsTheProcess) {
    // In this style the child process runs the test binary afresh instead of carrying on from a
    // bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // EXPECT_DEATH matches its pattern against the child's stderr, so the fixture's capture must
    // not swallow the error message.
    tallow::set_sink({});
    EXPECT_DEATH(
        {
            static Var<long> a("test-dup", 0);
            static Var<long> b("test-dup", 1);
            tallow::cvar::register_var(a);
            tallow::cvar::register_var(b);
        },
        "\\[cvar:error\\] two CVars are both named 'test-dup'");
    // The fallback does not cover an unknown name: the process ends instead of returning 0.
    EXPECT_DEATH(tallow_cvar_number("test-not-registered", 0),
                 "'test-not-registered' is not a registered CVar");
}

} // namespace
