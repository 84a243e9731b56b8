// Code arenas: exhaustion is an error the caller sees, released code is reused, free ranges merge.
#include "jit_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using jit_test::Code;

namespace {

// A function returning `value`, padded with `padding` additions so its size can be chosen.
void build_function(jit_state_t* j, int padding, int64_t value) {
    jit_prolog(j);
    jit_movi(j, JIT_R0, value);
    for (int k = 0; k < padding; ++k)
        jit_addi(j, JIT_R0, JIT_R0, 0x10000);
    jit_retr(j, JIT_R0);
    jit_epilog(j);
}

struct ArenaDeleter {
    void operator()(jit_arena_t* arena) const { EXPECT_EQ(jit_arena_destroy(arena), 0); }
};
using ArenaPtr = std::unique_ptr<jit_arena_t, ArenaDeleter>;

jit_arena_info query(const jit_arena_t* arena) {
    jit_arena_info info{};
    jit_arena_query(arena, &info);
    return info;
}

TEST(JitArena, ExhaustionIsAnErrorAndReleasedCodeIsReused) {
    ArenaPtr arena(jit_arena_create(64 * 1024));
    ASSERT_NE(arena, nullptr);
    const jit_arena_info empty = query(arena.get());
    EXPECT_EQ(empty.used, 0u);
    EXPECT_EQ(empty.largest_free, empty.size);

    std::vector<std::unique_ptr<Code>> live;
    std::string err;
    for (int i = 0; i < 10000; ++i) {
        auto code = std::make_unique<Code>();
        ASSERT_EQ(jit_set_arena(**code, arena.get()), 0);
        build_function(**code, 60, i);
        testing::internal::CaptureStderr();
        auto fn = code->emit<int64_t (*)()>();
        err = testing::internal::GetCapturedStderr();
        if (fn == nullptr) {
            EXPECT_EQ(jit_error(**code), -12);
            break;
        }
        ASSERT_EQ(fn(), i + 60 * 0x10000);
        live.push_back(std::move(code));
    }
    ASSERT_GT(live.size(), 10u);
    EXPECT_NE(err.find("ERROR: jit: code arena exhausted"), std::string::npos) << err;
    EXPECT_EQ(query(arena.get()).allocations, live.size());

    // The arena stays while code lives in it.
    EXPECT_EQ(jit_arena_destroy(arena.get()), -16);

    live.clear();
    const jit_arena_info after = query(arena.get());
    EXPECT_EQ(after.used, 0u);
    EXPECT_EQ(after.allocations, 0u);
    EXPECT_EQ(after.largest_free, after.size) << "every range merged back";

    Code again;
    ASSERT_EQ(jit_set_arena(*again, arena.get()), 0);
    build_function(*again, 60, 5);
    auto fn = again.emit<int64_t (*)()>();
    ASSERT_NE(fn, nullptr) << jit_error_text(*again);
    EXPECT_EQ(fn(), 5 + 60 * 0x10000);
}

// Emission takes the size bound and gives the unused tail back at once; a hole left by two released
// neighbours takes code that fits neither alone.
TEST(JitArena, EmissionKeepsOnlyItsCodeAndHolesMerge) {
    ArenaPtr arena(jit_arena_create(64 * 1024));
    ASSERT_NE(arena, nullptr);
    auto emit_in_arena = [&](Code& code, int padding) {
        EXPECT_EQ(jit_set_arena(*code, arena.get()), 0);
        build_function(*code, padding, padding);
        return jit_emit(*code);
    };
    auto first = std::make_unique<Code>();
    auto second = std::make_unique<Code>();
    Code third;
    void* a = emit_in_arena(*first, 60);
    jit_word_t size_a = 0;
    jit_get_code(**first, &size_a);
    const auto granules = static_cast<size_t>((size_a + 15) / 16 * 16);
    EXPECT_EQ(query(arena.get()).used, granules);
    void* b = emit_in_arena(*second, 60);
    void* c = emit_in_arena(third, 60);
    ASSERT_TRUE(a != nullptr && b != nullptr && c != nullptr);
    EXPECT_EQ(static_cast<char*>(b), static_cast<char*>(a) + granules);
    EXPECT_EQ(static_cast<char*>(c), static_cast<char*>(b) + granules);
    EXPECT_EQ(query(arena.get()).used, 3 * granules);

    second.reset();
    first.reset();
    // Code whose size bound exceeds either released range but fits their sum.
    Code fourth;
    ASSERT_EQ(jit_set_arena(*fourth, arena.get()), 0);
    build_function(*fourth, 12, 12);
    jit_realize(*fourth);
    jit_word_t bound = 0;
    jit_get_code(*fourth, &bound);
    ASSERT_GT(static_cast<size_t>(bound), granules);
    ASSERT_LE(static_cast<size_t>(bound), 2 * granules);
    void* d = jit_emit(*fourth);
    EXPECT_EQ(d, a);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(reinterpret_cast<int64_t (*)()>(d)(), 12 + 12 * 0x10000);
}

// States built on several threads at once share one arena; each thread's code is its own.
TEST(JitArena, ThreadsEmitIntoOneArenaConcurrently) {
    ArenaPtr arena(jit_arena_create(1 << 20));
    ASSERT_NE(arena, nullptr);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::vector<std::unique_ptr<Code>> kept;
            for (int i = 0; i < 200; ++i) {
                auto code = std::make_unique<Code>();
                jit_set_arena(**code, arena.get());
                build_function(**code, i % 7, t * 1000 + i);
                auto fn = code->emit<int64_t (*)()>();
                if (fn == nullptr || fn() != t * 1000 + i + (i % 7) * 0x10000) failures += 1;
                if (i % 3 == 0) kept.push_back(std::move(code)); // the rest is released at once
            }
            for (const auto& code : kept) {
                if (reinterpret_cast<int64_t (*)()>(jit_get_code(**code, nullptr))() < t * 1000)
                    failures += 1;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(query(arena.get()).allocations, 0u);
}

TEST(JitArena, StatesUseTheSharedArenaUnlessGivenOne) {
    jit_arena_t* shared = jit_default_arena();
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(jit_set_default_arena_size(1 << 20), -16);
    const size_t before = query(shared).allocations;
    {
        Code code;
        build_function(*code, 1, 1);
        ASSERT_NE(jit_emit(*code), nullptr);
        EXPECT_EQ(query(shared).allocations, before + 1);
        EXPECT_EQ(jit_set_arena(*code, shared), -16) << "the code already lives somewhere";
    }
    EXPECT_EQ(query(shared).allocations, before);
    // finish_jit keeps the shared arena while a state is bound to it (as every state holding code is) and
    // releases it otherwise.
    finish_jit();
}

} // namespace
