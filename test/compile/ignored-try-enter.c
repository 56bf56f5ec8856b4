/* SPDX-License-Identifier: MIT */
/* Must not compile with -Werror: a try-enter whose result is dropped. */
#include <zor-psr.h>

static ZOR_Int32 lock;

int main(void)
{
    ZOR_TryEnterSpinLock(&lock);
    return 0;
}
