// An engine's process, seen from the server: started from the server's own
// binary (EngineHost is its main), handed its shared memory (EngineChannel)
// as a descriptor, limited in memory, tied to the server's life, watched
// for its end and ended on demand.
//
// A process that ends by itself has crashed (an engine never exits unasked)
// or run out of memory; either is the instance's own trouble and nobody
// else's. The server never waits on an engine process longer than it says:
// ending one is a SIGKILL through its process descriptor (so a recycled
// process id is never hit) and the reaping is done once the kernel has let
// it go (EngineProcess_hasEnded).
//
// Threads: any thread may kill the process; whether it has ended is asked
// by one thread at a time, and start and destroy belong to one thread (the
// instance's owner).
#pragma once

#include <cstdint>

#include "engine/EngineChannel.h"

// The hidden first argument that makes the server's binary an engine.
constexpr const char* ENGINE_PROCESS_ARGUMENT = "--engine";
// The descriptor the engine finds its shared memory on.
constexpr int ENGINE_PROCESS_CHANNEL_DESCRIPTOR = 3;

struct EngineProcessSettings {
    int64_t memoryBytes;   // the process's address space (resident size under sanitizers)
    int32_t periodFrames;  // as the channel was made for
    // How long the engine spins on the request word after a reply before
    // it sleeps: a wake-up from sleep costs tens of microseconds.
    int32_t spinMicroseconds;
};

enum class EngineEnding {
    RUNNING,
    SIGNALLED,  // a fault, or killed: `signalNumber` says which
    EXITED,     // an exit of its own: `exitStatus`
};

struct EngineExit {
    EngineEnding ending;
    int32_t signalNumber;
    int32_t exitStatus;
};

struct EngineProcess;

// The program engines are started from (the server's own binary); once,
// before the first start. -1 for a path that does not fit.
int EngineProcess_setExecutable(const char* path);
// Starts an engine for `channel`; null (and errno set) when it cannot be.
EngineProcess* EngineProcess_start(EngineChannel* channel, const EngineProcessSettings* settings);
// Whether the process has ended, and how; it is reaped when it has.
EngineExit EngineProcess_exit(EngineProcess* process);
// Whether the process has ended, without reaping it: for any thread.
bool EngineProcess_hasEnded(const EngineProcess* process);
// Sends SIGKILL (nothing once it has ended).
void EngineProcess_kill(EngineProcess* process);
// Waits up to `timeoutNs` for the process to end; true once it has.
bool EngineProcess_waitForEnd(EngineProcess* process, int64_t timeoutNs);
// Its process descriptor: readable once it has ended (for poll), or -1.
int EngineProcess_descriptor(const EngineProcess* process);
int32_t EngineProcess_pid(const EngineProcess* process);
// Kills the process if it runs, reaps it (waiting up to `timeoutNs` for the
// kernel to let it go) and frees the record. False when it could not be
// reaped in time: the record is kept on a list and reaped later
// (EngineProcess_reapLeftovers), so no zombie outlives the server's next
// look.
bool EngineProcess_destroy(EngineProcess* process, int64_t timeoutNs);
void EngineProcess_reapLeftovers();
