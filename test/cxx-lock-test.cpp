// SPDX-License-Identifier: MIT
// The C++ lock types: the standard's Lockable requirements, and the
// standard guards and zor::guard from several threads.
#include <zor-psr.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <thread>
#include <type_traits>

#include "stress.h"

namespace {

// A lock takes the size and alignment of one ZOR_Int32. Copying and moving are barred because a
// second object would have a word of its own, and holding one would not exclude holders of the
// other.
static_assert(sizeof(zor::spin_lock) == sizeof(ZOR_Int32));
static_assert(alignof(zor::spin_lock) == alignof(ZOR_Int32));
static_assert(std::is_standard_layout_v<zor::spin_lock>);
static_assert(!std::is_copy_constructible_v<zor::spin_lock> && !std::is_copy_assignable_v<zor::spin_lock>);
static_assert(!std::is_move_constructible_v<zor::spin_lock> && !std::is_move_assignable_v<zor::spin_lock>);
static_assert(std::is_nothrow_default_constructible_v<zor::spin_lock>);

// Lockable: lock(), unlock() and a try_lock() whose result converts to bool.
template <class L>
constexpr bool lockable = std::is_same_v<decltype(std::declval<L&>().lock()), void> &&
                          std::is_same_v<decltype(std::declval<L&>().unlock()), void> &&
                          std::is_same_v<decltype(std::declval<L&>().try_lock()), bool>;
// The check is stricter than the standard's wording: try_lock() has to return exactly bool, not
// just something that converts to it.
static_assert(lockable<zor::spin_lock> && lockable<zor::spin_lock_ref>);

// Constant-initialised locks, free before any constructor runs.
constinit zor::spin_lock static_lock;
ZOR_Int32 static_word;
// Binding the reference needs only the address of static_word, which is a constant. The word
// itself is zeroed at static initialisation, so this lock starts free too.
constinit zor::spin_lock_ref static_ref(static_word);

// Plain longs, equal whenever no body is running. A body that finds them different has overlapped
// another one or missed its writes.
struct Record {
    long a = 0, b = 0;
};

// with_guard must hold the lock for the whole of body and call body once per pass, or the final
// total is off.
template <class Lock, class Guarded> void run_guarded(Lock& lock, Guarded with_guard)
{
    Record record;
    const int threads = zor_test::stress_threads();
    const long passes = zor_test::scaled(20000);
    zor_test::run_together(threads, [&](int) {
        for (long i = 0; i < passes; ++i) {
            with_guard(lock, [&] {
                EXPECT_EQ(record.a, record.b);
                ++record.a;
                ++record.b;
            });
            zor_test::step();
        }
    });
    // Catches lost updates: if two threads both read 7 and both write 8, two passes count as one
    // and the sum falls short.
    EXPECT_EQ(record.a, threads * passes);
}

TEST(CxxLock, GuardsExcludeEachOther)
{
    zor::spin_lock lock;
    run_guarded(lock, [](auto& l, auto body) { std::lock_guard guard(l); body(); });
    run_guarded(lock, [](auto& l, auto body) { std::unique_lock guard(l); body(); });
    run_guarded(lock, [](auto& l, auto body) { std::scoped_lock guard(l); body(); });
    run_guarded(lock, [](auto& l, auto body) { zor::guard hold(l); body(); });
    run_guarded(static_lock, [](auto& l, auto body) {
        // The first try may fail, so the loop repeats it until the guard owns the lock. Ownership
        // is tested first because unique_lock::try_lock() throws when it already owns.
        std::unique_lock guard(l, std::try_to_lock);
        while (!guard.owns_lock())
            guard.try_lock();
        body();
    });
}

TEST(CxxLock, RefWorksOnTheCallersWord)
{
    ZOR_Int32 word = 0;
    zor::spin_lock_ref lock(word);
    run_guarded(lock, [](auto& l, auto body) { std::lock_guard guard(l); body(); });
    run_guarded(lock, [](auto& l, auto body) { zor::guard hold(l); body(); });
    run_guarded(static_ref, [](auto& l, auto body) { zor::guard hold(l); body(); });
    {
        zor::guard hold(lock);
        EXPECT_EQ(word, 1);
        // Joined inside the block, so the lock is still held here during the other thread's try.
        std::thread([&] {
            std::unique_lock other(lock, std::try_to_lock);
            EXPECT_FALSE(other.owns_lock());
        }).join();
    }
    EXPECT_EQ(word, 0);
}

TEST(CxxLock, ScopedLockTakesTwoWithoutDeadlock)
{
    zor::spin_lock first, second;
    long both = 0;
    zor_test::run_together(2, [&](int index) {
        for (long i = 0; i < zor_test::scaled(5000); ++i) {
            // Opposite orders: std::scoped_lock must avoid the deadlock.
            if (index == 0) {
                // With two locks, scoped_lock backs off when a try_lock() fails, instead of
                // holding one while blocking on the other.
                std::scoped_lock guard(first, second);
                ++both;
            } else {
                std::scoped_lock guard(second, first);
                ++both;
            }
            zor_test::step();
        }
    });
    EXPECT_EQ(both, 2 * zor_test::scaled(5000));
}

} // namespace
