// SPDX-License-Identifier: MIT
// Four threads count events with ZOR_AtomicIncrement and keep a small log
// under the spin lock; the main thread then prints what they did.
#include <zor-psr.h>

#include <cstdio>
#include <thread>
#include <vector>

namespace {

constexpr int threads = 4;
constexpr int events_per_thread = 100000;

ZOR_Int32 events = 0;  // updated only through the atomics
ZOR_Int32 log_lock = 0;  // 0: free

// Guarded by log_lock: which thread last wrote, and how many times each did.
int last_writer = -1;
int writes[threads] = {};

void work(int id)
{
    for (int i = 0; i < events_per_thread; ++i) {
        ZOR_Int32 now = ZOR_AtomicIncrement(&events);
        if (now % 1000 == 0) {
            ZOR_EnterSpinLock(&log_lock);
            last_writer = id;
            ++writes[id];
            ZOR_LeaveSpinLock(&log_lock);
        }
    }
}

} // namespace

int main()
{
    std::vector<std::thread> pool;
    for (int id = 0; id < threads; ++id)
        pool.emplace_back(work, id);
    for (auto& t : pool)
        t.join();

    std::printf("%d threads counted %d events (expected %d)\n", threads, static_cast<int>(events),
                threads * events_per_thread);
    int total = 0;
    for (int id = 0; id < threads; ++id) {
        std::printf("  thread %d logged %d of the thousands\n", id, writes[id]);
        total += writes[id];
    }
    std::printf("%d log entries under the spin lock, the last by thread %d\n", total, last_writer);
    return events == threads * events_per_thread && total == events / 1000 ? 0 : 1;
}
