// Runs a program of ours and collects what it prints, for end-to-end tests.
#pragma once

#include <string>
#include <vector>

struct ProcessResult {
    int exitStatus;      // -1 when the process did not exit normally
    std::string output;  // standard output and standard error, interleaved
};

// Runs `program` with `arguments` (not including argv[0]) to completion,
// killing it after `timeoutSeconds`.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& arguments,
                         int timeoutSeconds = 30);
