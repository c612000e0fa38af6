/*
 * Builds OSC messages and decodes received ones through the same struct, but with different
 * storage for each. The add functions append a tag to `types` and a big-endian value to `data`,
 * and the serializers join path, types and data into a packet behind a size word. Decoding copies
 * the path and tags, while `arguments` and `argumentTags` point into the received buffer, whose
 * numbers are turned to host order where they lie. That buffer must therefore outlive every use of
 * the decoded arguments. Decoding starts with a reset, which keeps the allocated buffers for
 * reuse.
 */
#include "osc/OSC_Message.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "osc/OSC_Blob.h"
#include "osc/PathComponents.h"
#include "support/RealtimeLog.h"

namespace {

constexpr int32_t INITIAL_PATH_CAPACITY = 64;
// At least 2 bytes are needed here, because a reset writes the comma and its zero without asking
// for capacity.
constexpr int32_t INITIAL_TYPES_CAPACITY = 16;
constexpr int32_t INITIAL_DATA_CAPACITY = 64;

// Texts always keep room for at least one terminating zero: 0 to 3
// characters take 4 bytes, 4 to 7 take 8.
constexpr int64_t encodedTextLength(int64_t characters) {
    // The length is 64-bit so that callers can compare it with a limit or the remaining bytes
    // before narrowing it.
    return 4 * (characters / 4 + 1);
}

// A count word, then the bytes padded to a multiple of four: 5 bytes take 4 + 8 = 12, an empty
// blob takes 4. In 64 bits even a count of 2147483647 gives 2147483652 instead of overflowing.
constexpr int64_t encodedBlobLength(int64_t count) {
    return 4 + (count + 3) / 4 * 4;
}

// Copying through memcpy makes the read valid at an address that is not aligned for a uint32_t.
uint32_t readBigEndianWord(const uint8_t* bytes) {
    uint32_t word;
    std::memcpy(&word, bytes, sizeof word);
    return ntohl(word);
}

void writeBigEndianWord(uint8_t* bytes, uint32_t word) {
    word = htonl(word);
    std::memcpy(bytes, &word, sizeof word);
}

uint64_t readBigEndianDoubleWord(const uint8_t* bytes) {
    // The high word is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    return (static_cast<uint64_t>(readBigEndianWord(bytes)) << 32) | readBigEndianWord(bytes + 4);
}

void writeBigEndianDoubleWord(uint8_t* bytes, uint64_t value) {
    writeBigEndianWord(bytes, static_cast<uint32_t>(value >> 32));
    writeBigEndianWord(bytes + 4, static_cast<uint32_t>(value));
}

// The word stays where it is, so handlers can read it in place.
void turnWordToHostOrder(uint8_t* bytes) {
    // The value is read completely before its own bytes are overwritten.
    const uint32_t word = readBigEndianWord(bytes);
    std::memcpy(bytes, &word, sizeof word);
}

void turnDoubleWordToHostOrder(uint8_t* bytes) {
    const uint64_t value = readBigEndianDoubleWord(bytes);
    std::memcpy(bytes, &value, sizeof value);
}

// How the value of each tag of OSC 1.0 (its optional ones included) lies in
// a packet. A tag outside them has no known size, so nothing after it could
// be found: the message is dropped.
enum class TagLayout { WORD, DOUBLE_WORD, TEXT, BLOB, NONE, UNKNOWN };

// The size check, the size computation and the byte turning all go through this one table, so they
// agree on every tag. A new tag with an existing layout needs only a case here, plus one in
// OSC_Message_describeArguments if it is to be printed.
TagLayout layoutOf(char tag) {
    switch (tag) {
        case 'i':  // int32
        case 'f':  // float32
        case 'c':  // a character, as an int32
        case 'r':  // an RGBA colour
        case 'm': return TagLayout::WORD;  // a MIDI message: port, status, data 1, data 2
        case 'h':  // int64
        case 't':  // a time tag: seconds since 1900 and a binary fraction
        case 'd': return TagLayout::DOUBLE_WORD;  // float64
        case 's':
        case 'S': return TagLayout::TEXT;  // S: a symbol, encoded as a text
        case 'b': return TagLayout::BLOB;
        case 'T':  // true
        case 'F':  // false
        case 'N':  // nil
        case 'I': return TagLayout::NONE;  // infinitum
        default: return TagLayout::UNKNOWN;
    }
}

// Characters before the first zero in [start, end), or -1 when there is none.
int64_t boundedTextLength(const uint8_t* start, const uint8_t* end) {
    // An empty range has no terminator, so a text argument that would begin exactly at the
    // packet's end is refused too.
    if (start >= end) return -1;
    const void* zero = std::memchr(start, 0, static_cast<size_t>(end - start));
    return zero == nullptr ? -1 : static_cast<const uint8_t*>(zero) - start;
}

// Returns the position after the padding, so that fields can be written one behind the other. The
// padding holds at least one zero: "ab" gets two, "abcd" gets four.
uint8_t* writeEncodedText(uint8_t* out, const char* text, int64_t characters) {
    const int64_t encoded = encodedTextLength(characters);
    std::memcpy(out, text, static_cast<size_t>(characters));
    std::memset(out + characters, 0, static_cast<size_t>(encoded - characters));
    return out + encoded;
}

// Messages are built on the performance thread too (the engines' callbacks,
// time notifications): what building them reports goes through the log that
// never waits.
bool resizeBuffer(void** buffer, int32_t* capacity, int64_t newCapacity) {
    // When realloc fails the old block stays valid, and since neither *buffer nor *capacity has
    // been changed, the message keeps its contents and can still be used or destroyed.
    void* grown = std::realloc(*buffer, static_cast<size_t>(newCapacity));
    if (grown == nullptr) {
        RealtimeLog_print("out of memory");
        return false;
    }
    *buffer = grown;
    *capacity = static_cast<int32_t>(newCapacity);
    return true;
}

// Bytes needed for the tag characters plus their terminating zero; the
// capacity doubles so that a message built tag by tag reallocates rarely.
bool ensureTypesCapacity(OSC_Message* message, int64_t needed) {
    // With the comma and the zero counted, a limit of 1024 bytes leaves room for 1022 tags.
    if (needed > OSC_MESSAGE_TYPES_LIMIT) {
        RealtimeLog_print("Attempted to go beyond types size limit (typesLen=%lld)", static_cast<long long>(needed));
        return false;
    }
    if (needed <= message->typesCapacity) return true;
    // Starting from 16, a need of 17 bytes gives 32. The limit is itself 16 doubled six times, so
    // the clamp below takes effect only if one of these constants changes.
    int64_t capacity = message->typesCapacity > 0 ? message->typesCapacity : INITIAL_TYPES_CAPACITY;
    while (capacity < needed) capacity *= 2;
    if (capacity > OSC_MESSAGE_TYPES_LIMIT) capacity = OSC_MESSAGE_TYPES_LIMIT;
    // resizeBuffer takes a void**, and a char** cannot stand in for one, so the pointer goes
    // through a local and is stored back only on success.
    void* types = message->types;
    if (!resizeBuffer(&types, &message->typesCapacity, capacity)) return false;
    message->types = static_cast<char*>(types);
    return true;
}

// Grows `data` to exactly the new length: built messages are mostly small and
// sent once.
bool ensureDataCapacity(OSC_Message* message, int64_t newLength) {
    if (newLength > OSC_MESSAGE_DATA_LIMIT) {
        RealtimeLog_print("Attempted to go beyond data size limit (newLen=%lld)", static_cast<long long>(newLength));
        return false;
    }
    // Capacity is not given back: a message that once held a large blob keeps that block through
    // later resets, until it is destroyed.
    if (newLength <= message->dataCapacity) return true;
    void* data = message->data;
    if (!resizeBuffer(&data, &message->dataCapacity, newLength)) return false;
    message->data = static_cast<uint8_t*>(data);
    return true;
}

// Appends the tag and reserves `encodedSize` bytes of data for its value;
// null (nothing added) when a limit or memory forbids it.
uint8_t* reserveArgument(OSC_Message* message, char tag, int64_t encodedSize) {
    // Both capacities are secured before either length moves. If the tags cannot grow after the
    // data has, only spare capacity has changed and the message still reads as before.
    const int64_t newLength = message->dataLength + encodedSize;
    if (!ensureDataCapacity(message, newLength)) return nullptr;
    // Two more bytes than typesLength: the new tag and the terminating zero, which typesLength
    // does not count.
    if (!ensureTypesCapacity(message, message->typesLength + 2)) return nullptr;
    message->types[message->typesLength++] = tag;
    message->types[message->typesLength] = '\0';
    // The slot is good only until the next argument is added, as growing `data` may move it. Its
    // bytes are uninitialised, so the caller must fill all of them, padding included.
    uint8_t* slot = message->data + message->dataLength;
    message->dataLength = static_cast<int32_t>(newLength);
    return slot;
}

// The tags as they stand in the packet are kept for typed access even when
// they are too long for `types`.
void storeTypes(OSC_Message* message, const char* tags, int32_t tagsLength) {
    // A failure here does not fail the decoding: `types` stays "," as the reset left it, and
    // readers take the tags from `argumentTags`.
    if (!ensureTypesCapacity(message, static_cast<int64_t>(tagsLength) + 1)) return;
    std::memcpy(message->types, tags, static_cast<size_t>(tagsLength));
    message->types[tagsLength] = '\0';
    message->typesLength = tagsLength;
}

// Wire size of an argument already known to lie inside the packet.
int64_t argumentSize(char tag, const uint8_t* bytes) {
    switch (layoutOf(tag)) {
        case TagLayout::WORD: return 4;
        case TagLayout::DOUBLE_WORD: return 8;
        case TagLayout::TEXT:
            return encodedTextLength(static_cast<int64_t>(std::strlen(reinterpret_cast<const char*>(bytes))));
        case TagLayout::BLOB: return encodedBlobLength(static_cast<int32_t>(readBigEndianWord(bytes)));
        case TagLayout::NONE:
        case TagLayout::UNKNOWN: return 0;
    }
    return 0;
}

void turnArgumentToHostOrder(char tag, uint8_t* bytes) {
    switch (layoutOf(tag)) {
        case TagLayout::WORD:
        // For a blob only the count word is turned; the bytes behind it have no byte order of
        // their own and stay as received.
        case TagLayout::BLOB: turnWordToHostOrder(bytes); return;
        case TagLayout::DOUBLE_WORD: turnDoubleWordToHostOrder(bytes); return;
        case TagLayout::TEXT:
        case TagLayout::NONE:
        case TagLayout::UNKNOWN: return;
    }
}

// Wire size of argument `index` at `cursor`, or -1 (reported in one line)
// when it runs past `end` or its tag is unknown.
int64_t checkedArgumentSize(char tag, int32_t index, const uint8_t* cursor, const uint8_t* end) {
    const int64_t remaining = end - cursor;
    switch (layoutOf(tag)) {
        case TagLayout::WORD:
            if (remaining >= 4) return 4;
            break;
        case TagLayout::DOUBLE_WORD:
            if (remaining >= 8) return 8;
            break;
        case TagLayout::TEXT: {
            const int64_t length = boundedTextLength(cursor, end);
            // The padding must fit as well as the characters: "abcd" and its zero in 6 remaining
            // bytes is refused, because its encoded form takes 8.
            if (length >= 0 && encodedTextLength(length) <= remaining) return encodedTextLength(length);
            break;
        }
        case TagLayout::BLOB: {
            // The count word itself must be present before it can be read.
            if (remaining < 4) break;
            const int32_t count = static_cast<int32_t>(readBigEndianWord(cursor));
            // A count with its top bit set becomes negative and is refused before any size is
            // computed from it.
            if (count >= 0 && encodedBlobLength(count) <= remaining) return encodedBlobLength(count);
            RealtimeLog_print("Invalid OSC message: blob argument %d counts %d bytes, %lld remain\n", index, count,
                        static_cast<long long>(remaining - 4));
            return -1;
        }
        case TagLayout::NONE: return 0;
        case TagLayout::UNKNOWN:
            RealtimeLog_print("Invalid OSC message: argument %d has the unknown type tag 0x%02x\n", index,
                        static_cast<unsigned>(static_cast<unsigned char>(tag)));
            return -1;
    }
    RealtimeLog_print("Invalid OSC message: argument %d ('%c') runs past the end of the packet\n", index, tag);
    return -1;
}

// Where the three fields of a received packet begin, found without reading
// outside it.
struct PacketLayout {
    const char* address;
    const char* tags;  // the comma, then one tag per argument
    // Counts the comma, so ",if" gives 3 and the number of arguments is one less.
    int32_t tagsLength;
    // Not const, because the values are later turned to host order in place.
    uint8_t* argumentData;
};

// For the 12 bytes "/a\0\0" ",i\0\0" and one int, the address has 2 characters and takes 4 bytes,
// the tags begin at 4 with length 2, and the argument data begins at 8. The layout is filled only
// on success.
bool locateFields(uint8_t* buffer, int32_t size, PacketLayout* layout) {
    if (buffer == nullptr || size <= 0) {
        RealtimeLog_print("%s\n", "Invalid OSC message: empty packet");
        return false;
    }
    const uint8_t* end = buffer + size;
    const int64_t addressLength = boundedTextLength(buffer, end);
    if (addressLength < 0 || encodedTextLength(addressLength) > size) {
        RealtimeLog_print("%s\n", "Invalid OSC message: the address runs past the end of the packet");
        return false;
    }
    uint8_t* tags = buffer + encodedTextLength(addressLength);
    // The address may fill the whole packet, so the position is compared with `end` before the
    // comma is read.
    if (tags >= end || *tags != ',') {
        RealtimeLog_print("%s\n", "Invalid OSC message");
        return false;
    }
    const int64_t tagsLength = boundedTextLength(tags, end);
    if (tagsLength < 0 || encodedTextLength(tagsLength) > end - tags) {
        RealtimeLog_print("%s\n", "Invalid OSC message: the type tags run past the end of the packet");
        return false;
    }
    layout->address = reinterpret_cast<const char*>(buffer);
    layout->tags = reinterpret_cast<const char*>(tags);
    layout->tagsLength = static_cast<int32_t>(tagsLength);
    layout->argumentData = tags + encodedTextLength(tagsLength);
    return true;
}

// Walks the arguments with the same steps as the decoding loop but changes nothing. Bytes left
// over after the last argument are accepted.
bool argumentsFitInPacket(const PacketLayout& layout, const uint8_t* end) {
    const uint8_t* cursor = layout.argumentData;
    for (int32_t index = 0; index < layout.tagsLength - 1; index++) {
        // Tag 0 is the comma, hence the shift by one between argument index and tag.
        const int64_t size = checkedArgumentSize(layout.tags[index + 1], index, cursor, end);
        if (size < 0) return false;
        cursor += size;
    }
    return true;
}

}  // namespace

OSC_Message* OSC_Message_init() {
    // The braces set every pointer to null, so a partly built message can be handed to
    // OSC_Message_destroy: free ignores the buffers that were not obtained.
    OSC_Message* message = new (std::nothrow) OSC_Message{};
    if (message == nullptr) {
        RealtimeLog_print("%s\n", "out of memory");
        return nullptr;
    }
    message->path = static_cast<char*>(std::malloc(INITIAL_PATH_CAPACITY));
    message->types = static_cast<char*>(std::malloc(INITIAL_TYPES_CAPACITY));
    message->data = static_cast<uint8_t*>(std::malloc(INITIAL_DATA_CAPACITY));
    message->pathComponents = PathComponents_init();
    if (message->path == nullptr || message->types == nullptr || message->data == nullptr ||
        message->pathComponents == nullptr) {
        if (message->pathComponents != nullptr) RealtimeLog_print("%s\n", "out of memory");
        OSC_Message_destroy(message);
        return nullptr;
    }
    message->pathCapacity = INITIAL_PATH_CAPACITY;
    message->typesCapacity = INITIAL_TYPES_CAPACITY;
    message->dataCapacity = INITIAL_DATA_CAPACITY;
    // The reset writes into `path` and `types`, so it may run only once both are known to exist.
    OSC_Message_reset(message);
    return message;
}

void OSC_Message_reset(OSC_Message* message) {
    if (message == nullptr) return;
    message->path[0] = '\0';
    message->types[0] = ',';
    message->types[1] = '\0';
    message->typesLength = 1;
    message->numArguments = 0;
    message->dataLength = 0;
    // Only the array of pointers is owned; its entries point into the received buffer. Clearing
    // the field afterwards keeps a later reset or destroy from freeing it twice.
    std::free(message->arguments);
    message->arguments = nullptr;
    message->argumentTags = nullptr;
    PathComponents_reset(message->pathComponents);
}

void OSC_Message_destroy(OSC_Message* message) {
    if (message == nullptr) return;
    std::free(message->path);
    std::free(message->types);
    std::free(message->data);
    std::free(message->arguments);
    PathComponents_destroy(message->pathComponents);
    delete message;
}

int OSC_Message_setPath(OSC_Message* message, const char* address) {
    if (message == nullptr || address == nullptr) return -1;
    const size_t length = std::strlen(address);
    // The limit counts characters without the zero, so 1024 characters pass and need 1025 bytes.
    if (length > static_cast<size_t>(OSC_MESSAGE_PATH_LIMIT)) {
        RealtimeLog_print("Attempted to go beyond path size limit (pathLen=%zu)", length);
        return -1;
    }
    const int64_t needed = static_cast<int64_t>(length) + 1;
    if (needed > message->pathCapacity) {
        void* path = message->path;
        if (!resizeBuffer(&path, &message->pathCapacity, needed)) return -1;
        message->path = static_cast<char*>(path);
    }
    // Components point into the old text.
    PathComponents_reset(message->pathComponents);
    std::memcpy(message->path, address, needed);
    return 0;
}

const char* OSC_Message_path(const OSC_Message* message) {
    return message->path;
}

// This is only "," after decoding a packet whose tags were too long to copy; the view from
// OSC_Message_argumentView has them in full.
const char* OSC_Message_types(const OSC_Message* message) {
    return message->types;
}

// Null until a packet has been decoded and again after a reset. The add functions do not fill it.
uint8_t** OSC_Message_arguments(const OSC_Message* message) {
    return message->arguments;
}

int32_t OSC_Message_numArguments(const OSC_Message* message) {
    return message->numArguments;
}

// Must be called again after a new path is set or a packet is decoded, since both reset the
// components.
int32_t OSC_Message_parsePath(OSC_Message* message) {
    return PathComponents_parse(message->pathComponents, message->path);
}

PathComponents* OSC_Message_pathComponents(const OSC_Message* message) {
    return message->pathComponents;
}

int OSC_Message_addIntArgument(OSC_Message* message, int32_t value) {
    uint8_t* slot = reserveArgument(message, 'i', 4);
    if (slot == nullptr) return -1;
    writeBigEndianWord(slot, static_cast<uint32_t>(value));
    return 0;
}

int OSC_Message_addFloatArgument(OSC_Message* message, float value) {
    uint8_t* slot = reserveArgument(message, 'f', 4);
    if (slot == nullptr) return -1;
    uint32_t word;
    // Copies the bit pattern, as a cast would convert the number: 1.0 must travel as 0x3F800000,
    // not as 1.
    std::memcpy(&word, &value, sizeof word);
    writeBigEndianWord(slot, word);
    return 0;
}

int OSC_Message_addInt64Argument(OSC_Message* message, int64_t value) {
    uint8_t* slot = reserveArgument(message, 'h', 8);
    if (slot == nullptr) return -1;
    writeBigEndianDoubleWord(slot, static_cast<uint64_t>(value));
    return 0;
}

int OSC_Message_addDoubleArgument(OSC_Message* message, double value) {
    uint8_t* slot = reserveArgument(message, 'd', 8);
    if (slot == nullptr) return -1;
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    writeBigEndianDoubleWord(slot, bits);
    return 0;
}

int OSC_Message_addTimeTagArgument(OSC_Message* message, uint64_t timeTag) {
    uint8_t* slot = reserveArgument(message, 't', 8);
    if (slot == nullptr) return -1;
    writeBigEndianDoubleWord(slot, timeTag);
    return 0;
}

int OSC_Message_addStringArgument(OSC_Message* message, const char* text) {
    if (text == nullptr) return -1;
    const int64_t length = static_cast<int64_t>(std::strlen(text));
    // The length is measured first because the slot has to cover the padding too; a text that
    // exceeds the data limit adds neither tag nor bytes.
    uint8_t* slot = reserveArgument(message, 's', encodedTextLength(length));
    if (slot == nullptr) return -1;
    writeEncodedText(slot, text, length);
    return 0;
}

int OSC_Message_addBlobArgument(OSC_Message* message, const OSC_Blob* blob) {
    if (blob == nullptr || blob->size < 0) return -1;
    const int64_t encoded = encodedBlobLength(blob->size);
    uint8_t* slot = reserveArgument(message, 'b', encoded);
    if (slot == nullptr) return -1;
    writeBigEndianWord(slot, static_cast<uint32_t>(blob->size));
    // With a size of 0 the copy is skipped, so the blob's pointer is not used at all.
    if (blob->size > 0) std::memcpy(slot + 4, blob->bytes, static_cast<size_t>(blob->size));
    // Fresh memory from realloc is not zeroed, so without this up to three stray bytes would be
    // sent. A blob of 5 bytes has 12 encoded, leaving 12 - 4 - 5 = 3 to clear.
    std::memset(slot + 4 + blob->size, 0, static_cast<size_t>(encoded - 4 - blob->size));
    return 0;
}

int OSC_Message_parseMessageFromBuffer(OSC_Message* message, uint8_t* buffer, int32_t size) {
    OSC_Message_reset(message);
    PacketLayout layout{};
    if (!locateFields(buffer, size, &layout)) return -1;
    // Everything is checked before anything is stored or turned, so a refused
    // packet leaves the message empty and the buffer as it came.
    if (!argumentsFitInPacket(layout, buffer + size)) return -1;

    const int32_t numArguments = layout.tagsLength - 1;
    // The extra entry is the closing null. It also makes the array non-null for a message without
    // arguments, which is how readers tell a decoded message from an empty one.
    uint8_t** arguments = static_cast<uint8_t**>(std::calloc(static_cast<size_t>(numArguments) + 1, sizeof *arguments));
    if (arguments == nullptr) {
        RealtimeLog_print("%s\n", "out of memory");
        return -1;
    }
    // An address beyond the limit is no address: the message is dropped,
    // never dispatched with an empty path.
    if (OSC_Message_setPath(message, layout.address) != 0) {
        std::free(arguments);
        OSC_Message_reset(message);
        return -1;
    }
    storeTypes(message, layout.tags, layout.tagsLength);
    message->arguments = arguments;
    message->numArguments = numArguments;
    // Skips the comma, so that tag and argument share one index.
    message->argumentTags = layout.tags + 1;

    uint8_t* cursor = layout.argumentData;
    for (int32_t index = 0; index < numArguments; index++) {
        const char tag = layout.tags[index + 1];
        // The size has to be taken before the turning. On a little-endian machine a blob count of
        // 5, once turned, would read back as 83886080 and send the cursor far outside the packet.
        const int64_t argumentBytes = argumentSize(tag, cursor);
        arguments[index] = cursor;
        turnArgumentToHostOrder(tag, cursor);
        cursor += argumentBytes;
    }
    return 0;
}

int32_t OSC_Message_size(const OSC_Message* message) {
    // Path "/a", tags ",i" and one int make 4 + 4 + 4 = 12. The limits on all three parts keep the
    // sum far below the int32 range. Only `data` is counted for values, not the decoded
    // `arguments`.
    const int64_t size = encodedTextLength(static_cast<int64_t>(std::strlen(message->path))) +
                         encodedTextLength(message->typesLength) + message->dataLength;
    return static_cast<int32_t>(size);
}

int32_t OSC_Message_serializeInto(const OSC_Message* message, uint8_t* destination, int32_t capacity) {
    const int32_t packetSize = OSC_Message_size(message);
    // The size word does not count itself: a packet of 12 bytes is announced as 12 and takes 16 in
    // the stream. When it does not fit, the destination is left untouched.
    const int32_t total = packetSize + 4;
    if (destination == nullptr || capacity < total) return -1;
    writeBigEndianWord(destination, static_cast<uint32_t>(packetSize));
    uint8_t* out = destination + 4;
    out = writeEncodedText(out, message->path, static_cast<int64_t>(std::strlen(message->path)));
    out = writeEncodedText(out, message->types, message->typesLength);
    if (message->dataLength > 0) std::memcpy(out, message->data, static_cast<size_t>(message->dataLength));
    return total;
}

int32_t OSC_Message_serializeToNetworkString(const OSC_Message* message, uint8_t** result) {
    if (result == nullptr) return 0;
    *result = nullptr;
    const int32_t total = OSC_Message_size(message) + 4;
    uint8_t* buffer = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(total), 1));
    if (buffer == nullptr) {
        RealtimeLog_print("%s\n", "out of memory");
        return 0;
    }
    // The buffer was sized by the same computation, so the capacity matches exactly and the result
    // needs no check.
    OSC_Message_serializeInto(message, buffer, total);
    *result = buffer;
    return total;
}

void OSC_Message_displayArguments(const OSC_Message* message) {
    char text[1024];
    // Prints nothing for a message that was built but not decoded, and cuts longer descriptions to
    // 1023 characters.
    OSC_Message_describeArguments(message, text, sizeof text);
    // A tool for tests and the fuzzer: the server itself logs messages
    // through the log's slots (MessageRouter's logMessage).
    std::fputs(text, stdout);
}

int32_t OSC_Message_describeArguments(const OSC_Message* message, char* text, int32_t size) {
    if (size <= 0) return 0;
    text[0] = '\0';
    // Leaves an empty string when nothing has been decoded.
    if (message->arguments == nullptr || message->argumentTags == nullptr) return 0;
    int32_t used = 0;
    for (int32_t index = 0; index < message->numArguments && used < size - 1; index++) {
        const uint8_t* bytes = message->arguments[index];
        // Includes the byte for snprintf's zero, which the next argument then overwrites.
        const auto room = static_cast<size_t>(size - used);
        int written = 0;
        switch (message->argumentTags[index]) {
            case 'i': {
                int32_t value;
                // Values are copied out rather than read through a cast pointer: arguments start
                // at multiples of four in the packet, which is not enough alignment for an int64
                // or a double.
                std::memcpy(&value, bytes, sizeof value);
                written = std::snprintf(text + used, room, "%d=%d ", index, value);
                break;
            }
            case 'f': {
                float value;
                std::memcpy(&value, bytes, sizeof value);
                written = std::snprintf(text + used, room, "%d=%f ", index, static_cast<double>(value));
                break;
            }
            case 's':
            case 'S':
                written = std::snprintf(text + used, room, "%d=%s ", index, reinterpret_cast<const char*>(bytes));
                break;
            case 'c': {
                int32_t value;
                std::memcpy(&value, bytes, sizeof value);
                written = std::snprintf(text + used, room, "%d='%c' ", index, static_cast<char>(value));
                break;
            }
            case 'h': {
                int64_t value;
                std::memcpy(&value, bytes, sizeof value);
                written = std::snprintf(text + used, room, "%d=%lld ", index, static_cast<long long>(value));
                break;
            }
            case 'd': {
                double value;
                std::memcpy(&value, bytes, sizeof value);
                written = std::snprintf(text + used, room, "%d=%f ", index, value);
                break;
            }
            case 'T':
            case 'F':
            case 'N':
            case 'I': written = std::snprintf(text + used, room, "%d=%c ", index, message->argumentTags[index]); break;
            // Tags `t`, `r`, `m` and `b` add no text, but they keep their index: an int 1, a blob
            // and an int 3 give "0=1 2=3 ".
            default: break;
        }
        if (written < 0) break;
        // snprintf returns the length it wanted, not what it wrote. With size 8, "0=hello " wants
        // 8 characters but 7 fit, so `used` becomes 7 and the loop ends.
        used = std::min(size - 1, used + written);
    }
    return used;
}

// The view borrows everything: it is good until the message is reset, decoded into again or
// destroyed, and only while the received buffer exists. A null message gives the same empty view
// as an undecoded one.
OSC_Arguments OSC_Message_argumentView(const OSC_Message* message) {
    if (message == nullptr || message->arguments == nullptr || message->argumentTags == nullptr) {
        return OSC_Arguments{0, nullptr, nullptr};
    }
    return OSC_Arguments{message->numArguments, message->arguments, message->argumentTags};
}
