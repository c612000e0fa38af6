/*
 * Talks to a running server through an OscTestClient: a helper sends its request if it has one,
 * waits for the reply path and turns a timeout or too short a reply into a plain result (false, -1
 * or an unanswered status), leaving the assertion to the test. The orchestra and score texts are
 * input for compileInstance, and withKsmps alters such a text before it is sent.
 */
#include "support/InstanceSetup.h"

#include <chrono>
#include <regex>
#include <thread>

const char* const kSineOrchestra = R"(
sr = 44100
ksmps = 32
nchnls = 2
0dbfs = 1

instr 1
  asig oscili p4, p5
  outs asig, asig
endin
)";

const char* const kLevelOrchestra = R"(
sr = 44100
ksmps = 1
nchnls = 2
0dbfs = 1

instr 1
  alevel linseg p4, p3, p4
  outs alevel, alevel
endin
)";

const char* const kHoldScore = "f0 3600\n";

// Sends no "/new", so the instance must exist already. Only the last request is waited for: a
// timeout and an answer other than 1 both give false.
bool compileInstance(OscTestClient& client, const std::string& name, const std::string& orchestra,
                     const std::string& score) {
    client.send("/" + name + "/setup/orchestra_string", {S("main"), S(orchestra)});
    client.send("/" + name + "/setup/score_string", {S("main"), S(score)});
    client.send("/" + name + "/setup/initialize");
    client.send("/" + name + "/setup/is_initialized");
    auto reply = client.waitFor("/setup/is_initialized", 10.0);
    return reply && reply->arguments.size() == 1 && reply->arguments[0].i == 1;
}

bool expectGreeting(OscTestClient& client) {
    auto greeting = client.waitFor("/connection", 5.0);
    return greeting && !greeting->arguments.empty() && greeting->arguments[0].i == 1;
}

ErrorReply nextError(OscTestClient& client, double timeoutSeconds) {
    ErrorReply error;
    auto reply = client.waitFor("/server/error", timeoutSeconds);
    if (reply && (reply->arguments.size() == 2 || reply->arguments.size() == 3)) {
        error.code = reply->arguments[0].i;
        error.text = reply->arguments[1].s;
        if (reply->arguments.size() == 3) error.detail = reply->arguments[2].s;
    }
    return error;
}

// The deadline is looked at only after a reply, so even with `seconds` at 0 the server is asked
// once, and a slow reply can stretch the call by up to 10 seconds.
int32_t awaitInstanceCount(OscTestClient& client, int32_t expected, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int32_t count = -1;
    for (;;) {
        client.send("/instances");
        auto reply = client.waitFor("/instances", 10.0);
        if (!reply || reply->arguments.empty()) return -1;
        count = reply->arguments[0].i;
        if (count == expected || std::chrono::steady_clock::now() > deadline) return count;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

ServerStatus queryStatus(OscTestClient& client, double timeoutSeconds) {
    client.send("/status");
    auto reply = client.waitFor("/status", timeoutSeconds);
    ServerStatus status;
    if (!reply || reply->arguments.size() < 5) return status;
    status.answered = true;
    status.periods = reply->arguments[3].i;
    status.xruns = reply->arguments[4].i;
    // Later figures are read only if the reply is long enough: one of 12 arguments fills
    // periodsMissed and unreclaimed but leaves periodsHeldOver and enginesCrashed at -1.
    if (reply->arguments.size() >= 12) {
        status.periodsMissed = reply->arguments[9].i;
        status.unreclaimed = reply->arguments[11].i;
    }
    if (reply->arguments.size() >= 13) status.periodsHeldOver = reply->arguments[12].i;
    if (reply->arguments.size() >= 14) status.enginesCrashed = reply->arguments[13].i;
    return status;
}

// Matches only with single spaces around the sign: "ksmps = 32" changes, "ksmps=32" comes back
// untouched.
std::string withKsmps(const std::string& orchestra, int ksmps) {
    return std::regex_replace(orchestra, std::regex("ksmps = [0-9]+"), "ksmps = " + std::to_string(ksmps));
}
