/*
 * Writes synthetic source trees to disk whose files include one another, and returns for each a
 * Tree with the entry file, the read order and the total size. The three writers draw their text
 * from a seeded generator and store it through one helper that creates folders on the way. Each
 * seed comes from the call's arguments alone, so repeating a call repeats the bytes.
 */
#include "trees.hpp"

#include <cstdint>
#include <fstream>
#include <stdexcept>

namespace {

// Deterministic filler: same seed, same tree, on every machine.
class Lines {
public:
    explicit Lines(uint64_t seed) : state(seed) {}

    // Appends lines of 40 to 100 bytes (line feed included) until `bytes`
    // more have been written.
    void append(std::string* out, size_t bytes) {
        size_t target = out->size() + bytes;
        // Only whole lines are added, so the text can pass the target by part of its last line;
        // zero bytes adds nothing.
        while (out->size() < target) {
            size_t length = 40 + next() % 61;
            size_t start = out->size();
            *out += "int value_" + std::to_string(next() % 100000) + " = ";
            while (out->size() - start < length - 3) {
                out->push_back(static_cast<char>('a' + next() % 26));
            }
            *out += ";\n";
        }
    }

private:
    uint64_t next() {
        // A linear congruential step modulo 2^64, which relies on unsigned wraparound. Its low
        // bits repeat with short periods, so only the upper 31 are returned.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return state >> 33;
    }
    uint64_t state;
};

void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open also leaves the stream in a failed state, so this one test covers both the
    // open and the write.
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

}  // namespace

// `files` must be at least 1, since it divides the total and file 0 is always written.
Tree writeNestedTree(const std::filesystem::path& root, size_t files, size_t totalBytes) {
    Tree tree{root, "main.c", {}, 0};
    const size_t perFile = totalBytes / files;
    // File 0 is main.c at the root; file i > 0 lives in the folder n<i> inside
    // its parent's folder, parent (i - 1) / 4.
    std::vector<std::string> folder(files);
    std::vector<std::vector<size_t>> children(files);
    for (size_t i = 1; i < files; ++i) {
        size_t parent = (i - 1) / 4;
        // File 5 has parent 1, so its folder is n1/n5 and its path n1/n5/f5.h; parents have lower
        // numbers, so their folder is already set.
        folder[i] = (folder[parent].empty() ? "" : folder[parent] + "/") + "n" + std::to_string(i);
        children[parent].push_back(i);
    }
    auto fileName = [&](size_t i) {
        return i == 0 ? std::string("main.c") : "f" + std::to_string(i) + ".h";
    };
    auto filePath = [&](size_t i) {
        return folder[i].empty() ? fileName(i) : folder[i] + "/" + fileName(i);
    };
    Lines lines(files * 7919 + totalBytes);
    for (size_t i = 0; i < files; ++i) {
        std::string text;
        // Filler goes before each directive and after the last: with 4 children and 1000 bytes per
        // file, five pieces of at least 200.
        size_t pieces = children[i].size() + 1;
        for (size_t c = 0; c < children[i].size(); ++c) {
            lines.append(&text, perFile / pieces);
            size_t child = children[i][c];
            // The path is relative to the including file's folder, not to the root.
            text += "#include \"n" + std::to_string(child) + "/" + fileName(child) + "\"\n";
        }
        lines.append(&text, perFile / pieces);
        writeBytes(root / filePath(i), text);
        tree.bytes += text.size();
    }
    // Depth-first, children in directive order: the order of a merge's reads.
    std::vector<size_t> pending{0};
    while (!pending.empty()) {
        size_t i = pending.back();
        pending.pop_back();
        tree.readOrder.push_back(filePath(i));
        // Pushed in reverse so that the first child is popped first: six files are read as 0, 1,
        // 5, 2, 3, 4.
        for (auto c = children[i].rbegin(); c != children[i].rend(); ++c) {
            pending.push_back(*c);
        }
    }
    return tree;
}

Tree writeChain(const std::filesystem::path& root, size_t files) {
    Tree tree{root, "c0.h", {}, 0};
    Lines lines(files);
    for (size_t i = 0; i < files; ++i) {
        std::string text;
        lines.append(&text, 60);
        // The last file includes nothing, which ends the chain.
        if (i + 1 < files) {
            text += "#include \"c" + std::to_string(i + 1) + ".h\"\n";
        }
        lines.append(&text, 60);
        std::string name = "c" + std::to_string(i) + ".h";
        writeBytes(root / name, text);
        tree.readOrder.push_back(name);
        tree.bytes += text.size();
    }
    return tree;
}

Tree writeSingleFile(const std::filesystem::path& root, size_t totalBytes) {
    Tree tree{root, "wide.c", {"wide.c"}, 0};
    std::string text;
    // The spare room holds the last line's overrun, so the text never reallocates while growing.
    text.reserve(totalBytes + 128);
    Lines(totalBytes).append(&text, totalBytes);
    writeBytes(root / tree.entry, text);
    tree.bytes = text.size();
    return tree;
}
