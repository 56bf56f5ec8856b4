// SPDX-License-Identifier: MIT
// Platform primitives for SPARC V9 instructions under total store order, in a
// 32-bit (V8+) or a 64-bit process: the words stay 32 bits either way, only
// the addresses widen. Each is one asm statement, so that it expands in place
// inside the function that uses it; the "memory" clobbers keep the compiler
// from moving the caller's loads and stores across them.
#ifndef ZOR_SPARC_ATOMICS_H
#define ZOR_SPARC_ATOMICS_H

#if !defined(__sparc__) || !defined(__sparc_v9__)
#error "unix/sun4u is for SPARC V9 instructions: 64-bit, or 32-bit V8+ (-m32 -mcpu=v9)"
#endif

#include <cstdint>

#include "plain-access.h"

namespace zor::platform {

// Stores desired if *word == expected; yields what *word held either way.
inline std::int32_t compare_and_swap(std::int32_t* word, std::int32_t expected, std::int32_t desired)
{
    __asm__ __volatile__("cas [%2], %3, %0"
                         : "+r"(desired), "+m"(*word)
                         : "r"(word), "r"(expected)
                         : "memory");
    return desired;
}

inline std::int32_t swap(std::int32_t* word, std::int32_t value)
{
    __asm__ __volatile__("swap [%2], %0"
                         : "+r"(value), "+m"(*word)
                         : "r"(word)
                         : "memory");
    return value;
}

inline void release_barrier()
{
    // Earlier loads and stores complete before any later store.
    __asm__ __volatile__("membar #LoadStore|#StoreStore" ::: "memory");
}

inline void store_completion_barrier()
{
    // Earlier stores, the preceding swap's included, complete before any
    // later load or store: TSO alone lets a load pass a buffered store.
    __asm__ __volatile__("membar #StoreLoad|#StoreStore" ::: "memory");
}

} // namespace zor::platform

#endif
