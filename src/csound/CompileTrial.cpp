#include "csound/CompileTrial.h"

#include <csound.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "csound/CsoundInstance.h"
#include "csound/EngineFiles.h"
#include "csound/PeriodAdapter.h"
#include "support/ChildProcess.h"

namespace {

// The child's end of the message pipe; 0, 1 and 2 are stdin, stdout, stderr.
constexpr int CHILD_DESCRIPTOR = 3;
// How often the parent looks at the cancel flag, the clock and the child's
// memory while nothing arrives.
constexpr int TICK_MILLISECONDS = 50;
constexpr int64_t MEBIBYTE = 1024 * 1024;

// The child's exit statuses; anything else (or a signal) is a fault.
constexpr int EXIT_PASSED = 0;
constexpr int EXIT_USAGE = 70;
constexpr int EXIT_SETUP = 71;
constexpr int EXIT_COMPILE_FAILED = 72;
constexpr int EXIT_MEMORY = 73;
constexpr int EXIT_ORPHANED = 74;

// Records on the pipe, one line each: a kind letter, a space, the text.
constexpr char RECORD_TEXT = 'T';    // a line Csound printed
constexpr char RECORD_ERROR = 'E';   // a line printed with the error attribute
constexpr char RECORD_STAGE = 'S';   // the step the child is about to take
constexpr char RECORD_MEMORY = 'M';  // an allocation failed
constexpr char RECORD_DONE = 'D';    // destroyed cleanly; the text is the cycles performed

constexpr char STAGE_COMPILING = 'c';
constexpr char STAGE_STARTING = 's';
constexpr char STAGE_PERFORMING = 'p';
constexpr char STAGE_DESTROYING = 'd';

char executablePath[4096] = "/proc/self/exe";

double monotonicSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// --- The parent: collecting what the child says -------------------------------

struct Collector {
    CompileTrialResult* result;
    char line[COMPILE_TRIAL_LINE_LIMIT + 3];
    int32_t lineLength;
    bool lineOverflowed;
    int32_t errorsLength;
    int32_t outputLength;
    char stage;
    bool memoryReported;
    bool done;
};

// Appends a whole line with its line end, or marks the text truncated.
void appendLine(char* text, int32_t size, int32_t* length, int32_t* truncated, const char* line, int32_t count) {
    if (*truncated != 0) return;
    if (*length + count + 2 > size) {
        *truncated = 1;
        return;
    }
    memcpy(text + *length, line, static_cast<size_t>(count));
    *length += count;
    text[(*length)++] = '\n';
    text[*length] = '\0';
}

void takeRecord(Collector* collector, const char* record, int32_t length) {
    if (length < 1) return;
    const char kind = record[0];
    const char* text = length > 2 ? record + 2 : "";
    const int32_t textLength = length > 2 ? length - 2 : 0;
    CompileTrialResult* result = collector->result;
    switch (kind) {
        case RECORD_ERROR:
            appendLine(result->errors, COMPILE_TRIAL_ERRORS_SIZE, &collector->errorsLength, &result->errorsTruncated,
                       text, textLength);
            [[fallthrough]];
        case RECORD_TEXT:
            appendLine(result->output, COMPILE_TRIAL_OUTPUT_SIZE, &collector->outputLength, &result->outputTruncated,
                       text, textLength);
            break;
        case RECORD_STAGE:
            if (textLength > 0) collector->stage = text[0];
            break;
        case RECORD_MEMORY:
            collector->memoryReported = true;
            break;
        case RECORD_DONE:
            collector->done = true;
            result->cyclesPerformed = static_cast<int32_t>(std::clamp(atol(text), 0L, long{INT32_MAX}));
            break;
        default:
            break;
    }
}

// The child caps its lines; a longer one (which only a broken child sends)
// is cut here as well.
void takeBytes(Collector* collector, const char* bytes, ssize_t count) {
    for (ssize_t i = 0; i < count; ++i) {
        if (bytes[i] == '\n') {
            collector->line[collector->lineLength] = '\0';
            takeRecord(collector, collector->line, collector->lineLength);
            collector->lineLength = 0;
            collector->lineOverflowed = false;
        } else if (collector->lineLength < static_cast<int32_t>(sizeof collector->line) - 1) {
            collector->line[collector->lineLength++] = bytes[i];
        } else {
            collector->lineOverflowed = true;
        }
    }
}

// Reads what is there without waiting. False once the pipe is closed (or
// broken).
bool readAvailable(int descriptor, Collector* collector) {
    char buffer[8192];
    for (;;) {
        const ssize_t count = read(descriptor, buffer, sizeof buffer);
        if (count > 0) {
            takeBytes(collector, buffer, count);
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        return count < 0 && errno == EAGAIN;
    }
}

// --- The parent: starting, watching and ending the child ---------------------

struct ChildArguments {
    char numbers[5][32];
    const char* argv[8 + COMPILE_TRIAL_MAX_ARGUMENTS + 1];
};

int64_t processorSecondsFor(double wallSeconds) {
    // Slightly above the wall-clock limit: a backstop for a child whose
    // parent could not end it, never the limit that normally applies.
    return static_cast<int64_t>(std::ceil(wallSeconds)) + 2;
}

void buildChildArguments(const CompileTrialRequest* request, ChildArguments* child) {
    snprintf(child->numbers[0], sizeof child->numbers[0], "%lld",
             static_cast<long long>(request->limits.memoryBytes));
    snprintf(child->numbers[1], sizeof child->numbers[1], "%lld",
             static_cast<long long>(processorSecondsFor(request->limits.seconds)));
    snprintf(child->numbers[2], sizeof child->numbers[2], "%d", request->limits.controlCycles);
    snprintf(child->numbers[3], sizeof child->numbers[3], "%d", request->periodFrames);
    snprintf(child->numbers[4], sizeof child->numbers[4], "%d", static_cast<int>(getpid()));
    int32_t count = 0;
    child->argv[count++] = executablePath;
    child->argv[count++] = COMPILE_TRIAL_CHILD_ARGUMENT;
    for (auto& number : child->numbers) child->argv[count++] = number;
    child->argv[count++] = "--";
    for (int32_t i = 0; i < request->argc; ++i) child->argv[count++] = CompileTrialRequest_argument(request, i);
    child->argv[count] = nullptr;
}

// The pipe is the child's CHILD_DESCRIPTOR (ChildProcess_spawn).
int spawnChild(int pipeWriteEnd, const ChildArguments* arguments, pid_t* child) {
    return ChildProcess_spawn(executablePath, arguments->argv, pipeWriteEnd, CHILD_DESCRIPTOR, child);
}

int64_t residentBytes(pid_t child) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/statm", static_cast<int>(child));
    const int descriptor = open(path, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return 0;
    char text[128];
    const ssize_t count = read(descriptor, text, sizeof text - 1);
    close(descriptor);
    if (count <= 0) return 0;
    text[count] = '\0';
    long long sizePages = 0;
    long long residentPages = 0;
    if (sscanf(text, "%lld %lld", &sizePages, &residentPages) != 2) return 0;
    return residentPages * static_cast<int64_t>(sysconf(_SC_PAGESIZE));
}

bool hasExited(pid_t child) {
    siginfo_t information{};
    // WNOWAIT leaves it a zombie: its process group cannot be reused until
    // it is reaped, so the group can still be killed safely.
    if (waitid(P_PID, static_cast<id_t>(child), &information, WEXITED | WNOHANG | WNOWAIT) != 0) {
        return errno != EINTR;  // ECHILD: nothing left to wait for
    }
    return information.si_pid == child;
}

enum class Ending { EXITED, CANCELLED, TIMED_OUT, MEMORY };

// Feeds the collector until the child exits or has to be killed. A process
// descriptor wakes the wait as soon as the child has exited (its pipe closes
// a moment before that); without one the next tick notices.
Ending watchChild(pid_t child, int readEnd, const CompileTrialRequest* request, const std::atomic<int32_t>* cancel,
                  double deadline, Collector* collector) {
    // Through syscall(): this glibc's <sys/pidfd.h> lacks C linkage for C++.
    const int exitDescriptor = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    bool pipeOpen = true;
    Ending ending = Ending::EXITED;
    for (;;) {
        if (cancel != nullptr && cancel->load(std::memory_order_relaxed) != 0) {
            ending = Ending::CANCELLED;
            break;
        }
        const double now = monotonicSeconds();
        if (now >= deadline) {
            ending = Ending::TIMED_OUT;
            break;
        }
        if (residentBytes(child) > request->limits.memoryBytes) {
            ending = Ending::MEMORY;
            break;
        }
        if (hasExited(child)) break;
        const int wait = std::clamp(static_cast<int>((deadline - now) * 1000.0) + 1, 1, TICK_MILLISECONDS);
        pollfd events[2] = {{pipeOpen ? readEnd : -1, POLLIN, 0}, {exitDescriptor, POLLIN, 0}};
        const int ready = poll(events, 2, wait);
        if (ready > 0 && pipeOpen && events[0].revents != 0) pipeOpen = readAvailable(readEnd, collector);
    }
    if (exitDescriptor >= 0) close(exitDescriptor);
    return ending;
}

const char* stageText(char stage) {
    switch (stage) {
        case STAGE_COMPILING:
            return " while compiling";
        case STAGE_STARTING:
            return " while starting";
        case STAGE_PERFORMING:
            return " while performing";
        case STAGE_DESTROYING:
            return " while destroying the engine";
        default:
            return "";
    }
}

void setReason(CompileTrialResult* result, CompileTrialOutcome outcome, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

void setReason(CompileTrialResult* result, CompileTrialOutcome outcome, const char* format, ...) {
    result->outcome = outcome;
    result->passed = outcome == CompileTrialOutcome::PASSED ? 1 : 0;
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(result->reason, sizeof result->reason, format, arguments);
    va_end(arguments);
}

void judge(const CompileTrialRequest* request, Ending ending, int status, const Collector* collector,
           CompileTrialResult* result) {
    const long long memoryMiB = static_cast<long long>(request->limits.memoryBytes / MEBIBYTE);
    if (WIFSIGNALED(status)) result->signal = WTERMSIG(status);
    if (WIFEXITED(status)) result->exitStatus = WEXITSTATUS(status);
    if (ending == Ending::CANCELLED) {
        setReason(result, CompileTrialOutcome::CANCELLED, "was cancelled");
    } else if (ending == Ending::TIMED_OUT) {
        setReason(result, CompileTrialOutcome::TIMED_OUT, "did not finish within %g s", request->limits.seconds);
    } else if (result->exitStatus == EXIT_PASSED && collector->done) {
        setReason(result, CompileTrialOutcome::PASSED, "passed");
    } else if (ending == Ending::MEMORY || collector->memoryReported || result->exitStatus == EXIT_MEMORY) {
        setReason(result, CompileTrialOutcome::MEMORY_LIMIT, "exceeded its memory limit of %lld MiB", memoryMiB);
    } else if (result->signal == SIGXCPU) {
        setReason(result, CompileTrialOutcome::TIMED_OUT, "used more than %lld s of processor time",
                  static_cast<long long>(processorSecondsFor(request->limits.seconds)));
    } else if (result->signal != 0) {
        setReason(result, CompileTrialOutcome::CRASHED, "crashed (signal %d)%s", result->signal,
                  stageText(collector->stage));
    } else if (result->exitStatus == EXIT_COMPILE_FAILED) {
        setReason(result, CompileTrialOutcome::COMPILE_FAILED, "failed to compile");
    } else if (result->exitStatus == EXIT_USAGE || result->exitStatus == EXIT_SETUP) {
        setReason(result, CompileTrialOutcome::NOT_STARTED, "could not set up the trial process (exit status %d)",
                  result->exitStatus);
    } else {
        // Also an orchestra that ends the process itself: in the server it
        // would have ended the server.
        setReason(result, CompileTrialOutcome::CRASHED, "ended the process (exit status %d)%s", result->exitStatus,
                  stageText(collector->stage));
    }
}

void resetResult(CompileTrialResult* result) {
    result->outcome = CompileTrialOutcome::NOT_STARTED;
    result->passed = 0;
    result->processId = 0;
    result->signal = 0;
    result->exitStatus = -1;
    result->cyclesPerformed = -1;
    result->seconds = 0.0;
    result->peakResidentBytes = 0;
    result->reason[0] = '\0';
    result->errors[0] = '\0';
    result->errorsTruncated = 0;
    result->output[0] = '\0';
    result->outputTruncated = 0;
}

bool usableRequest(const CompileTrialRequest* request) {
    return request->argc >= 1 && request->argc <= COMPILE_TRIAL_MAX_ARGUMENTS && request->periodFrames >= 1 &&
           request->limits.seconds > 0.0 && std::isfinite(request->limits.seconds) &&
           request->limits.memoryBytes >= MEBIBYTE && request->limits.controlCycles >= 0;
}

int runChild(const CompileTrialRequest* request, const std::atomic<int32_t>* cancel, double started,
             CompileTrialResult* result) {
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
        setReason(result, CompileTrialOutcome::NOT_STARTED, "could not start the trial: %s", strerror(errno));
        return -1;
    }
    fcntl(pipeEnds[0], F_SETFL, O_NONBLOCK);
    ChildArguments arguments;
    buildChildArguments(request, &arguments);
    pid_t child = -1;
    const int error = spawnChild(pipeEnds[1], &arguments, &child);
    close(pipeEnds[1]);
    if (error != 0) {
        close(pipeEnds[0]);
        setReason(result, CompileTrialOutcome::NOT_STARTED, "could not start the trial: %s", strerror(error));
        return -1;
    }

    result->processId = static_cast<int32_t>(child);
    Collector collector{};
    collector.result = result;
    const Ending ending =
        watchChild(child, pipeEnds[0], request, cancel, started + request->limits.seconds, &collector);
    // Whatever the orchestra started (system_i, ...) goes with it. The child
    // is not reaped yet, so its group id still names only its own processes.
    kill(-child, SIGKILL);
    kill(child, SIGKILL);
    int status = 0;
    rusage usage{};
    while (wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    readAvailable(pipeEnds[0], &collector);
    close(pipeEnds[0]);
    result->peakResidentBytes = static_cast<int64_t>(usage.ru_maxrss) * 1024;
    judge(request, ending, status, &collector, result);
    return result->passed != 0 ? 0 : -1;
}

// --- The child ----------------------------------------------------------------

struct ChildSettings {
    int64_t memoryBytes;
    int64_t processorSeconds;
    int32_t controlCycles;
    int32_t periodFrames;
    pid_t parent;
    int csoundArgc;
    const char** csoundArgv;
};

int64_t memoryLimitForHandler = 0;
std::mutex childLineMutex;
char childLine[COMPILE_TRIAL_LINE_LIMIT + 1];
int32_t childLineLength = 0;
bool childLineIsError = false;

// One write per record, so records from several threads (and from a signal
// handler) never interleave: a pipe write of up to PIPE_BUF bytes is atomic.
void writeRecord(char kind, const char* text, int32_t length) {
    char record[COMPILE_TRIAL_LINE_LIMIT + 4];
    length = std::clamp<int32_t>(length, 0, COMPILE_TRIAL_LINE_LIMIT);
    record[0] = kind;
    record[1] = ' ';
    memcpy(record + 2, text, static_cast<size_t>(length));
    record[length + 2] = '\n';
    const char* next = record;
    size_t remaining = static_cast<size_t>(length) + 3;
    while (remaining > 0) {
        const ssize_t written = write(CHILD_DESCRIPTOR, next, remaining);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) _exit(EXIT_ORPHANED);
        next += written;
        remaining -= static_cast<size_t>(written);
    }
}

void writeStage(char stage) {
    writeRecord(RECORD_STAGE, &stage, 1);
}

// The caller holds childLineMutex.
void flushChildLine() {
    if (childLineLength == 0 && !childLineIsError) return;
    writeRecord(childLineIsError ? RECORD_ERROR : RECORD_TEXT, childLine, childLineLength);
    childLineLength = 0;
    childLineIsError = false;
}

bool reportsAllocationFailure(const char* text) {
    return strstr(text, "memory allocat") != nullptr || strstr(text, "Memory allocat") != nullptr;
}

// Csound's text, gathered into lines; a line is an error line when any part
// of it came with the error attribute.
void childMessage(CSOUND*, int attributes, const char* format, va_list arguments) {
    if (format == nullptr) return;
    char text[2048];
    vsnprintf(text, sizeof text, format, arguments);
    const bool error = (attributes & CSOUNDMSG_TYPE_MASK) == CSOUNDMSG_ERROR;
    // Only Csound's own error text counts: an orchestra can print anything.
    if (error && reportsAllocationFailure(text)) writeRecord(RECORD_MEMORY, "", 0);
    std::lock_guard<std::mutex> guard(childLineMutex);
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c == '\n') {
            childLineIsError = childLineIsError || error;
            flushChildLine();
        } else {
            childLineIsError = childLineIsError || error;
            if (childLineLength < COMPILE_TRIAL_LINE_LIMIT) childLine[childLineLength++] = *c;
        }
    }
}

void flushChildText() {
    std::lock_guard<std::mutex> guard(childLineMutex);
    flushChildLine();
}

[[noreturn]] void endChild(int status) {
    flushChildText();
    _exit(status);
}

void outOfMemory() {
    writeRecord(RECORD_MEMORY, "", 0);
    _exit(EXIT_MEMORY);
}

// A fault after the address space came close to its limit is most likely
// an allocation that failed unchecked (Csound's own allocator reports its
// failures as text). Only async-signal-safe calls: the heap may be what
// broke.
int64_t peakAddressSpace() {
    const int descriptor = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return 0;
    char text[4096];
    const ssize_t count = read(descriptor, text, sizeof text - 1);
    close(descriptor);
    if (count <= 0) return 0;
    text[count] = '\0';
    const char* peak = strstr(text, "VmPeak:");
    if (peak == nullptr) return 0;
    int64_t kibibytes = 0;
    for (const char* c = peak + 7; *c != '\0' && *c != '\n'; ++c) {
        if (*c >= '0' && *c <= '9') kibibytes = kibibytes * 10 + (*c - '0');
    }
    return kibibytes * 1024;
}

void onFatalSignal(int signalNumber) {
    // Within an eighth of the limit: a crash of an orchestra using far less
    // must stay a crash.
    if (memoryLimitForHandler > 0 && peakAddressSpace() >= memoryLimitForHandler / 8 * 7) {
        static const char record[] = {RECORD_MEMORY, ' ', '\n'};
        [[maybe_unused]] const ssize_t written = write(CHILD_DESCRIPTOR, record, sizeof record);
    }
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

void catchFatalSignals() {
    if (CHILD_PROCESS_SANITIZED) return;  // the sanitizer's own handlers report better
    static char alternateStack[64 * 1024];
    stack_t stack{};
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof alternateStack;
    sigaltstack(&stack, nullptr);
    struct sigaction action {};
    action.sa_handler = onFatalSignal;
    action.sa_flags = SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int signalNumber : {SIGSEGV, SIGBUS, SIGABRT, SIGILL, SIGFPE}) sigaction(signalNumber, &action, nullptr);
}

void setLimit(int resource, rlim_t soft, rlim_t hard) {
    if (!ChildProcess_setLimit(resource, soft, hard)) _exit(EXIT_SETUP);
}

void applyLimits(const ChildSettings* settings) {
    setLimit(RLIMIT_CORE, 0, 0);
    const auto processor = static_cast<rlim_t>(settings->processorSeconds);
    setLimit(RLIMIT_CPU, processor, processor + 2);
    // No realtime priority, even when the server's user may have it: an
    // orchestra spinning under --sched must not take a core from the audio.
    setLimit(RLIMIT_RTPRIO, 0, 0);
    if (!CHILD_PROCESS_SANITIZED) {
        const auto memory = static_cast<rlim_t>(settings->memoryBytes);
        setLimit(RLIMIT_AS, memory, memory);
        memoryLimitForHandler = settings->memoryBytes;
    }
}

void tieToParent(pid_t parent) {
    const ChildTie tie = ChildProcess_tieToParent(parent);
    if (tie != ChildTie::TIED) _exit(tie == ChildTie::ORPHANED ? EXIT_ORPHANED : EXIT_SETUP);
}

// argv: program, COMPILE_TRIAL_CHILD_ARGUMENT, memory bytes, processor
// seconds, control cycles, period frames, parent id, "--", Csound's vector.
bool parseChildArguments(int argc, char** argv, ChildSettings* settings) {
    constexpr int fixed = 8;
    if (argc <= fixed || strcmp(argv[fixed - 1], "--") != 0) return false;
    int64_t numbers[5] = {};
    const int64_t minimums[5] = {MEBIBYTE, 1, 0, 1, 1};
    for (int i = 0; i < 5; ++i) {
        if (!ChildProcess_parseNumber(argv[2 + i], minimums[i], INT64_MAX, &numbers[i])) return false;
    }
    if (numbers[2] > INT32_MAX || numbers[3] > INT32_MAX) return false;
    settings->memoryBytes = numbers[0];
    settings->processorSeconds = numbers[1];
    settings->controlCycles = static_cast<int32_t>(numbers[2]);
    settings->periodFrames = static_cast<int32_t>(numbers[3]);
    settings->parent = static_cast<pid_t>(numbers[4]);
    settings->csoundArgc = argc - fixed;
    settings->csoundArgv = const_cast<const char**>(argv + fixed);
    return true;
}

int childMidiInOpen(CSOUND*, void** userData, const char*) {
    if (userData != nullptr) *userData = nullptr;
    return 0;
}

int childMidiRead(CSOUND*, void*, unsigned char*, int) {
    return 0;
}

int childMidiOutOpen(CSOUND*, void** userData, const char*) {
    if (userData != nullptr) *userData = nullptr;
    return 0;
}

int childMidiWrite(CSOUND*, void*, const unsigned char*, int size) {
    return size;
}

void childOutValue(CSOUND*, const char*, void*, const void*) {}

// The same host settings as the server's compile: host audio of one period,
// host MIDI with nothing arriving, no displays, the same message level.
void registerChildHostSettings(CSOUND* csound, int32_t periodFrames) {
    csoundSetMessageCallback(csound, childMessage);
    csoundSetMessageLevel(csound, 0);
    csoundSetIsGraphable(csound, 1);
    csoundSetHostImplementedAudioIO(csound, 1, periodFrames);
    csoundSetOutputChannelCallback(csound, childOutValue);
    csoundSetHostImplementedMIDIIO(csound, 1);
    csoundSetExternalMidiInOpenCallback(csound, childMidiInOpen);
    csoundSetExternalMidiReadCallback(csound, childMidiRead);
    csoundSetExternalMidiOutOpenCallback(csound, childMidiOutOpen);
    csoundSetExternalMidiWriteCallback(csound, childMidiWrite);
    csoundSetOption(csound, "-+rtmidi=null");
    csoundSetOption(csound, "-M0");
}

// The engine reads no options file and checks the .csd's option block as
// it reads it, as the server's engines do (EngineFiles); a refusal is
// reported as an error line in the server's words.
int compileWatched(CSOUND* csound, int argc, const char** argv) {
    if (!EngineFiles_guard(csound)) endChild(EXIT_SETUP);
    EngineFilesWatch watch;
    EngineFiles_watch(csound, &watch);
    const int result = csoundCompileArgs(csound, argc, argv);
    if (!EngineFiles_endWatch(&watch)) return result;
    char line[COMPILE_TRIAL_LINE_LIMIT];
    const int length = snprintf(line, sizeof line, "Option %.120s refused: %s", watch.refusal.option,
                                watch.refusal.reason);
    flushChildText();
    writeRecord(RECORD_ERROR, line, std::min<int32_t>(length, COMPILE_TRIAL_LINE_LIMIT - 1));
    return CSOUND_ERROR;
}

// After a failed compile the server resets the engine and later destroys
// it; the trial does both at once, since either may crash.
[[noreturn]] void failCompile(CSOUND* csound) {
    writeStage(STAGE_DESTROYING);
    csoundDestroy(csound);
    endChild(EXIT_COMPILE_FAILED);
}

// The server's period adapter, sized as the server sizes it.
PeriodAdapter* adapterFor(CSOUND* csound, int32_t periodFrames) {
    const int64_t outputChannels = csoundGetNchnls(csound);
    const int64_t outputSamples = csoundGetOutputBufferSize(csound);
    const int64_t blockFrames = outputChannels > 0 ? outputSamples / outputChannels : 0;
    const int64_t inputChannels = blockFrames > 0 ? csoundGetInputBufferSize(csound) / blockFrames : 0;
    if (blockFrames < 1 || blockFrames > INT32_MAX || outputChannels > INT32_MAX || inputChannels > INT32_MAX) {
        return nullptr;
    }
    return PeriodAdapter_init(periodFrames, static_cast<int32_t>(blockFrames), static_cast<int32_t>(inputChannels),
                              static_cast<int32_t>(outputChannels));
}

int64_t performCycles(CSOUND* csound, PeriodAdapter* adapter, int32_t periodFrames, int32_t cycles) {
    const int64_t ksmps = std::max<int64_t>(csoundGetKsmps(csound), 1);
    const int64_t target = ksmps * cycles;
    while (csoundGetCurrentTimeSamples(csound) < target) {
        if (PeriodAdapter_perform(adapter, csound, nullptr, periodFrames) != 0) break;
    }
    return csoundGetCurrentTimeSamples(csound) / ksmps;
}

[[noreturn]] void runTrial(const ChildSettings* settings) {
    // Each thread's malloc arena reserves 64 MiB of address space up front;
    // with Csound's worker threads (-j) that reservation, not the orchestra,
    // would reach the limit. One arena makes the limit measure memory used.
    mallopt(M_ARENA_MAX, 1);
    CsoundInstance_prepareLibrary();
    CsoundInstance_enableFlushToZero();
    CSOUND* csound = csoundCreate(nullptr);
    if (csound == nullptr) endChild(EXIT_SETUP);
    registerChildHostSettings(csound, settings->periodFrames);

    writeStage(STAGE_COMPILING);
    if (compileWatched(csound, settings->csoundArgc, settings->csoundArgv) != 0) failCompile(csound);
    const auto ksmps = static_cast<int32_t>(std::min<uint32_t>(csoundGetKsmps(csound), INT32_MAX));
    csoundSetHostImplementedAudioIO(csound, 1, PeriodAdapter_engineBufferFrames(settings->periodFrames, ksmps));
    writeStage(STAGE_STARTING);
    if (csoundStart(csound) != 0) failCompile(csound);
    PeriodAdapter* adapter = adapterFor(csound, settings->periodFrames);
    if (adapter == nullptr) failCompile(csound);

    writeStage(STAGE_PERFORMING);
    const int64_t cycles = performCycles(csound, adapter, settings->periodFrames, settings->controlCycles);
    writeStage(STAGE_DESTROYING);
    csoundDestroy(csound);
    PeriodAdapter_destroy(adapter);
    flushChildText();
    char text[32];
    const int length = snprintf(text, sizeof text, "%lld", static_cast<long long>(cycles));
    writeRecord(RECORD_DONE, text, length);
    _exit(EXIT_PASSED);
}

}  // namespace

// --- Public --------------------------------------------------------------------

void CompileTrialRequest_init(CompileTrialRequest* request) {
    request->argc = 0;
    std::fill(std::begin(request->argumentOffsets), std::end(request->argumentOffsets), 0);
    request->argumentText[0] = '\0';
    request->periodFrames = COMPILE_TRIAL_DEFAULT_PERIOD_FRAMES;
    request->limits.seconds = COMPILE_TRIAL_DEFAULT_SECONDS;
    request->limits.memoryBytes = COMPILE_TRIAL_DEFAULT_MEMORY_BYTES;
    request->limits.controlCycles = COMPILE_TRIAL_DEFAULT_CONTROL_CYCLES;
}

int CompileTrialRequest_setArguments(CompileTrialRequest* request, int32_t argc, const char* const* argv) {
    if (argc < 0 || argc > COMPILE_TRIAL_MAX_ARGUMENTS || (argc > 0 && argv == nullptr)) return -1;
    size_t total = 0;
    for (int32_t i = 0; i < argc; ++i) total += strlen(argv[i] != nullptr ? argv[i] : "") + 1;
    if (total > sizeof request->argumentText) return -1;
    size_t offset = 0;
    for (int32_t i = 0; i < argc; ++i) {
        const char* text = argv[i] != nullptr ? argv[i] : "";
        const size_t size = strlen(text) + 1;
        memcpy(request->argumentText + offset, text, size);
        request->argumentOffsets[i] = static_cast<int32_t>(offset);
        offset += size;
    }
    request->argc = argc;
    return 0;
}

const char* CompileTrialRequest_argument(const CompileTrialRequest* request, int32_t index) {
    if (index < 0 || index >= request->argc) return nullptr;
    return request->argumentText + request->argumentOffsets[index];
}

int CompileTrial_setExecutable(const char* path) {
    if (path == nullptr || path[0] == '\0' || strlen(path) >= sizeof executablePath) return -1;
    snprintf(executablePath, sizeof executablePath, "%s", path);
    return 0;
}

int CompileTrial_run(const CompileTrialRequest* request, const std::atomic<int32_t>* cancel,
                     CompileTrialResult* result) {
    const double started = monotonicSeconds();
    resetResult(result);
    int outcome = -1;
    if (request == nullptr || !usableRequest(request)) {
        setReason(result, CompileTrialOutcome::NOT_STARTED, "could not start the trial: unusable request");
    } else {
        outcome = runChild(request, cancel, started, result);
    }
    result->seconds = monotonicSeconds() - started;
    return outcome;
}

void CompileTrial_childMain(int argc, char** argv) {
    ChildProcess_closeInheritedDescriptors(CHILD_DESCRIPTOR);
    ChildSettings settings{};
    if (!parseChildArguments(argc, argv, &settings)) _exit(EXIT_USAGE);
    applyLimits(&settings);
    tieToParent(settings.parent);
    std::set_new_handler(outOfMemory);
    catchFatalSignals();
    runTrial(&settings);
}
