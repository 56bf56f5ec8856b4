// SPDX-License-Identifier: MIT
// Shared harness for the concurrent tests: thread counts, iteration counts
// scaled for slow runs, a start that releases all threads at once, and a
// watchdog that fails a test at once when it stops making progress.
#ifndef ZOR_TEST_STRESS_H
#define ZOR_TEST_STRESS_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace zor_test {

// Emulation and sanitizers make contended atomics many times slower; the
// build divides the native iteration counts by this.
#ifndef ZOR_TEST_SLOWDOWN
#define ZOR_TEST_SLOWDOWN 1
#endif

constexpr long scaled(long native_iterations)
{
    return std::max(1L, native_iterations / ZOR_TEST_SLOWDOWN);
}

// More threads than cores is the point on a small machine: preemption in the
// middle of a sequence is one of the interleavings under test.
inline int stress_threads()
{
    return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 4u, 8u));
}

// A test that makes no progress for this long has hung: a lock that never
// frees, or a waiter that never returns. The harness then stops the test
// program, saying what it waited for, instead of waiting for ctest's limit.
constexpr auto no_progress_limit = std::chrono::seconds(15);

[[noreturn]] inline void hung(const char* what, long done, long total,
                              std::chrono::seconds limit = no_progress_limit)
{
    std::fprintf(stderr, "watchdog: no progress for %lld s: %s (%ld of %ld done)\n",
                 static_cast<long long>(limit.count()), what, done, total);
    std::fflush(stderr);
    std::_Exit(3);
}

// Stops the test program, saying what it waited for, unless destroyed
// within the limit: for a test that waits for one event, in this thread or
// another, which a broken lock never brings. A test that waits a set time
// on purpose adds that time to the limit.
class Watchdog {
public:
    explicit Watchdog(const char* what, std::chrono::seconds limit = no_progress_limit)
        : thread_([this, what, limit] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!done_cv_.wait_for(lock, limit, [this] { return done_; }))
                  hung(what, 0, 1, limit);
          })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_one();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread thread_;
};

// Progress: a thread finishing its part, or a barrier letting its threads on.
// On a page of its own: in a 32-bit SPARC program the writable PLT shares a
// page with the start of the data, and under qemu-user each store to that
// page throws the translated code away, slowing a test a hundredfold.
alignas(8192) inline std::atomic<long> progress{0};

// The steps of one thread of run_together, on a line of its own: a part
// that a slow or loaded machine takes long over still shows progress at
// each step, and only its owner writes it, so counting adds no contention.
struct alignas(64) Steps {
    std::atomic<long> done{0};
};
inline thread_local Steps* my_steps = nullptr;

// One step of the calling thread's part of run_together (an iteration of
// its loop): the progress that the watchdog waits for.
inline void step()
{
    if (my_steps != nullptr)
        my_steps->done.store(my_steps->done.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// Runs body(index) on `threads` threads, all released together once every
// one of them is running, and joins them. A body that loops calls step()
// in each pass.
template <class Body> void run_together(int threads, Body body)
{
    std::atomic<int> ready{0}, finished{0};
    std::vector<Steps> steps(static_cast<std::size_t>(threads));
    std::vector<std::thread> pool;
    for (int index = 0; index < threads; ++index)
        pool.emplace_back([&, index] {
            my_steps = &steps[static_cast<std::size_t>(index)];
            ready.fetch_add(1);
            while (ready.load() < threads)
                std::this_thread::yield();
            body(index);
            finished.fetch_add(1);
            progress.fetch_add(1);
        });
    const auto all_progress = [&] {
        long sum = progress.load();
        for (const auto& s : steps)
            sum += s.done.load(std::memory_order_relaxed);
        return sum;
    };
    long seen = all_progress();
    auto last = std::chrono::steady_clock::now();
    while (finished.load() < threads) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const long now = all_progress();
        if (now != seen) {
            seen = now;
            last = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - last > no_progress_limit) {
            hung("threads still running their part of the test", finished.load(), threads);
        }
    }
    for (auto& thread : pool)
        thread.join();
}

// Holds each of `parties` threads until all have arrived. Each thread
// counts its own passes in `generation`. It spins, yielding now and then in
// case the threads outnumber the cores. A caller whose passes come every
// few microseconds may give it a shorter limit than a whole test's.
class SpinBarrier {
public:
    explicit SpinBarrier(int parties, std::chrono::seconds limit = no_progress_limit)
        : parties_(parties), limit_(limit)
    {
    }

    void wait(long& generation)
    {
        const long target = parties_ * ++generation;
        // The last to arrive counts the pass, once.
        if (arrivals_.fetch_add(1, std::memory_order_acq_rel) == target - 1)
            progress.fetch_add(1, std::memory_order_relaxed);
        const auto start = std::chrono::steady_clock::now();
        for (unsigned long long spins = 1; arrivals_.load(std::memory_order_acquire) < target; ++spins)
            if (spins % 1024 == 0) {
                std::this_thread::yield();
                if (spins % (1024 * 64) == 0 && std::chrono::steady_clock::now() - start > limit_)
                    hung("a thread waiting at the barrier for the others",
                         arrivals_.load() - parties_ * (generation - 1), parties_, limit_);
            }
    }

private:
    const long parties_;
    const std::chrono::seconds limit_;
    alignas(64) std::atomic<long> arrivals_{0};
};

// Reads a word the way another thread sees it, without the library.
inline std::int32_t peek(std::int32_t& word)
{
    return std::atomic_ref<std::int32_t>(word).load();
}

inline void poke(std::int32_t& word, std::int32_t value)
{
    std::atomic_ref<std::int32_t>(word).store(value);
}

} // namespace zor_test

#endif
