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
// Makes the calling thread's record this process's. A call that may hold a
// lock does so before its swap (enter in check_not_held): a fork on another
// thread that copies the lock held then tells its child of the fork.
void open_record();
void record_held(const std::int32_t* lock);
void check_leave(const std::int32_t* lock);

// Says once, on standard error, that an enter has waited long for one lock.
bool told_of_long_wait(const std::int32_t* lock, std::int64_t& first_look);
class LongWait {
public:
    void looked(const std::int32_t* lock)
    {
        if (!told_)
            told_ = told_of_long_wait(lock, first_look_);
    }

private:
    std::int64_t first_look_ = 0;
    bool told_ = false;
};
#else
inline void check_word(const char*, const std::int32_t*) {}
inline void check_lock_word(const char*, const std::int32_t*) {}
inline void check_not_held(const char*, const std::int32_t*) {}
inline void open_record() {}
inline void record_held(const std::int32_t*) {}
inline void check_leave(const std::int32_t*) {}
struct LongWait {
    void looked(const std::int32_t*) {}
};
#endif

} // namespace zor

#endif
