// Turns an engine that works in blocks of its own size into one that takes
// exactly one server period of input and gives exactly one period of output
// each time it is run.
//
// Csound's host buffer is always a multiple of ksmps. When ksmps divides the
// period the engine is asked for a buffer of one period and runs once per
// period ("direct"). Otherwise it is asked for a buffer of one ksmps, and two
// frame FIFOs sit between the period and the engine: the input FIFO starts
// primed with just enough silence that a block is always available, and the
// engine runs as many blocks as it takes to hold at least one period of
// output. What is left over (less than one block) is the adapter's lead,
// reported by PeriodAdapter_framesAhead.
//
// All storage is allocated by PeriodAdapter_init; running a period
// allocates nothing.
#pragma once

#include <csound.h>

#include <cstdint>

struct PeriodAdapter {
    int32_t periodFrames;
    int32_t blockFrames;      // frames of the engine's host buffer
    int32_t inputChannels;    // the engine's input channels
    int32_t outputChannels;   // the engine's output channels
    int32_t direct;           // 1 when blockFrames equals periodFrames
    int32_t primingFrames;    // silence the input FIFO starts with
    float* input;             // input FIFO, (period + block) frames
    int32_t inputFrames;
    float* output;            // output FIFO, (period + block) frames; the
                              // first periodFrames are the current period
    int32_t outputFrames;
    int32_t delivered;        // frames of `output` handed out by the last period
};

// The host buffer size, in frames, to ask Csound for: the period when ksmps
// divides it, otherwise one ksmps.
int32_t PeriodAdapter_engineBufferFrames(int32_t periodFrames, int32_t ksmps);

// Null when a size is below 1 or memory cannot be obtained.
PeriodAdapter* PeriodAdapter_init(int32_t periodFrames, int32_t blockFrames, int32_t inputChannels,
                                  int32_t outputChannels);
void PeriodAdapter_destroy(PeriodAdapter* adapter);
// Back to the state after init: FIFOs primed, nothing ahead.
void PeriodAdapter_reset(PeriodAdapter* adapter);

// Runs the engine for one period. `input` holds `frames` interleaved stereo
// frames (null for silence); the engine's first input channel takes the
// left channel, its second the right one, further channels silence.
// `frames` must be the period size: otherwise nothing runs and -1 is
// returned. Returns 0, or the engine's non-zero result (end of score or
// error), after which the adapter starts over from its primed state.
int PeriodAdapter_perform(PeriodAdapter* adapter, CSOUND* csound, const float* input, int32_t frames);

// The period just produced: periodFrames frames of outputChannels
// interleaved floats.
const float* PeriodAdapter_output(const PeriodAdapter* adapter);
int32_t PeriodAdapter_outputChannels(const PeriodAdapter* adapter);
// Ramps the period just produced down to silence over its first
// `rampFrames` frames (the whole period when it is shorter); the rest of
// the period is silent.
void PeriodAdapter_fadeOut(PeriodAdapter* adapter, int32_t rampFrames);
int32_t PeriodAdapter_periodFrames(const PeriodAdapter* adapter);
// Frames the engine has produced beyond the period just handed out.
int32_t PeriodAdapter_framesAhead(const PeriodAdapter* adapter);
int32_t PeriodAdapter_isDirect(const PeriodAdapter* adapter);
