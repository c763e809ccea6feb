#include "io/replace_file.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/path_parts.hpp"
#include "io/write_all.hpp"

namespace {

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;
constexpr int kNameAttempts = 100;

std::string reasonOf(int error) { return std::strerror(error); }

// The directory to open for a path: the root for "/x".
std::string directoryOf(const std::string& path) {
    std::string_view directory = splitAtLastSlash(path).directory;
    return directory.empty() ? "/" : std::string(directory);
}

std::string baseNameOf(const std::string& path) { return std::string(splitAtLastSlash(path).name); }

// The file a chain of symbolic links at `path` ends in, which need not exist.
std::optional<std::string> followLinks(std::string path, std::string* failure) {
    for (int hops = 0; hops <= kMaxLinks; ++hops) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) {
            if (errno == ENOENT) {
                return path;
            }
            *failure = reasonOf(errno);
            return std::nullopt;
        }
        if (!S_ISLNK(info.st_mode)) {
            return path;
        }
        char target[PATH_MAX];
        ssize_t length = ::readlink(path.c_str(), target, sizeof(target));
        if (length < 0 || static_cast<size_t>(length) == sizeof(target)) {
            *failure = reasonOf(length < 0 ? errno : ENAMETOOLONG);
            return std::nullopt;
        }
        std::string next(target, static_cast<size_t>(length));
        path = next.front() == '/' ? next : directoryOf(path) + "/" + next;
    }
    *failure = reasonOf(ELOOP);
    return std::nullopt;
}

// A hidden name beside the target, unique to this writer: the process id and
// a count of the temporary names this process has made.
std::string temporaryName(const std::string& target) {
    static std::atomic<unsigned long> made{0};
    return directoryOf(target) + "/." + baseNameOf(target) + "." + std::to_string(::getpid()) +
           "." + std::to_string(made++);
}

// The new text of one replacement, from its creation to the rename. Where the
// file system allows, it starts as an unnamed file (O_TMPFILE) and gets its
// hidden name only once it is complete, just before the rename: a kill at any
// other moment leaves nothing behind. Elsewhere it is a hidden file from the
// start. Whatever is not committed is removed.
class Replacement {
public:
    explicit Replacement(const std::string& target) : target(target) {}
    ~Replacement() {
        if (fd >= 0) {
            ::close(fd);
        }
        if (!name.empty()) {
            ::unlink(name.c_str());
        }
    }
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;

    bool create(bool unnamed) {
        if (unnamed) {
            fd = ::open(directoryOf(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
            return fd >= 0;
        }
        for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
            std::string candidate = temporaryName(target);
            fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                name = candidate;
                return true;
            }
            if (errno != EEXIST) {
                return false;
            }
        }
        return false;
    }

    bool fill(const std::string& text, const struct stat* previous) {
        if (previous != nullptr && ::fchmod(fd, previous->st_mode & 07777) != 0) {
            return false;
        }
        return writeAll(fd, text);
    }

    // Gives an unnamed file its hidden name; a named one has it already.
    bool giveName() {
        if (!name.empty()) {
            return true;
        }
        std::string self = "/proc/self/fd/" + std::to_string(fd);
        for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
            std::string candidate = temporaryName(target);
            if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) ==
                0) {
                name = candidate;
                return true;
            }
            if (errno != EEXIST) {
                return false;
            }
        }
        return false;
    }

    bool commit() {
        int closing = fd;
        fd = -1;
        if (::close(closing) != 0 || ::rename(name.c_str(), target.c_str()) != 0) {
            return false;
        }
        name.clear();
        return true;
    }

private:
    const std::string target;
    int fd = -1;
    std::string name;
};

// Whether the file system at hand has no unnamed files or cannot name them.
bool wantsNamedFile(int error) {
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOENT;
}

}  // namespace

std::optional<std::string> replaceFile(const std::string& path, const std::string& text) {
    std::string failure;
    std::optional<std::string> target = followLinks(path, &failure);
    if (!target) {
        return failure;
    }
    struct stat previous {};
    bool exists = ::stat(target->c_str(), &previous) == 0;
    if (exists && S_ISDIR(previous.st_mode)) {
        return reasonOf(EISDIR);
    }
    if (exists && !S_ISREG(previous.st_mode)) {
        return std::string("not a regular file");
    }
    // Renaming needs only the directory's permission; a file its owner made
    // read-only stays as it is, as it would for an open for writing.
    if (exists && ::faccessat(AT_FDCWD, target->c_str(), W_OK, AT_EACCESS) != 0) {
        return reasonOf(errno);
    }
    for (bool unnamed : {true, false}) {
        Replacement replacement(*target);
        if (!replacement.create(unnamed)) {
            if (unnamed && wantsNamedFile(errno)) {
                continue;
            }
            return reasonOf(errno);
        }
        if (!replacement.fill(text, exists ? &previous : nullptr)) {
            return reasonOf(errno);
        }
        if (!replacement.giveName()) {
            if (unnamed && errno == ENOENT) {
                continue;  // no /proc to name it through
            }
            return reasonOf(errno);
        }
        if (!replacement.commit()) {
            return reasonOf(errno);
        }
        return std::nullopt;
    }
    return reasonOf(EOPNOTSUPP);
}
