/*
 * Carries 16-bit samples from the appending thread through a ring to WAV files on disk.
 * WavRecorder_append copies into the ring, advances `written` and posts `wakeup`; writerMain
 * wakes, and drainRing hands the samples to storeSamples, then advances `consumed` to give the
 * space back. The writer thread alone uses the file while it runs; WavRecorder_start and
 * WavRecorder_stop touch it only before that thread is created and after it is joined. Headers,
 * the room left in a part and the check before appending to an earlier file are all worked out
 * from `dataBytes`.
 */
#include "audio/WavRecorder.h"
#include "support/RealtimeLog.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <new>

namespace {

constexpr long WAV_HEADER_BYTES = 44;
constexpr int32_t SAMPLE_BYTES = 2;
// In samples, not bytes: the conversion buffer in writeSamples takes 2048 bytes of stack.
constexpr size_t CONVERSION_CHUNK = 1024;

// Shifting the value makes the result independent of the machine's own byte order: 44100 (0xAC44)
// in 4 bytes becomes 44 AC 00 00.
void putLittleEndian(unsigned char* at, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

int32_t frameBytes(const WavRecorder* recorder) { return recorder->channels * SAMPLE_BYTES; }

// Rewrites the header in place from `dataBytes`, then returns to the end of the samples. Any
// failed step gives false, and the caller decides how to report it.
bool writeHeader(WavRecorder* recorder) {
    if (recorder->file == nullptr) return false;  // a next part could not be created
    unsigned char header[WAV_HEADER_BYTES] = {};
    // Fits 32 bits, with the 36 added below, because storeSamples never fills a part beyond
    // `partLimitBytes`.
    auto dataBytes = static_cast<uint32_t>(recorder->dataBytes.load(std::memory_order_relaxed));
    auto rate = static_cast<uint32_t>(recorder->sampleRate);
    auto blockAlign = static_cast<uint32_t>(frameBytes(recorder));
    std::memcpy(header, "RIFF", 4);
    // The RIFF size leaves out its own 8 bytes: the 44-byte header counts as 36.
    putLittleEndian(header + 4, dataBytes + 36, 4);
    std::memcpy(header + 8, "WAVEfmt ", 8);
    putLittleEndian(header + 16, 16, 4);
    putLittleEndian(header + 20, 1, 2);  // PCM
    putLittleEndian(header + 22, static_cast<uint32_t>(recorder->channels), 2);
    putLittleEndian(header + 24, rate, 4);
    // Bytes per second: 44100 Hz stereo gives 44100 * 4 = 176400.
    putLittleEndian(header + 28, rate * blockAlign, 4);
    putLittleEndian(header + 32, blockAlign, 2);
    putLittleEndian(header + 34, SAMPLE_BYTES * 8, 2);
    std::memcpy(header + 36, "data", 4);
    putLittleEndian(header + 40, dataBytes, 4);
    if (std::fseek(recorder->file, 0, SEEK_SET) != 0) return false;
    bool written = std::fwrite(header, 1, sizeof header, recorder->file) == sizeof header;
    // Without this seek the next samples would overwrite the start of the data.
    bool back = std::fseek(recorder->file, WAV_HEADER_BYTES + long(dataBytes), SEEK_SET) == 0;
    recorder->bytesAtLastHeader = dataBytes;
    // The flush hands header and samples to the system, so they outlive a crash of this process.
    return written && back && std::fflush(recorder->file) == 0;
}

void reportWriteFailure(WavRecorder* recorder) {
    RealtimeLog_print("Recording %s failed: %s\n", recorder->partPath[0] != '\0' ? recorder->partPath : recorder->path,
                std::strerror(errno));
    // From here storeSamples writes nothing more; the next successful opening in WavRecorder_start
    // clears the flag.
    recorder->writeFailed = 1;
}

// Returns the samples written, not bytes; fewer than `count` means the write failed.
size_t writeSamples(FILE* file, const int16_t* samples, size_t count) {
    if constexpr (std::endian::native == std::endian::little) {
        return std::fwrite(samples, SAMPLE_BYTES, count, file);
    } else {
        size_t done = 0;
        unsigned char bytes[CONVERSION_CHUNK * SAMPLE_BYTES];
        while (done < count) {
            size_t chunk = std::min(count - done, CONVERSION_CHUNK);
            for (size_t i = 0; i < chunk; ++i) putLittleEndian(bytes + 2 * i, uint16_t(samples[done + i]), 2);
            size_t n = std::fwrite(bytes, SAMPLE_BYTES, chunk, file);
            done += n;
            if (n < chunk) break;
        }
        return done;
    }
}

int createFile(WavRecorder* recorder, int32_t sampleRate, int32_t channels);

// Writer thread: the current part is full. It is closed with a valid header
// and the recording goes on in the next part.
bool continueInNextPart(WavRecorder* recorder) {
    if (!writeHeader(recorder)) {
        reportWriteFailure(recorder);
        return false;
    }
    std::fclose(recorder->file);
    recorder->file = nullptr;
    const char* full = recorder->partPath[0] != '\0' ? recorder->partPath : recorder->path;
    // A copy, because `full` may point into `partPath`, which is overwritten before the message is
    // printed.
    char finished[sizeof recorder->partPath];
    std::snprintf(finished, sizeof finished, "%s", full);
    // Must come before createFile, which sets `dataBytes` back to 0.
    recorder->earlierPartsBytes.fetch_add(recorder->dataBytes.load(std::memory_order_relaxed),
                                          std::memory_order_relaxed);
    recorder->part += 1;
    WavRecorder_partPath(recorder, recorder->part, recorder->partPath, sizeof recorder->partPath);
    RealtimeLog_print("Recording %s is full (a WAV file holds at most 4 GiB): it goes on in %s\n", finished,
                recorder->partPath);
    if (createFile(recorder, recorder->sampleRate, recorder->channels) != 0) {
        // createFile has already printed the reason, so only the flag is set.
        recorder->writeFailed = 1;
        return false;
    }
    return true;
}

// Writer thread: stores what the ring holds, going on in a next part
// whenever the current one is full.
void storeSamples(WavRecorder* recorder, const int16_t* samples, uint64_t count) {
    while (count > 0 && !recorder->writeFailed) {
        uint64_t dataBytes = recorder->dataBytes.load(std::memory_order_relaxed);
        const uint64_t frame = uint64_t(frameBytes(recorder));
        // Rounded down to whole frames so that no frame is split between two files, but never
        // below one frame, or the loop would open parts forever. With 4-byte frames a limit of 10
        // becomes 8, and a limit of 1 becomes 4.
        const uint64_t limit = std::max(recorder->partLimitBytes - recorder->partLimitBytes % frame, frame);
        uint64_t room = limit > dataBytes ? limit - dataBytes : 0;
        // Fullness is looked at only while samples are waiting, so a recording that ends exactly
        // at the limit leaves no empty next part. With a limit of 8 bytes and 4 already stored, 6
        // samples go as 2 into this part and 4 into the next.
        if (room == 0) {
            if (!continueInNextPart(recorder)) return;
            continue;
        }
        uint64_t bytes = std::min(count * SAMPLE_BYTES, room);
        size_t stored = writeSamples(recorder->file, samples, size_t(bytes / SAMPLE_BYTES));
        // Counts even a short write, so a later header covers what did reach the file.
        recorder->dataBytes.store(dataBytes + stored * SAMPLE_BYTES, std::memory_order_relaxed);
        if (stored * SAMPLE_BYTES < bytes) return reportWriteFailure(recorder);
        samples += stored;
        count -= stored;
    }
}

// Runs on the writer thread. The acquire load of `written` pairs with the release store in
// WavRecorder_append, so the samples up to `end` are complete.
void drainRing(WavRecorder* recorder) {
    uint64_t read = recorder->consumed.load(std::memory_order_relaxed);
    uint64_t end = recorder->written.load(std::memory_order_acquire);
    while (read < end) {
        uint64_t index = read % recorder->ringSamples;
        // Stops at the ring's end, and the next round begins at index 0: with 8 samples of ring,
        // `read` 6 and `end` 11, it takes 2 samples and then 3.
        uint64_t count = std::min(end - read, recorder->ringSamples - index);
        storeSamples(recorder, recorder->ring + index, count);
        // Advances even after a write failure, so the ring keeps emptying and the audio thread can
        // go on appending.
        read += count;
    }
    // Only now may the producer reuse these slots; releasing them earlier would let it overwrite
    // samples still being written out.
    recorder->consumed.store(read, std::memory_order_release);
    uint64_t oneSecond = uint64_t(recorder->sampleRate) * uint64_t(frameBytes(recorder));
    uint64_t dataBytes = recorder->dataBytes.load(std::memory_order_relaxed);
    // The subtraction cannot wrap when a new part begins: createFile's header write sets
    // `bytesAtLastHeader` to 0 along with `dataBytes`.
    if (!recorder->writeFailed && dataBytes - recorder->bytesAtLastHeader >= oneSecond && !writeHeader(recorder)) {
        reportWriteFailure(recorder);
    }
}

void* writerMain(void* argument) {
    auto* recorder = static_cast<WavRecorder*>(argument);
    for (;;) {
        // A signal can interrupt the wait, which is then simply repeated. One drain may serve
        // several posts; the wake-ups left over find the ring empty.
        while (sem_wait(&recorder->wakeup) != 0 && errno == EINTR) {
        }
        // Read the flag first: everything appended before the stop request
        // is then visible to this last drain.
        bool stopping = recorder->stopping.load(std::memory_order_acquire) != 0;
        drainRing(recorder);
        if (stopping) return nullptr;
    }
}

// Accepts a file at least as long as the header plus our data and leaves the position right after
// that data, so appending overwrites anything beyond it. A shorter file is refused.
bool fileHoldsOurData(WavRecorder* recorder) {
    long expected = WAV_HEADER_BYTES + long(recorder->dataBytes.load(std::memory_order_relaxed));
    if (std::fseek(recorder->file, 0, SEEK_END) != 0 || std::ftell(recorder->file) < expected) return false;
    return std::fseek(recorder->file, expected, SEEK_SET) == 0;
}

// A later start of the same run continues the file it left.
bool reopenForAppending(WavRecorder* recorder) {
    // "r+b" neither creates nor truncates: a file that has been removed makes this fail, and
    // openFile then starts over.
    recorder->file = std::fopen(recorder->partPath, "r+b");
    if (recorder->file == nullptr) return false;
    if (fileHoldsOurData(recorder)) return true;
    std::fclose(recorder->file);
    recorder->file = nullptr;
    return false;
}

// Truncates or creates the file at `partPath`, which the caller must have set. On failure `file`
// is null again.
int createFile(WavRecorder* recorder, int32_t sampleRate, int32_t channels) {
    recorder->file = std::fopen(recorder->partPath, "wb");
    if (recorder->file == nullptr) {
        RealtimeLog_print("Recording disabled: cannot create %s: %s\n", recorder->partPath, std::strerror(errno));
        return -1;
    }
    // A next part keeps the format: the audio thread reads `channels` while
    // the writer goes on, so it is written only when it changes (at start).
    if (recorder->sampleRate != sampleRate) recorder->sampleRate = sampleRate;
    if (recorder->channels != channels) recorder->channels = channels;
    // Before writeHeader, which takes the sizes from it.
    recorder->dataBytes.store(0, std::memory_order_relaxed);
    if (!writeHeader(recorder)) {
        RealtimeLog_print("Recording disabled: cannot write %s: %s\n", recorder->partPath, std::strerror(errno));
        std::fclose(recorder->file);
        recorder->file = nullptr;
        return -1;
    }
    return 0;
}

int openFile(WavRecorder* recorder, int32_t sampleRate, int32_t channels) {
    // Never true on a first start: the rate is still 0 then, and WavRecorder_start refuses a rate
    // of 0.
    bool sameFormat = recorder->sampleRate == sampleRate && recorder->channels == channels;
    if (sameFormat && reopenForAppending(recorder)) return 0;
    if (recorder->sampleRate != 0 && !sameFormat) {
        RealtimeLog_print("Recording %s starts over at %d Hz, %d channels\n", recorder->path, sampleRate, channels);
    }
    // A new run, or a new format: from the first part again.
    recorder->part = 1;
    WavRecorder_partPath(recorder, 1, recorder->partPath, sizeof recorder->partPath);
    recorder->earlierPartsBytes.store(0, std::memory_order_relaxed);
    return createFile(recorder, sampleRate, channels);
}

int startWriter(WavRecorder* recorder) {
    if (sem_init(&recorder->wakeup, 0, 0) != 0) {
        RealtimeLog_print("Recording disabled: %s\n", std::strerror(errno));
        return -1;
    }
    // The previous stop left this at 1; a new writer would see it and quit after a single drain.
    recorder->stopping.store(0, std::memory_order_relaxed);
    int err = pthread_create(&recorder->writer, nullptr, writerMain, recorder);
    if (err != 0) {
        // pthread_create returns its error instead of setting errno, hence `err` here.
        RealtimeLog_print("Recording disabled: cannot start the writer thread: %s\n", std::strerror(err));
        sem_destroy(&recorder->wakeup);
        return -1;
    }
    return 0;
}

void releaseRing(WavRecorder* recorder) {
    delete[] recorder->ring;
    recorder->ring = nullptr;
    recorder->ringSamples = 0;
}

void closeFile(WavRecorder* recorder) {
    if (recorder->file == nullptr) return;
    std::fclose(recorder->file);
    recorder->file = nullptr;
}

}  // namespace

WavRecorder* WavRecorder_init(const char* path) {
    // The longest path accepted is 1023 bytes, which leaves room for the terminating zero.
    if (path == nullptr || path[0] == '\0' || std::strlen(path) >= size_t(WAV_RECORDER_PATH_SIZE)) return nullptr;
    // The braces zero every field; a `sampleRate` of 0 is what marks a recorder not yet started.
    auto* recorder = new (std::nothrow) WavRecorder{};
    if (recorder == nullptr) {
        RealtimeLog_print("%s\n", "WavRecorder: out of memory");
        return nullptr;
    }
    std::snprintf(recorder->path, sizeof recorder->path, "%s", path);
    recorder->part = 1;
    recorder->partLimitBytes = WAV_RECORDER_MAX_DATA_BYTES;
    return recorder;
}

void WavRecorder_destroy(WavRecorder* recorder) {
    if (recorder == nullptr) return;
    WavRecorder_stop(recorder);
    delete recorder;
}

// When already recording it returns 0 and ignores the arguments, even if the format differs. After
// a failure the ring and file are released, so it can be called again.
int WavRecorder_start(WavRecorder* recorder, int32_t sampleRate, int32_t channels, int32_t ringFrames) {
    if (recorder->isRecording) return 0;
    if (sampleRate <= 0 || channels <= 0 || ringFrames <= 0) return -1;
    int result = openFile(recorder, sampleRate, channels);
    if (result == 0) {
        // Whole frames, so the wrap falls between frames: 1024 stereo frames make 2048 samples.
        recorder->ringSamples = uint64_t(ringFrames) * uint64_t(channels);
        recorder->ring = new (std::nothrow) int16_t[recorder->ringSamples];
        if (recorder->ring == nullptr) {
            RealtimeLog_print("%s\n", "Recording disabled: out of memory");
            result = -1;
        }
    }
    if (result == 0) {
        recorder->written.store(0, std::memory_order_relaxed);
        recorder->consumed.store(0, std::memory_order_relaxed);
        recorder->writeFailed = 0;
        result = startWriter(recorder);
    }
    if (result != 0) {
        releaseRing(recorder);
        closeFile(recorder);
        return -1;
    }
    recorder->isRecording = 1;
    return 0;
}

// Must not overlap WavRecorder_append, since the semaphore and the ring it uses are destroyed
// here.
void WavRecorder_stop(WavRecorder* recorder) {
    if (!recorder->isRecording) return;
    recorder->stopping.store(1, std::memory_order_release);
    // The writer may be asleep on an empty ring; without this post the join would never return.
    sem_post(&recorder->wakeup);
    pthread_join(recorder->writer, nullptr);
    sem_destroy(&recorder->wakeup);
    if (recorder->file != nullptr && !writeHeader(recorder) && !recorder->writeFailed) reportWriteFailure(recorder);
    uint64_t dropped = recorder->framesDropped.load(std::memory_order_relaxed);
    // `framesDropped` runs on across starts, so only the drops since the last message are printed.
    if (dropped > recorder->framesDroppedReported) {
        RealtimeLog_print("Recording %s dropped %llu frames\n", recorder->path,
                    static_cast<unsigned long long>(dropped - recorder->framesDroppedReported));
        recorder->framesDroppedReported = dropped;
    }
    closeFile(recorder);
    releaseRing(recorder);
    recorder->isRecording = 0;
}

// Accepts whole frames from the front of the block and drops its tail. With 8 samples of ring,
// `written` 14 and `consumed` 10, 2 stereo frames are free: of 3 offered, 2 are copied as 2
// samples at index 6 and 2 at index 0, and 1 is counted as dropped.
int32_t WavRecorder_append(WavRecorder* recorder, const int16_t* samples, int32_t frames) {
    if (!recorder->isRecording || samples == nullptr || frames <= 0) return 0;
    auto channels = uint64_t(recorder->channels);
    uint64_t write = recorder->written.load(std::memory_order_relaxed);
    uint64_t read = recorder->consumed.load(std::memory_order_acquire);
    uint64_t freeFrames = (recorder->ringSamples - (write - read)) / channels;
    uint64_t accepted = std::min(uint64_t(frames), freeFrames);
    uint64_t remaining = accepted * channels;
    const int16_t* from = samples;
    while (remaining > 0) {
        uint64_t index = write % recorder->ringSamples;
        uint64_t count = std::min(remaining, recorder->ringSamples - index);
        std::memcpy(recorder->ring + index, from, count * sizeof(int16_t));
        from += count;
        write += count;
        remaining -= count;
    }
    // The release store publishes the copied samples; it must follow the copying, or the writer
    // could read stale slots.
    recorder->written.store(write, std::memory_order_release);
    sem_post(&recorder->wakeup);
    if (accepted < uint64_t(frames)) {
        recorder->framesDropped.fetch_add(uint64_t(frames) - accepted, std::memory_order_relaxed);
    }
    return int32_t(accepted);
}

int WavRecorder_isRecording(const WavRecorder* recorder) { return recorder->isRecording; }

const char* WavRecorder_path(const WavRecorder* recorder) { return recorder->path; }

uint64_t WavRecorder_framesRecorded(const WavRecorder* recorder) {
    // Before the first start `channels` is 0, and the division below would be by zero.
    if (recorder->channels <= 0) return 0;
    const uint64_t bytes = recorder->earlierPartsBytes.load(std::memory_order_relaxed) +
                           recorder->dataBytes.load(std::memory_order_relaxed);
    return bytes / uint64_t(frameBytes(recorder));
}

// Builds from `path` alone, so `text` may be the recorder's own `partPath` and numbers never pile
// up.
void WavRecorder_partPath(const WavRecorder* recorder, int32_t part, char* text, int32_t size) {
    if (size <= 0) return;
    if (part <= 1) {
        std::snprintf(text, size_t(size), "%s", recorder->path);
        return;
    }
    // The number goes before the extension of the file's own name (not a
    // dot in a directory's name, nor the leading dot of a hidden file).
    const char* name = std::strrchr(recorder->path, '/');
    name = name == nullptr ? recorder->path : name + 1;
    const char* dot = std::strrchr(name, '.');
    // With no extension the number goes at the end: "take" becomes "take-2", and ".take" becomes
    // ".take-2".
    if (dot == nullptr || dot == name) dot = name + std::strlen(name);
    // For "/a.b/out.wav" the stem is the 8 characters "/a.b/out", giving "/a.b/out-2.wav" for part
    // 2.
    const int stem = int(dot - recorder->path);
    std::snprintf(text, size_t(size), "%.*s-%d%s", stem, recorder->path, part, dot);
}

void WavRecorder_setPartLimit(WavRecorder* recorder, uint64_t bytes) {
    // A limit of 0 becomes 1, which storeSamples raises to one frame; the upper bound keeps the
    // header's size fields within 32 bits.
    recorder->partLimitBytes = std::clamp<uint64_t>(bytes, 1, WAV_RECORDER_MAX_DATA_BYTES);
}

uint64_t WavRecorder_framesDropped(const WavRecorder* recorder) {
    return recorder->framesDropped.load(std::memory_order_relaxed);
}
