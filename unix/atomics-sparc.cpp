// SPDX-License-Identifier: MIT
// The eight exported functions, written once over the platform primitives of
// sparc-atomics.h. The build puts one platform directory on the include path;
// nothing here depends on the processor.
#include "zor-psr.h"

#include <cstdint>

#include <sched.h>

#include "checks.h"
#include "race-annotations.h"
#include "sparc-atomics.h"

#if !defined(_REENTRANT) || !defined(NDEBUG)
#error "the library is built thread-safe and without assertions: -D_REENTRANT -DNDEBUG"
#endif
// Says so in the object's .comment, where the checks of the built file look.
__asm__(".ident \"zor_psr: _REENTRANT NDEBUG\"");

namespace {

using namespace zor::platform;
using zor::announce_acquire;
using zor::announce_atomic_word;
using zor::announce_lock_start;
using zor::announce_locked;
using zor::announce_release;
using zor::announce_try_failed;
using zor::announce_unlock_start;
using zor::announce_unlocked;
using zor::check_leave;
using zor::check_lock_word;
using zor::check_not_held;
using zor::check_word;
using zor::LongWait;
using zor::open_record;
using zor::record_held;

// Sums wrap modulo 2^32: add as unsigned, which is defined to wrap, and
// convert back, which C++20 defines as modular.
inline std::int32_t wrapping_add(std::int32_t a, std::int32_t b)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

// Increment and decrement. A failed compare-and-swap yields the word's
// current value, so the next pass starts from it without reading the word.
inline std::int32_t add_and_fetch(std::int32_t* word, std::int32_t step)
{
    std::int32_t expected = fresh_read(word);
    for (;;) {
        const std::int32_t desired = wrapping_add(expected, step);
        const std::int32_t observed = compare_and_swap(word, expected, desired);
        if (__builtin_expect(observed == expected, 1))
            return desired;
        expected = observed;
    }
}

} // namespace

extern "C" {

ZOR_Int32 ZOR_AtomicIncrement(ZOR_Int32* word)
{
    check_word(__func__, word);
    announce_atomic_word(word);
    announce_release(word);
    const std::int32_t result = add_and_fetch(word, 1);
    announce_acquire(word);
    return result;
}

ZOR_Int32 ZOR_AtomicDecrement(ZOR_Int32* word)
{
    check_word(__func__, word);
    announce_atomic_word(word);
    announce_release(word);
    const std::int32_t result = add_and_fetch(word, -1);
    announce_acquire(word);
    return result;
}

ZOR_Int32 ZOR_AtomicExchange(ZOR_Int32* word, ZOR_Int32 value)
{
    check_word(__func__, word);
    announce_atomic_word(word);
    announce_release(word);
    const std::int32_t previous = swap(word, value);
    store_completion_barrier();
    announce_acquire(word);
    return previous;
}

ZOR_Int32 ZOR_AtomicExchangeAdd(ZOR_Int32* word, ZOR_Int32 addend)
{
    check_word(__func__, word);
    announce_atomic_word(word);
    announce_release(word);
    release_barrier();
    std::int32_t expected;
    // Read afresh on every pass rather than trusting a failed compare's value.
    do
        expected = fresh_read(word);
    while (compare_and_swap(word, expected, wrapping_add(expected, addend)) != expected);
    release_barrier();
    announce_acquire(word);
    return expected;
}

ZOR_Int32 ZOR_AtomicCmpExchange(ZOR_Int32* word, ZOR_Int32 comparand, ZOR_Int32 value)
{
    check_word(__func__, word);
    announce_atomic_word(word);
    announce_release(word);
    release_barrier();
    const std::int32_t previous = compare_and_swap(word, comparand, value);
    announce_acquire(word);
    return previous;
}

void ZOR_EnterSpinLock(ZOR_Int32* lock)
{
    check_lock_word(__func__, lock);
    check_not_held(__func__, lock);
    announce_atomic_word(lock);
    announce_lock_start(lock, false);
    LongWait wait;
    for (;;) {
        const std::int32_t previous = swap(lock, 1);
        store_completion_barrier();
        if (__builtin_expect(previous == 0, 1))
            break;
        // Wait by reading only, so that waiters do not fight over the line
        // while the holder works; swap again only once it reads free.
        while (fresh_read(lock) != 0) {
            sched_yield();
            wait.looked(lock);
        }
    }
    record_held(lock);
    announce_locked(lock, false);
}

ZOR_Bool ZOR_TryEnterSpinLock(ZOR_Int32* lock)
{
    // A lock that this thread holds is no misuse here: the swap finds it
    // held and the call returns 0, as a signal handler may rely on.
    check_lock_word(__func__, lock);
    open_record();
    announce_atomic_word(lock);
    announce_lock_start(lock, true);
    const std::int32_t previous = swap(lock, 1);
    store_completion_barrier();
    if (previous != 0) {
        announce_try_failed(lock);
        return 0;
    }
    record_held(lock);
    announce_locked(lock, true);
    return 1;
}

void ZOR_LeaveSpinLock(ZOR_Int32* lock)
{
    check_leave(lock);
    announce_atomic_word(lock);
    announce_unlock_start(lock);
    release_barrier();
    plain_store(lock, 0);
    announce_unlocked(lock);
}

} // extern "C"
