#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "merger_process.hpp"
#include "scratch.hpp"

// A test with a scratch tree and a merger serving it, whose standard error is
// shown when the test fails.
class ServedTree : public ::testing::Test {
protected:
    void start(const std::string& binary = mergerBinary(),
               std::vector<std::string> arguments = {"main.c"}) {
        server = std::make_unique<MergerProcess>(scratch.path(), arguments, binary);
        ASSERT_TRUE(server->waitUntilServing()) << server->errors();
    }
    void TearDown() override {
        if (HasFailure() && server) {
            std::printf("merger's standard error:\n%s\n", server->errors().substr(0, 4000).c_str());
        }
    }

    ScratchDirectory scratch;
    std::unique_ptr<MergerProcess> server;
};
