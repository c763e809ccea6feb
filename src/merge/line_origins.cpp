/*
 * Records where a merged text's lines come from as a compact list of banners and byte runs, and
 * turns it into line numbers only on request. The recording methods append segments in text order;
 * resolve() then walks them beside the text, counting line feeds, and originOf() searches the
 * resulting runs. digest() reads the recorded entries alone and needs no text.
 */
#include "merge/line_origins.hpp"

#include <algorithm>

namespace {

// The banner line and the empty line after it.
constexpr size_t kBannerLines = 2;

// Appends the number's bytes as they lie in memory, so the argument's type sets how many are
// added.
template <typename Number>
void appendNumber(std::string* bytes, Number number) {
    bytes->append(reinterpret_cast<const char*>(&number), sizeof(number));
}

}  // namespace

std::string LineOrigins::digest() const {
    std::string bytes;
    for (const Section& section : sectionList) {
        // The length goes before the path so that the path's end and the numbers after it can't be
        // read two ways.
        appendNumber(&bytes, section.path.size());
        bytes += section.path;
        appendNumber(&bytes, section.parent);
        appendNumber(&bytes, section.parentDirectives);
        // Only the compiler reading finds files elsewhere.
        if (section.foundIn >= 0 || section.angle) {
            appendNumber(&bytes, section.foundIn);
            appendNumber(&bytes, section.angle ? 1 : 0);
        }
    }
    for (const Segment& segment : segments) {
        appendNumber(&bytes, segment.section);
        appendNumber(&bytes, segment.bytes);
        appendNumber(&bytes, segment.directivesBefore);
    }
    for (const Problem& problem : problemList) {
        appendNumber(&bytes, problem.line);
        bytes += problem.message;
        bytes += '\0';
        bytes += problem.note;
        bytes += '\0';
    }
    appendNumber(&bytes, unlisted);
    return MergedText::Hash::of(bytes).hex();
}

int32_t LineOrigins::openSection(std::string path, int32_t parent, size_t parentDirectives,
                                 int32_t foundIn, bool angle) {
    const auto section = static_cast<int32_t>(sectionList.size());
    sectionList.push_back({std::move(path), parent, parentDirectives, foundIn, angle});
    // The banner's length is left 0 here, since resolve() finds it in the text.
    segments.push_back({section, true, 0, 0});
    return section;
}

void LineOrigins::addRun(int32_t section, size_t bytes, size_t directivesBefore) {
    // Directives on adjacent lines leave nothing between them. Dropping the empty run loses no
    // count, as each segment carries its section's total of directives so far.
    if (bytes > 0) {
        segments.push_back({section, false, bytes, directivesBefore});
    }
}

void LineOrigins::addProblem(Problem problem) {
    // The include that ends a merge is always listed, however many came
    // before it: it is the one its answer says.
    const bool ending = problem.kind == ProblemKind::CannotOpen ||
                        problem.kind == ProblemKind::CannotRead;
    // With 100 listed, a further near miss only raises the count, while a failed open becomes
    // entry 101.
    if (problemList.size() < kProblemsListed || ending) {
        problemList.push_back(std::move(problem));
    } else {
        ++unlisted;
    }
}

LineOrigins::Resolved LineOrigins::resolve(const MergedText& text) const {
    Resolved resolved;
    resolved.directiveLines.assign(sectionList.size(), 0);
    resolved.bannerLines.assign(sectionList.size(), 0);
    resolved.runs.reserve(segments.size());
    // Lines of each section's file given to the text so far.
    std::vector<size_t> linesSoFar(sectionList.size(), 0);
    size_t offset = 0;
    size_t line = 1;
    for (const Segment& segment : segments) {
        if (segment.banner) {
            const Section& section = sectionList[segment.section];
            if (section.parent >= 0) {
                resolved.directiveLines[segment.section] =
                    linesSoFar[section.parent] + section.parentDirectives;
            }
            resolved.bannerLines[segment.section] = line;
            resolved.runs.push_back({line, kBannerLines, segment.section, 0, offset, 0});
            line += kBannerLines;
            const size_t bannerStart = offset;
            // A banner is its file's name between two fixed texts and a line
            // feed, then the empty line: found by its end.
            size_t feeds = 0;
            text.forEachPieceIn(offset, text.size() - offset, [&](std::string_view piece) {
                for (size_t at = 0; at < piece.size(); ++at) {
                    ++offset;
                    if (piece[at] == '\n' && ++feeds == kBannerLines) {
                        return false;
                    }
                }
                return true;
            });
            resolved.runs.back().bytes = offset - bannerStart;
            continue;
        }
        size_t count = 0;
        text.forEachPieceIn(offset, segment.bytes, [&](std::string_view piece) {
            count += static_cast<size_t>(std::count(piece.begin(), piece.end(), '\n'));
            return true;
        });
        // Directive lines are absent from the text but still take up lines in the file: after 3
        // copied lines and 1 directive, the next run starts at 1 + 3 + 1 = 5.
        const size_t sourceLine = 1 + linesSoFar[segment.section] + segment.directivesBefore;
        linesSoFar[segment.section] += count;
        resolved.runs.push_back({line, count, segment.section, sourceLine, offset, segment.bytes});
        offset += segment.bytes;
        line += count;
    }
    resolved.lines = line - 1;
    return resolved;
}

std::optional<LineOrigin> originOf(const LineOrigins::Resolved& resolved, size_t line) {
    if (line == 0 || line > resolved.lines) {
        return std::nullopt;
    }
    auto after = std::upper_bound(
        resolved.runs.begin(), resolved.runs.end(), line,
        [](size_t wanted, const LineOrigins::Run& run) { return wanted < run.line; });
    const LineOrigins::Run& run = *(after - 1);
    return LineOrigin{run.section, run.sourceLine == 0 ? 0 : run.sourceLine + (line - run.line)};
}
