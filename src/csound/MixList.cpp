#include "csound/MixList.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "csound/CsoundInstance.h"
#include "net/DynamicBuffer.h"
#include "support/RealtimeLog.h"

namespace {

struct Contribution {
    const float* samples;
    int32_t channels;
    int32_t frames;
};

// The instance's sample heard on `side` (0 left, 1 right) of the device: a
// mono orchestra on both sides, otherwise its first two channels (the
// device has two; further channels are not heard).
float heardSample(const Contribution& source, int32_t frame, int32_t side) {
    return source.samples[static_cast<int64_t>(frame) * source.channels + (source.channels == 1 ? 0 : side)];
}

bool allFinite(const Contribution& source) {
    for (int32_t frame = 0; frame < source.frames; ++frame) {
        if (!std::isfinite(heardSample(source, frame, 0)) || !std::isfinite(heardSample(source, frame, 1))) {
            return false;
        }
    }
    return true;
}

// What an instance adds to this period: nothing unless it performs, and
// nothing for a period whose heard channels hold a NaN or an infinity,
// which would otherwise silence or saturate everyone's mix. Such a period
// is counted on the instance.
Contribution contributionOf(CsoundInstance* instance, int32_t capacityFrames) {
    const int32_t channels = CsoundInstance_outputChannels(instance);
    const float* samples = CsoundInstance_output(instance);
    // A stopped instance is still heard for the period that fades it out.
    const bool heard = CsoundInstance_isPerforming(instance) != 0 ||
                       instance->fadeRendered.load(std::memory_order_acquire) != 0;
    if (!heard || samples == nullptr || channels < 1) return {nullptr, 0, 0};
    const int32_t frames = std::min(CsoundInstance_outputFrames(instance), capacityFrames);
    if (!allFinite({samples, channels, frames})) {
        CsoundInstance_noteNonFinitePeriod(instance);
        return {nullptr, 0, 0};
    }
    return {samples, channels, frames};
}

void writeContribution(float* out, const Contribution& source) {
    if (source.channels == MIX_LIST_CHANNELS) {
        memcpy(out, source.samples, static_cast<size_t>(source.frames) * MIX_LIST_CHANNELS * sizeof(float));
        return;
    }
    for (int32_t frame = 0; frame < source.frames; ++frame) {
        out[2 * frame] = heardSample(source, frame, 0);
        out[2 * frame + 1] = heardSample(source, frame, 1);
    }
}

void addContribution(float* out, const Contribution& source) {
    if (source.channels == MIX_LIST_CHANNELS) {
        for (int32_t i = 0; i < source.frames * MIX_LIST_CHANNELS; ++i) out[i] += source.samples[i];
        return;
    }
    for (int32_t frame = 0; frame < source.frames; ++frame) {
        out[2 * frame] += heardSample(source, frame, 0);
        out[2 * frame + 1] += heardSample(source, frame, 1);
    }
}

}  // namespace

MixList* MixList_init(int32_t maxSize, int32_t outputBytes) {
    const int32_t capacity = std::max(maxSize, 1);
    auto* list = new (std::nothrow) MixList{};
    if (list == nullptr) {
        RealtimeLog_print("%s\n", "out of memory");
        return nullptr;
    }
    list->maxSize = capacity;
    list->items = new (std::nothrow) CsoundInstance*[static_cast<size_t>(capacity)]{};
    list->mixBuffer = DynamicBuffer_init(std::max(outputBytes, 0));
    if (list->items == nullptr || list->mixBuffer == nullptr) {
        RealtimeLog_print("MixList: no room for %d output bytes\n", outputBytes);
        MixList_destroy(list);
        return nullptr;
    }
    DynamicBuffer_clear(list->mixBuffer);
    return list;
}

void MixList_destroy(MixList* list) {
    if (list == nullptr) return;
    delete[] list->items;
    if (list->mixBuffer != nullptr) DynamicBuffer_destroy(list->mixBuffer);
    delete list;
}

void MixList_clear(MixList* list) {
    list->count = 0;
}

int MixList_addInstance(MixList* list, CsoundInstance* instance) {
    if (list->count >= list->maxSize) {
        // Every period finds the list full again: one line a second.
        RealtimeLog_printLimited(&list->overflowReports, "MixList: exceeded maximum size");
        return -1;
    }
    list->items[list->count++] = instance;
    return 0;
}

int MixList_mix(MixList* list) {
    float* out = MixList_output(list);
    const int32_t capacityFrames = MixList_frames(list);
    if (list->count == 1) {
        // One instance: its output is written as it is, without a pass to
        // clear the buffer first (only what it leaves uncovered is cleared).
        const Contribution only = contributionOf(list->items[0], capacityFrames);
        writeContribution(out, only);
        const int32_t covered = only.frames * MIX_LIST_CHANNELS;
        std::fill(out + covered, out + static_cast<ptrdiff_t>(capacityFrames) * MIX_LIST_CHANNELS, 0.0f);
        return list->count;
    }
    DynamicBuffer_clear(list->mixBuffer);
    for (int32_t i = 0; i < list->count; ++i) addContribution(out, contributionOf(list->items[i], capacityFrames));
    return list->count;
}

float* MixList_output(const MixList* list) {
    return reinterpret_cast<float*>(DynamicBuffer_dataBuffer(list->mixBuffer));
}

int32_t MixList_frames(const MixList* list) {
    return DynamicBuffer_maxSize(list->mixBuffer) / static_cast<int32_t>(MIX_LIST_CHANNELS * sizeof(float));
}

int32_t MixList_count(const MixList* list) {
    return list->count;
}
