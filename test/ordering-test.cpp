// SPDX-License-Identifier: MIT
// Litmus tests: two threads run a short program against each other many
// times, restarted together each round, and every round's outcome is
// checked. Each test of the library has a control that leaves out the
// ordering under test, to show that the harness can catch the outcome.
#include <zor-psr.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "stress.h"

namespace {

using zor_test::scaled;

std::int32_t load(std::int32_t& word)
{
    return std::atomic_ref<std::int32_t>(word).load(std::memory_order_relaxed);
}

void store(std::int32_t& word, std::int32_t value)
{
    std::atomic_ref<std::int32_t>(word).store(value, std::memory_order_relaxed);
}

// The words of one round, each on a cache line of its own.
struct Round {
    alignas(64) std::int32_t x = 0;
    alignas(64) std::int32_t y = 0;
    alignas(64) std::int32_t r0 = 0;
    alignas(64) std::int32_t r1 = 0;
};

// The two threads leave the barrier a cache transfer apart, longer than a
// store takes to drain. Each waits a little more before its program, by an
// amount that varies by round, so that some rounds line the two up closely.
void stagger(long steps)
{
    for (long i = 0; i < steps; ++i)
        __asm__ __volatile__("" ::: "memory");
}

// Runs first against second for `rounds` rounds, each after reset; returns
// how many rounds ended in an outcome that forbidden() accepts.
template <class Reset, class First, class Second, class Forbidden>
long run_litmus(long rounds, Reset reset, First first, Second second, Forbidden forbidden)
{
    Round round;
    // Both threads meet before and after each round.
    zor_test::SpinBarrier barrier(2);
    std::atomic<bool> stop{false};
    std::thread helper([&] {
        long generation = 0;
        for (long r = 0;; ++r) {
            barrier.wait(generation);
            if (stop.load(std::memory_order_relaxed))
                return;
            stagger((r / 32) % 32 * 4);
            second(round);
            barrier.wait(generation);
        }
    });
    long generation = 0;
    long seen = 0;
    for (long r = 0; r < rounds; ++r) {
        reset(round);
        barrier.wait(generation);
        stagger(r % 32 * 4);
        first(round);
        barrier.wait(generation);
        if (forbidden(round))
            ++seen;
    }
    stop.store(true, std::memory_order_relaxed);
    barrier.wait(generation);
    helper.join();
    return seen;
}

// Whether this build runs on hardware that shows the reordering the control
// leaves open. Emulators and ThreadSanitizer run the threads with stronger
// ordering than the hardware, so there the control cannot prove anything.
#if defined(ZOR_TEST_NATIVE_ORDERING)
constexpr bool reordering_visible = true;
#else
constexpr bool reordering_visible = false;
#endif

// The controls run as many rounds as the tests they stand for.
const long rounds = scaled(1000000);

void reset_sb(Round& w)
{
    store(w.x, 0);
    store(w.y, 0);
    store(w.r0, -1);
    store(w.r1, -1);
}

bool both_read_zero(Round& w)
{
    return load(w.r0) == 0 && load(w.r1) == 0;
}

// Store buffering: each thread writes its word then reads the other's. Both
// reading 0 means a load overtook the store before it.
TEST(StoreBuffering, ControlWithoutBarrierIsSeen)
{
    // The outcome needs the machine's help: two threads on two cores at the
    // same moment. Beside other suites they may take turns for a while, so
    // on hardware the control runs until it sees one, within a generous bound.
    long seen = 0;
    const auto start = std::chrono::steady_clock::now();
    do
        seen += run_litmus(
            rounds, reset_sb,
            [](Round& w) { store(w.x, 1); store(w.r0, load(w.y)); },
            [](Round& w) { store(w.y, 1); store(w.r1, load(w.x)); }, both_read_zero);
    while (reordering_visible && seen == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(60));
    if (!reordering_visible && seen == 0)
        GTEST_SKIP() << "this machine runs the threads in store order; the control cannot show reordering here";
    EXPECT_GT(seen, 0) << "the harness never saw a load pass a store";
    RecordProperty("reordered_rounds", static_cast<int>(seen));
}

TEST(StoreBuffering, ThroughExchangeNeverSeen)
{
    const long seen = run_litmus(
        rounds, reset_sb,
        [](Round& w) { ZOR_AtomicExchange(&w.x, 1); store(w.r0, load(w.y)); },
        [](Round& w) { ZOR_AtomicExchange(&w.y, 1); store(w.r1, load(w.x)); }, both_read_zero);
    EXPECT_EQ(seen, 0);
}

TEST(StoreBuffering, ThroughEnterSpinLockNeverSeen)
{
    const long seen = run_litmus(
        rounds, reset_sb,
        [](Round& w) { ZOR_EnterSpinLock(&w.x); store(w.r0, load(w.y)); },
        [](Round& w) { ZOR_EnterSpinLock(&w.y); store(w.r1, load(w.x)); }, both_read_zero);
    EXPECT_EQ(seen, 0);
}

// Message passing through the lock: the writer holds x, writes y and leaves;
// a reader that gets the lock must see y written.
void reset_mp(Round& w)
{
    store(w.x, 1);
    store(w.y, 0);
    store(w.r0, -1);
}

void take_lock_and_read(Round& w)
{
    while (!ZOR_TryEnterSpinLock(&w.x)) {
    }
    store(w.r0, load(w.y));
}

bool read_stale(Round& w)
{
    return load(w.r0) == 0;
}

// The control frees the lock first and writes y a moment later: the
// outcome that the library's leave forbids, produced on purpose, since no
// processor this suite runs on reorders the writer's two stores by itself.
// It shows that a reader which got the lock checks y late enough to catch a
// write that was not yet visible.
void free_then_write(Round& w)
{
    store(w.x, 0);
    for (int i = 0; i < 64; ++i)
        __asm__ __volatile__("" ::: "memory");
    store(w.y, 1);
}

TEST(MessagePassing, ControlFreeingFirstIsSeen)
{
    // Like the store-buffering control, it needs both threads running at
    // once: on hardware it runs until it sees the outcome, within a bound.
    long seen = 0;
    const auto start = std::chrono::steady_clock::now();
    do
        seen += run_litmus(rounds, reset_mp, free_then_write, take_lock_and_read, read_stale);
    while (reordering_visible && seen == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(60));
    EXPECT_GT(seen, 0) << "the reader never caught the late write";
    RecordProperty("stale_rounds", static_cast<int>(seen));
}

TEST(MessagePassing, ThroughLeaveAndTryEnterNeverSeen)
{
    const long seen = run_litmus(
        rounds, reset_mp,
        [](Round& w) { store(w.y, 1); ZOR_LeaveSpinLock(&w.x); }, take_lock_and_read, read_stale);
    EXPECT_EQ(seen, 0);
}

} // namespace
