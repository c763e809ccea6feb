/*
 * Runs the given loop with the lock already held, and ends it by flag, wake and join, in that
 * order.
 */
#include "io/worker_thread.hpp"

void WorkerThread::start(std::function<void(Lock&)> loop) {
    thread = std::thread([this, loop = std::move(loop)] {
        Lock held(mutex);
        loop(held);
    });
}

WorkerThread::~WorkerThread() {
    {
        // Set under the lock, so that a loop about to wait cannot miss it; released before the
        // join, since the loop needs the lock to return.
        Lock held(mutex);
        stopRequested = true;
    }
    changed.notify_all();
    if (thread.joinable()) {
        thread.join();
    }
}
