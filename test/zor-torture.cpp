// SPDX-License-Identifier: MIT
// zor-torture: every function at once from many threads, on a few words and
// a few locks, with the invariants checked all the time; in the spirit of
// Linux's locktorture.
//
//   zor-torture [--seconds N] [--hand-overs H] --threads T [--broken]
//
// It runs for at least N seconds and until the lock has changed hands at
// least H times (10 s when neither is given), prints a line each second
// (operations per second for each function, and the lock's hand-overs) and
// a summary, and exits 1 at the first broken invariant, saying which.
// --broken swaps in a lock that does not exclude (a read then a plain
// write), which must be caught: a run that ends without catching it exits 1
// too. A run in which no thread makes progress for five seconds stops too,
// saying where each thread waits.
#include <zor-psr.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using ref = std::atomic_ref<std::int32_t>;

enum Op { increment, decrement, exchange, exchange_add, cmp_exchange, enter, try_enter, op_count };
const char* const op_names[op_count] = {"increment", "decrement", "exchange", "exchange_add",
                                        "cmp_exchange", "enter", "try_enter"};

bool broken = false;

// The words under test, each on a line of its own. The whole starts on a
// page of its own: in a 32-bit SPARC program the writable PLT shares a page
// with the start of the data, and under qemu-user every store to that page
// throws the translated code away, which slows a run a hundredfold.
struct alignas(8192) Words {
    alignas(64) std::int32_t sequence = 0;      // incremented only
    alignas(64) std::int32_t balance = 0;       // incremented, then decremented
    alignas(64) std::int32_t sum = 0;           // exchange-add
    alignas(64) std::int32_t cas_counter = 0;   // compare-exchange loop
    alignas(64) std::int32_t slots[8] = {};     // tokens moved by exchange
    alignas(64) std::int32_t lock = 0;
    // Guarded by lock: a record that must never be seen torn.
    alignas(64) long record[4] = {};
    int inside = 0;
    int last_holder = -1;
    std::atomic<long> hand_overs{0};  // read by the progress line too
};
Words words;

[[noreturn]] void violation(const char* what, long detail)
{
    std::printf("violation: %s (%ld), after %ld lock hand-overs\n", what, detail, words.hand_overs.load());
    std::fflush(stdout);
    std::_Exit(1);
}

// The first values of the sequence, each seen once at most.
constexpr std::int32_t tracked = 1 << 24;
std::unique_ptr<std::atomic<std::uint64_t>[]> seen(new std::atomic<std::uint64_t>[tracked / 64]());

void enter_lock(std::int32_t* lock)
{
    if (!broken) {
        ZOR_EnterSpinLock(lock);
        return;
    }
    // Not a lock: a look and then a plain write, with a window between
    // wide enough for another thread to look too, even on two cores.
    while (ref(*lock).load(std::memory_order_relaxed) != 0)
        sched_yield();
    sched_yield();
    ref(*lock).store(1, std::memory_order_relaxed);
}

bool try_enter_lock(std::int32_t* lock)
{
    if (!broken)
        return ZOR_TryEnterSpinLock(lock) != 0;
    if (ref(*lock).load(std::memory_order_relaxed) != 0)
        return false;
    ref(*lock).store(1, std::memory_order_relaxed);
    return true;
}

struct alignas(64) Thread {
    std::atomic<long> ops[op_count] = {};
    std::atomic<long> progress{0};
    std::atomic<int> where{0};  // the operation it is in, for the watchdog
    std::int32_t token = 0;
    std::int32_t last_sequence = 0;
    long increments = 0, sum_added = 0, cas_done = 0;
    std::uint64_t sequence_total = 0;  // modulo 2^64
};

// With the lock that does not exclude, the holder gives up its processor
// halfway through its writes: another thread that looked while the lock was
// free then comes in on top of it, even on a single free core, where two
// holders otherwise take turns whole and the fault never shows.
void critical_section(int self)
{
    if (words.inside != 0)
        violation("two threads inside the lock at once", words.inside);
    words.inside = 1;
    const long first = words.record[0];
    for (long v : words.record)
        if (v != first)
            violation("torn record seen under the lock", v - first);
    constexpr std::size_t half = std::size(words.record) / 2;
    for (std::size_t i = 0; i < half; ++i)
        words.record[i] = first + 1;
    if (broken)
        sched_yield();
    for (std::size_t i = half; i < std::size(words.record); ++i)
        words.record[i] = first + 1;
    if (words.last_holder != self) {
        words.hand_overs.fetch_add(1, std::memory_order_relaxed);
        words.last_holder = self;
    }
    words.inside = 0;
}

void work(int self, Thread& me, const std::atomic<bool>& stop)
{
    unsigned step = static_cast<unsigned>(self) * 2654435761u;
    while (!stop.load(std::memory_order_relaxed)) {
        step = step * 1103515245u + 12345u;
        const Op op = static_cast<Op>((step >> 16) % op_count);
        me.where.store(op, std::memory_order_relaxed);
        switch (op) {
        case increment: {
            const std::int32_t v = ZOR_AtomicIncrement(&words.sequence);
            // Increasing, modulo 2^32: a long run wraps the word.
            const std::uint32_t ahead = static_cast<std::uint32_t>(v) - static_cast<std::uint32_t>(me.last_sequence);
            if (ahead == 0 || ahead >= 0x80000000u)
                violation("increment results of one thread not increasing", v);
            me.last_sequence = v;
            if (v > 0 && v < tracked) {
                const std::uint64_t bit = std::uint64_t{1} << (v % 64);
                if (seen[v / 64].fetch_or(bit, std::memory_order_relaxed) & bit)
                    violation("increment result returned twice", v);
            }
            ++me.increments;
            me.sequence_total += static_cast<std::uint32_t>(v);
            break;
        }
        case decrement:
            ZOR_AtomicIncrement(&words.balance);
            ZOR_AtomicDecrement(&words.balance);
            break;
        case exchange: {
            auto& slot = words.slots[(step >> 8) % 8];
            me.token = ZOR_AtomicExchange(&slot, me.token);
            break;
        }
        case exchange_add: {
            const std::int32_t k = static_cast<std::int32_t>((step >> 4) % 7) - 3;
            ZOR_AtomicExchangeAdd(&words.sum, k);
            me.sum_added += k;
            break;
        }
        case cmp_exchange: {
            std::int32_t seen_value = ref(words.cas_counter).load(std::memory_order_relaxed);
            for (;;) {
                const std::int32_t old = ZOR_AtomicCmpExchange(&words.cas_counter, seen_value, seen_value + 1);
                if (old == seen_value)
                    break;
                seen_value = old;
            }
            ++me.cas_done;
            break;
        }
        case enter:
            enter_lock(&words.lock);
            critical_section(self);
            ZOR_LeaveSpinLock(&words.lock);
            break;
        case try_enter:
            if (try_enter_lock(&words.lock)) {
                critical_section(self);
                ZOR_LeaveSpinLock(&words.lock);
            }
            break;
        default:
            break;
        }
        me.ops[op].fetch_add(1, std::memory_order_relaxed);
        me.progress.fetch_add(1, std::memory_order_relaxed);
    }
}

long arg(int argc, char** argv, const char* name, long fallback)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return std::strtol(argv[i + 1], nullptr, 10);
    return fallback;
}

// The sum of every thread's operations: a run whose sum stands still for
// stall_limit has hung, whatever the machine's load, since a spin lock
// promises no thread its turn, only that some thread gets in.
long total_progress(const std::vector<Thread>& state)
{
    long sum = 0;
    for (const auto& th : state)
        sum += th.progress.load(std::memory_order_relaxed);
    return sum;
}

constexpr auto tick = std::chrono::milliseconds(100);
constexpr int stall_limit_ticks = 50;

[[noreturn]] void stalled(const std::vector<Thread>& state, const std::vector<bool>& finished)
{
    std::printf("violation: no thread made progress for %d s;", stall_limit_ticks / 10);
    for (std::size_t t = 0; t < state.size(); ++t)
        if (!finished[t])
            std::printf(" thread %zu in %s;", t, op_names[state[t].where.load()]);
    std::printf("\n");
    std::fflush(stdout);
    std::_Exit(1);
}

} // namespace

int main(int argc, char** argv)
{
    const bool timed = arg(argc, argv, "--seconds", -1) != -1;
    const long hand_overs_wanted = arg(argc, argv, "--hand-overs", 0);
    const long seconds = arg(argc, argv, "--seconds", hand_overs_wanted > 0 ? 0 : 10);
    const int threads = static_cast<int>(arg(argc, argv, "--threads", 8));
    for (int i = 1; i < argc; ++i)
        broken |= std::strcmp(argv[i], "--broken") == 0;
    if ((timed && seconds < 1) || hand_overs_wanted < 0 || threads < 2) {
        std::fprintf(stderr, "usage: zor-torture [--seconds N] [--hand-overs H] --threads T [--broken]  "
                             "(N >= 1, T >= 2)\n");
        return 2;
    }
    // Eight tokens start in the slots; exchange moves them between slots and
    // threads, and none may be lost or copied.
    for (int i = 0; i < 8; ++i)
        words.slots[i] = i + 1;

    std::vector<Thread> state(static_cast<std::size_t>(threads));
    std::vector<std::atomic<bool>> done(static_cast<std::size_t>(threads));
    std::atomic<bool> stop{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            work(t, state[static_cast<std::size_t>(t)], stop);
            done[static_cast<std::size_t>(t)] = true;
        });
    std::printf("zor-torture: %d threads", threads);
    if (seconds > 0)
        std::printf(", at least %ld s", seconds);
    if (hand_overs_wanted > 0)
        std::printf(", at least %ld hand-overs", hand_overs_wanted);
    std::printf("%s\n", broken ? ", with a lock that does not exclude" : "");

    const auto began = std::chrono::steady_clock::now();
    const auto finished = [&] {
        std::vector<bool> f;
        for (const auto& d : done)
            f.push_back(d.load());
        return f;
    };
    long previous[op_count] = {}, previous_hand_overs = 0, seen_progress = -1;
    int still = 0;
    for (long ticks = 1;; ++ticks) {
        std::this_thread::sleep_for(tick);
        const long progress = total_progress(state);
        still = progress == seen_progress ? still + 1 : 0;
        seen_progress = progress;
        if (still >= stall_limit_ticks)
            stalled(state, finished());
        const long hand_overs = words.hand_overs.load(std::memory_order_relaxed);
        const bool enough = std::chrono::steady_clock::now() - began >= std::chrono::seconds(seconds) &&
                            hand_overs >= hand_overs_wanted;
        if (ticks % 10 != 0 && !enough)
            continue;
        long now[op_count] = {};
        for (const auto& th : state)
            for (int o = 0; o < op_count; ++o)
                now[o] += th.ops[o].load(std::memory_order_relaxed);
        std::printf("%3lds", (ticks + 9) / 10);
        for (int o = 0; o < op_count; ++o)
            std::printf("  %s %.2fM/s", op_names[o], static_cast<double>(now[o] - previous[o]) / 1e6);
        std::printf("  hand-overs %ld/s\n", hand_overs - previous_hand_overs);
        std::fflush(stdout);
        std::copy(std::begin(now), std::end(now), std::begin(previous));
        previous_hand_overs = hand_overs;
        if (enough)
            break;
    }
    stop = true;
    // Threads that are still making progress are on their way out.
    for (;;) {
        const auto f = finished();
        if (std::all_of(f.begin(), f.end(), [](bool b) { return b; }))
            break;
        std::this_thread::sleep_for(tick);
        const long progress = total_progress(state) + std::count(f.begin(), f.end(), true);
        still = progress == seen_progress ? still + 1 : 0;
        seen_progress = progress;
        if (still >= stall_limit_ticks)
            stalled(state, finished());
    }
    for (auto& t : pool)
        t.join();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

    // The invariants that only the end can show.
    long increments = 0, sum_added = 0, cas_done = 0, total_ops = 0;
    std::uint64_t sequence_total = 0;
    std::vector<int> tokens(9, 0);
    for (auto& th : state) {
        increments += th.increments;
        sum_added += th.sum_added;
        cas_done += th.cas_done;
        sequence_total += th.sequence_total;
        ++tokens[static_cast<std::size_t>(th.token)];
        for (auto& o : th.ops)
            total_ops += o.load();
    }
    for (std::int32_t slot : words.slots)
        ++tokens[static_cast<std::size_t>(slot)];
    for (int k = 1; k <= 8; ++k)
        if (tokens[static_cast<std::size_t>(k)] != 1)
            violation("exchange lost or copied a token", k);
    if (words.sequence != static_cast<std::int32_t>(increments))
        violation("increments lost", increments - words.sequence);
    // The results are 1..n each once: their sum says so while n < 2^32.
    const auto n = static_cast<std::uint64_t>(increments);
    if (n < (std::uint64_t{1} << 32) && sequence_total != (n % 2 ? n * ((n + 1) / 2) : (n / 2) * (n + 1)))
        violation("increment results are not 1..n, each once", increments);
    if (words.balance != 0)
        violation("increments and decrements do not balance", words.balance);
    if (words.sum != static_cast<std::int32_t>(sum_added))
        violation("exchange-add lost an addend", words.sum - sum_added);
    if (words.cas_counter != static_cast<std::int32_t>(cas_done))
        violation("compare-exchange lost an update", cas_done - words.cas_counter);
    if (words.lock != 0)
        violation("the lock is held at the end", words.lock);
    if (broken) {
        std::printf("not caught: the lock that does not exclude changed hands %ld times in %.1f s, unseen\n",
                    words.hand_overs.load(), elapsed);
        return 1;
    }
    std::printf("summary: %ld operations in %.1f s on %d threads, %ld lock hand-overs; every invariant held\n",
                total_ops, elapsed, threads, words.hand_overs.load());
    return 0;
}
