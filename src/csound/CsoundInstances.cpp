#include "csound/CsoundInstances.h"

#include <fcntl.h>
#include <sys/select.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "audio/AudioIO.h"
#include "csound/MixList.h"
#include "net/TCP_Client_List.h"
#include "sequencer/NetworkSequencer.h"
#include "sequencer/SequenceTransport.h"
#include "support/RWLock.h"

namespace {

constexpr uint8_t CONTROL_START = 0;
constexpr uint8_t CONTROL_END = 1;

bool createControlPipe(CsoundInstances* registry) {
    // Non-blocking: a wake-up that finds the pipe full is one already queued,
    // and the network thread writes it while holding the write lock.
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("pipe failed controlPipe");
        return false;
    }
    registry->controlPipeReadFD = ends[0];
    registry->controlPipeWriteFD = ends[1];
    return true;
}

void writeControlByte(const CsoundInstances* registry, uint8_t byte) {
    if (registry->controlPipeWriteFD < 0) return;
    ssize_t written = write(registry->controlPipeWriteFD, &byte, 1);
    (void)written;  // a full pipe already holds a wake-up for the loop
}

bool isRunnable(const CsoundInstance* instance) {
    return CsoundInstance_isInitialized(instance) && CsoundInstance_isPerforming(instance) &&
           !CsoundInstance_isPaused(instance);
}

// Notifications report the position before the sequencer advances it.
void runSequencer(CsoundInstance* instance, int32_t sampleRate, int32_t frames) {
    NetworkSequencer* sequencer = CsoundInstance_getNetworkSequencer(instance);
    SequenceTransport* transport = NetworkSequencer_transport(sequencer);
    if (!SequenceTransport_isPlaying(transport)) return;
    const float currentBeat = SequenceTransport_currentBeat(transport);
    const float elapsedBeats = SequenceTransport_elapsedBeats(transport);
    TCP_Client_List* clients = CsoundInstance_clientList(instance);
    TCP_Client_List_sendTimeNotifications(clients, currentBeat, elapsedBeats);
    if (NetworkSequencer_syncMode(sequencer) == 1 && NetworkSequencer_beatTrigger(sequencer)) {
        TCP_Client_List_sendBeatNotifications(clients, currentBeat, elapsedBeats);
    }
    if (NetworkSequencer_timingMode(sequencer) == NETWORK_SEQUENCER_TIMING_EXACT) {
        const NetworkSequencerEngineTiming timing = CsoundInstance_engineTiming(instance, frames);
        NetworkSequencer_setEngineTiming(sequencer, &timing);
    }
    NetworkSequencer_perform(sequencer, CsoundInstance_csound(instance), sampleRate, frames);
}

// One period's work on every instance, under the read side of the lock.
// Returns the number of instances in the registry.
int32_t performInstances(CsoundInstances* registry, const float* input, int32_t sampleRate, int32_t frames) {
    int32_t instanceCount = 0;
    int32_t performing = 0;
    for (CsoundInstance* instance = registry->firstInstance; instance != nullptr;
         instance = CsoundInstance_next(instance)) {
        ++instanceCount;
        if (!isRunnable(instance)) continue;
        ++performing;
        runSequencer(instance, sampleRate, frames);
        const int result = CsoundInstance_performPeriod(instance, input, frames);
        if (result != 0) {
            CsoundInstance_donePerforming(instance, result);
        } else {
            MixList_addInstance(registry->mixList, instance);
        }
    }
    registry->status.performing.store(performing, std::memory_order_relaxed);
    return instanceCount;
}

double monotonicSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Gathers the work time of each period and publishes its average and peak
// once per second of audio.
class LoadWindow {
public:
    LoadWindow(int32_t sampleRate, int32_t periodSize)
        : periodSeconds_(static_cast<double>(periodSize) / std::max(sampleRate, 1)),
          windowPeriods_(std::max<int32_t>(1, (sampleRate + periodSize - 1) / std::max(periodSize, 1))) {}

    void add(double workSeconds, CsoundInstancesStatus* status) {
        const double load = 100.0 * workSeconds / periodSeconds_;
        sum_ += load;
        peak_ = std::max(peak_, load);
        if (++periods_ < windowPeriods_) return;
        status->averageLoad.store(static_cast<float>(sum_ / periods_), std::memory_order_relaxed);
        status->peakLoad.store(static_cast<float>(peak_), std::memory_order_relaxed);
        sum_ = 0.0;
        peak_ = 0.0;
        periods_ = 0;
    }

private:
    double periodSeconds_;
    int32_t windowPeriods_;
    int32_t periods_ = 0;
    double sum_ = 0.0;
    double peak_ = 0.0;
};

// Whether a stretch of performing has anything to perform: the instance
// that woke the loop may have been removed again meanwhile.
bool hasInstances(CsoundInstances* registry) {
    RWLock_readLock(registry->lock);
    const bool any = registry->firstInstance != nullptr;
    RWLock_readUnlock(registry->lock);
    return any;
}

// Takes every pending shutdown signal; true when one had arrived.
bool takeShutdownSignal(CsoundInstances* registry) {
    if (registry->signalFD < 0) return false;
    signalfd_siginfo information{};
    bool arrived = false;
    while (read(registry->signalFD, &information, sizeof information) == static_cast<ssize_t>(sizeof information)) {
        arrived = true;
    }
    if (arrived) registry->shutdownRequested.store(SHUTDOWN_BY_SIGNAL);
    return arrived;
}

void waitForControlByte(CsoundInstances* registry, int32_t channels, int32_t sampleRate, int32_t periodSize,
                        bool* running) {
    fd_set readSet;
    FD_ZERO(&readSet);
    FD_SET(registry->controlPipeReadFD, &readSet);
    int highest = registry->controlPipeReadFD;
    if (registry->signalFD >= 0) {
        FD_SET(registry->signalFD, &readSet);
        highest = std::max(highest, registry->signalFD);
    }
    if (select(highest + 1, &readSet, nullptr, nullptr, nullptr) < 0) {
        if (errno == EINTR) return;
        std::perror("select()");
        *running = false;
        return;
    }
    if (registry->signalFD >= 0 && FD_ISSET(registry->signalFD, &readSet) && takeShutdownSignal(registry)) {
        *running = false;
        return;
    }
    if (!FD_ISSET(registry->controlPipeReadFD, &readSet)) return;
    // Every byte queued so far counts once: many instances that came and
    // went while a stretch was performing start at most one more stretch.
    uint8_t bytes[256];
    const ssize_t count = read(registry->controlPipeReadFD, bytes, sizeof bytes);
    if (count < 0) {
        if (errno == EAGAIN || errno == EINTR) return;
        std::printf("CsoundInstances: Error reading from controlPipeReadFD: %d\n", registry->controlPipeReadFD);
        return;
    }
    if (count == 0) {
        std::printf("CsoundInstances: Broken pipe? controlPipeReadFD=%d\n", registry->controlPipeReadFD);
        return;
    }
    const bool end = std::find(bytes, bytes + count, CONTROL_END) != bytes + count;
    const bool start = std::find(bytes, bytes + count, CONTROL_START) != bytes + count;
    if (end || CsoundInstances_needsShutdown(registry)) {
        *running = false;
    } else if (start && hasInstances(registry)) {
        *running = CsoundInstances_processAudio(registry, channels, sampleRate, periodSize) != 0;
    }
}

}  // namespace

CsoundInstances* CsoundInstances_init(int32_t periodSize, int32_t debugMode, int32_t messagesEnabled) {
    auto* registry = new (std::nothrow) CsoundInstances{};
    if (registry == nullptr) {
        std::puts("CsoundInstances: out of memory");
        return nullptr;
    }
    registry->controlPipeReadFD = -1;
    registry->controlPipeWriteFD = -1;
    registry->signalFD = -1;
    registry->periodSize = periodSize;
    registry->sampleRate = 44100;
    registry->settings.debugMode = debugMode;
    registry->settings.messagesEnabled = messagesEnabled;
    registry->audio = AudioIO_init();
    registry->mixList = MixList_init(CSOUND_INSTANCES_MAX_MIXED, periodSize * 8);
    registry->lock = RWLock_init();
    if (registry->audio == nullptr || registry->mixList == nullptr || registry->lock == nullptr ||
        !createControlPipe(registry)) {
        CsoundInstances_destroy(registry);
        return nullptr;
    }
    return registry;
}

void CsoundInstances_destroy(CsoundInstances* registry) {
    if (registry == nullptr) return;
    CsoundInstances_removeInstances(registry);
    if (registry->audio != nullptr) AudioIO_destroy(registry->audio);
    if (registry->mixList != nullptr) MixList_destroy(registry->mixList);
    if (registry->lock != nullptr) RWLock_destroy(registry->lock);
    if (registry->controlPipeReadFD >= 0) close(registry->controlPipeReadFD);
    if (registry->controlPipeWriteFD >= 0) close(registry->controlPipeWriteFD);
    delete[] registry->silentBuffer;
    delete registry;
}

void CsoundInstances_addInstance(CsoundInstances* registry, CsoundInstance* instance) {
    CsoundInstance* last = registry->firstInstance;
    while (last != nullptr && CsoundInstance_next(last) != nullptr) last = CsoundInstance_next(last);
    CsoundInstance_setNext(instance, nullptr);
    CsoundInstance_setSettings(instance, &registry->settings);

    RWLock_writeLock(registry->lock);
    if (last == nullptr) {
        registry->firstInstance = instance;
        CsoundInstances_play(registry);
    } else {
        CsoundInstance_setNext(last, instance);
    }
    RWLock_writeUnlock(registry->lock);
}

int32_t CsoundInstances_count(const CsoundInstances* registry) {
    int32_t count = 0;
    for (CsoundInstance* instance = registry->firstInstance; instance != nullptr;
         instance = CsoundInstance_next(instance)) {
        ++count;
    }
    return count;
}

CsoundInstance* CsoundInstances_instanceWithName(const CsoundInstances* registry, const char* name) {
    for (CsoundInstance* instance = registry->firstInstance; instance != nullptr;
         instance = CsoundInstance_next(instance)) {
        if (std::strcmp(CsoundInstance_name(instance), name) == 0) return instance;
    }
    return nullptr;
}

int CsoundInstances_removeInstance(CsoundInstances* registry, CsoundInstance* instance) {
    CsoundInstance* previous = nullptr;
    for (CsoundInstance* current = registry->firstInstance; current != nullptr;
         previous = current, current = CsoundInstance_next(current)) {
        if (current != instance) continue;
        RWLock_writeLock(registry->lock);
        if (previous == nullptr) {
            registry->firstInstance = CsoundInstance_next(current);
        } else {
            CsoundInstance_setNext(previous, CsoundInstance_next(current));
        }
        CsoundInstance_destroy(current);
        RWLock_writeUnlock(registry->lock);
        return 0;
    }
    return -1;
}

void CsoundInstances_shutdownInstance(CsoundInstances* registry, CsoundInstance* instance) {
    CsoundInstances_removeInstance(registry, instance);
}

void CsoundInstances_removeInstances(CsoundInstances* registry) {
    CsoundInstance* instance = registry->firstInstance;
    registry->firstInstance = nullptr;
    while (instance != nullptr) {
        CsoundInstance* next = CsoundInstance_next(instance);
        CsoundInstance_destroy(instance);
        instance = next;
    }
}

void CsoundInstances_detachClient(CsoundInstances* registry, TCP_Client* client) {
    RWLock_writeLock(registry->lock);
    for (CsoundInstance* instance = registry->firstInstance; instance != nullptr;
         instance = CsoundInstance_next(instance)) {
        TCP_Client_List_remove(CsoundInstance_clientList(instance), client);
    }
    RWLock_writeUnlock(registry->lock);
}

void CsoundInstances_play(CsoundInstances* registry) { writeControlByte(registry, CONTROL_START); }

int CsoundInstances_perform(CsoundInstances* registry, int32_t channels, int32_t sampleRate, int32_t periodSize) {
    std::printf("Server running %d channels at %d Hz\nPeriod Size %d samples\n", channels, sampleRate, periodSize);
    CsoundInstances_setSampleRate(registry, sampleRate);
    const size_t silentSamples = 2u * static_cast<size_t>(channels) * static_cast<size_t>(periodSize > 0 ? periodSize : 0);
    registry->silentBuffer = new (std::nothrow) float[silentSamples > 0 ? silentSamples : 1]();
    if (registry->silentBuffer == nullptr) {
        std::puts("CsoundInstances: out of memory");
        return 0;
    }
    bool running = registry->controlPipeReadFD >= 0;
    while (running) waitForControlByte(registry, channels, sampleRate, periodSize, &running);
    delete[] registry->silentBuffer;
    registry->silentBuffer = nullptr;
    return 0;
}

int CsoundInstances_processAudio(CsoundInstances* registry, int32_t channels, int32_t sampleRate, int32_t periodSize) {
    std::printf("Opening DAC at sampleRate %d Hz\n", sampleRate);
    std::fflush(stdout);
    AudioIO* audio = registry->audio;
    if (AudioIO_open(audio, channels, sampleRate, 2 * periodSize) != 0) {
        std::puts("Error opening audio device");
        return -1;
    }
    CsoundInstance_enableFlushToZero();
    LoadWindow load(sampleRate, periodSize);
    int result = 1;
    for (;;) {
        MixList_clear(registry->mixList);
        AudioIO_read(audio);
        const double workStart = monotonicSeconds();
        AudioIO_convertToFloat(audio);

        RWLock_readLock(registry->lock);
        const int32_t instanceCount = performInstances(registry, AudioIO_convertedBuffer(audio), sampleRate, periodSize);
        const int32_t mixed = MixList_mix(registry->mixList);
        RWLock_readUnlock(registry->lock);

        // Every period writes exactly one period: the mix, or silence when
        // nothing was mixed.
        AudioIO_convertFromFloatBuffer(audio, mixed > 0 ? MixList_output(registry->mixList) : registry->silentBuffer);
        load.add(monotonicSeconds() - workStart, &registry->status);
        AudioIO_write(audio, AudioIO_outputBuffer(audio), periodSize);
        registry->status.periodsProcessed.fetch_add(1, std::memory_order_relaxed);

        if (takeShutdownSignal(registry) || CsoundInstances_needsShutdown(registry)) {
            result = 0;
            break;
        }
        if (instanceCount == 0) break;
    }
    std::puts("shuting down audio");
    AudioIO_close(audio);
    return result;
}

void CsoundInstances_shutdown(CsoundInstances* registry) {
    registry->shutdownRequested.store(SHUTDOWN_BY_COMMAND);
    writeControlByte(registry, CONTROL_END);
}

void CsoundInstances_setSignalDescriptor(CsoundInstances* registry, int descriptor) {
    registry->signalFD = descriptor;
}

int CsoundInstances_needsShutdown(const CsoundInstances* registry) { return registry->shutdownRequested.load(); }

int32_t CsoundInstances_periodSize(const CsoundInstances* registry) { return registry->periodSize; }
void CsoundInstances_setPeriodSize(CsoundInstances* registry, int32_t frames) { registry->periodSize = frames; }
RWLock* CsoundInstances_getRWLock(const CsoundInstances* registry) { return registry->lock; }
int32_t CsoundInstances_sampleRate(const CsoundInstances* registry) { return registry->sampleRate; }
void CsoundInstances_setSampleRate(CsoundInstances* registry, int32_t rate) {
    registry->sampleRate = rate;
    std::fflush(stdout);
}
AudioIO* CsoundInstances_audio(const CsoundInstances* registry) { return registry->audio; }
const CsoundInstancesStatus* CsoundInstances_status(const CsoundInstances* registry) { return &registry->status; }
