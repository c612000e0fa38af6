// Keeps the audio device open while instances want to perform, and brings it
// back when it fails: a device that cannot be opened (busy, a rate refused,
// not plugged in) is tried again and again, and a device lost while playing
// (unplugged) is closed and opened again the same way. The performance loop
// only calls this module; it never opens or closes the device itself.
//
// Retries follow a backoff: 0.1 s after the first failure, doubling to at
// most 2 s (0.1, 0.2, 0.4, 0.8, 1.6, 2, 2, ...). The first retry comes soon,
// so a device that was busy for a moment (another program closing it) costs
// only a tenth of a second; the doubling keeps a long outage to about one
// attempt, and one line of the server's output, every 2 s; the cap brings a
// device that is plugged in again back within 2 s. The backoff starts over
// at 0.1 s only after the device has worked for 2 s, so one that fails each
// time right after opening is not reopened (and reported) faster than that.
//
// Each change is reported once through the loop's callback, with a text for
// the clients ending in "\n" (NAME is the device name, REASON is
// AudioIO_failure's, ALSA's words where it gave any):
//   DEVICE_RECOVERY_OPEN_FAILED  "audio device NAME could not be opened: REASON\n"
//                                e.g. "... could not be opened: Device or resource busy\n"
//   DEVICE_RECOVERY_LOST         "audio device NAME was lost: REASON\n"
//                                e.g. "... was lost: No such device\n"
//   DEVICE_RECOVERY_BACK         "audio device NAME is open again\n"
// The retries in between report nothing. The clock device never fails.
//
// How the performance loop calls it (all on the loop's thread; the callback
// runs inside DeviceRecovery_open and DeviceRecovery_checkTransfer):
//
//   recovery = DeviceRecovery_init(audio, channels, rate, 2 * periodSize, report, user);
//   for (;;) {                                   // idle
//       wait in select() for a control byte, with the timeout
//           DeviceRecovery_waitMilliseconds(recovery)   (-1: no timeout)
//       on a shutdown: leave
//       if no instance is left:     DeviceRecovery_close(recovery); continue;
//       if (!DeviceRecovery_open(recovery)) continue;   // a retry is scheduled
//       for (;;) {                               // performing
//           int frames = AudioIO_read(audio);
//           if (!DeviceRecovery_checkTransfer(recovery, frames)) break;
//           ... perform, mix, convert ...
//           int written = AudioIO_write(audio, AudioIO_outputBuffer(audio), periodSize);
//           if (!DeviceRecovery_checkTransfer(recovery, written)) break;
//           if (no instance is left) { DeviceRecovery_close(recovery); break; }
//       }
//   }
//   DeviceRecovery_destroy(recovery);            // closes the device
//
// DeviceRecovery_open is called both when a control byte asks for the
// device and when the wait times out: it opens when no retry is scheduled
// or the scheduled one is due, and otherwise does nothing, so a burst of
// requests cannot hammer a failing device. A loop that follows this never
// spins: while the device is down it sleeps in select until the next retry.
#pragma once

#include <cstdint>

#include "audio/AudioIO.h"

enum DeviceRecoveryEvent : int32_t {
    DEVICE_RECOVERY_OPEN_FAILED = 1,
    DEVICE_RECOVERY_LOST = 2,
    DEVICE_RECOVERY_BACK = 3,
};

// Called once per event with a text ending in "\n"; the text lives until the
// next event.
typedef void (*DeviceRecoveryReport)(void* user, int32_t event, const char* text);
// The present moment in nanoseconds on a monotonic clock.
typedef int64_t (*DeviceRecoveryClock)(void* user);

constexpr int64_t DEVICE_RECOVERY_FIRST_DELAY_NS = 100000000;  // 0.1 s
constexpr int64_t DEVICE_RECOVERY_MAX_DELAY_NS = 2000000000;   // 2 s
constexpr int32_t DEVICE_RECOVERY_TEXT_SIZE = AUDIOIO_NAME_SIZE + AUDIOIO_FAILURE_SIZE + 64;

struct DeviceRecovery {
    AudioIO* audio;  // not owned
    int32_t channels;
    int32_t sampleRate;
    int32_t bufferFrames;
    DeviceRecoveryReport report;
    void* reportUser;
    DeviceRecoveryClock clock;
    void* clockUser;

    int failing;         // a failure was reported; the device has not opened since
    int retryScheduled;  // closed, wanted, and waiting for retryAt
    int64_t retryAt;
    int64_t delay;       // before the retry that follows the next failure
    int64_t openedAt;
    int64_t attempts;    // opens tried since init
    char text[DEVICE_RECOVERY_TEXT_SIZE];
};

// For a device opened with these settings, as AudioIO_open takes them (the
// loop's buffer is two periods). `report` may be null. Null when memory fails.
DeviceRecovery* DeviceRecovery_init(AudioIO* audio, int32_t channels, int32_t sampleRate, int32_t bufferFrames,
                                    DeviceRecoveryReport report, void* user);
// Closes the device if it is open.
void DeviceRecovery_destroy(DeviceRecovery* recovery);
// The rate of the next open (the device keeps its rate while it is open).
void DeviceRecovery_setSampleRate(DeviceRecovery* recovery, int32_t sampleRate);
// Replaces the monotonic clock, so tests can step time instead of sleeping.
void DeviceRecovery_setClock(DeviceRecovery* recovery, DeviceRecoveryClock clock, void* user);

// Instances want the device. Opens it now unless a retry is scheduled and
// not yet due. 1 when the device is open after the call, 0 when it is not:
// a retry is then scheduled (see DeviceRecovery_waitMilliseconds).
int DeviceRecovery_open(DeviceRecovery* recovery);
// Takes the result of AudioIO_read or AudioIO_write. 1: go on performing.
// 0: the device was lost (it is now closed, the loss reported and a reopen
// scheduled) or is not open; leave the performing loop and wait. Costs one
// comparison while the device works.
int DeviceRecovery_checkTransfer(DeviceRecovery* recovery, int result);
// Milliseconds until the scheduled retry (0 when it is due, rounded up
// otherwise so a wait never ends before it), or -1 when none is scheduled.
int DeviceRecovery_waitMilliseconds(const DeviceRecovery* recovery);
// No instance wants the device any more: closes it and forgets any retry.
// A failure that was reported and not mended is forgotten too; the next
// DeviceRecovery_open starts afresh and reports anew.
void DeviceRecovery_close(DeviceRecovery* recovery);

int DeviceRecovery_isOpen(const DeviceRecovery* recovery);
int64_t DeviceRecovery_attempts(const DeviceRecovery* recovery);
