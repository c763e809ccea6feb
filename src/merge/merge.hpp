#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "merge/File.hpp"
#include "merge/directive.hpp"
#include "merge/include_reading.hpp"
#include "merge/line_origins.hpp"
#include "merge/merged_text.hpp"

// Appends the section of `file` to `merged`: its banner, then its lines, where
// the first directive for each path text is replaced by the section of the
// file it names (relative to `file`'s directory) and later ones are dropped.
// Throws the source-open failure of File when an included file cannot be read.
// The pieces of `file`'s own lines point into it, so the caller keeps it (or
// its text) as long as `merged`; included files' texts `merged` keeps itself.
void copyFileTo(MergedText* merged, const File& file, std::map<std::string, bool>* includedPaths);

// The merged text of the tree rooted at `entryPath`, also written to the side
// file "merge.cpp" in the working directory, which is replaced as a whole. A
// failed merge leaves the side file untouched. A side file that cannot be
// replaced is kept as it was, reported, and does not fail the merge.
MergedText merge(const std::string& entryPath, const IncludeReading& reading = {});

// The same text, leaving the side file to the caller. With `origins`, where
// each of its lines came from is recorded there, and the merge's problems,
// up to the failure that ends it; the failure's own line on standard error
// is then left to the caller too. With `readAhead`, the files it includes
// are read ahead on other threads (see read_ahead.hpp); the text is the same.
// `reading` tells how includes are read (see include_reading.hpp).
MergedText mergedTextOf(const std::string& entryPath, LineOrigins* origins = nullptr,
                        bool readAhead = true, const IncludeReading& reading = {});
