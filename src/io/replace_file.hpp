#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/descriptor.hpp"

// What tells one version of a file from another without reading it.
struct FileIdentity {
    uint64_t device = 0, inode = 0, size = 0;
    int64_t modifiedSeconds = 0, modifiedNanoseconds = 0;
    int64_t changedSeconds = 0, changedNanoseconds = 0;
    bool operator==(const FileIdentity& other) const;
    bool operator!=(const FileIdentity& other) const { return !(*this == other); }

    // The file at `path`, links followed; nothing when there is none.
    static std::optional<FileIdentity> of(const std::string& path);
};

// The file a replacement took the place of, held open until this ends. The
// last name of a large file is gone with the rename, but freeing its pages
// takes about as long as writing them did: this puts that off until the
// caller is done with more urgent things.
class PreviousFile {
public:
    PreviousFile() = default;
    explicit PreviousFile(int fd) : handle(fd) {}
    void release() { handle.reset(-1); }

private:
    Descriptor handle;
};

// What a replacement did, beside replacing: a failure leaves the file as it
// was; the notes tell what the new file could not keep of the old one.
struct Replaced {
    std::optional<std::string> failure;
    // The old file's owner or group, which this process may not give away.
    std::optional<std::string> ownerNotKept;
    // The old file had other names (hard links); they keep the old text.
    bool otherNamesLeft = false;
    // The new file, as it stood just after the rename.
    std::optional<FileIdentity> identity;
    PreviousFile previous;
};

// Replaces the file at `path` with one holding exactly the bytes of `pieces`,
// one after another, in one step: the text is written to a new file beside it, which is then
// renamed over it. A reader, or whatever is left after a crash, finds the previous whole file or
// the new one, never a mix.
//
// A symbolic link at `path` stays: the file it leads to is replaced. Links are
// followed one directory at a time, so a chain the kernel can follow is
// followed however long the path it spells. An existing file's mode, owner and
// group (where this process may set them), POSIX ACL and other extended
// attributes pass to the new one; a new one gets 0666 less the umask. Only a
// regular file, or nothing, is ever replaced; what is not writable is left
// alone as an open for writing would. On failure the file is as it was, no
// temporary file is left, and `failure` says why.
Replaced replaceFile(const std::string& path, const std::vector<std::string_view>& pieces);

// Removes the temporary files that replaceFile left beside `path` (its link
// followed) in a process that no longer runs: one killed between naming its
// new file and renaming it. Only such names, only regular files; returns how
// many went.
size_t removeLeftoversBeside(const std::string& path);
