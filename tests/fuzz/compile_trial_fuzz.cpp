// Orchestras and scores tried in a child process, as every client's setup is
// before the server compiles it. The child is this same executable, started
// with the trial's hidden argument. Whatever the texts do to Csound in the
// child (crash it, fill its memory, never end), the parent must come back
// with a classified outcome and a reason, and read the child's report
// within its bounds.
//
// Input: the orchestra, a zero byte, then the score (no zero: an empty
// score). Each trial is a process start and a Csound compile, so this
// target runs a few executions a second: it mainly replays the setups that
// once crashed Csound and explores texts around them.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "FuzzInput.h"
#include "csound/CompileTrial.h"

namespace {

std::string workDirectory;

void writeFile(const std::string& path, const uint8_t* data, size_t size) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
    std::fclose(file);
}

bool knownOutcome(CompileTrialOutcome outcome) {
    switch (outcome) {
        case CompileTrialOutcome::PASSED:
        case CompileTrialOutcome::COMPILE_FAILED:
        case CompileTrialOutcome::CRASHED:
        case CompileTrialOutcome::TIMED_OUT:
        case CompileTrialOutcome::MEMORY_LIMIT:
            return true;
        default:
            return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // The trial's child: hand over before the fuzzer looks at the arguments.
    if (*argc > 1 && std::strcmp((*argv)[1], COMPILE_TRIAL_CHILD_ARGUMENT) == 0) {
        CompileTrial_childMain(*argc, *argv);
    }
    FuzzInput_silenceStandardOutput();
    char directory[] = "/tmp/tamberlo-trial-fuzz-XXXXXX";
    if (mkdtemp(directory) == nullptr) std::abort();
    workDirectory = directory;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto* zero = static_cast<const uint8_t*>(std::memchr(data, 0, size));
    const size_t orchestraSize = zero != nullptr ? static_cast<size_t>(zero - data) : size;
    const std::string orchestra = workDirectory + "/fuzz.orc";
    const std::string score = workDirectory + "/fuzz.sco";
    writeFile(orchestra, data, orchestraSize);
    writeFile(score, zero != nullptr ? zero + 1 : data, zero != nullptr ? size - orchestraSize - 1 : 0);

    const char* arguments[] = {"csound", orchestra.c_str(), score.c_str()};
    CompileTrialRequest request;
    CompileTrialRequest_init(&request);
    if (CompileTrialRequest_setArguments(&request, 3, arguments) != 0) std::abort();
    // Short limits: a setup that runs long is as good as one that never ends.
    request.limits.seconds = 5.0;
    request.limits.memoryBytes = int64_t{1024} * 1024 * 1024;
    request.limits.controlCycles = 20;
    CompileTrialResult result;
    CompileTrial_run(&request, nullptr, &result);
    if (!knownOutcome(result.outcome)) std::abort();
    if ((result.passed == 1) != (result.outcome == CompileTrialOutcome::PASSED)) std::abort();
    if (strnlen(result.reason, sizeof result.reason) == 0 ||
        strnlen(result.reason, sizeof result.reason) == sizeof result.reason) {
        std::abort();
    }
    // The child's texts are read into fixed buffers: each must end inside.
    if (strnlen(result.errors, sizeof result.errors) == sizeof result.errors ||
        strnlen(result.output, sizeof result.output) == sizeof result.output) {
        std::abort();
    }
    return 0;
}
