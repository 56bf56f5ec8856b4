/* SPDX-License-Identifier: MIT */
/* Must not compile with -Werror: a null word. */
#include <zor-psr.h>

#include <stddef.h>

int main(void)
{
    return ZOR_AtomicIncrement(NULL);
}
