#include "merge/reached_files.hpp"

#include <string_view>
#include <vector>

#include "merge/comment_tracker.hpp"
#include "merge/diagnostics.hpp"
#include "merge/directive.hpp"

namespace {

// Blank lines and comments only, over any number of lines.
bool onlyBlanksAndComments(std::string_view text) {
    size_t at = 0;
    while (at < text.size()) {
        const char c = text[at];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
            ++at;
        } else if (text.compare(at, 2, "//") == 0) {
            const size_t end = text.find('\n', at);
            // Stops on the line feed rather than past it; the blank branch consumes it next.
            at = end == std::string_view::npos ? text.size() : end;
        } else if (text.compare(at, 2, "/*") == 0) {
            const size_t end = text.find("*/", at + 2);
            if (end == std::string_view::npos) {
                return false;
            }
            at = end + 2;
        } else {
            return false;
        }
    }
    return true;
}

std::string_view identifierAt(std::string_view text) {
    size_t end = 0;
    while (end < text.size() && isIdentifierByte(text[end])) {
        ++end;
    }
    return text.substr(0, end);
}

// What follows the directive's name.
std::string_view argumentOf(std::string_view line) {
    // The first non-blank character is dropped as the #, so the line must be a directive:
    // substr(1) throws on an empty view.
    line = skipBlanks(skipBlanks(line).substr(1));
    return skipBlanks(line.substr(identifierAt(line).size()));
}

// The macro that `#ifndef X` or `#if !defined(X)` / `#if !defined X` tests
// for being undefined, with nothing else on the line; empty otherwise.
std::string_view guardMacroOf(std::string_view line) {
    const std::string_view name = directiveNameOf(line);
    std::string_view rest = argumentOf(line);
    std::string_view macro;
    if (name == "ifndef") {
        macro = identifierAt(rest);
        rest = rest.substr(macro.size());
    } else if (name == "if" && !rest.empty() && rest[0] == '!') {
        // For "!defined(X)" rest becomes "defined(X)", "(X)", "X)", then ")" once the macro X is
        // cut off, and finally empty.
        rest = skipBlanks(rest.substr(1));
        if (rest.substr(0, 7) != "defined") {
            return {};
        }
        rest = skipBlanks(rest.substr(7));
        const bool parenthesized = !rest.empty() && rest[0] == '(';
        if (parenthesized) {
            rest = skipBlanks(rest.substr(1));
        }
        macro = identifierAt(rest);
        rest = skipBlanks(rest.substr(macro.size()));
        if (parenthesized) {
            if (rest.empty() || rest[0] != ')') {
                return {};
            }
            rest = rest.substr(1);
        }
    } else {
        return {};
    }
    // An extra condition disqualifies the line: "!defined(X) && Y" leaves "&& Y" here.
    return !macro.empty() && isOnlyBlanksOrComment(withoutCarriageReturn(rest))
               ? macro
               : std::string_view();
}

std::string_view lineAt(std::string_view text, size_t start) {
    // Without a line feed, npos - start is still at least what remains, and substr cuts it to the
    // end of the text.
    return text.substr(start, text.find('\n', start) - start);
}

}  // namespace

IncludeOnce includeOnceOf(const File& file) {
    IncludeOnce once;
    const std::string_view text = file.text();
    const std::vector<size_t>& lines = file.directiveLineStarts();
    for (size_t start : lines) {
        if (isPragmaOnce(lineAt(text, start))) {
            once.pragmaOnce = true;
            break;
        }
    }
    // A guard needs at least three directives: its opening, its #define and its #endif.
    if (lines.size() < 3 || !onlyBlanksAndComments(text.substr(0, lines[0]))) {
        return once;
    }
    const std::string_view open = lineAt(text, lines[0]);
    const std::string_view macro = guardMacroOf(open);
    const std::string_view define = lineAt(text, lines[1]);
    if (macro.empty() || directiveNameOf(define) != "define" ||
        identifierAt(argumentOf(define)) != macro ||
        !onlyBlanksAndComments(text.substr(lines[0] + open.size(), lines[1] - lines[0] - open.size()))) {
        return once;
    }
    // The #endif's own line may carry a comment; nothing but blanks and
    // comments may follow it.
    const std::string_view close = lineAt(text, lines.back());
    if (directiveNameOf(close) != "endif" ||
        !isOnlyBlanksOrComment(withoutCarriageReturn(argumentOf(close))) ||
        !onlyBlanksAndComments(text.substr(lines.back() + close.size()))) {
        return once;
    }
    // The #endif closes the #ifndef, not an earlier block: the depth of
    // nesting stays above zero in between.
    size_t depth = 0;
    // The last directive is left out, as it must be the one that brings the depth to zero. With
    // #ifndef A, #define A, #endif, #if B, #endif the depth is zero at the third, so this is no
    // guard.
    for (size_t index = 0; index + 1 < lines.size(); ++index) {
        const ConditionalStep step = conditionalStepOf(lineAt(text, lines[index]));
        if (step == ConditionalStep::Opens) {
            ++depth;
        } else if (step == ConditionalStep::Closes && --depth == 0) {
            return once;
        } else if (step == ConditionalStep::Alternates && depth == 1) {
            // An #else of the guard itself: not a guard.
            return once;
        }
    }
    // A depth of 2 here means the last #endif closes an inner block and the guard stays open.
    if (depth != 1) {
        return once;
    }
    once.guarded = true;
    once.guardOpen = lines[0];
    once.guardClose = lines.back();
    return once;
}

void ReachedFiles::enterEntry(const File& entry, IncludeOnce* once) {
    reach(entry, false, once);
}

ReachedFiles::Verdict ReachedFiles::reach(const File& file, bool insideConditional,
                                          IncludeOnce* once) {
    // Read through something with no inode of its own (a FIFO's): nothing to
    // tell apart, so it is expanded each time, as a compiler would.
    if (file.getInode() == 0) {
        *once = includeOnceOf(file);
        return Verdict::Expand;
    }
    State& state = files[Key{file.getDevice(), file.getInode()}];
    if (state.onChain) {
        return Verdict::Cycle;
    }
    // A guarded file expanded only inside a conditional block is expanded again, since that block
    // may be skipped and its macro left undefined.
    if (state.expanded && (state.pragmaOnce || (state.guarded && state.expandedOutside))) {
        return Verdict::Dropped;
    }
    *once = includeOnceOf(file);
    state.onChain = true;
    state.expanded = true;
    // Once true it stays true, whatever later expansions are inside.
    state.expandedOutside = state.expandedOutside || !insideConditional;
    state.pragmaOnce = once->pragmaOnce;
    state.guarded = once->guarded;
    return Verdict::Expand;
}

void ReachedFiles::leave(const File& file) {
    if (file.getInode() == 0) {
        return;
    }
    auto found = files.find(Key{file.getDevice(), file.getInode()});
    if (found != files.end()) {
        // Only the chain mark is cleared; what is known of past expansions stays for later
        // verdicts.
        found->second.onChain = false;
    }
}
