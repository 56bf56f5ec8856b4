// SPDX-License-Identifier: MIT
// The checked build's checks: what each misuse looks like, in words that say
// what the caller must do. Ownership is known from a small record, per
// thread, of the locks that the thread holds. A lock that the record has no
// room for is counted instead: while that count is above 0, a leave of a
// lock that the record does not hold is taken for one of them, not judged,
// and once it is back at 0 every leave is judged again.
//
// Signal handlers call these on the thread that they interrupted, and in a
// library loaded with dlopen, so nothing here allocates: the record is
// initial-exec thread-local storage, which the loader places when it loads
// the library, where dynamic thread-local storage would be allocated with
// malloc on the thread's first call.
#include "checks.h"

#include "plain-access.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace zor {

namespace {

// Relaxed atomics, which a handler on the same thread may read whole; the
// signal fences between them keep the order that a handler relies on.
template <class T>
T get(const std::atomic<T>& field)
{
    return field.load(std::memory_order_relaxed);
}

template <class T, class U>
void put(std::atomic<T>& field, U value)
{
    field.store(value, std::memory_order_relaxed);
}

void signal_fence() { std::atomic_signal_fence(std::memory_order_seq_cst); }

// A fork is known for certain from a word that the kernel presents to a
// forked child as 0 (MADV_WIPEONFORK): the first call in a process finds it
// 0 and gives the process a generation greater than its ancestors'. The
// word lies in the library's zero-filled data, which the loader maps as
// anonymous memory and unmaps at dlclose, on a page of its own whatever the
// page size, up to the largest that Linux uses. Where the advice is not
// taken (qemu's user mode accepts and ignores it), the process id still
// tells the fork, though not once an id has been used again.
constexpr std::size_t largest_page = 65536;
std::uint32_t wipe_area[2 * largest_page / sizeof(std::uint32_t)];
std::atomic<std::uint32_t*> wiped_word;
// Ordinary data, copied into a child: the generation of the last process
// that called, which a child finds without its own, and the id of the
// process that last stamped it.
std::atomic<std::uint32_t> latest_generation;
std::atomic<std::uint32_t> stamped_process;

// The wiped word holds the generation and the stamp the process id, each
// shifted left by one, with the lowest bit set if what it replaced says that
// the process was forked from one that had called. Each is set once per
// process, by the first compare-and-swap that finds the copy it was given:
// a first call that another overtook takes the finding that won, and none
// can undo another's.
constexpr std::uint32_t forked_bit = 1;

std::size_t page_size() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

std::atomic_ref<std::uint32_t> wiped_generation()
{
    std::uint32_t* word = wiped_word.load(std::memory_order_relaxed);
    if (word == nullptr) {
        const auto area = reinterpret_cast<std::uintptr_t>(wipe_area);
        const std::size_t page = page_size();
        word = page > largest_page ? wipe_area : reinterpret_cast<std::uint32_t*>((area + page - 1) / page * page);
        wiped_word.store(word, std::memory_order_relaxed);
    }
    return std::atomic_ref<std::uint32_t>(*word);
}

struct Process {
    std::uint32_t generation;
    pid_t id;
    // Forked from a process that had called the library.
    bool forked;
};

// The first call in this process may run on several threads at once, in a
// handler that interrupted one, and beside a fork on another thread. A lock
// call asks before it can hold a lock, so that a fork that copies the lock
// held copies this process's latest generation and stamp too.
Process this_process()
{
    const std::atomic_ref<std::uint32_t> wiped = wiped_generation();
    const auto id = static_cast<std::uint32_t>(getpid());
    std::uint32_t mark = wiped.load();
    const std::uint32_t latest = latest_generation.load();
    std::uint32_t stamp = stamped_process.load();
    if (mark != 0 && latest == mark >> 1 && stamp >> 1 == id)
        return {mark >> 1, static_cast<pid_t>(id), ((mark | stamp) & forked_bit) != 0};
    if (mark == 0) {
        // The advice is given again in each process: harmless where it holds.
        if (page_size() <= largest_page)
            madvise(wiped_word.load(std::memory_order_relaxed), page_size(), MADV_WIPEONFORK);
        const std::uint32_t fresh = (latest + 1) << 1 | (latest != 0 ? forked_bit : 0);
        if (wiped.compare_exchange_strong(mark, fresh))
            mark = fresh;
    }
    // Before the stamp: a call that finds the stamp its own finds the latest
    // generation already this process's, for a child to build on.
    latest_generation.store(mark >> 1);
    if (stamp >> 1 != id) {
        const std::uint32_t fresh = id << 1 | (stamp != 0 ? forked_bit : 0);
        if (stamped_process.compare_exchange_strong(stamp, fresh))
            stamp = fresh;
    }
    return {mark >> 1, static_cast<pid_t>(id), ((mark | stamp) & forked_bit) != 0};
}

// A signal handler may call the lock functions on the thread that it
// interrupted, in the middle of an update of the record. Each update is
// ordered so that the handler's own calls, entering and leaving in pairs,
// leave it whole: a slot is counted before it is filled, and a slot beyond
// those filled holds no lock, so a handler never finds a stale one.
struct HeldLocks {
    static constexpr int capacity = 16;
    std::atomic<const std::int32_t*> locks[capacity] = {};
    std::atomic<int> count = 0;
    std::atomic<long> unrecorded = 0;
    // The process that the record was made in, by generation and by id. A
    // forked child starts with a copy of its parent's thread's record.
    std::atomic<std::uint32_t> generation = 0;
    std::atomic<pid_t> process = 0;
    // Made in a parent: the locks that the parent's other threads held are
    // held in this process's private copies too, and this thread may leave
    // them, so a leave of a lock that the record does not hold is not judged.
    std::atomic<bool> forked = false;

    int find(const std::int32_t* lock) const
    {
        const int n = get(count);
        for (int i = 0; i < n; ++i)
            if (get(locks[i]) == lock)
                return i;
        return -1;
    }
};

thread_local constinit HeldLocks held [[gnu::tls_model("initial-exec")]];

// The calling thread's record, emptied if it was made in another process.
// A handler may interrupt the reset at any point and make it itself: each
// step is a store that repeating does not change, and the fork is marked
// before the record is emptied, and both before the record is stamped.
HeldLocks& record()
{
    HeldLocks& r = held;
    const Process process = this_process();
    const std::uint32_t made_in = get(r.generation);
    const pid_t made_by = get(r.process);
    if (made_in == process.generation && made_by == process.id)
        return r;
    // A record never used has neither stamp, and one half stamped has this
    // process's. Unused, it is the parent's too if this is the thread that
    // came through the fork.
    const bool from_parent = (made_in != 0 && made_in != process.generation) ||
                             (made_by != 0 && made_by != process.id) || (process.forked && gettid() == process.id);
    if (from_parent) {
        put(r.forked, true);
        signal_fence();
    }
    put(r.count, 0);
    signal_fence();
    for (auto& slot : r.locks)
        put(slot, nullptr);
    signal_fence();
    put(r.generation, process.generation);
    put(r.process, process.id);
    return r;
}

[[noreturn]] void misuse(const char* function, const void* word, const char* what)
{
    std::fprintf(stderr, "%s(%p): %s\n", function, word, what);
    std::abort();
}

// A line of text built without allocating or taking a lock, for what is said
// without stopping the program (and perhaps from a signal handler).
class Line {
public:
    Line& operator<<(const char* text)
    {
        for (; *text != '\0' && length_ < capacity; ++text)
            text_[length_++] = *text;
        return *this;
    }
    Line& operator<<(unsigned long number) { return digits(number, 10, 1); }
    Line& operator<<(std::int32_t number)
    {
        if (number >= 0)
            return digits(static_cast<std::uint32_t>(number), 10, 1);
        *this << "-";
        return digits(0 - static_cast<std::uintmax_t>(static_cast<std::int64_t>(number)), 10, 1);
    }
    Line& operator<<(const void* address)
    {
        *this << "0x";
        return digits(reinterpret_cast<std::uintptr_t>(address), 16, 1);
    }
    // A word in hex with all its digits, where a fill pattern shows.
    Line& hex(std::uint32_t word)
    {
        *this << "0x";
        return digits(word, 16, 8);
    }
    const char* text()
    {
        text_[length_] = '\0';
        return text_;
    }
    std::size_t length() const { return length_; }

private:
    Line& digits(std::uintmax_t number, unsigned base, int width)
    {
        char reversed[24];
        int n = 0;
        do {
            reversed[n++] = "0123456789abcdef"[number % base];
            number /= base;
        } while (number != 0 || n < width);
        while (n > 0 && length_ < capacity)
            text_[length_++] = reversed[--n];
        return *this;
    }

    static constexpr std::size_t capacity = 512;
    char text_[capacity + 1];
    std::size_t length_ = 0;
};

// What the lock check and the long wait say of a lock word that holds
// neither 0 nor 1.
void say_not_a_lock_value(Line& line, std::int32_t value)
{
    line << "the lock word holds " << value << " (";
    line.hex(static_cast<std::uint32_t>(value)) << "), neither 0 (free) nor 1 (held)";
}

// A notice is advice: written at once, or dropped. It never waits for the
// reader of a full pipe or a terminal, never raises SIGPIPE (nor leaves it
// pending) where the reader has gone, nor SIGTTOU, which would stop a
// background job whose terminal says tostop; it is no cancellation point,
// and leaves errno as it was, for the code that a handler interrupted.
void write_notice(Line& line)
{
    const int saved_errno = errno;
    int cancel_state = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    struct stat where;
    if (fstat(STDERR_FILENO, &where) == 0) {
        if (S_ISSOCK(where.st_mode)) {
            send(STDERR_FILENO, line.text(), line.length(), MSG_DONTWAIT | MSG_NOSIGNAL);
        } else if (S_ISREG(where.st_mode) || S_ISBLK(where.st_mode)) {
            // A file takes the line at once, at the program's own offset.
            [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, line.text(), line.length());
        } else {
            // A pipe or a terminal, through a description of its own that does
            // not wait. SIGPIPE is blocked meanwhile, and taken back if the
            // write raised it; a terminal lets a background job whose SIGTTOU
            // is blocked write, and raises nothing.
            sigset_t pipe_signal;
            sigemptyset(&pipe_signal);
            sigaddset(&pipe_signal, SIGPIPE);
            sigset_t blocked;
            sigemptyset(&blocked);
            sigaddset(&blocked, SIGPIPE);
            sigaddset(&blocked, SIGTTOU);
            sigset_t kept;
            pthread_sigmask(SIG_BLOCK, &blocked, &kept);
            sigset_t pending;
            const bool was_pending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
            const int own = open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (own >= 0) {
                const bool broken = write(own, line.text(), line.length()) < 0 && errno == EPIPE;
                close(own);
                if (broken && !was_pending) {
                    const timespec at_once = {};
                    sigtimedwait(&pipe_signal, nullptr, &at_once);
                }
            }
            pthread_sigmask(SIG_SETMASK, &kept, nullptr);
        }
    }
    pthread_setcancelstate(cancel_state, nullptr);
    errno = saved_errno;
}

std::int64_t monotonic_nanoseconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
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
        Line what;
        say_not_a_lock_value(what, value);
        what << "; start every lock word at 0 and change it only through the lock functions";
        misuse(function, lock, what.text());
    }
}

void check_not_held(const char* function, const std::int32_t* lock)
{
    if (record().find(lock) >= 0)
        misuse(function, lock, "this thread already holds the lock, which is not recursive: entering it again "
                               "would wait for ever; leave it first");
}

void open_record() { record(); }

void record_held(const std::int32_t* lock)
{
    HeldLocks& r = record();
    const int slot = get(r.count);
    if (slot < HeldLocks::capacity) {
        put(r.count, slot + 1);
        signal_fence();
        put(r.locks[slot], lock);
    } else {
        put(r.unrecorded, get(r.unrecorded) + 1);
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
        const int last = get(r.count) - 1;
        put(r.locks[at], get(r.locks[last]));
        signal_fence();
        put(r.locks[last], nullptr);
        signal_fence();
        put(r.count, last);
    } else if (get(r.forked)) {
        // A copy of a lock that the parent held, by this thread or another.
    } else if (get(r.unrecorded) > 0) {
        put(r.unrecorded, get(r.unrecorded) - 1);
    } else {
        misuse(function, lock, "this thread does not hold the lock; leave it from the thread that entered it");
    }
}

bool told_of_long_wait(const std::int32_t* lock, std::int64_t& first_look)
{
    constexpr std::int64_t long_wait = 10 * std::int64_t{1000000000};
    const std::int64_t now = monotonic_nanoseconds();
    if (first_look == 0) {
        first_look = now;
        return false;
    }
    if (now - first_look < long_wait)
        return false;
    const HeldLocks& r = record();
    Line line;
    line << "ZOR_EnterSpinLock(" << static_cast<const void*>(lock) << "): has waited "
         << static_cast<unsigned long>(long_wait / 1000000000) << " s for the lock, and waits on; ";
    const std::int32_t value = platform::fresh_read(lock);
    if (value != 0 && value != 1) {
        say_not_a_lock_value(line, value);
        line << ", written by something other than the lock functions; ";
    }
    if (r.find(lock) >= 0) {
        line << "this thread's record holds it: the thread waits for itself";
    } else {
        line << "this thread's record does not hold it: another thread holds it, or the word was made 1 "
                "without an enter";
        if (get(r.unrecorded) > 0)
            line << ", or this thread holds it among the " << static_cast<unsigned long>(get(r.unrecorded))
                 << " locks beyond its record";
        if (get(r.forked))
            line << ", or it was held when this process was forked";
    }
    line << "\n";
    write_notice(line);
    return true;
}

} // namespace zor
