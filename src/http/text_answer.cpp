#include "http/text_answer.hpp"

#include <algorithm>
#include <chrono>

#include "http/byte_range.hpp"

namespace {

// Pieces smaller than this are gathered into one send; larger ones go as
// they are, straight from the text's buffers.
constexpr size_t kGatherBelow = 64 * 1024;
constexpr size_t kGatherBuffer = 256 * 1024;
// What one call of the provider sends at most, so that the library can
// notice a closed connection between calls.
constexpr size_t kSendPerCall = 4 << 20;

// Sends pieces through the sink, small ones in a row as one write. A small
// piece is copied only once another joins it; a lone one goes as it lies.
class Gather {
public:
    explicit Gather(httplib::DataSink& sink) : sink(sink) {}

    bool add(std::string_view piece) {
        if (piece.size() >= kGatherBelow) {
            return flush() && write(piece);
        }
        if (waiting.size() + piece.size() > kGatherBuffer && !flush()) {
            return false;
        }
        if (waiting.empty()) {
            waiting = piece;
            return true;
        }
        if (copy.empty()) {
            copy.reserve(kGatherBuffer);
            copy.append(waiting);
        }
        copy.append(piece);
        waiting = copy;
        return true;
    }

    bool flush() {
        const bool sent = waiting.empty() || write(waiting);
        waiting = {};
        copy.clear();
        return sent;
    }

private:
    bool write(std::string_view bytes) { return sink.write(bytes.data(), bytes.size()); }

    httplib::DataSink& sink;
    std::string_view waiting;  // the bytes not yet sent: one piece, or `copy`
    std::string copy;
};

// The slice [first, first + length) of the text. Whatever offset and length
// the library asks for, nothing outside the slice is ever sent. Its last
// byte waits until merge.cpp has been written: the answer goes out while the
// side file is written, and a client that has the whole answer finds
// merge.cpp holding it. Once it is written, nothing is held back.
httplib::ContentProvider sliceOf(std::shared_ptr<const MergedText> text,
                                 std::shared_ptr<const void> keepAlive, size_t first,
                                 size_t length, std::shared_future<void> sideFileWritten) {
    return [text = std::move(text), keepAlive = std::move(keepAlive), first, length,
            sideFileWritten = std::move(sideFileWritten)](
               size_t offset, size_t wanted, httplib::DataSink& sink) {
        if (offset >= length) {
            return false;
        }
        size_t bytes = std::min({wanted, length - offset, kSendPerCall});
        const bool written =
            sideFileWritten.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        if (offset + bytes == length && !written) {
            if (bytes > 1) {
                --bytes;  // sent by the next call, after the wait
            } else {
                sideFileWritten.wait();
            }
        }
        Gather gather(sink);
        bool sent = true;
        text->forEachPieceIn(first + offset, bytes,
                             [&](std::string_view piece) { return sent = gather.add(piece); });
        return sent && gather.flush();
    };
}

bool isWeak(std::string_view tag) { return tag.substr(0, 2) == "W/"; }

std::string_view trimmed(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The range is served only while the client's copy is this very text: an
// If-Range that names another tag, or a date (the service gives none), asks
// for the whole text instead.
ByteRange requestedRange(const httplib::Request& request, size_t size, const std::string& tag) {
    const bool sameText = !request.has_header("If-Range") ||
                          trimmed(request.get_header_value("If-Range")) == tag;
    if (!request.has_header("Range") || !sameText) {
        return ByteRange{ByteRange::Kind::Whole, 0, size};
    }
    return selectRange(request.get_header_value("Range"), size);
}

}  // namespace

std::string entityTagOf(const MergedText::Hash& hash, std::string_view kind) {
    std::string tag = "\"";
    tag.append(kind).append(hash.hex()).append("\"");
    return tag;
}

bool answeredNotModified(const httplib::Request& request, httplib::Response& response,
                         const std::string& tag, size_t size) {
    if (!request.has_header("If-None-Match")) {
        return false;
    }
    const std::string& list = request.get_header_value("If-None-Match");
    bool matches = false;
    for (size_t at = 0; at <= list.size() && !matches;) {
        const size_t comma = std::min(list.find(',', at), list.size());
        std::string_view one = trimmed(std::string_view(list).substr(at, comma - at));
        if (isWeak(one)) {
            one.remove_prefix(2);
        }
        matches = one == "*" || one == tag;
        at = comma + 1;
    }
    if (matches) {
        response.status = 304;
        // The library would say 0, which a cache could take for the length
        // of what it holds (RFC 9110 section 8.6).
        response.set_header("Content-Length", std::to_string(size));
        setValidators(response, tag);
    }
    return matches;
}

void setValidators(httplib::Response& response, const std::string& tag) {
    response.set_header("ETag", tag);
    response.set_header("Cache-Control", "no-cache");
}

// A browser shows text/plain without a charset in its own default encoding,
// which garbles every non-ASCII byte of a UTF-8 tree. Only a text that is
// valid UTF-8 is labelled so; any other keeps the browser's default.
const char* plainTextType(bool validUtf8) {
    return validUtf8 ? "text/plain; charset=utf-8" : "text/plain";
}

void answerWithBytes(httplib::Response& response, std::shared_ptr<const std::string> bytes,
                     const char* contentType) {
    const size_t size = bytes->size();
    response.set_content_provider(
        size, contentType,
        [bytes = std::move(bytes)](size_t offset, size_t length, httplib::DataSink& sink) {
            if (offset >= bytes->size()) {
                return false;
            }
            return sink.write(bytes->data() + offset, std::min(length, bytes->size() - offset));
        });
}

void answerWithText(const httplib::Request& request, httplib::Response& response,
                    const TextToSend& sent) {
    const size_t size = sent.text->size();
    const ByteRange range = requestedRange(request, size, sent.tag);
    response.set_header("Accept-Ranges", "bytes");
    setValidators(response, sent.tag);
    // An answer without body bytes has nothing to hold back.
    if (request.method == "HEAD" || range.kind == ByteRange::Kind::Unsatisfiable ||
        range.length == 0) {
        sent.sideFileWritten.wait();
    }
    switch (range.kind) {
        case ByteRange::Kind::Whole:
            break;
        case ByteRange::Kind::Part:
            response.status = 206;
            response.set_header("Content-Range", contentRange(range, size));
            break;
        case ByteRange::Kind::Unsatisfiable:
            response.status = 416;
            response.set_header("Content-Range", contentRange(range, size));
            return;
    }
    // A fixed-length content provider, not set_content: the library compresses
    // a plain body (and a chunked provider) for any client that accepts gzip
    // or br, and the answer must be the merged text byte for byte. The
    // provider also sends the text without copying it.
    response.set_content_provider(range.length, plainTextType(sent.validUtf8),
                                  sliceOf(sent.text, sent.keepAlive, range.first, range.length,
                                          sent.sideFileWritten));
}
