// SPDX-License-Identifier: MIT
// The public header in C++: the declarations must carry C linkage, so that
// this translation unit links against the library's unmangled names.
#include <zor-psr.h>

#include <cstdint>
#include <type_traits>
#include <utility>

static_assert(std::is_same_v<ZOR_Int32, std::int32_t>);
static_assert(std::is_same_v<decltype(ZOR_TryEnterSpinLock(std::declval<ZOR_Int32*>())), ZOR_Bool>);

int main()
{
    ZOR_Int32 word = 0;
    return ZOR_AtomicIncrement(&word) == 1 ? 0 : 1;
}
