// The registry of instances and the driver of all sound: the performance
// loop that, period by period, reads the capture input, performs every
// running instance, mixes them and writes the result to the device.
#pragma once

#include <atomic>
#include <cstdint>

#include "csound/CsoundInstance.h"

struct AudioIO;
struct MixList;
struct RWLock;
struct TCP_Client;

constexpr int32_t CSOUND_INSTANCES_MAX_MIXED = 16;

enum CsoundInstancesShutdown : int32_t {
    SHUTDOWN_NONE = 0,
    SHUTDOWN_BY_COMMAND = 1,
    SHUTDOWN_BY_SIGNAL = 2,
};

// Figures of the running loop, written by the performance thread and read
// by anyone.
struct CsoundInstancesStatus {
    std::atomic<int32_t> performing{0};
    std::atomic<int32_t> periodsProcessed{0};
    // Percent of a period's duration spent between the capture read and the
    // device write, over the last second.
    std::atomic<float> averageLoad{0.0f};
    std::atomic<float> peakLoad{0.0f};
};

struct CsoundInstances {
    CsoundInstance* firstInstance;
    MixList* mixList;
    AudioIO* audio;
    std::atomic<int32_t> periodSize;
    RWLock* lock;
    std::atomic<int32_t> shutdownRequested;
    float* silentBuffer;
    int controlPipeWriteFD;
    int controlPipeReadFD;
    // Delivers SIGINT and SIGTERM (a signalfd), or -1.
    int signalFD;
    InstanceSettings settings;
    std::atomic<int32_t> sampleRate;
    CsoundInstancesStatus status;
};

// The control pipe exists from here on, so an instance can be added (and
// wake the loop) before the loop runs. Returns null when a part cannot be
// made.
CsoundInstances* CsoundInstances_init(int32_t periodSize, int32_t debugMode, int32_t messagesEnabled);
void CsoundInstances_destroy(CsoundInstances* registry);

void CsoundInstances_addInstance(CsoundInstances* registry, CsoundInstance* instance);
int32_t CsoundInstances_count(const CsoundInstances* registry);
CsoundInstance* CsoundInstances_instanceWithName(const CsoundInstances* registry, const char* name);
int CsoundInstances_removeInstance(CsoundInstances* registry, CsoundInstance* instance);
void CsoundInstances_shutdownInstance(CsoundInstances* registry, CsoundInstance* instance);
void CsoundInstances_removeInstances(CsoundInstances* registry);
// Detaches a client whose connection ended from every instance's list.
void CsoundInstances_detachClient(CsoundInstances* registry, TCP_Client* client);

void CsoundInstances_play(CsoundInstances* registry);
int CsoundInstances_perform(CsoundInstances* registry, int32_t channels, int32_t sampleRate, int32_t periodSize);
int CsoundInstances_processAudio(CsoundInstances* registry, int32_t channels, int32_t sampleRate, int32_t periodSize);

// Asks the loop to end after its current period; an idle loop is woken.
void CsoundInstances_shutdown(CsoundInstances* registry);
// Shutdown signals arrive on this descriptor (a non-blocking signalfd); the
// loop watches it while idle and tests it once per period.
void CsoundInstances_setSignalDescriptor(CsoundInstances* registry, int descriptor);
int CsoundInstances_needsShutdown(const CsoundInstances* registry);

int32_t CsoundInstances_periodSize(const CsoundInstances* registry);
void CsoundInstances_setPeriodSize(CsoundInstances* registry, int32_t frames);
RWLock* CsoundInstances_getRWLock(const CsoundInstances* registry);
int32_t CsoundInstances_sampleRate(const CsoundInstances* registry);
void CsoundInstances_setSampleRate(CsoundInstances* registry, int32_t rate);
AudioIO* CsoundInstances_audio(const CsoundInstances* registry);
const CsoundInstancesStatus* CsoundInstances_status(const CsoundInstances* registry);
