#include "engine/EngineProcess.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Linux 5.4: waitid on a process descriptor.
#ifndef P_PIDFD
#define P_PIDFD 3
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "support/ChildProcess.h"

namespace {

char executablePath[4096] = "/proc/self/exe";

// Processes killed whose end the kernel had not completed in time: reaped
// on a later look. A process in an uninterruptible wait (stuck I/O) can
// take a moment to go even after SIGKILL.
constexpr int32_t kLeftoverCapacity = 256;
pid_t leftovers[kLeftoverCapacity];
int32_t leftoverCount = 0;

// The child's arguments: program, ENGINE_PROCESS_ARGUMENT, memory bytes,
// period frames, spin microseconds, the server's process id.
struct Arguments {
    char memory[24];
    char period[16];
    char spin[16];
    char parent[16];
    const char* argv[7];
};

void buildArguments(const EngineProcessSettings* settings, Arguments* arguments) {
    snprintf(arguments->memory, sizeof arguments->memory, "%lld", static_cast<long long>(settings->memoryBytes));
    snprintf(arguments->period, sizeof arguments->period, "%d", static_cast<int>(settings->periodFrames));
    snprintf(arguments->spin, sizeof arguments->spin, "%d", static_cast<int>(settings->spinMicroseconds));
    snprintf(arguments->parent, sizeof arguments->parent, "%d", static_cast<int>(getpid()));
    arguments->argv[0] = executablePath;
    arguments->argv[1] = ENGINE_PROCESS_ARGUMENT;
    arguments->argv[2] = arguments->memory;
    arguments->argv[3] = arguments->period;
    arguments->argv[4] = arguments->spin;
    arguments->argv[5] = arguments->parent;
    arguments->argv[6] = nullptr;
}

// Reaps the process if it has ended; true then, with how it ended. An
// error (it was reaped already) is not taken for an end.
bool reapNow(pid_t pid, int descriptor, siginfo_t* information) {
    *information = siginfo_t{};
    const int result = descriptor >= 0
                           ? waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(descriptor), information,
                                    WEXITED | WNOHANG)
                           : waitid(P_PID, static_cast<id_t>(pid), information, WEXITED | WNOHANG);
    return result == 0 && information->si_pid == pid;
}

// Destroys come from the compile threads and the network thread.
std::mutex leftoversMutex;

void keepForLater(pid_t pid) {
    std::lock_guard<std::mutex> hold(leftoversMutex);
    if (leftoverCount < kLeftoverCapacity) {
        leftovers[leftoverCount++] = pid;
        return;
    }
    waitpid(pid, nullptr, 0);  // a full list: the rare process that lingers is waited for
}

}  // namespace

struct EngineProcess {
    pid_t pid;
    int descriptor;  // pidfd
    EngineExit exit;
};

int EngineProcess_setExecutable(const char* path) {
    if (path == nullptr || path[0] == '\0' || strlen(path) >= sizeof executablePath) return -1;
    snprintf(executablePath, sizeof executablePath, "%s", path);
    return 0;
}

EngineProcess* EngineProcess_start(EngineChannel* channel, const EngineProcessSettings* settings) {
    auto* process = new (std::nothrow) EngineProcess{};
    if (process == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    Arguments arguments{};
    buildArguments(settings, &arguments);
    const int error = ChildProcess_spawn(executablePath, arguments.argv, EngineChannel_descriptor(channel),
                                         ENGINE_PROCESS_CHANNEL_DESCRIPTOR, &process->pid);
    if (error != 0) {
        delete process;
        errno = error;
        return nullptr;
    }
    // Through syscall(): this glibc's <sys/pidfd.h> lacks C linkage for C++.
    process->descriptor = static_cast<int>(syscall(SYS_pidfd_open, process->pid, 0));
    process->exit = {EngineEnding::RUNNING, 0, 0};
    return process;
}

EngineExit EngineProcess_exit(EngineProcess* process) {
    if (process->exit.ending != EngineEnding::RUNNING) return process->exit;
    siginfo_t information{};
    if (!reapNow(process->pid, process->descriptor, &information)) return process->exit;
    if (information.si_code == CLD_EXITED) {
        process->exit = {EngineEnding::EXITED, 0, information.si_status};
    } else {
        process->exit = {EngineEnding::SIGNALLED, information.si_status, 0};
    }
    return process->exit;
}

// Its process descriptor turns readable once it has ended; polling it reaps
// nothing and reads no state another thread writes.
bool EngineProcess_hasEnded(const EngineProcess* process) {
    if (process->descriptor < 0) return false;
    pollfd ended{process->descriptor, POLLIN, 0};
    return poll(&ended, 1, 0) > 0;
}

// Through the process descriptor, any thread may send it: a process that
// has ended (or been reaped) is no longer reached, and its id is never
// mistaken for another's.
void EngineProcess_kill(EngineProcess* process) {
    if (process->descriptor >= 0) {
        syscall(SYS_pidfd_send_signal, process->descriptor, SIGKILL, nullptr, 0);
    } else if (process->exit.ending == EngineEnding::RUNNING) {
        kill(process->pid, SIGKILL);  // not reaped yet: the id is still this process's
    }
}

bool EngineProcess_waitForEnd(EngineProcess* process, int64_t timeoutNs) {
    constexpr int64_t kLongestWaitNs = int64_t{3600} * 1'000'000'000;
    const int64_t deadline = EngineChannel_monotonicNs() + std::clamp<int64_t>(timeoutNs, 0, kLongestWaitNs);
    for (;;) {
        if (EngineProcess_exit(process).ending != EngineEnding::RUNNING) return true;
        const int64_t left = deadline - EngineChannel_monotonicNs();
        if (left <= 0) return false;
        const int milliseconds = static_cast<int>(std::min<int64_t>(left / 1'000'000 + 1, 10));
        if (process->descriptor >= 0) {
            pollfd ended{process->descriptor, POLLIN, 0};
            poll(&ended, 1, milliseconds);
        } else {
            usleep(static_cast<useconds_t>(milliseconds) * 1000);
        }
    }
}

int EngineProcess_descriptor(const EngineProcess* process) { return process->descriptor; }

int32_t EngineProcess_pid(const EngineProcess* process) { return process->pid; }

bool EngineProcess_destroy(EngineProcess* process, int64_t timeoutNs) {
    if (process == nullptr) return true;
    EngineProcess_kill(process);
    const bool ended = EngineProcess_waitForEnd(process, timeoutNs);
    if (!ended) keepForLater(process->pid);
    if (process->descriptor >= 0) close(process->descriptor);
    delete process;
    return ended;
}

void EngineProcess_reapLeftovers() {
    std::lock_guard<std::mutex> hold(leftoversMutex);
    for (int32_t i = 0; i < leftoverCount;) {
        siginfo_t information{};
        if (reapNow(leftovers[i], -1, &information)) {
            leftovers[i] = leftovers[--leftoverCount];
        } else {
            ++i;
        }
    }
}
