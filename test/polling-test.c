/* SPDX-License-Identifier: MIT */
/* The loop a user writes to wait for a flag that another thread sets with
   ZOR_AtomicExchange(), or with ZOR_AtomicWrite() when built with
   ZOR_TEST_PUBLISH_WITH_WRITE: built at -O2, the loop over ZOR_AtomicRead()
   must end, and must see what the setter wrote before it. Built with
   ZOR_TEST_PLAIN_READ, the loop reads the word plainly, the compiler reads
   it once before the loop, and the loop never ends: the control. Both waits
   count the poller's own processor time, not the wall's, so that a loaded
   machine, which runs the poller seldom, fails neither: the store comes once
   the poller has run long enough to be in its loop, and the loop fails once
   it has run on for seconds of its own after the store. Compiled as C++
   (polling-test.cpp), it polls through zor::atomic_read() and writes
   through zor::atomic_write(). */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE 1 /* pthread_tryjoin_np */
#endif
#ifdef __cplusplus
#include <zor-psr.hpp>
#define POLL(word) zor::atomic_read(*(word))
#define WRITE(word) zor::atomic_write(*(word), 1)
#else
#include <zor-psr.h>
#define POLL(word) ZOR_AtomicRead(word)
#define WRITE(word) ZOR_AtomicWrite(word, 1)
#endif

#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>
#include <time.h>

#ifdef ZOR_TEST_PLAIN_READ
#undef POLL
#define POLL(word) (*(word))
#endif
/* The SPARC check's controls: a write followed by a membar, and the data
   stored after the flag. */
#ifdef ZOR_TEST_SEQ_CST_WRITE
#undef WRITE
#define WRITE(word) __atomic_store_n(word, 1, __ATOMIC_SEQ_CST)
#endif
#ifdef ZOR_TEST_PUBLISH_WITH_WRITE
#define SET_FLAG(word) WRITE(word)
#else
#define SET_FLAG(word) ZOR_AtomicExchange(word, 1)
#endif

/* In milliseconds of the poller's own time: before the store, long enough
   for it to have read the word as 0; after it, the loop's limit. */
enum { before_store_ms = 50, after_store_ms = 3000 };

static ZOR_Int32 flag;
static int payload;      /* plain data, written before the flag is set */
static int seen_payload; /* what the poller found once its loop ended */
static sem_t started;

/* Out of line, so that the SPARC check finds its stores alone: the data's
   42, then the flag's 1. */
static __attribute__((noinline)) void publish(void)
{
#ifdef ZOR_TEST_DATA_AFTER_FLAG
    SET_FLAG(&flag);
    payload = 42;
#else
    payload = 42;
    SET_FLAG(&flag);
#endif
}

static void *poll_flag(void *arg)
{
    (void)arg;
    sem_post(&started);
    while (POLL(&flag) == 0) {
    }
    seen_payload = payload;
    return NULL;
}

/* The poller's time so far, or -1 once it has ended and its clock with it. */
static long run_ms(clockid_t clock)
{
    struct timespec t;
    if (clock_gettime(clock, &t) != 0)
        return -1;
    return (long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* Waits until the poller has ended, or has run `ms` more of its own time;
   returns whether it ended. */
static int ended_within(pthread_t poller, clockid_t clock, long ms)
{
    const struct timespec pause = {0, 1000 * 1000};
    const long until = run_ms(clock) + ms;
    for (;;) {
        const long now = run_ms(clock);
        if (pthread_tryjoin_np(poller, NULL) == 0)
            return 1;
        if (now < 0)
            return pthread_join(poller, NULL) == 0;
        if (now >= until)
            return 0;
        nanosleep(&pause, NULL);
    }
}

int main(void)
{
    pthread_t poller;
    clockid_t clock;
    int ended_early;

    sem_init(&started, 0, 0);
    if (pthread_create(&poller, NULL, poll_flag, NULL) != 0 || pthread_getcpuclockid(poller, &clock) != 0) {
        printf("FAIL: no thread, or no clock of its time\n");
        return 1;
    }
    sem_wait(&started);
    /* A loop that the compiler dropped has ended already: it saw 0. */
    ended_early = ended_within(poller, clock, before_store_ms);
    publish();

    if (!ended_early && !ended_within(poller, clock, after_store_ms)) {
        printf("FAIL: the polling loop did not end within %d ms of its own time after the store\n",
               (int)after_store_ms);
        return 1;
    }
    if (seen_payload != 42) {
        printf("FAIL: the polling loop ended, but saw %d written before the flag, not 42\n", seen_payload);
        return 1;
    }
    printf("the polling loop ended and saw what was written before the flag\n");
    return 0;
}
