#pragma once
// A 64-bit FNV-1a digest of what a plan hands the host GPU (its scale, counts and ops, every target's quads,
// its batches, the capture and read-back it asks for, its CLUT and pixel pools) and of raw words, for tests
// that pin the output of varied fields: a change meant to be faster must leave every digest as it was.
#include "psx/gpu/record_raster_setup.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

namespace zentrix::test {

struct Digest {
    std::uint64_t value = 0xCBF29CE484222325ull;

    void bytes(const void* data, std::size_t size) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        for (std::size_t i = 0; i < size; ++i) value = (value ^ p[i]) * 0x100000001B3ull;
    }
    template <typename T>
    void add(const T& v) {
        static_assert(std::is_trivially_copyable_v<T> && std::has_unique_object_representations_v<T>);
        bytes(&v, sizeof v);
    }
    template <typename T>
    void span(std::span<const T> items) {
        add(static_cast<std::uint64_t>(items.size()));
        for (const T& item : items) add(item);
    }

    void rect(const psx::gpu::RecordRect& r) {
        add(r.x0);
        add(r.y0);
        add(r.x1);
        add(r.y1);
    }

    void plan(const psx::gpu::RecordRasterPlan& p) {
        add(p.scale);
        add(static_cast<std::uint8_t>(p.complete));
        add(p.depthGroups);
        add(p.lines);
        span<psx::gpu::RecordOp>(p.ops);
        for (const auto& quads : p.quads) {
            add(static_cast<std::uint64_t>(quads.size()));
            for (const psx::gpu::RecordQuad& q : quads) {
                add(q.x0);
                add(q.y0);
                add(q.x1);
                add(q.y1);
                add(q.op);
                add(q.part);
                add(q.mode);
            }
        }
        add(static_cast<std::uint64_t>(p.batches.size()));
        for (const psx::gpu::RecordBatch& b : p.batches) {
            for (const psx::gpu::RecordPlaneBatch& plane : b.planes) {
                add(plane.firstQuad);
                add(plane.endQuad);
                rect(plane.dirty);
            }
        }
        add(static_cast<std::uint8_t>(p.capture.has_value()));
        if (p.capture) {
            add(p.capture->batch);
            add(p.capture->target);
            rect(p.capture->rect);
        }
        add(static_cast<std::uint8_t>(p.readBackOut.has_value()));
        if (p.readBackOut) {
            rect(p.readBackOut->texels);
            rect(p.readBackOut->words);
            add(p.readBackOut->depth);
            rect(p.readBackOut->source);
            rect(p.readBackOut->widened);
            add(p.readBackOut->weights);
        }
        span<std::uint16_t>(p.clutPool);
        span<std::uint16_t>(p.pixelPool);
    }
};

} // namespace zentrix::test
