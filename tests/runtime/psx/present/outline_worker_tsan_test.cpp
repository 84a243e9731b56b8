// The field worker under ThreadSanitizer: the main thread asks, forgets, takes and stops while the
// worker builds real fields, with nothing shared outside the worker's mutex.
#include "psx/present/outline_worker.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using psx::present::FieldJob;
using psx::present::FieldWorker;

FieldJob tsanJob(std::uint64_t generation, char32_t code) {
    FieldJob job;
    job.generation = generation;
    job.glyph = code;
    job.key.code = static_cast<std::int32_t>(code);
    job.key.x1 = 3;
    job.key.y1 = 4;
    job.fontAsset = "DejaVuSans.ttf";
    job.w = 3;
    job.h = 4;
    return job;
}

psx::present::FontResolver tsanFonts() {
    return [](const std::string& asset) { return "/usr/share/fonts/truetype/dejavu/" + asset; };
}

// ZENTRIX_OUTLINE_TSAN_ROUNDS raises the number of rounds for a longer run by hand.
int rounds() {
    const char* text = std::getenv("ZENTRIX_OUTLINE_TSAN_ROUNDS");
    int n = text ? std::atoi(text) : 0;
    return n > 0 ? n : 6;
}

TEST(OutlineWorkerTsan, AskForgetTakeAndStop) {
    for (int round = 0; round < rounds(); ++round) {
        FieldWorker worker(tsanFonts());
        std::size_t kept = 0;
        for (std::uint64_t generation = 1; generation <= 4; ++generation) {
            for (char32_t code = U'a'; code < U'a' + 6; ++code) worker.ask(tsanJob(generation, code));
            worker.forgetBefore(generation);
            for (const auto& r : worker.take()) {
                EXPECT_EQ(r.texels.size(), 12u * 16u * 4u);
                kept += r.generation == 4 ? 1 : 0;
            }
        }
        // Half the rounds wait for the last generation; the others stop with work still queued.
        if (round % 2 == 0) {
            while (kept < 6) {
                for (const auto& r : worker.take()) kept += r.generation == 4 ? 1 : 0;
                std::this_thread::yield();
            }
        }
    }
}

} // namespace
