/* SPDX-License-Identifier: MIT */
/* Programs that misuse the lock, or use it rightly, for the race detectors
   to report on or to keep quiet about:
     inverted  two threads, one after the other, take two locks in opposite
               orders: nothing deadlocks, but the order is inconsistent;
     ordered   the same in one consistent order;
     leave     leaves a lock that is free;
     race      one thread writes a datum holding a lock, another without. */
#include <zor-psr.h>

#include <pthread.h>
#include <stdio.h>
#include <string.h>

static ZOR_Int32 lock_a, lock_b;
static long datum;

static void *a_then_b(void *arg)
{
    (void)arg;
    ZOR_EnterSpinLock(&lock_a);
    ZOR_EnterSpinLock(&lock_b);
    datum += 1;
    ZOR_LeaveSpinLock(&lock_b);
    ZOR_LeaveSpinLock(&lock_a);
    return NULL;
}

static void *b_then_a(void *arg)
{
    (void)arg;
    ZOR_EnterSpinLock(&lock_b);
    ZOR_EnterSpinLock(&lock_a);
    datum += 1;
    ZOR_LeaveSpinLock(&lock_a);
    ZOR_LeaveSpinLock(&lock_b);
    return NULL;
}

static void *guarded_write(void *arg)
{
    (void)arg;
    ZOR_EnterSpinLock(&lock_a);
    datum += 1;
    ZOR_LeaveSpinLock(&lock_a);
    return NULL;
}

static void *unguarded_write(void *arg)
{
    (void)arg;
    datum += 1;
    return NULL;
}

static void one_after_the_other(void *(*first)(void *), void *(*second)(void *))
{
    pthread_t t;
    pthread_create(&t, NULL, first, NULL);
    pthread_join(t, NULL);
    pthread_create(&t, NULL, second, NULL);
    pthread_join(t, NULL);
}

int main(int argc, char **argv)
{
    const char *mode = argc > 1 ? argv[1] : "";
    if (strcmp(mode, "inverted") == 0) {
        one_after_the_other(a_then_b, b_then_a);
    } else if (strcmp(mode, "ordered") == 0) {
        one_after_the_other(a_then_b, a_then_b);
    } else if (strcmp(mode, "leave") == 0) {
        ZOR_LeaveSpinLock(&lock_a);
    } else if (strcmp(mode, "race") == 0) {
        pthread_t t1, t2;
        pthread_create(&t1, NULL, guarded_write, NULL);
        pthread_create(&t2, NULL, unguarded_write, NULL);
        pthread_join(t1, NULL);
        pthread_join(t2, NULL);
    } else {
        fprintf(stderr, "usage: lock-misuse inverted|ordered|leave|race\n");
        return 2;
    }
    printf("%s: done, datum %ld\n", mode, datum);
    return 0;
}
