/*
 * Runs the pool's state machine one transition at a time from a table of cases. Each case forces a
 * single entry into a start state, applies one action, then checks the state that follows, the
 * entry's reference and that the other entries stayed free. The pool is the process-wide one
 * behind ThePool(), so the fixture resets it before and after each case.
 */
#include "core/pool/image_set_pool.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/support/pool_states.h"

namespace pelmo {
namespace {

constexpr int kEntry = 4;
constexpr int kLoader = 2;

class PoolStatesTest : public testing::Test {
  protected:
    PoolStatesTest() { ThePool().Reset(); }
    ~PoolStatesTest() override { ThePool().Reset(); }
};

// One transition from every state it may start from: which state follows,
// and whether the entry still names its reference.
struct TransitionCase {
    const char* name;
    PoolState before;
    std::function<void(ImageSetPool&)> act;
    PoolState after;
    bool keepsReference;
};

class PoolTransitionTest : public PoolStatesTest,
                           public testing::WithParamInterface<TransitionCase> {};

TEST_P(PoolTransitionTest, MovesTheEntryAsNamed) {
    const TransitionCase& c = GetParam();
    ImageSetPool& pool = ThePool();
    // Set by hand because no Claim has run yet: the ReleaseLoading rows need lane 2 as the loader,
    // giving true for 2 and false for 3.
    pool[kEntry].nDlHandle = kLoader;
    pool[kEntry].strCuRef.Set("QX71EU0100001");
    // Puts the entry straight into the start state, so a row does not depend on the transitions
    // that lead there.
    test::PutPoolEntry(kEntry, c.before);

    c.act(pool);

    EXPECT_EQ(pool.State(kEntry), c.after) << PoolStateName(pool.State(kEntry));
    // Comparing two bools covers both outcomes: false is expected after emptying, and also when a
    // claim replaced the reference with QX71EU0200002.
    EXPECT_EQ(pool[kEntry].strCuRef.Get() == "QX71EU0100001", c.keepsReference);
    for (int i = 0; i < kPoolCapacity; ++i) {
        if (i == kEntry) continue;
        EXPECT_EQ(pool.State(i), PoolState::kFree) << i;
    }
}

void ClaimFor(ImageSetPool& pool, const char* cuRef) {
    // Claim and Empty run with the pool's mutex held; the other rows take no lock. It is released
    // before the test body reads the state.
    std::lock_guard<std::mutex> lock(pool.Mutex());
    pool.Claim(kEntry, kLoader, cuRef, "tag");
}

void EmptyIt(ImageSetPool& pool) {
    std::lock_guard<std::mutex> lock(pool.Mutex());
    pool.Empty(kEntry);
}

using P = PoolState;

INSTANTIATE_TEST_SUITE_P(
    Pool, PoolTransitionTest,
    testing::Values(
        TransitionCase{"ClaimOfFree", P::kFree, [](auto& p) { ClaimFor(p, "QX71EU0100001"); },
                       P::kLoading, true},
        TransitionCase{"ClaimOfStale", P::kStale, [](auto& p) { ClaimFor(p, "QX71EU0100001"); },
                       P::kLoading, true},
        TransitionCase{"ClaimForAnotherReference", P::kLoaded,
                       [](auto& p) { ClaimFor(p, "QX71EU0200002"); }, P::kLoading, false},
        TransitionCase{"LoadingIsLoaded", P::kLoading, [](auto& p) { p.MarkLoaded(kEntry); },
                       P::kLoaded, true},
        TransitionCase{"LoadingGivenUpIsStale", P::kLoading, [](auto& p) { p.GiveUp(kEntry); },
                       P::kStale, true},
        TransitionCase{"LoaderEndsWhileLoading", P::kLoading,
                       [](auto& p) { EXPECT_TRUE(p.ReleaseLoading(kEntry, kLoader)); },
                       P::kStale, true},
        TransitionCase{"AnotherLaneEndsWhileLoading", P::kLoading,
                       [](auto& p) { EXPECT_FALSE(p.ReleaseLoading(kEntry, kLoader + 1)); },
                       P::kLoading, true},
        TransitionCase{"LoaderEndsOnceLoaded", P::kLoaded,
                       [](auto& p) { EXPECT_FALSE(p.ReleaseLoading(kEntry, kLoader)); },
                       P::kLoaded, true},
        TransitionCase{"ReleaseOutsideThePool", P::kLoading,
                       [](auto& p) {
                           // The nearest indexes outside 0 to kPoolCapacity - 1: both must return
                           // false and leave the real entry loading.
                           EXPECT_FALSE(p.ReleaseLoading(-1, kLoader));
                           EXPECT_FALSE(p.ReleaseLoading(kPoolCapacity, kLoader));
                       },
                       P::kLoading, true},
        TransitionCase{"EmptiedLoadedIsFree", P::kLoaded, EmptyIt, P::kFree, false},
        TransitionCase{"EmptiedStaleIsFree", P::kStale, EmptyIt, P::kFree, false},
        TransitionCase{"ResetFreesEverything", P::kLoading, [](auto& p) { p.Reset(); }, P::kFree,
                       false}),
    [](const testing::TestParamInfo<TransitionCase>& info) {
        // googletest makes this part of the test's name, so names must be unique and hold no
        // spaces or dashes.
        return std::string(info.param.name);
    });

}  // namespace
}  // namespace pelmo
