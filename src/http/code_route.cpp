#include <exception>

#include "http/routes.hpp"
#include "http/text_answer.hpp"
#include "io/console.hpp"
#include "io/shown_bytes.hpp"
#include "merge/diagnostics.hpp"

namespace {

constexpr int kRetryAfterSeconds = 2;

// The failed include's line on standard error comes with the request that
// answers with its failure, before its console line, as it always did.
void sayFailedInclude(const MergeOutcome& outcome) {
    if (!outcome.origins) {
        return;
    }
    for (const LineOrigins::Problem& problem : outcome.origins->problems()) {
        if (problem.kind == LineOrigins::ProblemKind::CannotOpen ||
            problem.kind == LineOrigins::ProblemKind::CannotRead) {
            sayProblem(problem);
        }
    }
}

// Each request that shares a merge writes its own console line; one that
// already holds the text gets 304 and writes none, since no text is sent.
void answerOutcome(const httplib::Request& request, httplib::Response& response,
                   const MergeOutcome& outcome) {
    if (answeredWithoutMerge(response, outcome)) {
        return;
    }
    if (outcome.kind == MergeOutcome::Kind::SourceFailed) {
        sayFailedInclude(outcome);
        printLine("Exception : " + outcome.message);
        response.status = 500;
        return;
    }
    const std::string tag = entityTagOf(outcome.hash);
    if (answeredNotModified(request, response, tag, outcome.text->size())) {
        outcome.sideFileWritten.wait();
        return;
    }
    printLine("Code merged successfully");
    answerWithText(request, response,
                   TextToSend{outcome.text, tag, outcome.validUtf8, outcome.sideFileWritten, {}});
}

}  // namespace

bool answeredWithoutMerge(httplib::Response& response, const MergeOutcome& outcome) {
    switch (outcome.kind) {
        case MergeOutcome::Kind::Merged:
        case MergeOutcome::Kind::SourceFailed:
            return false;
        case MergeOutcome::Kind::Busy:
            response.status = 503;
            response.set_header("Retry-After", std::to_string(kRetryAfterSeconds));
            return true;
        case MergeOutcome::Kind::Failed:
            break;
    }
    // Answered by the library, as any error a handler lets out.
    std::rethrow_exception(outcome.error);
}

std::string shownPath(const LineOrigins& origins, int32_t section) {
    return shownBytes(origins.sections().at(static_cast<size_t>(section)).path);
}

void registerCodeRoute(httplib::Server& server, const MergeSource& source) {
    server.Get("/code", [source](const httplib::Request& request, httplib::Response& response) {
        answerOutcome(request, response, *source.merge());
    });
}
