#include "osc/OSC_Message.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace {

const uint8_t* argumentAt(const OSC_Arguments* arguments, int32_t index, char* tag) {
    if (arguments == nullptr || index < 0 || index >= arguments->count || arguments->values == nullptr ||
        arguments->tags == nullptr || arguments->values[index] == nullptr) {
        return nullptr;
    }
    *tag = arguments->tags[index];
    return arguments->values[index];
}

// The decoder has already turned the word into host order.
int32_t wordAsInt(const uint8_t* bytes) {
    int32_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

float wordAsFloat(const uint8_t* bytes) {
    float value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// Truncation toward zero, saturating so that a huge or NaN float cannot
// become undefined behaviour.
int32_t floatToInt(float value) {
    if (std::isnan(value)) return 0;
    if (value >= 2147483647.0f) return std::numeric_limits<int32_t>::max();
    if (value <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

}  // namespace

int OSC_Arguments_int(const OSC_Arguments* arguments, int32_t index, int32_t* value) {
    char tag = 0;
    const uint8_t* bytes = argumentAt(arguments, index, &tag);
    if (bytes == nullptr) return OSC_ARGUMENT_MISSING;
    switch (tag) {
        case 'i': *value = wordAsInt(bytes); return OSC_ARGUMENT_OK;
        case 'f': *value = floatToInt(wordAsFloat(bytes)); return OSC_ARGUMENT_OK;
        default: return OSC_ARGUMENT_TYPE_MISMATCH;
    }
}

int OSC_Arguments_float(const OSC_Arguments* arguments, int32_t index, float* value) {
    char tag = 0;
    const uint8_t* bytes = argumentAt(arguments, index, &tag);
    if (bytes == nullptr) return OSC_ARGUMENT_MISSING;
    switch (tag) {
        case 'f': *value = wordAsFloat(bytes); return OSC_ARGUMENT_OK;
        case 'i': *value = static_cast<float>(wordAsInt(bytes)); return OSC_ARGUMENT_OK;
        default: return OSC_ARGUMENT_TYPE_MISMATCH;
    }
}

int OSC_Arguments_string(const OSC_Arguments* arguments, int32_t index, const char** value) {
    char tag = 0;
    const uint8_t* bytes = argumentAt(arguments, index, &tag);
    if (bytes == nullptr) return OSC_ARGUMENT_MISSING;
    if (tag != 's') return OSC_ARGUMENT_TYPE_MISMATCH;
    *value = reinterpret_cast<const char*>(bytes);
    return OSC_ARGUMENT_OK;
}
