/*
 * Hands SIGTERM and SIGINT to one detached thread: the caller blocks them, the thread takes one
 * with sigwait, drains the console for a bounded time and raises the same signal again. Blocking
 * comes before the thread is made, so that it inherits the mask and a signal arriving in between
 * stays pending for sigwait.
 */
#include "io/stop_signals.hpp"

#include <chrono>
#include <csignal>
#include <thread>

#include <pthread.h>
#include <unistd.h>

#include "io/console.hpp"

namespace {

constexpr std::chrono::milliseconds kDrainBeforeStop{500};

bool startedIgnored(int signal) {
    struct sigaction current {};
    return ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

[[noreturn]] void stopAsSignalled(const sigset_t& handled) {
    int signal = 0;
    while (::sigwait(&handled, &signal) != 0) {
    }
    drainConsole(kDrainBeforeStop);
    // The default action must be back, and the signal unblocked in this thread, before the raise;
    // otherwise it would stay pending and the process would not end by it.
    std::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);  // not reached: the default action ends the process
}

}  // namespace

void stopOnSignals() {
    sigset_t handled;
    sigemptyset(&handled);
    for (int signal : {SIGTERM, SIGINT}) {
        if (!startedIgnored(signal)) {
            sigaddset(&handled, signal);
        }
    }
    if (sigisemptyset(&handled)) {
        return;
    }
    ::pthread_sigmask(SIG_BLOCK, &handled, nullptr);
    try {
        std::thread([handled] { stopAsSignalled(handled); }).detach();
    } catch (...) {
        // Without the thread the signals must still stop the process.
        ::pthread_sigmask(SIG_UNBLOCK, &handled, nullptr);
        throw;
    }
}
