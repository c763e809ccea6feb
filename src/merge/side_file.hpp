#pragma once

#include <cstdint>
#include <future>
#include <memory>

#include "merge/merged_text.hpp"

// The side file "merge.cpp" in the working directory, replaced as a whole
// after every successful merge. A replacement that fails leaves the file as it
// was and is said in one line on standard error; the merge still succeeds.
//
// It is not written again when it already holds the text: when the text is
// the last one this process put there (byte for byte below 4 MB, by its
// 128-bit hash above), and merge.cpp is still the very file it put there
// (device, inode, size, modification and change times as they were). Any
// other writer, a replaced file or a restart makes the next merge write it.
// A change within one tick of the file system's clock keeps the times, so
// until the file's change time lies clearly before a moment at which its
// bytes were known to be the text, they are read and compared instead.
//
// Writes take turns on one thread of their own, in the order the merges
// began: the text of a merge that began earlier never replaces that of one
// that began later. A text that a newer one overtakes while it waits for its
// turn is not written at all, since the newer text would replace it at once.

// Starts the writer thread, at start rather than at the first merge, and
// removes what a killed earlier service left beside the side file. Throws
// std::system_error when no thread can be made.
void startSideFile();

// The turn of a merge about to begin; taken before its first file is read.
uint64_t sideFileTurn();

// Replaces the side file with `text`, the text of the merge that took `turn`,
// without waiting: the future is ready once it or a newer text is written.
// It holds `text` until then.
std::shared_future<void> replaceSideFileSoon(std::shared_ptr<const MergedText> text,
                                             uint64_t turn);
