/*
 * Runs a jackd child process on the dummy driver and listens to its ports through a JACK client in
 * the test process. JackServer keeps the child's pid, which is positive from the fork until the
 * child has been stopped or found dead, and its signalling methods do nothing without one.
 * JackListener registers two inputs, and JACK's own thread then calls process(), which raises an
 * atomic peak that the test's thread polls and resets. Both classes reach the server by name
 * through openClientOf.
 */
#include "support/JackServer.h"

#include <jack/jack.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

void quiet(const char*) {}

// JackNoStartServer makes a missing server give a null client instead of launching one, which the
// probing in restart() relies on. JackServerName is what makes JACK read the extra serverName
// argument.
jack_client_t* openClientOf(const std::string& serverName, const std::string& clientName) {
    jack_set_error_function(quiet);
    jack_set_info_function(quiet);
    jack_status_t status{};
    return jack_client_open(clientName.c_str(), static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                            &status, serverName.c_str());
}

// Polls with WNOHANG so that a child that hangs cannot block the test. Success also reaps the
// child, so its pid must not be signalled afterwards.
bool waitForExit(pid_t pid, double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

JackServer::~JackServer() { stop(); }

bool JackServer::start(const std::string& name, int rate, int period) {
    name_ = "tamberlo-test-" + name;
    return restart(rate, period);
}

bool JackServer::restart(int rate, int period) {
    // A server that is already held is kept as it is, whatever rate and period are asked for; call
    // stop() first to change them.
    if (pid_ > 0) return true;
    const std::string rateText = std::to_string(rate);
    const std::string periodText = std::to_string(period);
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        // A test process that dies (a sanitizer's report ends it at once)
        // takes its JACK server with it.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // jackd talks much; the test needs none of it.
        freopen("/dev/null", "w", stdout);
        freopen("/dev/null", "w", stderr);
        execlp("jackd", "jackd", "-n", name_.c_str(), "-d", "dummy", "-r", rateText.c_str(), "-p",
               periodText.c_str(), static_cast<char*>(nullptr));
        // Reached only if jackd could not be executed. _exit skips the exit handlers and stdio
        // buffers copied from the test process, and the parent's waitpid below sees the child end.
        _exit(127);
    }
    // Up to 100 probes 50 ms apart, so about 5 seconds plus the time the probes take. A client
    // that opens proves the server is ready, which the fork alone does not.
    for (int attempt = 0; attempt < 100; ++attempt) {
        jack_client_t* client = openClientOf(name_, "probe");
        if (client != nullptr) {
            jack_client_close(client);
            return true;
        }
        int status = 0;
        // A jackd that ended early is reaped here, so the call fails at once and a later restart()
        // can fork again.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

void JackServer::stop() {
    if (pid_ <= 0) return;
    // A process halted by pause() would not act on SIGTERM until it is continued, so SIGCONT goes
    // first.
    kill(pid_, SIGCONT);
    kill(pid_, SIGTERM);
    if (!waitForExit(pid_, 5.0)) {
        kill(pid_, SIGKILL);
        waitForExit(pid_, 5.0);
    }
    pid_ = -1;
}

void JackServer::pause() {
    if (pid_ > 0) kill(pid_, SIGSTOP);
}

void JackServer::resume() {
    if (pid_ > 0) kill(pid_, SIGCONT);
}

JackListener::~JackListener() { close(); }

// Ports and callback are set up before jack_activate, because process() may run from then on and
// reads both inputs. If a step fails, close() gives the half-built client back.
bool JackListener::open(const std::string& serverName, const std::string& clientName) {
    close();
    client_ = openClientOf(serverName, clientName);
    if (client_ == nullptr) return false;
    inputs_[0] = jack_port_register(client_, "in_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    inputs_[1] = jack_port_register(client_, "in_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    if (inputs_[0] == nullptr || inputs_[1] == nullptr || jack_set_process_callback(client_, process, this) != 0 ||
        jack_activate(client_) != 0) {
        close();
        return false;
    }
    return true;
}

void JackListener::close() {
    if (client_ == nullptr) return;
    // Deactivating first ends the calls to process(), which uses this object, before the client
    // goes away. A null client makes a second close() harmless.
    jack_deactivate(client_);
    jack_client_close(client_);
    client_ = nullptr;
}

// Inputs count from 1, so input 2 is inputs_[1]. JACK reports an existing connection as an error,
// so connecting the same pair twice gives false.
bool JackListener::connectFrom(const std::string& source, int input) {
    if (client_ == nullptr || input < 1 || input > 2) return false;
    return jack_connect(client_, source.c_str(), jack_port_name(inputs_[input - 1])) == 0;
}

// The peak is tested before the clock, so a level already passed succeeds even with a timeout of
// 0. Call resetPeak() first if earlier sound must not count.
bool JackListener::waitForPeakAbove(float level, double timeoutSeconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (peak() <= level) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool JackListener::setBufferSize(unsigned frames) {
    return client_ != nullptr && jack_set_buffer_size(client_, frames) == 0 && jack_get_buffer_size(client_) == frames;
}

bool JackListener::areConnected(const std::string& port, const std::string& other) const {
    if (client_ == nullptr) return false;
    jack_port_t* found = jack_port_by_name(client_, port.c_str());
    return found != nullptr && jack_port_connected_to(found, other.c_str()) != 0;
}

long JackListener::playbackLatency(const std::string& port) const {
    if (client_ == nullptr) return -1;
    jack_port_t* found = jack_port_by_name(client_, port.c_str());
    if (found == nullptr) return -1;
    jack_latency_range_t range{};
    jack_port_get_latency_range(found, JackPlaybackLatency, &range);
    return static_cast<long>(range.max);
}

// Runs on JACK's real-time thread, so it must not lock, allocate or wait. Both inputs feed one
// peak by absolute value: samples of 0.2 and -0.8 give 0.8.
int JackListener::process(unsigned frames, void* arg) {
    auto* listener = static_cast<JackListener*>(arg);
    float loudest = 0.0f;
    for (jack_port_t* port : listener->inputs_) {
        const auto* samples = static_cast<const float*>(jack_port_get_buffer(port, frames));
        for (unsigned i = 0; i < frames; ++i) loudest = std::max(loudest, std::fabs(samples[i]));
    }
    // Raised only, so a reset from the test's thread is never undone.
    float known = listener->peak_.load(std::memory_order_relaxed);
    // A failed exchange reloads `known`. With loudest 0.5 and known 0.3, a reset to 0 in between
    // makes the first try fail and the next one store 0.5; the loop also ends once the stored peak
    // is at least as loud.
    while (loudest > known && !listener->peak_.compare_exchange_weak(known, loudest)) {
    }
    return 0;
}
