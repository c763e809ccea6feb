#pragma once

#include <cstddef>
#include <memory>
#include <string>

class File;
class Folder;
struct IncludeReading;

// Reads the files a merge is going to include before the merge reaches them,
// on a few threads that every merge of the process shares. The merge still
// walks its tree in its own order and takes each file from here when it was
// read ahead; it reads the file itself when it was not (not started yet, not
// a regular file, failed, or past the bound on bytes read ahead). So its text,
// its order and its failures are what they would be without it: a file read
// ahead that the merge never takes is dropped unseen.
class ReadAhead {
public:
    // Files are opened through `folder` when there is one; it outlives this,
    // as `reading` does, which tells the directives and where they lead.
    ReadAhead(const Folder* folder, const IncludeReading* reading);
    // Reads not started yet are never made; those under way are waited for,
    // then all that was not taken is dropped.
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Asks for the files that `file`'s directives name, from its
    // `firstDirective`-th on (counting from 0), and then for theirs in turn.
    void offer(const File& file, size_t firstDirective);
    // The file at `path`, which a directive of `including` names, if it was
    // read ahead, waiting for a read under way; nothing when the caller is to
    // read it itself.
    std::unique_ptr<File> take(const std::string& path, const File& including);

    struct Batch;

private:
    std::shared_ptr<Batch> batch;
};

// What the shared readers hold and may hold.
struct ReadAheadCounts {
    size_t maxReaders;     // threads, each reading one file (one descriptor) at a time
    size_t readers;        // threads now
    size_t peakReading;    // most files read at once since the process began
    size_t heldBytes;      // read ahead and neither taken nor dropped yet
};
ReadAheadCounts readAheadCounts();
