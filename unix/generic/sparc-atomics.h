// SPDX-License-Identifier: MIT
// Portable platform primitives over std::atomic_ref, for any processor
// without sequences of its own. Each operation is at least as strongly
// ordered as on SPARC under total store order with its barriers.
#ifndef ZOR_SPARC_ATOMICS_H
#define ZOR_SPARC_ATOMICS_H

#include <atomic>
#include <cstdint>

namespace zor::platform {

using word_ref = std::atomic_ref<std::int32_t>;
static_assert(word_ref::is_always_lock_free, "a 32-bit atomic must not need a lock");

// Under TSO every store comes before every later store. A store-release or a
// relaxed store does not hold back a later plain store on a weakly ordered
// processor (aarch64, POWER, ARM, RISC-V), so the stores of an update and of
// a free are followed by this fence.
inline void later_store_fence()
{
    // Spelled apart from the release barrier's, so that a weakened copy of
    // the library can take out either alone.
    std::atomic_thread_fence(std::memory_order::release);
}

// The strong form: a spurious failure would yield the expected value with
// nothing stored, and callers take that value as proof of the store.
inline std::int32_t compare_and_swap(std::int32_t* word, std::int32_t expected, std::int32_t desired)
{
    word_ref(*word).compare_exchange_strong(expected, desired, std::memory_order_seq_cst);
    later_store_fence();
    return expected;
}

inline std::int32_t swap(std::int32_t* word, std::int32_t value)
{
    return word_ref(*word).exchange(value, std::memory_order_seq_cst);
}

inline void release_barrier()
{
    // Earlier loads and stores happen before any later store.
    std::atomic_thread_fence(std::memory_order_release);
}

inline void store_completion_barrier()
{
    // Orders the preceding swap's store before every later load and store.
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

inline std::int32_t fresh_read(std::int32_t* word)
{
    return word_ref(*word).load(std::memory_order_relaxed);
}

// Ordered after earlier accesses by the release barrier that always precedes
// it, and before later stores by the fence that follows.
inline void plain_store(std::int32_t* word, std::int32_t value)
{
    word_ref(*word).store(value, std::memory_order_relaxed);
    later_store_fence();
}

} // namespace zor::platform

#endif
