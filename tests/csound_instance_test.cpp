// A hosted Csound instance with a real engine: compiling through its
// argument vector, what its callbacks tell the attached clients, MIDI and
// control-channel input, exact periods for any ksmps, the end of a score,
// and compiles that fail or are refused.
#include "csound/CsoundInstance.h"
#include "csound/EngineCallbacks.h"

#include <csound.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <thread>
#include <string>
#include <vector>

#include "csound/CircularBuffer.h"
#include "csound/CommandLineArgs.h"
#include "csound/Csound_Setup.h"
#include "osc/OSC_Message.h"
#include "support/PlantedLibrary.h"
#include "support/RWLock.h"
#include "support/TestInstance.h"
#include "support/WrittenFiles.h"

// Csound's multi-threaded performance (-j) never releases its barrier and
// thread records; those leaks are the library's own.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:csoundCreateBarrier\nleak:csoundCreateThread\n";
}

namespace {

constexpr int PERIOD = 2000;

constexpr const char* REPORTING_ORCHESTRA = R"(
sr = 44100
ksmps = 32
nchnls = 2
0dbfs = 1
massign 0, 2
instr 1
  outvalue "number", 3.5
  outvalue "text", "hello"
  turnoff
endin
instr 2
  inote notnum
  outvalue "note", inote
  turnoff
endin
instr 3
  klevel chnget "level"
  outs a(klevel), a(klevel)
endin
)";

// A 441 Hz sine (100 samples per cycle) on the left, the left input on the
// right.
std::string sineOrchestra(int ksmps) {
    return "sr = 44100\nksmps = " + std::to_string(ksmps) +
           "\nnchnls = 2\n0dbfs = 1\n"
           "instr 1\n  asine oscili 0.5, 441\n  ain1, ain2 ins\n  outs asine, ain1\nendin\n";
}

float expectedSine(int64_t frame) {
    return static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 441.0 * static_cast<double>(frame) / 44100.0));
}

int performPeriods(CsoundInstance* instance, int periods) {
    const std::vector<float> input = silentPeriod(PERIOD);
    for (int i = 0; i < periods; ++i) {
        const int result = CsoundInstance_performPeriod(instance, input.data(), PERIOD);
        if (result != 0) return result;
    }
    return 0;
}

void sendText(CsoundInstance* instance, const std::string& text) {
    csoundMessage(CsoundInstance_csound(instance), "%s", text.c_str());
}

std::vector<std::string> csoundTexts(OscTestClient& client, size_t expected) {
    std::vector<std::string> texts;
    while (texts.size() < expected) {
        std::optional<OscReceived> message = client.waitFor("/csound");
        if (!message) break;
        texts.push_back(message->arguments.at(0).s);
    }
    for (const OscReceived& extra : client.takeAll("/csound", 0.2)) texts.push_back(extra.arguments.at(0).s);
    return texts;
}

void appendMidi(CsoundInstance* instance, const std::vector<uint8_t>& bytes) {
    for (uint8_t byte : bytes) ASSERT_EQ(CsoundInstance_appendMidiByte(instance, byte), 0);
}

class CsoundInstanceTest : public ::testing::Test {
protected:
    TemporaryDirectory directory;
    LoopbackClients loopback;  // outlives every instance below

    InstancePointer compiled(const std::string& orchestra, const std::string& score, int period = PERIOD) {
        return makeCompiledInstance(directory, "piano", period, orchestra, score);
    }
};

TEST_F(CsoundInstanceTest, NewInstanceIsPausedAndNeitherInitializedNorPerforming) {
    InstancePointer instance(CsoundInstance_init("piano", PERIOD));
    ASSERT_NE(instance, nullptr);
    EXPECT_STREQ(CsoundInstance_name(instance.get()), "piano");
    EXPECT_EQ(CsoundInstance_isInitialized(instance.get()), 0);
    EXPECT_EQ(CsoundInstance_isPerforming(instance.get()), 0);
    EXPECT_EQ(CsoundInstance_isPaused(instance.get()), 1);
    EXPECT_EQ(CsoundInstance_isRunnable(instance.get()), 0);
    EXPECT_EQ(CsoundInstance_output(instance.get()), nullptr);
    EXPECT_NE(CsoundInstance_performPeriod(instance.get(), nullptr, PERIOD), 0);
}

TEST_F(CsoundInstanceTest, DestroyDeletesOnlyTheFilesTheServerWrote) {
    // Written files live in the working directory, by name.
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(directory.path());
    const std::string text = "instr 1\nendin\n";
    ASSERT_EQ(WrittenFiles_write("_piano_main.orc", text.c_str(), text.size()), WRITTEN_FILES_OK);
    // Marked as written, but not by the server: it stays all the same.
    const std::string clientFile = writeTextFile(directory, "client.sco", "f0 1\n");
    InstancePointer instance = makeInstance("piano", PERIOD, "_piano_main.orc", clientFile);
    ASSERT_NE(instance, nullptr);
    Csound_Setup_setOrchestraWritten(CsoundInstance_getCsoundSetup(instance.get()), 1);
    Csound_Setup_setScoreWritten(CsoundInstance_getCsoundSetup(instance.get()), 1);
    instance.reset();
    EXPECT_NE(access("_piano_main.orc", F_OK), 0);
    EXPECT_FALSE(WrittenFiles_isOwn("_piano_main.orc"));
    EXPECT_EQ(access(clientFile.c_str(), F_OK), 0);
    std::filesystem::current_path(previous);
}

TEST_F(CsoundInstanceTest, CompilesThroughTheArgumentVector) {
    InstancePointer instance = compiled(REPORTING_ORCHESTRA, "f0 10\n");
    ASSERT_NE(instance, nullptr);
    CommandLineArgs* arguments = CsoundInstance_commandLineArgs(instance.get());
    const std::vector<std::string> expected = {
        "csound", "-n", "-m0", "-B 512", "-b 256", directory.path() + "/piano.orc", directory.path() + "/piano.sco"};
    ASSERT_EQ(CommandLineArgs_argc(arguments), static_cast<int32_t>(expected.size()));
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(CommandLineArgs_argv(arguments)[i], expected[i]);
    EXPECT_EQ(CsoundInstance_isInitialized(instance.get()), 1);
    EXPECT_EQ(CsoundInstance_isPerforming(instance.get()), 0);
    EXPECT_EQ(CsoundInstance_outputChannels(instance.get()), 2);
    EXPECT_EQ(CsoundInstance_outputFrames(instance.get()), PERIOD);
}

// Texts without a line end are gathered into lines of at most 80
// characters; a text with a line end goes out on its own, after the
// gathered line with a line end appended.
TEST_F(CsoundInstanceTest, GathersEngineTextIntoLines) {
    struct Case {
        const char* name;
        std::vector<std::string> texts;
        std::vector<std::string> expected;
    };
    const std::string x80(80, 'x');
    const std::vector<Case> cases = {
        {"three then four with a line end", {"abc", "defg\n"}, {"abc\n", "defg\n"}},
        {"200 characters", {std::string(200, 'x'), "z\n"}, {x80, x80, std::string(40, 'x') + "\n", "z\n"}},
        {"exactly 80 stay until the next text", {x80}, {}},
        {"exactly 80 then more", {x80, "y"}, {x80}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        InstancePointer instance(CsoundInstance_init("piano", PERIOD));
        OscTestClient& client = loopback.attach(instance.get());
        for (const std::string& text : test.texts) sendText(instance.get(), text);
        EXPECT_EQ(csoundTexts(client, test.expected.size()), test.expected);
    }
}

TEST_F(CsoundInstanceTest, EngineTextIsDroppedWhileMessagesAreOff) {
    InstanceSettings settings;
    InstancePointer instance(CsoundInstance_init("piano", PERIOD));
    CsoundInstance_setSettings(instance.get(), &settings);
    OscTestClient& client = loopback.attach(instance.get());
    settings.messagesEnabled = 0;
    sendText(instance.get(), "abc");
    sendText(instance.get(), "lost\n");
    settings.messagesEnabled = 1;
    sendText(instance.get(), "d\n");
    EXPECT_EQ(csoundTexts(client, 1), std::vector<std::string>{"d\n"});
}

TEST_F(CsoundInstanceTest, OutputValuesReachEveryAttachedClient) {
    InstancePointer instance = compiled(REPORTING_ORCHESTRA, "i1 0 1\nf0 10\n");
    ASSERT_NE(instance, nullptr);
    OscTestClient& first = loopback.attach(instance.get());
    OscTestClient& second = loopback.attach(instance.get());
    ASSERT_EQ(performPeriods(instance.get(), 1), 0);
    for (OscTestClient* client : {&first, &second}) {
        std::optional<OscReceived> number = client->waitFor("/channel/number");
        ASSERT_TRUE(number);
        EXPECT_EQ(number->types, "f");
        EXPECT_EQ(number->arguments.at(0).f, 3.5f);
        std::optional<OscReceived> text = client->waitFor("/channel/text");
        ASSERT_TRUE(text);
        EXPECT_EQ(text->types, "is");
        EXPECT_EQ(text->arguments.at(0).i, 3);
        EXPECT_EQ(text->arguments.at(1).s, "hello");
    }
}

TEST_F(CsoundInstanceTest, MidiNoteFromTheQueueStartsTheAssignedInstrument) {
    InstancePointer instance = compiled(REPORTING_ORCHESTRA, "f0 10\n");
    ASSERT_NE(instance, nullptr);
    OscTestClient& client = loopback.attach(instance.get());
    appendMidi(instance.get(), {0x90, 0x3C, 0x64});
    ASSERT_EQ(performPeriods(instance.get(), 2), 0);
    std::optional<OscReceived> note = client.waitFor("/channel/note");
    ASSERT_TRUE(note);
    EXPECT_EQ(note->arguments.at(0).f, 60.0f);
    EXPECT_EQ(CircularBuffer_count(CsoundInstance_midiBuffer(instance.get())), 0);
}

TEST_F(CsoundInstanceTest, HostSetControlChannelIsReadByTheOrchestra) {
    InstancePointer instance = compiled(REPORTING_ORCHESTRA, "i3 0 10\n");
    ASSERT_NE(instance, nullptr);
    auto levelOfLastFrame = [&] {
        return CsoundInstance_output(instance.get())[(PERIOD - 1) * 2];
    };
    EXPECT_EQ(CsoundInstance_setControlChannel(instance.get(), "level", 0.25f), CONTROL_CHANNEL_LOOKUP_NEEDED);
    ASSERT_EQ(CsoundInstance_lookUpControlChannel(instance.get(), "level", 0.25f), 0);
    ASSERT_EQ(performPeriods(instance.get(), 1), 0);
    EXPECT_EQ(levelOfLastFrame(), 0.25f);

    // Once looked up, the value is stored without the lock.
    EXPECT_EQ(CsoundInstance_setControlChannel(instance.get(), "level", 0.5f), 0);
    ASSERT_EQ(performPeriods(instance.get(), 1), 0);
    EXPECT_EQ(levelOfLastFrame(), 0.5f);
}

TEST_F(CsoundInstanceTest, OverlongChannelNamesAreCut) {
    InstancePointer instance = compiled(REPORTING_ORCHESTRA, "f0 10\n");
    ASSERT_NE(instance, nullptr);
    const std::string longName(300, 'c');
    const std::string cutName(CSOUND_INSTANCE_CHANNEL_NAME_SIZE - 1, 'c');
    ASSERT_EQ(CsoundInstance_lookUpControlChannel(instance.get(), longName.c_str(), 0.75f), 0);
    EXPECT_EQ(CsoundInstance_setControlChannel(instance.get(), cutName.c_str(), 0.5f), 0);
    int error = 0;
    EXPECT_EQ(csoundGetControlChannel(CsoundInstance_csound(instance.get()), cutName.c_str(), &error), 0.5);
    EXPECT_EQ(error, 0);
}

// One period of output per period whatever ksmps is; the sine runs on with
// no sample lost or repeated, and the input reaches the engine in order
// with a constant delay of less than one ksmps.
TEST_F(CsoundInstanceTest, ExactlyOnePeriodPerPeriodForAnyKsmps) {
    for (int ksmps : {1, 32, 64, 441}) {
        SCOPED_TRACE("ksmps " + std::to_string(ksmps));
        InstancePointer instance = compiled(sineOrchestra(ksmps), "i1 0 100\n");
        ASSERT_NE(instance, nullptr);
        constexpr int PERIODS = 12;
        std::vector<float> left;
        std::vector<float> right;
        std::vector<float> sentInput;
        std::vector<float> input(PERIOD * 2);
        for (int period = 0; period < PERIODS; ++period) {
            for (int frame = 0; frame < PERIOD; ++frame) {
                const int64_t index = static_cast<int64_t>(period) * PERIOD + frame;
                input[frame * 2] = static_cast<float>((index * 7) % 1000) / 1000.0f;
                input[frame * 2 + 1] = -1.0f;
                sentInput.push_back(input[frame * 2]);
            }
            ASSERT_EQ(CsoundInstance_performPeriod(instance.get(), input.data(), PERIOD), 0);
            ASSERT_EQ(CsoundInstance_outputFrames(instance.get()), PERIOD);
            EXPECT_LT(CsoundInstance_framesAhead(instance.get()), ksmps);
            const float* output = CsoundInstance_output(instance.get());
            for (int frame = 0; frame < PERIOD; ++frame) {
                left.push_back(output[frame * 2]);
                right.push_back(output[frame * 2 + 1]);
            }
        }
        for (size_t frame = 0; frame < left.size(); ++frame) {
            ASSERT_NEAR(left[frame], expectedSine(static_cast<int64_t>(frame)), 1e-3) << "frame " << frame;
        }
        int delay = -1;
        for (int candidate = 0; candidate < ksmps && delay < 0; ++candidate) {
            bool matches = true;
            for (size_t frame = static_cast<size_t>(candidate); frame < right.size() && matches; ++frame) {
                matches = right[frame] == sentInput[frame - static_cast<size_t>(candidate)];
            }
            if (matches) delay = candidate;
        }
        EXPECT_GE(delay, 0) << "the input did not come through in order";
    }
}

TEST_F(CsoundInstanceTest, EndOfScoreReachesDonePerformingAndTheClients) {
    InstancePointer instance = compiled(sineOrchestra(64), "i1 0 0.1\n");
    ASSERT_NE(instance, nullptr);
    OscTestClient& client = loopback.attach(instance.get());
    CsoundInstance_setIsPerforming(instance.get(), 1);
    CsoundInstance_setPaused(instance.get(), 0);
    const int result = performPeriods(instance.get(), 10);
    ASSERT_NE(result, 0);
    CsoundInstance_donePerforming(instance.get(), result);
    EXPECT_EQ(CsoundInstance_isPerforming(instance.get()), 0);
    std::optional<OscReceived> done = client.waitFor("/notification/done_performing");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->types, "i");
    EXPECT_EQ(done->arguments.at(0).i, result);
    // Performing again after the end is safe and ends again at once; a
    // rewind plays the score from its start.
    EXPECT_NE(performPeriods(instance.get(), 1), 0);
    CsoundInstance_rewind(instance.get());
    ASSERT_EQ(performPeriods(instance.get(), 1), 0);
    EXPECT_EQ(CsoundInstance_framesAhead(instance.get()), 64 - PERIOD % 64);
    float peak = 0.0f;
    for (int frame = 0; frame < PERIOD; ++frame) peak = std::max(peak, CsoundInstance_output(instance.get())[frame * 2]);
    EXPECT_NEAR(peak, 0.5f, 1e-3);
}

TEST_F(CsoundInstanceTest, FailedCompileIsNeverPerformed) {
    InstancePointer instance =
        makeInstance("piano", PERIOD, writeTextFile(directory, "bad.orc", "instr 1\n  nosuchopcode 1\nendin\n"),
                     writeTextFile(directory, "bad.sco", "i1 0 1\n"));
    OscTestClient& client = loopback.attach(instance.get());
    EXPECT_NE(CsoundInstance_initialize(instance.get()), 0);
    EXPECT_EQ(CsoundInstance_isInitialized(instance.get()), 0);
    CsoundInstance_setIsPerforming(instance.get(), 1);
    CsoundInstance_setPaused(instance.get(), 0);
    EXPECT_EQ(CsoundInstance_isRunnable(instance.get()), 0);
    EXPECT_NE(CsoundInstance_performPeriod(instance.get(), nullptr, PERIOD), 0);
    EXPECT_EQ(CsoundInstance_output(instance.get()), nullptr);
    const float value = 1.0f;
    EXPECT_NE(CsoundInstance_scoreEvent(instance.get(), 'i', &value, 1), 0);
    EXPECT_NE(CsoundInstance_lookUpControlChannel(instance.get(), "level", 0.5f), 0);
    CsoundInstance_rewind(instance.get());
    EXPECT_TRUE(client.waitFor("/csound")) << "the engine's explanation reaches the client";
}

// A failed re-compile leaves nothing performable; the next good one works
// with every callback and host setting in place again.
TEST_F(CsoundInstanceTest, FailedRecompileIsNeverPerformedAndAGoodOneRecovers) {
    const std::string orchestra = writeTextFile(directory, "piano.orc", REPORTING_ORCHESTRA);
    InstancePointer instance = makeInstance("piano", PERIOD, orchestra, writeTextFile(directory, "piano.sco", "f0 10\n"));
    OscTestClient& client = loopback.attach(instance.get());
    ASSERT_EQ(CsoundInstance_initialize(instance.get()), 0);
    ASSERT_EQ(performPeriods(instance.get(), 1), 0);

    writeTextFile(directory, "piano.orc", "instr 1\n  nosuchopcode 1\nendin\n");
    EXPECT_NE(CsoundInstance_initialize(instance.get()), 0);
    EXPECT_EQ(CsoundInstance_isInitialized(instance.get()), 0);
    EXPECT_NE(CsoundInstance_performPeriod(instance.get(), nullptr, PERIOD), 0);
    EXPECT_EQ(CsoundInstance_output(instance.get()), nullptr);

    writeTextFile(directory, "piano.orc", REPORTING_ORCHESTRA);
    ASSERT_EQ(CsoundInstance_initialize(instance.get()), 0);
    EXPECT_EQ(CsoundInstance_isInitialized(instance.get()), 1);
    EXPECT_EQ(CsoundInstance_outputFrames(instance.get()), PERIOD);
    appendMidi(instance.get(), {0x90, 0x3C, 0x64});
    const float event[] = {1.0f, 0.0f, 1.0f};
    EXPECT_EQ(CsoundInstance_scoreEvent(instance.get(), 'i', event, 3), 0);
    ASSERT_EQ(performPeriods(instance.get(), 2), 0);
    EXPECT_TRUE(client.waitFor("/channel/note"));
    EXPECT_TRUE(client.waitFor("/channel/number"));
}

// Any library the server can read would do: the engine loads what it is named.
#define PLUGIN "/usr/lib/x86_64-linux-gnu/csound/plugins64-6.0/libdoppler.so"

TEST_F(CsoundInstanceTest, OptionsTakingAudioOrMidiFromTheHostAreRefused) {
    for (const char* option : {"--realtime", "-+rtmidi=alsa", "-dL stdin", "--sched", "--opcode-lib=" PLUGIN}) {
        SCOPED_TRACE(option);
        InstancePointer instance = makeInstance("piano", PERIOD, writeTextFile(directory, "piano.orc", sineOrchestra(32)),
                                                writeTextFile(directory, "piano.sco", "i1 0 10\n"));
        OscTestClient& client = loopback.attach(instance.get());
        ASSERT_EQ(CommandLineArgs_add(CsoundInstance_commandLineArgs(instance.get()), option), 0);
        EXPECT_NE(CsoundInstance_initialize(instance.get()), 0);
        EXPECT_EQ(CsoundInstance_isInitialized(instance.get()), 0);
        std::optional<OscReceived> explanation = client.waitFor("/csound");
        ASSERT_TRUE(explanation);
        EXPECT_NE(explanation->arguments.at(0).s.find(std::string(option) + " refused"), std::string::npos)
            << explanation->arguments.at(0).s;
    }
}

// A library named in a .csd's own option block would be loaded as the
// engine reads the block: the file is refused before any engine sees it.
TEST_F(CsoundInstanceTest, ACsdThatLoadsALibraryIsRefusedBeforeCompiling) {
    const std::string csd = writeTextFile(directory, "piano.csd",
                                          "<CsoundSynthesizer>\n<CsOptions>\n--opcode-lib=" PLUGIN
                                          "\n</CsOptions>\n<CsInstruments>\n" +
                                              sineOrchestra(32) +
                                              "</CsInstruments>\n<CsScore>\ni1 0 10\n</CsScore>\n"
                                              "</CsoundSynthesizer>\n");
    InstancePointer instance = makeInstance("piano", PERIOD, csd, "");
    OscTestClient& client = loopback.attach(instance.get());
    EXPECT_NE(CsoundInstance_initialize(instance.get()), 0);
    EXPECT_EQ(CsoundInstance_isInitialized(instance.get()), 0);
    std::optional<OscReceived> explanation = client.waitFor("/csound");
    ASSERT_TRUE(explanation);
    EXPECT_NE(explanation->arguments.at(0).s.find("--opcode-lib refused"), std::string::npos)
        << explanation->arguments.at(0).s;
}

// An orchestra file is read whole to have its option blocks checked: one far
// larger than any orchestra (here 65 MiB, sparse) is refused unread.
TEST_F(CsoundInstanceTest, AnOrchestraFileBeyondAnyOrchestraIsRefusedUnread) {
    const std::string path = writeTextFile(directory, "huge.orc", sineOrchestra(32));
    ASSERT_EQ(truncate(path.c_str(), 65LL << 20), 0);
    InstancePointer instance = makeInstance("piano", PERIOD, path, writeTextFile(directory, "piano.sco", "i1 0 10\n"));
    OscTestClient& client = loopback.attach(instance.get());
    EXPECT_NE(CsoundInstance_initialize(instance.get()), 0);
    EXPECT_EQ(CsoundInstance_isInitialized(instance.get()), 0);
    std::optional<OscReceived> explanation = client.waitFor("/csound");
    ASSERT_TRUE(explanation);
    EXPECT_NE(explanation->arguments.at(0).s.find("larger than any orchestra"), std::string::npos)
        << explanation->arguments.at(0).s;
}

// Device options only name devices the host replaces: the instance still
// compiles and its sound still comes to the host.
TEST_F(CsoundInstanceTest, DeviceOptionsLeaveAudioAndMidiWithTheHost) {
    for (const char* option : {"-odac", "-iadc", "-M0", "-Q0", "-+rtaudio=alsa", "-+rtmidi=null"}) {
        SCOPED_TRACE(option);
        InstancePointer instance = makeInstance("piano", PERIOD, writeTextFile(directory, "piano.orc", sineOrchestra(32)),
                                                writeTextFile(directory, "piano.sco", "i1 0 10\n"));
        ASSERT_EQ(CommandLineArgs_add(CsoundInstance_commandLineArgs(instance.get()), option), 0);
        ASSERT_EQ(CsoundInstance_initialize(instance.get()), 0);
        ASSERT_EQ(performPeriods(instance.get(), 1), 0);
        EXPECT_NEAR(CsoundInstance_output(instance.get())[25 * 2], 0.5f, 1e-3);
    }
}

// The "/csound" line that reports a refusal, or "" when none came.
std::string refusalLine(OscTestClient& client) {
    for (const std::string& text : csoundTexts(client, 1)) {
        if (text.find(" refused: ") != std::string::npos) return text;
    }
    return "";
}

std::string csdWithOptions(const std::string& options) {
    return "<CsoundSynthesizer>\n<CsOptions>\n" + options + "\n</CsOptions>\n<CsInstruments>\n" + sineOrchestra(32) +
           "</CsInstruments>\n<CsScore>\ni1 0 10\n</CsScore>\n</CsoundSynthesizer>\n";
}

// Every way an argument could make the engine load a library, read options
// from a file or change where it looks for files, spelt the ways Csound
// reads it: refused with the argument named, and nothing loaded.
TEST_F(CsoundInstanceTest, ArgumentsOutsideTheAllowedOptionsAreRefusedAndLoadNothing) {
    const PlantedLibrary planted(directory.file("plugins"));
    const std::string folder = planted.folder();
    const std::string options = writeTextFile(directory, "options.txt", "--opcode-dir=" + folder + "\n");
    struct Case {
        std::vector<std::string> arguments;
        std::string named;
    };
    const std::vector<Case> cases = {
        {{"--opcode-dir=" + folder}, "--opcode-dir=" + folder},
        {{"--opcode-lib=" + planted.path()}, "--opcode-lib=" + planted.path()},
        {{"-@", options}, "-@"},
        {{"-d@" + options}, "-d@" + options},
        // A value, then more letters: in one word and across two.
        {{"-dm0@" + options}, "-dm0@" + options},
        {{"-m", "0@" + options}, "-@"},
        // A long option among the letters.
        {{"-d-opcode-dir=" + folder}, "-d-opcode-dir=" + folder},
        {{"--env:OPCODE6DIR64=" + folder}, "--env:OPCODE6DIR64=" + folder},
        {{"--env:SSDIR+=" + folder}, "--env:SSDIR+=" + folder},
        {{"-U", "sndinfo"}, "-U"},
        {{"-O", "log.txt"}, "-O"},
        {{"--logfile=log.txt"}, "--logfile=log.txt"},
        {{"-F", "piece.mid"}, "-F"},
        {{"-x", "extract.txt"}, "-x"},
        {{"--port=7000"}, "--port=7000"},
        {{"--daemon"}, "--daemon"},
        {{"--use-system-sr"}, "--use-system-sr"},
        {{"-+server=localhost"}, "-+server=localhost"},
        {{"--no-such-option"}, "--no-such-option"},
        {{"other.orc"}, "other.orc"},
        {{"-o"}, "-o"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.named);
        InstancePointer instance = makeInstance("piano", PERIOD, writeTextFile(directory, "piano.orc", sineOrchestra(32)),
                                                writeTextFile(directory, "piano.sco", "i1 0 10\n"));
        OscTestClient& client = loopback.attach(instance.get());
        for (const std::string& argument : c.arguments) {
            ASSERT_EQ(CommandLineArgs_add(CsoundInstance_commandLineArgs(instance.get()), argument.c_str()), 0);
        }
        EXPECT_NE(CsoundInstance_initialize(instance.get()), 0);
        EXPECT_EQ(CsoundInstance_isInitialized(instance.get()), 0);
        const std::string line = refusalLine(client);
        EXPECT_TRUE(line.starts_with("Option " + c.named + " refused: ")) << line;
    }
    EXPECT_FALSE(planted.wasLoaded());
}

// The options musicians' command lines carry, in the spellings Csound
// reads: the instance compiles and its sound comes to the host.
TEST_F(CsoundInstanceTest, AllowedOptionsCompileInEverySpelling) {
    const std::vector<std::vector<std::string>> cases = {
        {"-dm0", "-W", "-f", "-Z", "-K"},
        {"-m", "0", "-d", "-b", "256", "-B", "1024"},
        {"-m0d", "-g", "-H0", "-N"},
        {"-o", "out.wav", "-i", "adc", "-M", "0", "-Q", "0"},
        {"--output=dac", "--input=adc", "--midi-device=0", "--nosound", "--nodisplays", "--format=wav:float"},
        {"-r", "44100", "-k", "4410", "--nchnls=2", "--0dbfs=1", "--nchnls_i=2"},
        {"-t", "60", "-j", "1", "--sample-accurate", "--omacro:LEVEL=0.5", "--smacro:SPEED=1"},
        {"--messagelevel=0", "--m-warnings=0", "--midi-key=4", "--midi-velocity-amp=5", "-+msg_color"},
        {"-+rtaudio=alsa", "-+rtmidi=null", "-+skip_seconds=0", "-+id_title=piece", "-+no-raw_controller_mode"},
    };
    for (const std::vector<std::string>& arguments : cases) {
        SCOPED_TRACE(arguments.front());
        InstancePointer instance = makeInstance("piano", PERIOD, writeTextFile(directory, "piano.orc", sineOrchestra(32)),
                                                writeTextFile(directory, "piano.sco", "i1 0 10\n"));
        for (const std::string& argument : arguments) {
            ASSERT_EQ(CommandLineArgs_add(CsoundInstance_commandLineArgs(instance.get()), argument.c_str()), 0);
        }
        ASSERT_EQ(CsoundInstance_initialize(instance.get()), 0);
        ASSERT_EQ(performPeriods(instance.get(), 1), 0);
        EXPECT_NEAR(CsoundInstance_output(instance.get())[25 * 2], 0.5f, 1e-3);
    }
}

// A .csd's option block is read with the same rules before any engine
// reads it, however the option is hidden from a reading less careful than
// Csound's: the file is refused and nothing is loaded. The options a
// musician's block carries pass.
TEST_F(CsoundInstanceTest, CsdOptionBlocksAreCheckedBeforeAnyEngineReadsThem) {
    const PlantedLibrary planted(directory.file("plugins"));
    const std::string folder = planted.folder();
    const std::string options = writeTextFile(directory, "options.txt", "--opcode-dir=" + folder + "\n");
    struct Case {
        std::string block;
        std::string named;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"--opcode-dir=" + folder, "--opcode-dir"},
        {"-odac --opcode-lib=" + planted.path(), "--opcode-lib"},
        {"csound -d --env:OPCODE6DIR64=" + folder, "--env"},
        {"-dm0@" + options, "-@"},
        {"-m\n0@" + options, "-m"},
        // Csound takes a quoted word from after its quote.
        {"-d \"--opcode-dir=" + folder + "\"", "\"--opcode-dir=" + folder + "\""},
        {"-d \\\"--opcode-dir=" + folder + "\\\"", "\\\"--opcode-dir=" + folder + "\\\""},
        // A block comment would read past the end tag that follows it.
        {"-d /*\n</CsOptions>\n*/\n--opcode-dir=" + folder, "/*"},
        // A second block.
        {"-d\n</CsOptions>\n<CsOptions>\n--opcode-dir=" + folder, "--opcode-dir"},
        {"-odac -iadc -d -m0 --nchnls=2 -+rtmidi=null -M0 ; the \"live\" set-up\n"
         "// -b 128\n# --opcode-dir=" + folder + "\n  -b 256 -B 1024\t",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.block);
        InstancePointer instance = makeInstance("piano", PERIOD, writeTextFile(directory, "piano.csd", csdWithOptions(c.block)), "");
        OscTestClient& client = loopback.attach(instance.get());
        if (c.named.empty()) {
            ASSERT_EQ(CsoundInstance_initialize(instance.get()), 0);
            ASSERT_EQ(performPeriods(instance.get(), 1), 0);
            EXPECT_NEAR(CsoundInstance_output(instance.get())[25 * 2], 0.5f, 1e-3);
            continue;
        }
        EXPECT_NE(CsoundInstance_initialize(instance.get()), 0);
        const std::string line = refusalLine(client);
        EXPECT_TRUE(line.starts_with("Option " + c.named + " refused: ")) << line;
    }
    EXPECT_FALSE(planted.wasLoaded());
}

// Csound would read .csound6rc from the working directory at every compile,
// where orchestras can write: it is never read, whether it holds a refused
// option, a harmless one or one Csound does not know.
TEST_F(CsoundInstanceTest, OptionFilesInTheWorkingDirectoryAreNeverRead) {
    const PlantedLibrary planted(directory.file("plugins"));
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(directory.path());
    for (const std::string& options : {"--opcode-dir=" + planted.folder(), std::string("-m0 --ksmps=7"),
                                       std::string("--no-such-option")}) {
        SCOPED_TRACE(options);
        writeTextFile(directory, ".csound6rc", options + "\n");
        InstancePointer instance = makeInstance("piano", PERIOD, writeTextFile(directory, "piano.orc", sineOrchestra(32)),
                                                writeTextFile(directory, "piano.sco", "i1 0 10\n"));
        ASSERT_EQ(CsoundInstance_initialize(instance.get()), 0);
        EXPECT_EQ(csoundGetKsmps(CsoundInstance_csound(instance.get())), 32U);
        ASSERT_EQ(performPeriods(instance.get(), 1), 0);
        EXPECT_NEAR(CsoundInstance_output(instance.get())[25 * 2], 0.5f, 1e-3);
    }
    std::filesystem::current_path(previous);
    EXPECT_FALSE(planted.wasLoaded());
}

// Csound reads a word that starts with '-' as options: an orchestra file
// named like one is still read as the file it is, and loads nothing.
TEST_F(CsoundInstanceTest, AnOrchestraNamedLikeAnOptionIsReadAsAFile) {
    const PlantedLibrary planted(directory.file("lib"));
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(directory.path());
    writeTextFile(directory, "--opcode-dir=lib", sineOrchestra(32));
    InstancePointer instance = makeInstance("piano", PERIOD, "--opcode-dir=lib", writeTextFile(directory, "piano.sco", "i1 0 10\n"));
    EXPECT_EQ(CsoundInstance_initialize(instance.get()), 0);
    std::filesystem::current_path(previous);
    ASSERT_EQ(performPeriods(instance.get(), 1), 0);
    EXPECT_NEAR(CsoundInstance_output(instance.get())[25 * 2], 0.5f, 1e-3);
    EXPECT_FALSE(planted.wasLoaded());
}

// Csound's worker threads report text concurrently; every line arrives
// whole.
TEST_F(CsoundInstanceTest, TextFromWorkerThreadsArrivesWhole) {
    constexpr const char* PRINTING_ORCHESTRA = R"(
sr = 44100
ksmps = 100
nchnls = 2
0dbfs = 1
instr 1, 2, 3, 4
  printks "instrument %d tick\n", 0, p1
  asig oscili 0.1, 100 * p1
  outs asig, asig
endin
)";
    InstancePointer instance =
        makeInstance("piano", PERIOD, writeTextFile(directory, "piano.orc", PRINTING_ORCHESTRA),
                     writeTextFile(directory, "piano.sco", "i1 0 10\ni2 0 10\ni3 0 10\ni4 0 10\n"));
    ASSERT_EQ(CommandLineArgs_add(CsoundInstance_commandLineArgs(instance.get()), "-j 2"), 0);
    ASSERT_EQ(CsoundInstance_initialize(instance.get()), 0);
    OscTestClient& client = loopback.attach(instance.get());
    ASSERT_EQ(performPeriods(instance.get(), 4), 0);
    int ticks = 0;
    for (const OscReceived& message : client.takeAll("/csound", 0.5)) {
        const std::string& text = message.arguments.at(0).s;
        if (text.find("tick") == std::string::npos) continue;
        ++ticks;
        EXPECT_TRUE(text.starts_with("instrument ") && text.ends_with(" tick\n")) << text;
    }
    EXPECT_EQ(ticks, 4 * 4 * PERIOD / 100);
}

// The network thread's side of the locking contract while a performance
// thread runs the instance period after period: cached channel values and
// flags without the lock, score events, MIDI bytes, channel look-ups and
// re-compiles under the write side.
TEST_F(CsoundInstanceTest, CommandsWhileAnotherThreadPerforms) {
    RWLock* lock = RWLock_init();
    ASSERT_NE(lock, nullptr);
    {
        InstancePointer instance = compiled(REPORTING_ORCHESTRA, "i3 0 1000\n");
        ASSERT_NE(instance, nullptr);
        OscTestClient& client = loopback.attach(instance.get());
        CsoundInstance_setPaused(instance.get(), 0);
        CsoundInstance_setIsPerforming(instance.get(), 1);
        std::atomic<bool> stop{false};
        std::thread performer([&] {
            const std::vector<float> input = silentPeriod(PERIOD);
            CsoundInstance_enableFlushToZero();
            while (!stop.load()) {
                RWLock_readLock(lock);
                if (CsoundInstance_isRunnable(instance.get()) != 0) {
                    const int result = CsoundInstance_performPeriod(instance.get(), input.data(), PERIOD);
                    if (result != 0) CsoundInstance_donePerforming(instance.get(), result);
                }
                RWLock_readUnlock(lock);
            }
        });
        OSC_Message* message = OSC_Message_init();
        OSC_Message_setPath(message, "/sequencer/confirmation");
        const float event[] = {1.0f, 0.0f, 0.01f};
        for (int round = 0; round < 30; ++round) {
            if (CsoundInstance_setControlChannel(instance.get(), "level", 0.1f * static_cast<float>(round % 5)) != 0) {
                RWLock_writeLock(lock);
                CsoundInstance_lookUpControlChannel(instance.get(), "level", 0.0f);
                RWLock_writeUnlock(lock);
            }
            RWLock_writeLock(lock);
            CsoundInstance_scoreEvent(instance.get(), 'i', event, 3);
            for (uint8_t byte : {0x90, 0x3C, 0x64}) CsoundInstance_appendMidiByte(instance.get(), byte);
            if (round % 10 == 9) CsoundInstance_initialize(instance.get());
            RWLock_writeUnlock(lock);
            CsoundInstance_setPaused(instance.get(), 0);
            CsoundInstance_setIsPerforming(instance.get(), 1);
            CsoundInstance_sendMessageToClients(instance.get(), message);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        stop.store(true);
        performer.join();
        OSC_Message_destroy(message);
        EXPECT_TRUE(client.waitFor("/channel/note"));
        EXPECT_TRUE(client.waitFor("/sequencer/confirmation"));
    }
    RWLock_destroy(lock);
}

// The engine is handed whole MIDI messages only; bytes that can never form
// one are dropped, an unfinished one waits for the rest.
TEST_F(CsoundInstanceTest, MidiReaderHandsOverWholeMessages) {
    struct Case {
        const char* name;
        std::vector<uint8_t> queued;
        int room;
        std::vector<uint8_t> handedOver;
        int32_t left;
    };
    const std::vector<Case> cases = {
        {"empty queue", {}, 4096, {}, 0},
        {"a message and an unfinished one", {0x90, 0x3C, 0x64, 0x80, 0x3C}, 4096, {0x90, 0x3C, 0x64}, 2},
        {"only whole messages fit", {0x90, 0x3C, 0x64, 0x80, 0x3C, 0x00}, 4, {0x90, 0x3C, 0x64}, 3},
        {"running status", {0x90, 0x3C, 0x64, 0x3E, 0x64}, 4096, {0x90, 0x3C, 0x64, 0x3E, 0x64}, 0},
        {"stray data bytes", {0x3C, 0x64, 0x90, 0x3C, 0x64}, 4096, {0x90, 0x3C, 0x64}, 0},
        {"message cut by a status byte", {0x90, 0x3C, 0x80, 0x3C, 0x00}, 4096, {0x80, 0x3C, 0x00}, 0},
        {"program change and clock", {0xC0, 0x05, 0xF8, 0x90, 0x3C, 0x64}, 4096,
         {0xC0, 0x05, 0xF8, 0x90, 0x3C, 0x64}, 0},
        {"system exclusive", {0xF0, 0x01, 0x02, 0xF7, 0xF0, 0x03}, 4096, {0xF0, 0x01, 0x02, 0xF7}, 2},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        InstancePointer instance(CsoundInstance_init("piano", PERIOD));
        appendMidi(instance.get(), test.queued);
        std::vector<uint8_t> buffer(static_cast<size_t>(test.room), 0);
        const int count = midiInRead(CsoundInstance_csound(instance.get()), nullptr, buffer.data(), test.room);
        buffer.resize(static_cast<size_t>(count));
        EXPECT_EQ(buffer, test.handedOver);
        EXPECT_EQ(CircularBuffer_count(CsoundInstance_midiBuffer(instance.get())), test.left);
    }
}

TEST_F(CsoundInstanceTest, SystemExclusiveThatFillsTheQueueIsDropped) {
    InstancePointer instance(CsoundInstance_init("piano", PERIOD));
    appendMidi(instance.get(), {0xF0});
    for (int i = 1; i < CIRCULAR_BUFFER_CAPACITY; ++i) ASSERT_EQ(CsoundInstance_appendMidiByte(instance.get(), 0x01), 0);
    EXPECT_EQ(CsoundInstance_appendMidiByte(instance.get(), 0xF7), -1);
    unsigned char buffer[4096];
    EXPECT_EQ(midiInRead(CsoundInstance_csound(instance.get()), nullptr, buffer, sizeof buffer), 0);
    EXPECT_EQ(CircularBuffer_count(CsoundInstance_midiBuffer(instance.get())), 0);
}

class ChannelCallbackTest : public CsoundInstanceTest {
protected:
    void SetUp() override {
        instance = compiled("sr = 44100\nksmps = 10\nnchnls = 1\ninstr 1\nendin\n", "f0 1\n");
        ASSERT_NE(instance, nullptr);
        client = &loopback.attach(instance.get());
    }

    OscReceived report(const char* name, void* data, int type) {
        channelCallback(CsoundInstance_csound(instance.get()), name, data, type);
        std::optional<OscReceived> message = client->next();
        EXPECT_TRUE(message);
        return message.value_or(OscReceived{});
    }

    InstancePointer instance;
    OscTestClient* client = nullptr;
};

TEST_F(ChannelCallbackTest, ControlChannel) {
    MYFLT value = 0.5;
    const OscReceived message = report("cutoff", &value, CSOUND_CONTROL_CHANNEL | CSOUND_OUTPUT_CHANNEL);
    EXPECT_EQ(message.path, "/channel/cutoff");
    EXPECT_EQ(message.types, "if");
    EXPECT_EQ(message.arguments.at(0).i, 1);
    EXPECT_EQ(message.arguments.at(1).f, 0.5f);
}

TEST_F(ChannelCallbackTest, AudioChannelCarriesKsmpsBigEndianFloats) {
    MYFLT samples[10] = {0.5, -2.0, 1.0, 0, 0, 0, 0, 0, 0, 0.25};
    const OscReceived message = report("wave", samples, CSOUND_AUDIO_CHANNEL | CSOUND_OUTPUT_CHANNEL);
    EXPECT_EQ(message.path, "/channel/wave");
    ASSERT_EQ(message.types, "iib");
    EXPECT_EQ(message.arguments.at(0).i, 2);
    EXPECT_EQ(message.arguments.at(1).i, 10);
    const std::vector<uint8_t>& blob = message.arguments.at(2).b;
    ASSERT_EQ(blob.size(), 40u);
    EXPECT_EQ(std::vector<uint8_t>(blob.begin(), blob.begin() + 12),
              (std::vector<uint8_t>{0x3F, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x3F, 0x80, 0x00, 0x00}));
    EXPECT_EQ(std::vector<uint8_t>(blob.end() - 4, blob.end()), (std::vector<uint8_t>{0x3E, 0x80, 0x00, 0x00}));
}

TEST_F(ChannelCallbackTest, StringChannel) {
    char text[] = "label";
    const OscReceived message = report("title", text, CSOUND_STRING_CHANNEL | CSOUND_OUTPUT_CHANNEL);
    EXPECT_EQ(message.path, "/channel/title");
    EXPECT_EQ(message.types, "is");
    EXPECT_EQ(message.arguments.at(0).i, 3);
    EXPECT_EQ(message.arguments.at(1).s, "label");
}

TEST_F(ChannelCallbackTest, LongNameIsCutToTheAddressBuffer) {
    MYFLT value = 1.0;
    const std::string name(200, 'n');
    const OscReceived message = report(name.c_str(), &value, CSOUND_CONTROL_CHANNEL);
    EXPECT_EQ(message.path, "/channel/" + std::string(CSOUND_INSTANCE_CHANNEL_ADDRESS_SIZE - 10, 'n'));
}

}  // namespace
