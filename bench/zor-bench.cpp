// SPDX-License-Identifier: MIT
// Cost of each function against what a user would write instead: the same
// operation inline with std::atomic_ref (the limit a call can approach),
// POSIX spin locks and std::mutex. Uncontended, then contended.
#include <zor-psr.h>

#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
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

// --- Where each thread runs. ---

// The CPUs that this process may run on (under taskset or in a container,
// fewer than the machine has), read once before any thread is pinned.
const std::vector<int>& allowed_cpus()
{
    static const std::vector<int> cpus = [] {
        std::vector<int> found;
        cpu_set_t set;
        if (sched_getaffinity(0, sizeof set, &set) == 0)
            for (int c = 0; c < CPU_SETSIZE; ++c)
                if (CPU_ISSET(c, &set))
                    found.push_back(c);
        return found;
    }();
    return cpus;
}

int usable_cpus()
{
    const auto n = static_cast<int>(allowed_cpus().size());
    return n > 0 ? n : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// Binds the calling thread to one CPU of the process's set, round-robin by
// the thread's index, so that twice as many threads as CPUs put two on
// each; the thread's own set comes back at the end of the scope, since
// Google Benchmark's main thread runs the benchmarks that follow.
class Pin {
public:
    explicit Pin(int index)
    {
        const auto& cpus = allowed_cpus();
        if (cpus.empty() || pthread_getaffinity_np(pthread_self(), sizeof saved_, &saved_) != 0)
            return;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpus[static_cast<std::size_t>(index) % cpus.size()], &one);
        pinned_ = pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
    }
    ~Pin()
    {
        if (pinned_)
            pthread_setaffinity_np(pthread_self(), sizeof saved_, &saved_);
    }
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;

private:
    cpu_set_t saved_;
    bool pinned_ = false;
};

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
    Pin pin(state.thread_index());
    for (auto _ : state)
        benchmark::DoNotOptimize(op());
    state.SetItemsProcessed(state.iterations());
}

// Unpinned, the scheduler places the threads, which it does differently
// from run to run; one row of it stays to show the difference.
template <class Lock, bool pinned = true> void contended_lock(benchmark::State& state)
{
    std::optional<Pin> pin;
    if (pinned)
        pin.emplace(state.thread_index());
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
                Pin pin(t);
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

// --- Wait time per acquisition, hand-over and the cache-line floor. ---

// The clock for timing one acquisition: the time-stamp counter on x86-64
// (a few nanoseconds a read), steady_clock elsewhere. Calibrated against
// steady_clock once.
inline std::uint64_t ticks()
{
#if defined(__x86_64__)
    return __builtin_ia32_rdtsc();
#else
    return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}

double nanoseconds_per_tick()
{
    static const double value = [] {
        const auto t0 = std::chrono::steady_clock::now();
        const std::uint64_t c0 = ticks();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::uint64_t c1 = ticks();
        const auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
        return ns / static_cast<double>(c1 - c0);
    }();
    return value;
}

// Logarithmic buckets, four to each power of two of nanoseconds: fixed
// storage, so that the timed loop allocates nothing.
struct Histogram {
    static constexpr int buckets = 4 * 40;
    std::uint64_t count[buckets] = {};
    std::uint64_t total = 0;
    double max_ns = 0;

    static int bucket(double ns)
    {
        if (ns < 1)
            return 0;
        return std::min(buckets - 1, static_cast<int>(4 * std::log2(ns)) + 1);
    }
    static double upper_bound(int b) { return b == 0 ? 1 : std::exp2(b / 4.0); }

    void add(double ns)
    {
        ++count[bucket(ns)];
        ++total;
        max_ns = std::max(max_ns, ns);
    }
    void merge(const Histogram& other)
    {
        for (int b = 0; b < buckets; ++b)
            count[b] += other.count[b];
        total += other.total;
        max_ns = std::max(max_ns, other.max_ns);
    }
    // The bucket bound at or below which a share q of the samples lies.
    double percentile(double q) const
    {
        const double wanted = q * static_cast<double>(total);
        std::uint64_t seen = 0;
        for (int b = 0; b < buckets; ++b) {
            seen += count[b];
            if (static_cast<double>(seen) >= wanted)
                return std::min(upper_bound(b), max_ns);
        }
        return max_ns;
    }
    double share_above(double ns) const
    {
        std::uint64_t above = 0;
        for (int b = bucket(ns) + 1; b < buckets; ++b)
            above += count[b];
        return total ? static_cast<double>(above) / static_cast<double>(total) : 0;
    }
};

// What one timed acquisition costs when it does not wait: the 99th
// percentile of single-threaded acquisitions, clock reads included. An
// acquisition above it has waited.
template <class Lock> double uncontended_bound()
{
    Histogram h;
    const double scale = nanoseconds_per_tick();
    for (int i = 0; i < 200000; ++i) {
        const std::uint64_t t0 = ticks();
        Lock::lock();
        const std::uint64_t t1 = ticks();
        Lock::unlock();
        h.add(static_cast<double>(t1 - t0) * scale);
    }
    return h.percentile(0.99);
}

// Every thread takes the lock as often as it can for a fixed time, timing
// each call to lock from its start until it returns.
template <class Lock> void wait_time(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    const double scale = nanoseconds_per_tick();
    const double bound = uncontended_bound<Lock>();
    std::vector<Histogram> per_thread(threads);
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                Pin pin(t);
                Histogram& h = per_thread[t];
                long n = 0;
                while (!stop.load(std::memory_order_relaxed)) {
                    const std::uint64_t t0 = ticks();
                    Lock::lock();
                    const std::uint64_t t1 = ticks();
                    critical_section(++n);
                    Lock::unlock();
                    h.add(static_cast<double>(t1 - t0) * scale);
                }
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop = true;
        for (auto& p : pool)
            p.join();
    }
    Histogram all;
    for (const auto& h : per_thread)
        all.merge(h);
    state.counters["p50_ns"] = all.percentile(0.50);
    state.counters["p99_ns"] = all.percentile(0.99);
    state.counters["p999_ns"] = all.percentile(0.999);
    state.counters["max_ns"] = all.max_ns;
    state.counters["waited_share"] = all.share_above(bound);
    state.counters["acquisitions"] = static_cast<double>(all.total);
}

// Two threads pass the lock back and forth in strict turns: each takes the
// lock, and if the turn flag beside it says so, hands the turn over. With
// `busy`, every other CPU runs a spinning thread meanwhile.
template <class Lock> void hand_over(benchmark::State& state)
{
    const bool busy = state.range(0) != 0;
    const long turns = 20000;
    double total_seconds = 0;
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::vector<std::thread> spinners;
        if (busy) {
            for (int i = 0; i < usable_cpus() - 2; ++i)
                spinners.emplace_back([&, i] {
                    Pin pin(i + 2);
                    while (!stop.load(std::memory_order_relaxed))
                        __asm__ __volatile__("" ::: "memory");
                });
        }
        guarded.a = 0;  // whose turn: 0 or 1
        const auto start = std::chrono::steady_clock::now();
        auto player = [&](long me) {
            Pin pin(static_cast<int>(me));
            for (long done = 0; done < turns;) {
                Lock::lock();
                if (guarded.a == me) {
                    guarded.a = 1 - me;
                    ++done;
                }
                Lock::unlock();
            }
        };
        std::thread other(player, 1);
        player(0);
        other.join();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        total_seconds += seconds;
        stop = true;
        for (auto& s : spinners)
            s.join();
    }
    const double hand_overs = 2.0 * static_cast<double>(turns) * static_cast<double>(state.iterations());
    state.counters["ns_per_hand_over"] = total_seconds * 1e9 / hand_overs;
}

// The physical floor of a hand-over: one word bounced between two threads,
// each waiting for the other's write.
void cache_line_transfer(benchmark::State& state)
{
    const long rounds = 200000;
    double total_seconds = 0;
    for (auto _ : state) {
        alignas(64) static std::int32_t ball = 0;
        ref(ball).store(0);
        const auto start = std::chrono::steady_clock::now();
        Pin pin(0);
        std::thread other([] {
            Pin other_pin(1);
            for (long i = 0; i < rounds; ++i) {
                while (ref(ball).load(std::memory_order_acquire) != 1)
                    ;
                ref(ball).store(0, std::memory_order_release);
            }
        });
        for (long i = 0; i < rounds; ++i) {
            while (ref(ball).load(std::memory_order_acquire) != 0)
                ;
            ref(ball).store(1, std::memory_order_release);
        }
        other.join();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        total_seconds += seconds;
    }
    const double transfers = 2.0 * static_cast<double>(rounds) * static_cast<double>(state.iterations());
    state.counters["ns_per_transfer"] = total_seconds * 1e9 / transfers;
}

// The other part of a yielding lock's hand-over floor: one sched_yield
// with nothing else to run. Left unpinned, so that on a shared machine the
// scheduler keeps it on an idle CPU, where the call returns at once.
void yield_alone(benchmark::State& state)
{
    for (auto _ : state)
        sched_yield();
}

// What one read of the clock costs.
void clock_read(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(ticks());
}

void register_contended()
{
    pthread_spin_init(&guarded.spin, PTHREAD_PROCESS_PRIVATE);
    const int cpus = usable_cpus();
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
    auto unpinned = [&](const std::string& name, auto fn) {
        benchmark::RegisterBenchmark(("lock_unpinned/" + name).c_str(), fn)->Threads(cpus)->UseRealTime();
    };
    unpinned("zor", contended_lock<ZorLock, false>);
    unpinned("pthread_spin", contended_lock<PthreadSpin, false>);
    unpinned("std_mutex", contended_lock<StdMutex, false>);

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

    auto wait = [&](const std::string& name, auto fn) {
        auto* b = benchmark::RegisterBenchmark(("wait/" + name).c_str(), fn);
        for (int n : {2, cpus, 2 * cpus})
            b->Arg(n);
        b->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
    };
    wait("zor", wait_time<ZorLock>);
    wait("pthread_spin", wait_time<PthreadSpin>);
    wait("std_mutex", wait_time<StdMutex>);

    auto hand = [&](const std::string& name, auto fn) {
        benchmark::RegisterBenchmark(("hand_over/" + name).c_str(), fn)
            ->ArgName("busy")->Arg(0)->Arg(1)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
    };
    hand("zor", hand_over<ZorLock>);
    hand("pthread_spin", hand_over<PthreadSpin>);
    hand("std_mutex", hand_over<StdMutex>);
    benchmark::RegisterBenchmark("hand_over/cache_line_floor", cache_line_transfer)
        ->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("hand_over/yield_floor", yield_alone);
    benchmark::RegisterBenchmark("clock_read", clock_read);
}

} // namespace

int main(int argc, char** argv)
{
    // A process that has never had a second thread lets the C library skip
    // the atomics of its own locks; a program that needs a lock has threads.
    std::thread([] {}).join();
    register_uncontended();
    register_contended();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
