/* SPDX-License-Identifier: MIT */
/* A user's program: counts under the atomics and the lock, and says whether
   the installed library behaved. */
#include <zor-psr.h>

#include <stdio.h>

int main(void)
{
    ZOR_Int32 counter = 0;
    ZOR_Int32 lock = 0;

    ZOR_AtomicIncrement(&counter);
    ZOR_AtomicExchangeAdd(&counter, 41);
    ZOR_EnterSpinLock(&lock);
    int held = !ZOR_TryEnterSpinLock(&lock);
    ZOR_LeaveSpinLock(&lock);

    if (counter != 42 || !held || lock != 0) {
        printf("consumer: wrong results (counter %d)\n", (int)counter);
        return 1;
    }
    printf("consumer: counter %d, lock held and freed\n", (int)counter);
    return 0;
}
