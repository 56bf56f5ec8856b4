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

} // namespace zor

#endif
