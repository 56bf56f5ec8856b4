/* SPDX-License-Identifier: MIT */
#include <counter.h>

#include <stdio.h>

/* Calls the parent's counter twice and exits 0 only on 1, then 2. */
int main(void)
{
    /* Separate statements fix the order; function arguments have none. */
    ZOR_Int32 first = counter_next();
    ZOR_Int32 second = counter_next();
    printf("downstream: the parent's counter gave %d, then %d\n", (int)first, (int)second);
    return first == 1 && second == 2 ? 0 : 1;
}
