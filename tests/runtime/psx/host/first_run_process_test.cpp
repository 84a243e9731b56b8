// The program as a new user meets it: the built binary run as a child in a temporary HOME and working
// directory, with discs made by the disc fixtures (another title's disc, an audio disc, the wrong
// executable, a text file, random bytes, a truncated image, damaged hunks, a directory), broken settings
// and an unusable configuration directory. Each case checks the exit status, the lines the program
// leaves on standard error, and that its last line says what actually went wrong.
#include "../platform/child_process.h"
#include "cd/chd_writer.h"
#include "cd/iso9660_writer.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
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

// An executable with Kestrava's size and header values; `seed` varies the text, so two of them differ.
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
    std::vector<std::uint8_t> exe = kestravaLike(1);
    std::vector<std::uint8_t> otherExe = kestravaLike(2);

    fs::path at(const std::string& name) const { return root / name; }

    void write() {
        const std::vector<std::uint8_t> good = dataDisc("DISC_001.01", exe);
        writeFile(at("game.chd"), good);
        writeFile(at("other-print.chd"), dataDisc("DISC_001.01", otherExe));
        writeFile(at("another-game.chd"), dataDisc("SLUS_000.01", exe));
        writeFile(at("short.chd"), dataDisc("DISC_001.01", std::vector<std::uint8_t>(4096, 1)));
        ChdImage audio;
        audio.metadata = {ChdTrack{.type = "AUDIO", .frames = 40}.metadata()};
        for (std::uint32_t lba = 0; lba < 40; ++lba)
            audio.addFrame(audioFrame(lba, std::vector<std::uint8_t>(kChdSectorBytes, std::uint8_t(lba))));
        writeChd(at("audio.chd"), audio);
        writeFile(at("damaged.chd"), damaged(good));
        writeFile(at("truncated.chd"), std::vector<std::uint8_t>(good.begin(), good.begin() + 64));
        writeText(at("notes.txt"), "these are my notes, not a disc\n");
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
    std::vector<std::string> env; // NAME=value words added to the base environment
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
    std::string last;                // the last line of standard error holds it ("" = not checked)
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

std::string lastLine(const std::string& text) {
    std::string trimmed = text;
    while (!trimmed.empty() && trimmed.back() == '\n')
        trimmed.pop_back();
    const std::size_t at = trimmed.rfind('\n');
    return at == std::string::npos ? trimmed : trimmed.substr(at + 1);
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++found;
    return found;
}

std::vector<std::uint8_t> slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const std::string kNoDisc = "has no disc";

// A run that boots the extracted executable is kept short; only what happens before the first field counts.
const std::string kShortRun = "ZENTRIX_NATIVE_FRAMES=1";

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
         {"failed to open CHD: ", "gone.chd: No such file or directory"},
         {kNoDisc},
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
         {"notes.txt: it is not a CHD image"},
         {kNoDisc},
         "could not be read: it is not a CHD image",
         {}},
        {"RandomBytes",
         nothing,
         disc("random.bin"),
         2,
         {"random.bin: it is not a CHD image"},
         {kNoDisc},
         "could not be read: it is not a CHD image",
         {}},
        {"Directory",
         nothing,
         disc("a-directory.chd"),
         2,
         {"a-directory.chd: it is a directory"},
         {kNoDisc},
         "could not be read: it is a directory",
         {}},
        {"TruncatedImage",
         nothing,
         disc("truncated.chd"),
         2,
         {"truncated.chd: the CHD image is truncated or damaged"},
         {kNoDisc},
         "could not be read: the CHD image is truncated or damaged",
         {}},
        {"DamagedHunks",
         nothing,
         [](const Discs& discs, const fs::path&, const fs::path&) {
             // What exactly failed is for a developer: the disc's and provisioning's channels show it.
             return Invocation{{}, {"ZENTRIX_KR_DISC=" + discs.at("damaged.chd").string(),
                                    "ZENTRIX_DEBUG=disc,provision"}};
         },
         2,
         {"opened ", "does not decode", "cannot read 'DISC_001.01' from the disc: hunk "},
         {kNoDisc},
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
             // The line that says what to do is the only one.
             EXPECT_EQ(count(outcome.stderr_text, "\n"), 1u) << outcome.stderr_text;
         }},
        {"ARunSaysWhatThePlayerNeedsAndNoMore",
         [](const Discs& discs, const fs::path&, const fs::path& work, const auto&) {
             fs::create_directories((work / kExtracted).parent_path());
             writeFile(work / kExtracted, discs.exe);
         },
         [](const Discs&, const fs::path&, const fs::path&) { return Invocation{{}, {kShortRun}}; },
         // Whether the title starts depends on the machine's GPU driver; either way the run is quiet.
         -1,
         {},
         {"[cfg]", "[boot]", "[watchdog]", "[sdl]", "XDG_RUNTIME_DIR"},
         "",
         [](const Discs&, const fs::path&, const fs::path&, const ProgramOutcome& outcome) {
             // Every line is a warning, an error or the line the run ends with.
             std::istringstream lines(outcome.stderr_text);
             std::vector<std::string> all;
             for (std::string line; std::getline(lines, line);)
                 if (!line.empty()) all.push_back(line);
             ASSERT_FALSE(all.empty());
             for (std::size_t i = 0; i < all.size(); ++i)
                 EXPECT_TRUE(all[i].find(":warn] ") != std::string::npos ||
                             all[i].find(":error] ") != std::string::npos ||
                             (i + 1 == all.size() && all[i].find("[session] Kestrava ") != std::string::npos))
                     << all[i] << "\nof\n" << outcome.stderr_text;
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
        {"SecondRunKnowsTheTitlesVariable",
         [](const Discs& discs, const fs::path&, const fs::path& work, const auto& run) {
             run(Invocation{{}, {"ZENTRIX_KR_DISC=" + discs.at("game.chd").string(), kShortRun}});
             ASSERT_TRUE(fs::exists(work / kExtracted));
         },
         [](const Discs& discs, const fs::path&, const fs::path&) {
             return Invocation{{}, {"ZENTRIX_KR_DISC=" + discs.at("game.chd").string(), kShortRun, "ZENTRIX_DEBUG=cfg"}};
         },
         -1,
         {"1 title-supplied, 0 unknown"},
         {"UNKNOWN", "matched nothing", "extracted"},
         "",
         {}},
        {"TruncatedExtractionHeals",
         [](const Discs& discs, const fs::path&, const fs::path& work, const auto&) {
             std::vector<std::uint8_t> cut(discs.exe.begin(), discs.exe.begin() + 500000);
             fs::create_directories((work / kExtracted).parent_path());
             writeFile(work / kExtracted, cut);
         },
         [](const Discs& discs, const fs::path&, const fs::path&) {
             return Invocation{{}, {"ZENTRIX_KR_DISC=" + discs.at("game.chd").string(), kShortRun,
                                    "ZENTRIX_DEBUG=provision"}};
         },
         -1,
         {"[provision] " + kExtracted +
          " differed from Kestrava's disc (DISC_001.01 identity mismatch: expected "
          "1179648 bytes, got 500000): extracted DISC_001.01 again from "},
         {"[boot:error]"},
         "",
         [](const Discs& discs, const fs::path&, const fs::path& work, const ProgramOutcome&) {
             EXPECT_EQ(slurp(work / kExtracted), discs.exe);
             // The write went through a file of its own: nothing is left beside the executable.
             EXPECT_EQ(std::distance(fs::directory_iterator((work / kExtracted).parent_path()),
                                     fs::directory_iterator()),
                       1);
         }},
        {"TruncatedExtractionWithoutADiscNamesThePathAndTheRemedy",
         [](const Discs& discs, const fs::path&, const fs::path& work, const auto&) {
             std::vector<std::uint8_t> cut(discs.exe.begin(), discs.exe.begin() + 500000);
             fs::create_directories((work / kExtracted).parent_path());
             writeFile(work / kExtracted, cut);
         },
         [](const Discs&, const fs::path&, const fs::path&) { return Invocation{}; },
         2,
         {},
         {},
         "[boot:error] DISC_001.01 identity mismatch: expected 1179648 bytes, got 500000 (" + kExtracted +
             "); it was extracted from the disc: set ZENTRIX_KR_DISC or ZENTRIX_DISC to Kestrava's disc "
             "image to "
             "extract it again",
         {}},
        {"ChangedDiscReplacesTheExtraction",
         [](const Discs& discs, const fs::path&, const fs::path& work, const auto& run) {
             run(Invocation{{}, {"ZENTRIX_KR_DISC=" + discs.at("other-print.chd").string(), kShortRun}});
             ASSERT_EQ(slurp(work / kExtracted), discs.otherExe);
         },
         [](const Discs& discs, const fs::path&, const fs::path&) {
             return Invocation{{}, {"ZENTRIX_KR_DISC=" + discs.at("game.chd").string(), kShortRun,
                                    "ZENTRIX_DEBUG=provision"}};
         },
         -1,
         {"[provision] " + kExtracted + " differed from Kestrava's disc (it is not the DISC_001.01 of ",
          "game.chd): extracted DISC_001.01 again from "},
         {},
         "",
         [](const Discs& discs, const fs::path&, const fs::path& work, const ProgramOutcome&) {
             EXPECT_EQ(slurp(work / kExtracted), discs.exe);
         }},
        {"DiscImageAsTheArgument",
         nothing,
         [](const Discs& discs, const fs::path&, const fs::path&) {
             return Invocation{{discs.at("game.chd").string()}, {}};
         },
         2,
         {},
         {},
         "[boot:error] unsupported executable serial game.chd: the argument is a boot executable, a file "
         "named "
         "DISC_001.01; a disc image is given through ZENTRIX_KR_DISC or ZENTRIX_DISC, with no argument",
         {}},
        {"EmptyArgument",
         nothing,
         [](const Discs&, const fs::path&, const fs::path&) {
             return Invocation{{""}, {}};
         },
         2,
         {},
         {},
         "[boot:error] the executable argument is empty: the argument is a boot executable",
         {}},
        {"Help",
         nothing,
         [](const Discs&, const fs::path&, const fs::path&) {
             return Invocation{{"--help"}, {}};
         },
         0,
         {},
         {},
         "",
         [](const Discs&, const fs::path& home, const fs::path&, const ProgramOutcome& outcome) {
             EXPECT_EQ(outcome.stderr_text, "");
             const std::string& out = outcome.stdout_text;
             EXPECT_EQ(out.rfind("Usage: zentrix [executable]\n", 0), 0u) << out;
             for (const std::string& part :
                  {std::string("With no argument: Kestrava from scratch/bin/kestrava/DISC_001.01.\n"),
                   std::string("  Kestrava (DISC_001.01)\n"), std::string("ZENTRIX_KR_DISC or ZENTRIX_DISC"),
                   (home / ".config" / "kestrava" / "disc-path").string(),
                   std::string("ZENTRIX_SHOW_WINDOW=1"), std::string("120 display fields"),
                   std::string("ZENTRIX_ASSET_DIR"), std::string("ZENTRIX_SETTINGS"),
                   (home / ".config" / "zentrix" / "settings.ini").string()})
                 EXPECT_NE(out.find(part), std::string::npos) << part << "\n" << out;
             // The help is read in a terminal: no line wider than 80 columns.
             std::istringstream lines(out);
             for (std::string line; std::getline(lines, line);)
                 EXPECT_LE(line.size(), 80u) << line;
             EXPECT_EQ(out.find("[cli]"), std::string::npos) << out;
         }},
        {"RecompilerNotesStayOffStandardOutput",
         [](const Discs& discs, const fs::path&, const fs::path& work, const auto&) {
             fs::create_directories((work / kExtracted).parent_path());
             writeFile(work / kExtracted, discs.exe);
         },
         [](const Discs&, const fs::path&, const fs::path&) {
             return Invocation{{}, {kShortRun, "ZENTRIX_DEBUG=recomp"}};
         },
         -1,
         {"[recomp] Memory map is "},
         {},
         "",
         {}},
        {"ControlBytesInDotEnvAreEscaped",
         [](const Discs&, const fs::path&, const fs::path& work, const auto&) {
             writeText(work / ".env", "ZENTRIX_KR_DISC=\x1b[2J\x1b]0;owned\x07gone.chd\n");
         },
         [](const Discs&, const fs::path&, const fs::path&) { return Invocation{}; },
         2,
         {"failed to open CHD: \\x1b[2J\\x1b]0;owned\\x07gone.chd: No such file or directory"},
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
         {"[cfg:warn] the settings file settings-dir could not be read: it is a directory"},
         {},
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
         {"[cfg:warn] the settings file missing.ini could not be read: No such file or directory"},
         {},
         "",
         {}},
        {"DotEnvBlankBeforeEquals",
         [](const Discs&, const fs::path&, const fs::path& work, const auto&) {
             writeText(work / ".env", "# my disc\nZENTRIX_KR_DISC = mygame.chd\n");
         },
         [](const Discs&, const fs::path&, const fs::path&) { return Invocation{}; },
         2,
         {"[cfg:warn] ./.env line 2 is ignored: \"ZENTRIX_KR_DISC = mygame.chd\" has a blank before its '='; "
          "write "
          "ZENTRIX_KR_DISC=value"},
         {},
         "",
         [](const Discs&, const fs::path&, const fs::path&, const ProgramOutcome& outcome) {
             EXPECT_EQ(count(outcome.stderr_text, "./.env line 2"), 1u) << outcome.stderr_text;
         }},
        {"ExistingConfigDirectoryKeepsItsMode",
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
             EXPECT_EQ(status.st_mode & 0777, 0755u);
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
         [](const Discs&, const fs::path& home, const fs::path&, const ProgramOutcome& outcome) {
             EXPECT_NE(lastLine(outcome.stderr_text)
                           .find("[host:error] Kestrava cannot keep its data: " +
                                 (home / ".config" / "zentrix").string() +
                                 ": path exists but is not a directory"),
                       std::string::npos)
                 << outcome.stderr_text;
         }},
        {"GoneSavedDiscIsReportedOnce",
         [](const Discs& discs, const fs::path& home, const fs::path& work, const auto&) {
             fs::create_directories((work / kExtracted).parent_path());
             writeFile(work / kExtracted, discs.exe);
             writeText(home / ".config" / "kestrava" / "disc-path",
                       discs.at("moved-away.chd").string() + "\n");
         },
         [](const Discs&, const fs::path&, const fs::path&) {
             return Invocation{{}, {kShortRun}};
         },
         -1,
         {"moved-away.chd: No such file or directory"},
         {},
         "",
         [](const Discs&, const fs::path&, const fs::path&, const ProgramOutcome& outcome) {
             EXPECT_EQ(count(outcome.stderr_text, "failed to open CHD: "), 1u) << outcome.stderr_text;
         }},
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
        delete root_;
        root_ = nullptr;
    }

    ProgramOutcome run(const Invocation& run) const {
        std::vector<std::string> argv{ZENTRIX_PROGRAM};
        argv.insert(argv.end(), run.args.begin(), run.args.end());
        std::vector<std::string> env{"HOME=" + home_.string(), "SDL_VIDEO_DRIVER=offscreen"};
        // What the sanitizers, the loader and the software GPU driver are told in this test's own process.
        for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "LD_LIBRARY_PATH",
                                 "VK_ICD_FILENAMES", "VK_DRIVER_FILES", "TMPDIR"})
            if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
        env.insert(env.end(), run.env.begin(), run.env.end());
        return runProgram(argv, env, work_);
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
        EXPECT_NE(lastLine(err).find(c.last), std::string::npos) << "last line of:\n" << err;
    }
    // The program writes nothing to standard output but its help.
    if (c.run(discs_, home_, work_).args != std::vector<std::string>{"--help"}) {
        EXPECT_EQ(outcome.stdout_text, "") << err;
    }
    if (c.check) c.check(discs_, home_, work_, outcome);
}

INSTANTIATE_TEST_SUITE_P(Cases, FirstRunProcess, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

} // namespace first_run_process
