// Records the frames sent to the audio device into a 16-bit WAV file.
//
// The audio thread hands frames over with WavRecorder_append, which copies
// them into a ring allocated at start and never waits: a writer thread of the
// recorder moves them to the disk. When the ring is full (the disk has
// stalled for seconds) the frames that do not fit are dropped and counted.
//
// One recorder serves one path for the life of the server. The first start
// creates (truncates) the file; every later start appends to it, so the
// stretches of performing of one server run end up in one WAV. Every stop
// leaves a valid header; while recording the header is also brought up to
// date about once a second, so even a server that dies leaves a readable file.
//
// A WAV file holds at most 4 GiB of samples (6 h 45 min of 16-bit stereo at
// 44.1 kHz). When the file is full the recorder closes it, valid, and goes on
// in a numbered next file: "out.wav", then "out-2.wav", "out-3.wav" and so on
// (the number goes before the extension), each a plain WAV that any program
// reads; played one after another they are the whole recording, without a
// frame lost or repeated. A later start appends to the part it left off in.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <pthread.h>
#include <semaphore.h>

constexpr int32_t WAV_RECORDER_PATH_SIZE = 1024;
constexpr int32_t WAV_RECORDER_RING_SECONDS = 4;

// The most sample bytes one WAV file holds: its RIFF size field (data + 36)
// has 32 bits.
constexpr uint64_t WAV_RECORDER_MAX_DATA_BYTES = 0xFFFFFFFFull - 36;

struct WavRecorder {
    char path[WAV_RECORDER_PATH_SIZE];
    char partPath[WAV_RECORDER_PATH_SIZE + 16];  // the file being written: path, or its numbered next one
    int32_t part;                                // 1 for path itself, 2 for "-2" ...
    uint64_t partLimitBytes;                     // WAV_RECORDER_MAX_DATA_BYTES but in tests
    FILE* file;
    int32_t sampleRate;  // of the file's data; 0 before the first start
    int32_t channels;
    std::atomic<uint64_t> dataBytes;  // in the current part so far, across starts
    std::atomic<uint64_t> earlierPartsBytes;  // in the parts before it
    uint64_t bytesAtLastHeader;
    int isRecording;     // between a successful start and stop
    int writeFailed;     // the writer has given up on the disk

    // Single producer (the audio thread), single consumer (the writer).
    int16_t* ring;
    uint64_t ringSamples;
    std::atomic<uint64_t> written;  // samples appended, ever
    std::atomic<uint64_t> consumed; // samples taken by the writer, ever
    std::atomic<uint64_t> framesDropped;
    uint64_t framesDroppedReported;
    std::atomic<int> stopping;
    sem_t wakeup;
    pthread_t writer;
};

// A recorder for `path`; nothing is created until WavRecorder_start. Null
// when the path is empty, too long or memory fails.
WavRecorder* WavRecorder_init(const char* path);
// Stops the recorder if it is recording.
void WavRecorder_destroy(WavRecorder* recorder);

// Opens the file (created on the first start, appended to afterwards; a
// change of rate or channels starts it over) and starts the writer with a
// ring of `ringFrames` frames. 0, or -1 after one line on standard output
// when the file cannot be created or written, or memory or the thread fails.
int WavRecorder_start(WavRecorder* recorder, int32_t sampleRate, int32_t channels, int32_t ringFrames);
// Writes what is left in the ring, makes the header valid and closes the
// file. Nothing happens when not recording.
void WavRecorder_stop(WavRecorder* recorder);

// Copies `frames` interleaved frames into the ring without blocking. Returns
// the frames accepted; those that do not fit are dropped and counted.
int32_t WavRecorder_append(WavRecorder* recorder, const int16_t* samples, int32_t frames);

int WavRecorder_isRecording(const WavRecorder* recorder);
const char* WavRecorder_path(const WavRecorder* recorder);
// The file that part `part` (1, 2, ...) of the recording goes to.
void WavRecorder_partPath(const WavRecorder* recorder, int32_t part, char* text, int32_t size);
// Frames in the files, once stopped (or written so far, while recording).
uint64_t WavRecorder_framesRecorded(const WavRecorder* recorder);
// Lets a test fill a part after `bytes` (rounded down to whole frames)
// instead of 4 GiB, to see the recording go on in the next file without
// writing gigabytes. Call it before the first start.
void WavRecorder_setPartLimit(WavRecorder* recorder, uint64_t bytes);
uint64_t WavRecorder_framesDropped(const WavRecorder* recorder);
