// SPDX-License-Identifier: MIT
#include <zor-psr.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "edge-cases.h"
#include "stress.h"

// The library's only outside call, interposed so that the tests see who
// yields and how often. The counts are per thread: the harness yields too.
namespace {
thread_local long yields_here = 0;
std::atomic<long> yields_anywhere{0};
} // namespace

extern "C" int sched_yield() noexcept
{
    ++yields_here;
    yields_anywhere.fetch_add(1);
    return static_cast<int>(syscall(SYS_sched_yield));
}

namespace {

using namespace std::chrono_literals;
using zor_test::peek;
using zor_test::poke;
using zor_test::run_together;
using zor_test::scaled;
using zor_test::stress_threads;

// Waits, boundedly, until pred holds; returns whether it did.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(SpinLockEdgeCases, StatesAndNeighbours)
{
    // Enter and leave return nothing; -1 stands for that.
    zor_test::check_edge_cases({
        {"try-enter on a free lock", ZOR_TryEnterSpinLock, 0, 1, 1},
        {"try-enter on a held lock", ZOR_TryEnterSpinLock, 1, 0, 1},
        {"try-enter on a word holding 5", ZOR_TryEnterSpinLock, 5, 0, 1},
        {"try-enter on a word holding -1", ZOR_TryEnterSpinLock, -1, 0, 1},
        {"enter on a free lock", [](ZOR_Int32* l) { ZOR_EnterSpinLock(l); return -1; }, 0, -1, 1},
        {"leave on a held lock", [](ZOR_Int32* l) { ZOR_LeaveSpinLock(l); return -1; }, 1, -1, 0},
        {"leave on a free lock", [](ZOR_Int32* l) { ZOR_LeaveSpinLock(l); return -1; }, 0, -1, 0},
    });
}

TEST(SpinLockYield, UncontendedEnterNeverYields)
{
    zor_test::Watchdog watchdog("an enter of the lock just left");
    ZOR_Int32 lock = 0;
    const long before = yields_here;
    for (int i = 0; i < 1000; ++i) {
        ZOR_EnterSpinLock(&lock);
        ZOR_LeaveSpinLock(&lock);
    }
    EXPECT_EQ(yields_here, before);
}

TEST(SpinLockYield, WaitingEnterYields)
{
    zor_test::Watchdog watchdog("a waiter entering after the leave");
    ZOR_Int32 lock = 1;
    std::atomic<long> waiter_yields{-1};
    std::thread waiter([&] {
        ZOR_EnterSpinLock(&lock);
        waiter_yields = yields_here;
    });
    const long before = yields_anywhere.load();
    ASSERT_TRUE(eventually([&] { return yields_anywhere.load() > before + 3; }));
    ZOR_LeaveSpinLock(&lock);
    waiter.join();
    EXPECT_GT(waiter_yields.load(), 0);
    EXPECT_EQ(peek(lock), 1);
}

// A plain multi-word record that only the lock keeps consistent: a second
// thread inside would see the words disagree or lose a count.
TEST(SpinLockConcurrency, MutualExclusionWithEnterAndTryEnter)
{
    const int threads = stress_threads();
    const long per_thread = scaled(50000);
    ZOR_Int32 lock = 0;
    struct {
        long a = 0, b = 0, c = 0;
        long passes = 0;
    } guarded;
    std::atomic<long> torn{0};
    run_together(threads, [&](int t) {
        for (long i = 0; i < per_thread; ++i) {
            if (t % 2 == 0 || i % 3 == 0) {
                ZOR_EnterSpinLock(&lock);
            } else {
                while (!ZOR_TryEnterSpinLock(&lock))
                    std::this_thread::yield();
            }
            if (guarded.a != guarded.b || guarded.b != guarded.c)
                torn.fetch_add(1, std::memory_order_relaxed);
            const long next = guarded.a + 1;
            guarded.a = next;
            guarded.b = next;
            guarded.c = next;
            ++guarded.passes;
            ZOR_LeaveSpinLock(&lock);
            zor_test::step();
        }
    });
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(guarded.passes, threads * per_thread);
    EXPECT_EQ(guarded.a, threads * per_thread);
    EXPECT_EQ(peek(lock), 0);
}

TEST(SpinLockConcurrency, ExactlyOneWinnerAmongRacingTryEnters)
{
    const int threads = stress_threads();
    const long rounds = scaled(5000);
    // A free lock of its own for each round, so that one pass of the barrier
    // lines the threads up for the next: on a loaded machine each pass costs
    // a time slice of another program.
    std::vector<ZOR_Int32> locks(static_cast<std::size_t>(rounds), 0);
    std::vector<std::atomic<int>> winners(static_cast<std::size_t>(rounds));
    std::vector<std::atomic<int>> held(static_cast<std::size_t>(rounds));
    zor_test::SpinBarrier barrier(threads);
    run_together(threads, [&](int) {
        long generation = 0;
        std::size_t won = locks.size();
        // Once every thread has tried the round that this one won, its word
        // must still read held; leaving it then keeps the locks that a
        // thread holds few (ThreadSanitizer tracks at most 64).
        auto settle = [&] {
            if (won == locks.size())
                return;
            held[won].fetch_add(peek(locks[won]) == 1, std::memory_order_relaxed);
            ZOR_LeaveSpinLock(&locks[won]);
            won = locks.size();
        };
        for (std::size_t r = 0; r < locks.size(); ++r) {
            barrier.wait(generation);
            settle();
            if (ZOR_TryEnterSpinLock(&locks[r])) {
                winners[r].fetch_add(1, std::memory_order_relaxed);
                won = r;
            }
        }
        barrier.wait(generation);
        settle();
    });
    long bad_rounds = 0;
    for (std::size_t r = 0; r < locks.size(); ++r)
        bad_rounds += winners[r].load() != 1 || held[r].load() != 1;
    EXPECT_EQ(bad_rounds, 0);
}

// With several threads blocked in enter, each leave lets exactly one in. The
// winners keep the lock, so the count of those inside only grows by a leave.
TEST(SpinLockConcurrency, EachLeaveAdmitsOneWaiter)
{
    zor_test::Watchdog watchdog("the waiters entering, one a leave");
    const int waiters = 3;
    ZOR_Int32 lock = 1;
    std::atomic<int> inside{0};
    std::vector<std::thread> pool;
    for (int i = 0; i < waiters; ++i)
        pool.emplace_back([&] {
            ZOR_EnterSpinLock(&lock);
            inside.fetch_add(1);
        });
    const long before = yields_anywhere.load();
    ASSERT_TRUE(eventually([&] { return yields_anywhere.load() > before + 3 * waiters; }));
    EXPECT_EQ(inside.load(), 0);
    for (int admitted = 1; admitted <= waiters; ++admitted) {
        ZOR_LeaveSpinLock(&lock); // the lock knows no owner: any thread may free it
        ASSERT_TRUE(eventually([&] { return inside.load() >= admitted; }));
        std::this_thread::sleep_for(50ms); // room for a second one to get in wrongly
        EXPECT_EQ(inside.load(), admitted);
    }
    for (auto& t : pool)
        t.join();
    EXPECT_EQ(peek(lock), 1);
}

// A waiter swaps 1 in once, then only reads: a held word given another
// non-zero value keeps it for as long as the waiter waits.
TEST(SpinLockConcurrency, WaitersOnlyReadAHeldLock)
{
    zor_test::Watchdog watchdog("a waiter entering once the word is 0");
    ZOR_Int32 lock = 5;
    std::atomic<bool> entered{false};
    std::thread waiter([&] {
        ZOR_EnterSpinLock(&lock);
        entered = true;
    });
    ASSERT_TRUE(eventually([&] { return peek(lock) == 1; })) << "the first swap leaves 1";
    poke(lock, 7);
    long before = yields_anywhere.load();
    ASSERT_TRUE(eventually([&] { return yields_anywhere.load() > before + 20; }));
    EXPECT_EQ(peek(lock), 7) << "a waiter wrote the held word";
    EXPECT_FALSE(entered.load());
    poke(lock, 0);
    waiter.join();
    EXPECT_TRUE(entered.load());
    EXPECT_EQ(peek(lock), 1);
}

} // namespace
