#pragma once

#include <string_view>

// Whether `text` is well-formed UTF-8 (RFC 3629): no overlong forms, no
// surrogates (U+D800 to U+DFFF), nothing above U+10FFFF, no sequence cut
// short. Pure ASCII is, and is checked many bytes at a time.
bool isValidUtf8(std::string_view text);
