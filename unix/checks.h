// SPDX-License-Identifier: MIT
// The precondition checks of the opt-in checked build (-DZOR_CHECKED=ON).
// Each reports a misuse in one line on standard error and aborts. In every
// other build they expand to nothing, and the sequences stay as they are.
#ifndef ZOR_CHECKS_H
#define ZOR_CHECKS_H

#include <cstdint>

namespace zor {

#if defined(ZOR_CHECKED)
void check_word(const char* function, const std::int32_t* word);
void check_lock_word(const char* function, const std::int32_t* lock);
void check_not_held(const char* function, const std::int32_t* lock);
void record_held(const std::int32_t* lock);
void check_leave(const std::int32_t* lock);
#else
inline void check_word(const char*, const std::int32_t*) {}
inline void check_lock_word(const char*, const std::int32_t*) {}
inline void check_not_held(const char*, const std::int32_t*) {}
inline void record_held(const std::int32_t*) {}
inline void check_leave(const std::int32_t*) {}
#endif

} // namespace zor

#endif
