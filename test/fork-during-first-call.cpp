// SPDX-License-Identifier: MIT
// A process whose first call into the library is a try-enter on a new
// thread, while its first thread forks. A child that the fork gives a copy
// of the lock held holds a lock that another of the parent's threads held,
// which the man page lets it leave: the checked build must let it. Each
// round is a new process, so that each try-enter is its process's first
// call (the process that starts them never calls the library), and each
// forks after a different number of steps of its own, so that the forks
// fall all over the try-enter: every other round counts them from the
// thread's start, the others from when it is about to call, so that some
// children get the lock held even where the two threads seldom run at once.
//
// usage: fork-during-first-call ROUNDS
#include <zor-psr.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

ZOR_Int32 lock;
std::atomic<bool> forked;
std::atomic<bool> calling;

void* first_call(void*)
{
    calling = true;
    if (ZOR_TryEnterSpinLock(&lock) != 1)
        _exit(3);
    while (!forked.load())
        sched_yield();
    ZOR_LeaveSpinLock(&lock);
    return nullptr;
}

enum Round { left_free_copy, left_held_copy, stopped, failed };

Round round_in_new_process(long round)
{
    pthread_t thread;
    if (pthread_create(&thread, nullptr, first_call, nullptr) != 0)
        return failed;
    if (round % 2 == 1) {
        while (!calling.load())
            sched_yield();
    }
    const long steps = round / 2 % 64 * 20;
    for (long i = 0; i < steps; ++i)
        static_cast<void>(__atomic_load_n(&lock, __ATOMIC_RELAXED));
    const pid_t child = fork();
    if (child == 0) {
        // The child's first call, on the thread that came through the fork.
        if (__atomic_load_n(&lock, __ATOMIC_RELAXED) == 0)
            _exit(left_free_copy);
        ZOR_LeaveSpinLock(&lock);
        _exit(lock == 0 ? left_held_copy : failed);
    }
    forked = true;
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child)
        return failed;
    pthread_join(thread, nullptr);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT)
        return stopped;
    if (WIFEXITED(status) && (WEXITSTATUS(status) == left_free_copy || WEXITSTATUS(status) == left_held_copy))
        return static_cast<Round>(WEXITSTATUS(status));
    return failed;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s ROUNDS\n", argv[0]);
        return 2;
    }
    const long rounds = std::atol(argv[1]);
    long counts[4] = {};
    for (long round = 0; round < rounds; ++round) {
        const pid_t process = fork();
        if (process == 0)
            _exit(round_in_new_process(round));
        int status = 0;
        if (process < 0 || waitpid(process, &status, 0) != process || !WIFEXITED(status) ||
            WEXITSTATUS(status) > failed)
            ++counts[failed];
        else
            ++counts[WEXITSTATUS(status)];
    }
    const long held = counts[left_held_copy] + counts[stopped];
    std::printf("%ld rounds, each a new process whose first call was a try-enter on a new thread while its first "
                "thread forked: %ld children got the lock held, %ld of them were stopped leaving their copy; "
                "%ld got it free; %ld rounds failed otherwise\n",
                rounds, held, counts[stopped], counts[left_free_copy], counts[failed]);
    if (held == 0)
        std::printf("no child got the lock held: the rounds tested nothing\n");
    return held > 0 && counts[stopped] == 0 && counts[failed] == 0 ? 0 : 1;
}
