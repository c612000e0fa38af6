// A compile tried where it cannot hurt the server. Orchestras and scores are
// programs from clients, and some of them crash Csound, read forever, eat
// memory or never finish compiling. Before an instance compiles in the
// server's process, the same argument vector is compiled, performed for a
// few control cycles and destroyed by Csound in a child process of its own,
// with a wall-clock limit, a memory limit and no way to outlive the server.
// The parent side reports how the child ended, with a reason to show the
// client and the text Csound printed.
//
// The child is an executable started with a hidden first argument
// (COMPILE_TRIAL_CHILD_ARGUMENT) that main() hands to CompileTrial_childMain
// before anything else; by default the server's own binary.
//
// Threads: CompileTrial_run blocks its caller for up to the time limit; call
// it from a compile worker, never from the network or performance thread.
// Any number of trials may run at once from different threads.
#pragma once

#include <atomic>
#include <cstdint>

#include "csound/CommandLineArgs.h"

constexpr const char* COMPILE_TRIAL_CHILD_ARGUMENT = "--compile-trial";

// The largest legitimate orchestra measured (33,000 instruments, 1.7 MB)
// takes about 31 s to compile on the reference machine; the default leaves
// four times that, for slower or busier machines, before a compile counts
// as never ending.
constexpr double COMPILE_TRIAL_DEFAULT_SECONDS = 120.0;
// The child's whole address space. Csound takes about 30 MiB of it before
// any orchestra; the 33,000-instrument orchestra above peaks at 2.3 GiB
// while it compiles (1.9 GiB resident). The default leaves that one room
// to grow, and stops an endless reader (100 MB/s) within its time limit.
constexpr int64_t COMPILE_TRIAL_DEFAULT_MEMORY_BYTES = int64_t{4096} * 1024 * 1024;
// Enough to run every instrument that starts at time 0 through its init pass
// and its first performance passes, and to reach the engine's destroy with
// whatever those passes did to its memory.
constexpr int32_t COMPILE_TRIAL_DEFAULT_CONTROL_CYCLES = 100;
constexpr int32_t COMPILE_TRIAL_DEFAULT_PERIOD_FRAMES = 256;

constexpr int32_t COMPILE_TRIAL_MAX_ARGUMENTS = COMMAND_LINE_ARGS_CAPACITY;
constexpr int32_t COMPILE_TRIAL_ARGUMENT_TEXT_SIZE = 32768;  // all arguments with their zeros
constexpr int32_t COMPILE_TRIAL_REASON_SIZE = 160;
constexpr int32_t COMPILE_TRIAL_ERRORS_SIZE = 4096;
constexpr int32_t COMPILE_TRIAL_OUTPUT_SIZE = 16384;
constexpr int32_t COMPILE_TRIAL_LINE_LIMIT = 1000;  // characters of one line kept

struct CompileTrialLimits {
    double seconds;        // wall clock, spawn to reaping
    int64_t memoryBytes;   // the child's address space (resident size under sanitizers)
    int32_t controlCycles; // performed after a successful compile
};

struct CompileTrialRequest {
    // The exact vector the in-process compile will hand to csoundCompileArgs,
    // "csound" first; packed into `argumentText`, each with its zero.
    int32_t argc;
    int32_t argumentOffsets[COMPILE_TRIAL_MAX_ARGUMENTS];
    char argumentText[COMPILE_TRIAL_ARGUMENT_TEXT_SIZE];
    // The server period: the engine's host buffer follows from it and ksmps,
    // as in the server.
    int32_t periodFrames;
    CompileTrialLimits limits;
};

enum class CompileTrialOutcome : int32_t {
    PASSED = 0,
    COMPILE_FAILED,   // Csound refused the orchestra, score or options
    CRASHED,          // killed by a signal, or ended without reporting
    TIMED_OUT,        // wall-clock or processor-time limit
    MEMORY_LIMIT,
    CANCELLED,
    NOT_STARTED,      // the request was unusable or the child could not be started
};

struct CompileTrialResult {
    CompileTrialOutcome outcome;
    int32_t passed;                 // 1 only for PASSED
    int32_t processId;              // the child's, for logs; 0 when none was started
    int32_t signal;                 // the signal that ended the child, 0 if none
    int32_t exitStatus;             // -1 unless the child exited
    int32_t cyclesPerformed;        // -1 when it did not get to perform
    double seconds;                 // wall clock of the whole trial
    int64_t peakResidentBytes;      // the child's peak resident memory, 0 if unknown
    // "passed", "failed to compile", "crashed (signal 11) while compiling",
    // "did not finish within 30 s", "exceeded its memory limit of 2048 MiB"...
    char reason[COMPILE_TRIAL_REASON_SIZE];
    // Csound's lines with the error attribute, each ending in '\n'; cut at a
    // line end when full (`errorsTruncated` then 1).
    char errors[COMPILE_TRIAL_ERRORS_SIZE];
    int32_t errorsTruncated;
    // Every line Csound printed, errors included, the same way.
    char output[COMPILE_TRIAL_OUTPUT_SIZE];
    int32_t outputTruncated;
};

// Default limits and period, no arguments.
void CompileTrialRequest_init(CompileTrialRequest* request);
// Copies the vector into the request. 0, or -1 (request unchanged) when
// there are more than COMPILE_TRIAL_MAX_ARGUMENTS or they do not fit the text.
int CompileTrialRequest_setArguments(CompileTrialRequest* request, int32_t argc, const char* const* argv);
const char* CompileTrialRequest_argument(const CompileTrialRequest* request, int32_t index);

// The executable started as the child; "/proc/self/exe" until set. The
// text is copied (at most 4095 characters; a longer one is refused with -1).
// Set it before trials run: it is read without a lock.
int CompileTrial_setExecutable(const char* path);

// Runs one trial to its end. `cancel` may be null; when it becomes non-zero
// the child is killed within about 50 ms and the outcome is CANCELLED.
// Returns 0 when the trial passed, -1 otherwise; `result` is filled in
// either way. Never throws, never waits past the time limit plus the time
// the kernel takes to end a killed process.
int CompileTrial_run(const CompileTrialRequest* request, const std::atomic<int32_t>* cancel,
                     CompileTrialResult* result);

// The child's entry, for main() when argv[1] is COMPILE_TRIAL_CHILD_ARGUMENT,
// before anything else has run. It ends the process itself with _exit, so
// that nothing of the server (static destructors, atexit hooks, a leak
// check) runs in the child.
[[noreturn]] void CompileTrial_childMain(int argc, char** argv);
