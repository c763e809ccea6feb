/*
 * Serves GET /map: a JSON description of a merge, telling which sections it has, which runs of its
 * lines came from which source lines, and what problems were met. A request takes an outcome from
 * the source, gets that outcome's map from a cache shared by the route's requests, and is answered
 * with the JSON or, when the client's copy still matches, without it. A merge that failed on a
 * source can still be described: its map carries the failure message and leaves out whatever
 * depends on resolved lines.
 */
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "http/routes.hpp"
#include "http/text_answer.hpp"
#include "io/path_parts.hpp"
#include "io/utf8.hpp"

namespace {

using Json = nlohmann::json;

const char* kindName(LineOrigins::ProblemKind kind) {
    switch (kind) {
        case LineOrigins::ProblemKind::CannotOpen:
            return "cannot-open";
        case LineOrigins::ProblemKind::CannotRead:
            return "cannot-read";
        case LineOrigins::ProblemKind::NearMiss:
            return "near-miss";
        case LineOrigins::ProblemKind::CarriageReturn:
            return "carriage-return";
        case LineOrigins::ProblemKind::ExpandedTwice:
            return "expanded-twice";
        case LineOrigins::ProblemKind::FoundNowhere:
            return "found-nowhere";
        case LineOrigins::ProblemKind::Cycle:
            return "cycle";
    }
    return "unknown";
}

// Paths are bytes. One that is not UTF-8 is written with each invalid byte
// as U+FFFD (the serializer's replacement) and given once more, exactly, as
// hexadecimal digits.
void addPath(Json* object, const std::string& path) {
    (*object)["path"] = path;
    if (!isValidUtf8(path)) {
        static const char digits[] = "0123456789abcdef";
        std::string hex;
        for (unsigned char c : path) {
            // `c` is unsigned so that the shift gives an index from 0 to 15; byte 0xE9 becomes
            // digits[14] and digits[9], "e9".
            hex += digits[c >> 4];
            hex += digits[c & 15];
        }
        (*object)["pathHex"] = hex;
    }
}

// `resolved` is null when nothing was merged; the entries then lack bannerLine and directiveLine
// altogether, rather than holding null.
Json sectionsOf(const MergeOutcome& outcome, const LineOrigins::Resolved* resolved,
                bool asCompiler) {
    Json sections = Json::array();
    const auto& all = outcome.origins->sections();
    std::vector<size_t> depth(all.size(), 0);
    for (size_t i = 0; i < all.size(); ++i) {
        const LineOrigins::Section& section = all[i];
        Json entry = Json::object();
        addPath(&entry, section.path);
        entry["name"] = std::string(splitAtLastSlash(section.path).name);
        entry["parent"] = section.parent < 0 ? Json() : Json(section.parent);
        if (section.parent >= 0) {
            // Relies on a parent standing before its children in the list, as its depth is read
            // here already final. Parents -1, 0, 1 give depths 0, 1, 2.
            depth[i] = depth[static_cast<size_t>(section.parent)] + 1;
        }
        entry["depth"] = depth[i];
        if (resolved != nullptr) {
            entry["bannerLine"] = resolved->bannerLines[i];
            entry["directiveLine"] = section.parent < 0 ? Json() : Json(resolved->directiveLines[i]);
        }
        // Where the compiler reading found it: beside the including file,
        // or in the -I folder of that index.
        if (asCompiler && section.parent >= 0) {
            // The value's type tells the cases apart: the string "beside", or a number that
            // indexes includeDirs in the same map.
            entry["foundIn"] = section.foundIn < 0 ? Json("beside") : Json(section.foundIn);
            entry["form"] = section.angle ? "angle" : "quoted";
        }
        sections.push_back(std::move(entry));
    }
    return sections;
}

Json problemsOf(const LineOrigins& origins) {
    Json problems = Json::array();
    for (const LineOrigins::Problem& problem : origins.problems()) {
        Json entry = {{"kind", kindName(problem.kind)},
                      {"section", problem.section < 0 ? Json() : Json(problem.section)},
                      {"line", problem.line},
                      {"message", problem.message}};
        addPath(&entry, problem.path);
        if (!problem.note.empty()) {
            entry["note"] = problem.note;
        }
        problems.push_back(std::move(entry));
    }
    return problems;
}

std::string mapOf(const MergeOutcome& outcome, const IncludeReading& reading) {
    Json map = Json::object();
    // The exact reading's map stays as it always was.
    if (reading.asCompiler()) {
        map["reading"] = "compiler";
        map["includeDirs"] = reading.includeDirs;
    }
    const bool merged = outcome.kind == MergeOutcome::Kind::Merged;
    const LineOrigins::Resolved* resolved = merged ? &outcome.resolved() : nullptr;
    map["merged"] = merged;
    if (merged) {
        map["etag"] = entityTagOf(outcome.hash);
        map["bytes"] = outcome.text->size();
        map["lines"] = resolved->lines;
    } else {
        map["failure"] = outcome.message;
    }
    map["sections"] = sectionsOf(outcome, resolved, reading.asCompiler());
    Json runs = Json::array();
    if (resolved != nullptr) {
        for (const LineOrigins::Run& run : resolved->runs) {
            // Runs without a source line are left out, so the listed runs may leave gaps in the
            // merged line numbers.
            if (run.sourceLine > 0) {
                runs.push_back({{"line", run.line},
                                {"count", run.count},
                                {"section", run.section},
                                {"sourceLine", run.sourceLine}});
            }
        }
    }
    map["runs"] = std::move(runs);
    map["problems"] = problemsOf(*outcome.origins);
    map["problemsNotListed"] = outcome.origins->problemsNotListed();
    // With the serializer's default handler, a path or message that is not UTF-8 would throw here
    // instead of being written.
    return map.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// The map of the last merge asked for, made once for every request that
// shares that merge.
class MapCache {
public:
    // The lock is held while the map is built, so simultaneous requests for one outcome wait for a
    // single build. The reading is not compared, so one cache must serve one reading only.
    std::shared_ptr<const std::string> of(const std::shared_ptr<const MergeOutcome>& outcome,
                                          const IncludeReading& reading) {
        std::lock_guard<std::mutex> lock(mutex);
        // An expired outcome locks to null and never equals the one passed in, even if a new
        // outcome reuses its address.
        if (lastOutcome.lock() != outcome) {
            // The map is set before the outcome: if mapOf throws, the old pair still belongs
            // together.
            lastMap = std::make_shared<const std::string>(mapOf(*outcome, reading));
            lastOutcome = outcome;
        }
        return lastMap;
    }

private:
    std::mutex mutex;
    // Weak, so that the cache does not keep a whole merged text in memory once its users are done.
    std::weak_ptr<const MergeOutcome> lastOutcome;
    std::shared_ptr<const std::string> lastMap;
};

void answerMap(const httplib::Request& request, httplib::Response& response,
               const MergeSource& source, MapCache* cache) {
    const std::shared_ptr<const MergeOutcome> outcome = source.merge();
    if (answeredWithoutMerge(response, *outcome)) {
        return;
    }
    std::shared_ptr<const std::string> map = cache->of(outcome, source.reading());
    // Hashes the map's own bytes, so the tag changes with anything the map reports, failures and
    // problems included.
    const std::string tag = entityTagOf(MergedText::Hash::of(*map), "m-");
    if (answeredNotModified(request, response, tag, map->size())) {
        return;
    }
    setValidators(response, tag);
    answerWithBytes(response, std::move(map), "application/json");
}

}  // namespace

void registerMapRoute(httplib::Server& server, const MergeSource& source) {
    // Shared because the handler must be copyable and a mutex is not: copies of the handler use
    // the same cache, which lives as long as they do.
    auto cache = std::make_shared<MapCache>();
    server.Get("/map", [source, cache](const httplib::Request& request,
                                       httplib::Response& response) {
        answerMap(request, response, source, cache.get());
    });
}
