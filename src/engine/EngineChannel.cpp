#include "engine/EngineChannel.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "engine/SharedRing.h"

namespace {

// Linux 6.3: a memory file that can never be made executable.
#ifndef MFD_NOEXEC_SEAL
constexpr unsigned int MFD_NOEXEC_SEAL = 0x0008U;
#endif

constexpr uint32_t kMagic = 0x54424c45;  // "TBLE"
constexpr uint32_t kLayoutVersion = 1;
constexpr uint64_t kCommandRingBytes = uint64_t{1} << 20;
constexpr uint64_t kReportRingBytes = uint64_t{1} << 19;
constexpr uint64_t kPage = 4096;

// The start of the mapping. The sequence words sit on lines of their own:
// each side spins on the other's.
struct Shared {
    uint32_t magic;
    uint32_t layoutVersion;
    uint32_t periodFrames;
    alignas(64) std::atomic<uint32_t> posted;  // the server's request count
    std::atomic<uint32_t> engineAsleep;
    alignas(64) std::atomic<uint32_t> answered;  // the request count the engine has answered
    std::atomic<uint32_t> serverAsleep;
    alignas(64) EngineRequest request;
    alignas(64) EngineReply reply;
    alignas(64) SharedRingControl commands;
    alignas(64) SharedRingControl reports;
};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "the sequence words are shared between processes");
static_assert(sizeof(Shared) <= kPage);

uint64_t roundToPage(uint64_t bytes) { return (bytes + kPage - 1) & ~(kPage - 1); }

// Where each part lies: computed by each side from the period size alone.
struct Layout {
    uint64_t requestPayload, replyPayload, input, output, commands, reports, total;
};

Layout layoutFor(int32_t periodFrames) {
    const uint64_t audioBytes = roundToPage(static_cast<uint64_t>(periodFrames) * ENGINE_CHANNEL_CHANNELS * sizeof(float));
    Layout layout{};
    layout.requestPayload = kPage;
    layout.replyPayload = layout.requestPayload + ENGINE_CHANNEL_PAYLOAD_BYTES;
    layout.input = layout.replyPayload + ENGINE_CHANNEL_PAYLOAD_BYTES;
    layout.output = layout.input + audioBytes;
    layout.commands = layout.output + audioBytes;
    layout.reports = layout.commands + kCommandRingBytes;
    layout.total = layout.reports + kReportRingBytes;
    return layout;
}

// Both processes wait on words in a shared mapping: no FUTEX_PRIVATE_FLAG.
void futexWake(std::atomic<uint32_t>* word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// Sleeps while `word` holds `value`, until `deadlineNs` (monotonic; 0 for
// none). Returns at once when the word has changed already.
void futexWait(std::atomic<uint32_t>* word, uint32_t value, int64_t deadlineNs) {
    timespec until{};
    until.tv_sec = static_cast<time_t>(deadlineNs / 1'000'000'000);
    until.tv_nsec = static_cast<long>(deadlineNs % 1'000'000'000);
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_BITSET, value, deadlineNs > 0 ? &until : nullptr,
            nullptr, FUTEX_BITSET_MATCH_ANY);
}

void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

struct EngineChannel {
    int descriptor;
    int32_t periodFrames;
    Layout layout;
    uint8_t* base;
    Shared* shared;
    SharedRing commands;
    SharedRing reports;
    uint32_t sequence;  // the server's last post, or the engine's last take
    bool awaiting;      // server: a request is out and not yet answered or given up
    uint8_t* payload;   // engine: its own copy of the request's payload
};

int64_t EngineChannel_monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

namespace {

EngineChannel* mapChannel(int descriptor, int32_t periodFrames) {
    const Layout layout = layoutFor(periodFrames);
    void* base = mmap(nullptr, layout.total, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
    if (base == MAP_FAILED) return nullptr;
    auto* channel = new (std::nothrow) EngineChannel{};
    if (channel == nullptr) {
        munmap(base, layout.total);
        return nullptr;
    }
    channel->descriptor = descriptor;
    channel->periodFrames = periodFrames;
    channel->layout = layout;
    channel->base = static_cast<uint8_t*>(base);
    channel->shared = static_cast<Shared*>(base);
    SharedRing_attach(&channel->commands, &channel->shared->commands, channel->base + layout.commands,
                      kCommandRingBytes);
    SharedRing_attach(&channel->reports, &channel->shared->reports, channel->base + layout.reports, kReportRingBytes);
    return channel;
}

bool usablePeriod(int32_t periodFrames) { return periodFrames >= 1 && periodFrames <= 1 << 16; }

// Sealed against execution where the kernel can (a confined server may make
// no other kind), and at descriptor 3 or above: a server started with its
// standard descriptors closed would otherwise hand its engine a descriptor
// that the spawn replaces with /dev/null.
int createMemoryFile() {
    int descriptor = memfd_create("tamberlo-engine", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_NOEXEC_SEAL);
    if (descriptor < 0 && errno == EINVAL) descriptor = memfd_create("tamberlo-engine", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (descriptor < 0 || descriptor > STDERR_FILENO) return descriptor;
    const int moved = fcntl(descriptor, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(descriptor);
    return moved;
}

}  // namespace

EngineChannel* EngineChannel_create(int32_t periodFrames) {
    if (!usablePeriod(periodFrames)) return nullptr;
    const int descriptor = createMemoryFile();
    if (descriptor < 0) return nullptr;
    const Layout layout = layoutFor(periodFrames);
    // Sealed at its size: an engine that could shrink it would make the
    // server's next access to the missing pages fault.
    if (ftruncate(descriptor, static_cast<off_t>(layout.total)) != 0 ||
        fcntl(descriptor, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        close(descriptor);
        return nullptr;
    }
    EngineChannel* channel = mapChannel(descriptor, periodFrames);
    if (channel == nullptr) {
        close(descriptor);
        return nullptr;
    }
    new (channel->shared) Shared{};
    channel->shared->magic = kMagic;
    channel->shared->layoutVersion = kLayoutVersion;
    channel->shared->periodFrames = static_cast<uint32_t>(periodFrames);
    return channel;
}

EngineChannel* EngineChannel_attach(int descriptor, int32_t periodFrames) {
    if (!usablePeriod(periodFrames)) return nullptr;
    struct stat status{};
    if (fstat(descriptor, &status) != 0 || static_cast<uint64_t>(status.st_size) < layoutFor(periodFrames).total) {
        return nullptr;
    }
    EngineChannel* channel = mapChannel(descriptor, periodFrames);
    if (channel == nullptr) return nullptr;
    const Shared* shared = channel->shared;
    if (shared->magic != kMagic || shared->layoutVersion != kLayoutVersion ||
        shared->periodFrames != static_cast<uint32_t>(periodFrames)) {
        EngineChannel_destroy(channel);
        return nullptr;
    }
    // The count starts at 0 on both sides: a request posted before the
    // engine attached (its first, as a rule) is taken like any other. So a
    // channel serves one engine process in its life.
    channel->sequence = 0;
    channel->payload = new (std::nothrow) uint8_t[ENGINE_CHANNEL_PAYLOAD_BYTES];
    if (channel->payload == nullptr) {
        EngineChannel_destroy(channel);
        return nullptr;
    }
    return channel;
}

void EngineChannel_destroy(EngineChannel* channel) {
    if (channel == nullptr) return;
    munmap(channel->base, channel->layout.total);
    if (channel->descriptor >= 0) close(channel->descriptor);
    delete[] channel->payload;
    delete channel;
}

int EngineChannel_descriptor(const EngineChannel* channel) { return channel->descriptor; }

int32_t EngineChannel_periodFrames(const EngineChannel* channel) { return channel->periodFrames; }

// --- Server -------------------------------------------------------------------

float* EngineChannel_input(EngineChannel* channel) {
    return reinterpret_cast<float*>(channel->base + channel->layout.input);
}

bool EngineChannel_post(EngineChannel* channel, const EngineRequest* request, const void* payload) {
    if (channel->awaiting || request->payloadSize < 0 || request->payloadSize > ENGINE_CHANNEL_PAYLOAD_BYTES ||
        (request->payloadSize > 0 && payload == nullptr)) {
        return false;
    }
    if (request->payloadSize > 0) {
        memcpy(channel->base + channel->layout.requestPayload, payload, static_cast<size_t>(request->payloadSize));
    }
    Shared* shared = channel->shared;
    memcpy(&shared->request, request, sizeof *request);
    channel->sequence += 1;
    channel->awaiting = true;
    // The count moves before the flag is read, and the engine raises the
    // flag before the kernel compares the count: either we see it asleep
    // and wake it, or its wait sees the new count and returns at once.
    shared->posted.store(channel->sequence, std::memory_order_seq_cst);
    if (shared->engineAsleep.load(std::memory_order_seq_cst) != 0) futexWake(&shared->posted);
    return true;
}

bool EngineChannel_isAnswered(const EngineChannel* channel) {
    return channel->shared->answered.load(std::memory_order_acquire) == channel->sequence;
}

EngineWait EngineChannel_awaitReply(EngineChannel* channel, int64_t deadlineNs, EngineReply* reply, void* payload,
                                    int32_t capacity) {
    Shared* shared = channel->shared;
    for (;;) {
        const uint32_t answered = shared->answered.load(std::memory_order_acquire);
        if (answered == channel->sequence) break;
        if (EngineChannel_monotonicNs() >= deadlineNs) return EngineWait::TIMED_OUT;
        shared->serverAsleep.store(1, std::memory_order_seq_cst);
        if (shared->answered.load(std::memory_order_seq_cst) == answered) futexWait(&shared->answered, answered, deadlineNs);
        shared->serverAsleep.store(0, std::memory_order_relaxed);
    }
    channel->awaiting = false;
    // Copied once, then checked: the engine may still be writing to it.
    memcpy(reply, &shared->reply, sizeof *reply);
    if (reply->payloadSize < 0 || reply->payloadSize > ENGINE_CHANNEL_PAYLOAD_BYTES || reply->payloadSize > capacity ||
        (reply->payloadSize > 0 && payload == nullptr)) {
        reply->payloadSize = reply->payloadSize == 0 ? 0 : -1;
        return EngineWait::ANSWERED;
    }
    if (reply->payloadSize > 0) {
        memcpy(payload, channel->base + channel->layout.replyPayload, static_cast<size_t>(reply->payloadSize));
    }
    return EngineWait::ANSWERED;
}

void EngineChannel_giveUp(EngineChannel* channel) { channel->awaiting = false; }

void EngineChannel_copyOutput(const EngineChannel* channel, float* output, int32_t frames) {
    const int32_t count = std::clamp(frames, 0, channel->periodFrames) * ENGINE_CHANNEL_CHANNELS;
    memcpy(output, channel->base + channel->layout.output, static_cast<size_t>(count) * sizeof(float));
}

bool EngineChannel_sendCommand(EngineChannel* channel, uint32_t kind, const void* data, int32_t size) {
    return SharedRing_write(&channel->commands, kind, data, size);
}

bool EngineChannel_hasRoomForCommand(const EngineChannel* channel, int32_t size) {
    return SharedRing_hasRoomFor(&channel->commands, size);
}

int32_t EngineChannel_takeReport(EngineChannel* channel, uint32_t* kind, void* data, int32_t capacity) {
    return SharedRing_read(&channel->reports, kind, data, capacity);
}

bool EngineChannel_reportsBroken(const EngineChannel* channel) { return SharedRing_isBroken(&channel->reports); }

bool EngineChannel_hasReports(const EngineChannel* channel) {
    return SharedRing_hasRecords(&channel->reports);
}

uint64_t EngineChannel_reportsDropped(const EngineChannel* channel) {
    return SharedRing_droppedCount(&channel->reports);
}

// --- Engine -------------------------------------------------------------------

bool EngineChannel_awaitRequest(EngineChannel* channel, int64_t spinNs, int64_t deadlineNs, EngineRequest* request) {
    Shared* shared = channel->shared;
    const int64_t spinUntil = spinNs > 0 ? EngineChannel_monotonicNs() + spinNs : 0;
    for (;;) {
        const uint32_t posted = shared->posted.load(std::memory_order_acquire);
        if (posted != channel->sequence) {
            memcpy(request, &shared->request, sizeof *request);
            request->payloadSize = std::clamp(request->payloadSize, 0, ENGINE_CHANNEL_PAYLOAD_BYTES);
            request->frames = std::clamp(request->frames, 0, channel->periodFrames);
            memcpy(channel->payload, channel->base + channel->layout.requestPayload,
                   static_cast<size_t>(request->payloadSize));
            // A server that gave up on a request posts the next one over
            // it: a copy taken while that happened is taken again.
            if (shared->posted.load(std::memory_order_acquire) != posted) continue;
            channel->sequence = posted;
            return true;
        }
        if (spinUntil != 0 && EngineChannel_monotonicNs() < spinUntil) {
            cpuRelax();
            continue;
        }
        if (deadlineNs != 0 && EngineChannel_monotonicNs() >= deadlineNs) return false;
        shared->engineAsleep.store(1, std::memory_order_seq_cst);
        if (shared->posted.load(std::memory_order_seq_cst) == posted) futexWait(&shared->posted, posted, deadlineNs);
        shared->engineAsleep.store(0, std::memory_order_relaxed);
    }
}

const uint8_t* EngineChannel_requestPayload(const EngineChannel* channel) { return channel->payload; }

const float* EngineChannel_engineInput(const EngineChannel* channel) {
    return reinterpret_cast<const float*>(channel->base + channel->layout.input);
}

float* EngineChannel_engineOutput(EngineChannel* channel) {
    return reinterpret_cast<float*>(channel->base + channel->layout.output);
}

void EngineChannel_answer(EngineChannel* channel, const EngineReply* reply, const void* payload) {
    Shared* shared = channel->shared;
    EngineReply copy = *reply;
    copy.payloadSize = std::clamp(copy.payloadSize, 0, ENGINE_CHANNEL_PAYLOAD_BYTES);
    if (copy.payloadSize > 0 && payload != nullptr) {
        memcpy(channel->base + channel->layout.replyPayload, payload, static_cast<size_t>(copy.payloadSize));
    } else {
        copy.payloadSize = 0;
    }
    memcpy(&shared->reply, &copy, sizeof copy);
    shared->answered.store(channel->sequence, std::memory_order_seq_cst);
    if (shared->serverAsleep.load(std::memory_order_seq_cst) != 0) futexWake(&shared->answered);
}

int32_t EngineChannel_takeCommand(EngineChannel* channel, uint32_t* kind, void* data, int32_t capacity) {
    return SharedRing_read(&channel->commands, kind, data, capacity);
}

bool EngineChannel_sendReport(EngineChannel* channel, uint32_t kind, const void* data, int32_t size) {
    return SharedRing_write(&channel->reports, kind, data, size);
}
