// SPDX-License-Identifier: MIT
// A thread's first call into a library loaded with dlopen, made from a
// signal handler that interrupted malloc. Storage that the loader allocates
// for the thread on first use (dynamic thread-local storage) would have the
// handler call malloc inside malloc: the thread then deadlocks on the heap's
// lock, or the heap is corrupted and the C library aborts.
//
// usage: first-call-in-handler PATH-TO-LIBRARY ROUNDS
#include <zor-psr.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

namespace {

using TryEnter = ZOR_Bool (*)(ZOR_Int32*);
using Leave = void (*)(ZOR_Int32*);

TryEnter try_enter;
Leave leave;

std::atomic<bool> started;
std::atomic<bool> handled;
volatile sig_atomic_t entered;

void handler(int)
{
    ZOR_Int32 lock = 0;
    entered = try_enter(&lock);
    leave(&lock);
    handled.store(true, std::memory_order_relaxed);
}

// Blocks of sizes beyond the per-thread cache, so that each malloc and free
// takes the heap's lock: most of the thread's time is spent holding it.
void* allocate_until_handled(void*)
{
    started.store(true);
    std::size_t size = 1100;
    while (!handled.load(std::memory_order_relaxed)) {
        void* volatile block = std::malloc(size);
        static_cast<char*>(block)[0] = 1;
        std::free(block);
        size = size < 4000 ? size + 97 : 1100;
    }
    return nullptr;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PATH-TO-LIBRARY ROUNDS\n", argv[0]);
        return 2;
    }
    const long rounds = std::atol(argv[2]);
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    try_enter = reinterpret_cast<TryEnter>(dlsym(library, "ZOR_TryEnterSpinLock"));
    leave = reinterpret_cast<Leave>(dlsym(library, "ZOR_LeaveSpinLock"));
    if (try_enter == nullptr || leave == nullptr) {
        std::fprintf(stderr, "dlsym: %s\n", dlerror());
        return 1;
    }
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);

    // A round that a deadlock holds up is given up after this long.
    constexpr int give_up_seconds = 10;
    const std::time_t began = std::time(nullptr);
    for (long round = 0; round < rounds; ++round) {
        started = false;
        handled = false;
        entered = 0;
        pthread_t thread;
        if (pthread_create(&thread, nullptr, allocate_until_handled, nullptr) != 0) {
            std::perror("pthread_create");
            return 1;
        }
        while (!started)
            sched_yield();
        // Land the signal at a different point of the loop in each round.
        const timespec pause = {0, (round % 50) * 2000};
        nanosleep(&pause, nullptr);
        pthread_kill(thread, SIGUSR1);
        timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += give_up_seconds;
        const int joined = pthread_timedjoin_np(thread, nullptr, &deadline);
        if (joined == ETIMEDOUT) {
            std::printf("round %ld of %ld: the handler's first call did not return within %d s "
                        "(deadlocked inside malloc?)\n", round + 1, rounds, give_up_seconds);
            std::fflush(stdout);
            _exit(1);
        }
        if (entered != 1) {
            std::printf("round %ld of %ld: the handler's try-enter of a free lock returned %d\n", round + 1,
                        rounds, static_cast<int>(entered));
            return 1;
        }
    }
    std::printf("%ld rounds, each a new thread's first call made from a handler that interrupted its "
                "malloc loop, in %ld s\n", rounds, static_cast<long>(std::time(nullptr) - began));
    return 0;
}
