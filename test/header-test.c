/* SPDX-License-Identifier: MIT */
/* The public header in plain C: it must compile cleanly as every C
   standard from C89 on, and as C++, and link against the library with C
   linkage. */
#include <zor-psr.h>

#include <stdio.h>

int main(void)
{
    ZOR_Int32 word = 41;
    ZOR_Int32 lock = 0;
    ZOR_Bool got;
    int failures = 0;

    failures += ZOR_AtomicIncrement(&word) != 42;
    failures += ZOR_AtomicDecrement(&word) != 41;
    failures += ZOR_AtomicExchange(&word, 7) != 41;
    failures += ZOR_AtomicExchangeAdd(&word, 3) != 7;
    failures += ZOR_AtomicCmpExchange(&word, 10, 1) != 10;
    failures += word != 1;
    failures += ZOR_AtomicRead(&word) != 1;
    ZOR_AtomicWrite(&word, -3);
    failures += word != -3;
    ZOR_EnterSpinLock(&lock);
    got = ZOR_TryEnterSpinLock(&lock);
    failures += got != 0;
    ZOR_LeaveSpinLock(&lock);
    got = ZOR_TryEnterSpinLock(&lock);
    failures += got != 1;
    if (failures)
        printf("%d calls through the C interface went wrong\n", failures);
    return failures != 0;
}
