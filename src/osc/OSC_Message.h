// One OSC 1.0 message: built argument by argument and serialized into its
// size-prefixed stream form, or decoded in place from a received packet.
#pragma once

#include <cstdint>

#include "osc/OSC_Blob.h"
#include "osc/PathComponents.h"

struct PathComponents;
struct OSC_Blob;

constexpr int32_t OSC_MESSAGE_PATH_LIMIT = 1024;     // characters
constexpr int32_t OSC_MESSAGE_TYPES_LIMIT = 1024;    // bytes, terminating zero included
constexpr int32_t OSC_MESSAGE_DATA_LIMIT = 8388608;  // bytes of encoded arguments

struct OSC_Message {
    char* types;                // ",", then one tag per argument
    uint8_t* data;              // encoded arguments of a message being built
    uint8_t** arguments;        // decoded arguments (numArguments + 1 entries, last null)
    int32_t numArguments;
    int32_t typesCapacity;
    int32_t typesLength;
    int32_t dataCapacity;
    int32_t dataLength;
    char* path;
    int32_t pathCapacity;
    PathComponents* pathComponents;
    // The tag characters of the last decoded packet (one per argument, no
    // comma). They point into the received buffer, so they stay right even
    // when the tag string was too long to be copied into `types`.
    const char* argumentTags;
};

OSC_Message* OSC_Message_init();
void OSC_Message_reset(OSC_Message* message);
void OSC_Message_destroy(OSC_Message* message);

int OSC_Message_setPath(OSC_Message* message, const char* address);
const char* OSC_Message_path(const OSC_Message* message);
const char* OSC_Message_types(const OSC_Message* message);
uint8_t** OSC_Message_arguments(const OSC_Message* message);
int32_t OSC_Message_numArguments(const OSC_Message* message);
int32_t OSC_Message_parsePath(OSC_Message* message);
PathComponents* OSC_Message_pathComponents(const OSC_Message* message);

// Each returns 0, or -1 when a limit would be exceeded (nothing is added).
int OSC_Message_addIntArgument(OSC_Message* message, int32_t value);
int OSC_Message_addFloatArgument(OSC_Message* message, float value);
int OSC_Message_addStringArgument(OSC_Message* message, const char* text);
int OSC_Message_addBlobArgument(OSC_Message* message, const OSC_Blob* blob);
int OSC_Message_addInt64Argument(OSC_Message* message, int64_t value);    // h
int OSC_Message_addDoubleArgument(OSC_Message* message, double value);    // d
int OSC_Message_addTimeTagArgument(OSC_Message* message, uint64_t timeTag);  // t

// Decodes one received packet of `size` bytes in place (byte order turned).
// It knows every tag of OSC 1.0, the optional ones included: i f c r m take
// 4 bytes, h t d 8, s and S are texts, b a blob, T F N I carry no bytes.
// Every read stays inside `size`; a packet that runs past it, or that has a
// tag outside these (whose size nobody knows), is reported with one line and
// refused with -1.
int OSC_Message_parseMessageFromBuffer(OSC_Message* message, uint8_t* buffer, int32_t size);

int32_t OSC_Message_size(const OSC_Message* message);
// Allocates the stream form (size word + packet) into *result; the caller
// releases it with free(). Returns its length, or 0 with *result null when
// memory could not be obtained.
int32_t OSC_Message_serializeToNetworkString(const OSC_Message* message, uint8_t** result);
// Writes the stream form into a buffer the caller owns, for senders that must
// not allocate (the audio thread). Returns its length, or -1 when it does not
// fit into `capacity` bytes.
int32_t OSC_Message_serializeInto(const OSC_Message* message, uint8_t* destination, int32_t capacity);
void OSC_Message_displayArguments(const OSC_Message* message);
// The same text ("0=1 1=2.500000 2=text ") into `text`, cut to `size`;
// returns its length.
int32_t OSC_Message_describeArguments(const OSC_Message* message, char* text, int32_t size);

// Typed access to the decoded arguments for command handlers (the view is
// empty when nothing has been decoded). One rule converts numbers: every
// numeric tag has a value (i, f, d, h and c theirs, T 1 and F 0), which is
// given in the type asked for.
// - As a float (or double): the nearest one (an `i` is exact up to 2^24; a
//   `d` beyond the float range gives an infinity).
// - As an int: truncated toward zero, NaN giving 0 and an `f` or `d` beyond
//   the int range the nearest limit; an `h` outside the int32 range is a
//   type mismatch (OSC_Arguments_int64 reads it whole).
// - As a text: `s` and `S` only.
// A text where a number is wanted, a number where a text is wanted, and
// N, I, t, r, m and b wherever a number or text is wanted are type
// mismatches. The time tag and the blob have readers of their own.
struct OSC_Arguments {
    int32_t count;
    uint8_t* const* values;  // as OSC_Message_arguments
    const char* tags;        // `count` tag characters
};

enum OSC_ArgumentResult : int {
    OSC_ARGUMENT_OK = 0,
    OSC_ARGUMENT_MISSING = -1,
    OSC_ARGUMENT_TYPE_MISMATCH = -2,
};

OSC_Arguments OSC_Message_argumentView(const OSC_Message* message);
int OSC_Arguments_int(const OSC_Arguments* arguments, int32_t index, int32_t* value);
int OSC_Arguments_float(const OSC_Arguments* arguments, int32_t index, float* value);
int OSC_Arguments_string(const OSC_Arguments* arguments, int32_t index, const char** value);
// The same rule for the 64-bit types: an `h` (or any integer) whole, a
// number as a double.
int OSC_Arguments_int64(const OSC_Arguments* arguments, int32_t index, int64_t* value);
int OSC_Arguments_double(const OSC_Arguments* arguments, int32_t index, double* value);
// A `t` only: the 64-bit time tag, seconds since 1900 in the high 32 bits and
// the binary fraction of a second in the low 32 (1 means "at once").
int OSC_Arguments_timeTag(const OSC_Arguments* arguments, int32_t index, uint64_t* value);
// A `b` only: its bytes (inside the received packet) and their count.
int OSC_Arguments_blob(const OSC_Arguments* arguments, int32_t index, const uint8_t** bytes, int32_t* size);
