/* SPDX-License-Identifier: MIT */
#include "counter.h"

/* Zero at program start, so the first call returns 1. */
static ZOR_Int32 count;

ZOR_Int32 counter_next(void) { return ZOR_AtomicIncrement(&count); }
