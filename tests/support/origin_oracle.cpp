/*
 * Builds the expected merge line by line, so that text and origins come from one list. A recursive
 * walk appends a banner pair for each opened file, then its lines, replacing a directive by the
 * section it opens or by nothing when its path text was seen before. The set of seen texts is
 * shared by the whole walk.
 */
#include "origin_oracle.hpp"

#include <fstream>
#include <regex>
#include <set>
#include <stdexcept>

namespace {

void expand(const std::string& path, const std::string& directivePath, size_t directiveLine,
            std::set<std::string>* included, std::vector<OracleLine>* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot open " + path);
    }
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // Includes resolve against the including file's folder: "inner/b.h" in "lib/a.h" opens
    // "lib/inner/b.h", while a file without a slash gives "./a.h".
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    out->push_back({"/** vantrel -> " + name + " **/", true, directivePath, directiveLine});
    out->push_back({"", true, directivePath, directiveLine});
    static const std::regex directive("#include \"(.+)\"");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    for (size_t i = 0; i < lines.size(); ++i) {
        std::smatch match;
        // The whole line must match, so a directive ending in a carriage return stays ordinary
        // text and its file is not opened.
        if (!std::regex_match(lines[i], match, directive)) {
            out->push_back({lines[i], false, path, i + 1});
            continue;
        }
        // The key is the text between the quotes, not the resolved path, so "e.c" and "./e.c"
        // count as different. Inserting before the recursion ends cycles: when b.h includes a.h
        // again, the insert fails and the line vanishes.
        if (included->insert(match[1].str()).second) {
            expand(folder + "/" + match[1].str(), path, i + 1, included, out);
        }
    }
}

}  // namespace

std::vector<OracleLine> oracleMerge(const std::string& entryPath) {
    std::vector<OracleLine> lines;
    std::set<std::string> included;
    // The entry's own path is not put in the set, so a directive can expand it once more.
    expand(entryPath, entryPath, 0, &included, &lines);
    return lines;
}

std::string textOf(const std::vector<OracleLine>& lines) {
    std::string text;
    for (const OracleLine& line : lines) {
        // A last line that lacked a line feed in its file gains one here.
        text += line.text + "\n";
    }
    return text;
}

std::string whereOf(const OracleLine& line) {
    return line.line == 0 ? line.path : line.path + ":" + std::to_string(line.line);
}

// In the CRLF tree a.h is deliberately absent, as its directive is plain text. In the util.h tree,
// "../fs/util.h" and "fs/util.h" differ as texts, so that file appears twice.
std::vector<OriginTree> originTrees() {
    return {
        {"nested sections and a dropped directive",
         {{"main.c", "int m1;\n#include \"lib/a.h\"\nint m3;\n#include \"lib/a.h\"\nint m5;\n"},
          {"lib/a.h", "int a1;\n#include \"inner/b.h\"\nint a3;\n"},
          {"lib/inner/b.h", "int b1;\nint b2;\n"}},
         "main.c"},
        {"directives back to back, at the start and at the end",
         {{"src/main.c", "#include \"x.h\"\n#include \"y.h\"\n#include \"x.h\"\nmid\n#include \"y.h\""},
          {"src/x.h", "x1\n"},
          {"src/y.h", "y1\ny2\n"}},
         "src/main.c"},
        {"a cycle",
         {{"e.c", "#include \"a.h\"\nE\n"},
          {"a.h", "A1\n#include \"b.h\"\nA3\n"},
          {"b.h", "B1\n#include \"a.h\"\nB3\n"}},
         "e.c"},
        {"the entry expanded twice",
         {{"e.c", "E1\n#include \"a.h\"\nE3\n"}, {"a.h", "A1\n#include \"./e.c\"\nA3\n"}},
         "e.c"},
        {"CRLF files and a last line without a line feed",
         {{"e.c", "e1\r\n#include \"a.h\"\r\n#include \"b.h\"\ne4"},
          {"b.h", "b1\r\nb2"}},
         "e.c"},
        {"an empty file and a file of empty lines",
         {{"e.c", "#include \"empty.h\"\n\n#include \"blank.h\"\n\n"},
          {"empty.h", ""},
          {"blank.h", "\n\n\n"}},
         "e.c"},
        {"two files named util.h",
         {{"main.cpp", "#include \"net/util.h\"\n#include \"fs/util.h\"\nint main;\n"},
          {"net/util.h", "int net;\n#include \"../fs/util.h\"\n"},
          {"fs/util.h", "int fs1;\nint fs2;\n"}},
         "main.cpp"},
    };
}
