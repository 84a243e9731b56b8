/*
 * Turns font outlines into multi-channel distance fields on a background thread. Jobs go into a
 * queue under a mutex; the thread takes them in order, stretches each outline onto the ink box
 * measured from the bitmap glyph, and queues the finished texels until they are collected. Font
 * handles are opened on first use and kept, keyed by asset and weight. The queues, stop flag and
 * stored exception are shared and touched only under the mutex, while drawing runs outside it.
 */
#include "psx/present/outline_worker.h"

#include "fieldgen/freetype.h"
#include "fieldgen/generator.h"
#include "tallow/log.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <system_error>

namespace psx::present {

namespace {

constexpr const char* kOutlineWorkerChannel = "outline";
// Field texels per sheet texel, and the margin computed around the ink box.
constexpr int kCell = 4;
constexpr int kMargin = 5;
// A turn sharper than pi - 3 radians is a corner.
constexpr double kCornerAngle = 3.0;

// Maps 0.5, the outline itself, to 128. The negated test also sends NaN to 0, and both limits come
// before the cast because converting an out-of-range float is undefined.
std::uint8_t fieldByte(float v) {
    float scaled = v * 256.f;
    if (!(scaled > 0.f)) return 0;
    if (scaled >= 255.f) return 255;
    return static_cast<std::uint8_t>(scaled);
}

} // namespace

// Works in field texels with y counted upwards, so sheet rows are flipped: with h = 16, y0 = 3 and
// y1 = 13, bottom is 12 and top 52. An outline 0.8 em tall then gets scaleY 40 / 0.8 = 50. The
// bounds must have area, since both extents are divisors; draw() checks this first.
FieldPlacement placeField(const FieldJob& job, FontBounds bounds, double emHeight) {
    FieldPlacement p;
    const FieldKey& k = job.key;
    const int W = kCell * job.w, H = kCell * job.h;
    const double l = bounds.l, b = bounds.b, r = bounds.r, t = bounds.t;
    double left = kCell * k.x0, right = kCell * k.x1;
    int bottom = kCell * (job.h - k.y1), top = kCell * (job.h - k.y0);
    p.shiftX = k.shadowed ? kCell * job.shadowDx : 0;
    p.shiftY = k.shadowed ? -kCell * job.shadowDy : 0;
    double scaleX = (right - left) / (r - l);
    double scaleY = (top - bottom) / (t - b);
    // Keeps room in the cell for a shadow falling to the right, but never cuts into the ink box's
    // own width.
    double rightLimit = std::max(right, static_cast<double>(std::min(W, W - p.shiftX)));
    double sx = scaleX;
    if (job.fitToMetrics) {
        double m = emHeight > 0 ? kCell * job.h / emHeight : scaleX;
        // The width follows the font's own proportions: at least the ink box's scale, but capped
        // by scaleY and by the room available. The result is centred on the ink box, then pushed
        // back inside the cell.
        sx = std::min({rightLimit / (r - l), scaleY, std::max(m, scaleX)});
        double centred = (left + right - (r - l) * sx) / 2;
        left = centred < 0 ? 0 : std::min(centred, rightLimit - (r - l) * sx);
    }
    p.scaleX = sx;
    p.scaleY = scaleY;
    p.left = left;
    p.bottom = bottom;
    // The range is in outline units and covers two field texels either side of the edge on the
    // coarser axis: at scales 40 and 50, half is 2 / 40 = 0.05.
    double half = 0.5 * kCell / std::min(sx, scaleY);
    p.rangeLow = -half;
    p.rangeHigh = half;
    // The section covers the glyph and its shifted shadow plus the margin, clamped to the cell, so
    // fields are computed only where something can show.
    p.sectionLeft = std::max(0, static_cast<int>(std::trunc(std::min(left, static_cast<double>(kCell * k.x0)))) +
                                    std::min(0, p.shiftX) - kMargin);
    p.sectionBottom = std::max(0, bottom + std::min(0, p.shiftY) - kMargin);
    p.sectionRight = std::min(W, static_cast<int>(std::trunc(std::max(left + (r - l) * sx, right))) +
                                     std::max(0, p.shiftX) + kMargin);
    p.sectionTop = std::min(H, top + std::max(0, p.shiftY) + kMargin);
    return p;
}

FieldGenerator::FieldGenerator(FontResolver resolve)
    : library_(fieldgen::initializeFreetype()), resolve_(std::move(resolve)) {}

FieldGenerator::~FieldGenerator() {
    for (auto& [key, font] : fonts_) fieldgen::destroyFont(font);
    fieldgen::deinitializeFreetype(library_);
}

// The weight is keyed by its bit pattern, so each distinct value gets its own handle. A null
// result is cached as well.
fieldgen::FontHandle* FieldGenerator::face(const std::string& asset, double weight) {
    CacheKey key{asset, std::bit_cast<std::uint64_t>(weight)};
    auto found = fonts_.find(key);
    if (found != fonts_.end()) return found->second;
    // The entry goes in first: whatever happens below, this face is not tried again.
    fieldgen::FontHandle*& slot = fonts_[key];
    slot = nullptr;
    if (library_ == nullptr) return nullptr;
    std::string path = resolve_(asset);
    if (path.empty()) return nullptr;
    fieldgen::FontHandle* font = fieldgen::loadFont(library_, path.c_str());
    if (font == nullptr) {
        tallow::error(kOutlineWorkerChannel, "font {} present but FreeType rejected it", path);
        return nullptr;
    }
    // A font without the axis is still used, at its default weight.
    if (!(weight == 0) && !fieldgen::setFontVariationAxis(library_, font, "wght", weight))
        tallow::error(kOutlineWorkerChannel, "font {} has no weight axis to set to {}", path, weight);
    slot = font;
    return font;
}

// Returns RGBA rows top to bottom: the glyph's field in RGB and its shadow's distance in alpha. An
// empty vector means no usable outline.
std::vector<std::uint8_t> FieldGenerator::draw(const FieldJob& job) {
    fieldgen::FontHandle* font = face(job.fontAsset, job.weight);
    fieldgen::Shape shape;
    fieldgen::GlyphIndex index = 0;
    double l = INFINITY, b = INFINITY, r = -INFINITY, t = -INFINITY;
    // Index 0 is the font's missing-glyph shape, which must not stand in for a real character.
    bool outlined = font != nullptr && fieldgen::getGlyphIndex(index, font, static_cast<std::uint32_t>(job.key.code)) &&
                    index != 0 && fieldgen::loadGlyph(shape, font, index, fieldgen::FontCoordinateScaling::emNormalized) &&
                    !shape.contours.empty();
    if (outlined) {
        shape.normalize();
        fieldgen::edgeColoringSimple(shape, kCornerAngle, 0);
        shape.bound(l, b, r, t);
        // A shape without area in either direction cannot be stretched onto the ink box.
        outlined = r > l && t > b;
    }
    if (!outlined) {
        tallow::error(kOutlineWorkerChannel, "no outline for the glyph at ({}, {}) (U+{:04X}); it draws its bitmap", job.x, job.y,
                      static_cast<std::uint32_t>(job.key.code));
        return {};
    }
    const int W = kCell * job.w, H = kCell * job.h;
    std::vector<std::uint8_t> texels(static_cast<std::size_t>(W) * H * 4, 0);
    // Left at 0 when metrics are unusable, which makes placeField fall back to the ink box's
    // scale.
    double emHeight = 0;
    if (job.fitToMetrics) {
        fieldgen::FontMetrics metrics;
        if (fieldgen::getFontMetrics(metrics, font, fieldgen::FontCoordinateScaling::emNormalized) &&
            metrics.ascenderY > metrics.descenderY)
            emHeight = metrics.ascenderY - metrics.descenderY;
    }
    FieldPlacement p = placeField(job, {l, b, r, t}, emHeight);
    int sw = p.sectionRight - p.sectionLeft, sh = p.sectionTop - p.sectionBottom;
    if (sw <= 0 || sh <= 0) return texels;

    fieldgen::Projection projection;
    projection.scale = {p.scaleX, p.scaleY};
    // The projection adds the translation before scaling, so the outline's left edge lands on
    // column left - sectionLeft: 20 - 15 = 5.
    projection.translate = {p.left / p.scaleX - l - p.sectionLeft / p.scaleX,
                            p.bottom / p.scaleY - b - p.sectionBottom / p.scaleY};
    fieldgen::DistanceMapping mapping{p.rangeLow, p.rangeHigh};
    fieldgen::Bitmap3 bitmap(sw, sh);
    fieldgen::GeneratorConfig config;
    config.overlapSupport = true;
    // Correction is off here because it runs separately below, after the sign pass has settled
    // which side of the edge each texel is on.
    config.errorCorrection = {fieldgen::ErrorCorrectionConfig::Mode::disabled,
                              fieldgen::ErrorCorrectionConfig::DistanceCheck::atEdge, 10.0 / 9.0, 10.0 / 9.0};
    fieldgen::generateMSDF(bitmap, shape, projection, mapping, config);
    fieldgen::distanceSignCorrection(bitmap, shape, projection, fieldgen::FillRule::nonZero);
    fieldgen::msdfErrorCorrection(bitmap, shape, projection, mapping,
                                  {fieldgen::ErrorCorrectionConfig::Mode::edgePriority,
                                   fieldgen::ErrorCorrectionConfig::DistanceCheck::none, 10.0 / 9.0, 10.0 / 9.0});

    for (int by = 0; by < sh; ++by) {
        for (int bx = 0; bx < sw; ++bx) {
            int x = p.sectionLeft + bx, y = p.sectionBottom + by;
            std::uint8_t* out = &texels[(static_cast<std::size_t>(H - 1 - y) * W + x) * 4];
            const float* px = bitmap.at(bx, by);
            out[0] = fieldByte(px[0]);
            out[1] = fieldByte(px[1]);
            out[2] = fieldByte(px[2]);
            if (job.key.shadowed) {
                // A shadow texel reads the glyph one shadow offset back: with shiftX = 4, column
                // 10 takes column 6. Sources outside the section leave alpha at 0.
                int ux = bx - p.shiftX, uy = by - p.shiftY;
                if (ux >= 0 && uy >= 0 && ux < sw && uy < sh) {
                    const float* s = bitmap.at(ux, uy);
                    out[3] = fieldByte(fieldgen::median(s[0], s[1], s[2]));
                }
            }
        }
    }
    return texels;
}

FieldWorker::FieldWorker(FontResolver resolve) : generator_(std::move(resolve)) {
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
        throw std::system_error(e.code(), "thread constructor failed");
    }
}

// Queued jobs are dropped, but a glyph being drawn is finished before join returns.
FieldWorker::~FieldWorker() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void FieldWorker::ask(FieldJob job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

// Reaches only waiting jobs. One already being drawn, or already finished, still comes out of
// take() with its old generation.
void FieldWorker::forgetBefore(std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    std::erase_if(jobs_, [generation](const FieldJob& job) { return job.generation < generation; });
}

// A stored exception is never cleared, so once drawing has thrown, each later call throws it again
// and uncollected results stay behind.
std::vector<FieldResult> FieldWorker::take() {
    std::lock_guard lock(mutex_);
    if (error_) std::rethrow_exception(error_);
    std::vector<FieldResult> out = std::move(results_);
    results_.clear();
    return out;
}

bool FieldWorker::stopping() {
    std::lock_guard lock(mutex_);
    return stop_;
}

void FieldWorker::run() {
    for (;;) {
        FieldJob job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
            // Stop wins over a non-empty queue.
            if (stop_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        FieldResult result{job.generation, job.font, job.glyph, job.key, {}};
        try {
            result.texels = generator_.draw(job);
        } catch (...) {
            std::lock_guard lock(mutex_);
            // The thread ends after the first exception; jobs asked for later are queued but never
            // drawn.
            error_ = std::current_exception();
            return;
        }
        std::lock_guard lock(mutex_);
        results_.push_back(std::move(result));
    }
}

} // namespace psx::present
