// SPDX-License-Identifier: MIT
// The checked build: each misuse stops the program with one line that names
// the function and the word, and says what to do instead.
#include <zor-psr.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "stress.h"

namespace {

// A try-enter whose result the test does not need.
void try_enter(ZOR_Int32* lock)
{
    [[maybe_unused]] const ZOR_Bool got = ZOR_TryEnterSpinLock(lock);
}

// Hidden from the compiler, whose nonnull warnings would otherwise stop
// these calls from being written at all.
ZOR_Int32* opaque(ZOR_Int32* word)
{
    ZOR_Int32* volatile hidden = word;
    return hidden;
}

alignas(8) unsigned char bytes[8];
ZOR_Int32* misaligned() { return opaque(reinterpret_cast<ZOR_Int32*>(bytes + 2)); }

TEST(CheckedDeathTest, NullOrMisalignedWord)
{
    const char* null = "\\(\\(nil\\)|0\\)\\): the word is a null pointer; pass the address of a 32-bit word";
    EXPECT_DEATH(ZOR_AtomicIncrement(opaque(nullptr)), std::string("^ZOR_AtomicIncrement") + null);
    EXPECT_DEATH(ZOR_AtomicCmpExchange(opaque(nullptr), 0, 1), std::string("^ZOR_AtomicCmpExchange") + null);
    EXPECT_DEATH(ZOR_EnterSpinLock(opaque(nullptr)), std::string("^ZOR_EnterSpinLock") + null);
    const char* aligned = "\\(0x[0-9a-f]+\\): the word is not aligned on 4 bytes";
    EXPECT_DEATH(ZOR_AtomicExchange(misaligned(), 1), std::string("^ZOR_AtomicExchange") + aligned);
    EXPECT_DEATH(ZOR_AtomicExchangeAdd(misaligned(), 1), std::string("^ZOR_AtomicExchangeAdd") + aligned);
    EXPECT_DEATH(ZOR_AtomicDecrement(misaligned()), std::string("^ZOR_AtomicDecrement") + aligned);
    EXPECT_DEATH(try_enter(misaligned()), std::string("^ZOR_TryEnterSpinLock") + aligned);
    EXPECT_DEATH(ZOR_LeaveSpinLock(misaligned()), std::string("^ZOR_LeaveSpinLock") + aligned);
}

// The value in decimal and in hex, where a fill pattern shows.
TEST(CheckedDeathTest, LockWordNeitherFreeNorHeld)
{
    const struct {
        std::uint32_t value;
        const char* shown;
    } cases[] = {
        {5, "5 \\(0x00000005\\)"},
        {0xdeadbeef, "-559038737 \\(0xdeadbeef\\)"},
        {0xaaaaaaaa, "-1431655766 \\(0xaaaaaaaa\\)"},
    };
    for (const auto& c : cases) {
        ZOR_Int32 lock = static_cast<ZOR_Int32>(c.value);
        const std::string what = std::string("\\(0x[0-9a-f]+\\): the lock word holds ") + c.shown +
                                 ", neither 0 \\(free\\) nor 1 \\(held\\)";
        EXPECT_DEATH(ZOR_EnterSpinLock(&lock), "^ZOR_EnterSpinLock" + what);
        EXPECT_DEATH(try_enter(&lock), "^ZOR_TryEnterSpinLock" + what);
        EXPECT_DEATH(ZOR_LeaveSpinLock(&lock), "^ZOR_LeaveSpinLock" + what);
    }
}

TEST(CheckedDeathTest, LeaveOnAFreeLock)
{
    ZOR_Int32 lock = 0;
    EXPECT_DEATH(ZOR_LeaveSpinLock(&lock), "^ZOR_LeaveSpinLock\\(0x[0-9a-f]+\\): the lock is free; leave only a lock");
}

TEST(CheckedDeathTest, EnteringALockThisThreadHolds)
{
    ZOR_Int32 lock = 0;
    EXPECT_DEATH({ ZOR_EnterSpinLock(&lock); ZOR_EnterSpinLock(&lock); },
                 "^ZOR_EnterSpinLock\\(0x[0-9a-f]+\\): this thread already holds the lock, which is not recursive");
}

// Trying a lock that this thread holds has a result, 0, as in every build:
// a signal handler may try the lock that the code it interrupted holds.
TEST(Checked, TryEnterOfALockThisThreadHoldsReturnsZero)
{
    ZOR_Int32 lock = 0;
    ZOR_EnterSpinLock(&lock);
    EXPECT_EQ(ZOR_TryEnterSpinLock(&lock), 0);
    EXPECT_EQ(lock, 1);
    ZOR_LeaveSpinLock(&lock);
    EXPECT_EQ(lock, 0);
}

TEST(CheckedDeathTest, LeavingALockAnotherThreadHolds)
{
    ZOR_Int32 lock = 0;
    EXPECT_DEATH(
        {
            ZOR_EnterSpinLock(&lock);
            std::thread([&] { ZOR_LeaveSpinLock(&lock); }).join();
        },
        "^ZOR_LeaveSpinLock\\(0x[0-9a-f]+\\): this thread does not hold the lock");
}

// Correct use passes every check. A thread that holds more locks than its
// record keeps is not judged on the leaves that it cannot tell apart, and is
// judged again once it has left as many as went unrecorded.
TEST(Checked, CorrectUseAndAFullRecord)
{
    ZOR_Int32 locks[20] = {};
    for (auto& lock : locks)
        ZOR_EnterSpinLock(&lock);
    // The last four are not in the record; leaving them reports nothing.
    for (auto& lock : locks)
        ZOR_LeaveSpinLock(&lock);
    for (auto& lock : locks)
        EXPECT_EQ(lock, 0);

    ZOR_Int32 lock = 0;
    EXPECT_EQ(ZOR_TryEnterSpinLock(&lock), 1);
    ZOR_LeaveSpinLock(&lock);
    ZOR_EnterSpinLock(&lock);
    ZOR_LeaveSpinLock(&lock);
    EXPECT_EQ(ZOR_AtomicIncrement(&lock), 1);
}

TEST(CheckedDeathTest, JudgedAgainOnceTheUnrecordedAreLeft)
{
    EXPECT_DEATH(
        {
            ZOR_Int32 locks[20] = {};
            for (auto& lock : locks)
                ZOR_EnterSpinLock(&lock);
            for (auto& lock : locks)
                ZOR_LeaveSpinLock(&lock);
            ZOR_Int32 other = 0;
            std::thread([&] { ZOR_EnterSpinLock(&other); }).join();
            ZOR_LeaveSpinLock(&other);
        },
        "^ZOR_LeaveSpinLock\\(0x[0-9a-f]+\\): this thread does not hold the lock");
}

// A wait of 10 s on one lock is told once, naming the lock and saying that
// this thread's record does not hold it, and what the word holds if that is
// neither 0 nor 1; a shorter wait is not told.
ZOR_Int32 waited_for;

struct LongWaitCase {
    int hold_seconds;
    bool told;
    // Written into the word by a stray exchange while the enter waits.
    std::uint32_t junk = 0;
};

class CheckedLongWaitDeathTest : public testing::TestWithParam<LongWaitCase> {};

TEST_P(CheckedLongWaitDeathTest, ToldOnceAfterTenSeconds)
{
    const LongWaitCase c = GetParam();
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<void*>(&waited_for));
    const std::string junk = c.junk == 0 ? ""
                                         : "the lock word holds -559038737 \\(0xdeadbeef\\), neither 0 \\(free\\) "
                                           "nor 1 \\(held\\), written by something other than the lock functions; ";
    const std::string said = c.told ? std::string("^ZOR_EnterSpinLock\\(") + address +
                                          "\\): has waited 10 s for the lock, and waits on; " + junk +
                                          "this thread's record does not hold it[^\n]*\n$"
                                    : std::string("^$");
    EXPECT_EXIT(
        {
            zor_test::Watchdog watchdog("an enter after the holder's leave",
                                        std::chrono::seconds(c.hold_seconds) + zor_test::no_progress_limit);
            std::atomic<bool> entered{false};
            std::thread holder([&] {
                ZOR_EnterSpinLock(&waited_for);
                entered = true;
                if (c.junk != 0) {
                    // Once the enter below has checked the word and waits.
                    std::this_thread::sleep_for(std::chrono::seconds(2));
                    ZOR_AtomicExchange(&waited_for, static_cast<ZOR_Int32>(c.junk));
                }
                std::this_thread::sleep_for(std::chrono::seconds(c.hold_seconds));
                if (c.junk != 0)
                    ZOR_AtomicExchange(&waited_for, 0);
                else
                    ZOR_LeaveSpinLock(&waited_for);
            });
            while (!entered)
                std::this_thread::yield();
            ZOR_EnterSpinLock(&waited_for);
            ZOR_LeaveSpinLock(&waited_for);
            holder.join();
            std::fflush(stderr);
            _exit(0);
        },
        testing::ExitedWithCode(0), said);
}

INSTANTIATE_TEST_SUITE_P(Checked, CheckedLongWaitDeathTest,
                         testing::Values(LongWaitCase{7, false}, LongWaitCase{13, true},
                                         LongWaitCase{11, true, 0xdeadbeef}),
                         [](const testing::TestParamInfo<LongWaitCase>& info) {
                             return "Held" + std::to_string(info.param.hold_seconds) + "Seconds" +
                                    (info.param.junk != 0 ? "WithAJunkWord" : "");
                         });

// A notice is advice: whatever standard error is, the waiter enters as soon
// as the holder leaves, and the program goes on as it would without the
// notice. Each case runs in a child of its own, whose exit status says what
// went wrong.
enum class Stderr { full_pipe, pipe_without_reader, background_terminal, as_it_is };

struct NoticeCase {
    const char* name;
    Stderr stderr_is;
    // The waiter is a thread with a cancellation pending: it enters, and is
    // cancelled at its next cancellation point.
    bool cancelled;
};

class CheckedNoticeTest : public testing::TestWithParam<NoticeCase> {};

enum ChildFailure {
    entered_late = 2,
    errno_changed,
    not_cancelled_after_entering,
    stopped_by_the_terminal,
    cannot_arrange
};

ZOR_Int32 notice_lock;
std::atomic<bool> waiter_entered;

void* cancelled_waiter(void*)
{
    ZOR_EnterSpinLock(&notice_lock);
    waiter_entered = true;
    pthread_testcancel();
    return nullptr;
}

// Standard error a terminal that asks background jobs to stop when they
// write (stty tostop), and this process in the background: a session of its
// own whose leader, in the foreground, waits for it.
void become_a_background_job()
{
    const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
    if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0 || setsid() < 0)
        _exit(cannot_arrange);
    const int job_side = open(ptsname(terminal), O_RDWR);
    termios modes;
    if (job_side < 0 || ioctl(job_side, TIOCSCTTY, 0) != 0 || tcgetattr(job_side, &modes) != 0)
        _exit(cannot_arrange);
    modes.c_lflag |= TOSTOP;
    if (tcsetattr(job_side, TCSANOW, &modes) != 0)
        _exit(cannot_arrange);
    const pid_t job = fork();
    if (job == 0) {
        if (setpgid(0, 0) != 0 || dup2(job_side, STDERR_FILENO) < 0)
            _exit(cannot_arrange);
        return;
    }
    int status = 0;
    if (job < 0 || waitpid(job, &status, WUNTRACED) != job)
        _exit(cannot_arrange);
    if (WIFSTOPPED(status)) {
        kill(job, SIGKILL);
        _exit(stopped_by_the_terminal);
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

[[noreturn]] void wait_through_a_notice(const NoticeCase& c)
{
    int ends[2];
    if (c.stderr_is == Stderr::background_terminal) {
        become_a_background_job();
    } else if (c.stderr_is != Stderr::as_it_is) {
        if (pipe(ends) != 0 || dup2(ends[1], STDERR_FILENO) < 0)
            _exit(cannot_arrange);
        close(ends[1]);
        if (c.stderr_is == Stderr::pipe_without_reader) {
            close(ends[0]);
        } else {
            // Filled through the same description, left blocking afterwards.
            const int flags = fcntl(STDERR_FILENO, F_GETFL);
            fcntl(STDERR_FILENO, F_SETFL, flags | O_NONBLOCK);
            const char page[4096] = {};
            while (write(STDERR_FILENO, page, sizeof page) > 0) {
            }
            fcntl(STDERR_FILENO, F_SETFL, flags);
        }
    }
    std::atomic<bool> held{false};
    std::thread holder([&] {
        ZOR_EnterSpinLock(&notice_lock);
        held = true;
        // Past the notice at 10 s of waiting.
        std::this_thread::sleep_for(std::chrono::seconds(12));
        ZOR_LeaveSpinLock(&notice_lock);
        for (int tenths = 0; !waiter_entered; ++tenths) {
            if (tenths == 30 * ZOR_TEST_SLOWDOWN)
                _exit(entered_late);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    while (!held)
        std::this_thread::yield();
    if (c.cancelled) {
        pthread_t waiter;
        if (pthread_create(&waiter, nullptr, cancelled_waiter, nullptr) != 0)
            _exit(cannot_arrange);
        pthread_cancel(waiter);
        void* result = nullptr;
        pthread_join(waiter, &result);
        _exit(result == PTHREAD_CANCELED && waiter_entered ? 0 : not_cancelled_after_entering);
    }
    errno = ENOTRECOVERABLE;
    ZOR_EnterSpinLock(&notice_lock);
    const int after = errno;
    waiter_entered = true;
    _exit(after == ENOTRECOVERABLE ? 0 : errno_changed);
}

TEST_P(CheckedNoticeTest, NeverWaitsRaisesNorChangesWhatTheProgramDoes)
{
    const NoticeCase c = GetParam();
    const pid_t child = fork();
    if (child == 0)
        wait_through_a_notice(c);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == cannot_arrange);
    if (WIFSIGNALED(status))
        FAIL() << "the program was killed by signal " << WTERMSIG(status);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), entered_late)
        << "the waiter had not entered 3 s after the holder left: its notice waited";
    EXPECT_NE(WEXITSTATUS(status), errno_changed) << "the enter changed errno";
    EXPECT_NE(WEXITSTATUS(status), not_cancelled_after_entering)
        << "the waiter was cancelled inside the enter, or not at all";
    EXPECT_NE(WEXITSTATUS(status), stopped_by_the_terminal) << "the notice stopped the program (SIGTTOU)";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

INSTANTIATE_TEST_SUITE_P(Checked, CheckedNoticeTest,
                         testing::Values(NoticeCase{"StderrAFullPipe", Stderr::full_pipe, false},
                                         NoticeCase{"StderrAPipeWithoutReader", Stderr::pipe_without_reader, false},
                                         NoticeCase{"StderrTheTerminalOfABackgroundJob",
                                                    Stderr::background_terminal, false},
                                         NoticeCase{"WaiterWithACancellationPending", Stderr::as_it_is, true}),
                         [](const testing::TestParamInfo<NoticeCase>& info) { return info.param.name; });

} // namespace
