// Shared harness for the concurrent tests: thread counts, iteration counts
// scaled for slow runs, and a start that releases all threads at once.
#ifndef ZOR_TEST_STRESS_H
#define ZOR_TEST_STRESS_H

#include <algorithm>
#include <atomic>
#include <cstdint>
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

// Runs body(index) on `threads` threads, all released together once every
// one of them is running, and joins them.
template <class Body> void run_together(int threads, Body body)
{
    std::atomic<int> ready{0};
    std::vector<std::thread> pool;
    for (int index = 0; index < threads; ++index)
        pool.emplace_back([&, index] {
            ready.fetch_add(1);
            while (ready.load() < threads)
                std::this_thread::yield();
            body(index);
        });
    for (auto& thread : pool)
        thread.join();
}

// Holds each of `parties` threads until all have arrived. Each thread
// counts its own passes in `generation`. It spins, yielding now and then in
// case the threads outnumber the cores.
class SpinBarrier {
public:
    explicit SpinBarrier(int parties) : parties_(parties) {}

    void wait(long& generation)
    {
        const long target = parties_ * ++generation;
        arrivals_.fetch_add(1, std::memory_order_acq_rel);
        for (int spins = 0; arrivals_.load(std::memory_order_acquire) < target; ++spins)
            if (spins % 1024 == 1023)
                std::this_thread::yield();
    }

private:
    const long parties_;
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
