#pragma once

#include <future>
#include <memory>
#include <string>
#include <string_view>

#include <httplib.h>

#include "merge/merged_text.hpp"

// Answers made of a merged text (or of bytes made from one), with the
// validators that let a client that has it already skip the transfer.

// A strong entity tag of the text with `hash`; `kind` tells one
// representation of that text from another ("" for the text itself).
std::string entityTagOf(const MergedText::Hash& hash, std::string_view kind = "");

// Whether `request` already holds the representation tagged `tag`, of
// `size` bytes (If-None-Match, compared weakly as RFC 9110 section 13.1.2
// asks); the answer is then 304 with the validators and no body.
bool answeredNotModified(const httplib::Request& request, httplib::Response& response,
                         const std::string& tag, size_t size);

// ETag and Cache-Control: no-cache, so that a browser asks again each time
// rather than show a copy it keeps.
void setValidators(httplib::Response& response, const std::string& tag);

struct TextToSend {
    std::shared_ptr<const MergedText> text;
    std::string tag;
    bool validUtf8 = false;
    // Ready once merge.cpp holds the text; the answer's last byte waits for it.
    std::shared_future<void> sideFileWritten;
    // Whatever else the text's pieces point into, kept as long as it.
    std::shared_ptr<const void> keepAlive;
};

// 200 with the text, or 206 with the single byte range asked for (when an
// If-Range names the text's own tag, or there is none), or 416; never
// compressed, sent from the text's pieces as they lie.
void answerWithText(const httplib::Request& request, httplib::Response& response,
                    const TextToSend& text);

// `bytes` as the body, never compressed.
void answerWithBytes(httplib::Response& response, std::shared_ptr<const std::string> bytes,
                     const char* contentType);

// A text/plain content type: labelled UTF-8 only when it is.
const char* plainTextType(bool validUtf8);
