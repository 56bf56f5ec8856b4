// SPDX-License-Identifier: MIT
// Platform primitives for x86-64 and 32-bit x86, written for its own memory model: stores
// are never reordered with earlier loads or stores, and a locked instruction
// completes every buffered store before it finishes.
#ifndef ZOR_SPARC_ATOMICS_H
#define ZOR_SPARC_ATOMICS_H

#if !defined(__x86_64__) && !defined(__i386__)
#error "unix/i86pc is for x86-64 and 32-bit x86"
#endif

#include <cstdint>

#include "plain-access.h"

namespace zor::platform {

// Stores desired if *word == expected; yields what *word held either way.
inline std::int32_t compare_and_swap(std::int32_t* word, std::int32_t expected, std::int32_t desired)
{
    __asm__ __volatile__("lock cmpxchgl %2, %1"
                         : "+a"(expected), "+m"(*word)
                         : "r"(desired)
                         : "memory", "cc");
    return expected;
}

inline std::int32_t swap(std::int32_t* word, std::int32_t value)
{
    // xchg with a memory operand is locked without a prefix.
    __asm__ __volatile__("xchgl %0, %1"
                         : "+r"(value), "+m"(*word)
                         :
                         : "memory");
    return value;
}

inline void release_barrier()
{
    // x86 never lets a store pass an earlier load or store: only the
    // compiler must be stopped.
    __asm__ __volatile__("" ::: "memory");
}

inline void store_completion_barrier()
{
    // Always follows a swap, and xchg has already drained the store buffer:
    // no mfence, only a compiler barrier.
    __asm__ __volatile__("" ::: "memory");
}

} // namespace zor::platform

#endif
