/*
 * Routes ALSA's notes into the log and wraps one SDL playback stream behind a claim flag. A caller
 * asks mayOpen first, then opens the stream, which leaves the device paused, queues frames with
 * put and calls resume to be heard. The stream pointer doubles as the open state: while it is
 * null, the playback operations do nothing and the queries return fixed values.
 */
#include "psx/audio/host_audio.h"

#include "psx/config/config.h"
#include "tallow/log.h"

#include <SDL3/SDL.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace psx::audio {

namespace {
constexpr const char* kChannel = "audio";
constexpr int kBytesPerFrame = 4;

// ALSA's error handler: printf-like, after where the note comes from.
void alsaNoteToLog(const char* file, int line, const char* function, int err, const char* format, ...) {
    // Starts empty so that a null format still logs the place and error code; vsnprintf cuts
    // longer notes to 511 characters.
    char text[512] = "";
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
    }
    tallow::debug("sdl", "ALSA {}:{} ({}) {}{}{}", file != nullptr ? file : "?", line,
                  function != nullptr ? function : "?", text, err != 0 ? ": error " : "",
                  err != 0 ? std::to_string(err) : std::string());
}
} // namespace

void quietSoundLibraries() {
    ::setenv("PIPEWIRE_DEBUG", "0", 0);
    // SDL's ALSA driver, where SDL picks it, opens the same library later and shares this handler. The
    // library stays loaded, as SDL's audio would keep it.
    void* alsa = ::dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
    if (alsa == nullptr) return;
    using Handler = void (*)(const char*, int, const char*, int, const char*, ...);
    using SetHandler = int (*)(Handler);
    // If the library lacks this symbol, ALSA keeps the handler it has.
    if (auto set = reinterpret_cast<SetHandler>(::dlsym(alsa, "snd_lib_error_set_handler"))) set(alsaNoteToLog);
}

void HostAudioOutput::setClaimed(bool claimed) {
    // Only the flag changes here: an open stream stays open, and SpuAudio::frame stops feeding it
    // because it tests claimed() for each field.
    if (claimed == claimed_) return;
    claimed_ = claimed;
    tallow::info(kChannel, "host output {} by this session", claimed ? "claimed" : "released");
}

bool HostAudioOutput::mayOpen(bool shown) const {
    return claimed_ && shown && !psx::config::no_audio();
}

HostAudioOutput::Stream::~Stream() {
    // The qualified call states what a virtual call in a destructor does anyway: it runs this
    // class's close, not an override in a derived class.
    Stream::close();
}

bool HostAudioOutput::Stream::open(int rate) {
    // Asking again for the current rate keeps the stream and its queue; another rate closes the
    // old stream first and loses what it had queued.
    if (stream_ != nullptr && rate_ == rate) return true;
    close();
    // SDL counts the subsystem's initialisations: each open that got one gives it back when it fails or its
    // stream closes, so no stream left behind keeps SDL's audio up and a later open starts it afresh.
    if (!SDL_InitSubSystem(SDL_INIT_AUDIO)) {
        tallow::error(kChannel, "SDL_InitSubSystem(AUDIO) failed: {}; audio disabled", SDL_GetError());
        return false;
    }
    const SDL_AudioSpec spec{SDL_AUDIO_S16LE, 2, rate};
    SDL_AudioStream* stream = SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &spec, nullptr, nullptr);
    if (stream == nullptr) {
        tallow::error(kChannel, "SDL_OpenAudioDeviceStream({} Hz) failed: {}; audio disabled", rate, SDL_GetError());
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return false;
    }
    stream_ = stream;
    rate_ = rate;
    SDL_AudioSpec device{};
    int periodFrames = 0;
    // The device's own format is fetched just for the log, so a failure here still leaves the
    // stream open.
    if (SDL_GetAudioDeviceFormat(SDL_GetAudioStreamDevice(stream_), &device, &periodFrames))
        tallow::info(kChannel, "{} Hz stream on a {} Hz device, {} frames per period", rate, device.freq,
                     periodFrames);
    return true;
}

void HostAudioOutput::Stream::put(const std::int16_t* frames, int count) {
    if (stream_ == nullptr) return;
    // SDL takes bytes, not frames: 882 stereo frames are 3528 bytes.
    SDL_PutAudioStreamData(stream_, frames, count * kBytesPerFrame);
}

void HostAudioOutput::Stream::pause() {
    if (stream_ != nullptr) SDL_PauseAudioStreamDevice(stream_);
}

void HostAudioOutput::Stream::resume() {
    if (stream_ != nullptr) SDL_ResumeAudioStreamDevice(stream_);
}

int HostAudioOutput::Stream::queuedBytes() const {
    return stream_ != nullptr ? SDL_GetAudioStreamQueued(stream_) : -1;
}

void HostAudioOutput::Stream::setConsumptionRatio(double ratio) {
    if (stream_ != nullptr) SDL_SetAudioStreamFrequencyRatio(stream_, static_cast<float>(ratio));
}

double HostAudioOutput::Stream::consumptionRatio() const {
    return stream_ != nullptr ? static_cast<double>(SDL_GetAudioStreamFrequencyRatio(stream_)) : 1.0;
}

void HostAudioOutput::Stream::clear() {
    if (stream_ != nullptr) SDL_ClearAudioStream(stream_);
}

void HostAudioOutput::Stream::close() {
    // Makes a repeated close harmless and keeps SDL_QuitSubSystem paired with the one successful
    // open.
    if (stream_ == nullptr) return;
    SDL_DestroyAudioStream(stream_);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    stream_ = nullptr;
    rate_ = 0;
}

} // namespace psx::audio
