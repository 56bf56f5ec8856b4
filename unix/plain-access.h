// SPDX-License-Identifier: MIT
// The fresh read and the plain store, for processors whose ordinary loads and
// stores of an aligned word are whole and whose barriers are written as
// instructions beside them.
#ifndef ZOR_PLAIN_ACCESS_H
#define ZOR_PLAIN_ACCESS_H

#include <cstdint>

namespace zor::platform {

// Volatile so that each call reads memory again rather than a register copy.
inline std::int32_t fresh_read(const std::int32_t* word)
{
    return *static_cast<const volatile std::int32_t*>(word);
}

inline void plain_store(std::int32_t* word, std::int32_t value)
{
    *static_cast<volatile std::int32_t*>(word) = value;
}

} // namespace zor::platform

#endif
