/*
 * Checks how a Range header is turned into a first position and a length within a text of a given
 * size. Each row of a table goes through selectRange with its size and through isServableRange by
 * the header alone. The two must agree: a refused header selects the Whole text, while a servable
 * one gives a Part or is Unsatisfiable. The second test takes ranges already selected and checks
 * the Content-Range value written for them.
 */
#include "http/byte_range.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using Kind = ByteRange::Kind;

// The range is kept as a start and a count, not as the header's two inclusive positions:
// "bytes=10-" of 100 bytes is first 10 and length 90. Unsatisfiable rows expect 0 and 0.
struct RangeCase {
    const char* header;
    size_t size;
    Kind kind;
    size_t first;
    size_t length;
};

// A header the service refuses (isServableRange false) selects the whole text
// here; the route never gets that far with one.
TEST(SelectRange, ClipsEachFormToTheText) {
    const RangeCase cases[] = {
        {"bytes=0-0", 100, Kind::Part, 0, 1},
        {"bytes=0-99", 100, Kind::Part, 0, 100},
        {"bytes=0-100", 100, Kind::Part, 0, 100},
        {"bytes=99-", 100, Kind::Part, 99, 1},
        {"bytes=99-99", 100, Kind::Part, 99, 1},
        {"bytes=100-", 100, Kind::Unsatisfiable, 0, 0},
        {"bytes=100-200", 100, Kind::Unsatisfiable, 0, 0},
        {"bytes=10-", 100, Kind::Part, 10, 90},
        {"bytes=-1", 100, Kind::Part, 99, 1},
        {"bytes=-100", 100, Kind::Part, 0, 100},
        {"bytes=-101", 100, Kind::Part, 0, 100},
        {"bytes=-0", 100, Kind::Unsatisfiable, 0, 0},
        {"bytes=0-", 0, Kind::Unsatisfiable, 0, 0},
        {"bytes=-5", 0, Kind::Unsatisfiable, 0, 0},
        {"bytes=3-3", 100, Kind::Part, 3, 1},
        {"bytes=9223372036854775807-", 100, Kind::Unsatisfiable, 0, 0},
        {"bytes=-9223372036854775807", 100, Kind::Part, 0, 100},
        {"bytes=0-9223372036854775807", 100, Kind::Part, 0, 100},
        // Refused forms: too large for a signed 64-bit position (one that
        // would wrap to 4 if multiplied unchecked), spaces, empty parts,
        // an inverted range, lists, other units.
        {"bytes=18446744073709551620-", 100, Kind::Whole, 0, 100},
        {"bytes=9223372036854775808-", 100, Kind::Whole, 0, 100},
        {"bytes=-18446744073709551617", 100, Kind::Whole, 0, 100},
        {"bytes=0-18446744073709551616", 100, Kind::Whole, 0, 100},
        {"bytes= 0-5", 100, Kind::Whole, 0, 100},
        {"bytes=0 -5", 100, Kind::Whole, 0, 100},
        {"bytes=0-5 ", 100, Kind::Whole, 0, 100},
        {"bytes=-", 100, Kind::Whole, 0, 100},
        {"bytes=", 100, Kind::Whole, 0, 100},
        {"bytes=5-3", 100, Kind::Whole, 0, 100},
        {"bytes=0-1,3-4", 100, Kind::Whole, 0, 100},
        {"Bytes=0-1", 100, Kind::Whole, 0, 100},
        {"items=0-1", 100, Kind::Whole, 0, 100},
    };
    for (const RangeCase& c : cases) {
        ByteRange range = selectRange(c.header, c.size);
        EXPECT_EQ(range.kind, c.kind) << c.header << " of " << c.size;
        EXPECT_EQ(range.first, c.first) << c.header << " of " << c.size;
        EXPECT_EQ(range.length, c.length) << c.header << " of " << c.size;
        // This check sees no size, so a well-formed header stays servable even when the text is
        // too short for it, as with "bytes=0-" of 0 bytes.
        EXPECT_EQ(isServableRange(c.header), c.kind != Kind::Whole) << c.header;
    }
}

TEST(ContentRange, NamesThePartOrOnlyTheSize) {
    EXPECT_EQ(contentRange({Kind::Part, 0, 1}, 100), "bytes 0-0/100");
    // The last position is inclusive: 10 + 90 - 1 = 99.
    EXPECT_EQ(contentRange({Kind::Part, 10, 90}, 100), "bytes 10-99/100");
    EXPECT_EQ(contentRange({Kind::Unsatisfiable, 0, 0}, 100), "bytes */100");
}

}  // namespace
