// SPDX-License-Identifier: MIT
#include <zor-psr.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "edge-cases.h"
#include "stress.h"

namespace {

using zor_test::peek;
using zor_test::run_together;
using zor_test::scaled;
using zor_test::step;
using zor_test::stress_threads;

// The ends of the 32-bit range, 2147483647 and -2147483648. The wrap cases below step from one to
// the other: max32 plus 1 is min32.
constexpr std::int32_t max32 = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t min32 = std::numeric_limits<std::int32_t>::min();

TEST(AtomicEdgeCases, ResultWordAndNeighbours)
{
    // Each row gives a name, the call, the word's starting value, the result expected back and the
    // value expected in the word afterwards. Increment and decrement return the new value, so
    // their last two columns agree; the exchange family returns the old one, so its result equals
    // the start. For example, adding 2 to max32 must return max32 and leave min32 + 1.
    zor_test::check_edge_cases({
        {"increment returns the new value", ZOR_AtomicIncrement, 41, 42, 42},
        {"increment wraps at the top", ZOR_AtomicIncrement, max32, min32, min32},
        {"increment of -1", ZOR_AtomicIncrement, -1, 0, 0},
        {"decrement returns the new value", ZOR_AtomicDecrement, 42, 41, 41},
        {"decrement wraps at the bottom", ZOR_AtomicDecrement, min32, max32, max32},
        {"decrement of 1", ZOR_AtomicDecrement, 1, 0, 0},
        {"decrement of 0", ZOR_AtomicDecrement, 0, -1, -1},
        {"exchange returns the old value", [](ZOR_Int32* w) { return ZOR_AtomicExchange(w, 9); }, 3, 3, 9},
        {"exchange of the value held", [](ZOR_Int32* w) { return ZOR_AtomicExchange(w, 4); }, 4, 4, 4},
        {"exchange of the extremes", [](ZOR_Int32* w) { return ZOR_AtomicExchange(w, min32); }, max32, max32, min32},
        {"exchange-add returns the old value", [](ZOR_Int32* w) { return ZOR_AtomicExchangeAdd(w, 10); }, 5, 5, 15},
        {"exchange-add of 0", [](ZOR_Int32* w) { return ZOR_AtomicExchangeAdd(w, 0); }, 7, 7, 7},
        {"exchange-add of a negative", [](ZOR_Int32* w) { return ZOR_AtomicExchangeAdd(w, -5); }, 3, 3, -2},
        {"exchange-add wraps at the top", [](ZOR_Int32* w) { return ZOR_AtomicExchangeAdd(w, 2); }, max32, max32, min32 + 1},
        {"exchange-add wraps at the bottom", [](ZOR_Int32* w) { return ZOR_AtomicExchangeAdd(w, min32); }, min32, min32, 0},
        // Comparand second, new value third: swapped, the first case would
        // compare 7 against 9 and store nothing.
        {"compare-exchange that matches", [](ZOR_Int32* w) { return ZOR_AtomicCmpExchange(w, 7, 9); }, 7, 7, 9},
        {"compare-exchange that does not", [](ZOR_Int32* w) { return ZOR_AtomicCmpExchange(w, 7, 9); }, 8, 8, 8},
        {"compare-exchange with the new value as comparand", [](ZOR_Int32* w) { return ZOR_AtomicCmpExchange(w, 9, 7); }, 7, 7, 7},
        {"compare-exchange of equal values, matching", [](ZOR_Int32* w) { return ZOR_AtomicCmpExchange(w, 5, 5); }, 5, 5, 5},
        {"compare-exchange of equal values, not matching", [](ZOR_Int32* w) { return ZOR_AtomicCmpExchange(w, 5, 5); }, 6, 6, 6},
        {"compare-exchange at the extremes", [](ZOR_Int32* w) { return ZOR_AtomicCmpExchange(w, min32, max32); }, min32, min32, max32},
    });
}

// Every call must store a value no other call stored: a lost update repeats
// a value and leaves one out.
TEST(AtomicConcurrency, IncrementsReturnEachValueOnce)
{
    const int threads = stress_threads();
    const long per_thread = scaled(200000);
    ZOR_Int32 word = 0;
    // One list per thread, so that recording a result needs no lock and adds no ordering between
    // the threads.
    std::vector<std::vector<ZOR_Int32>> seen(threads);
    run_together(threads, [&](int t) {
        // Reserved before the loop, so that no reallocation interrupts the run of increments.
        seen[t].reserve(per_thread);
        for (long i = 0; i < per_thread; ++i) {
            seen[t].push_back(ZOR_AtomicIncrement(&word));
            step();
        }
    });

    std::vector<ZOR_Int32> all;
    for (const auto& s : seen)
        all.insert(all.end(), s.begin(), s.end());
    // Each list holds only its own thread's results, and how the threads interleave is arbitrary;
    // sorting leaves just the set of values to compare.
    std::sort(all.begin(), all.end());
    std::vector<ZOR_Int32> expected(threads * per_thread);
    // The word starts at 0 and increments return the new value, so N calls must give exactly 1 to
    // N. Had two calls both returned 5, the sorted results would hold 5 where 6 is expected.
    std::iota(expected.begin(), expected.end(), 1);
    EXPECT_EQ(peek(word), threads * per_thread);
    EXPECT_TRUE(all == expected) << "some value was returned twice or not at all";
}

// Each round adds a net 0, and addition modulo 2^32 gives the same sum in any order, so the word
// must end where it began however the threads interleave. A single lost update shifts the end
// value.
TEST(AtomicConcurrency, BalancedMixReturnsToTheStart)
{
    const int threads = stress_threads();
    const long per_thread = scaled(100000);
    // Near the top, so the word wraps back and forth while they run.
    const ZOR_Int32 start = max32 - 2;
    ZOR_Int32 word = start;
    ZOR_Int32 neighbour = 0;
    run_together(threads, [&](int t) {
        // Differs between threads (1000, 1001 and so on), so that one thread's lost addition is
        // not simply made good by another's subtraction.
        const ZOR_Int32 addend = 1000 + t;
        for (long i = 0; i < per_thread; ++i) {
            ZOR_AtomicIncrement(&word);
            // Run alone, thread 0 goes from 2147483645 to 2147483646, wraps here to -2147482650,
            // steps down to -2147482651, and the subtraction wraps it back to 2147483645.
            ZOR_AtomicExchangeAdd(&word, addend);
            ZOR_AtomicDecrement(&word);
            ZOR_AtomicExchangeAdd(&word, -addend);
            // Only ever incremented, so its total also shows that no round was skipped, which the
            // balanced word could not.
            ZOR_AtomicIncrement(&neighbour);
            step();
        }
    });
    EXPECT_EQ(peek(word), start);
    EXPECT_EQ(peek(neighbour), threads * per_thread);
}

// Tokens are never created or lost: what comes out of the swaps, plus what is
// left in the word, is exactly what went in, plus the first value.
TEST(AtomicConcurrency, ExchangeConservesTokens)
{
    const int threads = stress_threads();
    const long per_thread = scaled(100000);
    ZOR_Int32 word = 0;
    std::vector<std::vector<ZOR_Int32>> out(threads);
    run_together(threads, [&](int t) {
        out[t].reserve(per_thread);
        for (long i = 1; i <= per_thread; ++i) {
            // Every token is distinct and none is 0, the word's first value. With 100000 per
            // thread, thread 0 stores 1 to 100000 and thread 1 stores 100001 to 200000.
            out[t].push_back(ZOR_AtomicExchange(&word, static_cast<ZOR_Int32>(t * per_thread + i)));
            step();
        }
    });

    // The last token stored was never swapped out, so it is collected from the word itself.
    std::vector<ZOR_Int32> all{peek(word)};
    for (const auto& o : out)
        all.insert(all.end(), o.begin(), o.end());
    std::sort(all.begin(), all.end());
    // One more than the tokens stored, for the initial 0 that the first exchange takes out.
    std::vector<ZOR_Int32> expected(threads * per_thread + 1);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_TRUE(all == expected) << "a token was duplicated or lost";
}

// Builds an increment from compare-exchange: read the word, then store its successor only if the
// word has not changed since.
TEST(AtomicConcurrency, CompareExchangeCounter)
{
    const int threads = stress_threads();
    const long per_thread = scaled(50000);
    ZOR_Int32 word = 0;
    std::atomic<long> successes{0};
    run_together(threads, [&](int) {
        // Only a success advances the count; a thread that loses the race reads the word again and
        // retries.
        for (long done = 0; done < per_thread;) {
            const ZOR_Int32 seen = peek(word);
            // A success is the step: a compare-exchange that never stores
            // makes none.
            if (ZOR_AtomicCmpExchange(&word, seen, seen + 1) == seen) {
                ++done;
                step();
            }
        }
        // Added once, after the loop has reached per_thread successes, so the tally puts no extra
        // contention between the attempts.
        successes.fetch_add(per_thread);
    });
    // Two calls that both believed they stored the same successor would
    // leave the word short of the number of successes.
    EXPECT_EQ(peek(word), successes.load());
}

} // namespace
