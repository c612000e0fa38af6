// Interoperability with liblo as an independent OSC peer: what we serialize
// liblo decodes to the same values, what liblo serializes we decode to the
// same values, and both produce the same bytes for the same message.
#include <gtest/gtest.h>
#include <lo/lo.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "osc/OSC_Message.h"
#include "support/OscPacket.h"

namespace {

struct Value {
    char tag;
    int32_t number;
    float real;
    std::string bytes;  // text of an s argument, data of a b argument
};

Value intValue(int32_t number) { return {'i', number, 0, {}}; }
Value floatValue(float real) { return {'f', 0, real, {}}; }
Value textValue(std::string text) { return {'s', 0, 0, std::move(text)}; }
Value blobValue(std::string data) { return {'b', 0, 0, std::move(data)}; }

struct Sample {
    std::string path;
    std::vector<Value> values;
};

std::string tagsOf(const Sample& sample) {
    std::string tags;
    for (const Value& value : sample.values) tags += value.tag;
    return tags;
}

std::string binary(size_t length) {
    std::string data;
    for (size_t i = 0; i < length; i++) data += static_cast<char>((i * 37 + 200) & 0xFF);
    data[0] = '\0';  // data may hold zeros anywhere
    return data;
}

// Every kind of argument, and texts, blobs and addresses of every length
// modulo 4 so that each padding rule meets the other side's.
std::vector<Sample> samples() {
    std::vector<Sample> all = {
        {"/none", {}},
        {"/ints",
         {intValue(0), intValue(1), intValue(-1), intValue(std::numeric_limits<int32_t>::max()),
          intValue(std::numeric_limits<int32_t>::min()), intValue(0x01020304)}},
        {"/floats",
         {floatValue(0.5f), floatValue(-0.0f), floatValue(3.14159265f), floatValue(-1e-30f), floatValue(1e38f),
          floatValue(std::numeric_limits<float>::infinity()), floatValue(std::numeric_limits<float>::denorm_min())}},
        {"/piano/event", {textValue("i"), floatValue(1), floatValue(0), floatValue(2)}},
        {"/mixed", {intValue(7), textValue("xy"), floatValue(2.5f), blobValue(binary(5)), intValue(-9)}},
        {"/utf8", {textValue("h\xC3\xA9llo \xE2\x99\xAA")}},
        {"", {intValue(1)}},
    };
    for (size_t length = 0; length <= 9; length++) {
        const std::string text(length, static_cast<char>('a' + length));
        all.push_back({"/" + text, {textValue(text), intValue(static_cast<int32_t>(length))}});
        if (length > 0) all.push_back({"/blob", {blobValue(binary(length)), textValue(text)}});
    }
    all.push_back({"/large", {blobValue(binary(70000)), textValue(std::string(1000, 'L'))}});
    return all;
}

OscMessagePtr buildOurs(const Sample& sample) {
    OscMessagePtr message(OSC_Message_init());
    OSC_Message_setPath(message.get(), sample.path.c_str());
    for (const Value& value : sample.values) {
        switch (value.tag) {
            case 'i': OSC_Message_addIntArgument(message.get(), value.number); break;
            case 'f': OSC_Message_addFloatArgument(message.get(), value.real); break;
            case 's': OSC_Message_addStringArgument(message.get(), value.bytes.c_str()); break;
            case 'b': {
                OSC_Blob* blob = OSC_Blob_init(static_cast<int32_t>(value.bytes.size()), value.bytes.data());
                OSC_Message_addBlobArgument(message.get(), blob);
                OSC_Blob_destroy(blob);
                break;
            }
        }
    }
    return message;
}

std::vector<uint8_t> serializeWithLiblo(const Sample& sample) {
    lo_message message = lo_message_new();
    std::vector<lo_blob> blobs;
    for (const Value& value : sample.values) {
        switch (value.tag) {
            case 'i': lo_message_add_int32(message, value.number); break;
            case 'f': lo_message_add_float(message, value.real); break;
            case 's': lo_message_add_string(message, value.bytes.c_str()); break;
            case 'b':
                blobs.push_back(lo_blob_new(static_cast<int32_t>(value.bytes.size()), value.bytes.data()));
                lo_message_add_blob(message, blobs.back());
                break;
        }
    }
    size_t size = 0;
    void* serialized = lo_message_serialise(message, sample.path.c_str(), nullptr, &size);
    std::vector<uint8_t> packet(static_cast<uint8_t*>(serialized), static_cast<uint8_t*>(serialized) + size);
    std::free(serialized);
    lo_message_free(message);
    for (lo_blob blob : blobs) lo_blob_free(blob);
    return packet;
}

// liblo's argument pointers are only 4-byte aligned while its union asks for
// 8, so its arguments are read as bytes.
template <typename T>
T argumentValue(const lo_arg* argument, size_t offset = 0) {
    T value;
    std::memcpy(&value, reinterpret_cast<const char*>(argument) + offset, sizeof value);
    return value;
}

const char* argumentBytes(const lo_arg* argument, size_t offset = 0) {
    return reinterpret_cast<const char*>(argument) + offset;
}

bool sameFloat(float a, float b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(OscInterop, LibloDecodesWhatWeSerialize) {
    for (const Sample& sample : samples()) {
        SCOPED_TRACE(sample.path + " " + tagsOf(sample));
        OscMessagePtr ours = buildOurs(sample);
        std::vector<uint8_t> stream = streamForm(ours.get());
        const uint32_t sizeWord = (uint32_t{stream[0]} << 24) | (uint32_t{stream[1]} << 16) |
                                  (uint32_t{stream[2]} << 8) | stream[3];
        ASSERT_EQ(sizeWord, stream.size() - 4);
        std::vector<uint8_t> packet(stream.begin() + 4, stream.end());

        EXPECT_STREQ(lo_get_path(packet.data(), static_cast<ssize_t>(packet.size())), sample.path.c_str());
        int result = -1;
        lo_message decoded = lo_message_deserialise(packet.data(), packet.size(), &result);
        ASSERT_NE(decoded, nullptr) << "liblo error " << result;
        EXPECT_EQ(result, 0);
        ASSERT_EQ(lo_message_get_argc(decoded), static_cast<int>(sample.values.size()));
        EXPECT_EQ(std::string(lo_message_get_types(decoded)), tagsOf(sample));
        lo_arg** argv = lo_message_get_argv(decoded);
        for (size_t k = 0; k < sample.values.size(); k++) {
            const Value& value = sample.values[k];
            switch (value.tag) {
                case 'i': EXPECT_EQ(argumentValue<int32_t>(argv[k]), value.number) << k; break;
                case 'f': EXPECT_TRUE(sameFloat(argumentValue<float>(argv[k]), value.real)) << k; break;
                case 's': EXPECT_EQ(std::string(argumentBytes(argv[k])), value.bytes) << k; break;
                case 'b':
                    ASSERT_EQ(static_cast<size_t>(argumentValue<int32_t>(argv[k])), value.bytes.size()) << k;
                    EXPECT_EQ(std::string(argumentBytes(argv[k], 4), value.bytes.size()), value.bytes) << k;
                    break;
            }
        }
        lo_message_free(decoded);
    }
}

TEST(OscInterop, WeDecodeWhatLibloSerializes) {
    OscMessagePtr decoded(OSC_Message_init());
    for (const Sample& sample : samples()) {
        SCOPED_TRACE(sample.path + " " + tagsOf(sample));
        const std::vector<uint8_t> fromLiblo = serializeWithLiblo(sample);
        EXPECT_EQ(fromLiblo, packetOf(buildOurs(sample).get())) << "both sides encode the same bytes";

        HeapPacket received(fromLiblo);
        ASSERT_EQ(OSC_Message_parseMessageFromBuffer(decoded.get(), received.data(), received.size()), 0);
        EXPECT_EQ(std::string(OSC_Message_path(decoded.get())), sample.path);
        std::string expectedTypes = ",";
        expectedTypes += tagsOf(sample);
        EXPECT_EQ(std::string(OSC_Message_types(decoded.get())), expectedTypes);
        const OSC_Arguments view = OSC_Message_argumentView(decoded.get());
        ASSERT_EQ(view.count, static_cast<int32_t>(sample.values.size()));
        for (int32_t k = 0; k < view.count; k++) {
            const Value& value = sample.values[static_cast<size_t>(k)];
            switch (value.tag) {
                case 'i': {
                    int32_t number = 0;
                    EXPECT_EQ(OSC_Arguments_int(&view, k, &number), OSC_ARGUMENT_OK);
                    EXPECT_EQ(number, value.number) << k;
                    break;
                }
                case 'f': {
                    float real = 0;
                    EXPECT_EQ(OSC_Arguments_float(&view, k, &real), OSC_ARGUMENT_OK);
                    EXPECT_TRUE(sameFloat(real, value.real)) << k;
                    break;
                }
                case 's': {
                    const char* text = nullptr;
                    EXPECT_EQ(OSC_Arguments_string(&view, k, &text), OSC_ARGUMENT_OK);
                    EXPECT_EQ(std::string(text), value.bytes) << k;
                    break;
                }
                case 'b': {
                    // The count word is in host order, the data follows it.
                    int32_t count = 0;
                    std::memcpy(&count, view.values[k], sizeof count);
                    ASSERT_EQ(static_cast<size_t>(count), value.bytes.size()) << k;
                    EXPECT_EQ(std::string(reinterpret_cast<const char*>(view.values[k]) + 4, value.bytes.size()),
                              value.bytes)
                        << k;
                    break;
                }
            }
        }
    }
}

}  // namespace
