// SPDX-License-Identifier: MIT
// Must not compile with -Werror: a try_lock() whose result is dropped.
#include <zor-psr.hpp>

static zor::spin_lock lock;

int main()
{
    lock.try_lock();
    return 0;
}
