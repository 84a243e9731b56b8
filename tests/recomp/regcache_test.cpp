// The register cache: what each operation emits (read back from the emission layer's node listing)
// and which host register it hands out.
#include "recomp/regcache.h"
#include "recomp_test_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

using namespace recomp_test;

namespace {

// A register cache over a state, emitting into a function of its own; nodes() lists what was emitted.
class CacheTrace {
public:
    CacheTrace() : cache_(recomp_regcache_init(m_.state)), j_(jit_new_state()) { jit_prolog(j_); }
    ~CacheTrace() {
        jit_destroy_state(j_);
        recomp_free_regcache(cache_);
    }
    regcache* cache() { return cache_; }
    jit_state_t* jit() { return j_; }

    // The instructions emitted since the last call, as "op operands" lines.
    std::vector<std::string> nodes() {
        char* buf = nullptr;
        size_t len = 0;
        FILE* f = open_memstream(&buf, &len);
        init_jit_with_debug("regcache test", f);
        jit_print(j_);
        std::fclose(f);
        init_jit_with_debug("zentrix", stdout);
        std::istringstream in(std::string(buf, len));
        std::free(buf);
        std::vector<std::string> all, fresh;
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string op;
            words >> op;
            if (op == "jit" || op == "prolog" || op == "live") continue;
            all.push_back(line.substr(line.find_first_not_of(' ')));
        }
        for (size_t k = seen_; k < all.size(); ++k)
            fresh.push_back(all[k]);
        seen_ = all.size();
        return fresh;
    }

    static size_t count(const std::vector<std::string>& nodes, const std::string& op) {
        size_t n = 0;
        for (const std::string& s : nodes)
            if (s.compare(0, op.size() + 1, op + " ") == 0) ++n;
        return n;
    }

private:
    TestMachine m_;
    regcache* cache_;
    jit_state_t* j_;
    size_t seen_ = 0;
};

using mips::t0;
using mips::t1;

TEST(RegisterCache, ZeroNeedsNoLoadAndWritingItStoresNothing) {
    CacheTrace t;
    jit_gpr_t r = recomp_alloc_reg_in(t.cache(), t.jit(), 0, WANT_SEXT | WANT_ZEXT);
    recomp_free_reg(t.cache(), r);
    auto n = t.nodes();
    EXPECT_EQ(CacheTrace::count(n, "movi"), 1u);
    EXPECT_EQ(CacheTrace::count(n, "ldxi_i") + CacheTrace::count(n, "ldxi_ui"), 0u);
    // A second read reuses the register that holds 0.
    EXPECT_EQ(recomp_alloc_reg_in(t.cache(), t.jit(), 0, 0), r);
    recomp_free_regs(t.cache());
    EXPECT_TRUE(t.nodes().empty());

    // A result aimed at r0 goes to a scratch register: no entry claims to hold 0 afterwards, so the
    // next read of r0 loads 0 again.
    CacheTrace u;
    jit_gpr_t out = recomp_alloc_reg_out(u.cache(), u.jit(), 0, 0);
    jit_movi(u.jit(), out, 1234);
    recomp_free_regs(u.cache());
    EXPECT_FALSE(recomp_has_dirty_regs(u.cache()));
    u.nodes();
    recomp_alloc_reg_in(u.cache(), u.jit(), 0, 0);
    recomp_free_regs(u.cache());
    n = u.nodes();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].substr(0, 4), "movi");
    EXPECT_EQ(n[0].substr(n[0].size() - 2), " 0");
    recomp_clean_regs(u.cache(), u.jit());
    EXPECT_TRUE(u.nodes().empty());
}

TEST(RegisterCache, OneLoadPerRegisterAndNoneAfterAWrite) {
    CacheTrace t;
    jit_gpr_t a = recomp_alloc_reg_in(t.cache(), t.jit(), t0, WANT_SEXT);
    recomp_free_regs(t.cache());
    jit_gpr_t b = recomp_alloc_reg_in(t.cache(), t.jit(), t0, WANT_SEXT);
    recomp_free_regs(t.cache());
    EXPECT_EQ(a, b);
    auto n = t.nodes();
    EXPECT_EQ(CacheTrace::count(n, "ldxi_i"), 1u);
    EXPECT_NE(n[0].find("0x20"), std::string::npos) << n[0]; // from t0's home, word 8 of the state

    jit_gpr_t w = recomp_alloc_reg_out(t.cache(), t.jit(), t1, 0);
    recomp_free_regs(t.cache());
    jit_gpr_t r = recomp_alloc_reg_in(t.cache(), t.jit(), t1, 0);
    recomp_free_regs(t.cache());
    EXPECT_EQ(w, r);
    EXPECT_TRUE(t.nodes().empty());
}

TEST(RegisterCache, ExtensionsAreEmittedOnlyWhenTheValueLacksThem) {
    struct Case {
        uint8_t first, second;
        const char* emitted; // node of the second request, or "" for none
    };
    const Case cases[] = {
        {WANT_SEXT, WANT_SEXT, ""},
        {WANT_SEXT, WANT_ZEXT, "extr_ui"},
        {WANT_ZEXT, WANT_SEXT, "extr_i"},
        {WANT_ZEXT, WANT_SEXT | WANT_ZEXT, ""},
        {WANT_SEXT, 0, ""},
    };
    for (const Case& c : cases) {
        CacheTrace t;
        recomp_alloc_reg_in(t.cache(), t.jit(), t0, c.first);
        recomp_free_regs(t.cache());
        t.nodes();
        recomp_alloc_reg_in(t.cache(), t.jit(), t0, c.second);
        recomp_free_regs(t.cache());
        auto n = t.nodes();
        if (*c.emitted) {
            ASSERT_EQ(n.size(), 1u) << int{c.first} << " then " << int{c.second};
            EXPECT_EQ(n[0].substr(0, n[0].find(' ')), c.emitted);
        } else {
            EXPECT_TRUE(n.empty()) << int{c.first} << " then " << int{c.second};
        }
    }
}

TEST(RegisterCache, CleaningStoresADirtyRegisterOnce) {
    CacheTrace t;
    recomp_alloc_reg_out(t.cache(), t.jit(), t0, 0);
    recomp_free_regs(t.cache());
    EXPECT_TRUE(recomp_has_dirty_regs(t.cache()));
    recomp_clean_regs(t.cache(), t.jit());
    EXPECT_EQ(CacheTrace::count(t.nodes(), "stxi_i"), 1u);
    recomp_clean_regs(t.cache(), t.jit());
    EXPECT_TRUE(t.nodes().empty());
    EXPECT_FALSE(recomp_has_dirty_regs(t.cache()));
}

TEST(RegisterCache, EvictionOrderWithEveryEntryDirty) {
    CacheTrace t;
    for (uint16_t reg = 1; reg <= RECOMP_NUM_CACHED_REGS; ++reg) {
        recomp_alloc_reg_out(t.cache(), t.jit(), reg, 0);
        recomp_free_regs(t.cache());
    }
    t.nodes();
    // A new input takes entry 0 (layer register 3) after storing what it held.
    jit_gpr_t in = recomp_alloc_reg_in(t.cache(), t.jit(), 20, 0);
    recomp_free_regs(t.cache());
    EXPECT_EQ(in, recomp_regcache_entry_reg(0));
    auto n = t.nodes();
    ASSERT_EQ(n.size(), 2u);
    EXPECT_EQ(n[0].substr(0, 6), "stxi_i");
    EXPECT_EQ(n[1].substr(0, 6), "ldxi_i");
    // A scratch register comes from the other end: the last entry.
    CacheTrace u;
    for (uint16_t reg = 1; reg <= RECOMP_NUM_CACHED_REGS; ++reg) {
        recomp_alloc_reg_out(u.cache(), u.jit(), reg, 0);
        recomp_free_regs(u.cache());
    }
    u.nodes();
    jit_gpr_t tmp = recomp_alloc_reg_temp(u.cache(), u.jit());
    recomp_free_regs(u.cache());
    EXPECT_EQ(tmp, recomp_regcache_entry_reg(RECOMP_NUM_CACHED_REGS - 1));
    EXPECT_EQ(CacheTrace::count(u.nodes(), "stxi_i"), 1u);
}

TEST(RegisterCache, NextPcFromThePreloadedPcRegister) {
    struct Case {
        uint32_t ahead;
        const char* node;
    };
    for (const Case& c : {Case{0x7ff0, "addi"}, Case{0x10000, "movi"}, Case{0, ""}}) {
        CacheTrace t;
        recomp_preload_pc(t.cache(), t.jit());
        t.nodes();
        recomp_load_next_pc_imm(t.cache(), t.jit(), 0x80010000, 0x80010000 + c.ahead);
        auto n = t.nodes();
        if (*c.node) {
            ASSERT_EQ(n.size(), 1u) << c.ahead;
            EXPECT_EQ(n[0].substr(0, n[0].find(' ')), c.node);
        } else {
            EXPECT_TRUE(n.empty());
        }
    }
}

TEST(RegisterCache, ThePcRegisterStaysReservedAfterTheNextPcIsLoaded) {
    CacheTrace t;
    recomp_load_next_pc(t.cache(), t.jit(), t0);
    auto n = t.nodes();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].substr(0, 7), "ldxi_ui");
    EXPECT_TRUE(recomp_reg_is_reserved(t.cache(), RECOMP_REG_PC));
    EXPECT_TRUE(recomp_reg_is_loaded(t.cache(), t0));
    // t0 may be read from the pc register as it is, but no destination lands there.
    EXPECT_EQ(recomp_alloc_reg_in(t.cache(), t.jit(), t0, WANT_ZEXT), RECOMP_REG_PC);
    recomp_free_regs(t.cache());
    for (uint16_t reg = 1; reg < 12; ++reg) {
        EXPECT_NE(recomp_alloc_reg_out(t.cache(), t.jit(), reg, 0), RECOMP_REG_PC) << reg;
        recomp_free_regs(t.cache());
    }
    // A reader wanting a sign extension gets a register of its own; the next pc stays as it is.
    t.nodes();
    CacheTrace u;
    recomp_load_next_pc(u.cache(), u.jit(), t0);
    u.nodes();
    jit_gpr_t s = recomp_alloc_reg_in(u.cache(), u.jit(), t0, WANT_SEXT);
    recomp_free_regs(u.cache());
    EXPECT_NE(s, RECOMP_REG_PC);
    EXPECT_EQ(CacheTrace::count(u.nodes(), "ldxi_i"), 1u);
}

TEST(RegisterCache, NextPcFromARegisterHeldElsewhereMovesIt) {
    CacheTrace t;
    recomp_alloc_reg_in(t.cache(), t.jit(), t0, WANT_SEXT); // takes entry 0, the pc register
    jit_gpr_t r = recomp_alloc_reg_in(t.cache(), t.jit(), t1, WANT_SEXT);
    recomp_free_regs(t.cache());
    ASSERT_NE(r, RECOMP_REG_PC);
    t.nodes();
    recomp_load_next_pc(t.cache(), t.jit(), t1);
    auto n = t.nodes();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].substr(0, 7), "extr_ui"); // a sign-extended value is zero-extended on the way
}

TEST(RegisterCache, BranchSaveAndRestore) {
    CacheTrace t;
    recomp_alloc_reg_in(t.cache(), t.jit(), t0, 0);
    recomp_free_regs(t.cache());
    regcache_saved* saved = recomp_regcache_enter_branch(t.cache());
    ASSERT_NE(saved, nullptr);
    recomp_regcache_reset(t.cache());
    EXPECT_FALSE(recomp_reg_is_loaded(t.cache(), t0));
    recomp_regcache_leave_branch(t.cache(), saved);
    EXPECT_TRUE(recomp_reg_is_loaded(t.cache(), t0));
}

TEST(RegisterCache, ConstantsAreReusedAndNamesAreConventional) {
    CacheTrace t;
    jit_gpr_t a = recomp_alloc_reg_temp_with_value(t.cache(), t.jit(), 0x1fffff);
    recomp_free_regs(t.cache());
    jit_gpr_t b = recomp_alloc_reg_temp_with_value(t.cache(), t.jit(), 0x1fffff);
    recomp_free_regs(t.cache());
    EXPECT_EQ(a, b);
    EXPECT_EQ(CacheTrace::count(t.nodes(), "movi"), 1u);
    EXPECT_EQ(recomp_get_reg_with_value(t.cache(), 0x1fffff), a);
    EXPECT_STREQ(recomp_reg_name(29), "sp");
    EXPECT_STREQ(recomp_reg_name(31), "ra");
    EXPECT_STREQ(recomp_reg_name(REG_HI), "hi");
}

// With every entry held by the instruction being emitted, an input, output or scratch allocation of a
// register not held has none to give: it says so on standard error and marks the code being emitted unusable.
TEST(RegisterCache, NoRegisterLeftIsAnErrorLine) {
    const std::function<jit_gpr_t(regcache*, jit_state_t*)> allocations[] = {
        [](regcache* c, jit_state_t* j) { return recomp_alloc_reg_in(c, j, 20, WANT_SEXT); },
        [](regcache* c, jit_state_t* j) { return recomp_alloc_reg_out(c, j, 20, 0); },
        [](regcache* c, jit_state_t* j) { return recomp_alloc_reg_temp(c, j); },
    };
    for (const auto& allocate : allocations) {
        CacheTrace t;
        for (uint16_t reg = 1; reg <= RECOMP_NUM_CACHED_REGS; ++reg)
            ASSERT_NE(recomp_alloc_reg_in(t.cache(), t.jit(), reg, 0), RECOMP_NO_REG);
        EXPECT_FALSE(t.cache()->failed);
        testing::internal::CaptureStderr();
        EXPECT_EQ(allocate(t.cache(), t.jit()), RECOMP_NO_REG);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: No more registers! Abandon ship!\n");
        EXPECT_TRUE(t.cache()->failed);
    }
}

// A lease gives its register back when it ends, whichever way the emitting function leaves; moving it
// moves the duty; an output lease leaves its guest register dirty; a lease no register could fill
// frees nothing.
TEST(RegisterLease, FreesOnEveryExitAndMovesOwnership) {
    CacheTrace t;
    regcache* c = t.cache();
    auto entry = [&](jit_gpr_t r) -> native_register& { return c->regs[recomp_regcache_reg_entry(r)]; };

    jit_gpr_t held;
    {
        reg_lease a = recomp_lease_temp(c, t.jit());
        ASSERT_TRUE(a.ok());
        held = a;
        EXPECT_TRUE(entry(held).in_use);
        reg_lease b = std::move(a);
        EXPECT_FALSE(a.ok());
        EXPECT_EQ(b.get(), held);
        EXPECT_TRUE(entry(held).in_use);
    }
    EXPECT_FALSE(entry(held).in_use);

    // Early returns: every path out of the function frees what it leased.
    auto emit = [&](bool leave_early) {
        reg_lease in = recomp_lease_in(c, t.jit(), 4, 0);
        reg_lease out = recomp_lease_out(c, t.jit(), 9, 0);
        if (leave_early) return std::pair<jit_gpr_t, jit_gpr_t>(in, out);
        jit_addi(t.jit(), out, in, 1);
        return std::pair<jit_gpr_t, jit_gpr_t>(in, out);
    };
    for (bool early : {true, false}) {
        auto [in, out] = emit(early);
        EXPECT_FALSE(entry(in).in_use);
        EXPECT_FALSE(entry(out).in_use);
        EXPECT_EQ(entry(out).content, DIRTY) << "an output lease leaves its guest register to be written back";
    }

    // reset() frees at once; release() hands the register on without freeing it.
    reg_lease r = recomp_lease_temp(c, t.jit());
    jit_gpr_t kept = r;
    r.reset();
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(entry(kept).in_use);
    reg_lease g = recomp_lease_temp(c, t.jit());
    jit_gpr_t given = g.release();
    EXPECT_FALSE(g.ok());
    EXPECT_TRUE(entry(given).in_use);
    recomp_free_reg(c, given);

    // With every register leased, one more lease is empty, and it frees nothing when it ends.
    {
        std::vector<reg_lease> all;
        for (uint32_t k = 0; k < RECOMP_NUM_CACHED_REGS; ++k) {
            reg_lease l = recomp_lease_temp(c, t.jit());
            if (l.ok()) all.push_back(std::move(l));
        }
        ASSERT_FALSE(all.empty());
        {
            reg_lease extra = recomp_lease_temp(c, t.jit());
            EXPECT_FALSE(extra.ok());
            EXPECT_FALSE(leases_ok(all.front(), extra));
        }
        for (const reg_lease& l : all)
            EXPECT_TRUE(entry(l).in_use);
    }
    for (const native_register& nr : c->regs)
        EXPECT_FALSE(nr.in_use);
}

} // namespace
