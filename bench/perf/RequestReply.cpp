// Request/reply over one loopback TCP connection: replies per second and
// latency percentiles with one request in flight and with a pipeline, for a
// query ("/piano/ksmps"), for a command that takes the write side of the
// lock (a sequencer add_event with its confirmation), for a minimal framed
// echo of the same frame size (the floor of the loopback) and for another
// OSC audio server's "/status".
#include <arpa/inet.h>
#include <netinet/in.h>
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

struct SeriesResult {
    bool complete = false;
    double repliesPerSecond = 0.0;
    std::vector<double> latencies;  // microseconds
};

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
    result.repliesPerSecond = static_cast<double>(total) / (nowSeconds() - start);
    result.complete = true;
    return result;
}

void record(Results& results, Series& series, const std::string& name, const SeriesResult& run) {
    std::printf("  %-22s %9.0f replies/s  p50 %7.1f us  p99 %7.1f us  p999 %7.1f us%s\n", name.c_str(),
                run.repliesPerSecond, percentile(run.latencies, 0.5), percentile(run.latencies, 0.99),
                percentile(run.latencies, 0.999), run.complete ? "" : "  (incomplete)");
    std::fflush(stdout);
    if (!run.complete) return;
    addResult(results, "rr." + name + ".rate", run.repliesPerSecond);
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

void measureEcho(const Config& config, Results& results, Series& series, const std::vector<uint8_t>& frame) {
    const int port = freeLoopbackPort();
    ChildProcess echo = startEcho(port);
    FramedConnection connection;
    if (echo.pid > 0 && connection.connect(port)) {
        const std::string path = packetPath(frame.data() + 4, static_cast<int32_t>(frame.size() - 4));
        record(results, series, "echo.1", runSeries(connection, repeated(frame, config.requests), path, 1));
        record(results, series, "echo." + std::to_string(config.pipelineDepth),
               runSeries(connection, repeated(frame, config.requests), path, config.pipelineDepth));
    }
    connection.close();
    stopProcess(echo);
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

void measureServer(const Config& config, Results& results, Series& series, const std::vector<uint8_t>& ksmps) {
    TamberloServer server;
    FramedConnection client;
    if (!server.start(config.server, {kPeriod, ""}) || !connectClient(client, server.port()) ||
        !createInstance(client, "piano", kReferenceOrchestra, referenceScore(3600))) {
        std::puts("  request/reply: the server did not start");
        return;
    }
    // Queries and commands meet a running performance, as they would in use.
    client.send(encodeFrame("/piano/perform"));
    client.send(encodeFrame("/piano/sequencer/add_track", {oscString("t")}));
    DecodedMessage added;
    client.waitForPath("/sequencer/add_track", &added);
    // The server publishes its load once per second of audio: by the time
    // the writes are measured, a whole second with the instance performing
    // has been reported.
    sleepSeconds(2.2);

    const std::string depth = std::to_string(config.pipelineDepth);
    record(results, series, "ksmps.1", runSeries(client, repeated(ksmps, config.requests), "/ksmps", 1));
    record(results, series, "ksmps." + depth,
           runSeries(client, repeated(ksmps, config.requests), "/ksmps", config.pipelineDepth));

    const auto events = addEventRequests(config.writeRequests);
    record(results, series, "add_event.1", runSeries(client, events, "/sequencer/add_event", 1));
    ServerStatus status;
    if (queryStatus(client, &status)) {
        // The longest a writer can wait: the read side is held for one
        // period's work.
        const double periodMicroseconds = 1e6 * status.period / status.rate;
        std::printf("  status: performing %d, periods %d, load %.2f %% average, %.2f %% peak\n", status.performing,
                    status.periods, static_cast<double>(status.averageLoad), static_cast<double>(status.peakLoad));
        addResult(results, "rr.period_work.peak", status.peakLoad / 100.0 * periodMicroseconds);
        addResult(results, "rr.period_work.average", status.averageLoad / 100.0 * periodMicroseconds);
    }
    client.send(encodeFrame("/piano/sequencer/clear_track", {oscInt(0)}));
    client.waitForPath("/sequencer/clear_track", &added);
    record(results, series, "add_event." + depth,
           runSeries(client, events, "/sequencer/add_event", config.pipelineDepth));
    server.shutdown(client);
}

// --- The other server ---------------------------------------------------------------

void measureOtherServer(const Config& config, Results& results, Series& series) {
    const std::string directory = makeTemporaryDirectory();
    const std::string jackName = "tamberlo-perf-" + std::to_string(getpid());
    const std::vector<std::pair<std::string, std::string>> environment{
        {"JACK_DEFAULT_SERVER", jackName}, {"JACK_NO_START_SERVER", "1"}, {"HOME", directory}};
    // A JACK server without hardware, paced by its own clock, at the same
    // rate and block size as the server's period.
    ChildProcess jack = startProcess({config.jackd, "--no-realtime", "-n", jackName, "-d", "dummy", "-r", "44100", "-p",
                                      std::to_string(kPeriod)},
                                     directory, directory + "/jackd.log", environment);
    sleepSeconds(1.0);
    const int port = freeLoopbackPort();
    ChildProcess synth = startProcess({config.scsynth, "-t", std::to_string(port), "-B", "127.0.0.1", "-u", "0"},
                                      directory, directory + "/scsynth.log", environment);
    FramedConnection connection;
    if (jack.pid > 0 && synth.pid > 0 && connection.connect(port, 10.0)) {
        sleepSeconds(1.0);
        const auto status = encodeFrame("/status");
        const int32_t inFlight = std::max<int32_t>(100, config.requests / 50);
        record(results, series, "other.1", runSeries(connection, repeated(status, inFlight), "/status.reply", 1));
        record(results, series, "other." + std::to_string(config.pipelineDepth),
               runSeries(connection, repeated(status, config.requests / 4), "/status.reply", config.pipelineDepth));
    } else {
        std::printf("  the other server did not start; see %s\n", directory.c_str());
    }
    connection.close();
    stopProcess(synth);
    stopProcess(jack);
    if (results.count("rr.other.1.rate") != 0) removeDirectory(directory);
}

}  // namespace

void measureRequestReply(const Config& config, Results& results, Series& series) {
    const auto ksmps = encodeFrame("/piano/ksmps");
    measureEcho(config, results, series, ksmps);
    measureServer(config, results, series, ksmps);
    measureOtherServer(config, results, series);
}
