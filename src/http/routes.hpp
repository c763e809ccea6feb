#pragma once

#include <memory>
#include <string>

#include <httplib.h>

#include "http/shared_merge.hpp"
#include "merge/include_reading.hpp"

// The routes of the service. Every one of them merges the entry afresh for
// its request, through the merges that all routes share, so each answers
// for the tree as it is when asked; only /code writes console lines.

// The entry named by argv[entry], read again from the argument vector at
// every request (main's own argv, which outlives the server), how its
// includes are read, and the merges.
class MergeSource {
public:
    MergeSource(char** argv, int entry, IncludeReading reading,
                std::shared_ptr<SharedMerges> merges)
        : argv(argv), entry(entry), includeReading(std::move(reading)), merges(std::move(merges)) {}

    std::shared_ptr<const MergeOutcome> merge() const {
        return merges->run(std::string(argv[entry]), includeReading);
    }
    std::string entryPath() const { return argv[entry]; }
    const IncludeReading& reading() const { return includeReading; }

private:
    char** argv;
    int entry;
    IncludeReading includeReading;
    std::shared_ptr<SharedMerges> merges;
};

void registerCodeRoute(httplib::Server& server, const MergeSource& source);
void registerMapRoute(httplib::Server& server, const MergeSource& source);
void registerWhereRoute(httplib::Server& server, const MergeSource& source);
void registerLinedRoute(httplib::Server& server, const MergeSource& source);
// The live page at "/", with its script and style: files of their own,
// carried in the executable.
void registerPageRoute(httplib::Server& server);

// A merge that did not run (503 with Retry-After, no room or descriptors) or
// failed in an unforeseen way (rethrown, for the library's 500): answered
// alike on every route. False for a merged or a failed source.
bool answeredWithoutMerge(httplib::Response& response, const MergeOutcome& outcome);

// The path of `section` as standard error writes paths, its control bytes
// escaped.
std::string shownPath(const LineOrigins& origins, int32_t section);
