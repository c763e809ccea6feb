#pragma once

#include <unistd.h>

// Owns one open file descriptor and closes it when it ends; -1 owns nothing.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd(fd) {}
    ~Descriptor() { reset(-1); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept : fd(other.fd) { other.fd = -1; }
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset(other.fd);
            other.fd = -1;
        }
        return *this;
    }

    void reset(int replacement) {
        if (fd >= 0) {
            ::close(fd);
        }
        fd = replacement;
    }
    int get() const { return fd; }
    // Hands the descriptor over without closing it.
    int release() {
        const int held = fd;
        fd = -1;
        return held;
    }

private:
    int fd;
};
