/*
 * These tests send pieces through a pipe, or to a bad descriptor, and judge writeAll by its result
 * and by the bytes that come out of the other end.
 */
#include "io/write_all.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

// More pieces than one writev takes, through a pipe smaller than the text,
// read slowly: short writes land inside pieces, and every byte arrives once.
TEST(WriteAll, WritesEveryPieceInOrderThroughShortWrites) {
    std::vector<std::string> texts;
    for (int i = 0; i < 3000; ++i) {
        texts.push_back(std::string(static_cast<size_t>(i % 97), 'a' + i % 26) + "\n");
    }
    texts.push_back("");
    texts.push_back(std::string(300000, 'z'));
    // The views point into the strings of texts, which must not change until the write is over.
    std::vector<std::string_view> pieces(texts.begin(), texts.end());
    std::string expected;
    for (const auto& text : texts) {
        expected += text;
    }

    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
    std::string received;
    std::thread reader([&] {
        char buffer[1000];
        for (ssize_t n; (n = ::read(ends[0], buffer, sizeof(buffer))) > 0;) {
            received.append(buffer, static_cast<size_t>(n));
        }
    });
    // A failure is only noted here, because leaving the test with the reader still joinable would
    // end the process. Closing the write end then gives the reader its end of file, and the join
    // makes received complete before it is compared.
    EXPECT_TRUE(writeAll(ends[1], pieces));
    ::close(ends[1]);
    reader.join();
    ::close(ends[0]);
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
}

TEST(WriteAll, WritesNothingForNothing) {
    int ends[2];
    // Without O_NONBLOCK the read below would wait forever on the empty pipe, whose write end is
    // still open.
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    EXPECT_TRUE(writeAll(ends[1], std::string_view()));
    EXPECT_TRUE(writeAll(ends[1], std::vector<std::string_view>{"", ""}));
    char byte;
    EXPECT_EQ(::read(ends[0], &byte, 1), -1);  // nothing came
    ::close(ends[0]);
    ::close(ends[1]);
}

TEST(WriteAll, SaysWhenTheDescriptorFails) {
    std::vector<std::string_view> pieces = {"a\n", "b\n"};
    EXPECT_FALSE(writeAll(-1, pieces));
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
