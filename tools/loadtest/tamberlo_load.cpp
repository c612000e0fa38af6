// Load and soak driver. Starts a server (clock device, recording to a WAV
// file) in a scratch directory, makes 4 performing instances with a playing
// sequencer each, and runs 8 clients against them for the given time, each
// sending a realistic mix: sequencer edits (add, update, remove events, tempo),
// score events, score text, MIDI, control-channel values and queries. Every
// message that asks for a reply is accounted for.
//
// Prints messages handled per second, replies lost, the server's periods and
// under-runs, and its resident memory at start, after the warm-up, at its
// highest and at the end. Exits with status 1 when a reply was lost, the
// memory grew past the bound after the warm-up, or the server failed.
//
//   tamberlo_load [--seconds 600] [--warmup S] [--max-growth-kib 16384]
//                 [--rate 25] [--server PATH] [--period 512] [--keep]
//
// --rate is the bursts each client sends per second (a burst is 12 to 14
// messages, 4 or 5 of them answered); 0 sends as fast as the replies come
// back, which measures the most the server can handle rather than a
// realistic session.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/MessageBuffer.h"
#include "osc/OSC_Message.h"

namespace {

using Clock = std::chrono::steady_clock;

// Client k works on instance k % INSTANCES, so clients 1 and 5 share inst1 and see each other's
// edits. The summary line printed by main spells out 8 and 4 as text.
constexpr int CLIENTS = 8;
constexpr int INSTANCES = 4;
// Checked before a burst, not inside one. A burst adds at most 7 owed replies, so a client that
// starts one at 47 can reach 54.
constexpr int MAX_OUTSTANDING = 48;
// Updates begin at half this number and removals at the full number, which keeps the pool of
// events per client roughly constant during a long soak.
constexpr int MAX_LIVE_EVENTS = 12;

const char* const kOrchestra = R"(
sr = 44100
ksmps = 32
nchnls = 2
0dbfs = 1

instr 1
  kamp chnget "amp"
  aenv linseg 0, 0.005, 1, p3 - 0.01, 1, 0.005, 0
  asig oscili p4 * (0.5 + kamp), p5
  outs asig * aenv, asig * aenv
endin
)";

struct Options {
    std::string server = TAMBERLO_SERVER_BINARY;
    double seconds = 600.0;
    // Negative means not given; parseOptions then derives it from the run length.
    double warmup = -1.0;
    long maxGrowthKiB = 16384;
    int period = 512;
    double rate = 25.0;
    bool keep = false;
};

// Returns false for an unknown flag, a flag without its value, or a run length that is not
// positive. atof gives 0 for text that is not a number, so "--seconds abc" is refused by the last
// check.
bool parseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        // A value flag in last place fails this test in every branch and so ends in the usage
        // text.
        const bool hasValue = i + 1 < argc;
        if (flag == "--keep") {
            options->keep = true;
        } else if (flag == "--seconds" && hasValue) {
            options->seconds = std::atof(argv[++i]);
        } else if (flag == "--warmup" && hasValue) {
            options->warmup = std::atof(argv[++i]);
        } else if (flag == "--max-growth-kib" && hasValue) {
            options->maxGrowthKiB = std::atol(argv[++i]);
        } else if (flag == "--server" && hasValue) {
            options->server = argv[++i];
        } else if (flag == "--rate" && hasValue) {
            options->rate = std::atof(argv[++i]);
        } else if (flag == "--period" && hasValue) {
            options->period = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr,
                         "usage: tamberlo_load [--seconds 600] [--warmup S] [--max-growth-kib 16384] "
                         "[--rate 25] [--server PATH] [--period 512] [--keep]\n");
            return false;
        }
    }
    // A fifth of the run, held between 5 and 60 s: 600 s gives 120 and so 60, 100 s gives 20, and
    // 10 s gives 2 and so 5.
    if (options->warmup < 0) options->warmup = std::clamp(options->seconds * 0.2, 5.0, 60.0);
    return options->seconds > 0;
}

// Returns -1 when there is no VmRSS line. That covers a process that is gone and also one that has
// exited but was not yet waited for, which is how main notices that the server died.
long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // Skips the six characters of "VmRSS:"; atol then passes over the blanks and stops before
        // the unit.
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

// Binding to port 0 lets the kernel pick an unused port, and getsockname reads the choice back.
// The result is 0 when either call fails.
int freePort() {
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(probe);
    return port;
}

pid_t launchServer(const Options& options, const std::string& directory, int port) {
    std::vector<std::string> arguments = {options.server, "-port", std::to_string(port), "-device", "clock",
                                          "-period", std::to_string(options.period), "-debug", "0", "-msgs", "0",
                                          "-record", directory + "/load.wav"};
    // The parent gets the child's pid, or -1 when fork failed. Everything after the next line runs
    // in the child only and ends in execv or _exit.
    const pid_t pid = fork();
    if (pid != 0) return pid;
    const int log = open((directory + "/server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be written twice. Any status but 0 makes waitForExit report a failure.
    if (log < 0 || chdir(directory.c_str()) != 0) _exit(126);
    dup2(log, STDOUT_FILENO);
    dup2(log, STDERR_FILENO);
    // execv wants a null-terminated array of writable strings. The pointers lead into `arguments`,
    // which must stay unchanged until the call.
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

// An OSC argument for building messages.
struct Value {
    // Selects the one field that counts: i, f or s. The others keep their empty values, so reading
    // i from a string argument gives 0.
    char tag;
    int32_t i = 0;
    float f = 0.0f;
    std::string s;
};
Value I(int32_t v) { return {'i', v, 0.0f, {}}; }
Value F(float v) { return {'f', 0, v, {}}; }
Value S(std::string v) { return {'s', 0, 0.0f, std::move(v)}; }

// A copy that owns its strings, because the connection parses every message into the same
// OSC_Message. tags and arguments run in parallel, one character per value.
struct Received {
    std::string path;
    std::string tags;
    std::vector<Value> arguments;
};

// One connection speaking the server's framing, through our own modules.
class Connection {
public:
    // Each handle is tested on its own, since connect may have failed before creating some of
    // them.
    ~Connection() {
        if (socket_ >= 0) close(socket_);
        if (message_ != nullptr) OSC_Message_destroy(message_);
        if (buffer_ != nullptr) MessageBuffer_destroy(buffer_);
    }

    // Retries every 50 ms, because the server was only just launched and may not be listening yet.
    // Each attempt takes a new socket, as the state of a socket after a failed connect is not
    // specified.
    bool connect(int port, double timeoutSeconds) {
        const auto deadline = Clock::now() + std::chrono::duration<double>(timeoutSeconds);
        while (Clock::now() < deadline) {
            socket_ = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                const int noDelay = 1;
                // Sends small messages at once instead of letting TCP hold them back to merge
                // them, which would distort the pace of the bursts.
                setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
                message_ = OSC_Message_init();
                buffer_ = MessageBuffer_init();
                return message_ != nullptr && buffer_ != nullptr;
            }
            close(socket_);
            socket_ = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Builds one framed message and writes it whole. False means that no frame was made or the
    // socket failed; callers register an expected reply only after true, so an unsent message is
    // never counted as a lost reply.
    bool send(const std::string& path, const std::vector<Value>& arguments = {}) {
        OSC_Message* message = OSC_Message_init();
        if (message == nullptr) return false;
        OSC_Message_setPath(message, path.c_str());
        for (const Value& value : arguments) {
            if (value.tag == 'i') OSC_Message_addIntArgument(message, value.i);
            if (value.tag == 'f') OSC_Message_addFloatArgument(message, value.f);
            if (value.tag == 's') OSC_Message_addStringArgument(message, value.s.c_str());
        }
        uint8_t* frame = nullptr;
        const int32_t length = OSC_Message_serializeToNetworkString(message, &frame);
        OSC_Message_destroy(message);
        bool sent = frame != nullptr;
        // A stream socket may accept only part of the frame, so the loop continues from the
        // offset. On an error `sent` ends the loop before the altered offset is used again.
        for (int32_t offset = 0; sent && offset < length;) {
            const ssize_t count = ::send(socket_, frame + offset, static_cast<size_t>(length - offset), MSG_NOSIGNAL);
            if (count <= 0) sent = false;
            offset += static_cast<int32_t>(count);
        }
        std::free(frame);
        // Relaxed order is enough: this is a plain counter and no other data is published through
        // it.
        if (sent) sentMessages.fetch_add(1, std::memory_order_relaxed);
        return sent;
    }

    // Reads what arrives within the timeout and hands each message over.
    // False when the connection ended.
    bool receive(double timeoutSeconds, const std::function<void(const Received&)>& handle) {
        pollfd ready{socket_, POLLIN, 0};
        const int result = poll(&ready, 1, static_cast<int>(timeoutSeconds * 1000));
        // A timeout gives 0 and counts as success with nothing read; only a poll error reports the
        // connection as ended.
        if (result <= 0) return result == 0;
        uint8_t bytes[65536];
        const ssize_t count = read(socket_, bytes, sizeof bytes);
        if (count <= 0) return false;
        const uint8_t* cursor = bytes;
        int32_t remaining = static_cast<int32_t>(count);
        // One read can hold several messages, or just the end of one begun earlier. Each call
        // advances the cursor and returns the bytes still unread; an incomplete message stays in
        // buffer_ until the next receive.
        while (remaining > 0) {
            remaining = MessageBuffer_processUntilNextMessage(buffer_, &cursor, remaining);
            if (MessageBuffer_isInvalid(buffer_)) return false;
            if (!MessageBuffer_hasCompleteMessage(buffer_)) continue;
            // A skipped or unparsable message is dropped without calling the handler, but the
            // reset below still runs, so the next message starts with an empty buffer.
            if (!MessageBuffer_isSkipping(buffer_) &&
                OSC_Message_parseMessageFromBuffer(message_, MessageBuffer_messageData(buffer_),
                                                   MessageBuffer_messageSize(buffer_)) == 0) {
                handle(decoded());
            }
            MessageBuffer_reset(buffer_);
        }
        return true;
    }

    // Waits for a message with this path; others are handed to `other`.
    bool waitFor(const std::string& path, double timeoutSeconds, Received* found,
                 const std::function<void(const Received&)>& other = nullptr) {
        const auto deadline = Clock::now() + std::chrono::duration<double>(timeoutSeconds);
        bool seen = false;
        while (!seen && Clock::now() < deadline) {
            // Waits in slices of 0.1 s, so the deadline can be passed by about that much. Once the
            // match is found, later messages of the same read go to `other`, which keeps the reply
            // accounts right.
            if (!receive(0.1, [&](const Received& message) {
                    if (!seen && message.path == path) {
                        if (found != nullptr) *found = message;
                        seen = true;
                    } else if (other) {
                        other(message);
                    }
                })) {
                return false;
            }
        }
        return seen;
    }

    // Shared by the connections of all client threads, hence atomic. It includes the setup
    // messages; main subtracts the count taken before the run.
    static std::atomic<long> sentMessages;

private:
    Received decoded() const {
        Received message{OSC_Message_path(message_), {}, {}};
        const OSC_Arguments view = OSC_Message_argumentView(message_);
        for (int32_t k = 0; k < view.count; ++k) {
            Value value{view.tags[k], 0, 0.0f, {}};
            if (value.tag == 'i') OSC_Arguments_int(&view, k, &value.i);
            if (value.tag == 'f') OSC_Arguments_float(&view, k, &value.f);
            if (value.tag == 's') {
                const char* text = nullptr;
                // The text is copied into the Value here, since the pointer belongs to the message
                // that the next parse reuses.
                if (OSC_Arguments_string(&view, k, &text) == OSC_ARGUMENT_OK) value.s = text;
            }
            message.tags += value.tag;
            message.arguments.push_back(value);
        }
        return message;
    }

    int socket_ = -1;
    OSC_Message* message_ = nullptr;
    MessageBuffer* buffer_ = nullptr;
};

std::atomic<long> Connection::sentMessages{0};

// Written by all client threads. A refused edit is counted in both received and refused, so it is
// not lost but still fails the run.
struct Totals {
    std::atomic<long> expected{0};
    std::atomic<long> received{0};
    std::atomic<long> refused{0};  // replies that report a failure
    std::atomic<long> failedClients{0};
};

// One client: its instance, its own track on it, and the replies it waits
// for (queries by path, sequencer edits by their tag).
class LoadClient {
public:
    // The seed depends only on the index, so each client repeats its own random sequence from run
    // to run: client 0 uses 1, client 2 uses 15839.
    LoadClient(int index, int port, Totals* totals)
        : index_(index), port_(port), instance_("inst" + std::to_string(index % INSTANCES)), totals_(totals),
          random_(static_cast<unsigned>(index) * 7919u + 1u) {}

    bool connect() {
        Received greeting;
        // The greeting is consumed here, before any other message is sent, which also proves that
        // the server accepted this client.
        return connection_.connect(port_, 10.0) && connection_.waitFor("/connection", 5.0, &greeting);
    }

    // The first client of an instance makes, compiles and starts it.
    bool createInstance() {
        const std::string at = "/" + instance_;
        connection_.send("/new", {S(instance_)});
        connection_.send(at + "/setup/orchestra_string", {S("main"), S(kOrchestra)});
        // The f0 statement keeps the Csound performance alive for 36000 s, ten hours, although the
        // score holds no notes.
        connection_.send(at + "/setup/score_string", {S("main"), S("f0 36000\n")});
        connection_.send(at + "/setup/initialize");
        connection_.send(at + "/setup/is_initialized");
        Received reply;
        // The question is sent right after the initialize message, and its reply must carry 1.
        // Nothing is played before that, because the rest needs a compiled instance.
        if (!connection_.waitFor("/setup/is_initialized", 20.0, &reply) || reply.arguments.empty() ||
            reply.arguments[0].i != 1) {
            return false;
        }
        connection_.send(at + "/perform");
        // The loop covers 0 to 4, and sendBurst places events from 0 to 3.75, so each start lies
        // inside it.
        connection_.send(at + "/sequencer/set_loop_points", {F(0), F(4)});
        connection_.send(at + "/sequencer/set_loop_enabled", {I(1)});
        // Half the instances place sequenced events on their exact samples.
        connection_.send(at + "/sequencer/set_timing_mode", {I(index_ % 2)});
        connection_.send(at + "/sequencer/play");
        return true;
    }

    bool attach() {
        // Sent by every client, including the one whose createInstance has already sent it for
        // this name.
        connection_.send("/new", {S(instance_)});
        const std::string tag = "track" + std::to_string(index_);
        connection_.send("/" + instance_ + "/sequencer/add_track", {S(tag)});
        Received reply;
        const auto other = [](const Received&) {};
        // Clients on the same instance can see each other's replies, so a reply counts as ours
        // only when its first argument is our tag. Up to 50 replies are looked at.
        for (int attempt = 0; attempt < 50; ++attempt) {
            if (!connection_.waitFor("/sequencer/add_track", 10.0, &reply, other)) return false;
            if (!reply.arguments.empty() && reply.arguments[0].s == tag) break;
        }
        // The second argument is the track number; a reply without one, or with a negative one,
        // fails the setup.
        track_ = reply.arguments.size() > 1 ? reply.arguments[1].i : -1;
        if (track_ < 0) return false;
        connection_.send("/" + instance_ + "/sequencer/set_track_instrument", {I(track_), I(1)});
        return true;
    }

    // Sends and receives on one thread, so tags_, queries_ and live_ need no lock. A reply cannot
    // be handled before sendBurst has registered it.
    void run(const std::atomic<bool>& stop, double rate) {
        // A rate of 0 gives a zero interval: nextBurst stays in the past and only MAX_OUTSTANDING
        // limits the pace.
        const auto interval = std::chrono::duration<double>(rate > 0 ? 1.0 / rate : 0.0);
        auto nextBurst = Clock::now();
        while (!stop.load(std::memory_order_relaxed)) {
            if (outstanding() < MAX_OUTSTANDING && Clock::now() >= nextBurst) {
                sendBurst();
                // Advances from the planned time, not from now, so delays are made up. At a rate
                // of 25 the interval is 40 ms, and a stall of 200 ms is followed by about 5 bursts
                // in quick succession.
                nextBurst += std::chrono::duration_cast<Clock::duration>(interval);
            }
            if (!connection_.receive(0.005, [this](const Received& message) { take(message); })) {
                totals_->failedClients.fetch_add(1);
                return;
            }
        }
        // Whatever is still owed must arrive.
        const auto deadline = Clock::now() + std::chrono::seconds(15);
        // Replies still missing after these 15 s, or when the connection ends, stay in expected
        // but not in received, and main reports them as lost.
        while (outstanding() > 0 && Clock::now() < deadline) {
            if (!connection_.receive(0.1, [this](const Received& message) { take(message); })) break;
        }
    }

    long outstanding() const {
        long count = static_cast<long>(tags_.size());
        for (const auto& [path, owed] : queries_) count += owed;
        return count;
    }

    std::string instance() const { return instance_; }

    // Ends the server, from a connection that is already there (the table
    // is full).
    bool shutdownServer() { return connection_.send("/shutdown"); }

    // The server's figures, asked on this connection (the table is full).
    bool status(Received* reply) {
        // This request is not added to expected, unlike those made by query. Call it only while
        // run is not active on this client, as both read the same connection; main does so before
        // starting the threads and after joining them.
        return connection_.send("/status") && connection_.waitFor("/status", 10.0, reply, [this](const Received& m) {
                   take(m);
               });
    }

private:
    float uniform(float low, float high) { return std::uniform_real_distribution<float>(low, high)(random_); }

    // The index keeps tags apart between clients that share an instance: client 3 sends c3-1, c3-2
    // and so on.
    std::string nextTag() { return "c" + std::to_string(index_) + "-" + std::to_string(++sequence_); }

    void expectTag(const std::string& tag) {
        tags_.insert(tag);
        totals_->expected.fetch_add(1, std::memory_order_relaxed);
    }

    void query(const std::string& address, const std::string& replyPath) {
        if (connection_.send(address)) {
            // These replies carry no tag of ours, so equal queries cannot be told apart and only
            // their number per path is kept.
            ++queries_[replyPath];
            totals_->expected.fetch_add(1, std::memory_order_relaxed);
        }
    }

    void sendBurst() {
        const std::string at = "/" + instance_;
        // Puts the start on a grid of quarters: 7.9 becomes 7 and then 1.75.
        const float start = std::floor(uniform(0.0f, 16.0f)) / 4.0f;
        const float frequency = uniform(220.0f, 880.0f);
        std::string tag = nextTag();
        // After tag and track come the start, the duration, and the values the orchestra reads as
        // p4 and p5.
        if (connection_.send(at + "/sequencer/add_event",
                             {S(tag), I(track_), F(start), F(0.1f), F(0.03f), F(frequency)})) {
            expectTag(tag);
        }
        // live_ grows only when add replies arrive, so the first bursts send no update. The target
        // is always the oldest event.
        if (live_.size() >= MAX_LIVE_EVENTS / 2) {
            tag = nextTag();
            if (connection_.send(at + "/sequencer/update_event", {S(tag), I(track_), I(live_.front()), F(start),
                                                                   F(0.05f), F(0.02f), F(frequency * 1.5f)})) {
                expectTag(tag);
            }
        }
        // The update above goes out first, while the same oldest event still exists. Its id is
        // dropped from live_ at once, without waiting for the reply, so no later burst refers to
        // it.
        if (live_.size() >= MAX_LIVE_EVENTS) {
            tag = nextTag();
            if (connection_.send(at + "/sequencer/remove_event", {S(tag), I(track_), I(live_.front())})) {
                expectTag(tag);
            }
            live_.pop_front();
        }
        connection_.send(at + "/event", {S("i"), F(1), F(0), F(0.05f), F(0.02f), F(frequency)});
        connection_.send(at + "/event_string", {S("i1 0 0.04 0.02 660")});
        connection_.send(at + "/channel/amp", {F(uniform(0.0f, 0.5f))});
        // A note-on with velocity 0 is a note-off in MIDI, so this exercises the MIDI path without
        // adding a sounding note.
        connection_.send(at + "/midi_event", {I(0x90), I(60), I(0)});
        connection_.send(at + "/sequencer/set_tempo", {F(uniform(100.0f, 180.0f))});
        query(at + "/ksmps", "/ksmps");
        query(at + "/current_time", "/current_time");
        query(at + "/sequencer/tempo", "/sequencer/tempo");
        // Bursts 4, 8, 12 and so on also ask for the status.
        if (++bursts_ % 4 == 0) query("/status", "/status");
    }

    void take(const Received& message) {
        // Queries must be matched first: "/sequencer/tempo" also has the prefix tested below, but
        // it is counted by path and not by tag.
        auto owed = queries_.find(message.path);
        if (owed != queries_.end() && owed->second > 0) {
            --owed->second;
            totals_->received.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        if (message.path.rfind("/sequencer/", 0) != 0 || message.arguments.empty()) return;
        auto mine = tags_.find(message.arguments[0].s);
        if (mine == tags_.end()) return;  // another client's edit on the same instance
        // Erasing the tag means that a repeated reply is not counted twice.
        tags_.erase(mine);
        totals_->received.fetch_add(1, std::memory_order_relaxed);
        if (message.path == "/sequencer/add_event") {
            // A negative or absent event number means the add was refused. It stays out of live_,
            // so no update or remove is sent for it.
            if (message.arguments.size() > 1 && message.arguments[1].i >= 0) {
                live_.push_back(message.arguments[1].i);
            } else {
                totals_->refused.fetch_add(1);
            }
        } else if (message.path == "/sequencer/update_event" && message.arguments.size() > 1 &&
                   message.arguments[1].i < 0) {
            totals_->refused.fetch_add(1);
        }
    }

    int index_;
    int port_;
    std::string instance_;
    Totals* totals_;
    std::mt19937 random_;
    Connection connection_;
    int32_t track_ = -1;
    long sequence_ = 0;
    long bursts_ = 0;
    std::set<std::string> tags_;
    std::map<std::string, long> queries_;
    // Numbers of the events added and not yet removed, oldest first.
    std::deque<int32_t> live_;
};

struct ServerStatus {
    // -1 marks a status that never came; main takes a value of 0 or more as proof that the server
    // still answers.
    int32_t periods = -1;
    int32_t xruns = -1;
    float averageLoad = 0.0f;
    float peakLoad = 0.0f;
};

ServerStatus queryStatus(LoadClient& client) {
    Received reply;
    // Fewer than nine arguments are treated like no answer, which keeps the fixed positions below
    // within range.
    if (!client.status(&reply) || reply.arguments.size() < 9) return {};
    return {reply.arguments[3].i, reply.arguments[4].i, reply.arguments[5].f, reply.arguments[6].f};
}

// Polls for 300 times 50 ms, about 15 s, then kills the server and collects it so that no zombie
// is left. Only a normal exit with status 0 gives true; a server that died earlier is collected
// here too.
bool waitForExit(pid_t pid) {
    for (int waited = 0; waited < 300; ++waited) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
}

}  // namespace

// Returns 2 when the options are bad or the scratch directory cannot be made, 1 when the run
// failed and 0 when it passed. A failed setup skips the load but still goes through shutdown and
// report.
int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, &options)) return 2;
    signal(SIGPIPE, SIG_IGN);
    char pattern[] = "/tmp/tamberlo-load-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 2;
    const std::string directory = pattern;
    const int port = freePort();
    const pid_t pid = launchServer(options, directory, port);
    std::printf("server %s (pid %d) on port %d, period %d, in %s\n", options.server.c_str(), pid, port,
                options.period, directory.c_str());

    Totals totals;
    std::vector<std::unique_ptr<LoadClient>> clients;
    bool ready = true;
    // Clients are set up one after another, so the first four have created all instances before
    // clients 4 to 7 attach to them.
    for (int k = 0; k < CLIENTS && ready; ++k) {
        clients.push_back(std::make_unique<LoadClient>(k, port, &totals));
        ready = clients.back()->connect() && (k >= INSTANCES || clients.back()->createInstance()) &&
                clients.back()->attach();
        if (!ready) std::printf("client %d could not be set up\n", k);
    }

    const long startKiB = residentKiB(pid);
    const ServerStatus first = ready ? queryStatus(*clients.front()) : ServerStatus{};
    long warmKiB = -1;
    long peakKiB = startKiB;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    const long sentBefore = Connection::sentMessages.load();
    const auto started = Clock::now();
    if (ready) {
        for (auto& client : clients) {
            // Each thread holds a reference to an element of `clients`, so the vector must not
            // change until the threads are joined.
            threads.emplace_back([&client, &stop, &options] { client->run(stop, options.rate); });
        }
        double lastReport = 0.0;
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
            const long now = residentKiB(pid);
            if (now < 0) break;  // the server is gone
            peakKiB = std::max(peakKiB, now);
            if (warmKiB < 0 && elapsed >= options.warmup) warmKiB = now;
            if (elapsed - lastReport >= 60.0) {
                lastReport = elapsed;
                std::printf("  %4.0f s: %ld messages, %ld replies, RSS %ld KiB\n", elapsed,
                            Connection::sentMessages.load() - sentBefore, totals.received.load(), now);
                std::fflush(stdout);
            }
            if (elapsed >= options.seconds) break;
        }
    }
    stop.store(true);
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    // Elapsed time and message count are taken before the join, so the wait for outstanding
    // replies does not lower the reported throughput.
    const long sent = Connection::sentMessages.load() - sentBefore;
    for (auto& thread : threads) thread.join();
    const long endKiB = residentKiB(pid);
    // A run shorter than its warm-up never took this figure. Using the end value makes the growth
    // 0, so the memory bound is not tested then.
    if (warmKiB < 0) warmKiB = endKiB;
    const ServerStatus last = ready ? queryStatus(*clients.front()) : ServerStatus{};
    const bool serverUp = last.periods >= 0;
    // The request needs a live connection, so the clients are destroyed only after the server has
    // exited.
    if (!clients.empty()) clients.front()->shutdownServer();
    const bool cleanExit = waitForExit(pid);
    clients.clear();

    const long lost = totals.expected.load() - totals.received.load();
    const long growth = endKiB - warmKiB;
    // The periods a real-time clock would produce: 600 s at 44100 Hz with 512 frames gives about
    // 51680. This is printed for comparison and does not decide the result.
    const double expectedPeriods = elapsed * 44100.0 / options.period;
    std::printf("\n8 clients, 4 performing instances, %.0f s (warm-up %.0f s), ", elapsed, options.warmup);
    if (options.rate > 0) {
        std::printf("%.0f bursts per second per client\n", options.rate);
    } else {
        std::printf("as fast as replies come back\n");
    }
    // A failed setup leaves almost no elapsed time; the lower limit avoids a division by zero.
    std::printf("messages handled      %ld (%.0f per second)\n", sent, sent / std::max(elapsed, 1e-9));
    std::printf("replies expected      %ld, received %ld, lost %ld (%ld reported a failure)\n",
                totals.expected.load(), totals.received.load(), lost, totals.refused.load());
    std::printf("periods               %d during the run (%.0f expected from the clock), xruns %d\n",
                last.periods - first.periods, expectedPeriods, last.xruns);
    std::printf("audio load            average %.1f %%, peak %.1f %% (last second)\n", last.averageLoad,
                last.peakLoad);
    std::printf("server RSS            start %ld KiB, after warm-up %ld KiB, peak %ld KiB, end %ld KiB "
                "(growth after warm-up %ld KiB, bound %ld KiB)\n",
                startKiB, warmKiB, peakKiB, endKiB, growth, options.maxGrowthKiB);
    std::printf("server                %s, %s\n", serverUp ? "answering at the end" : "NOT ANSWERING",
                cleanExit ? "shut down with status 0" : "DID NOT SHUT DOWN CLEANLY");

    // Under-runs, peak memory and audio load are only printed. Growth compares the end with the
    // warm-up figure, so a peak that was released again does not fail the run.
    bool passed = ready && serverUp && cleanExit && lost == 0 && totals.refused.load() == 0 &&
                  totals.failedClients.load() == 0 && growth <= options.maxGrowthKiB;
    if (!passed) {
        std::printf("FAILED (server log: %s/server.log)\n", directory.c_str());
    } else {
        std::printf("PASSED\n");
        // Removed only after a pass without --keep; a failed run keeps the directory because the
        // message above points to its log.
        if (!options.keep) std::filesystem::remove_all(directory);
    }
    return passed ? 0 : 1;
}
