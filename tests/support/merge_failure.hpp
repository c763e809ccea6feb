#pragma once

#include <exception>
#include <memory>
#include <string>

#include "merge/merge.hpp"

// The message of the source failure that ends a merge of `entry`, or an
// empty string when it merges; with `origins`, what it recorded up to there.
// The side file is not touched.
inline std::string sourceFailureOf(const std::string& entry, LineOrigins* origins = nullptr) {
    try {
        mergedTextOf(entry, origins);
    } catch (std::exception* error) {
        std::unique_ptr<std::exception> owned(error);
        return owned->what();
    }
    return "";
}
