// Request/reply over one loopback TCP connection: replies per second and
// latency percentiles with one request in flight and with a pipeline, for a
// query ("/piano/ksmps"), for a command that takes the write side of the
// lock (a sequencer add_event with its confirmation), for a minimal framed
// echo of the same frame size (the floor of the loopback) and for another
// OSC audio server's "/status".
//
// The echo and the server run side by side and are measured in alternating
// blocks, each series's blocks pooled: on a shared machine the cost of a
// loopback round trip moves by a factor of two and more from one minute to
// the next (how often the peer's CPU has gone idle and must be woken), and
// a figure and its floor must see the same moments to be compared.
//
// Where the kernel runs the peers matters as much: a round trip between two
// CPUs of a virtual machine pays for waking an idle CPU twice, one on a
// single CPU does not, and the kernel tends to keep a single-threaded echo
// on its client's CPU and not a server's network thread. So the echo and
// the server are measured three ways: placed by the kernel, both pinned to
// the client's CPU, and both pinned to another CPU than the client's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Harness.h"
#include "Measures.h"

namespace {

constexpr int32_t kPeriod = 256;

constexpr int32_t kBlocks = 10;

struct SeriesResult {
    bool complete = false;
    double seconds = 0.0;
    size_t replies = 0;
    std::vector<double> latencies;  // microseconds

    double repliesPerSecond() const { return seconds > 0 ? static_cast<double>(replies) / seconds : 0.0; }
};

// Pools a block into the series: replies over the blocks' summed time; the
// series is complete only if every block was.
void addBlock(SeriesResult& series, const SeriesResult& block) {
    series.complete = series.complete && block.complete;
    series.seconds += block.seconds;
    series.replies += block.replies;
    series.latencies.insert(series.latencies.end(), block.latencies.begin(), block.latencies.end());
}

// Sends requests[i] in order and waits for one reply with `replyPath` per
// request, keeping at most `depth` in flight. Requests that become due
// together go out in one write, as a pipelining client would send them.
SeriesResult runSeries(FramedConnection& connection, const std::vector<std::vector<uint8_t>>& requests,
                       const std::string& replyPath, int32_t depth) {
    SeriesResult result;
    const size_t total = requests.size();
    std::vector<double> sentAt(total, 0.0);
    result.latencies.reserve(total);
    std::vector<uint8_t> batch;
    size_t sent = 0;
    size_t received = 0;
    const double start = nowSeconds();
    auto sendUpTo = [&](size_t limit) {
        batch.clear();
        const double now = nowSeconds();
        for (; sent < limit && sent < total; ++sent) {
            batch.insert(batch.end(), requests[sent].begin(), requests[sent].end());
            sentAt[sent] = now;
        }
        return batch.empty() || connection.sendBytes(batch.data(), batch.size());
    };
    if (!sendUpTo(static_cast<size_t>(depth))) return result;
    std::vector<uint8_t> packet;
    while (received < total) {
        if (!connection.nextPacket(&packet, 10.0)) return result;
        const double now = nowSeconds();
        if (packetPath(packet.data(), static_cast<int32_t>(packet.size())) != replyPath) continue;
        result.latencies.push_back((now - sentAt[received]) * 1e6);
        ++received;
        const uint8_t* more = nullptr;
        int32_t size = 0;
        // Replies already read are taken without waiting, so the next writes
        // carry as many requests as were answered.
        while (received < total && connection.takeBufferedPacket(&more, &size)) {
            if (packetPath(more, size) != replyPath) continue;
            result.latencies.push_back((now - sentAt[received]) * 1e6);
            ++received;
        }
        if (!sendUpTo(received + static_cast<size_t>(depth))) return result;
    }
    result.seconds = nowSeconds() - start;
    result.replies = total;
    result.complete = true;
    return result;
}

void record(Results& results, Series& series, const std::string& name, const SeriesResult& run) {
    std::printf("  %-22s %9.0f replies/s  p50 %7.1f us  p99 %7.1f us  p999 %7.1f us%s\n", name.c_str(),
                run.repliesPerSecond(), percentile(run.latencies, 0.5), percentile(run.latencies, 0.99),
                percentile(run.latencies, 0.999), run.complete ? "" : "  (incomplete)");
    std::fflush(stdout);
    if (!run.complete) return;
    addResult(results, "rr." + name + ".rate", run.repliesPerSecond());
    addResult(results, "rr." + name + ".p50", percentile(run.latencies, 0.5));
    addResult(results, "rr." + name + ".p99", percentile(run.latencies, 0.99));
    addResult(results, "rr." + name + ".p999", percentile(run.latencies, 0.999));
    series.latencyMicroseconds[name] = run.latencies;
}

// --- The minimal framed echo ------------------------------------------------------

// One connection, blocking reads of whatever arrived, and each complete
// frame written back with one send, as the server writes each reply.
[[noreturn]] void serveEcho(int listener) {
    const int connection = accept(listener, nullptr, nullptr);
    if (connection < 0) _exit(1);
    const int yes = 1;
    setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    std::vector<uint8_t> buffer(1 << 16);
    size_t held = 0;
    for (;;) {
        const ssize_t count = read(connection, buffer.data() + held, buffer.size() - held);
        if (count <= 0) _exit(0);
        held += static_cast<size_t>(count);
        size_t offset = 0;
        while (held - offset >= 4) {
            uint32_t size = 0;
            std::memcpy(&size, buffer.data() + offset, 4);
            size = ntohl(size);
            if (size > buffer.size() - 4) _exit(1);
            if (held - offset < 4 + size) break;
            if (send(connection, buffer.data() + offset, 4 + size, MSG_NOSIGNAL) != static_cast<ssize_t>(4 + size)) {
                _exit(1);
            }
            offset += 4 + size;
        }
        std::memmove(buffer.data(), buffer.data() + offset, held - offset);
        held -= offset;
    }
}

ChildProcess startEcho(int port) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ChildProcess child;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 1) != 0) {
        close(listener);
        return child;
    }
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) serveEcho(listener);
    close(listener);
    child.pid = pid;
    return child;
}

std::vector<std::vector<uint8_t>> repeated(const std::vector<uint8_t>& frame, int32_t count) {
    return std::vector<std::vector<uint8_t>>(static_cast<size_t>(count), frame);
}

// Requests [block * n / blocks, (block + 1) * n / blocks) of `all`.
std::vector<std::vector<uint8_t>> blockOf(const std::vector<std::vector<uint8_t>>& all, int32_t block) {
    const size_t begin = all.size() * static_cast<size_t>(block) / kBlocks;
    const size_t end = all.size() * static_cast<size_t>(block + 1) / kBlocks;
    return {all.begin() + static_cast<std::ptrdiff_t>(begin), all.begin() + static_cast<std::ptrdiff_t>(end)};
}

// --- The server -------------------------------------------------------------------

std::vector<std::vector<uint8_t>> addEventRequests(int32_t count) {
    std::vector<std::vector<uint8_t>> requests;
    requests.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        // Each event starts before the ones already there, so the track
        // takes it at its head and its length does not enter the figure.
        const float start = 1000.0f + 0.01f * static_cast<float>(count - i);
        requests.push_back(encodeFrame("/piano/sequencer/add_event",
                                       {oscString("b"), oscInt(0), oscFloat(start), oscFloat(0.1f), oscFloat(0.5f),
                                        oscFloat(440.0f)}));
    }
    return requests;
}

// One series of the alternation: where its requests go and what answers them.
struct Contender {
    std::string name;
    FramedConnection* connection;
    std::vector<std::vector<uint8_t>> requests;
    std::string replyPath;
    SeriesResult pooled;
};

// Runs every contender's requests in kBlocks blocks, taking turns, the
// order rotated from block to block so that none always follows the same.
void alternate(std::vector<Contender>& contenders, int32_t depth) {
    for (Contender& c : contenders) c.pooled.complete = true;
    for (int32_t block = 0; block < kBlocks; ++block) {
        for (size_t turn = 0; turn < contenders.size(); ++turn) {
            Contender& c = contenders[(turn + static_cast<size_t>(block)) % contenders.size()];
            addBlock(c.pooled, runSeries(*c.connection, blockOf(c.requests, block), c.replyPath, depth));
        }
    }
}

void recordPeriodWork(FramedConnection& client, Results& results) {
    ServerStatus status;
    if (!queryStatus(client, &status)) return;
    // The longest a writer can wait: the read side is held for one period's
    // work.
    const double periodMicroseconds = 1e6 * status.period / status.rate;
    std::printf("  status: performing %d, periods %d, load %.2f %% average, %.2f %% peak\n", status.performing,
                status.periods, static_cast<double>(status.averageLoad), static_cast<double>(status.peakLoad));
    addResult(results, "rr.period_work.peak", status.peakLoad / 100.0 * periodMicroseconds);
    addResult(results, "rr.period_work.average", status.averageLoad / 100.0 * periodMicroseconds);
}

// In the order of kPlacements.
enum class Placement { Kernel, ClientCpu, OtherCpu };

// Pins this process (and the children it starts from now on) to one CPU, or
// to every CPU again with -1.
void pinTo(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
    for (int k = 0; k < count && k < CPU_SETSIZE; ++k) {
        if (cpu < 0 || k == cpu) CPU_SET(k, &set);
    }
    sched_setaffinity(0, sizeof set, &set);
}


void measureEchoAndServer(const Config& config, Results& results, Series& series, Placement placement) {
    // The peers inherit the CPU this process has while it starts them.
    if (placement == Placement::ClientCpu) pinTo(0);
    if (placement == Placement::OtherCpu) pinTo(1);
    const auto ksmps = encodeFrame("/piano/ksmps");
    const int echoPort = freeLoopbackPort();
    ChildProcess echo = startEcho(echoPort);
    FramedConnection echoConnection;
    TamberloServer server;
    FramedConnection client;
    if (echo.pid <= 0 || !echoConnection.connect(echoPort) || !server.start(config.server, {kPeriod, ""}) ||
        !connectClient(client, server.port()) ||
        !createInstance(client, "piano", kReferenceOrchestra, referenceScore(3600))) {
        std::puts("  request/reply: the echo or the server did not start");
        stopProcess(echo);
        pinTo(-1);
        return;
    }
    if (placement == Placement::OtherCpu) pinTo(0);
    const PlacementName& names = kPlacements[static_cast<int>(placement)];
    std::printf("  placement: %s\n", names.description);
    client.send(encodeFrame("/piano/perform"));
    client.send(encodeFrame("/piano/sequencer/add_track", {oscString("t")}));
    DecodedMessage reply;
    client.waitForPath("/sequencer/add_track", &reply);
    // The server publishes its load once per second of audio: by the time
    // it is read, whole seconds with the instance performing have passed.
    sleepSeconds(2.2);

    for (const int32_t depth : {1, config.pipelineDepth}) {
        const std::string n = std::to_string(depth);
        const std::string suffix = names.suffix;
        std::vector<Contender> contenders{
            {"echo." + n + suffix, &echoConnection, repeated(ksmps, config.requests), "/piano/ksmps", {}},
            {"ksmps." + n + suffix, &client, repeated(ksmps, config.requests), "/ksmps", {}},
            {"add_event." + n + suffix, &client, addEventRequests(config.writeRequests), "/sequencer/add_event", {}},
        };
        alternate(contenders, depth);
        for (const Contender& c : contenders) record(results, series, c.name, c.pooled);
        if (depth == 1 && placement == Placement::Kernel) recordPeriodWork(client, results);
        client.send(encodeFrame("/piano/sequencer/clear_track", {oscInt(0)}));
        client.waitForPath("/sequencer/clear_track", &reply);
    }
    server.shutdown(client);
    echoConnection.close();
    stopProcess(echo);
    pinTo(-1);
}

// --- The other server ---------------------------------------------------------------

void measureOtherServer(const Config& config, Results& results, Series& series) {
    const std::string directory = makeTemporaryDirectory();
    // Paced at the same block size as the server's period.
    JackServer jack = startJackServer(config.jackd, directory, kPeriod);
    const int port = freeLoopbackPort();
    ChildProcess synth = startProcess({config.scsynth, "-t", std::to_string(port), "-B", "127.0.0.1", "-u", "0"},
                                      directory, directory + "/scsynth.log", jack.environment);
    FramedConnection connection;
    if (jack.process.pid > 0 && synth.pid > 0 && connection.connect(port, 10.0)) {
        sleepSeconds(1.0);
        const auto status = encodeFrame("/status");
        const int32_t inFlight = std::max<int32_t>(100, config.requests / 50);
        record(results, series, "other.1", runSeries(connection, repeated(status, inFlight), "/status.reply", 1));
        record(results, series, "other." + std::to_string(config.pipelineDepth),
               runSeries(connection, repeated(status, config.requests / 4), "/status.reply", config.pipelineDepth));
        // Asked to quit, it leaves JACK and removes its shared memory itself;
        // ended by a signal it would leave 8 MiB of shared memory behind and a
        // JACK server that no longer ends on a signal of its own.
        connection.send(encodeFrame("/quit"));
        waitForExit(synth, 5.0);
    } else {
        std::printf("  the other server did not start; see %s\n", directory.c_str());
    }
    connection.close();
    stopProcess(synth);
    unlink(("/dev/shm/SuperColliderServer_" + std::to_string(port)).c_str());
    stopProcess(jack.process);
    if (results.count("rr.other.1.rate") != 0) removeDirectory(directory);
}

}  // namespace

void measureRequestReply(const Config& config, Results& results, Series& series) {
    measureEchoAndServer(config, results, series, Placement::Kernel);
    if (sysconf(_SC_NPROCESSORS_ONLN) >= 2) {
        measureEchoAndServer(config, results, series, Placement::ClientCpu);
        measureEchoAndServer(config, results, series, Placement::OtherCpu);
    }
    measureOtherServer(config, results, series);
}
