#pragma once

#include <string>

// The side file "merge.cpp" in the working directory, replaced as a whole
// after every successful merge. A replacement that fails leaves the file as it
// was and is said in one line on standard error; the merge still succeeds.
void replaceSideFile(const std::string& text);
