// The sound pump: the field cadence's exact totals, the host queue's drop, re-prime and drift control
// against a stream whose queue the test sets, the field step (plans, silence, the tap, the capture), the WAV
// writer's sizes and failures, the host stream on SDL's dummy audio driver and the host output's failures,
// and XA audio heard through the SPU.
#include "psx/audio/sound_pump.h"

#include "cd/xa_encoder.h"
#include "guest_fixture.h"
#include "pad_resume.h"
#include "file_size_limit.h"
#include "log_capture.h"
#include "reserved_pages.h"
#include "temp_dir.h"
#include "working_directory.h"

#include "psx/audio/host_audio.h"
#include "psx/audio/spu.h"
#include "psx/audio/wav_writer.h"
#include "psx/render/render_device.h"
#include "tallow/cvar.h"

#include <gtest/gtest.h>

#include <SDL3/SDL.h>
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace zentrix::test {
namespace {

using psx::audio::HostAudioOutput;
using psx::audio::WavWriter;

// The sound libraries' own notes never reach the terminal. An unknown device name makes ALSA say one
// whatever the machine's sound hardware; it goes to the "sdl" channel, and only while that is on.
TEST(SoundLibraries, TheirNotesStayOffStandardError) {
    psx::audio::quietSoundLibraries();
    ASSERT_NE(std::getenv("PIPEWIRE_DEBUG"), nullptr) << "PipeWire is asked for no notes";
    void* alsa = ::dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
    if (alsa == nullptr) GTEST_SKIP() << "no ALSA library on this machine";
    using Open = int (*)(void**, const char*, int, int);
    const auto open = reinterpret_cast<Open>(::dlsym(alsa, "snd_pcm_open"));
    ASSERT_NE(open, nullptr);
    for (const bool channelOn : {false, true}) {
        SCOPED_TRACE(channelOn);
        tallow::enable_channel("sdl", channelOn);
        LogCapture log;
        testing::internal::CaptureStderr();
        void* pcm = nullptr;
        const int result = open(&pcm, "zentrix-no-such-device", 0, 0);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_LT(result, 0);
        EXPECT_EQ(said.find("ALSA lib"), std::string::npos) << said;
        EXPECT_EQ(log.contains("ALSA "), channelOn);
    }
    tallow::enable_channel("sdl", false);
}

TEST(SpuFieldCadence, NtscFieldsSumExactly) {
    SpuFieldCadence cadence;
    std::vector<std::int32_t> clocks, samples;
    for (int i = 0; i < 5; ++i) {
        const SpuFieldCadence::Plan p = cadence.advance(psx::frame::kNtscFieldRate);
        clocks.push_back(p.clocks);
        samples.push_back(p.samples);
    }
    EXPECT_EQ(clocks, (std::vector<std::int32_t>{566203, 566204, 566204, 566204, 566203}));
    EXPECT_EQ(samples, (std::vector<std::int32_t>{737, 737, 737, 737, 738}));
    SpuFieldCadence run;
    std::uint64_t totalClocks = 0, totalSamples = 0;
    for (int i = 0; i < 715909; ++i) {
        const SpuFieldCadence::Plan p = run.advance(psx::frame::kNtscFieldRate);
        totalClocks += static_cast<std::uint64_t>(p.clocks);
        totalSamples += static_cast<std::uint64_t>(p.samples);
    }
    EXPECT_EQ(totalClocks, 405350378496u);
    EXPECT_EQ(totalSamples, 527799972u);
}

TEST(SpuFieldCadence, AModeSwitchStartsFromZeroRemainders) {
    SpuFieldCadence cadence;
    cadence.advance(psx::frame::kNtscFieldRate);
    cadence.advance(psx::frame::kNtscFieldRate);
    SpuFieldCadence fresh;
    const SpuFieldCadence::Plan pal = cadence.advance(psx::frame::kPalFieldRate);
    const SpuFieldCadence::Plan expected = fresh.advance(psx::frame::kPalFieldRate);
    EXPECT_EQ(pal.clocks, expected.clocks);
    EXPECT_EQ(pal.samples, expected.samples);
    EXPECT_EQ(pal.clocks, 680823);
    EXPECT_EQ(pal.samples, 886);
    const SpuFieldCadence::Plan back = cadence.advance(psx::frame::kNtscFieldRate);
    EXPECT_EQ(back.clocks, 566203) << "NTSC again from zero";
}

// A default-made rate names no GPU clock: it plans an empty field instead of dividing by zero, and the
// next real rate starts from zero remainders.
TEST(SpuFieldCadence, ARateOfNoClockPlansNothing) {
    SpuFieldCadence cadence;
    const SpuFieldCadence::Plan none = cadence.advance(psx::frame::DisplayFieldRate{});
    EXPECT_EQ(none.clocks, 0);
    EXPECT_EQ(none.samples, 0);
    EXPECT_EQ(cadence.advance(psx::frame::kNtscFieldRate).clocks, 566203);
}

// A host stream whose queue the test sets; a put adds to it.
class FakeStream : public HostAudioOutput::Stream {
public:
    int queued = 0;
    bool paused = true;
    int pauses = 0;
    int resumes = 0;
    double ratio = 1.0;
    std::vector<int> puts;
    bool open(int) override { return true; }
    bool isOpen() const override { return true; }
    void put(const std::int16_t*, int count) override {
        puts.push_back(count);
        queued += 4 * count;
    }
    void pause() override {
        paused = true;
        ++pauses;
    }
    void resume() override {
        paused = false;
        ++resumes;
    }
    int queuedBytes() const override { return queued; }
    void setConsumptionRatio(double r) override { ratio = r; }
    double consumptionRatio() const override { return ratio; }
};

struct Pump : ::testing::Test {
    GuestMachine machine;
    SpuAudio& pump = machine.game().audio;
    FakeStream* stream = nullptr;
    std::vector<std::int16_t> frames = std::vector<std::int16_t>(2 * 951, 100);
    void SetUp() override {
        auto fake = std::make_unique<FakeStream>();
        stream = fake.get();
        pump.stream = std::move(fake);
        pump.hostState = 1;
    }
    void feed(int count = 737) { pump.feedHost(frames.data(), count); }
};

TEST_F(Pump, TooLongAQueueDropsTheBatch) {
    stream->queued = SpuAudio::kDropCeiling;
    feed();
    EXPECT_EQ(pump.drops, 1u);
    EXPECT_TRUE(stream->puts.empty());
    stream->queued = SpuAudio::kDropCeiling - 1;
    feed();
    EXPECT_EQ(stream->puts, std::vector<int>{737});
    EXPECT_EQ(pump.drops, 1u);
}

TEST_F(Pump, PlaybackStartsOncePrimed) {
    stream->queued = SpuAudio::kTarget - 4 * 737 - 4;
    feed();
    EXPECT_FALSE(pump.running) << "one frame short";
    EXPECT_EQ(stream->resumes, 0);
    stream->queued = SpuAudio::kTarget - 4 * 737;
    feed();
    EXPECT_TRUE(pump.running);
    EXPECT_EQ(stream->resumes, 1);
    EXPECT_EQ(stream->ratio, 1.0);
    EXPECT_EQ(pump.level, SpuAudio::kTarget);
}

TEST_F(Pump, RatioFollowsTheSmoothedLevel) {
    struct Case {
        double level; // before the feed
        int queued;   // the queue, which an empty batch leaves as it is
        double ratio;
    };
    // level' = level + (queued - level) / 60: a queue at the level keeps it; -1 and 59 make it 0. A queue of
    // 31752 or more would be a drop, so the high levels come from a level above the queue.
    for (const Case c : {Case{-1, 59, 0.995}, Case{15876, 15876, 1.0}, Case{40000, 31751, 1.005},
                         Case{23814, 23814, 1.0025},
                         Case{7938, 7938, 0.9975}, Case{-20000, 1, 0.995}}) {
        SCOPED_TRACE(c.level);
        pump.running = true;
        pump.level = c.level;
        stream->queued = c.queued;
        pump.feedHost(frames.data(), 0);
        EXPECT_NEAR(stream->ratio, c.ratio, 1e-9);
    }
}

TEST_F(Pump, AnEmptyQueueWhilePlayingReprimesAndStillPuts) {
    pump.running = true;
    stream->queued = 0;
    LogCapture log;
    tallow::enable_channel("audio", true);
    feed();
    tallow::enable_channel("audio", false);
    EXPECT_FALSE(pump.running);
    EXPECT_EQ(pump.reprimes, 1u);
    EXPECT_EQ(stream->pauses, 1);
    EXPECT_EQ(stream->puts, std::vector<int>{737}) << "the batch that found it empty is still queued";
    EXPECT_TRUE(log.contains("[spu_audio] queue ran empty: re-priming"));
    EXPECT_TRUE(log.contains("[spu_audio] rendered 737 frames, queued=2948 bytes"));
}

TEST_F(Pump, FastForwardingQueuesNothingButStillChecks) {
    const zentrix::test::TempDir dir("pump-resume");
    zentrix::test::resumeRecording(machine.game(), dir / "route.pad", {0xBFFF});
    pump.running = true;
    stream->queued = 0;
    feed();
    EXPECT_EQ(pump.reprimes, 1u);
    stream->queued = SpuAudio::kDropCeiling;
    feed();
    EXPECT_EQ(pump.drops, 1u);
    EXPECT_TRUE(stream->puts.empty());
}

// openHostDevice answers its own attempt: false, with the host output failed, only when output may not open
// or the stream fails; an attempt that opens answers true and leaves the host state as it was.
TEST_F(Pump, OpenHostDeviceAnswersItsOwnAttempt) {
    struct Case {
        int stateBefore;
        bool shown;
        bool opens;
        int stateAfter;
    };
    tallow::cvar::VarBase* showWindow = tallow::cvar::find("ZENTRIX_SHOW_WINDOW");
    ASSERT_NE(showWindow, nullptr);
    psx::render::RenderDevice device; // never brought up
    pump.renderDevice = &device;
    for (const Case c : {Case{1, true, true, 1}, Case{-1, true, true, -1}, Case{1, false, false, -1}}) {
        SCOPED_TRACE(testing::Message() << "state " << c.stateBefore << (c.shown ? ", shown" : ", hidden"));
        ASSERT_TRUE(showWindow->apply(c.shown ? "1" : "0", tallow::cvar::Layer::runtime));
        ASSERT_EQ(device.shown(), c.shown);
        pump.hostState = c.stateBefore;
        EXPECT_EQ(pump.openHostDevice(), c.opens);
        EXPECT_EQ(pump.hostState, c.stateAfter);
    }
    showWindow->clear(tallow::cvar::Layer::runtime);
    pump.renderDevice = nullptr;
}

// A tap that keeps what it is handed.
struct Tap : psx::game::TitleAudio {
    std::vector<int> counts;
    std::vector<std::int16_t> last;
    void fieldSamples(const std::int16_t* f, int count) override {
        counts.push_back(count);
        last.assign(f, f + 2 * count);
    }
};

TEST_F(Pump, FieldsRunThePlannedClocksAndHandOnTheSamples) {
    Tap tap;
    machine.runtime().tap = &tap;
    pump.frame();
    EXPECT_EQ(pump.fieldCounter, 1u);
    ASSERT_TRUE(pump.pendingPlan);
    EXPECT_EQ(pump.pendingPlan->clocks, 566204) << "the first field closed 566203 and opened the second plan";
    EXPECT_EQ(machine.game().spu.fieldClocks, 566204);
    EXPECT_TRUE(machine.game().spu.fieldOpen);
    ASSERT_EQ(tap.counts.size(), 1u);
    EXPECT_EQ(tap.counts[0], 737) << "the SPU produced the field's samples (silent, but produced)";
    EXPECT_EQ(stream->puts, std::vector<int>{737});
    machine.advanceClock(566204);
    pump.frame();
    EXPECT_EQ(tap.counts.size(), 2u);
    EXPECT_EQ(pump.fieldSummary.nonZero, 0u);
    EXPECT_EQ(pump.fieldSummary.pcmHash, SpuAudio::summarise(tap.last.data(), tap.counts[1]).pcmHash);
    machine.runtime().tap = nullptr;
}

TEST_F(Pump, AFieldWithoutSamplesGivesSilenceOfTheExpectedLength) {
    machine.game().spu.unbind(); // nothing produced: the default block has run no clocks
    std::fill(pump.buffer.begin(), pump.buffer.end(), std::int16_t{7});
    pump.frame();
    EXPECT_EQ(stream->puts, std::vector<int>{737});
    EXPECT_EQ(pump.fieldSummary.renderedFrames, 0);
    EXPECT_EQ(pump.fieldSummary.nonZero, 0u);
    EXPECT_EQ(pump.buffer[2 * 737 - 1], 0);
}

// The lines a log reader meets from the pump: the capture's start and close, the field line, and the
// finishField profile after 60 fields.
TEST_F(Pump, SaysWhatItDoesOnItsChannels) {
    TempDir dir("pumplines");
    const std::string path = dir / "said.wav";
    LogCapture log;
    pump.wavOpen(path.c_str());
    tallow::enable_channel("audiofield", true);
    pump.frame();
    tallow::enable_channel("audiofield", false);
    tallow::enable_channel("spuprof", true);
    for (int i = 0; i < 60; ++i) {
        machine.advanceClock(566204);
        pump.frame();
    }
    tallow::enable_channel("spuprof", false);
    const std::uint32_t bytes = pump.wav->dataBytes();
    pump.wav.reset();
    const std::vector<std::int16_t> silence(2 * 737, 0);
    const std::vector<std::string> said{
        "[spu_wav] capturing SPU output -> " + path,
        tallow::format("[audiofield] field=1 pal=0 expected_samples=737 expected_clocks=566203 rendered_samples=737 "
                       "queued_samples=737 pcm_hash={:08X} pcm_nonzero=0 pcm_peak=0 xa_wr=0 xa_rd=0.000 "
                       "xa_pulls=0 xa_sectors=0 delta_wr=0 delta_rd=0.000 delta_pulls=0 delta_sectors=0",
                       SpuAudio::summarise(silence.data(), 737).pcmHash),
        "[spu_prof] spu::finishField ",
        tallow::format("[wav] {}: {} PCM bytes ({:.2f} s @ 44100 Hz)", path, bytes, bytes / 176400.0),
    };
    ASSERT_EQ(log.lines.size(), said.size());
    for (std::size_t i = 0; i < said.size(); ++i)
        EXPECT_NE(log.lines[i].find(said[i]), std::string::npos) << log.lines[i] << "\nwanted " << said[i];
    EXPECT_TRUE(std::regex_search(log.lines[2], std::regex(R"(\[spu_prof\] spu::finishField \d+\.\d{4} ms \| full )"
                                                           R"(frame iter \d+\.\d{4} ms \| spu share \d+\.\d%$)")))
        << log.lines[2];
}

TEST(SoundPumpSummary, HashesTheLittleEndianBytes) {
    const std::int16_t frames[4] = {0, 1, -32768, 300};
    const SpuAudio::FieldSummary s = SpuAudio::summarise(frames, 2);
    std::uint32_t h = 0x811C9DC5;
    for (const std::uint8_t b : {0x00, 0x00, 0x01, 0x00, 0x00, 0x80, 0x2C, 0x01})
        h = (h ^ b) * 16777619u;
    EXPECT_EQ(s.pcmHash, h);
    EXPECT_EQ(s.nonZero, 3u);
    EXPECT_EQ(s.peak, 32768u);
}

std::vector<std::uint8_t> fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
std::uint32_t u32At(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}

TEST(WavWriter, HeaderAndSizeFixUps) {
    TempDir dir("wav");
    { WavWriter empty(dir / "empty.wav", 44100); }
    const auto empty = fileBytes(dir / "empty.wav");
    ASSERT_EQ(empty.size(), 44u);
    EXPECT_EQ(std::string(empty.begin(), empty.begin() + 4), "RIFF");
    EXPECT_EQ(std::string(empty.begin() + 8, empty.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(u32At(empty, 4), 36u);
    EXPECT_EQ(u32At(empty, 40), 0u);
    EXPECT_EQ(u32At(empty, 24), 44100u);
    EXPECT_EQ(u32At(empty, 28), 176400u);

    const std::vector<std::int16_t> frames(2 * 150, 0x1234);
    {
        WavWriter wav(dir / "clip.wav", 44100);
        wav.append(frames.data(), 100);
        wav.syncSizes();
        const auto mid = fileBytes(dir / "clip.wav");
        EXPECT_EQ(u32At(mid, 4), 436u);
        EXPECT_EQ(u32At(mid, 40), 400u);
        wav.append(frames.data(), 50);
        EXPECT_EQ(wav.dataBytes(), 600u);
    }
    const auto done = fileBytes(dir / "clip.wav");
    EXPECT_EQ(done.size(), 644u) << "appending went on at the end of the file";
    EXPECT_EQ(u32At(done, 40), 600u);
}

TEST(WavWriter, AnUnwritablePathLogsOnceAndDoesNothing) {
    LogCapture log;
    {
        WavWriter wav("/nonexistent-dir/capture.wav", 44100);
        EXPECT_FALSE(wav.isOpen());
        const std::int16_t frames[2] = {1, 2};
        wav.append(frames, 1);
        wav.syncSizes();
    }
    ASSERT_EQ(log.lines.size(), 1u);
    const std::string line = log.lines[0];
    const std::string said = "[wav:error] cannot open /nonexistent-dir/capture.wav";
    EXPECT_TRUE(line.ends_with(said)) << line;
}

// A capture beneath scratch/ through a linked folder writes nothing there and says why in the scratch/ rule's
// own words; elsewhere a failed open keeps its plain line.
TEST(WavWriter, ALinkedFolderBeneathScratchIsRefusedInTheRulesWords) {
    TempDir dir("wavlink");
    LogCapture log;
    {
        const WorkingDirectory here(dir.path());
        std::filesystem::create_directories(dir / "scratch");
        std::filesystem::create_directories(dir / "elsewhere");
        std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "scratch/wav");
        const WavWriter wav("scratch/wav/capture.wav", 44100);
        EXPECT_FALSE(wav.isOpen());
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_TRUE(log.lines[0].ends_with("[wav:error] 'scratch/wav/capture.wav' goes through 'scratch/wav', which is a "
                                       "link; a path under scratch/ must not go through a link"))
        << log.lines[0];
}

// Only the open is checked: a header or frames that do not reach the file are not noticed, the count is what
// was handed in, and the header claims it. The frames that did fit stay playable: a buffered stream would
// have held every frame until the fix-up, whose seek then fails with the flush, leaving the header at 0.
TEST(WavWriter, WriteFailuresGoUnnoticedAndTheCountIsWhatWasHandedIn) {
    struct Case {
        const char* what;
        rlim_t limit;          // the most bytes the file may hold
        std::size_t fileBytes; // what it holds at the end
        bool dataSizeWritten;  // whether the fix-up at 40 fits under the limit
    };
    for (const Case c : {Case{"the frames fail part-way", 1044, 1044, true},
                         Case{"the header fails part-way", 20, 20, false}}) {
        SCOPED_TRACE(c.what);
        TempDir dir("wavfull");
        const std::string path = dir / "cut.wav";
        const std::vector<std::int16_t> frames(2 * 300, 0x0101);
        LogCapture log;
        {
            const FileSizeLimit limit(c.limit);
            ASSERT_TRUE(limit.ok());
            WavWriter wav(path, 44100);
            ASSERT_TRUE(wav.isOpen());
            wav.append(frames.data(), 200); // 800 bytes
            wav.append(frames.data(), 100); // 400 more
            wav.append(frames.data(), 100);
            EXPECT_EQ(wav.dataBytes(), 1600u);
        }
        ASSERT_EQ(log.lines.size(), 1u) << "nothing but the summary";
        EXPECT_NE(log.lines[0].find(tallow::format("[wav] {}: 1600 PCM bytes (0.01 s @ 44100 Hz)", path)),
                  std::string::npos)
            << log.lines[0];
        const auto bytes = fileBytes(path);
        ASSERT_EQ(bytes.size(), c.fileBytes);
        EXPECT_EQ(u32At(bytes, 4), 1636u) << "the header claims what was handed in";
        if (c.dataSizeWritten) {
            EXPECT_EQ(u32At(bytes, 40), 1600u);
        }
    }
}

// The header's sizes are 32 bits: a capture takes no frames past the most they can state, so they never wrap
// round to a small count. The file may hold only its header, so the count grows without the disc filling,
// and the frames come from pages that are mapped but never touched.
TEST(WavWriter, TheCountStopsAtTheMostTheHeaderCanState) {
    constexpr std::uint32_t kFrames = 0x10000000; // 1 GiB of PCM a call
    const ReservedPages pages(std::size_t{kFrames} * 4, PROT_READ);
    ASSERT_TRUE(pages.ok());
    TempDir dir("wavbig");
    const std::string path = dir / "long.wav";
    constexpr std::uint32_t kMost = 0xFFFFFFD0; // whole frames in 2^32 - 1 bytes less the header
    {
        const FileSizeLimit limit(WavWriter::kHeaderBytes);
        ASSERT_TRUE(limit.ok());
        WavWriter wav(path, 44100);
        ASSERT_TRUE(wav.isOpen());
        for (int call = 0; call < 5; ++call)
            wav.append(pages.as<std::int16_t>(), kFrames);
        EXPECT_EQ(wav.dataBytes(), kMost);
        wav.append(pages.as<std::int16_t>(), 1);
        EXPECT_EQ(wav.dataBytes(), kMost) << "full";
    }
    const auto bytes = fileBytes(path);
    ASSERT_EQ(bytes.size(), 44u);
    EXPECT_EQ(u32At(bytes, 40), kMost);
    EXPECT_EQ(u32At(bytes, 4), kMost + 36);
}

TEST_F(Pump, CaptureAppendsEachFieldAndFixesSizesEverySecond) {
    TempDir dir("pumpwav");
    pump.wavOpen((dir / "run.wav").c_str());
    ASSERT_TRUE(pump.wav);
    for (int i = 0; i < 60; ++i) {
        machine.advanceClock(566204);
        pump.frame();
    }
    const std::uint32_t bytes = pump.wav->dataBytes();
    EXPECT_GT(bytes, 176400u);
    EXPECT_GE(pump.lastSync, 176400u) << "fixed up once a second had been added";
    EXPECT_LT(bytes - pump.lastSync, 176400u);
    EXPECT_EQ(u32At(fileBytes(dir / "run.wav"), 40), pump.lastSync) << "the header as of the last fix-up";
    pump.wav.reset();
    EXPECT_EQ(u32At(fileBytes(dir / "run.wav"), 40), bytes) << "closing fixes the sizes";
}

TEST(HostAudio, ClaimAndPermission) {
    LogCapture log;
    HostAudioOutput output;
    output.setClaimed(true);
    EXPECT_EQ(log.lines.size(), 0u) << "already claimed";
    output.setClaimed(false);
    output.setClaimed(false);
    EXPECT_EQ(log.count("host output released by this session"), 1u);
    EXPECT_FALSE(output.mayOpen(true)) << "unclaimed";
    output.setClaimed(true);
    EXPECT_TRUE(log.contains("host output claimed by this session"));
    EXPECT_FALSE(output.mayOpen(false)) << "no window shown";
    tallow::cvar::VarBase* noAudio = tallow::cvar::find("ZENTRIX_NOAUDIO");
    ASSERT_NE(noAudio, nullptr);
    const bool disabled = output.mayOpen(true);
    ASSERT_TRUE(noAudio->apply("1", tallow::cvar::Layer::runtime));
    EXPECT_FALSE(output.mayOpen(true)) << "audio disabled";
    noAudio->clear(tallow::cvar::Layer::runtime);
    EXPECT_TRUE(disabled);
}

// Either SDL failure is one error line with SDL's own text, and the stream stays closed.
TEST(HostAudio, ASoundDeviceThatCannotOpenIsOneErrorLine) {
    struct Case {
        const char* driver;
        int rate;
        const char* line; // before SDL's text; empty when the stream opens
    };
    for (const Case c : {Case{"no-such-audio-driver", 44100, "[audio:error] SDL_InitSubSystem(AUDIO) failed: "},
                         Case{"dummy", 0, "[audio:error] SDL_OpenAudioDeviceStream(0 Hz) failed: "},
                         Case{"dummy", 44100, ""}}) {
        SCOPED_TRACE(testing::Message() << c.driver << " at " << c.rate);
        SDL_SetHint(SDL_HINT_AUDIO_DRIVER, c.driver);
        HostAudioOutput::Stream stream;
        LogCapture log;
        const bool opened = stream.open(c.rate);
        const std::string sdlText = SDL_GetError();
        const bool opens = *c.line == '\0';
        EXPECT_EQ(opened, opens);
        EXPECT_EQ(stream.isOpen(), opens);
        EXPECT_EQ(log.count(":error]"), opens ? 0u : 1u);
        if (!opens) {
            EXPECT_EQ(log.count(std::string(c.line) + sdlText + "; audio disabled"), 1u) << sdlText;
            EXPECT_EQ(log.levels, std::vector<tallow::Level>{tallow::Level::error});
        }
        stream.close();
    }
    SDL_SetHint(SDL_HINT_AUDIO_DRIVER, "dummy");
}

// A stream open at one rate is destroyed before another is tried; when that one fails, none is left.
TEST(HostAudio, AFailedReopenLeavesTheStreamClosed) {
    SDL_SetHint(SDL_HINT_AUDIO_DRIVER, "dummy");
    HostAudioOutput::Stream stream;
    LogCapture log;
    ASSERT_TRUE(stream.open(44100)) << SDL_GetError();
    EXPECT_FALSE(stream.open(0));
    EXPECT_EQ(log.count("[audio:error] SDL_OpenAudioDeviceStream(0 Hz) failed: "), 1u);
    EXPECT_FALSE(stream.isOpen());
    EXPECT_EQ(stream.rate(), 0);
    EXPECT_EQ(stream.queuedBytes(), -1);
}

// The pump's host output fails once and is not tried again in the session: one error line however many
// fields follow, and the game runs on.
TEST(HostAudio, AFailedOpenIsSaidOnceAndNeverRetried) {
    GuestMachine machine;
    SpuAudio& pump = machine.game().audio;
    tallow::cvar::VarBase* showWindow = tallow::cvar::find("ZENTRIX_SHOW_WINDOW");
    ASSERT_NE(showWindow, nullptr);
    ASSERT_TRUE(showWindow->apply("1", tallow::cvar::Layer::runtime));
    psx::render::RenderDevice device; // never brought up, but the run would show a window
    pump.renderDevice = &device;
    ASSERT_TRUE(device.shown());
    SDL_SetHint(SDL_HINT_AUDIO_DRIVER, "no-such-audio-driver");
    LogCapture log;
    pump.init();
    for (int field = 0; field < 3; ++field) {
        machine.advanceClock(566204);
        pump.frame();
    }
    SDL_SetHint(SDL_HINT_AUDIO_DRIVER, "dummy");
    showWindow->clear(tallow::cvar::Layer::runtime);
    EXPECT_EQ(pump.hostState, -1);
    EXPECT_FALSE(pump.stream->isOpen());
    EXPECT_EQ(log.count("[audio:error] SDL_InitSubSystem(AUDIO) failed: "), 1u);
    EXPECT_EQ(pump.fieldCounter, 3u);
    pump.renderDevice = nullptr;
}

TEST(HostAudio, DummyDriverStreamQueuesHeadless) {
    SDL_SetHint(SDL_HINT_AUDIO_DRIVER, "dummy");
    HostAudioOutput::Stream stream;
    EXPECT_EQ(stream.queuedBytes(), -1) << "closed";
    EXPECT_EQ(stream.consumptionRatio(), 1.0);
    LogCapture log;
    ASSERT_TRUE(stream.open(44100)) << SDL_GetError();
    EXPECT_TRUE(log.contains("44100 Hz stream on a"));
    EXPECT_TRUE(stream.open(44100)) << "already open at this rate";
    EXPECT_EQ(log.count("Hz stream on a"), 1u) << "no second stream";
    const std::vector<std::int16_t> frames(2 * 100, 500);
    stream.put(frames.data(), 100);
    EXPECT_EQ(stream.queuedBytes(), 400) << "the device starts paused";
    SDL_ClearError();
    stream.put(frames.data(), -1);
    EXPECT_STRNE(SDL_GetError(), "") << "the length goes to SDL as it is, and SDL refuses it";
    EXPECT_EQ(stream.queuedBytes(), 400);
    stream.setConsumptionRatio(1.005);
    EXPECT_NEAR(stream.consumptionRatio(), 1.005, 1e-6);
    stream.resume();
    stream.pause();
    ASSERT_TRUE(stream.open(22050));
    EXPECT_EQ(stream.rate(), 22050);
    EXPECT_EQ(stream.queuedBytes(), 0) << "a new stream";
    stream.close();
    EXPECT_FALSE(stream.isOpen());
    EXPECT_EQ(stream.queuedBytes(), -1);
}

} // namespace
} // namespace zentrix::test

namespace zentrix::test {
namespace {

// XA audio the drive pushes reaches the SPU's CD-audio input through the machine's stream, and so the pump's
// output.
TEST(XaThroughTheSpu, PushedSectorsAreHeardInThePumpsOutput) {
    GuestMachine machine;
    Game& game = machine.game();
    struct : psx::game::TitleAudio {
        std::uint32_t peak = 0;
        void fieldSamples(const std::int16_t* frames, int count) override {
            peak = std::max(peak, SpuAudio::summarise(frames, count).peak);
        }
    } tap;
    machine.runtime().tap = &tap;
    XaEncoder encoder(XaFormat{true, false, false});
    std::vector<std::int16_t> pcm(2 * 2016);
    for (std::size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = static_cast<std::int16_t>(12000 * std::sin(static_cast<double>(i / 2) * 0.07));
    for (std::uint32_t lba = 0; lba < 4; ++lba)
        game.xa.pushAudioSector(encoder.encode(lba, pcm).data(), lba);
    psx::audio::spu::write(0x1F801DAA, 0xC001); // on, unmuted, CD audio in
    psx::audio::spu::write(0x1F801D80, 0x3FFF);
    psx::audio::spu::write(0x1F801D82, 0x3FFF);
    psx::audio::spu::write(0x1F801DB0, 0x7FFF); // CD volume
    psx::audio::spu::write(0x1F801DB2, 0x7FFF);
    for (int field = 0; field < 4; ++field) {
        machine.advanceClock(566204);
        game.audio.frame();
    }
    machine.runtime().tap = nullptr;
    EXPECT_GT(game.xa.pulls, 2000u) << "the SPU pulled a sample per output sample";
    EXPECT_TRUE(game.xa.primed);
    EXPECT_GT(tap.peak, 3000u);
}

} // namespace
} // namespace zentrix::test
