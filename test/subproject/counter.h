/* SPDX-License-Identifier: MIT */
/* The parent's own library, whose interface shows the library's word type. */
#include <zor-psr.h>

ZOR_Int32 counter_next(void);
