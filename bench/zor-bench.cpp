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
// the neighbours' load) than what runs after it, and each side meets the
// state that the one before it left. So the sides of every comparison run
// in the order of one row of a Williams design: over its rows every side
// comes first equally often and follows each other side equally often. An
// even count of sides needs as many rows, an odd count twice as many (each
// row also reversed): 2, 6 and 4 rows for the two, three and four sides
// here, whose common multiple is the twelve runs of a set. Run K of a set
// takes row K - 1 (--side_order=K-1, which its context records).
int side_order = 0;

std::vector<std::size_t> design_row(std::size_t n, int row)
{
    std::vector<std::size_t> base(n);
    for (std::size_t j = 1; j < n; ++j)
        base[j] = j % 2 ? (j + 1) / 2 : n - j / 2;
    const std::size_t rows = n % 2 ? 2 * n : n;
    const std::size_t r = static_cast<std::size_t>(row) % rows;
    std::vector<std::size_t> out(n);
    for (std::size_t j = 0; j < n; ++j)
        out[j] = (base[j] + r) % n;
    if (r >= n)
        std::reverse(out.begin(), out.end());
    return out;
}

template <class T> std::vector<T> ordered(const std::vector<T>& sides)
{
    std::vector<T> out;
    for (std::size_t i : design_row(sides.size(), side_order))
        out.push_back(sides[i]);
    return out;
}

// Each run passes over the whole list this many times, the sides of a
// comparison side by side in each pass, so that a comparison's ratio can
// be taken within a pass: a drift of the machine's state between passes
// (another clock step, a neighbour starting) then falls on both sides.
constexpr int rounds = 4;

// What Google Benchmark times itself (the uncontended calls, the yield, the
// clock) runs this long in each pass unless --benchmark_min_time says.
constexpr const char* default_min_time = "0.1";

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
pthread_spinlock_t spin;  // initialised in main

template <class Op> void uncontended(benchmark::State& state, Op op)
{
    word = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(op());
    benchmark::ClobberMemory();
}

void register_uncontended(int round)
{
    auto side = [](const std::string& name, auto op) {
        return Side{name, [op](benchmark::State& s) { uncontended(s, op); }};
    };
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
        for (const auto& [name, body] : ordered(sides))
            benchmark::RegisterBenchmark(("uncontended/" + op + "/" + name).c_str(), body)->ArgName("round")->Arg(round);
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

// The contended benchmarks run their own threads and count their passes
// in a window of fixed length that opens once every thread is in its loop
// and closes while all of them still are: the rate is that of n threads
// contending throughout, and the shares are of the same passes. (Google
// Benchmark gives every thread the same number of passes: the threads
// that finish first leave a tail in which fewer contend, longest for the
// least fair lock, and a rate over it favours that lock.)
constexpr auto window = std::chrono::milliseconds(200);
// Before the window opens: the last thread to start takes its first passes.
constexpr auto settle = std::chrono::milliseconds(10);

// A pass that needs to know whether it is inside the window reads this.
std::atomic<bool> window_open{false};

// Each thread's count on a cache line of its own: counting moves no line.
struct alignas(64) Lane {
    std::atomic<long> passes{0};
};

struct Window {
    std::vector<long> passes;  // each thread's, inside the window
    double seconds = 0;
    int in_loop_at_close = 0;  // the report checks that it is every thread
};

template <class Pass> Window in_window(int threads, bool pinned, Pass pass)
{
    std::vector<Lane> lanes(static_cast<std::size_t>(threads));
    std::atomic<int> started{0}, in_loop{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            std::optional<Pin> pin;
            if (pinned)
                pin.emplace(t);
            Lane& lane = lanes[static_cast<std::size_t>(t)];
            in_loop.fetch_add(1);
            started.fetch_add(1);
            for (long i = 0; !stop.load(std::memory_order_relaxed);) {
                pass(t, i);
                lane.passes.store(++i, std::memory_order_relaxed);
            }
            in_loop.fetch_sub(1);
        });
    while (started.load() < threads)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    std::this_thread::sleep_for(settle);
    auto counts = [&] {
        std::vector<long> out;
        for (const auto& lane : lanes)
            out.push_back(lane.passes.load(std::memory_order_relaxed));
        return out;
    };
    const auto start = std::chrono::steady_clock::now();
    const std::vector<long> before = counts();
    window_open.store(true);
    std::this_thread::sleep_for(window);
    window_open.store(false);
    const std::vector<long> after = counts();
    const auto end = std::chrono::steady_clock::now();
    const int in_loop_at_close = in_loop.load();
    stop.store(true);
    for (auto& p : pool)
        p.join();
    Window w;
    for (std::size_t t = 0; t < lanes.size(); ++t)
        w.passes.push_back(after[t] - before[t]);
    w.seconds = std::chrono::duration<double>(end - start).count();
    w.in_loop_at_close = in_loop_at_close;
    return w;
}

// The rate and the shares of one window.
template <class Pass> void windowed(benchmark::State& state, bool pinned, Pass pass)
{
    const int threads = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const Window w = in_window(threads, pinned, pass);
        double total = 0;
        for (long n : w.passes)
            total += static_cast<double>(n);
        state.SetIterationTime(w.seconds);
        state.SetItemsProcessed(static_cast<std::int64_t>(total));
        state.counters["window_rate"] = total / w.seconds;
        state.counters["threads_at_close"] = w.in_loop_at_close;
        fairness_counters(state, w.passes);
    }
}

template <class Op> void contended_counter(benchmark::State& state, Op op)
{
    windowed(state, true, [&](int, long) { benchmark::DoNotOptimize(op()); });
}

// Unpinned, the scheduler places the threads, which it does differently
// from run to run; one row of it stays to show the difference.
template <class Lock, bool pinned = true> void contended_lock(benchmark::State& state)
{
    windowed(state, pinned, [](int, long i) {
        Lock::lock();
        critical_section(i + 1);
        Lock::unlock();
    });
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

// Logarithmic buckets, sixteen to each power of two of nanoseconds (each
// 4.4 % wide, narrower than the report's band of 5 %): fixed storage, so
// that the timed loop allocates nothing.
struct alignas(64) Histogram {
    static constexpr int per_octave = 16;
    static constexpr int buckets = per_octave * 40;
    std::uint64_t count[buckets] = {};
    std::uint64_t total = 0;
    double max_ns = 0;

    static int bucket(double ns)
    {
        if (ns < 1)
            return 0;
        return std::min(buckets - 1, static_cast<int>(per_octave * std::log2(ns)) + 1);
    }
    static double lower_bound(int b) { return b == 0 ? 0 : std::exp2((b - 1) / double(per_octave)); }
    static double upper_bound(int b) { return b == 0 ? 1 : std::exp2(b / double(per_octave)); }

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
    // The time below which a share q of the samples lies, interpolated
    // within its bucket as if the samples spread evenly over its logarithm:
    // a bucket's edge would move only in steps of a bucket.
    double percentile(double q) const
    {
        const double wanted = q * static_cast<double>(total);
        double seen = 0;
        for (int b = 0; b < buckets; ++b) {
            const double here = static_cast<double>(count[b]);
            if (here > 0 && seen + here >= wanted) {
                const double high = std::min(upper_bound(b), max_ns), f = (wanted - seen) / here;
                if (b == 0)
                    return high * f;
                const double low = lower_bound(b);
                return low * std::pow(high / low, f);
            }
            seen += here;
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

// Every thread takes the lock as often as it can, timing each call to
// lock from its start until it returns: the acquisitions of one window,
// as for the rates.
template <class Lock> void wait_time(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    const double scale = nanoseconds_per_tick();
    const double bound = uncontended_bound<Lock>();
    std::vector<Histogram> per_thread(static_cast<std::size_t>(threads));
    for (auto _ : state) {
        const Window w = in_window(threads, true, [&](int t, long i) {
            const std::uint64_t t0 = ticks();
            Lock::lock();
            const std::uint64_t t1 = ticks();
            critical_section(i + 1);
            Lock::unlock();
            if (window_open.load(std::memory_order_relaxed))
                per_thread[static_cast<std::size_t>(t)].add(static_cast<double>(t1 - t0) * scale);
        });
        state.SetIterationTime(w.seconds);
        state.counters["threads_at_close"] = w.in_loop_at_close;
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
    const long bounces = 200000;
    double total_seconds = 0;
    for (auto _ : state) {
        alignas(64) static std::int32_t ball = 0;
        ref(ball).store(0);
        const auto start = std::chrono::steady_clock::now();
        Pin pin(0);
        std::thread other([] {
            Pin other_pin(1);
            for (long i = 0; i < bounces; ++i) {
                while (ref(ball).load(std::memory_order_acquire) != 1)
                    ;
                ref(ball).store(0, std::memory_order_release);
            }
        });
        for (long i = 0; i < bounces; ++i) {
            while (ref(ball).load(std::memory_order_acquire) != 0)
                ;
            ref(ball).store(1, std::memory_order_release);
        }
        other.join();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        total_seconds += seconds;
    }
    const double transfers = 2.0 * static_cast<double>(bounces) * static_cast<double>(state.iterations());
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

void register_contended(int round)
{
    const int cpus = usable_cpus();
    std::vector<int> counts{1, 2, cpus, 2 * cpus};  // one CPU or two make some of them the same
    std::sort(counts.begin(), counts.end());
    counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
    const std::vector<int> several(counts.begin() + 1, counts.end());

    // One argument in turn, the sides of it in the run's order.
    auto sides_by_arg = [round](const std::string& prefix, const std::string& arg_name, const std::vector<int>& args,
                                const std::vector<Side>& sides, auto options) {
        for (int arg : args)
            for (const auto& [name, body] : ordered(sides))
                options(benchmark::RegisterBenchmark((prefix + name).c_str(), body)
                            ->ArgNames({arg_name, "round"})
                            ->Args({arg, round}));
    };
    auto window_once = [](benchmark::internal::Benchmark* b) { b->Iterations(1)->UseManualTime(); };
    auto counter = [](const std::string& name, auto op) {
        return Side{name, [op](benchmark::State& s) { contended_counter(s, op); }};
    };
    sides_by_arg("counter/", "threads", counts,
                 {counter("zor_increment", [] { return ZOR_AtomicIncrement(&shared_word); }),
                  counter("inline_cas_loop", [] { return inline_add_and_fetch(shared_word, 1); }),
                  counter("fetch_add", [] { return ref(shared_word).fetch_add(1, std::memory_order_seq_cst) + 1; })},
                 window_once);
    sides_by_arg("lock/", "threads", counts,
                 {{"zor", contended_lock<ZorLock>}, {"pthread_spin", contended_lock<PthreadSpin>},
                  {"std_mutex", contended_lock<StdMutex>}},
                 window_once);
    sides_by_arg("lock_unpinned/", "threads", {cpus},
                 {{"zor", contended_lock<ZorLock, false>}, {"pthread_spin", contended_lock<PthreadSpin, false>},
                  {"std_mutex", contended_lock<StdMutex, false>}},
                 window_once);
    sides_by_arg("wait/", "threads", several,
                 {{"zor", wait_time<ZorLock>}, {"pthread_spin", wait_time<PthreadSpin>},
                  {"std_mutex", wait_time<StdMutex>}},
                 window_once);
    sides_by_arg("hand_over/", "busy", {0, 1},
                 {{"zor", hand_over<ZorLock>}, {"pthread_spin", hand_over<PthreadSpin>},
                  {"std_mutex", hand_over<StdMutex>}},
                 [](benchmark::internal::Benchmark* b) {
                     b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
                 });
    benchmark::RegisterBenchmark("hand_over/cache_line_floor", cache_line_transfer)
        ->ArgName("round")->Arg(round)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("hand_over/yield_floor", yield_alone)->ArgName("round")->Arg(round);
    benchmark::RegisterBenchmark("clock_read", clock_read)->ArgName("round")->Arg(round);
}

// Takes --side_order=K out of the arguments, which Google Benchmark would
// refuse, and gives Google Benchmark the program's own minimum time where
// the arguments give none.
std::vector<char*> take_arguments(int argc, char** argv)
{
    const char* flag = "--side_order=";
    static char min_time[] = "--benchmark_min_time=";
    static std::string min_time_flag = std::string(min_time) + default_min_time;
    std::vector<char*> kept{argv[0]};
    bool has_min_time = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0) {
            side_order = std::max(0, std::atoi(argv[i] + std::strlen(flag)));
            continue;
        }
        has_min_time = has_min_time || std::strncmp(argv[i], min_time, std::strlen(min_time)) == 0;
        kept.push_back(argv[i]);
    }
    if (!has_min_time)
        kept.push_back(min_time_flag.data());
    kept.push_back(nullptr);
    return kept;
}

void describe_method()
{
    // The report refuses a set of another method, or of none.
    benchmark::AddCustomContext("method", "3");
    benchmark::AddCustomContext("usable_cpus", std::to_string(usable_cpus()));
    benchmark::AddCustomContext("side_order", std::to_string(side_order));
    benchmark::AddCustomContext("rounds", std::to_string(rounds));
    benchmark::AddCustomContext("window_ms", std::to_string(window.count()));
    benchmark::AddCustomContext("lock_side_order", joined(ordered<std::string>({"zor", "pthread_spin", "std_mutex"})));
    benchmark::AddCustomContext("pair_side_order", joined(ordered<std::string>({"zor", "inline"})));
    benchmark::AddCustomContext("four_side_order",
                                joined(ordered<std::string>({"zor", "inline", "pthread_spin", "std_mutex"})));
}

} // namespace

int main(int argc, char** argv)
{
    // A process that has never had a second thread lets the C library skip
    // the atomics of its own locks; a program that needs a lock has threads.
    std::thread([] {}).join();
    std::vector<char*> args = take_arguments(argc, argv);
    int count = static_cast<int>(args.size()) - 1;
    pthread_spin_init(&spin, PTHREAD_PROCESS_PRIVATE);
    pthread_spin_init(&guarded.spin, PTHREAD_PROCESS_PRIVATE);
    for (int round = 0; round < rounds; ++round) {
        register_uncontended(round);
        register_contended(round);
    }
    describe_method();
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
