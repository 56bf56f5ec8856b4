// SPDX-License-Identifier: MIT
// The checked build's checks: what each misuse looks like, in words that say
// what the caller must do. Ownership is known from a small record, per
// thread, of the locks that the thread holds; a thread that holds more than
// it can record is no longer checked for ownership, rather than misjudged.
#include "checks.h"

#include "plain-access.h"

#include <cstdio>
#include <cstdlib>

namespace zor {

namespace {

struct HeldLocks {
    static constexpr int capacity = 16;
    const std::int32_t* locks[capacity];
    int count = 0;
    bool overflowed = false;

    int find(const std::int32_t* lock) const
    {
        for (int i = 0; i < count; ++i)
            if (locks[i] == lock)
                return i;
        return -1;
    }
};

thread_local HeldLocks held;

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
    if (held.find(lock) >= 0)
        misuse(function, lock, "this thread already holds the lock, which is not recursive: entering it again "
                               "would wait for ever; leave it first");
}

void record_held(const std::int32_t* lock)
{
    if (held.count < HeldLocks::capacity)
        held.locks[held.count++] = lock;
    else
        held.overflowed = true;
}

void check_leave(const std::int32_t* lock)
{
    const char* function = "ZOR_LeaveSpinLock";
    check_lock_word(function, lock);
    if (platform::fresh_read(lock) == 0)
        misuse(function, lock, "the lock is free; leave only a lock that you entered, once");
    const int at = held.find(lock);
    if (at >= 0)
        held.locks[at] = held.locks[--held.count];
    else if (!held.overflowed)
        misuse(function, lock, "this thread does not hold the lock; leave it from the thread that entered it");
}

} // namespace zor
