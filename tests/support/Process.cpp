/*
 * Runs a child process and gathers both of its output streams through one pipe. The child is
 * reaped only after the reading has ended, by end of output or at the deadline, because a child
 * with much to print would block on a full pipe if nobody read it.
 */
#include "support/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

double monotonicSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& arguments,
                         int timeoutSeconds) {
    ProcessResult result{-1, ""};
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return result;

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t child = fork();
    if (child == 0) {
        dup2(pipeEnds[1], STDOUT_FILENO);
        dup2(pipeEnds[1], STDERR_FILENO);
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        execv(program.c_str(), argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stream buffers that
        // fork copied from the parent.
        _exit(127);
    }
    // While the parent held a write end, read would never report the end of the output.
    close(pipeEnds[1]);
    if (child < 0) {
        close(pipeEnds[0]);
        return result;
    }

    const double deadline = monotonicSeconds() + timeoutSeconds;
    char buffer[4096];
    for (;;) {
        pollfd readable{pipeEnds[0], POLLIN, 0};
        int remainingMs = static_cast<int>((deadline - monotonicSeconds()) * 1000);
        if (remainingMs <= 0) {
            kill(child, SIGKILL);
            break;
        }
        if (poll(&readable, 1, remainingMs) <= 0) continue;
        ssize_t count = read(pipeEnds[0], buffer, sizeof buffer);
        if (count <= 0) break;
        result.output.append(buffer, static_cast<size_t>(count));
    }
    close(pipeEnds[0]);

    int status = 0;
    waitpid(child, &status, 0);
    // A child killed by a signal keeps the initial -1.
    if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    return result;
}
