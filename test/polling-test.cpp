// SPDX-License-Identifier: MIT
// The polling test in C++, through zor::atomic_read().
#include "polling-test.c"
