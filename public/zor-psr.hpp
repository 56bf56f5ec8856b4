// SPDX-License-Identifier: MIT
/// @file zor-psr.hpp
/// libzor_psr for C++17 and later: the spin lock as a type that the standard
/// guards take (std::lock_guard, std::unique_lock, std::scoped_lock).
///
///   zor::spin_lock      owns its word; free when constructed, not copyable
///                       or movable, the size and layout of one ZOR_Int32.
///   zor::spin_lock_ref  the same over a lock word that the caller already
///                       has, for example in shared memory or a C struct.
///
///   zor::guard          holds either for its scope, as std::lock_guard
///                       does, but Clang's -Wthread-safety follows it.
///   zor::atomic_read    reads a word that other threads change, as
///                       ZOR_AtomicRead() does.
///   zor::atomic_write   publishes a word, as ZOR_AtomicWrite() does.
///
/// Both locks are capabilities for Clang's -Wthread-safety: mark data with
/// ZOR_GUARDED_BY(lock) and functions with ZOR_REQUIRES(lock) or
/// ZOR_EXCLUDES(lock), and Clang reports every access made without the lock.
#ifndef ZOR_PSR_HPP
#define ZOR_PSR_HPP

#include "zor-psr.h"

#if __cplusplus < 201703L
#error "zor-psr.hpp needs C++17 or later; the C interface is in zor-psr.h"
#endif

#if defined(__clang__) && defined(__has_attribute)
#if __has_attribute(capability)
#define ZOR_THREAD_ANNOTATION(x) __attribute__((x))
#endif
#endif
#ifndef ZOR_THREAD_ANNOTATION
#define ZOR_THREAD_ANNOTATION(x)
#endif

#define ZOR_CAPABILITY(name) ZOR_THREAD_ANNOTATION(capability(name))
/// Marks a class whose objects hold a capability for their lifetime, as
/// zor::guard does (Clang's -Wthread-safety checks it; other compilers
/// ignore it).
#define ZOR_SCOPED_CAPABILITY ZOR_THREAD_ANNOTATION(scoped_lockable)
/// Marks data that only a thread holding `lock` may touch (Clang's
/// -Wthread-safety checks it; other compilers ignore it).
#define ZOR_GUARDED_BY(lock) ZOR_THREAD_ANNOTATION(guarded_by(lock))
/// Marks a function that its caller must call holding the locks named.
#define ZOR_REQUIRES(...) ZOR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
/// Marks a function that its caller must not call holding the locks named,
/// for one that enters them itself (the lock is not recursive).
#define ZOR_EXCLUDES(...) ZOR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ZOR_ACQUIRE(...) ZOR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ZOR_TRY_ACQUIRE(...) ZOR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ZOR_RELEASE(...) ZOR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

/// The C++ face of libzor_psr.
namespace zor {

/// A spin lock that owns its word: one ZOR_Int32, free when constructed.
/// Lockable, so std::lock_guard, std::unique_lock and std::scoped_lock take it.
class ZOR_CAPABILITY("mutex") spin_lock {
public:
    /// A free lock; constant-initialised, so safe as a static.
    constexpr spin_lock() noexcept = default;
    spin_lock(const spin_lock&) = delete;
    spin_lock& operator=(const spin_lock&) = delete;

    /// Waits until this thread holds the lock (ZOR_EnterSpinLock()); never
    /// call it while holding the lock.
    void lock() noexcept ZOR_ACQUIRE() { ZOR_EnterSpinLock(&word_); }
    /// Tries once (ZOR_TryEnterSpinLock()).
    /// @return true if this thread now holds the lock.
    [[nodiscard]] bool try_lock() noexcept ZOR_TRY_ACQUIRE(true) { return ZOR_TryEnterSpinLock(&word_) != 0; }
    /// Frees the lock (ZOR_LeaveSpinLock()); call it only while holding it.
    void unlock() noexcept ZOR_RELEASE() { ZOR_LeaveSpinLock(&word_); }

private:
    ZOR_Int32 word_ = 0;
};

/// The same lock over a lock word that the caller already has, for example
/// in shared memory or a C struct; the word must outlive the reference.
class ZOR_CAPABILITY("mutex") spin_lock_ref {
public:
    /// @param word the lock word, 0 before its first use. Constant-initialised
    ///        over a static word, so that it may be constinit.
    constexpr explicit spin_lock_ref(ZOR_Int32& word) noexcept : word_(&word) {}

    /// Waits until this thread holds the lock (ZOR_EnterSpinLock()); never
    /// call it while holding the lock.
    void lock() noexcept ZOR_ACQUIRE() { ZOR_EnterSpinLock(word_); }
    /// Tries once (ZOR_TryEnterSpinLock()).
    /// @return true if this thread now holds the lock.
    [[nodiscard]] bool try_lock() noexcept ZOR_TRY_ACQUIRE(true) { return ZOR_TryEnterSpinLock(word_) != 0; }
    /// Frees the lock (ZOR_LeaveSpinLock()); call it only while holding it.
    void unlock() noexcept ZOR_RELEASE() { ZOR_LeaveSpinLock(word_); }

private:
    ZOR_Int32* word_;
};

/// Holds a lock from its construction to the end of its scope, as
/// std::lock_guard does; unlike libstdc++'s guards it is a scoped capability,
/// so that Clang's -Wthread-safety knows the lock is held inside the scope.
/// @tparam Lock zor::spin_lock or zor::spin_lock_ref.
template <class Lock> class ZOR_SCOPED_CAPABILITY guard {
public:
    /// Enters the lock (Lock::lock()); never while this thread holds it.
    /// @param lock the lock to hold; it must outlive the guard.
    explicit guard(Lock& lock) noexcept ZOR_ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
    guard(const guard&) = delete;
    guard& operator=(const guard&) = delete;
    /// Leaves the lock.
    ~guard() ZOR_RELEASE() { lock_.unlock(); }

private:
    Lock& lock_;
};

/// `zor::guard hold(lock);` deduces the lock's type.
template <class Lock> guard(Lock&) -> guard<Lock>;

#if defined(__ATOMIC_ACQUIRE)
/// Reads a word that other threads change, as ZOR_AtomicRead() does: whole,
/// from memory at each call, as an acquire.
/// @param word a 4-byte-aligned word.
/// @return the value of the word.
inline ZOR_Int32 atomic_read(const ZOR_Int32& word) noexcept { return ZOR_AtomicRead(&word); }
#endif

#if defined(__ATOMIC_RELEASE)
/// Stores a value in a word that other threads read, as ZOR_AtomicWrite()
/// does: whole, as a release.
/// @param word a 4-byte-aligned word.
/// @param value the value to store.
inline void atomic_write(ZOR_Int32& word, ZOR_Int32 value) noexcept { ZOR_AtomicWrite(&word, value); }
#endif

} // namespace zor

#endif
