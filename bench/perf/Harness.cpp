/*
 * Runs child processes and meters them through /proc, and speaks OSC over loopback TCP to a server
 * started as such a child. Once a child is reaped its /proc accounting is gone, so CPU time has to
 * be read first. Outgoing messages are built by encodeFrame and written by sendBytes; incoming
 * bytes collect in buffer_ between start_ and end_, from where takeBufferedPacket cuts the frames
 * that packetPath and decodePacket interpret. A caller starts a TamberloServer, opens connections
 * with connectClient and then creates instances over them.
 */
#include "Harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

// --- Time and statistics -------------------------------------------------------

double nowSeconds() {
    timespec now{};
    // The monotonic clock is unaffected by changes to the wall clock, but its origin is arbitrary,
    // so only differences between two calls mean anything.
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void sleepSeconds(double seconds) {
    if (seconds <= 0) return;
    timespec span{};
    span.tv_sec = static_cast<time_t>(seconds);
    span.tv_nsec = static_cast<long>((seconds - static_cast<double>(span.tv_sec)) * 1e9);
    // nanosleep writes the unslept rest back into span, so after a signal the loop sleeps only
    // what is left.
    while (nanosleep(&span, &span) != 0 && errno == EINTR) {
    }
}

double percentile(std::vector<double> values, double q) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    // Interpolates between the two neighbours. For 10, 20, 30, 40 and q = 0.5 the position is 1.5,
    // so indices 1 and 2 weigh half each and give 25. At q = 1 the upper index is clamped to the
    // last value.
    const double position = q * static_cast<double>(values.size() - 1);
    const auto below = static_cast<size_t>(std::floor(position));
    const size_t above = std::min(below + 1, values.size() - 1);
    const double weight = position - static_cast<double>(below);
    return values[below] * (1.0 - weight) + values[above] * weight;
}

double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

// --- Processes -------------------------------------------------------------------

ChildProcess startProcess(const std::vector<std::string>& argv, const std::string& directory,
                          const std::string& logPath,
                          const std::vector<std::pair<std::string, std::string>>& environment) {
    ChildProcess child;
    const pid_t pid = fork();
    // A failed fork shows as pid -1. A failed chdir or exec does not show here: the child has a
    // valid pid and ends with status 127.
    if (pid < 0) return child;
    if (pid == 0) {
        if (!directory.empty() && chdir(directory.c_str()) != 0) _exit(127);
        // Opened after the chdir, so a relative log path is taken from the new directory.
        const int out = logPath.empty() ? open("/dev/null", O_WRONLY)
                                        : open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (out >= 0) {
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            ::close(out);
        }
        const int in = open("/dev/null", O_RDONLY);
        if (in >= 0) {
            dup2(in, STDIN_FILENO);
            ::close(in);
        }
        // Set in the child only, and before execvp, so the caller's environment stays as it was
        // and a PATH given here already applies to the lookup.
        for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
        std::vector<char*> arguments;
        for (const auto& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
        // execvp finds the end of the argument list by this null pointer.
        arguments.push_back(nullptr);
        execvp(arguments[0], arguments.data());
        // _exit skips the exit handlers and stdio buffers copied from the parent, which would
        // otherwise run or be written a second time.
        _exit(127);
    }
    child.pid = pid;
    return child;
}

namespace {

std::string readFile(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace

double cpuSeconds(pid_t pid) {
    // Each live thread's nanosecond run time; threads that have already
    // ended are only in /proc/<pid>/stat (in clock ticks), which then wins
    // when it is clearly larger.
    double total = 0.0;
    bool found = false;
    std::error_code error;
    // With the error code, a process that does not exist gives an empty listing instead of an
    // exception; found then stays false.
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream taskFile(task.path() / "schedstat");
        uint64_t nanoseconds = 0;
        if (taskFile >> nanoseconds) {
            total += static_cast<double>(nanoseconds) * 1e-9;
            found = true;
        }
    }
    const double fromStat = statCpuSeconds(pid);
    const double tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    // Two ticks of slack absorb the coarse clock. At 100 ticks per second that is 0.02 s: 1.500 s
    // from the threads stands against 1.51 from stat but gives way to 1.60. When no thread could
    // be read, the stat figure is returned, including its -1.
    if (!found || fromStat > total + 2 * tick) return fromStat;
    return total;
}

CpuSnapshot cpuSnapshot(pid_t pid) {
    CpuSnapshot snapshot;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream taskFile(task.path() / "schedstat");
        uint64_t nanoseconds = 0;
        // A thread may end between the listing and the read; it is then left out.
        if (!(taskFile >> nanoseconds)) continue;
        const auto thread = static_cast<pid_t>(std::strtol(task.path().filename().c_str(), nullptr, 10));
        snapshot.threads.emplace_back(thread, static_cast<double>(nanoseconds) * 1e-9);
    }
    snapshot.process = statCpuSeconds(pid);
    return snapshot;
}

double cpuSecondsBetween(const CpuSnapshot& before, const CpuSnapshot& after) {
    double threads = 0.0;
    for (const auto& [thread, seconds] : after.threads) {
        // Threads are matched by id, and one that is new in the window counts in full. If thread
        // 71 goes from 0.50 to 0.80 s and thread 90 appears with 0.10 s, the sum is 0.40 s.
        const auto earlier = std::find_if(before.threads.begin(), before.threads.end(),
                                          [thread = thread](const auto& entry) { return entry.first == thread; });
        threads += seconds - (earlier != before.threads.end() ? earlier->second : 0.0);
    }
    const double tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    const double process = after.process - before.process;
    return process > threads + 2 * tick ? process : threads;
}

double statCpuSeconds(pid_t pid) {
    const std::string text = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The process name stands in parentheses and may itself hold spaces or brackets, so the fields
    // are counted from the last closing one. Skipping two characters passes the bracket and the
    // space after it.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return -1.0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    uint64_t utime = 0;
    uint64_t stime = 0;
    // Fields after the name start at 3 (state); utime is 14, stime 15.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14) utime = std::stoull(field);
        if (index == 15) stime = std::stoull(field);
    }
    // Ticks to seconds: utime 150 and stime 50 at 100 ticks per second make 2.0 s.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int64_t residentKiB(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(file, line)) {
        // stoll skips the blanks before the number and stops at the unit. A zombie has no such
        // line, so memory has to be read while the process runs.
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
    }
    return -1;
}

namespace {

// Whether the child ends within the time, leaving it a zombie whose
// accounting can still be read.
bool waitForExitUnreaped(const ChildProcess& child, double timeoutSeconds) {
    const auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    for (;;) {
        siginfo_t info{};
        info.si_pid = 0;
        // WNOWAIT leaves the child waitable. With WNOHANG the call also returns 0 when nothing has
        // ended yet, and only si_pid, zeroed above, tells the two cases apart.
        if (waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOWAIT | WNOHANG) == 0 && info.si_pid != 0) {
            return true;
        }
        // Tested after the look at the child, so a timeout of 0 still checks once.
        if (std::chrono::steady_clock::now() >= giveUpAt) return false;
        usleep(20000);
    }
}

}  // namespace

double waitForCpuSeconds(ChildProcess& child, int* exitStatus, double timeoutSeconds) {
    if (child.pid <= 0) return -1.0;
    // A reference program that hangs (a real-time render whose driver never
    // lets it finish) is killed rather than left to hold up the whole run.
    if (timeoutSeconds >= 0 && !waitForExitUnreaped(child, timeoutSeconds)) {
        kill(child.pid, SIGKILL);
    }
    siginfo_t info{};
    // Blocks until the child has ended but does not reap it, so that its accounting can be read
    // next. A signal only restarts the wait.
    while (waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR) return -1.0;
    }
    // A zombie keeps its accounting until it is reaped.
    const double seconds = cpuSeconds(child.pid);
    int status = 0;
    // Reaps the zombie, now that its CPU time has been taken.
    waitpid(child.pid, &status, 0);
    child.pid = -1;
    // A child ended by a signal, the SIGKILL above included, gives -1 both here and as the result.
    // The earlier returns leave exitStatus untouched.
    if (exitStatus != nullptr) *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return WIFEXITED(status) ? seconds : -1.0;
}

bool isAlive(const ChildProcess& child) {
    if (child.pid <= 0) return false;
    int status = 0;
    // Zero means still running. A child that has ended is reaped by this very call, so its CPU
    // time can no longer be read afterwards.
    return waitpid(child.pid, &status, WNOHANG) == 0;
}

JackServer startJackServer(const std::string& jackd, const std::string& directory, int32_t period,
                           const std::string& name, bool realtime) {
    // One name for every run of a part: JACK keeps a small table of server
    // names in shared memory and frees an entry only when a server of that
    // name starts again, so fresh names would fill it up across runs.
    JackServer jack;
    // The default server name equals the one passed with -n below, so programs started with this
    // environment find this server, and the second setting keeps a JACK client from starting one
    // of its own.
    jack.environment = {{"JACK_DEFAULT_SERVER", name}, {"JACK_NO_START_SERVER", "1"}, {"HOME", directory}};
    jack.process = startProcess({jackd, realtime ? "--realtime" : "--no-realtime", "-n", name, "-d", "dummy", "-r",
                                 "44100", "-p", std::to_string(period)},
                                directory, directory + "/jackd.log", jack.environment);
    // jackd has no readiness signal that a client could wait on without
    // linking JACK; a second is ample on an idle machine.
    sleepSeconds(1.0);
    return jack;
}

bool waitForExit(ChildProcess& child, double timeoutSeconds) {
    if (child.pid <= 0) return true;
    const double deadline = nowSeconds() + timeoutSeconds;
    int status = 0;
    while (waitpid(child.pid, &status, WNOHANG) == 0) {
        // On a timeout the pid is kept, so the caller can still pass the child to stopProcess.
        if (nowSeconds() > deadline) return false;
        sleepSeconds(0.01);
    }
    child.pid = -1;
    return true;
}

void stopProcess(ChildProcess& child, double graceSeconds) {
    if (child.pid <= 0) return;
    kill(child.pid, SIGTERM);
    const double deadline = nowSeconds() + graceSeconds;
    int status = 0;
    while (waitpid(child.pid, &status, WNOHANG) == 0) {
        if (nowSeconds() > deadline) {
            kill(child.pid, SIGKILL);
            // SIGKILL cannot be caught or ignored, so this wait may block without a deadline of
            // its own.
            waitpid(child.pid, &status, 0);
            break;
        }
        sleepSeconds(0.01);
    }
    child.pid = -1;
}

int freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    // The port in address is still 0, which lets the kernel choose a free one; getsockname then
    // tells which. On failure the result stays 0.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

std::string makeTemporaryDirectory() {
    // mkdtemp replaces the X characters in place, so this has to be a writable array. On failure
    // the function returns an empty string.
    char pattern[] = "/tmp/tamberlo-perf-XXXXXX";
    const char* made = mkdtemp(pattern);
    return made != nullptr ? made : "";
}

void removeDirectory(const std::string& path) {
    std::error_code ignored;
    // Deletes recursively, hence the check: a path without the prefix used by
    // makeTemporaryDirectory, an empty one included, is left alone. The two prefixes have to
    // change together.
    if (path.rfind("/tmp/tamberlo-perf-", 0) == 0) std::filesystem::remove_all(path, ignored);
}

void writeTextFile(const std::string& path, const std::string& text) {
    std::ofstream file(path);
    file << text;
}

// --- OSC over framed TCP ---------------------------------------------------------

OscArgument oscInt(int32_t value) {
    OscArgument argument;
    argument.tag = 'i';
    argument.i = value;
    return argument;
}

OscArgument oscFloat(float value) {
    OscArgument argument;
    argument.tag = 'f';
    argument.f = value;
    return argument;
}

OscArgument oscString(std::string value) {
    OscArgument argument;
    argument.tag = 's';
    argument.s = std::move(value);
    return argument;
}

namespace {

void appendPadded(std::vector<uint8_t>& out, const std::string& text) {
    out.insert(out.end(), text.begin(), text.end());
    // Adds one to four zeros, so there is a terminator even when the length is already a multiple
    // of 4: "abc" takes 4 bytes, "/new" takes 8.
    const size_t padding = 4 - text.size() % 4;
    out.insert(out.end(), padding, 0);
}

void appendWord(std::vector<uint8_t>& out, uint32_t word) {
    // Words travel in network byte order, most significant byte first: 1 becomes 0, 0, 0, 1.
    const uint32_t network = htonl(word);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&network);
    out.insert(out.end(), bytes, bytes + 4);
}

uint32_t readWord(const uint8_t* bytes) {
    uint32_t word = 0;
    // Copied rather than read through a cast, since a frame may start at any address in the
    // receive buffer.
    std::memcpy(&word, bytes, 4);
    return ntohl(word);
}

// The length of the padded string at `offset`, or 0 when it runs past `size`.
int32_t paddedLength(const uint8_t* packet, int32_t size, int32_t offset) {
    // The first zero byte ends the text, and the length is rounded up past it: for "/new" the zero
    // is at 4, giving 4 / 4 * 4 + 4 = 8; for "abc" it is at 3, giving 0 + 4 = 4.
    for (int32_t end = offset; end < size; ++end) {
        if (packet[end] == 0) return (end - offset) / 4 * 4 + 4;
    }
    return 0;
}

}  // namespace

// "/status" without arguments takes 8 bytes for the path and 4 for the lone comma, so the size
// word says 12 and the frame has 16 bytes. The size word does not count itself.
std::vector<uint8_t> encodeFrame(const std::string& path, const std::vector<OscArgument>& arguments) {
    std::vector<uint8_t> packet;
    appendPadded(packet, path);
    std::string tags = ",";
    for (const auto& argument : arguments) tags += argument.tag;
    appendPadded(packet, tags);
    for (const auto& argument : arguments) {
        if (argument.tag == 'i') appendWord(packet, static_cast<uint32_t>(argument.i));
        if (argument.tag == 'f') {
            uint32_t word = 0;
            // The bit pattern is sent, not a converted number: 1.0f goes out as 0x3F800000.
            std::memcpy(&word, &argument.f, 4);
            appendWord(packet, word);
        }
        if (argument.tag == 's') appendPadded(packet, argument.s);
    }
    std::vector<uint8_t> frame;
    appendWord(frame, static_cast<uint32_t>(packet.size()));
    frame.insert(frame.end(), packet.begin(), packet.end());
    return frame;
}

std::string packetPath(const uint8_t* packet, int32_t size) {
    const int32_t length = paddedLength(packet, size, 0);
    // The text can be read as a C string only because paddedLength has found its terminator inside
    // the packet; otherwise the path is empty.
    return length > 0 ? std::string(reinterpret_cast<const char*>(packet)) : std::string();
}

// Walks the type tags and the argument data side by side, with offset at the next unread byte.
// message is filled along the way, so after a false result it may hold the path and some of the
// arguments.
bool decodePacket(const uint8_t* packet, int32_t size, DecodedMessage* message) {
    const int32_t pathLength = paddedLength(packet, size, 0);
    if (pathLength == 0) return false;
    message->path = reinterpret_cast<const char*>(packet);
    message->arguments.clear();
    int32_t offset = pathLength;
    const int32_t tagsLength = paddedLength(packet, size, offset);
    // A packet that ends right after its address counts as a message without arguments; other text
    // in place of the tags is refused.
    if (tagsLength == 0 || packet[offset] != ',') return tagsLength == 0 && offset == size;
    const std::string tags(reinterpret_cast<const char*>(packet + offset + 1));
    offset += tagsLength;
    for (char tag : tags) {
        OscArgument argument;
        argument.tag = tag;
        if (tag == 'i' || tag == 'f') {
            if (offset + 4 > size) return false;
            const uint32_t word = readWord(packet + offset);
            // Both members are filled from the same word whatever the tag says, so a reader has to
            // pick the one that fits: f of an 'i' argument is just its bits.
            argument.i = static_cast<int32_t>(word);
            std::memcpy(&argument.f, &word, 4);
            offset += 4;
        } else if (tag == 's') {
            const int32_t length = paddedLength(packet, size, offset);
            if (length == 0) return false;
            argument.s = reinterpret_cast<const char*>(packet + offset);
            offset += length;
        } else if (tag == 'd') {
            if (offset + 8 > size) return false;
            offset += 8;
        } else if (tag == 'b') {
            if (offset + 4 > size) return false;
            // A blob is its size word plus the data rounded up to 4: a size of 5 advances by 4 + 8
            // = 12.
            offset += 4 + static_cast<int32_t>((readWord(packet + offset) + 3) / 4 * 4);
        }
        // Values of type 'd' and 'b' are skipped, yet they take a place in the list, so the index
        // of an argument matches its tag.
        message->arguments.push_back(argument);
    }
    return true;
}

FramedConnection::~FramedConnection() { close(); }

// Retries about every 20 ms until the deadline, which lets a caller connect to a server that is
// still starting. At least one attempt is made, each with a new socket.
bool FramedConnection::connect(int port, double timeoutSeconds) {
    close();
    const double deadline = nowSeconds() + timeoutSeconds;
    for (;;) {
        // SOCK_CLOEXEC keeps programs started later from inheriting the socket, which would hold
        // the connection open after close().
        socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
        ::close(socket_);
        socket_ = -1;
        if (nowSeconds() > deadline) return false;
        sleepSeconds(0.02);
    }
    const int yes = 1;
    // Small frames go out at once instead of being held back to be joined with later ones.
    setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    buffer_.assign(1 << 20, 0);
    // Drops whatever an earlier connection left unread.
    start_ = end_ = 0;
    return true;
}

void FramedConnection::close() {
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
}

bool FramedConnection::sendBytes(const uint8_t* bytes, size_t count) {
    while (count > 0) {
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE
        // and by default end this process; now it comes back as false.
        const ssize_t sent = ::send(socket_, bytes, count, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                pollfd waiting{socket_, POLLOUT, 0};
                poll(&waiting, 1, 1000);
                continue;
            }
            return false;
        }
        // send may take only part of the bytes; the loop goes on with the rest, so that a frame is
        // not cut short.
        bytes += sent;
        count -= static_cast<size_t>(sent);
    }
    return true;
}

bool FramedConnection::fill(double timeoutSeconds) {
    if (start_ > 0 && start_ == end_) start_ = end_ = 0;
    // At the end of the buffer the unread tail moves to the front: with start_ 1048000 and end_
    // 1048576, 576 bytes move. This makes pointers from takeBufferedPacket stale. Callers take
    // buffered packets first, since that call enlarges the buffer for a frame that would not fit,
    // and recv must have room.
    if (end_ == buffer_.size()) {
        std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    // A negative timeout skips the poll, so the recv below blocks until something arrives.
    if (timeoutSeconds >= 0) {
        pollfd waiting{socket_, POLLIN, 0};
        const int ready = poll(&waiting, 1, static_cast<int>(timeoutSeconds * 1000));
        if (ready <= 0) return false;
    }
    const ssize_t count = ::recv(socket_, buffer_.data() + end_, buffer_.size() - end_, 0);
    if (count <= 0) return false;
    end_ += static_cast<size_t>(count);
    return true;
}

bool FramedConnection::takeBufferedPacket(const uint8_t** packet, int32_t* size) {
    if (end_ - start_ < 4) return false;
    const uint32_t length = readWord(buffer_.data() + start_);
    if (end_ - start_ < 4 + static_cast<size_t>(length)) {
        // A frame larger than the whole buffer could never complete, so the buffer grows to hold
        // its size word and packet.
        if (4 + static_cast<size_t>(length) > buffer_.size()) buffer_.resize(4 + length);
        return false;
    }
    *packet = buffer_.data() + start_ + 4;
    *size = static_cast<int32_t>(length);
    // Steps over the size word and the packet, 16 bytes for a length of 12. The bytes stay in
    // place, so the pointer holds until the next read or growth of the buffer.
    start_ += 4 + length;
    return true;
}

bool FramedConnection::readAvailable() {
    if (start_ > 0 && start_ == end_) start_ = end_ = 0;
    if (end_ == buffer_.size()) {
        std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    // MSG_DONTWAIT makes only this call non-blocking; sends and fill still work on a blocking
    // socket.
    const ssize_t count = ::recv(socket_, buffer_.data() + end_, buffer_.size() - end_, MSG_DONTWAIT);
    if (count == 0) return false;
    if (count > 0) end_ += static_cast<size_t>(count);
    // Having nothing to read is not a closed connection; a count of 0, handled above, is.
    return count > 0 || errno == EAGAIN || errno == EINTR;
}

bool FramedConnection::nextPacket(std::vector<uint8_t>* packet, double timeoutSeconds) {
    const double deadline = nowSeconds() + timeoutSeconds;
    for (;;) {
        const uint8_t* bytes = nullptr;
        int32_t size = 0;
        if (takeBufferedPacket(&bytes, &size)) {
            // Copied out, so the packet outlives later reads into the buffer.
            packet->assign(bytes, bytes + size);
            return true;
        }
        const double left = timeoutSeconds < 0 ? -1.0 : deadline - nowSeconds();
        if (timeoutSeconds >= 0 && left <= 0) return false;
        if (!fill(left)) return false;
    }
}

bool FramedConnection::waitForPath(const std::string& path, DecodedMessage* message, double timeoutSeconds) {
    const double deadline = nowSeconds() + timeoutSeconds;
    std::vector<uint8_t> packet;
    // Clamped at 0 because nextPacket takes a negative timeout as waiting for ever. With 0 it
    // still hands out packets that are already buffered.
    while (nextPacket(&packet, std::max(0.0, deadline - nowSeconds()))) {
        if (packetPath(packet.data(), static_cast<int32_t>(packet.size())) != path) continue;
        return decodePacket(packet.data(), static_cast<int32_t>(packet.size()), message);
    }
    return false;
}

// --- The server under test --------------------------------------------------------

TamberloServer::~TamberloServer() {
    // The server goes first, as it runs in this directory and logs to it.
    kill();
    removeDirectory(directory_);
}

bool TamberloServer::start(const std::string& binary, const ServerOptions& options) {
    directory_ = makeTemporaryDirectory();
    port_ = freeLoopbackPort();
    std::vector<std::string> argv{binary,     "-port",  std::to_string(port_),         "-bind", "127.0.0.1",
                                  "-device",  options.device, "-period", std::to_string(options.period),
                                  "-debug",   "0",      "-msgs",   "0"};
    if (!options.record.empty()) {
        argv.push_back("-record");
        argv.push_back(options.record);
    }
    if (options.threads > 0) {
        argv.push_back("-threads");
        argv.push_back(std::to_string(options.threads));
    }
    process_ = startProcess(argv, directory_, directory_ + "/server.log", options.environment);
    if (process_.pid <= 0) return false;
    // This connection only shows that the server is listening. If it fails, the process keeps
    // running until kill() or the destructor stops it.
    FramedConnection probe;
    const bool listening = probe.connect(port_, 10.0);
    probe.close();
    return listening;
}

void TamberloServer::shutdown(FramedConnection& connection) {
    if (process_.pid <= 0) return;
    // The result of the send is not needed: if the message does not get through, the deadline
    // below ends the process.
    connection.send(encodeFrame("/shutdown"));
    const double deadline = nowSeconds() + 10.0;
    int status = 0;
    while (waitpid(process_.pid, &status, WNOHANG) == 0) {
        if (nowSeconds() > deadline) {
            ::kill(process_.pid, SIGKILL);
            waitpid(process_.pid, &status, 0);
            break;
        }
        sleepSeconds(0.02);
    }
    // Makes a later shutdown or kill, the destructor's included, return without signalling a pid
    // that is no longer ours.
    process_.pid = -1;
}

void TamberloServer::kill() { stopProcess(process_, 2.0); }

bool connectClient(FramedConnection& connection, int port) {
    if (!connection.connect(port)) return false;
    DecodedMessage greeting;
    // The greeting has to carry 1 as its first argument; otherwise the connection stays open but
    // the result is false.
    return connection.waitForPath("/connection", &greeting, 10.0) && !greeting.arguments.empty() &&
           greeting.arguments[0].i == 1;
}

bool createInstance(FramedConnection& connection, const std::string& name, const std::string& orchestra,
                    const std::string& score) {
    // The five messages go out without waiting in between; only the answer to the last is awaited,
    // and waitForPath drops what comes before it.
    connection.send(encodeFrame("/new", {oscString(name)}));
    connection.send(encodeFrame("/" + name + "/setup/orchestra_string", {oscString("main"), oscString(orchestra)}));
    connection.send(encodeFrame("/" + name + "/setup/score_string", {oscString("main"), oscString(score)}));
    connection.send(encodeFrame("/" + name + "/setup/initialize"));
    connection.send(encodeFrame("/" + name + "/setup/is_initialized"));
    DecodedMessage reply;
    return connection.waitForPath("/setup/is_initialized", &reply, 30.0) && reply.arguments.size() == 1 &&
           reply.arguments[0].i == 1;
}

bool queryStatus(FramedConnection& connection, ServerStatus* status) {
    connection.send(encodeFrame("/status"));
    DecodedMessage reply;
    // Other packets that arrive before the reply are lost to the caller. Nine arguments are
    // required; the tenth and eleventh are optional and leave 0 when absent.
    if (!connection.waitForPath("/status", &reply, 10.0) || reply.arguments.size() < 9) return false;
    const auto& a = reply.arguments;
    *status = ServerStatus{a[0].i, a[1].i, a[2].i, a[3].i, a[4].i, a[5].f, a[6].f, a[7].i, a[8].i, 0};
    if (a.size() > 9) status->periodsMissed = a[9].i;
    if (a.size() > 10) status->bundlesLate = a[10].i;
    return true;
}
