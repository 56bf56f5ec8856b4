// SPDX-License-Identifier: MIT
// Clang's -Wthread-safety with zor::spin_lock: built with ZOR_TEST_UNGUARDED
// it writes a guarded member without the lock and must not compile.
#include <zor-psr.hpp>

class Account {
public:
    void deposit(long amount)
    {
#if defined(ZOR_TEST_UNGUARDED)
        balance_ += amount;
#else
        // libstdc++'s guards carry no thread-safety attributes, so the
        // analysis follows lock and unlock called by name.
        lock_.lock();
        balance_ += amount;
        lock_.unlock();
#endif
    }

    bool try_withdraw(long amount)
    {
        if (!lock_.try_lock())
            return false;
        const bool enough = balance_ >= amount;
        if (enough)
            balance_ -= amount;
        lock_.unlock();
        return enough;
    }

private:
    zor::spin_lock lock_;
    long balance_ ZOR_GUARDED_BY(lock_) = 0;
};

int main()
{
    Account account;
    account.deposit(5);
    return account.try_withdraw(3) ? 0 : 1;
}
