// SPDX-License-Identifier: MIT
// The checked build across fork: what a child may do with the locks that it
// was copied with, a process id used again, and the first call after a fork
// interrupted by a signal handler at each of its instructions.
#include <zor-psr.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <link.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/ucontext.h>
#include <sys/wait.h>
#include <unistd.h>

#include "stress.h"

namespace {

// The wait status of a forked child. Each does microseconds of work: one
// still running after the suite's no-progress limit waits for a lock that a
// broken leave never freed, and is killed, and the test program stopped.
int wait_for_child(pid_t child)
{
    const auto deadline = std::chrono::steady_clock::now() + zor_test::no_progress_limit;
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            zor_test::hung("a forked child to end", 0, 1);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return status;
}

// Runs `body` in a forked child and returns its wait status; the child's
// misuse report goes to this process's standard error.
int status_of_child(const std::function<void()>& body)
{
    const pid_t child = fork();
    if (child == 0) {
        body();
        _exit(0);
    }
    return wait_for_child(child);
}

// For a death test: this process dies if the forked child did.
void in_child(const std::function<void()>& body)
{
    const int status = status_of_child(body);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        _exit(1);
}

std::string describe(int status)
{
    if (WIFSIGNALED(status))
        return "killed by signal " + std::to_string(WTERMSIG(status));
    return "exit status " + std::to_string(WEXITSTATUS(status));
}

// A private lock that another thread holds while the object lives.
class HeldByAnotherThread {
public:
    HeldByAnotherThread()
        : thread_([this] {
              ZOR_EnterSpinLock(&lock);
              entered_ = true;
              while (!release_)
                  sched_yield();
              ZOR_LeaveSpinLock(&lock);
          })
    {
        zor_test::Watchdog watchdog("another thread entering a free lock");
        while (!entered_)
            sched_yield();
    }
    ~HeldByAnotherThread()
    {
        release_ = true;
        thread_.join();
    }

    ZOR_Int32 lock = 0;

private:
    std::atomic<bool> entered_{false};
    std::atomic<bool> release_{false};
    std::thread thread_;
};

// The man page lets a child leave its copy of a lock that the parent held,
// whichever of the parent's threads held it, and whether or not the thread
// that forks had called the library before.
TEST(CheckedFork, ChildLeavesItsCopiesOfTheParentsLocks)
{
    for (const bool forker_called_before : {true, false}) {
        SCOPED_TRACE(forker_called_before ? "the forking thread holds a lock" : "the forking thread made no call");
        HeldByAnotherThread other;
        int status = 0;
        // A new thread forks, with a record that nothing has used yet.
        std::thread([&] {
            ZOR_Int32 own = 0;
            if (forker_called_before)
                ZOR_EnterSpinLock(&own);
            status = status_of_child([&] {
                ZOR_LeaveSpinLock(&other.lock);
                if (forker_called_before)
                    ZOR_LeaveSpinLock(&own);
                // Its own locks are judged as in any process.
                ZOR_Int32 lock = 0;
                ZOR_EnterSpinLock(&lock);
                ZOR_LeaveSpinLock(&lock);
            });
            if (forker_called_before)
                ZOR_LeaveSpinLock(&own);
        }).join();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
    }
}

// What the child is still judged on: the thread that came through the fork
// only loses the judgement of a leave of a lock that it did not enter in the
// child. (`copy` is one that it held when it forked: under qemu, a child of
// a process with more than one thread cannot start a thread of its own.)
TEST(CheckedForkDeathTest, ChildIsJudgedOnEverythingElse)
{
    const struct {
        const char* name;
        std::function<void(ZOR_Int32* copy)> misuse;
        const char* report;
    } cases[] = {
        {"a thread that the child starts leaves a copy",
         [](ZOR_Int32* copy) { std::thread([copy] { ZOR_LeaveSpinLock(copy); }).join(); },
         "^ZOR_LeaveSpinLock\\(0x[0-9a-f]+\\): this thread does not hold the lock"},
        {"the child leaves a free lock",
         [](ZOR_Int32* copy) {
             ZOR_LeaveSpinLock(copy);
             ZOR_LeaveSpinLock(copy);
         },
         "^ZOR_LeaveSpinLock\\(0x[0-9a-f]+\\): the lock is free"},
        {"the child enters a lock twice",
         [](ZOR_Int32*) {
             ZOR_Int32 lock = 0;
             ZOR_EnterSpinLock(&lock);
             ZOR_EnterSpinLock(&lock);
         },
         "^ZOR_EnterSpinLock\\(0x[0-9a-f]+\\): this thread already holds the lock"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(
            {
                ZOR_Int32 copy = 0;
                ZOR_EnterSpinLock(&copy);
                in_child([&] { c.misuse(&copy); });
            },
            c.report);
    }
}

// Whether this kernel gives a forked child zeros for memory so advised;
// qemu's user mode accepts the advice and ignores it.
bool wipe_on_fork_taken()
{
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED)
        return false;
    volatile int* word = static_cast<int*>(page);
    const bool advised = madvise(page, 4096, MADV_WIPEONFORK) == 0;
    *word = 1;
    const int status = status_of_child([&] { _exit(*word); });
    munmap(page, 4096);
    return advised && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

constexpr int cannot_arrange = 77;

// Makes the next process created in this process's process-id namespace get
// the id `pid`.
bool next_process_gets(pid_t pid)
{
    const int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY);
    if (fd < 0)
        return false;
    const std::string last = std::to_string(pid - 1);
    const bool written = write(fd, last.data(), last.size()) == static_cast<ssize_t>(last.size());
    close(fd);
    return written;
}

// A process that enters a lock and forks; its child makes no lock call and
// outlives it; the child's child gets the first process's id. Its record is
// the first process's, which held a lock in memory that they all share: the
// id alone would have it believe that it holds that lock. Arranged in a new
// process-id namespace, where ids can be handed out again at once.
TEST(CheckedFork, AProcessIdUsedAgainIsNotTakenForTheSameProcess)
{
    if (!wipe_on_fork_taken())
        GTEST_SKIP() << "this kernel or emulator does not give a forked child zero-filled pages "
                        "(MADV_WIPEONFORK): the process id alone tells a fork there";
    auto* shared = static_cast<ZOR_Int32*>(
        mmap(nullptr, sizeof(ZOR_Int32), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(shared, MAP_FAILED);
    *shared = 0;
    const int status = status_of_child([&] {
        if (unshare(CLONE_NEWPID) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0)
            _exit(cannot_arrange);
        int go[2];
        if (pipe(go) != 0)
            _exit(cannot_arrange);
        // The namespace's first process, 1, which reaps the others.
        const int init = status_of_child([&] {
            const pid_t first = fork();
            if (first == 0) {
                const pid_t id = getpid();
                ZOR_EnterSpinLock(shared);
                const pid_t between = fork();
                if (between == 0) {
                    char byte;
                    if (read(go[0], &byte, 1) != 1)
                        _exit(cannot_arrange);
                    const int last = status_of_child([&] {
                        if (getpid() != id)
                            _exit(cannot_arrange);
                        ZOR_EnterSpinLock(shared);
                        ZOR_LeaveSpinLock(shared);
                    });
                    _exit(WIFEXITED(last) ? WEXITSTATUS(last) : 1);
                }
                ZOR_LeaveSpinLock(shared);
                _exit(0);
            }
            waitpid(first, nullptr, 0);
            if (!next_process_gets(first))
                _exit(cannot_arrange);
            if (write(go[1], "x", 1) != 1)
                _exit(cannot_arrange);
            int between = 0;
            if (wait(&between) < 0)
                _exit(1);
            _exit(WIFEXITED(between) ? WEXITSTATUS(between) : 1);
        });
        _exit(WIFEXITED(init) ? WEXITSTATUS(init) : 1);
    });
    munmap(shared, sizeof(ZOR_Int32));
    if (WIFEXITED(status) && WEXITSTATUS(status) == cannot_arrange)
        GTEST_SKIP() << "could not make a process-id namespace and hand an id out again";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
}

#if defined(__x86_64__)
// The trap flag: the processor raises SIGTRAP after each instruction. A
// handler runs with it clear, and returning restores it.
[[gnu::noinline]] void trace_each_instruction(bool on)
{
    if (on)
        __asm__ __volatile__("pushfq\n\torq $0x100, (%%rsp)\n\tpopfq" ::: "memory", "cc");
    else
        __asm__ __volatile__("pushfq\n\tandq $~0x100, (%%rsp)\n\tpopfq" ::: "memory", "cc");
}

// The locks that the handler uses: `shared` this thread held when the parent
// forked and the parent has left since; `copy` another of the parent's
// threads held, and the child may leave.
struct HandlerLocks {
    ZOR_Int32* shared;
    ZOR_Int32* copy;
};
HandlerLocks handler_locks;
// The library's instructions: steps elsewhere (in the C library's calls)
// change nothing of its own, and are not counted.
std::uintptr_t text_begin;
std::uintptr_t text_end;
volatile sig_atomic_t steps;
volatile sig_atomic_t act_at_step;

void find_library_text()
{
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void*) {
            const auto function = reinterpret_cast<std::uintptr_t>(&ZOR_EnterSpinLock);
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& segment = info->dlpi_phdr[i];
                const std::uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
                if (segment.p_type == PT_LOAD && (segment.p_flags & PF_X) != 0 && function >= begin &&
                    function < begin + segment.p_memsz) {
                    text_begin = begin;
                    text_end = begin + segment.p_memsz;
                    return 1;
                }
            }
            return 0;
        },
        nullptr);
}

// A trap at the chosen step of the library's instructions: counts the steps
// in the library and says whether this is the one. The handler that acts
// then runs the rest of the call at full speed.
bool at_the_chosen_step(void* context)
{
    auto& registers = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
    const auto at = static_cast<std::uintptr_t>(registers[REG_RIP]);
    if (at < text_begin || at >= text_end)
        return false;
    steps = steps + 1;
    if (steps != act_at_step)
        return false;
    registers[REG_EFL] &= ~0x100;
    return true;
}

void on_step(int, siginfo_t*, void* context)
{
    if (!at_the_chosen_step(context))
        return;
    ZOR_EnterSpinLock(handler_locks.shared);
    ZOR_LeaveSpinLock(handler_locks.shared);
    ZOR_LeaveSpinLock(handler_locks.copy);
}

// At the step, the other thread forks while this one waits in its handler.
std::atomic<bool> fork_now;
std::atomic<bool> fork_done;

void on_step_fork_elsewhere(int, siginfo_t*, void* context)
{
    if (!at_the_chosen_step(context))
        return;
    fork_now = true;
    while (!fork_done)
        sched_yield();
}

// At the step, a whole first call of the handler's own overtakes the one
// that it interrupted.
ZOR_Int32 overtaking_lock;

void on_step_overtake(int, siginfo_t*, void* context)
{
    if (!at_the_chosen_step(context))
        return;
    if (ZOR_TryEnterSpinLock(&overtaking_lock) == 1)
        ZOR_LeaveSpinLock(&overtaking_lock);
}

bool on_trap(void (*handler)(int, siginfo_t*, void*))
{
    struct sigaction action = {};
    action.sa_sigaction = handler;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGTRAP, &action, nullptr) == 0;
}

// A process of its own for each of the library's instructions of a stepped
// call: `round(at)` runs in a child, with the trap handler acting at step
// `at`, and leaves the count of steps in `*counted`; round 0 acts nowhere
// and only counts. A round that exits with `also_passed` passes and is
// counted apart; one that exits otherwise than with 0 fails.
struct EachInstruction {
    int total = 0;
    int also_passed = 0;
    std::string failed;
};

EachInstruction at_each_instruction(const std::function<void(int at, int* counted)>& round, int also_passed)
{
    EachInstruction result;
    auto* counted = static_cast<int*>(
        mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (counted == MAP_FAILED)
        return result;
    find_library_text();
    for (int at = 0; at == 0 || at <= result.total; ++at) {
        const int status = status_of_child([&] {
            steps = 0;
            act_at_step = at;
            round(at, counted);
        });
        if (at == 0) {
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                result.failed = "the round that only counts: " + describe(status);
                break;
            }
            result.total = *counted;
        } else if (WIFEXITED(status) && WEXITSTATUS(status) == also_passed) {
            ++result.also_passed;
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            result.failed.append(" ").append(std::to_string(at));
        }
    }
    munmap(counted, sizeof(int));
    return result;
}
#endif

// A handler that interrupts the first call after a fork, at any one of its
// instructions, finds the record either as the parent left it or as the
// child's own, and neither loses nor adds a lock. Each instruction gets a
// child of its own; the count of instructions comes from a child whose
// handler only counts.
TEST(CheckedFork, FirstCallAfterAForkInterruptedAtEachInstruction)
{
#if !defined(__x86_64__)
    GTEST_SKIP() << "stopping after each instruction needs the x86 trap flag";
#else
    const struct {
        const char* name;
        std::function<bool(ZOR_Int32* free, ZOR_Int32* copy)> call;
    } first_calls[] = {
        {"try-enter", [](ZOR_Int32* free, ZOR_Int32*) { return ZOR_TryEnterSpinLock(free) == 1; }},
        {"enter", [](ZOR_Int32* free, ZOR_Int32*) { ZOR_EnterSpinLock(free); return *free == 1; }},
        {"leave", [](ZOR_Int32*, ZOR_Int32* copy) { ZOR_LeaveSpinLock(copy); return *copy == 0; }},
    };
    // The lock, and the count of steps that a child reports.
    struct Shared {
        ZOR_Int32 lock;
        int steps;
    };
    auto* shared = static_cast<Shared*>(
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(shared, MAP_FAILED);
    shared->lock = 0;
    find_library_text();
    ASSERT_LT(text_begin, text_end);
    HeldByAnotherThread for_the_call;
    HeldByAnotherThread for_the_handler;
    ASSERT_TRUE(on_trap(on_step));
    for (const auto& first : first_calls) {
        SCOPED_TRACE(first.name);
        // Step 0 runs the call with a handler that only counts.
        int total = 0;
        std::string failed;
        for (int at = 0; at == 0 || at <= total; ++at) {
            ZOR_EnterSpinLock(&shared->lock);
            const pid_t child = fork();
            if (child == 0) {
                while (__atomic_load_n(&shared->lock, __ATOMIC_ACQUIRE) != 0)
                    sched_yield();
                ZOR_Int32 free = 0;
                handler_locks = {&shared->lock, &for_the_handler.lock};
                steps = 0;
                act_at_step = at;
                trace_each_instruction(true);
                const bool done = first.call(&free, &for_the_call.lock);
                trace_each_instruction(false);
                shared->steps = steps;
                _exit(done ? 0 : 1);
            }
            ZOR_LeaveSpinLock(&shared->lock);
            const int status = wait_for_child(child);
            if (at == 0) {
                ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
                total = shared->steps;
                ASSERT_GT(total, 0) << "no step of the call was in the library";
            } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                failed.append(" ").append(std::to_string(at)).append(" (").append(describe(status)).append(")");
            }
        }
        std::printf("%s: %d of its instructions in the library, each interrupted in a child of its own\n",
                    first.name, total);
        EXPECT_EQ(failed, "") << "a handler at these of the call's " << total
                              << " instructions in the library found the record torn";
    }
    munmap(shared, sizeof(Shared));
#endif
}

// A process whose first call is a try-enter on a new thread, and a fork on
// its first thread at each of the try-enter's instructions in the library:
// a child that gets the lock held may leave its copy, whichever instruction
// the fork fell on. Each instruction gets a process of its own; the count
// of instructions comes from one that does not fork.
TEST(CheckedFork, ForkOnAnotherThreadAtEachInstructionOfAFirstTryEnter)
{
#if !defined(__x86_64__)
    GTEST_SKIP() << "stopping after each instruction needs the x86 trap flag";
#else
    constexpr int left_held_copy = 3;
    const EachInstruction run = at_each_instruction(
        [](int at, int* counted) {
            if (!on_trap(on_step_fork_elsewhere))
                _exit(2);
            static ZOR_Int32 lock = 0;
            std::thread first([=] {
                trace_each_instruction(true);
                const bool got = ZOR_TryEnterSpinLock(&lock) == 1;
                trace_each_instruction(false);
                *counted = steps;
                if (!got)
                    _exit(2);
                while (at != 0 && !fork_done)
                    sched_yield();
                ZOR_LeaveSpinLock(&lock);
            });
            int code = 0;
            if (at != 0) {
                while (!fork_now)
                    sched_yield();
                const int copy = status_of_child([&] {
                    if (lock == 1) {
                        ZOR_LeaveSpinLock(&lock);
                        _exit(left_held_copy);
                    }
                });
                fork_done = true;
                code = WIFEXITED(copy) ? WEXITSTATUS(copy) : 1;
            }
            first.join();
            _exit(code);
        },
        left_held_copy);
    ASSERT_GT(run.total, 0) << "no step of the try-enter was in the library " << run.failed;
    std::printf("try-enter: %d of its instructions in the library, a fork at each; %d children got the lock held\n",
                run.total, run.also_passed);
    EXPECT_GT(run.also_passed, 0);
    EXPECT_EQ(run.failed, "") << "a child forked at these of the try-enter's " << run.total
                              << " instructions was stopped leaving its copy, or failed";
#endif
}

// A child whose first call, on a thread that it started, is overtaken at
// each of its instructions by a handler's whole first call; then the thread
// that came through the fork, which made no call in the parent, leaves its
// copy of a lock that another of the parent's threads held. The overtaken
// call must not unmark the fork. One parent, and one child, for each
// instruction.
TEST(CheckedFork, AChildsFirstCallOvertakenAtEachInstructionKeepsTheForkKnown)
{
#if !defined(__x86_64__)
    GTEST_SKIP() << "stopping after each instruction needs the x86 trap flag";
#else
    const EachInstruction run = at_each_instruction(
        [](int, int* counted) {
            HeldByAnotherThread other;
            in_child([&] {
                if (!on_trap(on_step_overtake))
                    _exit(2);
                std::thread([counted] {
                    static ZOR_Int32 own = 0;
                    trace_each_instruction(true);
                    const bool got = ZOR_TryEnterSpinLock(&own) == 1;
                    trace_each_instruction(false);
                    *counted = steps;
                    if (!got)
                        _exit(2);
                    ZOR_LeaveSpinLock(&own);
                }).join();
                ZOR_LeaveSpinLock(&other.lock);
            });
        },
        0);
    ASSERT_GT(run.total, 0) << "no step of the try-enter was in the library " << run.failed;
    std::printf("the child's first call: %d of its instructions in the library, each overtaken in a child of "
                "its own\n", run.total);
    EXPECT_EQ(run.failed, "") << "after a first call overtaken at these of its " << run.total
                              << " instructions, the child was stopped leaving its copy, or failed";
#endif
}

} // namespace
