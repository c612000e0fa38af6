/*
 * Starts the program named by TAMBERLO_BINARY as a child on a free loopback port and follows its
 * output and its exit. start picks the port and calls launch, which forks the child with both
 * output streams on one pipe. Normally the reader_ thread drains that pipe into output_, which
 * mutex_ guards; with leaveOutputUnread_ set, the calling thread reads it only until the start
 * message appears, and startReadingOutput can pass it to a thread later. waitForExit and isRunning
 * reap the child and set exited_, after which its pid is not signalled again.
 */
#include "support/ServerProcess.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace {

double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

// mkdtemp writes the final name into the pattern, which must therefore be a writable array. If it
// fails, path_ is the shared /tmp, which the destructor must leave in place.
TemporaryDirectory::TemporaryDirectory() {
    char pattern[] = "/tmp/tamberlo-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    path_ = made != nullptr ? made : "/tmp";
}

TemporaryDirectory::~TemporaryDirectory() {
    std::error_code ignored;
    // The error_code overload reports a failed removal there instead of throwing out of a
    // destructor.
    if (path_ != "/tmp") std::filesystem::remove_all(path_, ignored);
}

// The port is free again on return, so another process may take it before the server does; start
// retries for that reason. Returns 0 if no port could be bound.
int freeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

// The order matters: the reader thread ends when the child's end of the pipe closes, so joining it
// while the child still ran could block.
ServerProcess::~ServerProcess() {
    if (pid_ > 0 && !exited_) {
        kill(pid_, SIGKILL);
        waitForExit(5.0);
    }
    if (reader_.joinable()) reader_.join();
    closeHeldOutput();
}

bool ServerProcess::start(const std::vector<std::string>& arguments, const std::string& workingDirectory,
                          const std::vector<std::pair<std::string, std::string>>& environment) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        int port = freeLoopbackPort();
        std::vector<std::string> all = {"-port", std::to_string(port)};
        if (std::find(arguments.begin(), arguments.end(), "-device") == arguments.end()) {
            all.insert(all.end(), {"-device", "clock"});
        }
        // The confined server reads only its working directory and the
        // system's folders: a test sound card's plugin lives in the build tree.
        for (const auto& [name, value] : environment) {
            if (name == "ALSA_CONFIG_PATH") all.insert(all.end(), {"-read", std::string(TAMBERLO_BUILD_DIR) + "/tools"});
        }
        all.insert(all.end(), arguments.begin(), arguments.end());
        if (!launch(all, workingDirectory, environment)) return false;
        port_ = port;
        const char* listening = "Accepting connections on port";
        // A held pipe has no thread filling output_, so waitForOutput would wait in vain; this
        // thread has to read the pipe itself.
        if (heldOutput_ >= 0 ? readHeldOutputUntil(listening, 10.0) : waitForOutput(listening, 10.0)) return true;
        // The port may have been taken in between: try another one.
        kill(pid_, SIGKILL);
        // Reaping and joining must be finished before the next launch, because assigning to a
        // std::thread that is still joinable ends the program.
        waitForExit(5.0);
        if (reader_.joinable()) reader_.join();
        closeHeldOutput();
    }
    return false;
}

bool ServerProcess::launch(const std::vector<std::string>& arguments, const std::string& workingDirectory,
                           const std::vector<std::pair<std::string, std::string>>& environment) {
    closeHeldOutput();
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return false;
    std::vector<std::string> argvText = {TAMBERLO_BINARY};
    argvText.insert(argvText.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers lead into argvText, which must be complete by now: adding to it later could
    // move the strings.
    for (auto& text : argvText) argv.push_back(text.data());
    argv.push_back(nullptr);

    {
        std::lock_guard<std::mutex> guard(mutex_);
        output_.clear();
    }
    exited_ = false;
    exitStatus_ = -1;
    pid_ = fork();
    if (pid_ == 0) {
        dup2(pipeEnds[1], STDOUT_FILENO);
        dup2(pipeEnds[1], STDERR_FILENO);
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        // Changes the folder in the child only, so the test keeps its own. Status 126 stands for a
        // folder that cannot be entered, 127 below for a program that cannot be run.
        if (chdir(workingDirectory.c_str()) != 0) _exit(126);
        for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // The end of the output can be seen only once the parent has closed its own write end.
    close(pipeEnds[1]);
    if (pid_ < 0) {
        close(pipeEnds[0]);
        return false;
    }
    // The read end has one owner: closeHeldOutput closes a held descriptor, while readOutput
    // closes the one given to the thread.
    if (leaveOutputUnread_) {
        heldOutput_ = pipeEnds[0];
    } else {
        reader_ = std::thread([this, fd = pipeEnds[0]] { readOutput(fd); });
    }
    return true;
}

void ServerProcess::startReadingOutput() {
    if (heldOutput_ < 0 || reader_.joinable()) return;
    reader_ = std::thread([this, fd = heldOutput_] { readOutput(fd); });
    // The thread has its own copy of the descriptor and will close it; clearing the field prevents
    // a second close.
    heldOutput_ = -1;
}

bool ServerProcess::readHeldOutputUntil(const std::string& text, double timeoutSeconds) {
    const double deadline = now() + timeoutSeconds;
    char buffer[4096];
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (output_.find(text) != std::string::npos) return true;
        }
        const double left = deadline - now();
        if (left <= 0) return false;
        pollfd readable{heldOutput_, POLLIN, 0};
        // The 1 added rounds up: with 0.4 ms left poll waits 1 ms, where 0 would make the loop
        // spin.
        if (poll(&readable, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
        const ssize_t count = read(heldOutput_, buffer, sizeof buffer);
        if (count <= 0) return false;
        std::lock_guard<std::mutex> guard(mutex_);
        output_.append(buffer, static_cast<size_t>(count));
    }
}

void ServerProcess::closeHeldOutput() {
    if (heldOutput_ < 0) return;
    close(heldOutput_);
    heldOutput_ = -1;
}

void ServerProcess::readOutput(int fd) {
    char buffer[4096];
    for (;;) {
        ssize_t count = read(fd, buffer, sizeof buffer);
        if (count <= 0) break;
        // Locked for the append alone. Holding the mutex during the blocking read would stall
        // output and waitForOutput.
        std::lock_guard<std::mutex> guard(mutex_);
        output_.append(buffer, static_cast<size_t>(count));
    }
    close(fd);
}

std::string ServerProcess::output() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return output_;
}

// Searches from offset `from`, so passing an earlier output().size() skips text already printed by
// then. The text is looked for at least once, even with a timeout of 0.
bool ServerProcess::waitForOutput(const std::string& text, double timeoutSeconds, size_t from) const {
    const double deadline = now() + timeoutSeconds;
    do {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (output_.size() > from && output_.find(text, from) != std::string::npos) return true;
        }
        usleep(10000);
    } while (now() < deadline);
    return false;
}

size_t ServerProcess::countInOutput(const std::string& text) const {
    std::lock_guard<std::mutex> guard(mutex_);
    size_t count = 0;
    // Moving on by one character counts overlapping matches too: "aa" is found twice in "aaa".
    for (size_t at = output_.find(text); at != std::string::npos; at = output_.find(text, at + 1)) ++count;
    return count;
}

// A child can be reaped only once, so its status is kept for later calls. -1 means still running
// at the timeout, ended by a signal, or never started.
int ServerProcess::waitForExit(double timeoutSeconds) {
    if (exited_) return exitStatus_;
    if (pid_ <= 0) return -1;
    const double deadline = now() + timeoutSeconds;
    do {
        int status = 0;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            exited_ = true;
            exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            // Joining lets the thread read to the end of the pipe, so output is complete when this
            // returns.
            if (reader_.joinable()) reader_.join();
            return exitStatus_;
        }
        usleep(10000);
    } while (now() < deadline);
    return -1;
}

// Also reaps a child that has ended and keeps its status for waitForExit. It leaves reader_
// unjoined, so the last output may still be on its way.
bool ServerProcess::isRunning() {
    if (exited_ || pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return false;
    }
    return true;
}

void ServerProcess::signal(int number) {
    // Once the child is reaped, the system may give its pid to another process, which must not get
    // the signal.
    if (pid_ > 0 && !exited_) kill(pid_, number);
}
