// SPDX-License-Identifier: MIT
// The checked build's checks: what each misuse looks like, in words that say
// what the caller must do. Ownership is known from a small record, per
// thread, of the locks that the thread holds. A lock that the record has no
// room for, or that it held in the parent of a forked process, is counted
// instead: while that count is above 0, a leave of a lock that the record
// does not hold is taken for one of them, not judged, and once it is back at
// 0 every leave is judged again.
#include "checks.h"

#include "plain-access.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <sys/types.h>
#include <unistd.h>

namespace zor {

namespace {

// A signal handler may call the lock functions on the thread that it
// interrupted, in the middle of an update of the record. Each update is
// ordered so that the handler's own calls, entering and leaving in pairs,
// leave it whole: a slot is counted before it is filled, and a slot beyond
// those filled holds no lock, so a handler never finds a stale one.
struct HeldLocks {
    static constexpr int capacity = 16;
    const std::int32_t* locks[capacity] = {};
    int count = 0;
    long unrecorded = 0;
    // The process that the record was made in. A forked child starts with a
    // copy of its parent's thread's record: the locks in it may be the
    // parent's, in memory that the two share, which the child may wait for.
    pid_t process = 0;

    int find(const std::int32_t* lock) const
    {
        for (int i = 0; i < count; ++i)
            if (locks[i] == lock)
                return i;
        return -1;
    }
};

thread_local constinit HeldLocks held;

// The calling thread's record, with what it held before a fork counted
// rather than kept.
HeldLocks& record()
{
    HeldLocks& r = held;
    const pid_t now = getpid();
    if (r.process != now) {
        r.unrecorded += r.count;
        r.count = 0;
        r.process = now;
    }
    return r;
}

[[noreturn]] void misuse(const char* function, const void* word, const char* what)
{
    std::fprintf(stderr, "%s(%p): %s\n", function, word, what);
    std::abort();
}

} // namespace

void check_word(const char* function, const std::int32_t* word)
{
    if (word == nullptr)
        misuse(function, word, "the word is a null pointer; pass the address of a 32-bit word that you own");
    if (reinterpret_cast<std::uintptr_t>(word) % 4 != 0)
        misuse(function, word, "the word is not aligned on 4 bytes; place it where an int32_t would be placed");
}

void check_lock_word(const char* function, const std::int32_t* lock)
{
    check_word(function, lock);
    const std::int32_t value = platform::fresh_read(lock);
    if (value != 0 && value != 1) {
        char what[200];
        std::snprintf(what, sizeof what,
                      "the lock word holds %d, neither 0 (free) nor 1 (held); start every lock word at 0 "
                      "and change it only through the lock functions", static_cast<int>(value));
        misuse(function, lock, what);
    }
}

void check_not_held(const char* function, const std::int32_t* lock)
{
    if (record().find(lock) >= 0)
        misuse(function, lock, "this thread already holds the lock, which is not recursive: entering it again "
                               "would wait for ever; leave it first");
}

void record_held(const std::int32_t* lock)
{
    HeldLocks& r = record();
    if (r.count < HeldLocks::capacity) {
        const int slot = r.count;
        r.count = slot + 1;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        r.locks[slot] = lock;
    } else {
        ++r.unrecorded;
    }
}

void check_leave(const std::int32_t* lock)
{
    const char* function = "ZOR_LeaveSpinLock";
    check_lock_word(function, lock);
    if (platform::fresh_read(lock) == 0)
        misuse(function, lock, "the lock is free; leave only a lock that you entered, once");
    HeldLocks& r = record();
    const int at = r.find(lock);
    if (at >= 0) {
        const int last = r.count - 1;
        r.locks[at] = r.locks[last];
        std::atomic_signal_fence(std::memory_order_seq_cst);
        r.locks[last] = nullptr;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        r.count = last;
    } else if (r.unrecorded > 0) {
        --r.unrecorded;
    } else {
        misuse(function, lock, "this thread does not hold the lock; leave it from the thread that entered it");
    }
}

} // namespace zor
