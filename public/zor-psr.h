/* SPDX-License-Identifier: MIT */
/**
 * @file zor-psr.h
 * libzor_psr: atomic operations on 32-bit words and a one-word spin lock.
 *
 * Every function takes the address of a word that the caller owns. The word
 * must be valid, writable and 4-byte aligned; nothing is checked. Arithmetic
 * wraps modulo 2^32. No function fails or reports anything.
 *
 *   ZOR_AtomicIncrement(w)          returns the new value.    No barrier
 *   ZOR_AtomicDecrement(w)          returns the new value.    of their own:
 *                                   the update orders as under TSO.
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
 *   ZOR_AtomicRead(w)               returns the word, read whole and afresh
 *                                   each call, as an acquire. Inline here,
 *                                   not a function of the library.
 *   ZOR_AtomicWrite(w, v)           stores v whole, as a release: what the
 *                                   thread did before it is visible to a
 *                                   thread that reads v. Inline here too.
 *
 * A lock word is 0 when free and non-zero when held; start it at 0. The lock
 * is not recursive and knows no owner: never enter a lock you hold, and leave
 * only a lock you entered.
 *
 * On every processor each function orders at least what it orders on SPARC
 * under total store order, where only a load may pass an earlier store to
 * another word. In C11 terms: increment, decrement and exchange-add are at
 * least memory_order_acq_rel, compare-exchange too (acquire when it does
 * not store), exchange memory_order_seq_cst; entering a lock is an acquire,
 * leaving it a release; ZOR_AtomicRead is an acquire, ZOR_AtomicWrite a
 * release.
 */
#ifndef ZOR_PSR_H
#define ZOR_PSR_H

#include <stdint.h>

/* ZOR_PSR_VERSION_MAJOR, _MINOR and _PATCH, written by the build. */
#include "zor-psr-version.h"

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

/** A 32-bit signed word in the caller's memory, 4-byte aligned and read and
 *  written only whole. Arithmetic on it wraps modulo 2^32. */
typedef int32_t ZOR_Int32;

/** The result of ZOR_TryEnterSpinLock(): 1 if the lock was acquired, 0 if not. */
typedef int ZOR_Bool;

/** Adds 1 to *word indivisibly.
 *  @param word a valid, writable, 4-byte-aligned word.
 *  @return the new value; INT32_MAX wraps to INT32_MIN.
 *  Ordering: no barrier of its own; earlier loads and stores come before the
 *  update and the update before later ones, a later load excepted, which
 *  may pass its store (at least memory_order_acq_rel). */
ZOR_API ZOR_NONNULL ZOR_Int32 ZOR_AtomicIncrement(ZOR_Int32 *word);

/** Subtracts 1 from *word indivisibly.
 *  @param word a valid, writable, 4-byte-aligned word.
 *  @return the new value; INT32_MIN wraps to INT32_MAX.
 *  Ordering: as ZOR_AtomicIncrement() (at least memory_order_acq_rel). */
ZOR_API ZOR_NONNULL ZOR_Int32 ZOR_AtomicDecrement(ZOR_Int32 *word);

/** Stores value in *word indivisibly.
 *  @param word a valid, writable, 4-byte-aligned word.
 *  @param value the value to store.
 *  @return the value *word held just before.
 *  Ordering: every store issued before the return, this one included, is
 *  complete before any later load or store. */
ZOR_API ZOR_NONNULL ZOR_Int32 ZOR_AtomicExchange(ZOR_Int32 *word, ZOR_Int32 value);

/** Adds addend to *word indivisibly; a negative addend subtracts.
 *  @param word a valid, writable, 4-byte-aligned word.
 *  @param addend the amount to add; 0 rewrites the value the word holds.
 *  @return the value *word held just before.
 *  Ordering: earlier loads and stores complete before the update, and the
 *  update before any later store. */
ZOR_API ZOR_NONNULL ZOR_Int32 ZOR_AtomicExchangeAdd(ZOR_Int32 *word, ZOR_Int32 addend);

/** Stores value in *word if *word equals comparand (comparand second, new
 *  value third); never fails spuriously.
 *  @param word a valid, writable, 4-byte-aligned word.
 *  @param comparand the value the word is compared with.
 *  @param value the value stored if they are equal.
 *  @return the value *word held just before, whether or not value was
 *          stored: the store took place exactly when it equals comparand.
 *  Ordering: earlier loads and stores complete before the update; nothing
 *  orders what follows. */
ZOR_API ZOR_NONNULL ZOR_Int32 ZOR_AtomicCmpExchange(ZOR_Int32 *word, ZOR_Int32 comparand,
                                                    ZOR_Int32 value);

/** Enters the spin lock *lock, waiting as long as another holds it: the
 *  waiter reads the word and calls sched_yield() after each look that finds
 *  it held. Not fair, not recursive, and not a cancellation point.
 *  @param lock a lock word, 0 when free; a thread never enters a lock it
 *         already holds (it would wait for ever).
 *  Ordering: an acquire; everything done before the matching
 *  ZOR_LeaveSpinLock() is visible once it returns. */
ZOR_API ZOR_NONNULL void ZOR_EnterSpinLock(ZOR_Int32 *lock);

/** Tries once to enter the spin lock *lock, without waiting. The word is 1
 *  afterwards whatever the outcome.
 *  @param lock a lock word, 0 when free.
 *  @return 1 if the calling thread now holds the lock; 0 if it was already
 *          held, by this thread or another.
 *  Ordering: on success, as ZOR_EnterSpinLock(). */
ZOR_API ZOR_NONNULL ZOR_MUST_USE ZOR_Bool ZOR_TryEnterSpinLock(ZOR_Int32 *lock);

/** Leaves the spin lock *lock by storing 0; waiters see it at their next
 *  look. The lock knows no owner: leave only a lock you entered.
 *  @param lock a lock word.
 *  Ordering: a release; every earlier load and store is complete before
 *  the freeing store. */
ZOR_API ZOR_NONNULL void ZOR_LeaveSpinLock(ZOR_Int32 *lock);

/* GCC from 4.7 and Clang have the __atomic built-ins, in every C and C++
 * mode. Under SPARC TSO an acquire load is a plain ld that the compiler may
 * not move later accesses above; the built-in gives exactly that, and
 * ThreadSanitizer sees it as an atomic load. A compiler without them is not
 * given a reader that might not be one. */
#if defined(__ATOMIC_ACQUIRE)
/** Reads *word whole, from memory at each call, as an acquire: the way to
 *  look at a word that other threads change through the functions above.
 *  A plain read may be hoisted out of a loop by the compiler, so that
 *  `while (*word == 0) {}` never ends, and is a data race to ThreadSanitizer.
 *  Inline in this header, not one of the library's functions.
 *  @param word a valid, 4-byte-aligned word.
 *  @return the value of the word.
 *  Ordering: an acquire; every load and store after it comes after it, so
 *  what a thread did before the call that stored the value read
 *  (ZOR_AtomicExchange(), ZOR_LeaveSpinLock(), ...) is visible after it. */
static __inline__ ZOR_NONNULL ZOR_Int32 ZOR_AtomicRead(const ZOR_Int32 *word)
{
    return __atomic_load_n(word, __ATOMIC_ACQUIRE);
}
#endif

/* Under SPARC TSO a release store is a plain st that the compiler may not
 * move earlier accesses below, which is what the built-in gives; it needs
 * neither the swap nor the store-completion barrier of ZOR_AtomicExchange(). */
#if defined(__ATOMIC_RELEASE)
/** Stores value in *word whole, as a release: the way to publish a word that
 *  other threads read with ZOR_AtomicRead(), when the old value is not
 *  needed. A plain store may be torn, merged or moved by the compiler, and
 *  is a data race to ThreadSanitizer. Inline in this header, not one of the
 *  library's functions.
 *  @param word a valid, writable, 4-byte-aligned word.
 *  @param value the value to store.
 *  Ordering: a release; every earlier load and store comes before it, so a
 *  thread whose ZOR_AtomicRead() returns value sees what this thread did
 *  before the call. Unlike ZOR_AtomicExchange(), nothing orders it before
 *  the later loads of this thread. */
static __inline__ ZOR_NONNULL void ZOR_AtomicWrite(ZOR_Int32 *word, ZOR_Int32 value)
{
    __atomic_store_n(word, value, __ATOMIC_RELEASE);
}
#endif

#ifdef __cplusplus
}
#endif

#endif /* ZOR_PSR_H */
