#include "connections/connection_workers.hpp"

#include <atomic>
#include <system_error>
#include <thread>

#include "io/console.hpp"

namespace {

std::atomic<bool> threadShortageSaid{false};

}  // namespace

ConnectionWorkers::ConnectionWorkers(size_t maxThreads, std::chrono::milliseconds idleTimeout,
                                     ServedConnection::Limits served,
                                     std::function<void()> whenShort)
    : maxThreads(maxThreads),
      idleTimeout(idleTimeout),
      served(served),
      whenShort(std::move(whenShort)) {}

ConnectionWorkers::~ConnectionWorkers() { shutdown(); }

void ConnectionWorkers::add(std::function<void()> job) {
    if (!addToAThread(std::move(job)) && whenShort) {
        whenShort();
    }
}

// False when the job has to wait for a busy thread.
bool ConnectionWorkers::addToAThread(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mutex);
    jobs.push_back(std::move(job));
    if (idle >= jobs.size()) {
        jobAdded.notify_one();
        return true;
    }
    if (threads >= maxThreads) {
        return false;
    }
    // Detached: a thread that ends when idle has no one to join it;
    // shutdown waits for the count instead.
    try {
        std::thread([this] { work(); }).detach();
        ++threads;
        return true;
    } catch (const std::system_error& error) {
        // Out of threads for now (a task limit): the job waits for a
        // running one, and each later connection tries to start one again.
        if (!threadShortageSaid.exchange(true)) {
            printError("cannot start a thread for a connection: " + error.code().message() +
                       "; connections wait for the threads running");
        }
        return false;
    }
}

void ConnectionWorkers::work() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        if (jobs.empty()) {
            if (stopping) {
                break;
            }
            ++idle;
            bool woken =
                jobAdded.wait_for(lock, idleTimeout, [this] { return !jobs.empty() || stopping; });
            --idle;
            if (!woken) {
                break;
            }
            continue;
        }
        std::function<void()> job = std::move(jobs.front());
        jobs.pop_front();
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
    }
    --threads;
    threadEnded.notify_all();
}

void ConnectionWorkers::shutdown() {
    std::unique_lock<std::mutex> lock(mutex);
    stopping = true;
    jobAdded.notify_all();
    threadEnded.wait(lock, [this] { return threads == 0; });
}
