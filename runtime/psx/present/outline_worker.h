#pragma once
// The outline-text field worker: one thread per Game that turns glyph outlines from real fonts into
// four-times-oversampled multi-channel distance fields, fitted to a glyph's ink box in the VRAM sheet.
// The builder (main thread) asks for jobs, drops those of an older generation and takes the finished
// fields; only the queue, the results, the stored error and the stop flag are shared, under one mutex.
// The font cache and its FreeType handles belong to the worker thread between its start and its join.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fieldgen {
struct FreetypeHandle;
struct FontHandle;
} // namespace fieldgen

namespace psx::present {

// What a field is built from.
struct FieldKey {
    std::int32_t code = 0;
    std::uint8_t face = 0; // 0 the font's face, 1 its altFace, 2 the prompt font (button glyphs)
    std::int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0; // ink box in sheet texels, half-open, within the cell
    bool shadowed = false;
    bool operator==(const FieldKey&) const = default;
};

struct FieldJob {
    std::uint64_t generation = 0;
    std::uint64_t font = 0;
    std::uint64_t glyph = 0;
    FieldKey key;
    std::string fontAsset;
    double weight = 0;
    bool fitToMetrics = false;
    std::int32_t shadowDx = 0, shadowDy = 0;
    std::int32_t x = 0, y = 0, w = 0, h = 0;
};

struct FieldResult {
    std::uint64_t generation = 0;
    std::uint64_t font = 0;
    std::uint64_t glyph = 0;
    FieldKey key;
    // RGBA8, (4w) x (4h), rows top to bottom; empty when the glyph has no outline.
    std::vector<std::uint8_t> texels;
};

inline constexpr const char* kPromptFontAsset = "promptfont.ttf";

// Turns a font asset name into a file path; an empty path when the asset is missing (the resolver says
// so in the log). Called on the worker thread.
using FontResolver = std::function<std::string(const std::string& asset)>;

// The UI asset set's fonts (the production resolver).
FontResolver assetFontResolver();

// Where the outline lands in the field and which part of the field is computed, all in field texels
// with y growing upwards (the worker's placement arithmetic, apart so it can be checked alone).
struct FieldPlacement {
    double scaleX = 0, scaleY = 0;
    double left = 0, bottom = 0;
    double rangeLow = 0, rangeHigh = 0; // signed distance (shape units) mapped to 0 and 1
    int sectionLeft = 0, sectionBottom = 0, sectionRight = 0, sectionTop = 0;
    int shiftX = 0, shiftY = 0; // the drop shadow's displacement
};
struct FontBounds {
    double l = 0, b = 0, r = 0, t = 0;
};
// `emHeight` is ascender - descender from the font's metrics, 0 when they are not available.
FieldPlacement placeField(const FieldJob& job, FontBounds bounds, double emHeight);

// Where the outline builder's jobs go and its results come from: the field worker, or a test's double.
class FieldSource {
public:
    virtual ~FieldSource() = default;
    virtual void ask(FieldJob job) = 0;
    virtual void forgetBefore(std::uint64_t generation) = 0;
    virtual std::vector<FieldResult> take() = 0;
};

// The font library handle and the font cache. Worker thread only once the thread runs.
class FieldGenerator {
public:
    explicit FieldGenerator(FontResolver resolve);
    ~FieldGenerator();
    FieldGenerator(const FieldGenerator&) = delete;
    FieldGenerator& operator=(const FieldGenerator&) = delete;

    // The cached face of (asset, weight), loaded on first use; none for a face that failed, which is
    // never tried again.
    fieldgen::FontHandle* face(const std::string& asset, double weight);
    // The job's field, or no texels when the glyph has no outline.
    std::vector<std::uint8_t> draw(const FieldJob& job);

private:
    // Weights are ordered by their bit pattern: a total order, so a NaN weight is a key like any other.
    using CacheKey = std::pair<std::string, std::uint64_t>;

    fieldgen::FreetypeHandle* library_ = nullptr;
    std::map<CacheKey, fieldgen::FontHandle*> fonts_;
    FontResolver resolve_;
};

class FieldWorker final : public FieldSource {
public:
    // Starts the thread; a thread that cannot start throws std::system_error out of here.
    explicit FieldWorker(FontResolver resolve = assetFontResolver());
    // Stops the thread after the job in hand; queued jobs are never built.
    ~FieldWorker() override;
    FieldWorker(const FieldWorker&) = delete;
    FieldWorker& operator=(const FieldWorker&) = delete;

    void ask(FieldJob job) override;
    // Drops every queued job of a generation lower than `generation`.
    void forgetBefore(std::uint64_t generation) override;
    // The finished fields so far; rethrows the exception that ended the thread, if one did.
    std::vector<FieldResult> take() override;
    // True once the owner has begun stopping the thread.
    bool stopping();

private:
    void run();

    FieldGenerator generator_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<FieldJob> jobs_;
    std::vector<FieldResult> results_;
    std::exception_ptr error_;
    bool stop_ = false;
    std::thread thread_;
};

} // namespace psx::present
