#include "merge/merged_text.hpp"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

ByteBuffer bufferOf(std::string_view bytes) {
    ByteBuffer buffer(bytes.size());
    std::copy(bytes.begin(), bytes.end(), buffer.data());
    return buffer;
}

// "banner\n" + "abc\ndef\n" (one buffer, two runs that join) + "x\n" + a
// run from a second buffer.
MergedText sample() {
    MergedText text;
    ByteBuffer first = bufferOf(std::string("abc\ndef\n") + std::string(40, 'p') + "\n");
    ByteBuffer second = bufferOf("second buffer line\nand more\n");
    text.appendCopy("/** banner **/\n\n");
    text.appendInPlace(std::string_view(first.data(), 4));
    text.appendInPlace(std::string_view(first.data() + 4, 4));
    text.appendCopy("x\n");
    text.appendInPlace(std::string_view(first.data() + 8, first.capacity() - 8));
    text.appendInPlace(std::string_view(second.data(), second.capacity()));
    text.keep(std::move(first));
    text.keep(std::move(second));
    return text;
}

TEST(MergedText, HoldsItsPiecesInOrderAndJoinsRunsOfOneBuffer) {
    MergedText text = sample();
    const std::string whole = "/** banner **/\n\nabc\ndef\nx\n" + std::string(40, 'p') +
                              "\nsecond buffer line\nand more\n";
    EXPECT_EQ(text.str(), whole);
    EXPECT_EQ(text.size(), whole.size());
    // The two runs of "abc\n" and "def\n" sit back to back: one piece.
    ASSERT_EQ(text.pieces().size(), 5u);
    EXPECT_EQ(text.pieces()[1], "abc\ndef\n");
    // Moving the text keeps every piece where it was.
    MergedText moved = std::move(text);
    EXPECT_EQ(moved.str(), whole);
}

TEST(MergedText, GivesExactlyTheBytesOfAnyRange) {
    const MergedText text = sample();
    const std::string whole = text.str();
    std::vector<std::pair<size_t, size_t>> ranges;
    for (size_t first = 0; first <= whole.size() + 1; ++first) {
        for (size_t length : {size_t(0), size_t(1), size_t(3), size_t(17), whole.size()}) {
            ranges.emplace_back(first, length);
        }
    }
    for (const auto& [first, length] : ranges) {
        std::string got;
        text.forEachPieceIn(first, length, [&](std::string_view piece) {
            EXPECT_FALSE(piece.empty());
            got.append(piece);
            return true;
        });
        const std::string wanted = first < whole.size() ? whole.substr(first, length) : "";
        EXPECT_EQ(got, wanted) << first << "+" << length;
    }
}

// A small text is compared byte by byte; a large one is hashed as it is
// built and compared by its hash first. Either way only the bytes count.
TEST(MergedText, ComparesBytesHoweverTheyAreCut) {
    // The last is compared in parts side by side.
    const std::string large(5 << 20, 'x');
    const std::string larger(20 << 20, 'y');
    for (const std::string& tail : {std::string(), large, larger}) {
        MergedText text = sample();
        text.appendCopy(tail);
        const std::string whole = text.str();
        EXPECT_EQ(text.comparesByHash(), !tail.empty());
        MergedText other;
        other.appendCopy(whole.substr(0, 7));
        other.appendCopy(whole.substr(7));
        EXPECT_EQ(other.hash(), text.hash());
        EXPECT_TRUE(other.sameBytesAs(text));
        EXPECT_TRUE(text.sameBytesAs(other));
        EXPECT_TRUE(text.sameBytesAs(std::string_view(whole)));

        std::string changed = whole;
        changed[changed.size() - 2] ^= 1;
        MergedText differs;
        differs.appendCopy(changed);
        EXPECT_NE(differs.hash(), text.hash());
        EXPECT_FALSE(differs.sameBytesAs(text));
        EXPECT_FALSE(text.sameBytesAs(std::string_view(changed)));
        MergedText shorter;
        shorter.appendCopy(whole.substr(1));
        EXPECT_FALSE(shorter.sameBytesAs(text));
        EXPECT_FALSE(text.sameBytesAs(std::string_view(whole).substr(1)));
    }
}

// Pieces marked valid are taken on trust; any other piece is looked at, and
// so is a banner, which the text checks as it copies it.
TEST(MergedText, ChecksUtf8OfEveryPieceNotKnownToBeValid) {
    struct Case {
        const char* bytes;
        MergedText::Utf8 mark;
        bool valid;
    };
    const Case cases[] = {
        {"caf\xc3\xa9\n", MergedText::Utf8::Unchecked, true},
        {"caf\xe9\n", MergedText::Utf8::Unchecked, false},
        // Trusted as marked: the mark is the caller's promise.
        {"caf\xe9\n", MergedText::Utf8::Valid, true},
    };
    for (const Case& c : cases) {
        MergedText text;
        text.appendCopy("/** a **/\n\n");
        text.appendInPlace(c.bytes, c.mark);
        text.appendInPlace("plain\n", MergedText::Utf8::Valid);
        EXPECT_EQ(text.isValidUtf8(), c.valid) << c.bytes;
    }
    MergedText badBanner;
    badBanner.appendCopy("/** caf\xe9 **/\n\n");
    badBanner.appendInPlace("plain\n", MergedText::Utf8::Valid);
    EXPECT_FALSE(badBanner.isValidUtf8());
    // A run joined to a checked piece is checked with it.
    std::string buffer = "ok\nbad \xff\n";
    MergedText joined;
    joined.appendInPlace(std::string_view(buffer).substr(0, 3), MergedText::Utf8::Valid);
    joined.appendInPlace(std::string_view(buffer).substr(3), MergedText::Utf8::Unchecked);
    EXPECT_FALSE(joined.isValidUtf8());
}

// Runs of a small source buffer are copied when short, so a tree of small
// files makes a few large pieces; a long run, and every run of a buffer of a
// megabyte or more, stays where it lies. A buffer is kept only while a piece
// points into it.
TEST(MergedText, CopiesSmallRunsAndKeepsOnlyTheBuffersItPointsInto) {
    const std::string line = std::string(99, 's') + "\n";
    std::string expected;
    MergedText text;
    // 3,000 runs of 100 bytes, each from a buffer freed right after (the
    // sanitizer runs see any read of one): more than one chunk holds them.
    for (int i = 0; i < 3000; ++i) {
        ByteBuffer source = bufferOf(line);
        text.appendRun(std::string_view(source.data(), line.size()), MergedText::Utf8::Valid,
                       source.capacity());
        text.keep(std::move(source));
        expected += line;
    }
    const std::string large = std::string(70 * 1024 - 1, 'L') + "\n";
    const std::string file = large + std::string(1 << 20, 'm') + "\n";
    ByteBuffer mapped = bufferOf(file);
    text.appendRun(std::string_view(mapped.data(), large.size()), MergedText::Utf8::Valid,
                   file.size());
    expected += large;
    const std::string_view shortRun(mapped.data() + file.size() - 10, 10);
    text.appendRun(shortRun, MergedText::Utf8::Valid, file.size());
    expected += "mmmmmmmm" "m\n";

    const size_t keptBefore = keptBufferBytes();
    text.keep(ByteBuffer(1 << 20));
    EXPECT_GT(keptBufferBytes(), keptBefore) << "a buffer no piece points into is freed at once";
    const size_t keptWithText = keptBufferBytes();
    text.keep(std::move(mapped));
    EXPECT_EQ(keptBufferBytes(), keptWithText) << "a buffer a piece points into stays with the text";

    EXPECT_EQ(text.str(), expected);
    EXPECT_EQ(text.size(), expected.size());
    const auto& pieces = text.pieces();
    ASSERT_EQ(pieces.size(), 4u) << "300,000 bytes of short runs in two chunks, then two runs";
    for (std::string_view piece : pieces) {
        EXPECT_EQ(piece.back(), '\n') << "no run is cut between two chunks";
    }
    EXPECT_EQ(pieces[2], large);
    EXPECT_EQ(pieces[3].data(), shortRun.data()) << "a short run of a large buffer stays in it";
    MergedText same;
    same.appendCopy(expected);
    EXPECT_TRUE(same.sameBytesAs(text));
    EXPECT_TRUE(text.isValidUtf8());
}


// A large text is hashed by a helper while it is built: its hash is still
// the XXH3 of its bytes in order, however many hand-overs its pieces took,
// and a text dropped before its hash was asked for leaves the helper
// nothing to read of it (the sanitizer builds would see that).
TEST(MergedText, HashesALargeTextAsItsBytesInOrderWhileItIsBuilt) {
    std::string line;
    for (int round = 0; round < 3; ++round) {
        MergedText text;
        ByteBuffer kept = bufferOf(std::string(3 << 20, 'k') + "\n");
        for (size_t i = 0; text.size() < (size_t(14) << 20); ++i) {
            line.assign(1 + (i * 7919) % 70000, static_cast<char>('a' + i % 26));
            line.back() = '\n';
            text.appendCopy(line);
            if (i % 97 == 0) {
                text.appendInPlace(std::string_view(kept.data(), kept.capacity()));
            }
        }
        text.keep(std::move(kept));
        ASSERT_TRUE(text.comparesByHash());
        if (round == 2) {
            continue;  // dropped with its hash under way
        }
        EXPECT_EQ(text.hash(), MergedText::Hash::of(text.str()));
        EXPECT_EQ(text.hash(), text.hash());
    }
}

// The hash of a large text, which its ETag and the side file's check are
// made of, is the XXH3 of its megabyte blocks' XXH3 hashes in their
// canonical form; a small text's is the XXH3 of its bytes. Both are worked
// out here from the bytes directly, at sizes around the block and the
// large text's bounds.
TEST(MergedText, HashesALargeTextByItsMegabyteBlocks) {
    auto xxh3 = [](std::string_view bytes) {
        const XXH128_hash_t hash = XXH3_128bits(bytes.data(), bytes.size());
        return MergedText::Hash{hash.low64, hash.high64};
    };
    auto byBlocks = [&](std::string_view bytes) {
        std::string canonical;
        for (size_t at = 0; at < bytes.size(); at += BlockHasher::kBlock) {
            const std::string_view block = bytes.substr(at, BlockHasher::kBlock);
            XXH128_canonical_t bytesOfHash;
            XXH128_canonicalFromHash(&bytesOfHash, XXH3_128bits(block.data(), block.size()));
            canonical.append(reinterpret_cast<const char*>(&bytesOfHash), sizeof(bytesOfHash));
        }
        return xxh3(canonical);
    };
    const size_t block = BlockHasher::kBlock;
    for (size_t size : {size_t(1000), MergedText::kLargeSize - 1, MergedText::kLargeSize,
                        6 * block, 6 * block + 1, 9 * block - 1}) {
        std::string bytes(size, 'q');
        for (size_t i = 0; i < size; i += 4099) {
            bytes[i] = static_cast<char>('a' + i % 23);
        }
        bytes.back() = '\n';
        MergedText text;
        // Cut across the blocks' bounds, as runs come.
        for (size_t at = 0; at < size;) {
            const size_t run = std::min(size - at, size_t(300000) + at % 7);
            text.appendCopy(std::string_view(bytes).substr(at, run));
            at += run;
        }
        const MergedText::Hash expected =
            size >= MergedText::kLargeSize ? byBlocks(bytes) : xxh3(bytes);
        EXPECT_EQ(text.hash(), expected) << size << " bytes";
        EXPECT_EQ(MergedText::Hash::of(bytes), expected) << size << " bytes";
        MergedText::HashStream stream(size);
        const size_t cut = std::min(size, size_t(12345));
        stream.update(std::string_view(bytes).substr(0, cut));
        stream.update(std::string_view(bytes).substr(cut));
        EXPECT_EQ(stream.digest(), expected) << size << " bytes";
    }
}

}  // namespace
