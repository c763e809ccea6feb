#include "io/replace_file.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include <csignal>
#include <limits>
#include <optional>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "io/descriptor.hpp"
#include "io/path_parts.hpp"
#include "io/write_all.hpp"

namespace {

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;
constexpr int kNameAttempts = 100;
constexpr const char* kAccessAcl = "system.posix_acl_access";

std::string reasonOf(int error) { return std::strerror(error); }

// Where the replaced file lives: its directory, held open, and its name there.
struct Place {
    Descriptor directory;
    std::string name;
};

bool openDirectoryOf(int from, std::string_view path, Place* place) {
    PathParts parts = splitAtLastSlash(path);
    std::string directory = parts.directory.empty() ? "/" : std::string(parts.directory);
    int fd = ::openat(from, directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    place->directory.reset(fd);
    // A name ending in a slash means the directory itself.
    place->name = parts.name.empty() ? "." : std::string(parts.name);
    return true;
}

// The place a chain of symbolic links at `path` ends in; the file there need
// not exist. Each link is read and resolved against the directory it is in,
// so no path longer than one link's own text is ever handed to the kernel.
std::optional<Place> followLinks(const std::string& path, std::string* failure) {
    Place place;
    if (!openDirectoryOf(AT_FDCWD, path, &place)) {
        *failure = reasonOf(errno);
        return std::nullopt;
    }
    for (int hops = 0; hops <= kMaxLinks; ++hops) {
        struct stat info {};
        if (::fstatat(place.directory.get(), place.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) {
                return place;
            }
            *failure = reasonOf(errno);
            return std::nullopt;
        }
        if (!S_ISLNK(info.st_mode)) {
            return place;
        }
        char target[PATH_MAX];
        ssize_t length =
            ::readlinkat(place.directory.get(), place.name.c_str(), target, sizeof(target));
        if (length <= 0 || static_cast<size_t>(length) == sizeof(target)) {
            *failure = reasonOf(length < 0 ? errno : ENAMETOOLONG);
            return std::nullopt;
        }
        Place next;
        if (!openDirectoryOf(place.directory.get(),
                             std::string_view(target, static_cast<size_t>(length)), &next)) {
            *failure = reasonOf(errno);
            return std::nullopt;
        }
        place = std::move(next);
    }
    *failure = reasonOf(ELOOP);
    return std::nullopt;
}

// A hidden name beside the target, unique to this writer, and short whatever
// the target's own name: the process id and a count of the names it made.
constexpr std::string_view kTemporaryPrefix = ".merger.";

std::string temporaryName() {
    static std::atomic<unsigned long> made{0};
    return std::string(kTemporaryPrefix) + std::to_string(::getpid()) + "." +
           std::to_string(made++);
}

// The writer's process id when `name` is one of temporaryName's names.
std::optional<pid_t> writerOfTemporary(std::string_view name) {
    if (name.substr(0, kTemporaryPrefix.size()) != kTemporaryPrefix) {
        return std::nullopt;
    }
    name.remove_prefix(kTemporaryPrefix.size());
    const size_t dot = name.find('.');
    auto allDigits = [](std::string_view part) {
        return !part.empty() && part.size() <= 18 &&
               part.find_first_not_of("0123456789") == std::string_view::npos;
    };
    if (dot == std::string_view::npos || !allDigits(name.substr(0, dot)) ||
        !allDigits(name.substr(dot + 1))) {
        return std::nullopt;
    }
    const long long pid = std::stoll(std::string(name.substr(0, dot)));
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) {
        return std::nullopt;
    }
    return static_cast<pid_t>(pid);
}

// The old file's extended attributes, its POSIX ACL among them, by name. Read
// through /proc, since an O_PATH directory and a name are all there is (the
// file need not be readable).
std::vector<std::pair<std::string, std::string>> attributesOf(const Place& place) {
    std::vector<std::pair<std::string, std::string>> attributes;
    std::string at = "/proc/self/fd/" + std::to_string(place.directory.get()) + "/" + place.name;
    ssize_t size = ::llistxattr(at.c_str(), nullptr, 0);
    if (size <= 0) {
        return attributes;
    }
    std::string names(static_cast<size_t>(size), '\0');
    size = ::llistxattr(at.c_str(), names.data(), names.size());
    if (size <= 0) {
        return attributes;
    }
    names.resize(static_cast<size_t>(size));
    for (size_t start = 0; start < names.size();) {
        std::string name(names.c_str() + start);
        start += name.size() + 1;
        ssize_t length = ::lgetxattr(at.c_str(), name.c_str(), nullptr, 0);
        if (length < 0) {
            continue;
        }
        std::string value(static_cast<size_t>(length), '\0');
        length = ::lgetxattr(at.c_str(), name.c_str(), value.data(), value.size());
        if (length >= 0) {
            value.resize(static_cast<size_t>(length));
            attributes.emplace_back(std::move(name), std::move(value));
        }
    }
    return attributes;
}

std::string ownerText(const struct stat& info) {
    return std::to_string(info.st_uid) + ":" + std::to_string(info.st_gid);
}

// The new text of one replacement, from its creation to the rename. Where the
// file system allows, it starts as an unnamed file (O_TMPFILE) and gets its
// hidden name only once it is complete, just before the rename: a kill at any
// other moment leaves nothing behind. Elsewhere it is a hidden file from the
// start. Whatever is not committed is removed.
class Replacement {
public:
    explicit Replacement(const Place& place) : place(place) {}
    ~Replacement() {
        if (fd >= 0) {
            ::close(fd);
        }
        if (!name.empty()) {
            ::unlinkat(place.directory.get(), name.c_str(), 0);
        }
    }
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;

    bool create(bool unnamed) {
        const int directory = place.directory.get();
        if (unnamed) {
            fd = ::openat(directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
            return fd >= 0;
        }
        for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
            std::string candidate = temporaryName();
            fd = ::openat(directory, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                          0666);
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

    // What the old file's owner set passes to the new one, as an editor that
    // saves by rename keeps it: owner and group first (a change of owner
    // clears the set-id bits and file capabilities), then the extended
    // attributes, then exactly the old mode, which leaves the ACL's mask as
    // the old file had it.
    bool carryOver(const struct stat& previous,
                   const std::vector<std::pair<std::string, std::string>>& attributes,
                   std::optional<std::string>* ownerNotKept) {
        struct stat mine {};
        if (::fstat(fd, &mine) != 0) {
            return false;
        }
        if (mine.st_uid != previous.st_uid || mine.st_gid != previous.st_gid) {
            if (::fchown(fd, previous.st_uid, previous.st_gid) != 0) {
                // Without the right to give the file away, the group may still
                // be kept, when this user belongs to it.
                (void)::fchown(fd, static_cast<uid_t>(-1), previous.st_gid);
                if (::fstat(fd, &mine) != 0) {
                    return false;
                }
                if (mine.st_uid != previous.st_uid || mine.st_gid != previous.st_gid) {
                    *ownerNotKept = ownerText(previous) + " owned it; the new file is owned by " +
                                    ownerText(mine);
                }
            }
        }
        for (const auto& [key, value] : attributes) {
            if (::fsetxattr(fd, key.c_str(), value.data(), value.size(), 0) != 0 &&
                key == kAccessAcl) {
                // Without its ACL the file would grant other rights than it did.
                return false;
            }
        }
        return ::fchmod(fd, previous.st_mode & 07777) == 0;
    }

    bool fill(const std::vector<std::string_view>& pieces) { return writeAll(fd, pieces); }

    // Gives an unnamed file its hidden name; a named one has it already.
    bool giveName() {
        if (!name.empty()) {
            return true;
        }
        std::string self = "/proc/self/fd/" + std::to_string(fd);
        for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
            std::string candidate = temporaryName();
            if (::linkat(AT_FDCWD, self.c_str(), place.directory.get(), candidate.c_str(),
                         AT_SYMLINK_FOLLOW) == 0) {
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
        const int directory = place.directory.get();
        if (::close(closing) != 0 ||
            ::renameat(directory, name.c_str(), directory, place.name.c_str()) != 0) {
            return false;
        }
        name.clear();
        return true;
    }

private:
    const Place& place;
    int fd = -1;
    std::string name;
};

// Whether the file system at hand has no unnamed files or cannot name them.
bool wantsNamedFile(int error) {
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOENT;
}

// Why a step failed: the errno it left, unless the directory itself is gone,
// which the kernel reports as whatever the step ran into first.
std::string failureAt(const Place& place, int error) {
    struct stat info {};
    if (::fstat(place.directory.get(), &info) == 0 && info.st_nlink == 0) {
        return "its folder has been removed";
    }
    return reasonOf(error);
}

FileIdentity identityOf(const struct stat& info) {
    return {static_cast<uint64_t>(info.st_dev),
            static_cast<uint64_t>(info.st_ino),
            static_cast<uint64_t>(info.st_size),
            info.st_mtim.tv_sec,
            info.st_mtim.tv_nsec,
            info.st_ctim.tv_sec,
            info.st_ctim.tv_nsec};
}

std::optional<std::string> replaceAt(const Place& place, const std::vector<std::string_view>& text,
                                     Replaced* replaced) {
    struct stat previous {};
    const int directory = place.directory.get();
    bool exists = ::fstatat(directory, place.name.c_str(), &previous, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && S_ISDIR(previous.st_mode)) {
        return reasonOf(EISDIR);
    }
    if (exists && !S_ISREG(previous.st_mode)) {
        return std::string("not a regular file");
    }
    // Renaming needs only the directory's permission; a file its owner made
    // read-only stays as it is, as it would for an open for writing.
    if (exists && ::faccessat(directory, place.name.c_str(), W_OK, AT_EACCESS) != 0) {
        return reasonOf(errno);
    }
    const auto attributes =
        exists ? attributesOf(place) : std::vector<std::pair<std::string, std::string>>{};
    for (bool unnamed : {true, false}) {
        Replacement replacement(place);
        if (!replacement.create(unnamed)) {
            if (unnamed && wantsNamedFile(errno)) {
                continue;
            }
            return failureAt(place, errno);
        }
        if (exists && !replacement.carryOver(previous, attributes, &replaced->ownerNotKept)) {
            return failureAt(place, errno);
        }
        if (!replacement.fill(text)) {
            return failureAt(place, errno);
        }
        if (!replacement.giveName()) {
            if (unnamed && errno == ENOENT) {
                continue;  // no /proc to name it through
            }
            return failureAt(place, errno);
        }
        // Only a handle on the inode: no right to read it is needed.
        Descriptor previousFile(
            exists ? ::openat(directory, place.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC) : -1);
        if (!replacement.commit()) {
            return failureAt(place, errno);
        }
        replaced->previous = PreviousFile(previousFile.release());
        replaced->otherNamesLeft = exists && previous.st_nlink > 1;
        struct stat now {};
        if (::fstatat(directory, place.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0) {
            replaced->identity = identityOf(now);
        }
        return std::nullopt;
    }
    return reasonOf(EOPNOTSUPP);
}

}  // namespace

bool FileIdentity::operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modifiedSeconds == other.modifiedSeconds &&
           modifiedNanoseconds == other.modifiedNanoseconds &&
           changedSeconds == other.changedSeconds && changedNanoseconds == other.changedNanoseconds;
}

std::optional<FileIdentity> FileIdentity::of(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return identityOf(info);
}

size_t removeLeftoversBeside(const std::string& path) {
    std::string failure;
    std::optional<Place> place = followLinks(path, &failure);
    if (!place) {
        return 0;
    }
    const int listing = ::openat(place->directory.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* directory = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (directory == nullptr) {
        if (listing >= 0) {
            ::close(listing);
        }
        return 0;
    }
    size_t removed = 0;
    while (dirent* entry = ::readdir(directory)) {
        std::optional<pid_t> writer = writerOfTemporary(entry->d_name);
        if (!writer || *writer == ::getpid() || ::kill(*writer, 0) == 0 || errno != ESRCH) {
            continue;
        }
        struct stat info {};
        if (::fstatat(listing, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(info.st_mode) && ::unlinkat(listing, entry->d_name, 0) == 0) {
            ++removed;
        }
    }
    ::closedir(directory);
    return removed;
}

Replaced replaceFile(const std::string& path, const std::vector<std::string_view>& text) {
    Replaced replaced;
    std::string failure;
    std::optional<Place> place = followLinks(path, &failure);
    if (!place) {
        replaced.failure = failure;
        return replaced;
    }
    replaced.failure = replaceAt(*place, text, &replaced);
    if (replaced.failure) {
        replaced.ownerNotKept.reset();
    }
    return replaced;
}
