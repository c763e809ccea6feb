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

#include "connections/connection_gate.hpp"
#include "connections/served_connection.hpp"

// The library's task queue, which runs each connection from its accept to its
// close. An open connection holds its worker all that time: idle keep-alive
// connections, slow readers, and clients sending a request head until the
// guard cuts them off. A fixed pool lets a few hundred of those keep every
// other client waiting, so here every connection gets a thread at once, up to
// `maxThreads`; a thread left idle for `idleTimeout` ends. A job that finds
// every thread busy and no more to start calls `whenShort`, which closes a
// connection idle between requests so that its thread comes free.
class ConnectionWorkers : public httplib::TaskQueue {
public:
    // What the library's queue returns from enqueue: nothing in 0.11, whether
    // the job was taken in later versions.
    using Enqueued = decltype(std::declval<httplib::TaskQueue&>().enqueue(std::function<void()>()));

    ConnectionWorkers(size_t maxThreads, std::chrono::milliseconds idleTimeout,
                      ServedConnection::Limits served = {}, std::function<void()> whenShort = {});
    ~ConnectionWorkers() override;

    // A job serves one connection and closes it; the registry learns when.
    Enqueued enqueue(std::function<void()> job) override {
        ConnectionRegistry::Handle connection = takeAdmittedConnection();
        if (connection == nullptr) {
            add(std::move(job));
        } else {
            add([job = std::move(job), connection = std::move(connection), limits = served] {
                ServedConnection serving(connection, limits);
                job();
            });
        }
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
    bool addToAThread(std::function<void()> job);
    void work();

    const size_t maxThreads;
    const std::chrono::milliseconds idleTimeout;
    const ServedConnection::Limits served;
    const std::function<void()> whenShort;
    std::mutex mutex;
    std::condition_variable jobAdded;
    std::condition_variable threadEnded;
    std::deque<std::function<void()>> jobs;
    size_t threads = 0;
    size_t idle = 0;
    bool stopping = false;
};
