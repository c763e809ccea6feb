#pragma once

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
// (device, inode, size, modification and change times as they were just
// after its rename). Any other writer, a
// replaced file or a restart makes the next merge write it.
//
// Writes take turns on one thread of their own, so the last text renamed
// into place is the newest. A text that a newer one overtakes while it waits
// for its turn is not written at all, since the newer text would replace it
// at once.

// Replaces the side file with `text` and returns once it is done, or once a
// newer text has overtaken it.
void replaceSideFile(const MergedText& text);

// The same, without waiting: the future is ready at the moment
// replaceSideFile would have returned. It holds `text` until then.
std::shared_future<void> replaceSideFileSoon(std::shared_ptr<const MergedText> text);
