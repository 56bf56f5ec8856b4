// SPDX-License-Identifier: MIT
// Tells race detectors about the hand-overs that the instruction sequences
// make. A detector cannot see ordering made by inline assembly or by a
// stand-alone fence, so without this it reports every critical section as a
// race. In an ordinary build these expand to nothing.
#ifndef ZOR_RACE_ANNOTATIONS_H
#define ZOR_RACE_ANNOTATIONS_H

#include <cstdint>

// GCC says ThreadSanitizer is on with a macro, Clang with a feature test.
#if defined(__SANITIZE_THREAD__)
#define ZOR_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZOR_TSAN 1
#endif
#endif

#if defined(ZOR_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

#if defined(ZOR_VALGRIND)
// Helgrind first: drd.h then keeps its annotation macros instead of
// redefining them. The raw requests below are issued for both tools; each
// ignores the other's.
#include <valgrind/helgrind.h>
#include <valgrind/drd.h>
#endif

namespace zor {

// The word itself is the caller's atomic: its plain reads and stores in the
// sequences are ordered by the instructions around them, which Helgrind and
// DRD cannot see, so they are told not to check the word.
inline void announce_atomic_word([[maybe_unused]] std::int32_t* word)
{
#if defined(ZOR_VALGRIND)
    VALGRIND_DO_CLIENT_REQUEST_STMT(_VG_USERREQ__HG_ARANGE_MAKE_UNTRACKED, word, sizeof *word, 0, 0, 0);
    VALGRIND_DO_CLIENT_REQUEST_STMT(VG_USERREQ__DRD_START_SUPPRESSION, word, sizeof *word, 0, 0, 0);
#endif
}

// Everything the calling thread did so far happens before whatever a later
// announce_acquire on the same word is followed by.
inline void announce_release([[maybe_unused]] std::int32_t* word)
{
#if defined(ZOR_TSAN)
    __tsan_release(word);
#endif
#if defined(ZOR_VALGRIND)
    VALGRIND_DO_CLIENT_REQUEST_STMT(_VG_USERREQ__HG_USERSO_SEND_PRE, word, 0, 0, 0, 0);
    VALGRIND_DO_CLIENT_REQUEST_STMT(VG_USERREQ__DRD_ANNOTATE_HAPPENS_BEFORE, word, 0, 0, 0, 0);
#endif
}

inline void announce_acquire([[maybe_unused]] std::int32_t* word)
{
#if defined(ZOR_TSAN)
    __tsan_acquire(word);
#endif
#if defined(ZOR_VALGRIND)
    VALGRIND_DO_CLIENT_REQUEST_STMT(_VG_USERREQ__HG_USERSO_RECV_POST, word, 0, 0, 0, 0);
    VALGRIND_DO_CLIENT_REQUEST_STMT(VG_USERREQ__DRD_ANNOTATE_HAPPENS_AFTER, word, 0, 0, 0, 0);
#endif
}

// The lock, told to the detectors as a lock rather than as happens-before
// edges, so that they report lock-order inversions, leaving a lock that is
// not held, and which locks a racing thread held. The word has no
// constructor, so ThreadSanitizer is told it lives as long as the program.
// Helgrind takes its own requests for a user-written mutex; DRD, which has
// none for a plain mutex, keeps seeing the hand-over as happens-before.
#if defined(ZOR_TSAN)
constexpr unsigned tsan_lock_word = __tsan_mutex_linker_init;
#endif

inline void announce_lock_start([[maybe_unused]] std::int32_t* lock, [[maybe_unused]] bool trying)
{
#if defined(ZOR_TSAN)
    __tsan_mutex_pre_lock(lock, tsan_lock_word | (trying ? __tsan_mutex_try_lock : 0));
#endif
#if defined(ZOR_VALGRIND)
    VALGRIND_HG_MUTEX_LOCK_PRE(lock, trying ? 1 : 0);
#endif
}

inline void announce_locked([[maybe_unused]] std::int32_t* lock, [[maybe_unused]] bool trying)
{
#if defined(ZOR_TSAN)
    __tsan_mutex_post_lock(lock, tsan_lock_word | (trying ? __tsan_mutex_try_lock : 0), 0);
#endif
#if defined(ZOR_VALGRIND)
    VALGRIND_HG_MUTEX_LOCK_POST(lock);
    VALGRIND_DO_CLIENT_REQUEST_STMT(VG_USERREQ__DRD_ANNOTATE_HAPPENS_AFTER, lock, 0, 0, 0, 0);
#endif
}

inline void announce_try_failed([[maybe_unused]] std::int32_t* lock)
{
#if defined(ZOR_TSAN)
    __tsan_mutex_post_lock(lock, tsan_lock_word | __tsan_mutex_try_lock | __tsan_mutex_try_lock_failed, 0);
#endif
}

inline void announce_unlock_start([[maybe_unused]] std::int32_t* lock)
{
#if defined(ZOR_TSAN)
    __tsan_mutex_pre_unlock(lock, 0);
#endif
#if defined(ZOR_VALGRIND)
    VALGRIND_HG_MUTEX_UNLOCK_PRE(lock);
    VALGRIND_DO_CLIENT_REQUEST_STMT(VG_USERREQ__DRD_ANNOTATE_HAPPENS_BEFORE, lock, 0, 0, 0, 0);
#endif
}

inline void announce_unlocked([[maybe_unused]] std::int32_t* lock)
{
#if defined(ZOR_TSAN)
    __tsan_mutex_post_unlock(lock, 0);
#endif
#if defined(ZOR_VALGRIND)
    VALGRIND_HG_MUTEX_UNLOCK_POST(lock);
#endif
}

} // namespace zor

#endif
