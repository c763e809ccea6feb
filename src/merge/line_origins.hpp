#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "merge/merged_text.hpp"

// Where each line of a merged text came from, and what was wrong with the
// merge that made it. The merge records a few entries per directive as it
// walks the tree; the lines are counted only when someone asks, from the
// text itself, so that a merge nobody asks about pays next to nothing.
class LineOrigins {
public:
    struct Section {
        std::string path;     // the load path, as it was opened
        int32_t parent = -1;  // the section whose directive opened it; -1 for the entry
        // Directive lines of the parent passed so far, this one included.
        size_t parentDirectives = 0;
        // In the compiler reading: where its file was found (-1 beside the
        // including file, else the index of the -I folder), and whether by an
        // angle include.
        int32_t foundIn = -1;
        bool angle = false;
    };

    enum class ProblemKind {
        CannotOpen,
        CannotRead,
        NearMiss,
        CarriageReturn,
        ExpandedTwice,
        FoundNowhere,  // left as text inside a conditional block
        Cycle,
    };
    struct Problem {
        ProblemKind kind;
        int32_t section;   // the section of the file the line is in
        std::string path;  // that file
        size_t line;       // from 1
        std::string message;  // what stderr says after "FILE:LINE: "
        std::string note;     // a further hint, or empty
    };
    // Problems listed per merge; the rest are only counted, but for the
    // failed include that ends a merge, which is always listed.
    static constexpr size_t kProblemsListed = 100;

    // Recording, in the order of the text. A section's banner comes first.
    int32_t openSection(std::string path, int32_t parent, size_t parentDirectives,
                        int32_t foundIn = -1, bool angle = false);
    // A run of whole lines of `section`'s file, `bytes` long, after
    // `directivesBefore` of its directive lines.
    void addRun(int32_t section, size_t bytes, size_t directivesBefore);
    void addProblem(Problem problem);

    const std::vector<Section>& sections() const { return sectionList; }
    const std::vector<Problem>& problems() const { return problemList; }
    size_t problemsNotListed() const { return unlisted; }
    // 32 hexadecimal digits that change with anything recorded: two merges
    // of the same text from other files differ in it.
    std::string digest() const;

    // A stretch of consecutive lines of the text from one place: a banner
    // (its two lines), or lines of one section's file.
    struct Run {
        size_t line;        // the first line's number in the text, from 1
        size_t count;       // lines
        int32_t section;
        size_t sourceLine;  // the first line's number in the file; 0 for a banner
        size_t offset;      // of its first byte in the text
        size_t bytes;
    };
    struct Resolved {
        std::vector<Run> runs;
        // Per section: the line of its directive in the parent's file (0 for
        // the entry), and the text's line of its banner.
        std::vector<size_t> directiveLines;
        std::vector<size_t> bannerLines;
        size_t lines = 0;
    };
    // The runs of `text`, which this merge made: lines are counted in it.
    Resolved resolve(const MergedText& text) const;

private:
    struct Segment {
        int32_t section;
        bool banner;
        size_t bytes;
        size_t directivesBefore;
    };
    std::vector<Section> sectionList;
    std::vector<Segment> segments;
    std::vector<Problem> problemList;
    size_t unlisted = 0;
};

// The place a line of the text came from.
struct LineOrigin {
    int32_t section;
    // The line in the section's file; for a banner line, 0.
    size_t sourceLine;
};
std::optional<LineOrigin> originOf(const LineOrigins::Resolved& resolved, size_t line);
