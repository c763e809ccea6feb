#pragma once

#include <dlfcn.h>

// The HTTP library's calls to a few socket functions are answered by this
// executable, whose definitions come before the C library's. They must stay
// exported however the executable is built (-fvisibility=hidden, -flto), or
// the library would reach the C library's directly and every bound set
// there would be gone.
#define MERGER_INTERPOSED extern "C" __attribute__((visibility("default"), used))

// The definition this executable's own stands in front of.
template <typename Function>
Function nextDefinitionOf(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

// Whether every interposed function is the one a library's call reaches,
// with the C library's own found behind it. False, with the first function
// that is not, otherwise.
bool interposedCallsArrive(const char** missing);
