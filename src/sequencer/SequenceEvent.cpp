#include "sequencer/SequenceEvent.h"

#include <cmath>
#include <cstdlib>
#include <new>

#include "support/output.h"

namespace {

constexpr int32_t P1 = 0;
constexpr int32_t P2 = 1;
constexpr int32_t P3 = 2;
// Start time and duration: the least a message must give after `index`.
constexpr int32_t REQUIRED_ARGUMENTS = 2;

void setResult(int* result, int value) {
    if (result != nullptr) *result = value;
}

// Number of p-fields a message gives, or a negative result when it lacks the
// start time or duration.
int32_t pfieldCountOf(const OSC_Arguments* arguments, int32_t index) {
    if (arguments == nullptr || index < 0 || arguments->count - index < REQUIRED_ARGUMENTS) {
        return SEQUENCE_EVENT_MISSING_ARGUMENT;
    }
    const int32_t count = arguments->count - index + 1;
    return count <= SEQUENCE_EVENT_MAX_PFIELDS ? count : SEQUENCE_EVENT_TOO_MANY_PFIELDS;
}

// Every argument from `index` on must be a number, and the start time and
// duration must be comparable: a NaN start would hold its track's cursor
// still for good.
int checkArguments(const OSC_Arguments* arguments, int32_t index) {
    for (int32_t position = index; position < arguments->count; ++position) {
        float value = 0.0f;
        int read = OSC_Arguments_float(arguments, position, &value);
        if (read != OSC_ARGUMENT_OK) return read;
        if (position < index + REQUIRED_ARGUMENTS && std::isnan(value)) return SEQUENCE_EVENT_NOT_A_NUMBER;
    }
    return SEQUENCE_EVENT_OK;
}

float numberAt(const OSC_Arguments* arguments, int32_t position) {
    float value = 0.0f;
    OSC_Arguments_float(arguments, position, &value);
    return value;
}

// A time in beats: read at full precision, so a `d` keeps its digits.
double timeAt(const OSC_Arguments* arguments, int32_t position) {
    double value = 0.0;
    OSC_Arguments_double(arguments, position, &value);
    return value;
}

// Steps 4 and 5 of building an event: p3 onwards, start time and duration.
// The arguments have been checked.
void fillFromArguments(SequenceEvent* event, const OSC_Arguments* arguments, int32_t index) {
    for (int32_t pfield = P3; pfield < event->numPFields; ++pfield) {
        event->pfields[pfield] = numberAt(arguments, index + pfield - 1);
    }
    event->startTime = timeAt(arguments, index);
    event->duration = timeAt(arguments, index + 1);
}

// The record, the widened p-fields and the p-fields in one block, so an
// event costs one allocation and one release.
SequenceEvent* allocateEvent(int32_t numPFields) {
    size_t count = static_cast<size_t>(numPFields);
    size_t size = sizeof(SequenceEvent) + count * sizeof(MYFLT) + count * sizeof(float);
    void* block = std::malloc(size);
    if (block == nullptr) return nullptr;
    auto* event = new (block) SequenceEvent{};
    event->scoreFields = reinterpret_cast<MYFLT*>(event + 1);
    event->pfields = reinterpret_cast<float*>(event->scoreFields + count);
    event->numPFields = numPFields;
    for (size_t pfield = 0; pfield < count; ++pfield) {
        event->pfields[pfield] = 0.0f;
        event->scoreFields[pfield] = 0.0;
    }
    return event;
}

}  // namespace

SequenceEvent* SequenceEvent_initWithAllParams(const OSC_Arguments* arguments, int32_t index, int* result) {
    int32_t numPFields = pfieldCountOf(arguments, index);
    if (numPFields < 0) {
        setResult(result, numPFields);
        return nullptr;
    }
    int checked = checkArguments(arguments, index);
    if (checked != SEQUENCE_EVENT_OK) {
        setResult(result, checked);
        return nullptr;
    }
    SequenceEvent* event = allocateEvent(numPFields);
    if (event == nullptr) {
        output(1, "out of memory\n");
        setResult(result, SEQUENCE_EVENT_OUT_OF_MEMORY);
        return nullptr;
    }
    SequenceEvent_reset(event);
    fillFromArguments(event, arguments, index);
    setResult(result, SEQUENCE_EVENT_OK);
    return event;
}

int SequenceEvent_updateWithAllParams(SequenceEvent* event, const OSC_Arguments* arguments, int32_t index) {
    int32_t numPFields = pfieldCountOf(arguments, index);
    if (numPFields != event->numPFields) {
        output(1, "SequenceEvent_updateWithAllParams: pfield size mismatch\n");
        return SEQUENCE_EVENT_PFIELD_MISMATCH;
    }
    int checked = checkArguments(arguments, index);
    if (checked != SEQUENCE_EVENT_OK) return checked;
    fillFromArguments(event, arguments, index);
    return SEQUENCE_EVENT_OK;
}

void SequenceEvent_reset(SequenceEvent* event) {
    event->uniqueID = -1;
    event->pfields[P2] = 0.0f;
}

void SequenceEvent_destroy(SequenceEvent* event) {
    std::free(event);
}

void SequenceEvent_setUniqueID(SequenceEvent* event, int32_t uniqueID) {
    event->uniqueID = uniqueID;
}

int32_t SequenceEvent_uniqueID(const SequenceEvent* event) {
    return event->uniqueID;
}

double SequenceEvent_startTime(const SequenceEvent* event) {
    return event->startTime;
}

double SequenceEvent_duration(const SequenceEvent* event) {
    return event->duration;
}

void SequenceEvent_setInstrument(SequenceEvent* event, float instrument) {
    event->pfields[P1] = instrument;
}

float* SequenceEvent_pfields(SequenceEvent* event) {
    return event->pfields;
}

const float* SequenceEvent_pfields(const SequenceEvent* event) {
    return event->pfields;
}

int32_t SequenceEvent_numPFields(const SequenceEvent* event) {
    return event->numPFields;
}

SequenceEvent* SequenceEvent_nextEvent(const SequenceEvent* event) {
    return event->nextEvent;
}

SequenceEvent* SequenceEvent_previousEvent(const SequenceEvent* event) {
    return event->previousEvent;
}

const MYFLT* SequenceEvent_prepareScoreFields(SequenceEvent* event, float instrument, double secondsPerBeat) {
    event->pfields[P1] = instrument;
    const double seconds = event->duration * secondsPerBeat;
    event->pfields[P3] = static_cast<float>(seconds);
    for (int32_t pfield = 0; pfield < event->numPFields; ++pfield) {
        event->scoreFields[pfield] = static_cast<MYFLT>(event->pfields[pfield]);
    }
    event->scoreFields[P3] = static_cast<MYFLT>(seconds);  // at full precision
    return event->scoreFields;
}

void SequenceEvent_setScoreDelay(SequenceEvent* event, MYFLT seconds) {
    event->scoreFields[P2] = seconds;
}
