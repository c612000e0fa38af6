// Compiles off the network thread. A compile (and the trial run before it)
// can take seconds; while it runs on a thread of its own, every other client
// and instance is served, and the instance's own commands wait for it
// (WaitingCommands). The network thread collects what finished and answers
// the client that asked.
//
// An instance's `compiling` word tells the others where it stands:
// COMPILE_RUNNING while the thread works on it (nothing else touches the
// engine), COMPILE_FINISHED once the thread let go of it and until the
// network thread has answered, COMPILE_NONE otherwise.
#pragma once

#include <cstdint>
#include <vector>

struct CsoundInstance;
struct TCP_Client;

constexpr int32_t COMPILE_NONE = 0;
constexpr int32_t COMPILE_FINISHED = 1;
constexpr int32_t COMPILE_RUNNING = 2;  // CSOUND_INSTANCE_COMPILE_RUNNING

struct CompileJob {
    CsoundInstance* instance;
    TCP_Client* client;
    uint32_t connection;  // of the client that asked
    int32_t result;
};

using CompileFunction = int32_t (*)(CsoundInstance* instance);
using CompileWake = void (*)(void* userData);

struct BackgroundCompile {
    std::vector<CompileJob*> jobs;
    CompileFunction compile;
    CompileWake wake;  // called from the compile thread when it is done
    void* wakeUserData;
};

// Starts `compile` on the instance on a thread of its own; false (nothing
// started) when no thread or memory can be had.
bool BackgroundCompile_start(BackgroundCompile* compiles, CsoundInstance* instance, TCP_Client* client);
// Network thread: hands each finished job to `finished`, then sets its
// instance's word back to COMPILE_NONE and forgets the job.
void BackgroundCompile_collect(BackgroundCompile* compiles, void (*finished)(const CompileJob* job));
bool BackgroundCompile_isEmpty(const BackgroundCompile* compiles);
// Whether a compile this client (its current connection) asked for has not
// been answered yet.
bool BackgroundCompile_hasClient(const BackgroundCompile* compiles, const TCP_Client* client);
// The instance is being removed: its finished job (if any) is dropped.
void BackgroundCompile_forget(BackgroundCompile* compiles, const CsoundInstance* instance);
