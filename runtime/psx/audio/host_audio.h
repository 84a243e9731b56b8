#pragma once
// A session's claim on the host's sound output, and the SDL audio stream the sound pump plays through.
// Several sessions may run side by side (the title selector's panels); the claim decides which may be heard.
// The single-title session never touches it, so its output stays claimed.
//
// The stream takes signed 16-bit little-endian stereo frames (4 bytes a frame) at a fixed rate on the
// default playback device. Its device starts paused: nothing is heard until `resume`, which the pump calls
// once its queue is primed. Main thread only; SDL's audio thread consumes the stream under SDL's own lock.
#include <cstdint>

struct SDL_AudioStream;

namespace psx::audio {

// The sound libraries SDL loads say their own notes on standard error (PipeWire's missing client
// configuration, ALSA's missing card). They are a developer's: PipeWire is asked for none unless
// PIPEWIRE_DEBUG says otherwise, and ALSA's go to the "sdl" channel. Call before any thread starts.
void quietSoundLibraries();

class HostAudioOutput {
public:
    // The SDL stream. Its operations are virtual so that the pump's queue control can be tried against a
    // stream whose queue a test sets.
    class Stream {
    public:
        Stream() = default;
        virtual ~Stream();
        Stream(const Stream&) = delete;
        Stream& operator=(const Stream&) = delete;

        // Opens the default playback device at `rate`; true when a stream at that rate is open afterwards.
        virtual bool open(int rate);
        virtual void put(const std::int16_t* frames, int count);
        virtual void pause();
        virtual void resume();
        // Bytes queued; -1 while closed.
        virtual int queuedBytes() const;
        // Above 1 the host consumes the queue faster, below 1 slower.
        virtual void setConsumptionRatio(double ratio);
        virtual double consumptionRatio() const;
        virtual void clear();
        virtual void close();

        virtual bool isOpen() const { return stream_ != nullptr; }
        int rate() const { return rate_; }

    private:
        SDL_AudioStream* stream_ = nullptr;
        int rate_ = 0;
    };

    bool claimed() const { return claimed_; }
    void setClaimed(bool claimed);
    // Whether this session may open and feed the host output: claimed, a window shown, audio not disabled.
    bool mayOpen(bool shown) const;

private:
    bool claimed_ = true;
};

} // namespace psx::audio
