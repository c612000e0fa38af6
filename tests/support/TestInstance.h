// Real Csound instances for tests: orchestra and score files in a temporary
// directory, compiled through the instance's own argument vector, and
// clients attached over real loopback connections.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/OscTestClient.h"
#include "support/ServerProcess.h"

struct CsoundInstance;
struct TCP_Clients;
struct TCP_Client;

// Writes `text` into the file `name` inside the directory; returns its path.
std::string writeTextFile(const TemporaryDirectory& directory, const std::string& name, const std::string& text);

struct InstanceDeleter {
    void operator()(CsoundInstance* instance) const;
};
using InstancePointer = std::unique_ptr<CsoundInstance, InstanceDeleter>;

// A new instance named `name` whose setup names the given orchestra and
// score files (not marked as written by the server).
InstancePointer makeInstance(const std::string& name, int periodSize, const std::string& orchestraPath,
                             const std::string& scorePath);

// The same, with the orchestra and score texts written into `directory`
// and compiled (CsoundInstance_initialize); null when either step fails.
InstancePointer makeCompiledInstance(const TemporaryDirectory& directory, const std::string& name, int periodSize,
                                     const std::string& orchestra, const std::string& score);

// A client table whose slots are filled with real loopback connections; each
// OscTestClient is the far end of one slot. Destroy every instance holding
// these clients before the table.
class LoopbackClients {
public:
    LoopbackClients();
    ~LoopbackClients();
    LoopbackClients(const LoopbackClients&) = delete;
    LoopbackClients& operator=(const LoopbackClients&) = delete;

    // Connects a new test client and attaches its slot to the instance.
    OscTestClient& attach(CsoundInstance* instance);

private:
    TCP_Client* connectSlot(OscTestClient& client);

    TCP_Clients* table_ = nullptr;
    int listener_ = -1;
    int port_ = 0;
    std::vector<std::unique_ptr<OscTestClient>> clients_;
};

// Interleaved stereo silence of `frames` frames.
std::vector<float> silentPeriod(int frames);
