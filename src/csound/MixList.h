// The instances to be heard in one period, and their outputs summed into one
// interleaved stereo float buffer for the device. Used by the performance
// loop's thread only; allocates nothing after creation.
#pragma once

#include <cstdint>

#include "support/RealtimeLog.h"

struct CsoundInstance;
struct DynamicBuffer;

constexpr int32_t MIX_LIST_CHANNELS = 2;

struct MixList {
    CsoundInstance** items;  // not owned
    DynamicBuffer* mixBuffer;
    int32_t maxSize;
    int32_t count;
    RealtimeLogLimit overflowReports;
};

// `outputBytes` of mix buffer (period size x 8 for one stereo period). A
// capacity below 1 becomes 1. Null, with one line printed, when memory fails
// or the buffer would exceed the largest DynamicBuffer.
MixList* MixList_init(int32_t maxSize, int32_t outputBytes);
void MixList_destroy(MixList* list);
void MixList_clear(MixList* list);
// 0, or -1 when the list is full, with "MixList: exceeded maximum size"
// logged (RealtimeLog, at most once a second).
int MixList_addInstance(MixList* list, CsoundInstance* instance);
// Sums the performing instances' period outputs: mono goes to both channels,
// stereo one to one, other channel counts are not heard, and no instance
// adds more than the buffer's frames. An instance's period that holds a NaN
// or an infinity adds nothing (and is counted on the instance), so one
// instance's fault never reaches the others in the mix. The buffer holds silence wherever
// nothing was added. Returns the number of listed instances.
int MixList_mix(MixList* list);
float* MixList_output(const MixList* list);
// Stereo frames the mix buffer holds.
int32_t MixList_frames(const MixList* list);
int32_t MixList_count(const MixList* list);
