/* SPDX-License-Identifier: MIT */
/* The loop a user writes to wait for a flag that another thread sets with
   ZOR_AtomicExchange(), or with ZOR_AtomicWrite() when built with
   ZOR_TEST_PUBLISH_WITH_WRITE: built at -O2, the loop over ZOR_AtomicRead()
   must end, and must see what the setter wrote before it. Built with
   ZOR_TEST_PLAIN_READ, the loop reads the word plainly, the compiler reads
   it once before the loop, and the loop never ends: the control. The main
   thread waits a bounded time, so either fails within seconds. Compiled as
   C++ (polling-test.cpp), it polls through zor::atomic_read() and writes
   through zor::atomic_write(). */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE 1 /* pthread_timedjoin_np */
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

enum { wait_seconds = 5 };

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

int main(void)
{
    pthread_t poller;
    struct timespec pause = {0, 200 * 1000 * 1000};
    struct timespec deadline;
    int status;

    sem_init(&started, 0, 0);
    if (pthread_create(&poller, NULL, poll_flag, NULL) != 0) {
        printf("FAIL: no thread\n");
        return 1;
    }
    sem_wait(&started);
    /* Long enough for the poller to have read the word as 0. */
    nanosleep(&pause, NULL);
    publish();

    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += wait_seconds;
    status = pthread_timedjoin_np(poller, NULL, &deadline);
    if (status == ETIMEDOUT) {
        printf("FAIL: the polling loop did not end within %d s of the store\n", wait_seconds);
        return 1;
    }
    if (status != 0 || seen_payload != 42) {
        printf("FAIL: the polling loop ended, but saw %d written before the flag, not 42\n", seen_payload);
        return 1;
    }
    printf("the polling loop ended and saw what was written before the flag\n");
    return 0;
}
