#pragma once

#include "merge/merged_text.hpp"

// The side file "merge.cpp" in the working directory, replaced as a whole
// after every successful merge. A replacement that fails leaves the file as it
// was and is said in one line on standard error; the merge still succeeds.
//
// It is not written again when it already holds the text: when the text's
// hash is that of the last text this process put there, and merge.cpp is
// still the very file it put there (device, inode, size, modification and
// change times as they were just after its rename). Any other writer, a
// replaced file or a restart makes the next merge write it.
void replaceSideFile(const MergedText& text);
