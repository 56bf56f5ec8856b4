// SPDX-License-Identifier: MIT
// A user's C++ program: the lock under zor::guard, and a word published
// with zor::atomic_write and read with zor::atomic_read.
#include <zor-psr.hpp>

#include <cstdio>

int main()
{
    zor::spin_lock lock;
    ZOR_Int32 word = 0;
    {
        zor::guard hold(lock);
        zor::atomic_write(word, 41);
    }
    const bool free_again = lock.try_lock();
    lock.unlock();
    if (ZOR_AtomicIncrement(&word) != 42 || zor::atomic_read(word) != 42 || !free_again) {
        std::printf("consumer-cpp: wrong results (word %d)\n", static_cast<int>(word));
        return 1;
    }
    std::printf("consumer-cpp: word %d, lock held and freed\n", static_cast<int>(word));
    return 0;
}
