/*
 * Decides when a failed audio device may be opened again and tells the loop what changed. Opening
 * and checking a transfer both lead, on failure, through one path that reports the outage if it is
 * new and then schedules a retry; the wait function turns that schedule into a timeout. The
 * failing flag decides what is reported, while the retry flag and moment decide when to act, so an
 * outage can go on silently across many attempts. Time comes from a replaceable clock, read at
 * most once per decision.
 */
#include "audio/DeviceRecovery.h"
#include "support/RealtimeLog.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <new>

namespace {

constexpr int64_t NANOSECONDS_PER_MILLISECOND = 1000000;

int64_t monotonicNanoseconds(void*) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int64_t now(const DeviceRecovery* recovery) { return recovery->clock(recovery->clockUser); }

const char* failureOf(const DeviceRecovery* recovery) {
    const char* failure = AudioIO_failure(recovery->audio);
    return failure[0] != '\0' ? failure : "no reason given";
}

// Formats into the recovery's own buffer, so the text outlives this call but is overwritten by the
// next event. The text is written even when there is no callback to receive it.
void report(DeviceRecovery* recovery, int32_t event) {
    const char* name = AudioIO_deviceName(recovery->audio);
    switch (event) {
    case DEVICE_RECOVERY_OPEN_FAILED:
        std::snprintf(recovery->text, sizeof recovery->text, "audio device %s could not be opened: %s\n", name,
                      failureOf(recovery));
        break;
    case DEVICE_RECOVERY_LOST:
        std::snprintf(recovery->text, sizeof recovery->text, "audio device %s was lost: %s\n", name,
                      failureOf(recovery));
        break;
    default:
        std::snprintf(recovery->text, sizeof recovery->text, "audio device %s is open again\n", name);
        break;
    }
    if (recovery->report != nullptr) recovery->report(recovery->reportUser, event, recovery->text);
}

// The device is down: the next open waits for the current delay, and the one
// after it for twice as long, up to the cap.
void scheduleRetry(DeviceRecovery* recovery, int64_t moment) {
    recovery->retryScheduled = 1;
    recovery->retryAt = moment + recovery->delay;
    // The current delay is used before it is doubled: a first failure waits 0.1 s and leaves 0.2 s
    // for the next. From 1.6 s the doubling gives 3.2 s, which is cut to 2 s.
    recovery->delay = std::min(2 * recovery->delay, DEVICE_RECOVERY_MAX_DELAY_NS);
}

// Reports the first failure of an outage only: the retries that follow say
// nothing until the device opens again.
void fail(DeviceRecovery* recovery, int32_t event, int64_t moment) {
    if (!recovery->failing) report(recovery, event);
    recovery->failing = 1;
    scheduleRetry(recovery, moment);
}

bool retryIsDue(const DeviceRecovery* recovery, int64_t moment) {
    return !recovery->retryScheduled || moment >= recovery->retryAt;
}

int attemptOpen(DeviceRecovery* recovery, int64_t moment) {
    // This attempt uses up the scheduled retry. If the open fails, fail() schedules a new one
    // counted from the same moment.
    recovery->retryScheduled = 0;
    recovery->attempts += 1;
    if (AudioIO_open(recovery->audio, recovery->channels, recovery->sampleRate, recovery->bufferFrames) != 0) {
        fail(recovery, DEVICE_RECOVERY_OPEN_FAILED, moment);
        return 0;
    }
    recovery->openedAt = moment;
    // Only an outage that was reported is reported as over, so an ordinary first open says
    // nothing. The delay is left as it has grown; deviceLost() decides later whether the device
    // worked long enough to reset it.
    if (recovery->failing) report(recovery, DEVICE_RECOVERY_BACK);
    recovery->failing = 0;
    return 1;
}

void deviceLost(DeviceRecovery* recovery) {
    int64_t moment = now(recovery);
    // A device that worked for a while had one failure, not an outage that
    // goes on: its reopening starts again from the shortest delay.
    if (moment - recovery->openedAt >= DEVICE_RECOVERY_MAX_DELAY_NS) recovery->delay = DEVICE_RECOVERY_FIRST_DELAY_NS;
    // Reported before the close, so the failure text is fetched from AudioIO while the device is
    // still open. The callback therefore also runs before the close.
    fail(recovery, DEVICE_RECOVERY_LOST, moment);
    AudioIO_close(recovery->audio);
}

}  // namespace

DeviceRecovery* DeviceRecovery_init(AudioIO* audio, int32_t channels, int32_t sampleRate, int32_t bufferFrames,
                                    DeviceRecoveryReport report, void* user) {
    auto* recovery = new (std::nothrow) DeviceRecovery{};
    if (recovery == nullptr) {
        RealtimeLog_print("%s\n", "DeviceRecovery: out of memory");
        return nullptr;
    }
    recovery->audio = audio;
    recovery->channels = channels;
    recovery->sampleRate = sampleRate;
    recovery->bufferFrames = bufferFrames;
    recovery->report = report;
    recovery->reportUser = user;
    recovery->clock = monotonicNanoseconds;
    recovery->delay = DEVICE_RECOVERY_FIRST_DELAY_NS;
    return recovery;
}

void DeviceRecovery_setSampleRate(DeviceRecovery* recovery, int32_t sampleRate) { recovery->sampleRate = sampleRate; }

void DeviceRecovery_destroy(DeviceRecovery* recovery) {
    if (recovery == nullptr) return;
    DeviceRecovery_close(recovery);
    delete recovery;
}

void DeviceRecovery_setClock(DeviceRecovery* recovery, DeviceRecoveryClock clock, void* user) {
    // A null clock puts the default one back, which ignores its user pointer.
    recovery->clock = clock != nullptr ? clock : monotonicNanoseconds;
    recovery->clockUser = user;
}

int DeviceRecovery_open(DeviceRecovery* recovery) {
    // An open device needs no clock reading and does not count as an attempt.
    if (AudioIO_isOpen(recovery->audio)) return 1;
    int64_t moment = now(recovery);
    if (!retryIsDue(recovery, moment)) return 0;
    return attemptOpen(recovery, moment);
}

int DeviceRecovery_checkTransfer(DeviceRecovery* recovery, int result) {
    if (result >= 0) return 1;
    // A failed transfer on an open device is a loss. On a closed one it is not reported, and a
    // retry that is already scheduled keeps its moment, so repeated calls cannot shorten the
    // backoff.
    if (AudioIO_isOpen(recovery->audio)) {
        deviceLost(recovery);
    } else if (!recovery->retryScheduled) {
        // Closed behind this module's back: open again at the next call,
        // which the loop makes after a wait, so nothing spins.
        recovery->retryScheduled = 1;
        recovery->retryAt = now(recovery);
    }
    return 0;
}

int DeviceRecovery_waitMilliseconds(const DeviceRecovery* recovery) {
    if (!recovery->retryScheduled) return -1;
    int64_t remaining = recovery->retryAt - now(recovery);
    if (remaining <= 0) return 0;
    // 1 ns left gives 1 ms and 1500000 ns gives 2 ms. Rounding down would wake the loop early,
    // find the retry not due and ask for a wait of 0 ms over and over.
    return int((remaining + NANOSECONDS_PER_MILLISECOND - 1) / NANOSECONDS_PER_MILLISECOND);
}

void DeviceRecovery_close(DeviceRecovery* recovery) {
    AudioIO_close(recovery->audio);
    recovery->failing = 0;
    recovery->retryScheduled = 0;
    // The attempts counter is not reset here, since it runs from init.
    recovery->delay = DEVICE_RECOVERY_FIRST_DELAY_NS;
}

int DeviceRecovery_isOpen(const DeviceRecovery* recovery) { return AudioIO_isOpen(recovery->audio); }

int64_t DeviceRecovery_attempts(const DeviceRecovery* recovery) { return recovery->attempts; }
