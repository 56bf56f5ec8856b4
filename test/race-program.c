/* SPDX-License-Identifier: MIT */
/* A user's program: threads update plain data guarded by the spin lock, the
   way a race detector's user would write it. Built with ZOR_TEST_NO_LOCK it
   leaves the lock out, and the detector must then report a race. */
#include <zor-psr.h>

#include <pthread.h>
#include <stdio.h>

enum { threads = 4, passes = 2000 };

static ZOR_Int32 lock;
static long total;       /* plain data, guarded by lock */
static long last_writer;

static void *work(void *arg)
{
    long id = (long)arg;
    for (int i = 0; i < passes; ++i) {
#ifndef ZOR_TEST_NO_LOCK
        if (i % 2)
            ZOR_EnterSpinLock(&lock);
        else
            while (!ZOR_TryEnterSpinLock(&lock))
                ;
#endif
        total += 1;
        last_writer = id;
#ifndef ZOR_TEST_NO_LOCK
        ZOR_LeaveSpinLock(&lock);
#endif
    }
    return NULL;
}

int main(void)
{
    pthread_t pool[threads];
    for (long t = 0; t < threads; ++t)
        pthread_create(&pool[t], NULL, work, (void *)t);
    for (int t = 0; t < threads; ++t)
        pthread_join(pool[t], NULL);
    printf("total %ld, last writer %ld\n", total, last_writer);
#ifndef ZOR_TEST_NO_LOCK
    return total == (long)threads * passes ? 0 : 1;
#else
    return 0;
#endif
}
