#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>

#include <httplib.h>

#include "http/connection_gate.hpp"

// The library's task queue, which runs each connection from its accept to its
// close. An open connection holds its worker all that time: idle keep-alive
// connections, slow readers, and clients sending a request head until the
// guard cuts them off. A fixed pool lets a few hundred of those keep every
// other client waiting, so here every connection gets a thread at once, up to
// `maxThreads`; a thread left idle for `idleTimeout` ends.
class ConnectionWorkers : public httplib::TaskQueue {
public:
    // What the library's queue returns from enqueue: nothing in 0.11, whether
    // the job was taken in later versions.
    using Enqueued = decltype(std::declval<httplib::TaskQueue&>().enqueue(std::function<void()>()));

    ConnectionWorkers(size_t maxThreads, std::chrono::milliseconds idleTimeout);
    ~ConnectionWorkers() override;

    // A job serves one connection and closes it; the gate learns when.
    Enqueued enqueue(std::function<void()> job) override {
        AdmittedConnection connection = takeAdmittedConnection();
        add([job = std::move(job), connection] {
            job();
            releaseConnection(connection);
        });
        return taken<Enqueued>();
    }

    // Runs what is queued, then waits until every thread has ended.
    void shutdown() override;

private:
    // Every job is taken: it runs at once or as soon as a thread is free.
    template <typename Result>
    static Result taken() {
        if constexpr (!std::is_void_v<Result>) {
            return true;
        }
    }

    void add(std::function<void()> job);
    void work();

    const size_t maxThreads;
    const std::chrono::milliseconds idleTimeout;
    std::mutex mutex;
    std::condition_variable jobAdded;
    std::condition_variable threadEnded;
    std::deque<std::function<void()>> jobs;
    size_t threads = 0;
    size_t idle = 0;
    bool stopping = false;
};
