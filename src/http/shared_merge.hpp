#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "merge/include_reading.hpp"
#include "merge/line_origins.hpp"
#include "merge/merged_text.hpp"

// What one merge gave: the text, the message of a source that could not be
// opened or read, no merge at all for want of room or descriptors, or any
// other error.
struct MergeOutcome {
    enum class Kind { Merged, SourceFailed, Busy, Failed };
    Kind kind = Kind::Failed;
    std::shared_ptr<const MergedText> text;  // Merged
    bool validUtf8 = false;                  // Merged: whether the text is valid UTF-8
    // Merged: ready once merge.cpp holds the text, or a newer one.
    std::shared_future<void> sideFileWritten;
    std::string message;  // SourceFailed: "Can't open file PATH", "Can't read file PATH: WHY"
    std::exception_ptr error;                // Failed
    // Merged and SourceFailed: where the text's lines came from, and the
    // problems of this merge (for a failed one, up to its failure).
    std::shared_ptr<const LineOrigins> origins;
    // Merged: the text's hash, which its validators are made of.
    MergedText::Hash hash;

    // Merged: the text's runs, counted once, when first asked for.
    const LineOrigins::Resolved& resolved() const;

private:
    mutable std::once_flag resolvedOnce;
    mutable LineOrigins::Resolved resolvedRuns;
};

// Merges shared by the requests that want them, so that what the service
// holds does not grow with its clients:
//
// - A request that arrives while merges run starts one of its own only while
//   few run (one for a large tree); otherwise it waits for the next one,
//   which all requests waiting by then share. Every outcome handed out is of
//   a merge that began after its request arrived, so an answer always shows
//   the files as they were when it was asked for, or later.
// - A merged text equal to the last one (still held by an answer being
//   sent) is dropped for that one, so answers in flight share one copy.
// - The texts held by answers still being sent count against a budget. A
//   merge waits for room while they are over it, and after `waitForRoom`
//   gives up with Busy.
// - A merge that waits on a source which may never end (a FIFO, a device),
//   or that has run for seconds, no longer counts among those running: a
//   stuck source holds up its own requests and no others.
class SharedMerges {
public:
    struct Limits {
        size_t heldBytes;  // at least; three times the latest text when larger
        std::chrono::milliseconds waitForRoom;
    };

    explicit SharedMerges(Limits limits);
    ~SharedMerges();
    SharedMerges(const SharedMerges&) = delete;
    SharedMerges& operator=(const SharedMerges&) = delete;

    // The entry path and the reading are the same at every call: the
    // service has one of each.
    std::shared_ptr<const MergeOutcome> run(const std::string& entryPath,
                                            const IncludeReading& reading = {});

private:
    struct State;
    std::unique_ptr<State> state;
};
