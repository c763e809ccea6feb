#pragma once

#include <optional>
#include <string>

// Replaces the file at `path` with one holding exactly `text`, in one step: the
// text is written to a new file beside it, which is then renamed over it. A
// reader, or whatever is left after a crash, finds the previous whole file or
// the new one, never a mix.
//
// A symbolic link at `path` stays: the file it leads to is replaced. An
// existing file keeps its permission bits; a new one gets 0666 less the umask.
// Only a regular file, or nothing, is ever replaced; what is not writable is
// left alone as an open for writing would. On failure the file is as it was,
// no temporary file is left, and the result says why.
std::optional<std::string> replaceFile(const std::string& path, const std::string& text);
