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
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <thread>
#include <vector>

namespace {

using ref = std::atomic_ref<std::int32_t>;

// Whatever runs first meets another state of the machine (caches, clock,
// the neighbours' load) than what runs after it, so each run of a set
// rotates the order of the sides of every comparison by its own number:
// --side_rotation=K, which the report passes and the run's context records.
int side_rotation = 0;

template <class T> std::vector<T> rotated(std::vector<T> sides)
{
    std::rotate(sides.begin(), sides.begin() + side_rotation % static_cast<int>(sides.size()), sides.end());
    return sides;
}

std::string joined(const std::vector<std::string>& names)
{
    std::string out;
    for (const auto& n : names)
        out += (out.empty() ? "" : ",") + n;
    return out;
}

using Body = std::function<void(benchmark::State&)>;
using Side = std::pair<std::string, Body>;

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
    auto side = [](const std::string& name, auto op) {
        return Side{name, [op](benchmark::State& s) { uncontended(s, op); }};
    };
    static pthread_spinlock_t spin;
    pthread_spin_init(&spin, PTHREAD_PROCESS_PRIVATE);
    static std::mutex mutex;
    const std::vector<std::pair<std::string, std::vector<Side>>> groups{
        {"increment", {side("zor", [] { return ZOR_AtomicIncrement(&word); }),
                       side("inline", [] { return inline_add_and_fetch(word, 1); })}},
        {"decrement", {side("zor", [] { return ZOR_AtomicDecrement(&word); }),
                       side("inline", [] { return inline_add_and_fetch(word, -1); })}},
        {"exchange", {side("zor", [] { return ZOR_AtomicExchange(&word, 3); }),
                      side("inline", [] { return ref(word).exchange(3, std::memory_order_seq_cst); })}},
        {"exchange_add", {side("zor", [] { return ZOR_AtomicExchangeAdd(&word, 3); }),
                          side("inline", [] { return inline_exchange_add(word, 3); })}},
        {"cmp_exchange", {side("zor", [] { return ZOR_AtomicCmpExchange(&word, 0, 0); }),
                          side("inline", [] { return inline_cmp_exchange(word, 0, 0); })}},
        // Try-enter alone fails on a held lock; leave alone frees a free one.
        {"try_enter_held", {side("zor", [] { word = 1; return ZOR_TryEnterSpinLock(&word); }),
                            side("inline", [] { word = 1; return static_cast<int>(inline_try_enter(word)); })}},
        {"leave", {side("zor", [] { ZOR_LeaveSpinLock(&word); return 0; }),
                   side("inline", [] { inline_leave(word); return 0; })}},
        {"enter_leave", {side("zor", [] { ZOR_EnterSpinLock(&word); ZOR_LeaveSpinLock(&word); return 0; }),
                         side("inline", [] { inline_enter(word); inline_leave(word); return 0; }),
                         side("pthread_spin", [] { pthread_spin_lock(&spin); return pthread_spin_unlock(&spin); }),
                         side("std_mutex", [] { mutex.lock(); mutex.unlock(); return 0; })}},
        {"try_enter_leave",
         {side("zor", [] { int got = ZOR_TryEnterSpinLock(&word); ZOR_LeaveSpinLock(&word); return got; }),
          side("pthread_spin", [] { int r = pthread_spin_trylock(&spin); pthread_spin_unlock(&spin); return r; }),
          side("std_mutex", [] { bool got = mutex.try_lock(); mutex.unlock(); return static_cast<int>(got); })}},
    };
    for (const auto& [op, sides] : groups)
        for (const auto& [name, body] : rotated(sides))
            benchmark::RegisterBenchmark(("uncontended/" + op + "/" + name).c_str(), body);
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

// Shares of the passes, against a fair share of 1: the lowest, the highest
// and Jain's index, (sum x)^2 / (n sum x^2), which is 1 when every thread
// made as many passes and 1/n when one made them all.
void fairness_counters(benchmark::State& state, const std::vector<long>& counts)
{
    double total = 0, squares = 0;
    for (long c : counts) {
        total += static_cast<double>(c);
        squares += static_cast<double>(c) * static_cast<double>(c);
    }
    const double n = static_cast<double>(counts.size());
    const double fair = total / n;
    state.counters["min_share"] = fair > 0 ? static_cast<double>(*std::min_element(counts.begin(), counts.end())) / fair : 0;
    state.counters["max_share"] = fair > 0 ? static_cast<double>(*std::max_element(counts.begin(), counts.end())) / fair : 0;
    state.counters["jain"] = squares > 0 ? total * total / (n * squares) : 0;
}

// What one thread of a threaded benchmark did in the current run.
struct alignas(64) Lane {
    std::atomic<long> passes{0};
    std::chrono::steady_clock::time_point first, last;
};
std::vector<Lane> lanes;  // sized before the benchmarks run: no thread grows it
std::vector<long> at_first_finish;
std::atomic<bool> someone_finished{false};

// Google Benchmark gives every thread the same number of passes and divides
// their sum by the mean of the threads' times, which favours a lock whose
// threads finish unevenly. The rate here is the passes of all threads over
// the wall time from the first thread's first pass to the last thread's
// last; the shares are each thread's passes when the first of them
// finished, while all of them still contended, so that a rate and its
// fairness come from the same run.
template <class Pass> void threaded(benchmark::State& state, Pass pass)
{
    const auto me = static_cast<std::size_t>(state.thread_index());
    const auto threads = static_cast<std::size_t>(state.threads());
    Lane& lane = lanes[me];
    lane.passes.store(0, std::memory_order_relaxed);
    if (me == 0)
        someone_finished.store(false);
    const long passes = static_cast<long>(state.max_iterations);
    long i = 0;
    for (auto _ : state) {  // starts and ends at a barrier of all threads
        if (i == 0)
            lane.first = std::chrono::steady_clock::now();
        pass(i);
        lane.passes.store(++i, std::memory_order_relaxed);
        if (i == passes) {
            lane.last = std::chrono::steady_clock::now();
            if (!someone_finished.exchange(true))
                for (std::size_t t = 0; t < threads; ++t)
                    at_first_finish[t] = lanes[t].passes.load(std::memory_order_relaxed);
        }
    }
    state.SetItemsProcessed(state.iterations());
    if (me != 0 || passes == 0)  // counters are summed over the threads: one thread sets them
        return;
    auto first = lanes[0].first, last = lanes[0].last;
    for (std::size_t t = 1; t < threads; ++t) {
        first = std::min(first, lanes[t].first);
        last = std::max(last, lanes[t].last);
    }
    const double seconds = std::chrono::duration<double>(last - first).count();
    state.counters["wall_rate"] = seconds > 0 ? static_cast<double>(passes) * static_cast<double>(threads) / seconds : 0;
    fairness_counters(state, std::vector<long>(at_first_finish.begin(), at_first_finish.begin() + static_cast<long>(threads)));
}

template <class Op> void contended_counter(benchmark::State& state, Op op)
{
    Pin pin(state.thread_index());
    threaded(state, [&](long) { benchmark::DoNotOptimize(op()); });
}

// Unpinned, the scheduler places the threads, which it does differently
// from run to run; one row of it stays to show the difference.
template <class Lock, bool pinned = true> void contended_lock(benchmark::State& state)
{
    std::optional<Pin> pin;
    if (pinned)
        pin.emplace(state.thread_index());
    threaded(state, [](long i) {
        Lock::lock();
        critical_section(i + 1);
        Lock::unlock();
    });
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
    fairness_counters(state, counts);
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
    lanes = std::vector<Lane>(static_cast<std::size_t>(2 * cpus + 2));
    at_first_finish.assign(lanes.size(), 0);

    // Each thread count in turn, the sides of it one after the other, in
    // the run's order, so that no side always meets the machine first.
    auto threaded_sides = [](const std::string& prefix, const std::vector<int>& threads, std::vector<Side> sides) {
        for (int n : threads)
            for (const auto& [name, body] : rotated(sides))
                benchmark::RegisterBenchmark((prefix + name).c_str(), body)->Threads(n)->UseRealTime();
    };
    auto counter = [](const std::string& name, auto op) {
        return Side{name, [op](benchmark::State& s) { contended_counter(s, op); }};
    };
    threaded_sides("counter/", counts,
                   {counter("zor_increment", [] { return ZOR_AtomicIncrement(&shared_word); }),
                    counter("inline_cas_loop", [] { return inline_add_and_fetch(shared_word, 1); }),
                    counter("fetch_add", [] { return ref(shared_word).fetch_add(1, std::memory_order_seq_cst) + 1; })});
    threaded_sides("lock/", counts,
                   {{"zor", contended_lock<ZorLock>}, {"pthread_spin", contended_lock<PthreadSpin>},
                    {"std_mutex", contended_lock<StdMutex>}});
    threaded_sides("lock_unpinned/", {cpus},
                   {{"zor", contended_lock<ZorLock, false>}, {"pthread_spin", contended_lock<PthreadSpin, false>},
                    {"std_mutex", contended_lock<StdMutex, false>}});

    // One argument in turn, the sides of it in the run's order.
    auto sides_by_arg = [](const std::string& prefix, const std::vector<int>& args, std::vector<Side> sides,
                           auto options) {
        for (int arg : args)
            for (const auto& [name, body] : rotated(sides))
                options(benchmark::RegisterBenchmark((prefix + name).c_str(), body)->Arg(arg));
    };
    std::vector<int> several;
    for (int n : counts)
        if (n > 1)
            several.push_back(n);
    auto once = [](benchmark::internal::Benchmark* b) {
        b->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
    };
    sides_by_arg("fairness/", several,
                 {{"zor", fairness<ZorLock>}, {"pthread_spin", fairness<PthreadSpin>}, {"std_mutex", fairness<StdMutex>}},
                 once);
    sides_by_arg("wait/", {2, cpus, 2 * cpus},
                 {{"zor", wait_time<ZorLock>}, {"pthread_spin", wait_time<PthreadSpin>},
                  {"std_mutex", wait_time<StdMutex>}},
                 once);
    sides_by_arg("hand_over/", {0, 1},
                 {{"zor", hand_over<ZorLock>}, {"pthread_spin", hand_over<PthreadSpin>},
                  {"std_mutex", hand_over<StdMutex>}},
                 [](benchmark::internal::Benchmark* b) {
                     b->ArgName("busy")->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
                 });
    benchmark::RegisterBenchmark("hand_over/cache_line_floor", cache_line_transfer)
        ->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("hand_over/yield_floor", yield_alone);
    benchmark::RegisterBenchmark("clock_read", clock_read);

    benchmark::AddCustomContext("usable_cpus", std::to_string(cpus));
    benchmark::AddCustomContext("side_rotation", std::to_string(side_rotation));
    benchmark::AddCustomContext("lock_side_order", joined(rotated<std::string>({"zor", "pthread_spin", "std_mutex"})));
    benchmark::AddCustomContext("pair_side_order", joined(rotated<std::string>({"zor", "inline"})));
}

// Takes --side_rotation=K out of the arguments, which Google Benchmark
// would refuse.
void take_side_rotation(int& argc, char** argv)
{
    const char* flag = "--side_rotation=";
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0)
            side_rotation = std::max(0, std::atoi(argv[i] + std::strlen(flag)));
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
}

} // namespace

int main(int argc, char** argv)
{
    // A process that has never had a second thread lets the C library skip
    // the atomics of its own locks; a program that needs a lock has threads.
    std::thread([] {}).join();
    take_side_rotation(argc, argv);
    register_uncontended();
    register_contended();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
