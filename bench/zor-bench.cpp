// Cost of each function against what a user would write instead: the same
// operation inline with std::atomic_ref (the limit a call can approach),
// POSIX spin locks and std::mutex. Uncontended, then contended.
#include <zor-psr.h>

#include <benchmark/benchmark.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using ref = std::atomic_ref<std::int32_t>;

// --- The inline equivalents: the same algorithms and ordering, no call. ---

inline std::int32_t inline_add_and_fetch(std::int32_t& w, std::int32_t step)
{
    std::int32_t expected = ref(w).load(std::memory_order_relaxed);
    while (!ref(w).compare_exchange_strong(expected, expected + step, std::memory_order_seq_cst))
        ;
    return expected + step;
}

inline std::int32_t inline_exchange_add(std::int32_t& w, std::int32_t addend)
{
    std::atomic_thread_fence(std::memory_order_release);
    std::int32_t expected;
    do
        expected = ref(w).load(std::memory_order_relaxed);
    while (!ref(w).compare_exchange_strong(expected, expected + addend, std::memory_order_seq_cst));
    std::atomic_thread_fence(std::memory_order_release);
    return expected;
}

inline std::int32_t inline_cmp_exchange(std::int32_t& w, std::int32_t comparand, std::int32_t value)
{
    std::atomic_thread_fence(std::memory_order_release);
    ref(w).compare_exchange_strong(comparand, value, std::memory_order_seq_cst);
    return comparand;
}

inline void inline_enter(std::int32_t& w)
{
    while (ref(w).exchange(1, std::memory_order_seq_cst) != 0)
        while (ref(w).load(std::memory_order_relaxed) != 0)
            sched_yield();
}

inline bool inline_try_enter(std::int32_t& w)
{
    return ref(w).exchange(1, std::memory_order_seq_cst) == 0;
}

inline void inline_leave(std::int32_t& w)
{
    std::atomic_thread_fence(std::memory_order_release);
    ref(w).store(0, std::memory_order_relaxed);
}

// --- Uncontended: one thread, one call per iteration. ---

alignas(64) std::int32_t word = 0;

template <class Op> void uncontended(benchmark::State& state, Op op)
{
    word = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(op());
    benchmark::ClobberMemory();
}

void register_uncontended()
{
    auto add = [](const std::string& name, auto op) {
        benchmark::RegisterBenchmark(("uncontended/" + name).c_str(),
                                     [op](benchmark::State& s) { uncontended(s, op); });
    };
    add("increment/zor", [] { return ZOR_AtomicIncrement(&word); });
    add("increment/inline", [] { return inline_add_and_fetch(word, 1); });
    add("decrement/zor", [] { return ZOR_AtomicDecrement(&word); });
    add("decrement/inline", [] { return inline_add_and_fetch(word, -1); });
    add("exchange/zor", [] { return ZOR_AtomicExchange(&word, 3); });
    add("exchange/inline", [] { return ref(word).exchange(3, std::memory_order_seq_cst); });
    add("exchange_add/zor", [] { return ZOR_AtomicExchangeAdd(&word, 3); });
    add("exchange_add/inline", [] { return inline_exchange_add(word, 3); });
    add("cmp_exchange/zor", [] { return ZOR_AtomicCmpExchange(&word, 0, 0); });
    add("cmp_exchange/inline", [] { return inline_cmp_exchange(word, 0, 0); });
    // Try-enter alone fails on a held lock; leave alone frees a free one.
    add("try_enter_held/zor", [] { word = 1; return ZOR_TryEnterSpinLock(&word); });
    add("try_enter_held/inline", [] { word = 1; return static_cast<int>(inline_try_enter(word)); });
    add("leave/zor", [] { ZOR_LeaveSpinLock(&word); return 0; });
    add("leave/inline", [] { inline_leave(word); return 0; });

    static pthread_spinlock_t spin;
    pthread_spin_init(&spin, PTHREAD_PROCESS_PRIVATE);
    static std::mutex mutex;
    add("enter_leave/zor", [] { ZOR_EnterSpinLock(&word); ZOR_LeaveSpinLock(&word); return 0; });
    add("enter_leave/inline", [] { inline_enter(word); inline_leave(word); return 0; });
    add("enter_leave/pthread_spin", [] { pthread_spin_lock(&spin); return pthread_spin_unlock(&spin); });
    add("enter_leave/std_mutex", [] { mutex.lock(); mutex.unlock(); return 0; });
    add("try_enter_leave/zor", [] { int got = ZOR_TryEnterSpinLock(&word); ZOR_LeaveSpinLock(&word); return got; });
    add("try_enter_leave/pthread_spin", [] { int r = pthread_spin_trylock(&spin); pthread_spin_unlock(&spin); return r; });
    add("try_enter_leave/std_mutex", [] { bool got = mutex.try_lock(); mutex.unlock(); return static_cast<int>(got); });
}

// --- Contended: every thread hammers one word or one lock. ---

alignas(64) std::int32_t shared_word = 0;

struct Guarded {
    alignas(64) std::int32_t lock = 0;
    pthread_spinlock_t spin;
    std::mutex mutex;
    alignas(64) long a = 0, b = 0, c = 0, d = 0;
};
Guarded guarded;

// A critical section of a few plain writes.
inline void critical_section(long i)
{
    guarded.a = i;
    guarded.b = i + 1;
    guarded.c = i + 2;
    guarded.d = i + 3;
    benchmark::ClobberMemory();
}

struct ZorLock {
    static void lock() { ZOR_EnterSpinLock(&guarded.lock); }
    static void unlock() { ZOR_LeaveSpinLock(&guarded.lock); }
};
struct PthreadSpin {
    static void lock() { pthread_spin_lock(&guarded.spin); }
    static void unlock() { pthread_spin_unlock(&guarded.spin); }
};
struct StdMutex {
    static void lock() { guarded.mutex.lock(); }
    static void unlock() { guarded.mutex.unlock(); }
};

template <class Op> void contended_counter(benchmark::State& state, Op op)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(op());
    state.SetItemsProcessed(state.iterations());
}

template <class Lock> void contended_lock(benchmark::State& state)
{
    long i = 0;
    for (auto _ : state) {
        Lock::lock();
        critical_section(++i);
        Lock::unlock();
    }
    state.SetItemsProcessed(state.iterations());
}

// Every thread takes the lock as often as it can for a fixed time; the
// lowest and highest shares of the acquisitions, against a fair share of 1.
template <class Lock> void fairness(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    std::vector<long> counts(threads);
    for (auto _ : state) {
        std::fill(counts.begin(), counts.end(), 0);
        std::atomic<bool> stop{false};
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                long n = 0;
                while (!stop.load(std::memory_order_relaxed)) {
                    Lock::lock();
                    critical_section(n);
                    Lock::unlock();
                    ++n;
                }
                counts[t] = n;
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop = true;
        for (auto& p : pool)
            p.join();
    }
    long total = 0;
    for (long c : counts)
        total += c;
    const double fair = static_cast<double>(total) / threads;
    state.counters["min_share"] = *std::min_element(counts.begin(), counts.end()) / fair;
    state.counters["max_share"] = *std::max_element(counts.begin(), counts.end()) / fair;
}

void register_contended()
{
    pthread_spin_init(&guarded.spin, PTHREAD_PROCESS_PRIVATE);
    const int cpus = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<int> counts{1, 2, cpus, 2 * cpus};
    counts.erase(std::unique(counts.begin(), counts.end()), counts.end());

    auto counter = [&](const std::string& name, auto op) {
        auto* b = benchmark::RegisterBenchmark(("counter/" + name).c_str(),
                                               [op](benchmark::State& s) { contended_counter(s, op); });
        for (int n : counts)
            b->Threads(n);
        b->UseRealTime();
    };
    counter("zor_increment", [] { return ZOR_AtomicIncrement(&shared_word); });
    counter("inline_cas_loop", [] { return inline_add_and_fetch(shared_word, 1); });
    counter("fetch_add", [] { return ref(shared_word).fetch_add(1, std::memory_order_seq_cst) + 1; });

    auto lock = [&](const std::string& name, auto fn) {
        auto* b = benchmark::RegisterBenchmark(("lock/" + name).c_str(), fn);
        for (int n : counts)
            b->Threads(n);
        b->UseRealTime();
    };
    lock("zor", contended_lock<ZorLock>);
    lock("pthread_spin", contended_lock<PthreadSpin>);
    lock("std_mutex", contended_lock<StdMutex>);

    auto fair = [&](const std::string& name, auto fn) {
        auto* b = benchmark::RegisterBenchmark(("fairness/" + name).c_str(), fn);
        for (int n : counts)
            if (n > 1)
                b->Arg(n);
        b->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
    };
    fair("zor", fairness<ZorLock>);
    fair("pthread_spin", fairness<PthreadSpin>);
    fair("std_mutex", fairness<StdMutex>);
}

} // namespace

int main(int argc, char** argv)
{
    register_uncontended();
    register_contended();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
