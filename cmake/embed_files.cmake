# Writes OUTPUT, a C++ source that holds the bytes of each file named in
# FILES (NAME=PATH pairs, separated by "|") as an array NAME with its
# size NAMESize, so that the executable carries them. Run with cmake -P.
set(source "// Made by cmake/embed_files.cmake from the files it names; do not edit.\n#include <cstddef>\n\n")
string(REPLACE "|" ";" pairs "${FILES}")
foreach(pair IN LISTS pairs)
  string(REPLACE "=" ";" parts "${pair}")
  list(GET parts 0 name)
  list(GET parts 1 path)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND source "extern const unsigned char ${name}[] = {${bytes}0};\n")
  string(APPEND source "extern const size_t ${name}Size = ${size};\n\n")
endforeach()
file(WRITE "${OUTPUT}.new" "${source}")
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
