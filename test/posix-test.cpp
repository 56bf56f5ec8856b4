// SPDX-License-Identifier: MIT
// The functions beyond one process's threads: words in memory that forked
// processes share, what a child inherits, a signal handler that tries a lock
// that the code it interrupted holds, and cancellation. Run in every build,
// the checked one included.
#include <zor-psr.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "stress.h"

namespace {

using namespace std::chrono_literals;
using zor_test::peek;
using zor_test::scaled;

// Anonymous shared memory, inherited by every child forked after it.
template <class T> T* shared_page()
{
    void* page = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(page, MAP_FAILED);
    return new (page) T{};
}

template <class T> void release_page(T* page)
{
    munmap(page, sizeof(T));
}

// Forks a child that runs body and exits with its result.
template <class Body> pid_t fork_child(Body body)
{
    const pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    return pid;
}

// Waits for the children for as long as `progress` keeps changing, at most
// no_progress_limit at a time; kills them and fails if it stops. Returns
// whether every child exited with 0.
template <class Progress> bool wait_children(std::vector<pid_t> children, Progress progress)
{
    bool all_zero = true;
    auto seen = progress();
    auto last = std::chrono::steady_clock::now();
    while (!children.empty()) {
        for (auto it = children.begin(); it != children.end();) {
            int status = 0;
            if (waitpid(*it, &status, WNOHANG) == *it) {
                if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                    ADD_FAILURE() << "child " << *it << (WIFSIGNALED(status) ? " killed by signal " : " exited with ")
                                  << (WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
                    all_zero = false;
                }
                it = children.erase(it);
            } else {
                ++it;
            }
        }
        const auto now = progress();
        if (now != seen) {
            seen = now;
            last = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - last > zor_test::no_progress_limit) {
            for (pid_t child : children) {
                kill(child, SIGKILL);
                waitpid(child, nullptr, 0);
            }
            ADD_FAILURE() << children.size() << " child(ren) made no progress for "
                          << zor_test::no_progress_limit.count() << " s";
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return all_zero;
}

// Processes on one shared page: counters that lose no update, and a plain
// record that only the lock keeps whole.
TEST(ProcessShared, CountersAndLockAcrossForkedProcesses)
{
    struct Page {
        ZOR_Int32 counter, added, lock;
        long a, b, passes, torn;
    };
    Page* page = shared_page<Page>();
    const int processes = 4;
    const long per_process = scaled(200000);
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p)
        children.push_back(fork_child([&] {
            for (long i = 0; i < per_process; ++i) {
                ZOR_AtomicIncrement(&page->counter);
                ZOR_AtomicExchangeAdd(&page->added, 3);
                ZOR_EnterSpinLock(&page->lock);
                if (page->a != page->b)
                    ++page->torn;
                ++page->a;
                ++page->passes;
                page->b = page->a;
                ZOR_LeaveSpinLock(&page->lock);
            }
            return 0;
        }));
    EXPECT_TRUE(wait_children(children, [&] { return peek(page->counter); }));
    EXPECT_EQ(peek(page->counter), processes * per_process);
    EXPECT_EQ(peek(page->added), 3 * processes * per_process);
    EXPECT_EQ(page->passes, processes * per_process);
    EXPECT_EQ(page->torn, 0);
    EXPECT_EQ(peek(page->lock), 0);
    release_page(page);
}

// A child forked while its parent holds a shared lock waits for the parent
// like any other waiter: neither the child's copy of the parent's thread nor
// any record of it holds the lock.
TEST(Fork, ChildWaitsForItsParentsSharedLock)
{
    struct Page {
        ZOR_Int32 lock, tried, entered;
    };
    Page* page = shared_page<Page>();
    ZOR_EnterSpinLock(&page->lock);
    const pid_t child = fork_child([&] {
        ZOR_AtomicExchange(&page->tried, ZOR_TryEnterSpinLock(&page->lock) ? 2 : 1);
        ZOR_EnterSpinLock(&page->lock);
        ZOR_AtomicExchange(&page->entered, 1);
        ZOR_LeaveSpinLock(&page->lock);
        return 0;
    });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (peek(page->tried) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms); // room for the child to get in wrongly
    EXPECT_EQ(peek(page->tried), 1) << "the child's try-enter must fail on its parent's lock";
    EXPECT_EQ(peek(page->entered), 0);
    ZOR_LeaveSpinLock(&page->lock);
    EXPECT_TRUE(wait_children({child}, [&] { return peek(page->entered); }));
    EXPECT_EQ(peek(page->entered), 1);
    EXPECT_EQ(peek(page->lock), 0);
    release_page(page);
}

// A lock in memory that is not shared is copied with the rest: the child's
// copy is held as the parent's was, and the child may leave it, which frees
// its copy alone.
TEST(Fork, ChildHoldsAndLeavesItsCopyOfAPrivateLock)
{
    ZOR_Int32 lock = 0;
    ZOR_EnterSpinLock(&lock);
    const pid_t child = fork_child([&] {
        if (ZOR_TryEnterSpinLock(&lock))
            return 1;
        ZOR_LeaveSpinLock(&lock);
        return peek(lock) == 0 ? 0 : 2;
    });
    EXPECT_TRUE(wait_children({child}, [] { return 0; }));
    EXPECT_EQ(peek(lock), 1);
    ZOR_LeaveSpinLock(&lock);
}

// A handler that interrupts the holder of a lock and tries it gets 0, and
// its own balanced use of another lock leaves the holder's state as it was.
ZOR_Int32 held_by_interrupted, handler_lock;
volatile sig_atomic_t handler_result = -1;

void try_in_handler(int)
{
    handler_result = ZOR_TryEnterSpinLock(&held_by_interrupted);
    ZOR_EnterSpinLock(&handler_lock);
    ZOR_LeaveSpinLock(&handler_lock);
}

TEST(Signals, HandlerTryEnterOfTheInterruptedHoldersLockReturnsZero)
{
    struct sigaction action = {}, previous = {};
    action.sa_handler = try_in_handler;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    ZOR_EnterSpinLock(&held_by_interrupted);
    raise(SIGUSR1);
    EXPECT_EQ(handler_result, 0);
    EXPECT_EQ(peek(held_by_interrupted), 1);
    EXPECT_EQ(peek(handler_lock), 0);
    ZOR_LeaveSpinLock(&held_by_interrupted);
    EXPECT_EQ(peek(held_by_interrupted), 0);
    sigaction(SIGUSR1, &previous, nullptr);
}

// Enter is no cancellation point: a cancelled waiter keeps waiting, enters,
// and is cancelled only at the next cancellation point, inside its critical
// section, which it never leaves.
struct Cancellable {
    ZOR_Int32 lock = 0;
    ZOR_Int32 entered = 0;
};

void* enter_then_test_cancel(void* arg)
{
    auto* c = static_cast<Cancellable*>(arg);
    ZOR_EnterSpinLock(&c->lock);
    ZOR_AtomicExchange(&c->entered, 1);
    pthread_testcancel();
    ZOR_LeaveSpinLock(&c->lock);
    return nullptr;
}

TEST(Cancellation, EnterIsNoCancellationPointAndACancelledHolderLeavesTheWordHeld)
{
    Cancellable c;
    ZOR_EnterSpinLock(&c.lock);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, enter_then_test_cancel, &c), 0);
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(pthread_cancel(thread), 0);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(peek(c.entered), 0);
    ZOR_LeaveSpinLock(&c.lock);
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += zor_test::no_progress_limit.count();
    void* result = nullptr;
    if (pthread_timedjoin_np(thread, &result, &deadline) != 0) {
        zor_test::hung("a cancelled waiter that the leave should have let in", 0, 1);
    }
    EXPECT_EQ(result, PTHREAD_CANCELED);
    EXPECT_EQ(peek(c.entered), 1) << "cancelled while it waited: enter acted as a cancellation point";
    EXPECT_EQ(peek(c.lock), 1);
}

} // namespace
