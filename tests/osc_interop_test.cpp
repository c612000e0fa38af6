// Interoperability with liblo as an independent OSC peer: what we serialize
// liblo decodes to the same values, what liblo serializes we decode to the
// same values, and both produce the same bytes for the same message; every
// optional type liblo sends is decoded with its size, and the server takes
// them by its one conversion rule.
#include <gtest/gtest.h>
#include <lo/lo.h>

#include <arpa/inet.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "osc/OSC_Message.h"
#include "support/InstanceSetup.h"
#include "support/OscPacket.h"
#include "support/OscTestClient.h"
#include "support/ServerProcess.h"

namespace {

// One argument in a form neither library owns: tag decides which one field counts, and the helpers
// below leave the others zero or empty. Both encoders build from it and both decoding tests
// compare against it, so neither library is checked against its own idea of the value.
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

// Yields the tags without the leading comma, as lo_message_get_types reports them.
// OSC_Message_types keeps the comma, so the test of our decoder puts one in front before
// comparing.
std::string tagsOf(const Sample& sample) {
    std::string tags;
    for (const Value& value : sample.values) tags += value.tag;
    return tags;
}

// Callers pass a length of at least 1, since the first byte is overwritten below. binary(5) gives
// 0, 237, 18, 55, 92: bytes above 127 are among them, so a mistake with signed char would show,
// and neighbours differ, so a shifted read would too.
std::string binary(size_t length) {
    std::string data;
    for (size_t i = 0; i < length; i++) data += static_cast<char>((i * 37 + 200) & 0xFF);
    data[0] = '\0';  // data may hold zeros anywhere
    return data;
}

// Every kind of argument, and texts, blobs and addresses of every length
// modulo 4 so that each padding rule meets the other side's.
std::vector<Sample> samples() {
    // The values are picked to expose particular mistakes: 0x01020304 has four different bytes and
    // betrays a wrong byte order, -0.0f and the denormal survive only if the bits are carried over
    // unchanged, and the empty path still has to take a full four zero bytes.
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
    // Texts get lengths 0 to 9 and paths 1 to 10. At length 3 the text "ddd" and its terminator
    // fill 4 bytes exactly, while the path "/ddd" has 4 characters and needs 8, because the
    // terminator no longer fits.
    for (size_t length = 0; length <= 9; length++) {
        const std::string text(length, static_cast<char>('a' + length));
        all.push_back({"/" + text, {textValue(text), intValue(static_cast<int32_t>(length))}});
        // Length 0 is left out because binary() needs a first byte. A blob has no terminator, so 4
        // bytes of data need no padding where a text of 4 takes 8; the text behind the blob reads
        // wrong if the two rules are mixed up.
        if (length > 0) all.push_back({"/blob", {blobValue(binary(length)), textValue(text)}});
    }
    // 70000 does not fit in 16 bits: a size cut to that width would come out as 4464.
    all.push_back({"/large", {blobValue(binary(70000)), textValue(std::string(1000, 'L'))}});
    return all;
}

// Adds the arguments in sample order, which the tests rely on when they compare argument k with
// values[k]. A tag outside i, f, s and b would add nothing here, so a new kind of Value needs a
// case in this switch, in serializeWithLiblo and in both decoding tests.
OscMessagePtr buildOurs(const Sample& sample) {
    OscMessagePtr message(OSC_Message_init());
    OSC_Message_setPath(message.get(), sample.path.c_str());
    for (const Value& value : sample.values) {
        switch (value.tag) {
            case 'i': OSC_Message_addIntArgument(message.get(), value.number); break;
            case 'f': OSC_Message_addFloatArgument(message.get(), value.real); break;
            // Passed as a C string, so a sample text must not contain a zero byte; only blobs may.
            case 's': OSC_Message_addStringArgument(message.get(), value.bytes.c_str()); break;
            case 'b': {
                OSC_Blob* blob = OSC_Blob_init(static_cast<int32_t>(value.bytes.size()), value.bytes.data());
                OSC_Message_addBlobArgument(message.get(), blob);
                // The blob is gone before the message is serialized, so the samples also depend on
                // the message not needing it once it has been added.
                OSC_Blob_destroy(blob);
                break;
            }
        }
    }
    return message;
}

// The counterpart of buildOurs: the same sample through liblo's encoder, returned as a bare packet
// without a size word in front.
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
    // Given no buffer, liblo allocates one and hands it to the caller. The bytes are therefore
    // copied into the vector before free, and free is the C one, not delete.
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
    // T must be trivially copyable, as the integers, floats and lo_timetag used here are. The
    // bytes are not swapped: lo_message_deserialise has already put the values in host order.
    T value;
    std::memcpy(&value, reinterpret_cast<const char*>(argument) + offset, sizeof value);
    return value;
}

// Offset 0 reaches the text of a string argument; offset 4 steps over the count word of a blob to
// its data.
const char* argumentBytes(const lo_arg* argument, size_t offset = 0) {
    return reinterpret_cast<const char*>(argument) + offset;
}

// Compares bits because == would accept 0.0f for the -0.0f in the samples and hide a lost sign.
bool sameFloat(float a, float b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(OscInterop, LibloDecodesWhatWeSerialize) {
    for (const Sample& sample : samples()) {
        SCOPED_TRACE(sample.path + " " + tagsOf(sample));
        OscMessagePtr ours = buildOurs(sample);
        std::vector<uint8_t> stream = streamForm(ours.get());
        // Each byte is widened to uint32_t before the shift; left as a promoted int, a top byte of
        // 128 or more would be shifted into the sign bit.
        const uint32_t sizeWord = (uint32_t{stream[0]} << 24) | (uint32_t{stream[1]} << 16) |
                                  (uint32_t{stream[2]} << 8) | stream[3];
        // The word counts the packet but not itself. For "/none" the path takes 8 bytes and the
        // lone comma 4, so the word is 12 and the stream 16 bytes long.
        ASSERT_EQ(sizeWord, stream.size() - 4);
        std::vector<uint8_t> packet(stream.begin() + 4, stream.end());

        EXPECT_STREQ(lo_get_path(packet.data(), static_cast<ssize_t>(packet.size())), sample.path.c_str());
        // Starts at -1 so that the check for 0 below proves liblo wrote a result.
        int result = -1;
        lo_message decoded = lo_message_deserialise(packet.data(), packet.size(), &result);
        ASSERT_NE(decoded, nullptr) << "liblo error " << result;
        EXPECT_EQ(result, 0);
        // Fatal on purpose: the loop indexes argv by the sample's count, and a shorter message
        // would send it past the end.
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
                    // Also fatal, since the next line reads as many bytes as the sample has, not
                    // as many as the decoded blob claims.
                    ASSERT_EQ(static_cast<size_t>(argumentValue<int32_t>(argv[k])), value.bytes.size()) << k;
                    EXPECT_EQ(std::string(argumentBytes(argv[k], 4), value.bytes.size()), value.bytes) << k;
                    break;
            }
        }
        lo_message_free(decoded);
    }
}

TEST(OscInterop, WeDecodeWhatLibloSerializes) {
    // One message is reused for all samples, so each parse must replace what the last one left.
    // After the five arguments of "/mixed" comes "/utf8" with one, and any leftovers would show in
    // the types and the count.
    OscMessagePtr decoded(OSC_Message_init());
    for (const Sample& sample : samples()) {
        SCOPED_TRACE(sample.path + " " + tagsOf(sample));
        const std::vector<uint8_t> fromLiblo = serializeWithLiblo(sample);
        // Equal bytes matter beyond equal values: two encoders could differ in padding content and
        // still decode alike.
        EXPECT_EQ(fromLiblo, packetOf(buildOurs(sample).get())) << "both sides encode the same bytes";

        HeapPacket received(fromLiblo);
        ASSERT_EQ(OSC_Message_parseMessageFromBuffer(decoded.get(), received.data(), received.size()), 0);
        EXPECT_EQ(std::string(OSC_Message_path(decoded.get())), sample.path);
        std::string expectedTypes = ",";
        expectedTypes += tagsOf(sample);
        EXPECT_EQ(std::string(OSC_Message_types(decoded.get())), expectedTypes);
        // Taken anew after each parse, because the message behind it is refilled for the next
        // sample.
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

// Every optional type of OSC 1.0 that liblo can send, each followed by an
// int that reads right only when the type took its exact size.
TEST(OscInterop, WeDecodeEveryOptionalTypeLibloSends) {
    lo_message message = lo_message_new();
    // Half a second past the Unix epoch: 0x83AA7E80 is 2208988800, the seconds between the OSC
    // epoch and 1970, and 0x80000000 is half of 2^32.
    lo_timetag when{0x83AA7E80u, 0x80000000u};
    uint8_t midi[4] = {0, 0x90, 60, 100};
    lo_message_add_double(message, -2.25);
    lo_message_add_int32(message, 1);
    // Needs more than 32 bits and is negative, so neither a dropped upper half nor a lost sign can
    // pass.
    lo_message_add_int64(message, -(1LL << 40));
    lo_message_add_int32(message, 2);
    lo_message_add_timetag(message, when);
    lo_message_add_int32(message, 3);
    lo_message_add_char(message, 'q');
    lo_message_add_int32(message, 4);
    lo_message_add_symbol(message, "sym");
    lo_message_add_int32(message, 5);
    // These four types carry no data, so a single int after them is enough: if any one of them
    // took up bytes, argument 14 would not read 6.
    lo_message_add_true(message);
    lo_message_add_false(message);
    lo_message_add_nil(message);
    lo_message_add_infinitum(message);
    lo_message_add_int32(message, 6);
    // The content of the MIDI argument is not checked below, only that it took four bytes, by the
    // 7 read from argument 16.
    lo_message_add_midi(message, midi);
    lo_message_add_int32(message, 7);
    size_t size = 0;
    void* serialized = lo_message_serialise(message, "/every", nullptr, &size);
    const std::vector<uint8_t> packet(static_cast<uint8_t*>(serialized), static_cast<uint8_t*>(serialized) + size);
    std::free(serialized);
    lo_message_free(message);

    OscMessagePtr decoded(OSC_Message_init());
    HeapPacket received(packet);
    ASSERT_EQ(OSC_Message_parseMessageFromBuffer(decoded.get(), received.data(), received.size()), 0);
    EXPECT_STREQ(OSC_Message_types(decoded.get()), ",dihiticiSiTFNIimi");
    const OSC_Arguments view = OSC_Message_argumentView(decoded.get());
    int32_t sentinel = 0;
    int32_t expected = 1;
    // The positions of the i tags in the type string above. They were added as 1 to 7 in this
    // order, so the first wrong value points at the type just before it.
    for (int32_t k : {1, 3, 5, 7, 9, 14, 16}) {
        ASSERT_EQ(OSC_Arguments_int(&view, k, &sentinel), OSC_ARGUMENT_OK) << k;
        EXPECT_EQ(sentinel, expected++) << k;
    }
    double real = 0;
    EXPECT_EQ(OSC_Arguments_double(&view, 0, &real), OSC_ARGUMENT_OK);
    EXPECT_EQ(real, -2.25);
    int64_t wide = 0;
    EXPECT_EQ(OSC_Arguments_int64(&view, 2, &wide), OSC_ARGUMENT_OK);
    EXPECT_EQ(wide, -(1LL << 40));
    uint64_t timeTag = 0;
    EXPECT_EQ(OSC_Arguments_timeTag(&view, 4, &timeTag), OSC_ARGUMENT_OK);
    EXPECT_EQ(timeTag, 0x83AA7E8080000000ULL);
    int32_t character = 0;
    EXPECT_EQ(OSC_Arguments_int(&view, 6, &character), OSC_ARGUMENT_OK);
    EXPECT_EQ(character, 'q');
    const char* text = nullptr;
    EXPECT_EQ(OSC_Arguments_string(&view, 8, &text), OSC_ARGUMENT_OK);
    EXPECT_STREQ(text, "sym");
    int32_t truth = -1;
    EXPECT_EQ(OSC_Arguments_int(&view, 10, &truth), OSC_ARGUMENT_OK);
    EXPECT_EQ(truth, 1);
    EXPECT_EQ(OSC_Arguments_int(&view, 11, &truth), OSC_ARGUMENT_OK);
    EXPECT_EQ(truth, 0);
    // Nil and infinitum are accepted by the parser but are not numbers, whereas true and false
    // read as 1 and 0.
    EXPECT_EQ(OSC_Arguments_int(&view, 12, &truth), OSC_ARGUMENT_TYPE_MISMATCH);
    EXPECT_EQ(OSC_Arguments_int(&view, 13, &truth), OSC_ARGUMENT_TYPE_MISMATCH);
}

TEST(OscInterop, LibloDecodesOurSixtyFourBitTypes) {
    OscMessagePtr ours(OSC_Message_init());
    OSC_Message_setPath(ours.get(), "/wide");
    // One above the minimum sets both the highest and the lowest bit, so swapped or truncated
    // halves are noticed. Likewise 1.0 / 3.0 below would change if it passed through a float.
    OSC_Message_addInt64Argument(ours.get(), std::numeric_limits<int64_t>::min() + 1);
    OSC_Message_addDoubleArgument(ours.get(), 1.0 / 3.0);
    OSC_Message_addTimeTagArgument(ours.get(), 0x0102030405060708ULL);
    std::vector<uint8_t> packet = packetOf(ours.get());
    int result = -1;
    lo_message decoded = lo_message_deserialise(packet.data(), packet.size(), &result);
    ASSERT_NE(decoded, nullptr) << "liblo error " << result;
    EXPECT_EQ(std::string(lo_message_get_types(decoded)), "hdt");
    lo_arg** argv = lo_message_get_argv(decoded);
    EXPECT_EQ(argumentValue<int64_t>(argv[0]), std::numeric_limits<int64_t>::min() + 1);
    EXPECT_EQ(argumentValue<double>(argv[1]), 1.0 / 3.0);
    const auto when = argumentValue<lo_timetag>(argv[2]);
    // The upper half of our 64-bit tag is liblo's seconds, the lower half its fraction; eight
    // different bytes make any swap visible.
    EXPECT_EQ(when.sec, 0x01020304u);
    EXPECT_EQ(when.frac, 0x05060708u);
    lo_message_free(decoded);
}

// The server, sent what liblo makes of each type: numbers of every kind set
// the tempo by the one rule, a symbol is a text, a blob feeds midi_stream,
// and a message with a tag of no known size is dropped without a reply.
class LibloToServer : public testing::Test {
protected:
    // The greeting is taken off the connection before anything is sent, and "/new" creates the
    // piano instance that the tests address.
    void SetUp() override {
        ASSERT_TRUE(server.start({"-period", "256", "-debug", "0"}, directory.path())) << server.output();
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(expectGreeting(client));
        client.send("/new", {S("piano")});
    }
    // Every test ends with an orderly shutdown, so a server that crashed on a test's messages
    // fails here even if the replies looked right.
    void TearDown() override {
        client.send("/shutdown");
        EXPECT_EQ(server.waitForExit(10.0), 0) << server.output();
    }

    // Frames liblo's serialisation of the message and sends it.
    void sendWithLiblo(const std::string& path, lo_message message) {
        // Takes over the message and frees it; the caller must not touch it afterwards.
        size_t size = 0;
        void* serialized = lo_message_serialise(message, path.c_str(), nullptr, &size);
        lo_message_free(message);
        // The stream carries a big-endian size before each packet. For set_tempo with a double
        // that is 28 bytes of path, 4 of tags and 8 of data, so the word holds 40.
        const uint32_t word = htonl(static_cast<uint32_t>(size));
        ASSERT_TRUE(client.sendRaw(&word, sizeof word));
        ASSERT_TRUE(client.sendRaw(serialized, size));
        std::free(serialized);
    }

    // Asks the server rather than trusting what was sent. Called straight after a set_tempo, it
    // counts on messages of one connection being handled in order. -1 means that no reply came.
    float tempo() {
        client.send("/piano/sequencer/tempo");
        auto reply = client.waitFor("/sequencer/tempo");
        return reply ? reply->arguments[0].f : -1.0f;
    }

    // Declared first and so destroyed last: the directory outlives the server that was started in
    // it.
    TemporaryDirectory directory;
    ServerProcess server;
    OscTestClient client;
};

TEST_F(LibloToServer, NumbersOfEveryTypeFollowOneRule) {
    using Build = void (*)(lo_message);
    // The order of rows matters, as a refused row expects the tempo of the last accepted one. 'x'
    // counts as its code 120, true as 1 and is raised to 30, and 2^40 is brought down to 240,
    // which the three refused rows at the end must then leave in place.
    const struct {
        const char* what;
        Build add;
        float tempo;  // -1: refused as a type mismatch, the tempo stays
    } cases[] = {
        {"double", [](lo_message m) { lo_message_add_double(m, 90.5); }, 90.5f},
        {"int64", [](lo_message m) { lo_message_add_int64(m, 100); }, 100.0f},
        {"char", [](lo_message m) { lo_message_add_char(m, 'x'); }, 120.0f},
        {"true (1, raised to the slowest tempo)", [](lo_message m) { lo_message_add_true(m); }, 30.0f},
        {"double, then an int after it", [](lo_message m) { lo_message_add_double(m, 77.0); lo_message_add_int32(m, 5); }, 77.0f},
        {"int64 beyond an int, read as a float", [](lo_message m) { lo_message_add_int64(m, 1LL << 40); }, 240.0f},
        {"symbol", [](lo_message m) { lo_message_add_symbol(m, "fast"); }, -1.0f},
        {"nil", [](lo_message m) { lo_message_add_nil(m); }, -1.0f},
        {"time tag", [](lo_message m) { lo_message_add_timetag(m, lo_timetag{1, 0}); }, -1.0f},
    };
    float current = tempo();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        lo_message message = lo_message_new();
        c.add(message);
        sendWithLiblo("/piano/sequencer/set_tempo", message);
        if (c.tempo < 0.0f) {
            // The error reply is read before tempo() is asked, and must name the type mismatch.
            const ErrorReply error = nextError(client);
            EXPECT_EQ(error.code, 0);
            EXPECT_EQ(error.text, "set_tempo: Invalid argument type\n");
        } else {
            current = c.tempo;
        }
        EXPECT_EQ(tempo(), current);
    }
}

TEST_F(LibloToServer, SymbolsAreTextsBlobsFeedMidiAndUnknownTagsAreDropped) {
    // The path by which a MIDI note becomes visible: massign routes all channels to instrument 2,
    // which sends its note number out on the channel "note" and turns itself off.
    const char* orchestra = "sr = 44100\nksmps = 32\nnchnls = 2\n0dbfs = 1\nmassign 0, 2\n"
                            "instr 2\n  inote notnum\n  outvalue \"note\", inote\n  turnoff\nendin\n";
    ASSERT_TRUE(compileInstance(client, "piano", orchestra, kHoldScore));
    // Instrument 2 can only answer the note below while the performance is running.
    client.send("/piano/perform");

    lo_message symbol = lo_message_new();
    lo_message_add_symbol(symbol, "drums");
    sendWithLiblo("/piano/sequencer/add_track", symbol);
    auto added = client.waitFor("/sequencer/add_track");
    ASSERT_TRUE(added);
    EXPECT_EQ(added->arguments[0].s, "drums");

    // Note on for key 61. Three bytes leave one byte of padding in the packet, which is not part
    // of the blob's count.
    const uint8_t noteOn[] = {0x90, 61, 100};
    lo_blob blob = lo_blob_new(sizeof noteOn, noteOn);
    lo_message midi = lo_message_new();
    lo_message_add_blob(midi, blob);
    sendWithLiblo("/piano/midi_stream", midi);
    // Released only now, after the message that was built from it has been serialized and freed.
    lo_blob_free(blob);
    auto note = client.waitFor("/channel/note", 5.0);
    ASSERT_TRUE(note) << server.output();
    EXPECT_EQ(note->arguments[0].f, 61.0f);

    // "/piano/sequencer/set_tempo" with a tag no one knows the size of.
    const uint8_t unknown[] = {'/', 'p', 'i', 'a', 'n', 'o', '/', 's', 'e', 'q', 'u', 'e', 'n', 'c', 'e', 'r',
                               '/', 's', 'e', 't', '_', 't', 'e', 'm', 'p', 'o', 0, 0, ',', 'x', 0, 0,
                               0x42, 0xb4, 0, 0};
    // The word is 36: 28 for the path, 4 for the tags, 4 for the data. Those last bytes are 90.0f,
    // so a server that took the unknown tag for a float would report 90 instead of the 60 expected
    // below.
    const uint32_t word = htonl(sizeof unknown);
    ASSERT_TRUE(client.sendRaw(&word, sizeof word));
    ASSERT_TRUE(client.sendRaw(unknown, sizeof unknown));
    // That an answer comes at all also shows that the connection stayed in step: the size word let
    // the server pass over the whole bad packet.
    EXPECT_EQ(tempo(), 60.0f) << "the message was dropped";
    EXPECT_TRUE(server.waitForOutput("Invalid OSC message: argument 0 has the unknown type tag 0x78"));
    // Silence can only be observed for a while, so whatever arrives within 0.2 seconds is searched
    // for an error reply.
    for (const OscReceived& received : client.collect(0.2)) EXPECT_NE(received.path, "/server/error");
}

}  // namespace
