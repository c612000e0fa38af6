// OSC messages on the wire: building and serializing, decoding in place, the
// size limits with their messages, and packets that lie about their own
// layout. Every decoded packet sits in a heap block of exactly its size so
// that AddressSanitizer catches a read past its end.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "osc/OSC_Blob.h"
#include "osc/OSC_Message.h"
#include "osc/PathComponents.h"
#include "support/OscPacket.h"

using namespace std::string_view_literals;

namespace {

// Builds messages through the OSC_Message calls, compares their bytes with packets written out by
// hand, and parses packets back. Most decoding goes through decode, which captures what the parser
// prints so that the exact wording can be checked along with the result. Decoded arguments are
// pointers into the packet itself, so a HeapPacket has to outlive every look at the arguments of
// the message that parsed it. Several tests keep one message through many packets, so state left
// by one parse would show in the next. The comma expression below runs keepSanitizerReportsVisible
// during static initialization, before any test captures a stream.
const bool kReportsVisible = (keepSanitizerReportsVisible(), true);

std::vector<uint8_t> bytesOf(std::string_view text) {
    return {text.begin(), text.end()};
}

// Copies the four bytes, so the pointer needs no alignment, and swaps nothing. It therefore gives
// the right number only for a word that is already in host order, as a decoded argument is.
int32_t intAt(const uint8_t* bytes) {
    int32_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

float floatAt(const uint8_t* bytes) {
    float value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

struct DecodeResult {
    int result;
    std::string out;
    std::string err;
};

// The packet is taken by non-const reference because a successful parse rewrites its words in host
// order. GoogleTest allows one capture per stream at a time, so this must not be called from
// inside printedBy.
DecodeResult decode(OSC_Message* message, HeapPacket& packet) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int result = OSC_Message_parseMessageFromBuffer(message, packet.data(), packet.size());
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    return {result, out, err};
}

// Captures stdout only. A failing EXPECT inside the action reports to stdout as well, so its text
// lands in the returned string and the comparison around the call fails too.
template <typename Action>
std::string printedBy(Action action) {
    testing::internal::CaptureStdout();
    action();
    return testing::internal::GetCapturedStdout();
}

// A packet with one argument of each supported kind, the blob unpadded on
// its own (5 bytes).
std::vector<uint8_t> packetWithEveryKind() {
    // The numbers feed the 'i' and 'f' tags and the texts feed 's' and 'b', each list in order.
    // The packet is 52 bytes: 16 of address, 8 of tags, 4 + 4 for the numbers, 8 for "hello" with
    // its zeros, and 12 for the blob's count, data and padding.
    return packetOf(buildMessage("/seq/add_event", {42, -1.5}, {"hello", "abcde"}, "ifsb").get());
}

TEST(OscMessageWire, KsmpsReplyIsTwentyBytes) {
    OscMessagePtr message = buildMessage("/ksmps", {10}, {}, "i");
    // The stream form puts a big-endian length before the packet: 0x10 is 16, made of 8 bytes of
    // padded address, 4 of padded tags and 4 of int. The length word does not count itself, so
    // OSC_Message_size gives 16 while the stream takes 20.
    EXPECT_EQ(hex(streamForm(message.get())), "00 00 00 10 2F 6B 73 6D 70 73 00 00 2C 69 00 00 00 00 00 0A");
    EXPECT_EQ(OSC_Message_size(message.get()), 16);

    uint8_t fixed[20];
    EXPECT_EQ(OSC_Message_serializeInto(message.get(), fixed, sizeof fixed), 20);
    EXPECT_EQ(std::vector<uint8_t>(fixed, fixed + 20), streamForm(message.get()));

    uint8_t tooSmall[19];
    // One byte short of the 20 needed. The fill pattern shows that the refusal comes before the
    // length word is started.
    std::memset(tooSmall, 0xEE, sizeof tooSmall);
    EXPECT_EQ(OSC_Message_serializeInto(message.get(), tooSmall, sizeof tooSmall), -1);
    EXPECT_EQ(tooSmall[0], 0xEE);
}

TEST(OscMessageWire, IntTextFloatPacketDecodesInPlaceAtItsOffsets) {
    OscMessagePtr built = buildMessage("/a", {7, 2.5}, {"xy"}, "isf");
    const std::vector<uint8_t> packet = packetOf(built.get());
    // The four characters ",isf" fill a word, so their closing zero costs a whole further word.
    // That makes the tags 8 bytes and puts the first argument at 4 + 8 = 12, with the text at 16
    // and the float at 20.
    EXPECT_EQ(hex(packet), "2F 61 00 00 2C 69 73 66 00 00 00 00 00 00 00 07 78 79 00 00 40 20 00 00");

    OscMessagePtr message(OSC_Message_init());
    HeapPacket received(packet);
    DecodeResult decoded = decode(message.get(), received);
    ASSERT_EQ(decoded.result, 0);
    EXPECT_EQ(decoded.out + decoded.err, "");
    EXPECT_STREQ(OSC_Message_path(message.get()), "/a");
    EXPECT_STREQ(OSC_Message_types(message.get()), ",isf");
    ASSERT_EQ(OSC_Message_numArguments(message.get()), 3);
    uint8_t** arguments = OSC_Message_arguments(message.get());
    EXPECT_EQ(arguments[0], received.data() + 12);
    EXPECT_EQ(arguments[1], received.data() + 16);
    EXPECT_EQ(arguments[2], received.data() + 20);
    // The pointer array has one entry more than the count, and that last one is null.
    EXPECT_EQ(arguments[3], nullptr);
    // The words were turned into host order where they lie.
    EXPECT_EQ(intAt(arguments[0]), 7);
    EXPECT_STREQ(reinterpret_cast<const char*>(arguments[1]), "xy");
    EXPECT_EQ(floatAt(arguments[2]), 2.5f);

    // Each argument prints as its index, an equals sign, the value and a trailing space, with the
    // float at six decimals.
    EXPECT_EQ(printedBy([&] { OSC_Message_displayArguments(message.get()); }), "0=7 1=xy 2=2.500000 ");
}

TEST(OscMessageWire, ValuesAndPaddingOfEachKind) {
    EXPECT_EQ(hex(packetOf(buildMessage("/", {0.5}, {}, "f").get())), "2F 00 00 00 2C 66 00 00 3F 00 00 00");
    EXPECT_EQ(hex(packetOf(buildMessage("/", {-2}, {}, "i").get())), "2F 00 00 00 2C 69 00 00 FF FF FF FE");
    // Text always ends in at least one zero, so four characters get four zeros, in the address
    // "/new" as in the argument "abcd". A blob carries its length instead and needs no closing
    // zero: the five bytes below get only the three that fill the word.
    EXPECT_EQ(hex(packetOf(buildMessage("/new", {}, {"abcd"}, "s").get())),
              "2F 6E 65 77 00 00 00 00 2C 73 00 00 61 62 63 64 00 00 00 00");
    EXPECT_EQ(hex(packetOf(buildMessage("/", {}, {"abcde"}, "b").get())),
              "2F 00 00 00 2C 62 00 00 00 00 00 05 61 62 63 64 65 00 00 00");

    struct Size {
        size_t characters;
        int32_t textBytes;
        int32_t blobBytes;
    };
    // Text takes the characters plus one zero, rounded up to four; a blob takes a 4-byte count
    // plus its data rounded up to four. For 4 characters that is 8 and 4 + 4 = 8, for 63 it is 64
    // and 4 + 64 = 68.
    const Size sizes[] = {{0, 4, 0},  {1, 4, 8},  {2, 4, 8},   {3, 4, 8},   {4, 8, 8},
                          {5, 8, 12}, {7, 8, 12}, {8, 12, 12}, {9, 12, 16}, {63, 64, 68}};
    for (const Size& size : sizes) {
        SCOPED_TRACE(size.characters);
        const std::string text(size.characters, 'q');
        OscMessagePtr message = buildMessage("/x", {}, {text}, "s");
        EXPECT_EQ(message->dataLength, size.textBytes);
        EXPECT_EQ(OSC_Message_size(message.get()), 8 + size.textBytes);
        // A blob of no bytes cannot be created, so the empty row checks text only.
        if (size.characters == 0) continue;
        OSC_Blob* blob = OSC_Blob_init(static_cast<int32_t>(size.characters), text.data());
        EXPECT_EQ(OSC_Blob_size(blob), size.blobBytes);
        EXPECT_EQ(OSC_Blob_dataSize(blob), static_cast<int32_t>(size.characters));
        OSC_Blob_destroy(blob);
        EXPECT_EQ(buildMessage("/x", {}, {text}, "b")->dataLength, size.blobBytes);
    }
}

TEST(OscMessageWire, EmptyMessageAndResetState) {
    OscMessagePtr message(OSC_Message_init());
    EXPECT_STREQ(OSC_Message_types(message.get()), ",");
    EXPECT_EQ(OSC_Message_numArguments(message.get()), 0);
    EXPECT_STREQ(OSC_Message_path(message.get()), "");
    OSC_Message_setPath(message.get(), "/x");
    // A message without arguments still sends its comma, padded to a word: 4 bytes of address and
    // 4 of tags.
    EXPECT_EQ(OSC_Message_size(message.get()), 8);
    EXPECT_EQ(hex(streamForm(message.get())), "00 00 00 08 2F 78 00 00 2C 00 00 00");

    // A reused message serializes exactly like a fresh one.
    OscMessagePtr first = buildMessage("/a/long/address/here", {1, 2}, {"text"}, "ifs");
    // Noted before the reset to show that it empties the message but keeps the buffers at their
    // grown size.
    const int32_t typesCapacity = first->typesCapacity, dataCapacity = first->dataCapacity,
                  pathCapacity = first->pathCapacity;
    OSC_Message_reset(first.get());
    EXPECT_STREQ(OSC_Message_types(first.get()), ",");
    EXPECT_EQ(OSC_Message_numArguments(first.get()), 0);
    EXPECT_EQ(first->typesLength, 1);
    EXPECT_EQ(first->dataLength, 0);
    EXPECT_EQ(first->typesCapacity, typesCapacity);
    EXPECT_EQ(first->dataCapacity, dataCapacity);
    EXPECT_EQ(first->pathCapacity, pathCapacity);
    OSC_Message_setPath(first.get(), "/x");
    OSC_Message_addIntArgument(first.get(), 5);
    // The new address and tags are shorter than the old ones, so old characters left behind in the
    // buffers would turn up here in the padding.
    EXPECT_EQ(streamForm(first.get()), streamForm(buildMessage("/x", {5}, {}, "i").get()));
}

TEST(OscMessageWire, BlobsOwnZeroFilledCopies) {
    EXPECT_EQ(OSC_Blob_init(0, "x"), nullptr);
    EXPECT_EQ(OSC_Blob_init(-4, "x"), nullptr);
    // With no source data the block is created zeroed, to be filled in afterwards through
    // OSC_Blob_dataPtr.
    OSC_Blob* blob = OSC_Blob_init(6, nullptr);
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(OSC_Blob_dataPtr(blob), OSC_Blob_dataPtr(blob) + 6), std::vector<uint8_t>(6, 0));
    std::memcpy(OSC_Blob_dataPtr(blob), "filled", 6);
    OscMessagePtr message(OSC_Message_init());
    OSC_Message_setPath(message.get(), "/b");
    ASSERT_EQ(OSC_Message_addBlobArgument(message.get(), blob), 0);
    // Destroyed before the message is serialized, so the message must have copied the bytes when
    // the blob was added. The caller still owns the blob after adding it.
    OSC_Blob_destroy(blob);

    HeapPacket received(packetOf(message.get()));
    OscMessagePtr decoded(OSC_Message_init());
    ASSERT_EQ(decode(decoded.get(), received).result, 0);
    const uint8_t* argument = OSC_Message_arguments(decoded.get())[0];
    // A blob argument points at its count word, which is in host order after decoding; the data
    // starts four bytes further on. Displaying the arguments prints nothing for a blob.
    EXPECT_EQ(intAt(argument), 6);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(argument) + 4, 6), "filled");
    EXPECT_EQ(printedBy([&] { OSC_Message_displayArguments(decoded.get()); }), "");
}

TEST(OscMessageLimits, PathUpTo1024Characters) {
    OscMessagePtr message(OSC_Message_init());
    const std::string longest(1024, 'p');
    EXPECT_EQ(OSC_Message_setPath(message.get(), longest.c_str()), 0);
    // The capacity includes the closing zero, while the limit and the pathLen in the message count
    // characters alone. The refused path below leaves the earlier one in place.
    EXPECT_EQ(message->pathCapacity, 1025);
    const std::string tooLong(1025, 'q');
    EXPECT_EQ(printedBy([&] { EXPECT_EQ(OSC_Message_setPath(message.get(), tooLong.c_str()), -1); }),
              "Attempted to go beyond path size limit (pathLen=1025)\n");
    EXPECT_EQ(OSC_Message_path(message.get()), longest);
}

TEST(OscMessageLimits, TypesDoubleUpTo1023Characters) {
    OscMessagePtr message(OSC_Message_init());
    OSC_Message_setPath(message.get(), "/t");
    for (int32_t added = 1; added <= 1022; added++) {
        ASSERT_EQ(OSC_Message_addIntArgument(message.get(), added), 0);
        // The buffer has to hold the comma, one tag per argument and the closing zero, hence added
        // + 2. Fourteen arguments just fill the first 16 bytes, the fifteenth needs 17 and doubles
        // it to 32, and 1022 need exactly 1024.
        int32_t expectedCapacity = 16;
        while (expectedCapacity < added + 2) expectedCapacity *= 2;
        ASSERT_EQ(message->typesCapacity, expectedCapacity) << added;
    }
    EXPECT_EQ(message->typesLength, 1023);
    const int32_t dataLength = message->dataLength;
    // One more tag would make 1 + 1023 + 1 = 1025 with the zero. Both lengths must stay as they
    // were after the refusal, since a tag without its data, or data without its tag, would shift
    // every later argument.
    EXPECT_EQ(printedBy([&] { EXPECT_EQ(OSC_Message_addFloatArgument(message.get(), 1.0f), -1); }),
              "Attempted to go beyond types size limit (typesLen=1025)\n");
    EXPECT_EQ(message->typesLength, 1023);
    EXPECT_EQ(message->dataLength, dataLength);
    EXPECT_EQ(OSC_Message_size(message.get()), 4 + 1024 + 1022 * 4);
}

TEST(OscMessageLimits, DataGrowsExactlyUpTo8MiB) {
    OscMessagePtr message(OSC_Message_init());
    OSC_Message_setPath(message.get(), "/d");
    ASSERT_EQ(OSC_Message_addStringArgument(message.get(), std::string(100, 's').c_str()), 0);
    // 100 characters and a zero round up to 104, and the data buffer grows to just that instead of
    // doubling as the types do.
    EXPECT_EQ(message->dataCapacity, 104);

    OSC_Message_reset(message.get());
    // The count word takes the four bytes left off here, so this blob fills the data to the limit
    // of 8388608 exactly. The int that follows would bring it to 8388612.
    OSC_Blob* blob = OSC_Blob_init(OSC_MESSAGE_DATA_LIMIT - 4, nullptr);
    ASSERT_EQ(OSC_Message_addBlobArgument(message.get(), blob), 0);
    EXPECT_EQ(message->dataCapacity, OSC_MESSAGE_DATA_LIMIT);
    EXPECT_EQ(printedBy([&] { EXPECT_EQ(OSC_Message_addIntArgument(message.get(), 1), -1); }),
              "Attempted to go beyond data size limit (newLen=8388612)\n");
    // The refused int must not leave its tag behind.
    EXPECT_STREQ(OSC_Message_types(message.get()), ",b");
    EXPECT_EQ(message->dataLength, OSC_MESSAGE_DATA_LIMIT);
    // A blob over the limit on its own is refused before anything is copied.
    OSC_Message_reset(message.get());
    // The data alone equals the limit, and the count word puts it four bytes over, which gives the
    // same newLen as above.
    OSC_Blob* huge = OSC_Blob_init(OSC_MESSAGE_DATA_LIMIT, nullptr);
    EXPECT_EQ(printedBy([&] { EXPECT_EQ(OSC_Message_addBlobArgument(message.get(), huge), -1); }),
              "Attempted to go beyond data size limit (newLen=8388612)\n");
    EXPECT_STREQ(OSC_Message_types(message.get()), ",");
    OSC_Blob_destroy(huge);
    OSC_Blob_destroy(blob);
}

TEST(OscMessageDecoding, CommaAloneGivesNoArguments) {
    OscMessagePtr message(OSC_Message_init());
    HeapPacket received(bytesOf("/quit\0\0\0,\0\0\0"sv));
    ASSERT_EQ(decode(message.get(), received).result, 0);
    EXPECT_EQ(OSC_Message_numArguments(message.get()), 0);
    // A message that decodes without arguments has an array holding just the closing null, whereas
    // a refused one has no array at all.
    ASSERT_NE(OSC_Message_arguments(message.get()), nullptr);
    EXPECT_EQ(OSC_Message_arguments(message.get())[0], nullptr);
    EXPECT_STREQ(OSC_Message_path(message.get()), "/quit");
}

// An address too long to keep is refused with the message: dispatched with
// the empty path left behind, it would reach the router as some other
// message than the one sent.
TEST(OscMessageDecoding, AddressOverLimitRefusesTheMessage) {
    // A slash and 1024 letters make 1025 characters, and three zeros pad them to 1028. The layout
    // is thus valid and the int after it complete, so only the length of the address can cause the
    // refusal.
    std::vector<uint8_t> packet(1028, 'a');
    packet[0] = '/';
    std::fill(packet.begin() + 1025, packet.end(), 0);
    const std::vector<uint8_t> rest = bytesOf(",i\0\0\0\0\0\x03"sv);
    packet.insert(packet.end(), rest.begin(), rest.end());
    OscMessagePtr message(OSC_Message_init());
    HeapPacket received(packet);
    DecodeResult decoded = decode(message.get(), received);
    EXPECT_EQ(decoded.result, -1);
    EXPECT_EQ(decoded.out, "Attempted to go beyond path size limit (pathLen=1025)\n");
    EXPECT_STREQ(OSC_Message_path(message.get()), "");
    EXPECT_EQ(OSC_Message_numArguments(message.get()), 0);
}

TEST(OscMessageDecoding, TypesOverLimitKeepCommaAndDecodeArguments) {
    std::vector<uint8_t> packet = bytesOf("/t\0\0,"sv);
    packet.insert(packet.end(), 1023, 'i');  // 1024 characters with the comma
    packet.insert(packet.end(), 4, 0);
    // Each value equals its index and is written high byte first: 1022 goes out as 00 00 03 FE.
    for (int32_t value = 0; value < 1023; value++) {
        const uint8_t word[4] = {0, 0, static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
        packet.insert(packet.end(), word, word + 4);
    }
    OscMessagePtr message(OSC_Message_init());
    HeapPacket received(packet);
    DecodeResult decoded = decode(message.get(), received);
    ASSERT_EQ(decoded.result, 0);
    EXPECT_EQ(decoded.out, "Attempted to go beyond types size limit (typesLen=1025)\n");
    // The message's own tag string could not hold the tags and stays at the comma, yet all
    // arguments are found. The typed read through the view below must therefore not depend on that
    // string.
    EXPECT_STREQ(OSC_Message_types(message.get()), ",");
    ASSERT_EQ(OSC_Message_numArguments(message.get()), 1023);
    EXPECT_EQ(intAt(OSC_Message_arguments(message.get())[1022]), 1022);
    const OSC_Arguments view = OSC_Message_argumentView(message.get());
    int32_t value = 0;
    EXPECT_EQ(OSC_Arguments_int(&view, 1000, &value), OSC_ARGUMENT_OK);
    EXPECT_EQ(value, 1000);
}

struct MalformedCase {
    const char* name;
    // A string_view with its length, because the packets contain zeros that would end a plain C
    // string early.
    std::string_view packet;
    const char* printed;
};

TEST(OscMessageDecoding, MalformedPacketsAreRefusedWithOneLine) {
    // The blob cases compare the count with what is left after the count word. Five bytes with
    // five remaining are still refused, because the padded data needs eight, and 2147483647 cannot
    // be rounded up to a multiple of four within 32 bits. In "double cut" the 'd' is stepped over
    // as eight bytes, so the int behind it is the one reported.
    const MalformedCase cases[] = {
        {"empty", ""sv, "Invalid OSC message: empty packet\n"},
        {"address without zero", "/abc"sv, "Invalid OSC message: the address runs past the end of the packet\n"},
        {"address padding cut", "/abc\0\0\0"sv, "Invalid OSC message: the address runs past the end of the packet\n"},
        {"address alone", "/a\0\0"sv, "Invalid OSC message\n"},
        {"no comma", "/a\0\0i\0\0\0\0\0\0\x01"sv, "Invalid OSC message\n"},
        {"tags without zero", "/a\0\0,iii"sv, "Invalid OSC message: the type tags run past the end of the packet\n"},
        {"tags padding cut", "/a\0\0,iii\0"sv, "Invalid OSC message: the type tags run past the end of the packet\n"},
        {"int missing", "/a\0\0,i\0\0"sv, "Invalid OSC message: argument 0 ('i') runs past the end of the packet\n"},
        {"int cut", "/a\0\0,ii\0\0\0\0\x01\0\0\0"sv,
         "Invalid OSC message: argument 1 ('i') runs past the end of the packet\n"},
        {"float cut", "/a\0\0,f\0\0\x3f"sv, "Invalid OSC message: argument 0 ('f') runs past the end of the packet\n"},
        {"text without zero", "/a\0\0,s\0\0xyzw"sv,
         "Invalid OSC message: argument 0 ('s') runs past the end of the packet\n"},
        {"text padding cut", "/a\0\0,s\0\0xy\0"sv,
         "Invalid OSC message: argument 0 ('s') runs past the end of the packet\n"},
        {"blob count cut", "/a\0\0,b\0\0\0\0"sv,
         "Invalid OSC message: argument 0 ('b') runs past the end of the packet\n"},
        {"blob count negative", "/a\0\0,b\0\0\xff\xff\xff\xfc\0\0\0\0"sv,
         "Invalid OSC message: blob argument 0 counts -4 bytes, 4 remain\n"},
        {"blob count too large", "/a\0\0,b\0\0\0\0\0\x09" "abcd"sv,
         "Invalid OSC message: blob argument 0 counts 9 bytes, 4 remain\n"},
        {"blob count huge", "/a\0\0,ib\0\0\0\0\x01\x7f\xff\xff\xff"sv,
         "Invalid OSC message: blob argument 1 counts 2147483647 bytes, 0 remain\n"},
        {"blob padding cut", "/a\0\0,b\0\0\0\0\0\x05" "abcde"sv,
         "Invalid OSC message: blob argument 0 counts 5 bytes, 5 remain\n"},
        {"double cut", "/a\0\0,di\0\0\0\0\0\0\0\0\0\x05"sv,
         "Invalid OSC message: argument 1 ('i') runs past the end of the packet\n"},
        {"int64 cut", "/a\0\0,h\0\0\0\0\0\x05"sv,
         "Invalid OSC message: argument 0 ('h') runs past the end of the packet\n"},
        {"time tag cut", "/a\0\0,it\0\0\0\0\x01\0\0\0\x01"sv,
         "Invalid OSC message: argument 1 ('t') runs past the end of the packet\n"},
        {"symbol without zero", "/a\0\0,S\0\0abcd"sv,
         "Invalid OSC message: argument 0 ('S') runs past the end of the packet\n"},
        // A tag of no known size: nothing after it could be found, so the
        // whole message goes, with one line.
        {"unknown tag", "/a\0\0,xi\0\0\0\0\0\x05"sv,
         "Invalid OSC message: argument 0 has the unknown type tag 0x78\n"},
        {"unknown tags", "/a\0\0,i[]\0\0\0\0\0\0\0\x05"sv,
         "Invalid OSC message: argument 1 has the unknown type tag 0x5b\n"},
    };
    OscMessagePtr message(OSC_Message_init());
    for (const MalformedCase& c : cases) {
        SCOPED_TRACE(c.name);
        HeapPacket received(bytesOf(c.packet));
        DecodeResult decoded = decode(message.get(), received);
        EXPECT_EQ(decoded.result, -1);
        EXPECT_EQ(decoded.out, c.printed);
        EXPECT_EQ(decoded.err, "");
        // In "int cut" the first int is complete and only the second is short. Swapping words
        // before the whole packet has been checked would show here on a little-endian host.
        EXPECT_EQ(received.contents(), bytesOf(c.packet)) << "a refused packet is left as it came";
        EXPECT_EQ(OSC_Message_numArguments(message.get()), 0);
        EXPECT_EQ(OSC_Message_arguments(message.get()), nullptr);
    }
}

TEST(OscMessageDecoding, EveryTruncationIsRefusedWithoutOverread) {
    const std::vector<uint8_t> packet = packetWithEveryKind();
    OscMessagePtr message(OSC_Message_init());
    // Every proper prefix has to fail, because the tags promise four arguments and the last one's
    // padding ends with the packet. Even losing a single padding zero counts.
    for (size_t length = 0; length < packet.size(); length++) {
        SCOPED_TRACE(length);
        HeapPacket received(packet, length);
        DecodeResult decoded = decode(message.get(), received);
        EXPECT_EQ(decoded.result, -1);
        // Searching backwards from position 0 can match only at the start, so this is a
        // starts-with check.
        EXPECT_EQ(decoded.out.rfind("Invalid OSC message", 0), 0u) << decoded.out;
        EXPECT_EQ(std::count(decoded.out.begin(), decoded.out.end(), '\n'), 1) << decoded.out;
    }
    // The same message, after all those refusals, must still accept the whole packet.
    HeapPacket whole(packet);
    ASSERT_EQ(decode(message.get(), whole).result, 0);
    EXPECT_STREQ(OSC_Message_types(message.get()), ",ifsb");
}

// Corrupted copies of a valid packet: whatever decodes must have every
// argument inside the packet, which ASan checks as the arguments are read.
TEST(OscMessageDecoding, CorruptedPacketsNeverReadOutside) {
    const std::vector<uint8_t> original = packetWithEveryKind();
    const uint8_t interesting[] = {0, ',', 'i', 'f', 's', 'b', 'x', 0x7F, 0x80, 0xFF, 0x01, 0x10};
    // The fixed seed replays the same corruptions on every run, so a failure can be reproduced.
    std::mt19937 random(12345);
    OscMessagePtr message(OSC_Message_init());
    int decodedCount = 0;
    // One capture spans all the rounds, which is why the parser is called directly here and not
    // through decode.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    for (int round = 0; round < 20000; round++) {
        std::vector<uint8_t> corrupted = original;
        const int changes = 1 + static_cast<int>(random() % 3);
        for (int change = 0; change < changes; change++) {
            corrupted[random() % corrupted.size()] = interesting[random() % sizeof interesting];
        }
        // About a quarter of the rounds also cut the packet at a random length, from nothing up to
        // the full size.
        const size_t length = random() % 4 == 0 ? random() % (corrupted.size() + 1) : corrupted.size();
        HeapPacket received(corrupted, length);
        if (OSC_Message_parseMessageFromBuffer(message.get(), received.data(), received.size()) != 0) continue;
        decodedCount++;
        const OSC_Arguments view = OSC_Message_argumentView(message.get());
        for (int32_t index = 0; index < view.count; index++) {
            const uint8_t* argument = view.values[index];
            ASSERT_GE(argument, received.data());
            ASSERT_LE(argument, received.data() + received.size());
            int32_t number;
            float real;
            const char* text;
            // The results are ignored because the tag may be of another kind. What matters is that
            // asking for the wrong kind does not read outside the packet.
            OSC_Arguments_int(&view, index, &number);
            OSC_Arguments_float(&view, index, &real);
            if (OSC_Arguments_string(&view, index, &text) == OSC_ARGUMENT_OK) {
                ASSERT_LT(text + std::strlen(text), reinterpret_cast<const char*>(received.data() + received.size()));
            }
        }
        OSC_Message_displayArguments(message.get());
        OSC_Message_parsePath(message.get());
    }
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    // Without at least one packet that decodes, the checks inside the loop would never have run.
    EXPECT_GT(decodedCount, 0);
}

TEST(OscMessageDecoding, ParsePathSplitsTheDecodedAddress) {
    OscMessagePtr message(OSC_Message_init());
    HeapPacket received(packetOf(buildMessage("/piano/setup/initialize", {}, {}, "").get()));
    ASSERT_EQ(decode(message.get(), received).result, 0);
    EXPECT_EQ(OSC_Message_parsePath(message.get()), 3);
    PathComponents* components = OSC_Message_pathComponents(message.get());
    ASSERT_EQ(PathComponents_nextComponent(components), 1);
    EXPECT_EQ(PathComponents_isEqualToCurrentComponent(components, "piano"), 1);
    // The components pointer was fetched before the reset and stays usable after it, but it must
    // now be empty, since components point into text instead of copying it.
    OSC_Message_reset(message.get());
    EXPECT_EQ(PathComponents_count(components), 0);
    EXPECT_EQ(PathComponents_nextComponent(components), 0);
}

}  // namespace
