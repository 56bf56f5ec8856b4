/* SPDX-License-Identifier: MIT */
/*
 * libzor_psr: atomic operations on 32-bit words and a one-word spin lock.
 *
 * Every function takes the address of a word that the caller owns. The word
 * must be valid, writable and 4-byte aligned; nothing is checked. Arithmetic
 * wraps modulo 2^32. No function fails or reports anything.
 *
 *   ZOR_AtomicIncrement(w)          returns the new value.    No ordering
 *   ZOR_AtomicDecrement(w)          returns the new value.    beyond the
 *                                   indivisible update itself.
 *   ZOR_AtomicExchange(w, v)        returns the old value. Stores issued
 *                                   before it, its own included, complete
 *                                   before any later load or store.
 *   ZOR_AtomicExchangeAdd(w, a)     returns the old value. Earlier loads and
 *                                   stores complete before the update, and
 *                                   before any store that follows it.
 *   ZOR_AtomicCmpExchange(w, c, v)  stores v if *w == c; returns the old
 *                                   value either way. Earlier loads and
 *                                   stores complete before the update.
 *
 *   ZOR_EnterSpinLock(l)            returns holding the lock, yielding the
 *                                   processor while another holds it.
 *   ZOR_TryEnterSpinLock(l)         returns 1 if it now holds the lock, 0 if
 *                                   the lock was already held.
 *   ZOR_LeaveSpinLock(l)            frees the lock. Everything done before it
 *                                   is visible to the next thread that enters.
 *
 * A lock word is 0 when free and non-zero when held; start it at 0. The lock
 * is not recursive and knows no owner: never enter a lock you hold, and leave
 * only a lock you entered.
 */
#ifndef ZOR_PSR_H
#define ZOR_PSR_H

#include <stdint.h>

#if defined(__GNUC__)
#define ZOR_API __attribute__((visibility("default")))
#else
#define ZOR_API
#endif

/* A null word draws a warning where the compiler can see it, and an ignored
 * try-enter result always does. The checked build of the library itself is
 * compiled without them, so that its own null checks stay. */
#if defined(__has_attribute) && !defined(ZOR_PSR_KEEP_NULL_CHECKS)
#if __has_attribute(nonnull)
#define ZOR_NONNULL __attribute__((nonnull))
#endif
#endif
#if defined(__has_attribute)
#if __has_attribute(warn_unused_result)
#define ZOR_MUST_USE __attribute__((warn_unused_result))
#endif
#endif
#ifndef ZOR_NONNULL
#define ZOR_NONNULL
#endif
#ifndef ZOR_MUST_USE
#define ZOR_MUST_USE
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A 32-bit word in the caller's memory, read and written only whole. */
typedef int32_t ZOR_Int32;

/* Result of ZOR_TryEnterSpinLock: 1 acquired, 0 not. */
typedef int ZOR_Bool;

ZOR_API ZOR_NONNULL ZOR_Int32 ZOR_AtomicIncrement(ZOR_Int32 *word);
ZOR_API ZOR_NONNULL ZOR_Int32 ZOR_AtomicDecrement(ZOR_Int32 *word);
ZOR_API ZOR_NONNULL ZOR_Int32 ZOR_AtomicExchange(ZOR_Int32 *word, ZOR_Int32 value);
ZOR_API ZOR_NONNULL ZOR_Int32 ZOR_AtomicExchangeAdd(ZOR_Int32 *word, ZOR_Int32 addend);
ZOR_API ZOR_NONNULL ZOR_Int32 ZOR_AtomicCmpExchange(ZOR_Int32 *word, ZOR_Int32 comparand,
                                                    ZOR_Int32 value);

ZOR_API ZOR_NONNULL void ZOR_EnterSpinLock(ZOR_Int32 *lock);
ZOR_API ZOR_NONNULL ZOR_MUST_USE ZOR_Bool ZOR_TryEnterSpinLock(ZOR_Int32 *lock);
ZOR_API ZOR_NONNULL void ZOR_LeaveSpinLock(ZOR_Int32 *lock);

#ifdef __cplusplus
}
#endif

#endif /* ZOR_PSR_H */
