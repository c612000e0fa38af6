// What every measurement of the performance driver needs: a monotonic clock,
// child processes with their CPU time and resident memory, a framed OSC
// client for loopback TCP, and a running server with instances on it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// --- Time and statistics -------------------------------------------------------

double nowSeconds();
void sleepSeconds(double seconds);
// The value at fraction q (0..1) of the sorted values; 0 for none.
double percentile(std::vector<double> values, double q);
double median(std::vector<double> values);

// --- Processes -------------------------------------------------------------------

struct ChildProcess {
    pid_t pid = -1;
};

// Starts `argv` (argv[0] looked up in PATH) in `directory`, its output
// appended to `logPath` ("" for /dev/null), with extra environment settings.
ChildProcess startProcess(const std::vector<std::string>& argv, const std::string& directory,
                          const std::string& logPath,
                          const std::vector<std::pair<std::string, std::string>>& environment = {});
// Waits for the child to end; its CPU seconds (user + system) are read from
// /proc while it is still a zombie, so the figure comes from the same place
// as a running server's. Returns -1 when it did not end normally.
// With a timeout of 0 or more, a child still running then is killed (and
// counts as not ended normally).
double waitForCpuSeconds(ChildProcess& child, int* exitStatus = nullptr, double timeoutSeconds = -1.0);
// Waits up to `timeoutSeconds` for the child to end by itself and reaps it;
// false when it is still running.
bool waitForExit(ChildProcess& child, double timeoutSeconds);
// Sends SIGTERM, then SIGKILL after `graceSeconds`, and reaps the child.
void stopProcess(ChildProcess& child, double graceSeconds = 3.0);
bool isAlive(const ChildProcess& child);

using Environment = std::vector<std::pair<std::string, std::string>>;

// A JACK server without hardware (the dummy driver), paced by its own clock
// at 44100 Hz with blocks of `period` frames, private to this driver: its
// clients find it through `environment`.
struct JackServer {
    ChildProcess process;
    Environment environment;
};
// `realtime` runs it (and so its clients' process threads) at realtime
// priority, as on a desktop; by default it runs at normal priority.
JackServer startJackServer(const std::string& jackd, const std::string& directory, int32_t period,
                           const std::string& name = "tamberlo-perf", bool realtime = false);

// CPU seconds (user + system) of a process so far: the scheduler's
// nanosecond run time (/proc/<pid>/schedstat), which is what /proc/<pid>/stat
// reports in clock ticks; -1 when unreadable.
double cpuSeconds(pid_t pid);
// The clock-tick figure of /proc/<pid>/stat (utime + stime), for comparison.
double statCpuSeconds(pid_t pid);
// The CPU time of a process at one moment, for measuring a window of it:
// each live thread's nanosecond run time, and the clock-tick figure of the
// whole process, threads that have ended included.
struct CpuSnapshot {
    std::vector<std::pair<pid_t, double>> threads;
    double process = 0.0;
};
CpuSnapshot cpuSnapshot(pid_t pid);
// The CPU seconds spent between two snapshots of one process: the threads'
// own run time in the window (a thread that ended before the window, such
// as a performing thread taken over, adds nothing); the clock-tick figure
// only when it is clearly larger (threads that ended inside the window).
double cpuSecondsBetween(const CpuSnapshot& before, const CpuSnapshot& after);
// Resident memory in KiB (VmRSS of /proc/<pid>/status); -1 when unreadable.
int64_t residentKiB(pid_t pid);

// A free port on 127.0.0.1 a moment ago.
int freeLoopbackPort();
// A fresh directory under /tmp, removed by removeDirectory.
std::string makeTemporaryDirectory();
void removeDirectory(const std::string& path);
void writeTextFile(const std::string& path, const std::string& text);

// --- OSC over framed TCP ---------------------------------------------------------

struct OscArgument {
    char tag = 'i';
    int32_t i = 0;
    float f = 0.0f;
    std::string s;
};
OscArgument oscInt(int32_t value);
OscArgument oscFloat(float value);
OscArgument oscString(std::string value);

// The stream form (size word, then the packet) of one message.
std::vector<uint8_t> encodeFrame(const std::string& path, const std::vector<OscArgument>& arguments = {});

struct DecodedMessage {
    std::string path;
    std::vector<OscArgument> arguments;
};
bool decodePacket(const uint8_t* packet, int32_t size, DecodedMessage* message);
// The address of a packet without decoding it.
std::string packetPath(const uint8_t* packet, int32_t size);

// One blocking loopback connection with TCP_NODELAY that reads frames out of
// large reads.
class FramedConnection {
public:
    FramedConnection() = default;
    ~FramedConnection();
    FramedConnection(const FramedConnection&) = delete;
    FramedConnection& operator=(const FramedConnection&) = delete;

    bool connect(int port, double timeoutSeconds = 10.0);
    void close();
    int socket() const { return socket_; }

    bool send(const std::vector<uint8_t>& frame) { return sendBytes(frame.data(), frame.size()); }
    bool sendBytes(const uint8_t* bytes, size_t count);
    // The next frame's packet (without the size word); false on a closed
    // connection or after the timeout (negative: wait for ever).
    bool nextPacket(std::vector<uint8_t>* packet, double timeoutSeconds = 10.0);
    // The next packet whose address equals `path`; others are dropped.
    bool waitForPath(const std::string& path, DecodedMessage* message, double timeoutSeconds = 10.0);
    // Frames already received and still unread, without waiting: used by
    // counters that only need each frame's address.
    bool takeBufferedPacket(const uint8_t** packet, int32_t* size);
    // Reads whatever the socket holds now (non-blocking); false when closed.
    bool readAvailable();

private:
    bool fill(double timeoutSeconds);

    int socket_ = -1;
    std::vector<uint8_t> buffer_;
    size_t start_ = 0;
    size_t end_ = 0;
};

// --- The server under test --------------------------------------------------------

struct ServerOptions {
    int32_t period = 256;
    std::string record;  // WAV path, or empty
    int32_t threads = 0;  // render threads ("-threads"); 0 leaves the server's default
    std::string device = "clock";  // "-device"
    Environment environment{};     // e.g. which JACK server "-device jack" joins
};

class TamberloServer {
public:
    TamberloServer() = default;
    ~TamberloServer();
    TamberloServer(const TamberloServer&) = delete;
    TamberloServer& operator=(const TamberloServer&) = delete;

    // Starts the binary with the options' device (the clock device unless
    // they say otherwise) on a free loopback port, in a
    // directory of its own, and waits until it takes connections.
    bool start(const std::string& binary, const ServerOptions& options);
    // "/shutdown", then waits for the process to end (killed after 10 s).
    void shutdown(FramedConnection& connection);
    void kill();

    pid_t pid() const { return process_.pid; }
    int port() const { return port_; }
    const std::string& directory() const { return directory_; }

private:
    ChildProcess process_;
    int port_ = 0;
    std::string directory_;
};

// A connection that has read the greeting.
bool connectClient(FramedConnection& connection, int port);
// "/new", orchestra and score as text, initialize; true once the instance
// says it is initialized.
bool createInstance(FramedConnection& connection, const std::string& name, const std::string& orchestra,
                    const std::string& score);

struct ServerStatus {
    int32_t instances = 0;
    int32_t performing = 0;
    int32_t clients = 0;
    int32_t periods = 0;
    int32_t xruns = 0;
    float averageLoad = 0.0f;
    float peakLoad = 0.0f;
    int32_t rate = 0;
    int32_t period = 0;
    int32_t periodsMissed = 0;  // instance periods missed at their deadline
    int32_t bundlesLate = 0;    // stamped bundles carried out after their frame's period was handed out
};
bool queryStatus(FramedConnection& connection, ServerStatus* status);
