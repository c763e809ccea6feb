#pragma once

#include <cstddef>
#include <functional>
#include <memory>

// A few threads that the whole process shares for work that can run beside
// its caller: started when there is work, ended after 2 s without any, at
// most one fewer than the processors the process may use (so none on one).
// Tasks never wait on the pool themselves. Never destroyed: its threads may
// still run while the process ends.
class HelperPool {
public:
    static HelperPool& shared();

    // Runs `task` on a helper; false when none can be had, and the caller
    // then runs it itself.
    bool submit(std::function<void()> task);

    struct Counts {
        size_t maxHelpers;
        size_t helpers;
    };
    Counts counts();

private:
    HelperPool();
    struct State;
    State* state;
};

// Runs task(0) to task(count - 1), as many side by side as there are helpers
// free, the caller taking its share; returns once all have run. A task that
// no helper has started when the caller is through with its own runs on
// the caller too, so a busy pool never holds it up. The first exception a
// task throws is thrown here, once all have ended.
void runSideBySide(size_t count, const std::function<void(size_t)>& task);

// Has a helper free `owned`, which its caller is through with and should not
// wait for; frees it here when no helper can be had.
void dropBeside(std::shared_ptr<void> owned) noexcept;
