#include <memory>
#include <optional>
#include <string>

#include "http/routes.hpp"
#include "http/text_answer.hpp"
#include "io/utf8.hpp"

namespace {

// A line number as a client writes one: decimal digits only, from 1.
std::optional<size_t> lineNumberOf(const std::string& text) {
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const size_t line = std::stoull(text);
    return line > 0 ? std::optional<size_t>(line) : std::nullopt;
}

void answerPlain(httplib::Response& response, int status, std::string text) {
    response.status = status;
    const char* type = plainTextType(isValidUtf8(text));
    answerWithBytes(response, std::make_shared<const std::string>(std::move(text)), type);
}

// FILE:LINE of a line of the text. A banner line, and the empty line after
// it, came from the directive that opened the section: its file and line,
// or for the entry's own banner the entry path alone.
std::string placeOf(const MergeOutcome& outcome, size_t line) {
    const LineOrigins& origins = *outcome.origins;
    const LineOrigins::Resolved& resolved = outcome.resolved();
    const LineOrigin origin = *originOf(resolved, line);
    if (origin.sourceLine > 0) {
        return shownPath(origins, origin.section) + ":" + std::to_string(origin.sourceLine);
    }
    const int32_t parent = origins.sections().at(static_cast<size_t>(origin.section)).parent;
    if (parent < 0) {
        return shownPath(origins, origin.section);
    }
    return shownPath(origins, parent) + ":" +
           std::to_string(resolved.directiveLines.at(static_cast<size_t>(origin.section)));
}

void answerWhere(const httplib::Request& request, httplib::Response& response,
                 const MergeSource& source) {
    const std::optional<size_t> line =
        request.has_param("line") ? lineNumberOf(request.get_param_value("line")) : std::nullopt;
    if (!line) {
        answerPlain(response, 400, "ask for a line of the merged text as /where?line=N, N from 1\n");
        return;
    }
    const std::shared_ptr<const MergeOutcome> outcome = source.merge();
    if (answeredWithoutMerge(response, *outcome)) {
        return;
    }
    if (outcome->kind == MergeOutcome::Kind::SourceFailed) {
        answerPlain(response, 500, "the merge failed: " + outcome->message + "\n");
        return;
    }
    const size_t lines = outcome->resolved().lines;
    if (*line > lines) {
        answerPlain(response, 404, "the merged text has " + std::to_string(lines) + " lines\n");
        return;
    }
    const std::string answer = placeOf(*outcome, *line) + "\n";
    // Another representation of the same text, for this line.
    const std::string tag =
        entityTagOf(MergedText::Hash::of(entityTagOf(outcome->hash) + answer), "w-");
    if (answeredNotModified(request, response, tag, answer.size())) {
        return;
    }
    setValidators(response, tag);
    answerPlain(response, 200, answer);
}

}  // namespace

void registerWhereRoute(httplib::Server& server, const MergeSource& source) {
    server.Get("/where", [source](const httplib::Request& request, httplib::Response& response) {
        answerWhere(request, response, source);
    });
}
