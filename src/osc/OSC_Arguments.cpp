/*
 * Reads one argument of a decoded message as the type the caller wants, converting between numeric
 * types. argumentAt fetches the tag and bytes, and the tag then decides whether the bytes can
 * serve; OSC_Arguments_float gets there through OSC_Arguments_double. The result tells a missing
 * argument from one of the wrong type, and the caller's output is written only on OSC_ARGUMENT_OK.
 * Nothing is kept between calls.
 */
#include "osc/OSC_Message.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace {

// A null value pointer counts as missing even for T and F, whose bytes are never read, so their
// slots need a non-null pointer too. `tag` is left alone on failure.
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
    // Copied rather than read through a cast pointer, which could be misaligned or break the
    // aliasing rules; the three readers below do the same.
    int32_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

float wordAsFloat(const uint8_t* bytes) {
    float value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

int64_t doubleWordAsInt(const uint8_t* bytes) {
    int64_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

double doubleWordAsDouble(const uint8_t* bytes) {
    double value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// Truncation toward zero, saturating so that a huge or NaN value cannot
// become undefined behaviour.
template <typename Integer>
Integer truncateToInt(double value) {
    if (std::isnan(value)) return 0;
    constexpr double top = static_cast<double>(std::numeric_limits<Integer>::max());
    constexpr double bottom = static_cast<double>(std::numeric_limits<Integer>::min());
    // For int64_t the maximum, 2^63 - 1, has no exact double and `top` becomes 2^63. The test must
    // therefore include equality, or a value of 2^63 would reach the cast and overflow.
    if (value >= top) return std::numeric_limits<Integer>::max();
    if (value <= bottom) return std::numeric_limits<Integer>::min();
    return static_cast<Integer>(value);
}

// A double as the nearest float; beyond the float range an infinity (a plain
// conversion would be undefined there).
float nearestFloat(double value) {
    constexpr double largest = std::numeric_limits<float>::max();
    if (value > largest) return std::numeric_limits<float>::infinity();
    if (value < -largest) return -std::numeric_limits<float>::infinity();
    // NaN fails both comparisons above and stays NaN here.
    return static_cast<float>(value);
}

// The value of an argument with an integer value (i, h, c, T, F).
bool integerValue(char tag, const uint8_t* bytes, int64_t* value) {
    switch (tag) {
        case 'i':
        case 'c': *value = wordAsInt(bytes); return true;
        case 'h': *value = doubleWordAsInt(bytes); return true;
        case 'T': *value = 1; return true;
        case 'F': *value = 0; return true;
        default: return false;
    }
}

// The value of an argument with a fractional value (f, d).
bool realValue(char tag, const uint8_t* bytes, double* value) {
    switch (tag) {
        case 'f': *value = wordAsFloat(bytes); return true;
        case 'd': *value = doubleWordAsDouble(bytes); return true;
        default: return false;
    }
}

}  // namespace

int OSC_Arguments_int(const OSC_Arguments* arguments, int32_t index, int32_t* value) {
    char tag = 0;
    const uint8_t* bytes = argumentAt(arguments, index, &tag);
    if (bytes == nullptr) return OSC_ARGUMENT_MISSING;
    int64_t integer = 0;
    double real = 0.0;
    if (integerValue(tag, bytes, &integer)) {
        // An integer that does not fit is refused, while a fractional value is saturated:
        // 3000000000 is a mismatch as h but gives 2147483647 as d.
        if (integer < std::numeric_limits<int32_t>::min() || integer > std::numeric_limits<int32_t>::max()) {
            return OSC_ARGUMENT_TYPE_MISMATCH;
        }
        *value = static_cast<int32_t>(integer);
        return OSC_ARGUMENT_OK;
    }
    if (realValue(tag, bytes, &real)) {
        *value = truncateToInt<int32_t>(real);
        return OSC_ARGUMENT_OK;
    }
    return OSC_ARGUMENT_TYPE_MISMATCH;
}

// Integers beyond 2^24 may be rounded: 16777217 passes through the double intact and leaves as
// 16777216.
int OSC_Arguments_float(const OSC_Arguments* arguments, int32_t index, float* value) {
    double real = 0.0;
    const int result = OSC_Arguments_double(arguments, index, &real);
    if (result == OSC_ARGUMENT_OK) *value = nearestFloat(real);
    return result;
}

// Hands out the argument's own bytes without a copy, so the text lives no longer than they do.
int OSC_Arguments_string(const OSC_Arguments* arguments, int32_t index, const char** value) {
    char tag = 0;
    const uint8_t* bytes = argumentAt(arguments, index, &tag);
    if (bytes == nullptr) return OSC_ARGUMENT_MISSING;
    if (tag != 's' && tag != 'S') return OSC_ARGUMENT_TYPE_MISMATCH;
    *value = reinterpret_cast<const char*>(bytes);
    return OSC_ARGUMENT_OK;
}

int OSC_Arguments_int64(const OSC_Arguments* arguments, int32_t index, int64_t* value) {
    char tag = 0;
    const uint8_t* bytes = argumentAt(arguments, index, &tag);
    if (bytes == nullptr) return OSC_ARGUMENT_MISSING;
    double real = 0.0;
    if (integerValue(tag, bytes, value)) return OSC_ARGUMENT_OK;
    if (!realValue(tag, bytes, &real)) return OSC_ARGUMENT_TYPE_MISMATCH;
    *value = truncateToInt<int64_t>(real);
    return OSC_ARGUMENT_OK;
}

// An h beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
int OSC_Arguments_double(const OSC_Arguments* arguments, int32_t index, double* value) {
    char tag = 0;
    const uint8_t* bytes = argumentAt(arguments, index, &tag);
    if (bytes == nullptr) return OSC_ARGUMENT_MISSING;
    int64_t integer = 0;
    if (realValue(tag, bytes, value)) return OSC_ARGUMENT_OK;
    if (!integerValue(tag, bytes, &integer)) return OSC_ARGUMENT_TYPE_MISMATCH;
    *value = static_cast<double>(integer);
    return OSC_ARGUMENT_OK;
}

int OSC_Arguments_timeTag(const OSC_Arguments* arguments, int32_t index, uint64_t* value) {
    char tag = 0;
    const uint8_t* bytes = argumentAt(arguments, index, &tag);
    if (bytes == nullptr) return OSC_ARGUMENT_MISSING;
    // Only t will do: an h is not taken as a time tag, nor do the numeric getters accept a t.
    if (tag != 't') return OSC_ARGUMENT_TYPE_MISMATCH;
    std::memcpy(value, bytes, sizeof *value);
    return OSC_ARGUMENT_OK;
}

// The argument's bytes start with the count as a host-order word, and the data follows at offset
// 4. The pointer handed out leads into those bytes, not to a copy.
int OSC_Arguments_blob(const OSC_Arguments* arguments, int32_t index, const uint8_t** bytes, int32_t* size) {
    char tag = 0;
    const uint8_t* data = argumentAt(arguments, index, &tag);
    if (data == nullptr) return OSC_ARGUMENT_MISSING;
    if (tag != 'b') return OSC_ARGUMENT_TYPE_MISMATCH;
    *size = wordAsInt(data);
    *bytes = data + 4;
    return OSC_ARGUMENT_OK;
}
