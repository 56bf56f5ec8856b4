// SPDX-License-Identifier: MIT
// Clang's -Wthread-safety with the lock types, the guard and the marks for a
// user's own functions. Built as it is, it must compile; built with one of
// the ZOR_TEST_* misuses defined, it must not, and Clang must say why.
#include <zor-psr.hpp>

class Account {
public:
    void deposit(long amount) ZOR_EXCLUDES(lock_)
    {
#if defined(ZOR_TEST_UNGUARDED)
        balance_ += amount;
#else
        {
            zor::guard hold(lock_);
            add(amount);
        }
#endif
#if defined(ZOR_TEST_AFTER_THE_GUARD)
        balance_ += amount;  // the guard left the lock at the brace
#endif
    }

    bool try_withdraw(long amount) ZOR_EXCLUDES(lock_)
    {
        if (!lock_.try_lock())
            return false;
#if defined(ZOR_TEST_HOLDING_AN_EXCLUDED_LOCK)
        deposit(amount);
#endif
        const bool enough = balance_ >= amount;
        if (enough)
            add(-amount);
        lock_.unlock();
        return enough;
    }

    void reset(long amount)
    {
#if defined(ZOR_TEST_REQUIRED_LOCK_NOT_HELD)
        add(amount - balance());
#else
        zor::guard hold(lock_);
        balance_ = amount;
#endif
    }

private:
    void add(long amount) ZOR_REQUIRES(lock_) { balance_ += amount; }
    long balance() ZOR_REQUIRES(lock_) { return balance_; }

    zor::spin_lock lock_;
    long balance_ ZOR_GUARDED_BY(lock_) = 0;
};

// The guard over a reference to a caller's word.
ZOR_Int32 shared_word;
zor::spin_lock_ref shared_lock(shared_word);
int shared_count ZOR_GUARDED_BY(shared_lock);

int main()
{
    Account account;
    account.deposit(5);
    account.reset(4);
    {
        zor::guard hold(shared_lock);
        ++shared_count;
    }
    return account.try_withdraw(3) ? 0 : 1;
}
