// SPDX-License-Identifier: MIT
// The public headers in C++: the declarations must carry C linkage, so that
// this translation unit links against the library's unmangled names, and the
// C++ header must compile cleanly as every standard from C++17 on.
#include <zor-psr.hpp>

#include <cstdint>
#include <type_traits>
#include <utility>

static_assert(std::is_same_v<ZOR_Int32, std::int32_t>);
static_assert(std::is_same_v<decltype(ZOR_TryEnterSpinLock(std::declval<ZOR_Int32*>())), ZOR_Bool>);

// A lock over a static word is made in a constant expression, so that it
// can be constinit.
static ZOR_Int32 static_word;
static_assert((zor::spin_lock_ref(static_word), true));

int main()
{
    ZOR_Int32 word = 0;
    zor::spin_lock lock;
    {
        zor::guard hold(lock);
        ZOR_AtomicIncrement(&word);
    }
    if (zor::atomic_read(word) != 1)
        return 1;
    zor::atomic_write(word, -3);
    return word == -3 && lock.try_lock() ? 0 : 1;
}
