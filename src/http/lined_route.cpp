#include <future>
#include <memory>
#include <string>
#include <vector>

#include "http/routes.hpp"
#include "http/text_answer.hpp"

namespace {

// A file name as a string literal of C (and of #line) takes it: a
// backslash and a double quote escaped, and any other control byte as an
// octal escape, since no line feed may end the directive early.
std::string quotedFileName(const std::string& path) {
    std::string quoted = "\"";
    for (unsigned char c : path) {
        if (c == '\\' || c == '"') {
            quoted += '\\';
            quoted += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            const char octal[] = {'\\', static_cast<char>('0' + (c >> 6)),
                                  static_cast<char>('0' + ((c >> 3) & 7)),
                                  static_cast<char>('0' + (c & 7)), '\0'};
            quoted += octal;
        } else {
            quoted += static_cast<char>(c);
        }
    }
    return quoted + "\"";
}

std::shared_future<void> alreadyWritten() {
    std::promise<void> written;
    written.set_value();
    return written.get_future().share();
}

// The merged text with a #line directive before each stretch of source
// lines, so that a compiler names the files they came from. Its pieces
// point into the merged text's, which it keeps, and into one string of all
// its directives: an answer holds no chunk of its own, only what it adds.
struct LinedText {
    std::string directives;
    MergedText text;
};

std::shared_ptr<const MergedText> linedText(const MergeOutcome& outcome) {
    const auto& runs = outcome.resolved().runs;
    const auto& sections = outcome.origins->sections();
    auto lined = std::make_shared<LinedText>();
    std::vector<size_t> ends;  // where each run's directive ends in `directives`
    ends.reserve(runs.size());
    for (const LineOrigins::Run& run : runs) {
        if (run.sourceLine > 0) {
            lined->directives += "#line " + std::to_string(run.sourceLine) + " " +
                                 quotedFileName(sections.at(static_cast<size_t>(run.section)).path) +
                                 "\n";
        }
        ends.push_back(lined->directives.size());
    }
    const MergedText& text = *outcome.text;
    const MergedText::Utf8 utf8 =
        outcome.validUtf8 ? MergedText::Utf8::Valid : MergedText::Utf8::Unchecked;
    const std::string_view directives = lined->directives;
    size_t start = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
        lined->text.appendInPlace(directives.substr(start, ends[i] - start));
        start = ends[i];
        text.forEachPieceIn(runs[i].offset, runs[i].bytes, [&](std::string_view piece) {
            lined->text.appendInPlace(piece, utf8);
            return true;
        });
    }
    return std::shared_ptr<const MergedText>(lined, &lined->text);
}

void answerLined(const httplib::Request& request, httplib::Response& response,
                 const MergeSource& source) {
    const std::shared_ptr<const MergeOutcome> outcome = source.merge();
    if (answeredWithoutMerge(response, *outcome)) {
        return;
    }
    if (outcome->kind == MergeOutcome::Kind::SourceFailed) {
        response.status = 500;
        return;
    }
    const std::string tag = entityTagOf(
        MergedText::Hash::of(entityTagOf(outcome->hash) + outcome->origins->digest()), "l-");
    std::shared_ptr<const MergedText> lined = linedText(*outcome);
    if (answeredNotModified(request, response, tag, lined->size())) {
        return;
    }
    answerWithText(request, response,
                   TextToSend{lined, tag, lined->isValidUtf8(), alreadyWritten(), outcome});
}

}  // namespace

void registerLinedRoute(httplib::Server& server, const MergeSource& source) {
    server.Get("/lined", [source](const httplib::Request& request, httplib::Response& response) {
        answerLined(request, response, source);
    });
}
