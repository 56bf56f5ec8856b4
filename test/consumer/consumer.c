/* SPDX-License-Identifier: MIT */
/* A user's program: counts under the atomics and the lock, and says whether
   the installed library behaved. Given the version that its build system
   found (ZOR_EXPECTED_VERSION_*), it compiles only if the header says the
   same. */
#include <zor-psr.h>

#include <stdio.h>

#ifdef ZOR_EXPECTED_VERSION_MAJOR
#if ZOR_PSR_VERSION_MAJOR != ZOR_EXPECTED_VERSION_MAJOR || ZOR_PSR_VERSION_MINOR != ZOR_EXPECTED_VERSION_MINOR || \
    ZOR_PSR_VERSION_PATCH != ZOR_EXPECTED_VERSION_PATCH
#error "the header's ZOR_PSR_VERSION_* macros are not the version of the package that found it"
#endif
#endif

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
    printf("consumer: libzor_psr %d.%d.%d, counter %d, lock held and freed\n", ZOR_PSR_VERSION_MAJOR,
           ZOR_PSR_VERSION_MINOR, ZOR_PSR_VERSION_PATCH, (int)counter);
    return 0;
}
