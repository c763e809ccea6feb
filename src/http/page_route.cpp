/*
 * Answers requests for a page, its script and its style from memory. Each array is copied and
 * tagged once, at registration; a request then gets either a not-modified answer or those shared
 * bytes.
 */
#include <cstddef>
#include <memory>
#include <string>

#include "http/routes.hpp"
#include "http/text_answer.hpp"

// The page's files, made into arrays when the service is built.
extern const unsigned char kPageHtml[];
extern const size_t kPageHtmlSize;
extern const unsigned char kPageScript[];
extern const size_t kPageScriptSize;
extern const unsigned char kPageStyle[];
extern const size_t kPageStyleSize;

namespace {

struct PageFile {
    // This pointer and the next are kept, not copied, so they must stay valid as long as the
    // handlers; string literals do.
    const char* path;
    const char* type;
    std::shared_ptr<const std::string> bytes;
    std::string tag;
};

PageFile pageFile(const char* path, const char* type, const unsigned char* bytes, size_t size) {
    // The explicit size means the array needs no terminating zero, and a zero byte inside does not
    // cut the text.
    auto text = std::make_shared<const std::string>(reinterpret_cast<const char*>(bytes), size);
    return {path, type, text, entityTagOf(MergedText::Hash::of(*text), "p-")};
}

}  // namespace

void registerPageRoute(httplib::Server& server) {
    for (const PageFile& file :
         {pageFile("/", "text/html; charset=utf-8", kPageHtml, kPageHtmlSize),
          pageFile("/page.js", "text/javascript; charset=utf-8", kPageScript, kPageScriptSize),
          pageFile("/page.css", "text/css; charset=utf-8", kPageStyle, kPageStyleSize)}) {
        // Captured by value, because the list's elements die with the loop while the handler stays
        // in the server; the copy shares the bytes instead of duplicating them.
        server.Get(file.path, [file](const httplib::Request& request, httplib::Response& response) {
            if (answeredNotModified(request, response, file.tag, file.bytes->size())) {
                return;
            }
            setValidators(response, file.tag);
            answerWithBytes(response, file.bytes, file.type);
        });
    }
}
