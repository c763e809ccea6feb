#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The part of a text that a Range header asks for (RFC 9110, section 14).
// Only a single range of the "bytes" unit is served; it is checked against
// the text's length here, so that no answer can reach past the text.
struct ByteRange {
    enum class Kind {
        Whole,          // no range asked for: the whole text, status 200
        Part,           // bytes [first, first + length), status 206
        Unsatisfiable,  // no byte of the text is in the range: status 416
    };
    Kind kind = Kind::Whole;
    // The bytes to send: all of them for Whole, none when Unsatisfiable.
    size_t first = 0;
    size_t length = 0;
};

// Whether `header` is a Range value this service serves: "bytes=" and one
// range, "first-last", "first-" or "-suffix". A list of ranges or any other
// form is refused with 416 before the text is made.
bool isServableRange(std::string_view header);

// The range `header` (a servable value) selects from a text of `size` bytes.
ByteRange selectRange(std::string_view header, size_t size);

// "bytes first-last/size" for a part, "bytes */size" when unsatisfiable.
std::string contentRange(const ByteRange& range, size_t size);
