/*
 * Makes a directory with mkdtemp and deletes its tree again; an empty path means creation failed
 * and nothing is removed.
 */
#include "support/TemporaryDirectory.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

TemporaryDirectory::TemporaryDirectory() {
    char pattern[] = "/tmp/tamberlo-test-XXXXXX";
    if (mkdtemp(pattern) != nullptr) path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}
