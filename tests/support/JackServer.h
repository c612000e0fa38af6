// A JACK server of the test's own, on the dummy driver (no sound hardware),
// under a name no other test uses, and a JACK client that listens to ports
// of it. Only the jackd process started here is ever signalled.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>

typedef struct _jack_client jack_client_t;
typedef struct _jack_port jack_port_t;

class JackServer {
public:
    JackServer() = default;
    ~JackServer();
    JackServer(const JackServer&) = delete;
    JackServer& operator=(const JackServer&) = delete;

    // Starts `jackd -n NAME -d dummy -r RATE -p PERIOD` and waits until it
    // takes clients. False when it does not within a few seconds. NAME is
    // "tamberlo-test-" and `name`: one per test, the same from run to run.
    // (JACK keeps its servers' names in a small table in shared memory, and
    // reuses the entry of a server that died without cleaning up only for a
    // server of the same name: fresh names every run would fill it.)
    bool start(const std::string& name, int rate = 44100, int period = 256);
    // Starts it again under the same name.
    bool restart(int rate = 44100, int period = 256);
    // SIGTERM, then waits for it to end (SIGKILL after a few seconds).
    void stop();
    // SIGSTOP and SIGCONT: the server's clock stands still meanwhile.
    void pause();
    void resume();
    const std::string& name() const { return name_; }
    pid_t pid() const { return pid_; }

private:
    std::string name_;
    pid_t pid_ = -1;
};

// Two input ports that keep the loudest sample they received since the last
// reset, and can be connected to any output ports of the server.
class JackListener {
public:
    JackListener() = default;
    ~JackListener();
    JackListener(const JackListener&) = delete;
    JackListener& operator=(const JackListener&) = delete;

    bool open(const std::string& serverName, const std::string& clientName = "listener");
    void close();
    // Connects `source` (e.g. "tamberlo:out_1") to input 1 or 2.
    bool connectFrom(const std::string& source, int input);
    void resetPeak() { peak_.store(0.0f); }
    float peak() const { return peak_.load(); }
    // Waits until the peak passes `level`; false after the timeout.
    bool waitForPeakAbove(float level, double timeoutSeconds);
    // Asks the JACK server for another buffer size: true when it took it.
    bool setBufferSize(unsigned frames);
    // Whether `port` of the server is connected to `other`.
    bool areConnected(const std::string& port, const std::string& other) const;
    // The playback latency JACK's graph gives `port`, in frames (-1: no
    // such port).
    long playbackLatency(const std::string& port) const;

private:
    static int process(unsigned frames, void* arg);

    jack_client_t* client_ = nullptr;
    jack_port_t* inputs_[2] = {nullptr, nullptr};
    std::atomic<float> peak_{0.0f};
};
