// Fan-out: 8 clients registered for time notifications with interval 0, each
// attached to 16 instances whose sequencers play, at a period of 256 frames.
// Counts the notifications delivered and the periods that missed their
// deadline (the clock device counts a late period as an xrun).
#include <poll.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Harness.h"
#include "Measures.h"

namespace {

// Measures how a server copes when eight connections listen while sixteen instances play. Client 0
// builds the instances one by one, the other clients send "/new" for the same names, each client
// registers for time on inst0, and the sequencers are started last. From then on pump reads all
// the sockets, both while counting and while a status reply is awaited. The server's period and
// xrun counters are read on either side of the counted window, and their differences are reported
// beside the notification rate.
constexpr int32_t kPeriod = 256;
constexpr int32_t kClients = 8;
constexpr int32_t kInstances = 16;

std::string instanceName(int32_t index) { return "inst" + std::to_string(index); }

// The replies to add_track and add_event are awaited before more is sent, and waitForPath drops
// other packets meanwhile. Their paths carry no instance name, so instances have to be prepared
// one at a time.
bool prepareInstance(FramedConnection& client, int32_t index) {
    const std::string name = instanceName(index);
    if (!createInstance(client, name, kLightOrchestra, kHoldScore)) return false;
    const std::string prefix = "/" + name + "/sequencer/";
    client.send(encodeFrame(prefix + "add_track", {oscString("t")}));
    DecodedMessage reply;
    if (!client.waitForPath("/sequencer/add_track", &reply)) return false;
    for (int32_t beat = 0; beat < 4; ++beat) {
        client.send(encodeFrame(prefix + "add_event", {oscString("e"), oscInt(0), oscFloat(static_cast<float>(beat)),
                                                       oscFloat(0.25f), oscFloat(0.02f), oscFloat(440.0f)}));
        if (!client.waitForPath("/sequencer/add_event", &reply)) return false;
    }
    // The loop from 0 to 4 spans the events at beats 0, 1, 2 and 3, so the instance keeps having
    // something to play.
    client.send(encodeFrame(prefix + "set_loop_points", {oscFloat(0.0f), oscFloat(4.0f)}));
    client.send(encodeFrame(prefix + "set_loop_enabled", {oscInt(1)}));
    client.send(encodeFrame(prefix + "set_tempo", {oscFloat(120.0f)}));
    return true;
}

// Reads every client for `seconds`, counting time notifications; a "/status"
// reply on the first client is decoded into `status` when it is given.
int64_t pump(std::vector<std::unique_ptr<FramedConnection>>& clients, double seconds, ServerStatus* status,
             bool* statusSeen) {
    int64_t notifications = 0;
    std::vector<pollfd> sockets;
    for (auto& client : clients) sockets.push_back({client->socket(), POLLIN, 0});
    const double deadline = nowSeconds() + seconds;
    for (;;) {
        // With a null statusSeen the loop ends at the deadline; otherwise it goes on until the
        // reply is in, for at most about 10 s more.
        const double left = deadline - nowSeconds();
        if (left <= 0 && (statusSeen == nullptr || *statusSeen)) break;
        if (left < -10.0) break;
        // The extra millisecond keeps a short remainder from becoming a zero timeout and a busy
        // loop: 0.0004 s left gives 0 + 1 = 1 ms.
        poll(sockets.data(), sockets.size(), left > 0 ? static_cast<int>(left * 1000) + 1 : 10);
        for (size_t k = 0; k < sockets.size(); ++k) {
            if ((sockets[k].revents & POLLIN) == 0) continue;
            clients[k]->readAvailable();
            const uint8_t* packet = nullptr;
            int32_t size = 0;
            // packet points into the client's own buffer, so the complete frames are used up
            // before the next readAvailable can move them.
            while (clients[k]->takeBufferedPacket(&packet, &size)) {
                const std::string path = packetPath(packet, size);
                if (path == "/notification/time") {
                    ++notifications;
                } else if (path == "/status" && status != nullptr && k == 0) {
                    DecodedMessage reply;
                    if (decodePacket(packet, size, &reply) && reply.arguments.size() >= 9) {
                        const auto& a = reply.arguments;
                        *status = ServerStatus{a[0].i, a[1].i, a[2].i, a[3].i, a[4].i, a[5].f, a[6].f, a[7].i, a[8].i};
                        *statusSeen = true;
                    }
                }
            }
        }
    }
    return notifications;
}

// Goes on reading every client while client 0 waits for its reply, which queryStatus on one
// connection would not do. Notifications met here stay out of the count.
bool statusWhilePumping(std::vector<std::unique_ptr<FramedConnection>>& clients, ServerStatus* status) {
    bool seen = false;
    clients[0]->send(encodeFrame("/status"));
    pump(clients, 0.0, status, &seen);
    return seen;
}

}  // namespace

void measureFanOut(const Config& config, Results& results) {
    TamberloServer server;
    std::vector<std::unique_ptr<FramedConnection>> clients;
    for (int32_t k = 0; k < kClients; ++k) clients.push_back(std::make_unique<FramedConnection>());
    if (!server.start(config.server, {kPeriod, ""}) || !connectClient(*clients[0], server.port())) {
        std::puts("  fan-out: the server did not start");
        return;
    }
    for (int32_t i = 0; i < kInstances; ++i) {
        if (!prepareInstance(*clients[0], i)) {
            std::puts("  fan-out: an instance could not be prepared");
            return;
        }
    }
    for (int32_t k = 1; k < kClients; ++k) {
        if (!connectClient(*clients[k], server.port())) return;
        for (int32_t i = 0; i < kInstances; ++i) clients[k]->send(encodeFrame("/new", {oscString(instanceName(i))}));
    }
    for (auto& client : clients) client->send(encodeFrame("/inst0/register/time", {oscFloat(0.0f)}));
    for (int32_t i = 0; i < kInstances; ++i) {
        clients[0]->send(encodeFrame("/" + instanceName(i) + "/sequencer/play"));
    }
    // Lets the server play for a second before the first status; the notifications and leftover
    // replies of that second are discarded.
    pump(clients, 1.0, nullptr, nullptr);

    ServerStatus before;
    ServerStatus after;
    if (!statusWhilePumping(clients, &before)) return;
    const double start = nowSeconds();
    const int64_t notifications = pump(clients, config.fanOutSeconds, nullptr, nullptr);
    // Measured rather than taken from the config, since the last poll and the reading after it can
    // run past the deadline.
    const double seconds = nowSeconds() - start;
    if (!statusWhilePumping(clients, &after)) return;
    // Only the growth between the two replies counts: 5000 before and 5861 after give 861 periods,
    // hence 8 * 861 = 6888 expected notifications.
    const int32_t periods = after.periods - before.periods;
    // With one interval bookkeeping per client, a client hears from at least
    // one of its playing instances in every period.
    const double expected = static_cast<double>(kClients) * periods;
    std::printf("  fan-out: %lld notifications in %.2f s (%d periods), %d overruns, peak load %.1f %%\n",
                static_cast<long long>(notifications), seconds, periods, after.xruns - before.xruns,
                static_cast<double>(after.peakLoad));
    std::fflush(stdout);
    addResult(results, "fan.delivered_per_second", static_cast<double>(notifications) / seconds);
    addResult(results, "fan.expected_per_second", expected / seconds);
    addResult(results, "fan.overruns", after.xruns - before.xruns);
    addResult(results, "fan.periods", periods);
    addResult(results, "fan.peak_load", after.peakLoad);
    addResult(results, "fan.average_load", after.averageLoad);
    server.shutdown(*clients[0]);
}
