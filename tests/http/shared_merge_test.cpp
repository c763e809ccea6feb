#include "http/shared_merge.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "scratch.hpp"

namespace {

using namespace std::chrono_literals;

SharedMerges::Limits roomy() { return {size_t(256) << 20, std::chrono::milliseconds(10000)}; }

// Requests that come together share what they can: every outcome is a whole
// text, and equal texts are one copy.
TEST(SharedMerges, RequestsThatComeTogetherShareOneText) {
    ScratchDirectory scratch;
    writeFile("e.c", std::string(200000, 'x') + "\n");
    const std::string expected = banner("e.c") + std::string(200000, 'x') + "\n";
    SharedMerges merges(roomy());
    std::vector<std::shared_ptr<const MergeOutcome>> outcomes(32);
    std::vector<std::thread> threads;
    for (auto& outcome : outcomes) {
        threads.emplace_back([&] { outcome = merges.run("e.c"); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const auto& outcome : outcomes) {
        ASSERT_EQ(outcome->kind, MergeOutcome::Kind::Merged);
        EXPECT_EQ(outcome->text->str(), expected);
        EXPECT_EQ(outcome->text, outcomes.front()->text) << "an equal text held twice";
        outcome->sideFileWritten.wait();
    }
    EXPECT_EQ(readFile("merge.cpp"), expected);
}

// Each outcome is of a merge that began after its request: a file saved
// before the request is always in its answer, however many merges run.
TEST(SharedMerges, AnAnswerIsNeverOlderThanItsRequest) {
    ScratchDirectory scratch;
    SharedMerges merges(roomy());
    std::atomic<bool> stop{false};
    std::vector<std::thread> others;
    for (int i = 0; i < 6; ++i) {
        others.emplace_back([&] {
            while (!stop) {
                merges.run("e.c");
            }
        });
    }
    for (int version = 0; version < 300; ++version) {
        writeFile("e.c", "int v" + std::to_string(version) + ";\n");
        auto outcome = merges.run("e.c");
        ASSERT_EQ(outcome->kind, MergeOutcome::Kind::Merged);
        ASSERT_EQ(outcome->text->str(), banner("e.c") + "int v" + std::to_string(version) + ";\n");
    }
    stop = true;
    for (auto& thread : others) {
        thread.join();
    }
}

// Texts still held by answers count against the budget: past it a merge
// waits for room, and gives up with Busy; a released text makes room.
TEST(SharedMerges, WaitsForRoomThenAnswersBusy) {
    ScratchDirectory scratch;
    SharedMerges merges({1, 50ms});
    std::vector<std::shared_ptr<const MergedText>> held;
    for (int version = 0; version < 3; ++version) {
        writeFile("e.c", std::to_string(version) + std::string(100000, 'y') + "\n");
        auto outcome = merges.run("e.c");
        ASSERT_EQ(outcome->kind, MergeOutcome::Kind::Merged) << version;
        held.push_back(outcome->text);
    }
    const auto start = std::chrono::steady_clock::now();
    auto busy = merges.run("e.c");
    EXPECT_EQ(busy->kind, MergeOutcome::Kind::Busy);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    held.pop_back();
    EXPECT_EQ(merges.run("e.c")->kind, MergeOutcome::Kind::Merged);
}

// A tree merged again after every answer let go keeps one copy of its
// text, with its hash, while merges come; an edit is seen at once. The
// kept copy never counts against the budget (the test above).
TEST(SharedMerges, KeepsTheLatestSmallTextAndItsHashBetweenRequests) {
    ScratchDirectory scratch;
    SharedMerges merges(roomy());
    writeFile("e.c", "int a;\n");
    auto first = merges.run("e.c");
    ASSERT_EQ(first->kind, MergeOutcome::Kind::Merged);
    const MergedText* kept = first->text.get();
    const MergedText::Hash hash = first->hash;
    first->sideFileWritten.wait();
    first.reset();
    auto again = merges.run("e.c");
    EXPECT_EQ(again->text.get(), kept);
    EXPECT_EQ(again->hash, hash);
    EXPECT_EQ(again->hash, MergedText::Hash::of(banner("e.c") + "int a;\n"));
    writeFile("e.c", "int b;\n");
    auto edited = merges.run("e.c");
    EXPECT_EQ(edited->text->str(), banner("e.c") + "int b;\n");
    EXPECT_EQ(edited->hash, MergedText::Hash::of(edited->text->str()));
    EXPECT_NE(edited->hash, hash);
}

// A source that fails is said as the failure of that merge, whichever way.
TEST(SharedMerges, GivesTheMessageOfASourceThatFails) {
    ScratchDirectory scratch;
    SharedMerges merges(roomy());
    writeFile("e.c", "#include \"gone.h\"\n");
    auto missing = merges.run("e.c");
    EXPECT_EQ(missing->kind, MergeOutcome::Kind::SourceFailed);
    EXPECT_EQ(missing->message, "Can't open file ./gone.h");
}

}  // namespace
