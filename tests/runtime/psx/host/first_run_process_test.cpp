// The program as a new user meets it: the built binary run as a child in a temporary HOME and working
// directory, with discs made by the disc fixtures (another title's disc, an audio disc, the wrong
// executable, a text file, random bytes, a truncated image, damaged hunks, a directory), broken settings
// and an unusable configuration directory. Each case checks the lines the program leaves on standard
// error and, where the case names them, the exit status and that the last of its warnings, errors and
// session lines says what actually went wrong (the info lines of its teardown come after it). A run that
// boots the game brings the renderer's window up, hidden or not, on this process's virtual X server.
#include "../platform/child_process.h"
#include "cd/chd_writer.h"
#include "cd/iso9660_writer.h"
#include "loopback_port.h"
#include "output_text.h"
#include "psx/input/pad_recording.h"
#include "psx/platform/fs_util.h"
#include "synthetic_title.h"
#include "temp_dir.h"
#include "window_host.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

// Named, since the test program's files are compiled in batches.
namespace first_run_process {

namespace fs = std::filesystem;
using namespace zentrix::test;

constexpr std::size_t kExeSize = 0x120000;
const std::string kExtracted = "scratch/bin/kestrava/DISC_001.01";

void put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = std::uint8_t(value >> (8 * i));
}

// The synthetic stand-in of Kestrava's executable, whose start-up code the program can start; `print`
// varies a byte nothing reads, so two prints differ.
std::vector<std::uint8_t> startable(std::uint8_t print) {
    std::vector<std::uint8_t> bytes = zentrix::test::synthetic::stubExecutable();
    bytes.back() = print;
    return bytes;
}

// An executable with Kestrava's size and header values whose start-up code is zero words; noise varied by
// `seed` fills the start of its text.
std::vector<std::uint8_t> kestravaLike(std::uint32_t seed) {
    std::vector<std::uint8_t> bytes(kExeSize, 0);
    const char magic[] = "PS-X EXE";
    std::copy(magic, magic + 8, bytes.begin());
    put32(bytes, 0x10, 0x800dae8c);
    put32(bytes, 0x14, 0);
    put32(bytes, 0x18, 0x80010000);
    put32(bytes, 0x1C, 0x11f800);
    put32(bytes, 0x30, 0x801ffff0);
    put32(bytes, 0x34, 0);
    std::mt19937 random(seed);
    for (std::size_t at = 0x800; at < 0x10000; at += 4)
        put32(bytes, at, random() & 0x00FF00FF);
    return bytes;
}

std::vector<std::uint8_t> dataDisc(const std::string& name, const std::vector<std::uint8_t>& file) {
    Iso9660Writer writer;
    writer.addFile(name, file);
    writer.addFile("SYSTEM.CNF", std::vector<std::uint8_t>(64, 'x'));
    return buildChd(dataDiscImage(writer.build(), ChdHunks::compressed));
}

// The hunks of a compressed image lie before its map; garbling a stretch of the later ones spoils sectors
// of the executable while the file system's sectors, in the first hunks, still decode.
std::vector<std::uint8_t> damaged(std::vector<std::uint8_t> image) {
    std::uint64_t map = 0;
    for (int i = 0; i < 8; ++i)
        map = map << 8 | image[40 + i];
    for (std::uint64_t at = map * 6 / 10; at < map * 8 / 10; ++at)
        image[at] = std::uint8_t(0xA5 ^ at);
    return image;
}

void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The discs, written once for every case.
struct Discs {
    fs::path root;
    std::vector<std::uint8_t> exe = startable(0);
    std::vector<std::uint8_t> otherExe = startable(1);

    fs::path at(const std::string& name) const { return root / name; }

    // A port on which this test listens, so the program cannot.
    std::unique_ptr<zentrix::test::BusyPort> busy;
    int busyPort = 0;

    void occupyPort() {
        busy = std::make_unique<zentrix::test::BusyPort>();
        ASSERT_NE(busy->port(), 0);
        busyPort = busy->port();
    }

    void write() {
        occupyPort();
        // The synthetic title's whole disc, for runs that play on.
        writeChd(at("synthetic.chd"), zentrix::test::synthetic::syntheticDisc());
        const std::vector<std::uint8_t> good = dataDisc("DISC_001.01", exe);
        writeFile(at("game.chd"), good);
        writeFile(at("other-print.chd"), dataDisc("DISC_001.01", otherExe));
        writeFile(at("another-game.chd"), dataDisc("SLUS_000.01", exe));
        writeFile(at("fake-start.chd"), dataDisc("DISC_001.01", kestravaLike(1)));
        writeFile(at("short.chd"), dataDisc("DISC_001.01", std::vector<std::uint8_t>(4096, 1)));
        ChdImage audio;
        audio.metadata = {ChdTrack{.type = "AUDIO", .frames = 40}.metadata()};
        for (std::uint32_t lba = 0; lba < 40; ++lba)
            audio.addFrame(audioFrame(lba, std::vector<std::uint8_t>(kChdSectorBytes, std::uint8_t(lba))));
        writeChd(at("audio.chd"), audio);
        writeFile(at("damaged.chd"), damaged(good));
        writeFile(at("truncated.chd"), std::vector<std::uint8_t>(good.begin(), good.begin() + 64));
        writeText(at("notes.txt"), "these are my notes, not a disc\n");
        // A pad recording of five neutral frames from boot, unkeyed, that names no card: it plays out early.
        psx::input::PadRecording fiveFrames;
        for (int frame = 0; frame < 5; ++frame)
            fiveFrames.append({psx::input::kUnkeyedPhase, 0xFFFF});
        writeFile(at("five-frames.pad"), fiveFrames.encode());
        std::mt19937 random(7);
        std::vector<std::uint8_t> noise(100000);
        for (auto& byte : noise)
            byte = std::uint8_t(random());
        writeFile(at("random.bin"), noise);
        fs::create_directories(at("a-directory.chd"));
    }
};

struct Invocation {
    std::vector<std::string> args;
    std::vector<std::string> env; // NAME=value words added to the base environment (or replacing its own)
    std::string input;            // standard input; empty: none
};

struct Case {
    const char* name;
    // Prepares HOME and the working directory; may run the program first (`run`).
    std::function<void(const Discs&, const fs::path& home, const fs::path& work,
                       const std::function<ProgramOutcome(const Invocation&)>& run)>
        prepare;
    std::function<Invocation(const Discs&, const fs::path& home, const fs::path& work)> run;
    int status;
    std::vector<std::string> lines;  // each must appear on standard error
    std::vector<std::string> absent; // none may appear on standard error
    std::string last;                // the last warning, error or session line holds it ("" = not checked)
    // Further checks after the run.
    std::function<void(const Discs&, const fs::path& home, const fs::path& work, const ProgramOutcome&)>
        check;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

void nothing(const Discs&, const fs::path&, const fs::path&,
             const std::function<ProgramOutcome(const Invocation&)>&) {}

Invocation withDisc(const std::string& value) {
    return Invocation{{}, {"ZENTRIX_KR_DISC=" + value}};
}

// The check of a run beside a debug port that cannot be had: the server's line saying why and the console's
// line once each, and `errors` error lines in all.
auto busyPortSaidOnce(std::size_t errors) {
    return [errors](const Discs& discs, const fs::path&, const fs::path&, const ProgramOutcome& outcome) {
        const std::string port = std::to_string(discs.busyPort);
        EXPECT_EQ(countOf(outcome.stderr_text, "[http:error] could not bind loopback listener on port " + port +
                                                 " (socket error "),
                  1u)
            << outcome.stderr_text;
        EXPECT_EQ(countOf(outcome.stderr_text, "[dbgsrv:error] could not listen on 127.0.0.1:" + port + "\n"), 1u)
            << outcome.stderr_text;
        EXPECT_EQ(countOf(outcome.stderr_text, ":error] "), errors) << outcome.stderr_text;
    };
}

using zentrix::test::countOf;
using zentrix::test::lastLine;

// The last warning, error or session line's channel, level and message, without its time stamp.
std::string lastMessage(const std::string& text) {
    const std::string line = lastLine(text);
    const std::size_t stamp = line.find("] ");
    return stamp == std::string::npos ? line : line.substr(stamp + 2);
}

// Standard output without the recompiler's informational lines (its memory-map verdict, its note when code
// space runs out, and its usage reports), which are the only lines the program writes there.
std::string withoutRecompilerLines(const std::string& text) {
    static const char* const kRecompilerLines[] = {"Memory map is ", "Using 32-bit LUT", "Recomp RAM usage: ",
                                                   "Running out of code space. "};
    std::string rest;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string_view line(text.data() + at, end - at);
        bool recompiler = false;
        for (const char* prefix : kRecompilerLines)
            recompiler = recompiler || line.starts_with(prefix);
        if (!recompiler) rest.append(line);
        at = end;
    }
    return rest;
}

// Every line's channel, level and message, without their time stamps.
std::vector<std::string> messages(const std::string& text) {
    std::vector<std::string> said;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t stamp = line.find("] ");
        said.push_back(stamp == std::string::npos ? line : line.substr(stamp + 2));
    }
    return said;
}

std::vector<std::uint8_t> slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const std::string kNoDisc = "has no disc";

// The tail of a hidden run's last line when the saved disc choice failed.
std::string savedChoiceHint(const fs::path& home) {
    return "; the saved disc choice is kept in " + (home / ".config" / "kestrava" / "disc-path").string() +
           ": run with ZENTRIX_SHOW_WINDOW=1 to choose another disc image, or delete that file";
}

// A run that boots the extracted executable is kept short; only what happens before the first field counts.
const std::string kShortRun = "ZENTRIX_NATIVE_FRAMES=1";

// The menu's built faces and document, which the window's renderer loads, for runs that count error lines.
const std::string kMenuAssets = "ZENTRIX_ASSET_DIR=" ZENTRIX_UI_BUILT_ASSETS;

std::vector<Case> cases() {
    auto disc = [](const char* name) {
        return [name](const Discs& discs, const fs::path&, const fs::path&) {
            return withDisc(discs.at(name).string());
        };
    };
    return {
        {"MissingPath",
         nothing,
         [](const Discs& discs, const fs::path&, const fs::path&) {
             return withDisc(discs.at("gone.chd").string());
         },
         2,
         {"[disc:error] failed to open CHD: ", "gone.chd\n"},
         {kNoDisc, "gone.chd: No such"},
         "[host:error] Kestrava cannot start: the disc image ",
         [](const Discs&, const fs::path&, const fs::path&, const ProgramOutcome& outcome) {
             EXPECT_NE(
                 lastLine(outcome.stderr_text).find("(from ZENTRIX_KR_DISC) could not be read: No such file"),
                 std::string::npos);
         }},
        {"TextFile",
         nothing,
         disc("notes.txt"),
         2,
         {"[disc:error] failed to open CHD: ", "notes.txt\n"},
         {kNoDisc, "notes.txt: it is"},
         "could not be read: it is not a CHD image",
         {}},
        {"RandomBytes",
         nothing,
         disc("random.bin"),
         2,
         {"[disc:error] failed to open CHD: ", "random.bin\n"},
         {kNoDisc, "random.bin: it is"},
         "could not be read: it is not a CHD image",
         {}},
        {"Directory",
         nothing,
         disc("a-directory.chd"),
         2,
         {"[disc:error] failed to open CHD: ", "a-directory.chd\n"},
         {kNoDisc, "a-directory.chd: it is"},
         "could not be read: it is a directory",
         {}},
        {"TruncatedImage",
         nothing,
         disc("truncated.chd"),
         2,
         {"[disc:error] failed to open CHD: ", "truncated.chd\n"},
         {kNoDisc, "truncated.chd: the CHD"},
         "could not be read: the CHD image is truncated or damaged",
         {}},
        {"DamagedHunks",
         nothing,
         [](const Discs& discs, const fs::path&, const fs::path&) {
             // What exactly failed is for a developer: provisioning's channel shows it; a hunk that does not
             // decode only fails its read, with no line of the disc's own.
             return Invocation{{}, {"ZENTRIX_KR_DISC=" + discs.at("damaged.chd").string(),
                                    "ZENTRIX_DEBUG=disc,provision"}};
         },
         2,
         {"opened ",
          "[provision:warn] " + kExtracted +
              " is missing and Kestrava's disc did not supply it: cannot read 'DISC_001.01' from the disc\n"},
         {kNoDisc, "does not decode", "[disc:warn]"},
         "damaged.chd is damaged (DISC_001.01 could not be read from it)",
         {}},
        {"AnotherTitlesDisc",
         nothing,
         disc("another-game.chd"),
         2,
         {},
         {kNoDisc},
         "[host:error] another-game.chd is not a Kestrava disc image: choose a disc image made from your own "
         "Kestrava disc",
         {}},
        {"AudioDisc",
         nothing,
         disc("audio.chd"),
         2,
         {},
         {kNoDisc},
         "[host:error] audio.chd is not a Kestrava disc image: choose a disc image made from your own Kestrava "
         "disc",
         {}},
        {"WrongSizeExecutable",
         nothing,
         // What the disc held instead is the provisioning channel's.
         [](const Discs& discs, const fs::path&, const fs::path&) {
             return Invocation{{}, {"ZENTRIX_KR_DISC=" + discs.at("short.chd").string(), "ZENTRIX_DEBUG=provision"}};
         },
         2,
         {"expected 1179648 bytes, got 4096"},
         {kNoDisc},
         "[host:error] short.chd is not a Kestrava disc image: choose a disc image made from your own Kestrava "
         "disc",
         {}},
        {"ScratchCannotBeMade",
         [](const Discs&, const fs::path&, const fs::path& work, const auto&) {
             writeText(work / "scratch", "x");
         },
         disc("game.chd"),
         2,
         {"cannot create the directory for '" + kExtracted + "': "},
         {kNoDisc},
         "[host:error] Kestrava cannot start: its executable could not be written to " + kExtracted,
         {}},
        // Nothing is written through a link beneath scratch/, the executable neither: a hidden run says why.
        {"ScratchBinIsALink",
         [](const Discs&, const fs::path&, const fs::path& work, const auto&) {
             fs::create_directories(work / "scratch");
             fs::create_directories(work / "elsewhere");
             fs::create_directory_symlink(work / "elsewhere", work / "scratch" / "bin");
         },
         disc("game.chd"),
         2,
         {"[provision:error] '" + kExtracted + "' goes through 'scratch/bin', which is a link; a path under scratch/ "
          "must not go through a link"},
         {kNoDisc},
         "[host:error] Kestrava cannot start: its executable could not be written to " + kExtracted,
         [](const Discs&, const fs::path&, const fs::path& work, const ProgramOutcome&) {
             EXPECT_TRUE(fs::is_empty(work / "elsewhere"));
         }},
        {"NoDiscAtAll",
         nothing,
         [](const Discs&, const fs::path&, const fs::path&) { return Invocation{}; },
         2,
         {},
         {},
         "[setup:error] Kestrava has no disc: set ZENTRIX_KR_DISC or ZENTRIX_DISC, or set "
         "ZENTRIX_SHOW_WINDOW=1 to "
         "choose one",
         [](const Discs&, const fs::path&, const fs::path&, const ProgramOutcome& outcome) {
             // Provisioning's warning says the executable is missing; the line that says what to do is the
             // only error.
             EXPECT_EQ(countOf(outcome.stderr_text, "[provision:warn] " + kExtracted +
                                                        " is missing and Kestrava's disc did not supply it: cannot "
                                                        "read 'DISC_001.01' from the disc\n"),
                       1u)
                 << outcome.stderr_text;
             EXPECT_EQ(countOf(outcome.stderr_text, ":error] "), 1u) << outcome.stderr_text;
             // The disc's search says what it tried.
             const std::string searched =
                 "[disc:warn] no disc image: tried ZENTRIX_KR_DISC, ZENTRIX_DISC (env and ./.env), the first-run "
                 "choice and a *.chd drop-in in the working directory. The CD model will run with NO MEDIA.\n";
             EXPECT_GE(countOf(outcome.stderr_text, searched), 1u) << outcome.stderr_text;
         }},
        {"ARunLogsEveryInfoLineOnStandardError",
         [](const Discs& discs, const fs::path&, const fs::path& work, const auto&) {
             fs::create_directories((work / kExtracted).parent_path());
             writeFile(work / kExtracted, discs.exe);
         },
         [](const Discs&, const fs::path&, const fs::path&) { return Invocation{{}, {kShortRun}}; },
         // Whether the title starts depends on the machine's GPU driver; either way the run logs its lines.
         -1,
         {"[cfg] ZENTRIX_NATIVE_FRAMES = 1 [env]", "[cfg] launch config: nopace=off repl=off package=none",
          "[cfg] settings: none; a hidden run without ZENTRIX_SETTINGS keeps its settings in memory",
          "[cfg] at exit: env audit: 1 ZENTRIX_* set -> 1 declared, 0 title-supplied, 0 unknown"},
         // Debug lines wait for their channel; the libraries' own notes are debug lines.
         {"[sdl]", "XDG_RUNTIME_DIR"},
         "",
         [](const Discs&, const fs::path&, const fs::path&, const ProgramOutcome& outcome) {
             // Every line is one of the program's log lines, whatever its level.
             std::istringstream lines(outcome.stderr_text);
             std::size_t count = 0;
             for (std::string line; std::getline(lines, line); ++count)
                 EXPECT_TRUE(line.size() > 27 && line[0] == '[' && line.substr(24, 3) == "Z] ")
                     << line << "\nof\n" << outcome.stderr_text;
             EXPECT_GT(count, 4u);
         }},
        {"ADeveloperSwitchesChannelsOn",
         [](const Discs& discs, const fs::path&, const fs::path& work, const auto&) {
             fs::create_directories((work / kExtracted).parent_path());
             writeFile(work / kExtracted, discs.exe);
         },
         [](const Discs&, const fs::path&, const fs::path&) {
             return Invocation{{}, {kShortRun, "ZENTRIX_DEBUG=cfg,boot"}};
         },
         -1,
         {"[cfg] ZENTRIX_DEBUG = cfg,boot [env]", "[boot] admitted "},
         {},
         "",
         {}},
        // A disc variable is the title's once the disc lookup has asked for it: a run of a named executable
        // reports before its disc is looked up, so its start audit calls the variable unknown and its exit
        // audit the title's.
        {"ADiscVariableIsTheTitlesOnceAskedFor",
         [](const Discs& discs, const fs::path&, const fs::path& work, const auto&) {
             fs::create_directories((work / kExtracted).parent_path());
             writeFile(work / kExtracted, discs.exe);
         },
         [](const Discs& discs, const fs::path&, const fs::path&) {
             return Invocation{{kExtracted}, {"ZENTRIX_DISC=" + discs.at("game.chd").string(), kShortRun}};
         },
         -1,
         {"[cfg:warn] UNKNOWN ZENTRIX_DISC is set and matched nothing",
          "[cfg] env audit: 2 ZENTRIX_* set -> 1 declared, 0 title-supplied, 1 unknown",
          "[cfg] at exit: env audit: 2 ZENTRIX_* set -> 1 declared, 1 title-supplied, 0 unknown"},
         {},
         "",
         {}},
        // The title's own disc variable alike: a second run finds its executable on file, so the disc is
        // looked up only when the session boots, after the start audit.
        {"ASecondRunLooksUpTheTitlesVariableAfterItsStartAudit",
         [](const Discs& discs, const fs::path&, const fs::path& work, const auto& run) {
             run(Invocation{{}, {"ZENTRIX_KR_DISC=" + discs.at("game.chd").string(), kShortRun}});
             ASSERT_TRUE(fs::exists(work / kExtracted));
         },
         [](const Discs& discs, const fs::path&, const fs::path&) {
             return Invocation{{}, {"ZENTRIX_KR_DISC=" + discs.at("game.chd").string(), kShortRun, "ZENTRIX_DEBUG=cfg"}};
         },
         -1,
         {"[cfg] env audit: 3 ZENTRIX_* set -> 2 declared, 0 title-supplied, 1 unknown\n",
          "[cfg:warn] UNKNOWN ZENTRIX_KR_DISC is set and matched nothing\n",
          "[cfg] at exit: env audit: 3 ZENTRIX_* set -> 2 declared, 1 title-supplied, 0 unknown\n"},
         {"extracted"},
         "",
         [](const Discs&, const fs::path&, const fs::path&, const ProgramOutcome& outcome) {
             EXPECT_EQ(countOf(outcome.stderr_text, "matched nothing"), 1u) << outcome.stderr_text;
         }},
        // An executable already on file is run as it is, whatever disc is named: a copy cut short is refused
        // by selection, in its own words, and left where it is.
        {"AnExecutableCutShortIsRefusedAsItIs",
         [](const Discs& discs, const fs::path&, const fs::path& work, const auto&) {
             std::vector<std::uint8_t> cut(discs.exe.begin(), discs.exe.begin() + 500000);
             fs::create_directories((work / kExtracted).parent_path());
             writeFile(work / kExtracted, cut);
         },
         [](const Discs& discs, const fs::path&, const fs::path&) {
             return Invocation{{}, {"ZENTRIX_KR_DISC=" + discs.at("game.chd").string(), "ZENTRIX_DEBUG=provision"}};
         },
         2,
         {},
         {"[provision", "extracted"},
         "[boot:error] DISC_001.01 identity mismatch: expected 1179648 bytes, got 500000",
         [](const Discs&, const fs::path&, const fs::path& work, const ProgramOutcome& outcome) {
             EXPECT_EQ(slurp(work / kExtracted).size(), 500000u);
             EXPECT_EQ(lastMessage(outcome.stderr_text),
                       "[boot:error] DISC_001.01 identity mismatch: expected 1179648 bytes, got 500000")
                 << outcome.stderr_text;
         }},
        {"AnExecutableCutShortWithoutADiscIsRefusedAsItIs",
         [](const Discs& discs, const fs::path&, const fs::path& work, const auto&) {
             std::vector<std::uint8_t> cut(discs.exe.begin(), discs.exe.begin() + 500000);
             fs::create_directories((work / kExtracted).parent_path());
             writeFile(work / kExtracted, cut);
         },
         [](const Discs&, const fs::path&, const fs::path&) { return Invocation{}; },
         2,
         {},
         {"[setup", kNoDisc},
         "[boot:error] DISC_001.01 identity mismatch: expected 1179648 bytes, got 500000",
         [](const Discs&, const fs::path&, const fs::path&, const ProgramOutcome& outcome) {
             EXPECT_EQ(lastMessage(outcome.stderr_text),
                       "[boot:error] DISC_001.01 identity mismatch: expected 1179648 bytes, got 500000")
                 << outcome.stderr_text;
         }},
        // Another print extracted before keeps running after the disc named has changed.
        {"AnotherPrintOnFileIsKeptWhenTheDiscChanges",
         [](const Discs& discs, const fs::path&, const fs::path& work, const auto& run) {
             run(Invocation{{}, {"ZENTRIX_KR_DISC=" + discs.at("other-print.chd").string(), kShortRun}});
             ASSERT_EQ(slurp(work / kExtracted), discs.otherExe);
         },
         [](const Discs& discs, const fs::path&, const fs::path&) {
             return Invocation{{}, {"ZENTRIX_KR_DISC=" + discs.at("game.chd").string(), kShortRun,
                                    "ZENTRIX_DEBUG=provision"}};
         },
         -1,
         {},
         {"[provision", "[boot:error]"},
         "",
         [](const Discs& discs, const fs::path&, const fs::path& work, const ProgramOutcome&) {
             EXPECT_EQ(slurp(work / kExtracted), discs.otherExe);
         }},
        {"DiscImageAsTheArgument",
         nothing,
         [](const Discs& discs, const fs::path&, const fs::path&) {
             return Invocation{{discs.at("game.chd").string()}, {}};
         },
         2,
         {},
         {},
         "[boot:error] unsupported executable serial game.chd",
         [](const Discs&, const fs::path&, const fs::path&, const ProgramOutcome& outcome) {
             EXPECT_EQ(lastMessage(outcome.stderr_text), "[boot:error] unsupported executable serial game.chd");
         }},
        {"EmptyArgument",
         nothing,
         [](const Discs&, const fs::path&, const fs::path&) {
             return Invocation{{""}, {}};
         },
         2,
         {},
         {},
         "[boot:error] unsupported executable serial ",
         [](const Discs&, const fs::path&, const fs::path&, const ProgramOutcome& outcome) {
             EXPECT_EQ(lastMessage(outcome.stderr_text), "[boot:error] unsupported executable serial ");
         }},
        // The usage is log lines on "cli", nothing on standard output (an info line reaches standard error
        // whatever channels are on, so switching "cli" on here adds nothing).
        {"Help",
         nothing,
         [](const Discs&, const fs::path&, const fs::path&) {
             return Invocation{{"--help"}, {"ZENTRIX_DEBUG=cli"}};
         },
         0,
         {"[cli] Usage: zentrix [executable]\n", "[cli]   Kestrava (DISC_001.01)\n"},
         {"disc-path", "ZENTRIX_SHOW_WINDOW", "settings.ini"},
         "",
         // The usage is the whole of what the program says, six info lines in their order.
         [](const Discs&, const fs::path&, const fs::path&, const ProgramOutcome& outcome) {
             EXPECT_EQ(messages(outcome.stderr_text),
                       (std::vector<std::string>{
                           "[cli] Usage: zentrix [executable]",
                           "[cli] With no argument: Kestrava from scratch/bin/kestrava/DISC_001.01.",
                           "[cli] With an executable: run exactly that serial-identified executable (maintainer "
                           "override).",
                           "[cli] Titles:",
                           "[cli]   Kestrava (DISC_001.01)",
                           "[cli] Options: -h, --help  Show this help and exit.",
                       }))
                 << outcome.stderr_text;
         }},
        // The recompiler's verdict on the memory map, and its usage report when the run's recompiler goes, are
        // plain lines on standard output, not log lines.
        {"RecompilerNotesGoToStandardOutput",
         [](const Discs& discs, const fs::path&, const fs::path& work, const auto&) {
             fs::create_directories((work / kExtracted).parent_path());
             writeFile(work / kExtracted, discs.exe);
         },
         [](const Discs&, const fs::path&, const fs::path&) {
             return Invocation{{}, {kShortRun, "ZENTRIX_DEBUG=recomp"}};
         },
         -1,
         {},
         {"Memory map is ", "Recomp RAM usage"},
         "",
         [](const Discs&, const fs::path&, const fs::path&, const ProgramOutcome& outcome) {
             const std::string& out = outcome.stdout_text;
             EXPECT_EQ(out.rfind("Memory map is sub-par. Emitted code will be slow.\n", 0), 0u) << out;
             const std::size_t last = out.size() < 2 ? 0 : out.rfind('\n', out.size() - 2) + 1;
             EXPECT_EQ(out.compare(last, 21, "Recomp RAM usage: IR "), 0) << out;
         }},
        {"ControlBytesInDotEnvAreEscaped",
         [](const Discs&, const fs::path&, const fs::path& work, const auto&) {
             writeText(work / ".env", "ZENTRIX_KR_DISC=\x1b[2J\x1b]0;owned\x07gone.chd\n");
         },
         [](const Discs&, const fs::path&, const fs::path&) { return Invocation{}; },
         2,
         {"failed to open CHD: \\x1b[2J\\x1b]0;owned\\x07gone.chd\n"},
         {"\x1b", "\x07"},
         "",
         {}},
        {"ControlBytesInSettingsAreEscaped",
         [](const Discs& discs, const fs::path&, const fs::path& work, const auto&) {
             fs::create_directories((work / kExtracted).parent_path());
             writeFile(work / kExtracted, discs.exe);
             writeText(work / "settings.ini", "\x1b[31mred\rno equals\n");
         },
         [](const Discs&, const fs::path&, const fs::path&) {
             return Invocation{{}, {"ZENTRIX_SETTINGS=settings.ini", kShortRun}};
         },
         -1,
         {"ignoring line without '=': \\x1b[31mred\\x0dno equals"},
         {"\x1b", "\r"},
         "",
         {}},
        // A settings file that cannot be read is skipped with nothing said but where the settings are.
        {"SettingsFileIsADirectory",
         [](const Discs& discs, const fs::path&, const fs::path& work, const auto&) {
             fs::create_directories((work / kExtracted).parent_path());
             writeFile(work / kExtracted, discs.exe);
             fs::create_directories(work / "settings-dir");
         },
         [](const Discs&, const fs::path&, const fs::path&) {
             return Invocation{{}, {"ZENTRIX_SETTINGS=settings-dir", kShortRun}};
         },
         -1,
         {"[cfg] settings: settings-dir\n"},
         {"could not be read", "[cfg:warn]", "[cfg:error]"},
         "",
         {}},
        {"SettingsFileIsMissing",
         [](const Discs& discs, const fs::path&, const fs::path& work, const auto&) {
             fs::create_directories((work / kExtracted).parent_path());
             writeFile(work / kExtracted, discs.exe);
         },
         [](const Discs&, const fs::path&, const fs::path&) {
             return Invocation{{}, {"ZENTRIX_SETTINGS=missing.ini", kShortRun}};
         },
         -1,
         {"[cfg] settings: missing.ini\n"},
         {"could not be read", "[cfg:warn]", "[cfg:error]"},
         "",
         {}},
        // A blank before the '=' makes the line no match: the disc is not named, and nothing is said of the
        // line.
        {"DotEnvBlankBeforeEquals",
         [](const Discs&, const fs::path&, const fs::path& work, const auto&) {
             writeText(work / ".env", "# my disc\nZENTRIX_KR_DISC = mygame.chd\n");
         },
         [](const Discs&, const fs::path&, const fs::path&) { return Invocation{}; },
         2,
         {},
         {"./.env line", "mygame.chd", "[cfg:warn]"},
         "[setup:error] Kestrava has no disc: set ZENTRIX_KR_DISC or ZENTRIX_DISC, or set "
         "ZENTRIX_SHOW_WINDOW=1 to choose one",
         {}},
        {"ExistingConfigDirectoryIsMadePrivate",
         [](const Discs&, const fs::path& home, const fs::path&, const auto&) {
             fs::create_directories(home / ".config" / "zentrix");
             ::chmod((home / ".config" / "zentrix").c_str(), 0755);
         },
         [](const Discs&, const fs::path&, const fs::path&) {
             return Invocation{{}, {"APPDIR=/opt/zentrix", "SDL_VIDEO_DRIVER=no-such-video-driver", "ZENTRIX_DEBUG=host"}};
         },
         2,
         {"[host] packaged run from /opt/zentrix; data in "},
         {},
         "",
         [](const Discs&, const fs::path& home, const fs::path&, const ProgramOutcome&) {
             struct stat status {};
             ASSERT_EQ(::stat((home / ".config" / "zentrix").c_str(), &status), 0);
             EXPECT_EQ(status.st_mode & 0777, 0700u);
         }},
        {"PackagedRunWhoseConfigDirectoryIsAFile",
         [](const Discs&, const fs::path& home, const fs::path&, const auto&) {
             writeText(home / ".config" / "zentrix", "not a directory");
         },
         [](const Discs&, const fs::path&, const fs::path&) {
             return Invocation{{}, {"APPDIR=/opt/zentrix"}};
         },
         2,
         {},
         {},
         "",
         [](const Discs&, const fs::path&, const fs::path&, const ProgramOutcome& outcome) {
             EXPECT_EQ(lastMessage(outcome.stderr_text),
                       "[host:error] Kestrava cannot keep its data: path exists but is not a directory")
                 << outcome.stderr_text;
         }},
        // The executable on file is run whatever became of the saved disc: provisioning does not consult it.
        {"AnExecutableOnFileRunsWhileTheSavedDiscIsGone",
         [](const Discs& discs, const fs::path& home, const fs::path& work, const auto&) {
             fs::create_directories((work / kExtracted).parent_path());
             writeFile(work / kExtracted, discs.exe);
             writeText(home / ".config" / "kestrava" / "disc-path",
                       discs.at("moved-away.chd").string() + "\n");
         },
         [](const Discs&, const fs::path&, const fs::path&) {
             return Invocation{{}, {kShortRun, "ZENTRIX_DEBUG=provision"}};
         },
         -1,
         {},
         {"[provision", "[host:error]", "[boot:error]", kNoDisc},
         "",
         {}},
        // A hidden run whose saved disc cannot serve says where the choice is kept and how to change it.
        {"SavedDiscThatMovedNamesTheSavedChoice",
         [](const Discs& discs, const fs::path& home, const fs::path&, const auto&) {
             writeText(home / ".config" / "kestrava" / "disc-path", discs.at("moved-away.chd").string() + "\n");
         },
         [](const Discs&, const fs::path&, const fs::path&) { return Invocation{}; },
         2,
         {},
         {kNoDisc},
         "(from the saved disc choice) could not be read: No such file or directory; the saved disc choice is "
         "kept in ",
         [](const Discs&, const fs::path& home, const fs::path&, const ProgramOutcome& outcome) {
             EXPECT_NE(lastLine(outcome.stderr_text).find(savedChoiceHint(home)), std::string::npos)
                 << outcome.stderr_text;
         }},
        {"SavedDiscWhoseStartUpCodeIsNotTheTitles",
         [](const Discs& discs, const fs::path& home, const fs::path&, const auto&) {
             writeText(home / ".config" / "kestrava" / "disc-path", discs.at("fake-start.chd").string() + "\n");
         },
         [](const Discs&, const fs::path&, const fs::path&) { return Invocation{}; },
         2,
         {},
         {kNoDisc, "[crt0] Crt0Boot"},
         "[host:error] fake-start.chd is not a Kestrava disc image: choose a disc image made from your own Kestrava "
         "disc; the saved disc choice is kept in ",
         [](const Discs&, const fs::path& home, const fs::path& work, const ProgramOutcome& outcome) {
             EXPECT_NE(lastLine(outcome.stderr_text).find(savedChoiceHint(home)), std::string::npos)
                 << outcome.stderr_text;
             EXPECT_FALSE(fs::exists(work / kExtracted));
         }},
        // A NUL byte would cut the saved path short in the disc's slot: the choice is passed over with a
        // warning, and the player's file is kept as it is.
        {"SavedDiscPathWithANulByteIsPassedOverAndKept",
         [](const Discs& discs, const fs::path& home, const fs::path&, const auto&) {
             const std::string game = discs.at("game.chd").string();
             writeText(home / ".config" / "kestrava" / "disc-path", game + std::string(1, '\0') + "tail\n");
         },
         [](const Discs&, const fs::path&, const fs::path&) { return Invocation{}; },
         2,
         {"[disc:warn] the saved disc path ", "\\x00tail is not used: it holds a NUL byte\n"},
         {"extracted"},
         "[setup:error] Kestrava has no disc: set ZENTRIX_KR_DISC or ZENTRIX_DISC, or set ZENTRIX_SHOW_WINDOW=1 to "
         "choose one",
         [](const Discs& discs, const fs::path& home, const fs::path& work, const ProgramOutcome&) {
             EXPECT_FALSE(fs::exists(work / kExtracted)) << "the path is not cut at its NUL";
             const std::vector<std::uint8_t> kept = slurp(home / ".config" / "kestrava" / "disc-path");
             EXPECT_EQ(kept.size(), discs.at("game.chd").string().size() + 6) << "the player's file is kept";
         }},
        // A saved choice too long for the disc's slot is passed over with a warning at each binding: the
        // drop-in in the working directory serves.
        {"ATooLongSavedChoiceGivesWayToADropIn",
         [](const Discs& discs, const fs::path& home, const fs::path& work, const auto&) {
             writeText(home / ".config" / "kestrava" / "disc-path", "/games/" + std::string(2000, 'k') + ".chd\n");
             fs::copy_file(discs.at("game.chd"), work / "game.chd");
         },
         [](const Discs&, const fs::path&, const fs::path&) { return Invocation{{}, {kShortRun}}; },
         -1,
         {"[disc:warn] the saved disc path /games/kkkk", "kkkk.chd is too long to use\n"},
         {kNoDisc, "[host:error]", "[boot:error]"},
         "",
         [](const Discs& discs, const fs::path&, const fs::path& work, const ProgramOutcome&) {
             EXPECT_EQ(slurp(work / kExtracted), discs.exe);
         }},
        // The start-up code is judged with everything else, before anything is extracted or run.
        {"StartUpCodeThatIsNotTheTitlesIsRefusedBeforeItRuns",
         nothing,
         disc("fake-start.chd"),
         2,
         {},
         {kNoDisc, "[crt0] Crt0Boot", "[boot:error]"},
         "[host:error] fake-start.chd is not a Kestrava disc image: choose a disc image made from your own Kestrava "
         "disc",
         [](const Discs&, const fs::path&, const fs::path& work, const ProgramOutcome&) {
             EXPECT_FALSE(fs::exists(work / kExtracted));
         }},
        // The digest is not pinned: the executable is admitted by everything else, and selection, which is
        // asked at extraction and again at the start, logs nothing of it.
        {"TheUnpinnedDigestIsNotLogged",
         nothing,
         [](const Discs& discs, const fs::path&, const fs::path&) {
             return Invocation{{}, {"ZENTRIX_KR_DISC=" + discs.at("game.chd").string(), kShortRun}};
         },
         -1,
         {"[provision] extracted DISC_001.01 from Kestrava's disc to scratch/bin/kestrava/DISC_001.01\n"},
         {"SHA-256", "[boot:warn]"},
         "",
         [](const Discs& discs, const fs::path&, const fs::path& work, const ProgramOutcome& outcome) {
             EXPECT_EQ(slurp(work / kExtracted), discs.exe);
             EXPECT_EQ(countOf(outcome.stderr_text, "SHA-256"), 0u) << outcome.stderr_text;
         }},
        // A drop-in image that is another game's is named in the hidden run's last line.
        {"ADropInOfAnotherGameEndsAHiddenRun",
         [](const Discs& discs, const fs::path&, const fs::path& work, const auto&) {
             fs::copy_file(discs.at("another-game.chd"), work / "a_other.chd");
         },
         [](const Discs&, const fs::path&, const fs::path&) { return Invocation{}; },
         2,
         {},
         {kNoDisc, "saved disc choice"},
         "[host:error] a_other.chd is not a Kestrava disc image: choose a disc image made from your own Kestrava "
         "disc",
         [](const Discs&, const fs::path&, const fs::path& work, const ProgramOutcome&) {
             EXPECT_FALSE(fs::exists(work / kExtracted));
          }},
        // Several drop-in images: the one the directory lists first is taken, and the file helper says there
        // are several. The game's disc is put under that name, so the run extracts from it.
        {"DropInsTakeTheFirstListed",
         [](const Discs& discs, const fs::path&, const fs::path& work, const auto&) {
             std::ofstream(work / "b_game.chd") << "placeholder";
             std::ofstream(work / "a_other.chd") << "placeholder";
             const fs::path first = fs::path(Fs::findFirstWithExtension(work.string(), ".chd")).filename();
             const fs::path second = first == "b_game.chd" ? "a_other.chd" : "b_game.chd";
             fs::copy_file(discs.at("game.chd"), work / first, fs::copy_options::overwrite_existing);
             fs::copy_file(discs.at("another-game.chd"), work / second, fs::copy_options::overwrite_existing);
         },
         [](const Discs&, const fs::path&, const fs::path&) { return Invocation{{}, {kShortRun}}; },
         -1,
         {"[fs:warn] multiple .chd candidates in .; using ./"},
         {"is not a Kestrava disc image", "several disc images"},
         "",
         [](const Discs& discs, const fs::path&, const fs::path& work, const ProgramOutcome& outcome) {
             const fs::path first = fs::path(Fs::findFirstWithExtension(work.string(), ".chd")).filename();
             const std::string several = "multiple .chd candidates in .; using ./" + first.string() + "\n";
             EXPECT_GE(countOf(outcome.stderr_text, several), 1u) << outcome.stderr_text;
             EXPECT_EQ(slurp(work / kExtracted), discs.exe);
         }},
        // A window asked for with no display to show it on cannot be given: the run ends with status 2 on the
        // renderer's one error line, before the game steps.
        {"AWindowWithNoDisplayEndsWithTwo",
         nothing,
         [](const Discs& discs, const fs::path&, const fs::path&) {
             return Invocation{{},
                               {"ZENTRIX_KR_DISC=" + discs.at("synthetic.chd").string(), "ZENTRIX_SHOW_WINDOW=1",
                                "SDL_VIDEO_DRIVER=no-such-video-driver", "ZENTRIX_NOPACE=1",
                                // The sound library keeps blocks it never frees when it finds no device.
                                "SDL_AUDIO_DRIVER=dummy"}};
         },
         2,
         {"[render:error] SDL_Init(VIDEO) failed: "},
         {"[render:warn]", "[run:warn]", "booted", "reached its run budget"},
         "[render:error] SDL_Init(VIDEO) failed: ",
         [](const Discs&, const fs::path&, const fs::path&, const ProgramOutcome& outcome) {
             EXPECT_EQ(countOf(outcome.stderr_text, ":error] "), 1u) << outcome.stderr_text;
         }},
        // A hidden window is still the surface the game is drawn at: with no display to make it on, the hidden
        // run ends the same way, before the game steps.
        {"AHiddenRunWithNoDisplayEndsWithTwo",
         nothing,
         [](const Discs& discs, const fs::path&, const fs::path&) {
             return Invocation{{},
                               {"ZENTRIX_KR_DISC=" + discs.at("synthetic.chd").string(),
                                "SDL_VIDEO_DRIVER=no-such-video-driver", "ZENTRIX_NOPACE=1",
                                "SDL_AUDIO_DRIVER=dummy"}};
         },
         2,
         {"[render:error] SDL_Init(VIDEO) failed: "},
         {"[render:warn]", "[run:warn]", "booted", "reached its run budget"},
         "[render:error] SDL_Init(VIDEO) failed: ",
         [](const Discs&, const fs::path&, const fs::path&, const ProgramOutcome& outcome) {
             EXPECT_EQ(countOf(outcome.stderr_text, ":error] "), 1u) << outcome.stderr_text;
         }},
        // A debug server that cannot listen says so (and the server why) once and drives nothing: a hidden run
        // that only it would have driven keeps a hidden run's cap, and any other run goes on.
        {"ADebugServerThatCannotListenLeavesAHiddenRunItsCap",
         nothing,
         [](const Discs& discs, const fs::path&, const fs::path&) {
             return Invocation{{},
                               {"ZENTRIX_KR_DISC=" + discs.at("synthetic.chd").string(), "ZENTRIX_NOPACE=1",
                                "SDL_AUDIO_DRIVER=dummy", "ZENTRIX_DEBUG_SERVER=" + std::to_string(discs.busyPort),
                                kMenuAssets}};
         },
         0,
         {"[run:warn] with no debug server to drive it, the run ends after 120 display fields, as a hidden run "
          "does"},
         {"[boot:error]"},
         "[session] Kestrava reached its run budget of 120 step(s)",
         busyPortSaidOnce(2)},
        // A hidden run with a limit of its own ends by itself there: the server drives nothing in it.
        {"ADebugServerThatCannotListenBesideALimitRunsToIt",
         nothing,
         [](const Discs& discs, const fs::path&, const fs::path&) {
             return Invocation{{},
                               {"ZENTRIX_KR_DISC=" + discs.at("synthetic.chd").string(), "ZENTRIX_NATIVE_FRAMES=30",
                                "ZENTRIX_NOPACE=1", "SDL_AUDIO_DRIVER=dummy",
                                "ZENTRIX_DEBUG_SERVER=" + std::to_string(discs.busyPort), kMenuAssets}};
         },
         0,
         {},
         {"[boot:error]", "nothing could drive", "nothing but the debug server", "[run:warn]"},
         "[session] Kestrava reached its run budget of 30 step(s)",
         busyPortSaidOnce(2)},
        {"ADebugServerThatCannotListenBesideTheReplSaysSoOnce",
         nothing,
         [](const Discs& discs, const fs::path&, const fs::path&) {
             return Invocation{{},
                               {"ZENTRIX_KR_DISC=" + discs.at("synthetic.chd").string(), "ZENTRIX_REPL=1",
                                "ZENTRIX_DEBUG_SERVER=" + std::to_string(discs.busyPort), kMenuAssets},
                               "step\nq\n"};
         },
         0,
         {},
         {"[boot:error]", "nothing could drive", "nothing but the debug server", "[run:warn]", "asked to quit"},
         "",
         busyPortSaidOnce(2)},
        // A pad replay that is refused drives nothing: the hidden run keeps its cap, as if none were set.
        {"ARefusedPadReplayKeepsTheCap",
         nothing,
         [](const Discs& discs, const fs::path&, const fs::path&) {
             return Invocation{{},
                               {"ZENTRIX_KR_DISC=" + discs.at("synthetic.chd").string(),
                                "ZENTRIX_PAD_REPLAY=" + discs.at("notes.txt").string(), "ZENTRIX_NOPACE=1",
                                "SDL_AUDIO_DRIVER=dummy"}};
         },
         0,
         {"[padrec:error] replay REFUSED: ",
          "[run:warn] with its pad replay refused and nothing else to drive it, the run ends after 120 display "
          "fields, as a hidden run does"},
         {},
         "[session] Kestrava reached its run budget of 120 step(s)",
         {}},
        // A pad replay drives a hidden run only while it plays: once it has played out, the cap comes back.
        {"APlayedOutPadReplayBringsTheCapBack",
         nothing,
         [](const Discs& discs, const fs::path&, const fs::path&) {
             return Invocation{{},
                               {"ZENTRIX_KR_DISC=" + discs.at("synthetic.chd").string(),
                                "ZENTRIX_PAD_REPLAY=" + discs.at("five-frames.pad").string(), "ZENTRIX_NOPACE=1",
                                "SDL_AUDIO_DRIVER=dummy"}};
         },
         0,
         {"[run] run budget: uncapped fence step(s)", "[padrec] replaying 5 frame(s) in 1 UNKEYED",
          "[run:warn] with its pad replay ended and nothing else to drive it, the run ends after 120 display "
          "fields, as a hidden run does"},
         {"[padrec:error]"},
         "[session] Kestrava reached its run budget of 120 step(s)",
         {}},
        // The REPL's quit ends the run with status 0 and no quit line of the session's.
        {"TheReplsQuitEndsWithoutAQuitLine",
         nothing,
         [](const Discs& discs, const fs::path&, const fs::path&) {
             return Invocation{{},
                               {"ZENTRIX_KR_DISC=" + discs.at("synthetic.chd").string(), "ZENTRIX_REPL=1"},
                               "step\nq\n"};
         },
         0,
         {"[repl] frame=1 ready"},
         {"was asked to quit", "[repl] frame=2 ready"},
         "[session] Kestrava (DISC_001.01) booted",
         {}},
        // A NUL is a byte of the REPL's line like any other: an over-long line with one is dropped whole, and
        // its tail never runs.
        {"TheReplDropsALongLineWithANulWhole",
         nothing,
         [](const Discs& discs, const fs::path&, const fs::path&) {
             return Invocation{{},
                               {"ZENTRIX_KR_DISC=" + discs.at("synthetic.chd").string(), "ZENTRIX_REPL=1"},
                               std::string("abc\0", 4) + std::string(251, 'x') + "run 9\nstep\nq\n"};
         },
         0,
         {"[repl:warn] line too long: over 255 characters; dropped whole", "[repl] frame=1 ready"},
         {"? abc", "? run", "[repl] frame=2 ready"},
         "",
         {}},
        // ./.env is read for the disc's settings only; any other line is passed over without a word.
        {"DotEnvLinesForOtherKeysAreSaidNothing",
         [](const Discs&, const fs::path&, const fs::path& work, const auto&) {
             writeText(work / ".env", "ZENTRIX_SHOW_WINDOW=1\nthis is garbage\nZENTRIX_KR_DISC=#nowhere.chd\n");
         },
         [](const Discs&, const fs::path&, const fs::path&) { return Invocation{}; },
         2,
         {"failed to open CHD: #nowhere.chd\n"},
         {"./.env line", "[cfg:warn]", "garbage"},
         "",
         {}},
    };
}

class FirstRunProcess : public ::testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite() {
        root_ = new TempDir("zentrix-first-run");
        discs_.root = root_->path() / "discs";
        fs::create_directories(discs_.root);
        discs_.write();
    }
    static void TearDownTestSuite() {
        discs_.busy.reset();
        delete root_;
        root_ = nullptr;
    }

    ProgramOutcome run(const Invocation& run) const {
        std::vector<std::string> argv{ZENTRIX_PROGRAM};
        argv.insert(argv.end(), run.args.begin(), run.args.end());
        // The window goes on this process's display, hidden unless a case asks to show it.
        std::vector<std::string> env = windowHostEnvironment();
        env.push_back("HOME=" + home_.string());
        // What the sanitizers, the loader and the software GPU driver are told in this test's own process.
        for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "LD_LIBRARY_PATH",
                                 "VK_ICD_FILENAMES", "VK_DRIVER_FILES", "TMPDIR"})
            if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
        // A case's own word replaces a base word of the same name.
        for (const std::string& word : run.env) {
            const std::string name = word.substr(0, word.find('=') + 1);
            std::erase_if(env, [&](const std::string& base) { return base.rfind(name, 0) == 0; });
            env.push_back(word);
        }
        if (run.input.empty()) return runProgram(argv, env, work_);
        const fs::path input = dir_.path() / "input.txt";
        writeText(input, run.input);
        return runProgram(argv, env, work_, input);
    }

    static TempDir* root_;
    static Discs discs_;
    TempDir dir_{"zentrix-first-run-case"};
    fs::path home_ = dir_.path() / "home";
    fs::path work_ = dir_.path() / "work";
};

TempDir* FirstRunProcess::root_ = nullptr;
Discs FirstRunProcess::discs_;

TEST_P(FirstRunProcess, SaysWhatWentWrong) {
    ZENTRIX_SKIP_WITHOUT_DISPLAY();
    const Case& c = GetParam();
    fs::create_directories(home_);
    fs::create_directories(work_);
    c.prepare(discs_, home_, work_, [this](const Invocation& r) { return run(r); });
    ASSERT_FALSE(HasFatalFailure());
    const ProgramOutcome outcome = run(c.run(discs_, home_, work_));
    const std::string& err = outcome.stderr_text;
    ASSERT_TRUE(outcome.exited) << "signal " << outcome.status << "\n" << err;
    if (c.status >= 0) {
        EXPECT_EQ(outcome.status, c.status) << err;
    }
    for (const std::string& line : c.lines)
        EXPECT_NE(err.find(line), std::string::npos) << "missing: " << line << "\n" << err;
    for (const std::string& line : c.absent)
        EXPECT_EQ(err.find(line), std::string::npos) << "present: " << line << "\n" << err;
    if (!c.last.empty()) {
        EXPECT_NE(lastLine(err).find(c.last), std::string::npos) << "last notice of:\n" << err;
    }
    // The program writes nothing to standard output but the recompiler's informational lines.
    EXPECT_EQ(withoutRecompilerLines(outcome.stdout_text), "") << err;
    if (c.check) c.check(discs_, home_, work_, outcome);
}

INSTANTIATE_TEST_SUITE_P(Cases, FirstRunProcess, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

} // namespace first_run_process
