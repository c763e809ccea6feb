/*
 * Compares what the dynamic linker finds for each name with the address this executable itself
 * uses, stopping at the first mismatch.
 */
#include "connections/interposed.hpp"

#include <poll.h>
#include <sys/socket.h>

bool interposedCallsArrive(const char** missing) {
    struct Interposed {
        const char* name;
        void* ours;
    };
    const Interposed functions[] = {
        {"accept", reinterpret_cast<void*>(&::accept)},
        {"accept4", reinterpret_cast<void*>(&::accept4)},
        {"poll", reinterpret_cast<void*>(&::poll)},
        {"recv", reinterpret_cast<void*>(&::recv)},
    };
    for (const Interposed& function : functions) {
        // RTLD_DEFAULT follows the global search order; RTLD_NEXT looks only in objects after this
        // one.
        if (::dlsym(RTLD_DEFAULT, function.name) != function.ours ||
            ::dlsym(RTLD_NEXT, function.name) == nullptr) {
            *missing = function.name;
            return false;
        }
    }
    // `*missing` is left unwritten on success.
    return true;
}
