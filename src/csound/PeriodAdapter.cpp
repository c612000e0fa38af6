/*
 * Lets an engine that performs in blocks of one size serve a device that asks for periods of
 * another. When the sizes are equal, samples are converted straight between the engine's buffers
 * and the adapter's output; otherwise they pass through an input and an output FIFO, with enough
 * silence put in first that no period runs short. Each perform call first drops the period
 * delivered by the call before, so the output can be read or faded in place between calls. An
 * engine result other than 0 empties the FIFOs back to their starting state.
 */
#include "csound/PeriodAdapter.h"

#include <algorithm>

#include <cstring>
#include <new>
#include <numeric>

namespace {

constexpr int32_t DEVICE_CHANNELS = 2;

// Device frames (interleaved stereo) into `channels` interleaved channels of
// the engine's layout.
template <typename Sample>
void spreadDeviceFrames(Sample* destination, int32_t channels, const float* source, int32_t frames) {
    if (source != nullptr && channels == DEVICE_CHANNELS) {
        // The usual stereo engine: the same layout, one straight conversion
        // the compiler can vectorise, instead of a test per sample.
        const int64_t count = static_cast<int64_t>(frames) * DEVICE_CHANNELS;
        for (int64_t i = 0; i < count; ++i) destination[i] = static_cast<Sample>(source[i]);
        return;
    }
    // A null source gives silence. A mono engine hears only the device's left channel, and engine
    // channels past the second are filled with zeros.
    for (int32_t frame = 0; frame < frames; ++frame) {
        for (int32_t channel = 0; channel < channels; ++channel) {
            const bool fromDevice = source != nullptr && channel < DEVICE_CHANNELS;
            destination[frame * channels + channel] =
                fromDevice ? static_cast<Sample>(source[frame * DEVICE_CHANNELS + channel]) : Sample{0};
        }
    }
}

template <typename To, typename From>
void convertSamples(To* destination, const From* source, int64_t count) {
    for (int64_t i = 0; i < count; ++i) destination[i] = static_cast<To>(source[i]);
}

// With no channels the size is that of one, so a null result always means that memory failed.
float* allocateFrames(int32_t frames, int32_t channels) {
    const int64_t count = static_cast<int64_t>(frames) * (channels > 0 ? channels : 1);
    return new (std::nothrow) float[static_cast<size_t>(count)]{};
}

// Moves the kept frames to the start, so the FIFO's front is always at index 0. The two ranges may
// overlap, hence memmove. With 0 channels only the frame count changes.
void dropFront(float* fifo, int32_t channels, int32_t* frames, int32_t dropped) {
    const int32_t kept = *frames - dropped;
    if (kept > 0 && dropped > 0) {
        memmove(fifo, fifo + static_cast<int64_t>(dropped) * channels,
                static_cast<size_t>(kept) * static_cast<size_t>(channels) * sizeof(float));
    }
    *frames = kept;
}

int performDirect(PeriodAdapter* adapter, CSOUND* csound, const float* input) {
    const int32_t frames = adapter->periodFrames;
    if (adapter->inputChannels > 0) {
        spreadDeviceFrames(csoundGetInputBuffer(csound), adapter->inputChannels, input, frames);
    }
    const int result = csoundPerformBuffer(csound);
    // Besides errors, csoundPerformBuffer returns nonzero when the score has ended, so this is
    // also the ordinary way to finish.
    if (result != 0) return result;
    convertSamples(adapter->output, csoundGetOutputBuffer(csound),
                   static_cast<int64_t>(frames) * adapter->outputChannels);
    adapter->outputFrames = frames;
    return 0;
}

// One engine block from the front of the input FIFO (from `offset` frames
// on) onto the end of the output FIFO.
int performBlock(PeriodAdapter* adapter, CSOUND* csound, int32_t offset) {
    const int32_t block = adapter->blockFrames;
    const int32_t inputChannels = adapter->inputChannels;
    const int32_t outputChannels = adapter->outputChannels;
    if (inputChannels > 0) {
        convertSamples(csoundGetInputBuffer(csound), adapter->input + static_cast<int64_t>(offset) * inputChannels,
                       static_cast<int64_t>(block) * inputChannels);
    }
    const int result = csoundPerformBuffer(csound);
    if (result != 0) return result;
    convertSamples(adapter->output + static_cast<int64_t>(adapter->outputFrames) * outputChannels,
                   csoundGetOutputBuffer(csound), static_cast<int64_t>(block) * outputChannels);
    // Counted only after the engine succeeded; the next block is written from here.
    adapter->outputFrames += block;
    return 0;
}

int performThroughFifos(PeriodAdapter* adapter, CSOUND* csound, const float* input) {
    const int32_t period = adapter->periodFrames;
    const int32_t inputChannels = adapter->inputChannels;
    if (inputChannels > 0) {
        spreadDeviceFrames(adapter->input + static_cast<int64_t>(adapter->inputFrames) * inputChannels, inputChannels,
                           input, period);
    }
    adapter->inputFrames += period;

    int32_t consumed = 0;
    // Period 64 and block 48, primed with 32 frames: the first call holds 96 input frames and runs
    // two blocks, leaving 0 in and 32 out beyond the period. The second runs one block and leaves
    // 16 and 16, the third one block and leaves 32 and 0, and then the cycle repeats. Input left
    // over plus output ahead always equals the priming.
    while (adapter->outputFrames < period) {
        // The priming guarantees a whole block; should that ever fail the
        // FIFOs are no longer trustworthy and the period is refused.
        if (adapter->inputFrames - consumed < adapter->blockFrames) return CSOUND_ERROR;
        const int result = performBlock(adapter, csound, consumed);
        if (result != 0) return result;
        consumed += adapter->blockFrames;
    }
    // The loop reads at a growing offset, so the leftover input is moved once per period and not
    // once per block.
    dropFront(adapter->input, inputChannels, &adapter->inputFrames, consumed);
    return 0;
}

}  // namespace

int32_t PeriodAdapter_engineBufferFrames(int32_t periodFrames, int32_t ksmps) {
    // Tested first, since the remainder below would divide by zero. A period of 512 with ksmps 64
    // gives 512, a whole number of control periods; ksmps 100 gives 100 and ksmps 1024 gives 1024,
    // both of which need the FIFOs.
    if (ksmps < 1) return periodFrames;
    return periodFrames % ksmps == 0 ? periodFrames : ksmps;
}

PeriodAdapter* PeriodAdapter_init(int32_t periodFrames, int32_t blockFrames, int32_t inputChannels,
                                  int32_t outputChannels) {
    if (periodFrames < 1 || blockFrames < 1 || inputChannels < 0 || outputChannels < 1) return nullptr;
    auto* adapter = new (std::nothrow) PeriodAdapter{};
    if (adapter == nullptr) return nullptr;
    adapter->periodFrames = periodFrames;
    adapter->blockFrames = blockFrames;
    adapter->inputChannels = inputChannels;
    adapter->outputChannels = outputChannels;
    adapter->direct = blockFrames == periodFrames ? 1 : 0;
    // The least silence that always suffices. FIFO levels move in steps of the gcd, so the blocks
    // run for a period overshoot it by at most block minus gcd: for 64 and 48 that is 48 - 16 = 32
    // frames. It is also the constant delay added to the input.
    adapter->primingFrames = adapter->direct ? 0 : blockFrames - std::gcd(periodFrames, blockFrames);
    // Enough for both FIFOs: input peaks at priming plus one period, and priming is less than a
    // block; a block is added to the output only while it holds less than a period.
    const int32_t capacity = periodFrames + blockFrames;
    adapter->input = allocateFrames(capacity, inputChannels);
    adapter->output = allocateFrames(capacity, outputChannels);
    if (adapter->input == nullptr || adapter->output == nullptr) {
        PeriodAdapter_destroy(adapter);
        return nullptr;
    }
    PeriodAdapter_reset(adapter);
    return adapter;
}

void PeriodAdapter_destroy(PeriodAdapter* adapter) {
    if (adapter == nullptr) return;
    delete[] adapter->input;
    delete[] adapter->output;
    delete adapter;
}

void PeriodAdapter_reset(PeriodAdapter* adapter) {
    const int32_t channels = adapter->inputChannels;
    // Stale input must not be heard as priming. The output samples are left as they are; only
    // their count goes to 0.
    memset(adapter->input, 0, static_cast<size_t>(adapter->primingFrames) * static_cast<size_t>(channels) * sizeof(float));
    adapter->inputFrames = adapter->primingFrames;
    adapter->outputFrames = 0;
    adapter->delivered = 0;
}

int PeriodAdapter_perform(PeriodAdapter* adapter, CSOUND* csound, const float* input, int32_t frames) {
    // Refused before anything changes, so a wrong frame count costs no queued audio.
    if (frames != adapter->periodFrames) return -1;
    // The last period is dropped only now, which is what keeps PeriodAdapter_output readable until
    // the next call.
    dropFront(adapter->output, adapter->outputChannels, &adapter->outputFrames, adapter->delivered);
    adapter->delivered = 0;
    const int result = adapter->direct ? performDirect(adapter, csound, input)
                                       : performThroughFifos(adapter, csound, input);
    if (result != 0) {
        // A failure may come after some blocks have run, with their input not yet dropped;
        // starting afresh restores the balance between the FIFOs.
        PeriodAdapter_reset(adapter);
        return result;
    }
    adapter->delivered = adapter->periodFrames;
    return 0;
}

const float* PeriodAdapter_output(const PeriodAdapter* adapter) {
    return adapter->output;
}

void PeriodAdapter_fadeOut(PeriodAdapter* adapter, int32_t rampFrames) {
    const int32_t frames = adapter->periodFrames;
    // The clamp needs frames to be at least 1, which PeriodAdapter_init ensures.
    const int32_t ramp = std::clamp(rampFrames, 1, frames);
    const int32_t channels = adapter->outputChannels;
    for (int32_t frame = 0; frame < frames; ++frame) {
        // A ramp of 4 gives 0.75, 0.5, 0.25 and 0, then silence to the period's end. The samples
        // are scaled in place, so a second call would fade them again; frames queued beyond this
        // period keep their level.
        const float gain = frame < ramp ? 1.0f - static_cast<float>(frame + 1) / static_cast<float>(ramp) : 0.0f;
        for (int32_t channel = 0; channel < channels; ++channel) adapter->output[frame * channels + channel] *= gain;
    }
}

int32_t PeriodAdapter_outputChannels(const PeriodAdapter* adapter) {
    return adapter->outputChannels;
}

int32_t PeriodAdapter_periodFrames(const PeriodAdapter* adapter) {
    return adapter->periodFrames;
}

int32_t PeriodAdapter_framesAhead(const PeriodAdapter* adapter) {
    // Frames already performed for later periods: 96 - 64 = 32 after the first call with period 64
    // and block 48, and 0 after each direct period.
    return adapter->outputFrames - adapter->delivered;
}

int32_t PeriodAdapter_isDirect(const PeriodAdapter* adapter) {
    return adapter->direct;
}
