// An instance's engine in a process of its own, through the instance's
// verbs: compiled there with what it says brought back, played by the
// commands sent to it, and a compile that crashes or never ends told apart
// from one that fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "csound/RemoteEngine.h"
#include "engine/EngineProcess.h"
#include "support/ServerProcess.h"

namespace {

// Each test drives one engine through the same sequence: the fixture starts it, compile() writes
// an orchestra and a score to a temporary folder and has the engine read them, play() runs periods
// in lockstep, and the teardown destroys it. Whatever the engine says or reports goes through the
// keep functions, which reach the fixture's one Said by the owner pointer. Nothing clears that
// record, so a second compile in the same test adds to what the first left.
constexpr int32_t kFrames = 256;
constexpr int64_t kSecond = 1'000'000'000;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

struct Said {
    std::string text;
    std::string errors;
    std::vector<std::pair<std::string, double>> numbers;
    std::vector<std::pair<std::string, std::string>> texts;
};

// Errors go into both strings, so `text` stays the whole log for failure messages while `errors`
// can be searched alone.
void keepText(void* owner, const char* text, bool error) {
    auto* said = static_cast<Said*>(owner);
    said->text += text;
    if (error) said->errors += text;
}

void keepNumber(void* owner, const char* channel, double value) {
    static_cast<Said*>(owner)->numbers.emplace_back(channel, value);
}

void keepOutText(void* owner, const char* channel, const char* text) {
    static_cast<Said*>(owner)->texts.emplace_back(channel, text);
}

class RemoteEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        EngineProcess_setExecutable(TAMBERLO_BINARY);
        const RemoteEngineSettings settings{kFrames, int64_t{1} << 30, 0};
        engine = RemoteEngine_start(&settings);
        ASSERT_NE(engine, nullptr);
    }
    // Destroys whichever engine the pointer holds by then, so a test that replaces the engine must
    // destroy the earlier one itself.
    void TearDown() override { RemoteEngine_destroy(engine, 2 * kSecond); }

    int compile(const std::string& orchestra, const std::string& score, double seconds = 20,
                const char* option = "-m0") {
        // Both streams are temporaries that close at the end of their statement, so the files are
        // complete before the engine is asked to read them. With ksmps = 32, a period of 256
        // frames is 8 control cycles.
        std::ofstream(folder.file("remote.orc")) << "sr = 44100\nksmps = 32\nnchnls = 2\n0dbfs = 1\n" << orchestra;
        std::ofstream(folder.file("remote.sco")) << score;
        // Named strings, because argv keeps only their c_str() pointers, which must last through
        // the compile call.
        const std::string orc = folder.file("remote.orc"), sco = folder.file("remote.sco");
        const char* argv[] = {"csound", "-d", "-n", option, orc.c_str(), sco.c_str()};
        return RemoteEngine_compile(engine, 6, argv, static_cast<int64_t>(seconds * 1e9), keepText, &said);
    }

    // The loudest sample of `periods` periods.
    float play(int32_t periods) {
        // Samples count by absolute value from 0, so the -1 returned for a failed period cannot be
        // mistaken for a loudness.
        float loudest = 0;
        for (int32_t k = 0; k < periods; ++k) {
            int result = -1;
            if (!RemoteEngine_post(engine, nullptr, kFrames) ||
                RemoteEngine_await(engine, EngineChannel_monotonicNs() + 2 * kSecond, &result) !=
                    RemotePeriod::ANSWERED ||
                result != 0) {
                return -1;
            }
            const float* output = RemoteEngine_output(engine);
            // Two interleaved channels: 256 frames are 512 samples.
            for (int32_t i = 0; i < kFrames * 2; ++i) loudest = std::max(loudest, std::fabs(output[i]));
        }
        return loudest;
    }

    TemporaryDirectory folder;
    RemoteEngine* engine = nullptr;
    Said said;
};

TEST_F(RemoteEngineTest, PlaysWhatItIsSentAndKnowsItsEngine) {
    ASSERT_EQ(compile("instr 1\n  kamp chnget \"amp\"\n  a1 oscili p4 * kamp, p5\n  outs a1, a1\nendin\n",
                      "f 0 3600\n"),
              0)
        << said.text;
    EXPECT_NE(said.text.find("ksmps = 32"), std::string::npos);
    const EngineFacts* facts = RemoteEngine_facts(engine);
    EXPECT_EQ(facts->ksmps, 32);
    EXPECT_EQ(facts->sampleRate, 44100.0);
    EXPECT_EQ(facts->outputChannels, 2);

    EXPECT_EQ(play(4), 0.0f) << "nothing plays before it is asked to";
    ASSERT_TRUE(RemoteEngine_controlValue(engine, "amp", 1.0));
    // Instrument 1, from now, for 10 seconds, p4 = 0.5, p5 = 440. Twenty periods are 5120 frames,
    // about 0.12 s, enough for some 51 cycles to reach the peak of 0.5 * 1.0.
    const double note[] = {1, 0, 10, 0.5, 440};
    ASSERT_TRUE(RemoteEngine_scoreEvent(engine, 'i', note, 5));
    EXPECT_NEAR(play(20), 0.5f, 0.01f);
    EXPECT_GT(RemoteEngine_facts(engine)->currentSample, 20 * kFrames);

    ASSERT_TRUE(RemoteEngine_controlValue(engine, "amp", 0.5));
    // The same 10-second note is still sounding, now at 0.5 * 0.5.
    EXPECT_NEAR(play(20), 0.25f, 0.01f);
    ASSERT_TRUE(RemoteEngine_inputMessage(engine, "i -1 0 0"));
    ASSERT_TRUE(RemoteEngine_rewind(engine));
    EXPECT_EQ(RemoteEngine_facts(engine)->currentSample, 0) << "counted from 0 at once, as the engine will";
    play(2);
    // Two periods after the rewind make about 512 samples, under the limit of 1024; without it the
    // 44 periods before would already count 11264.
    EXPECT_LT(RemoteEngine_facts(engine)->currentSample, 4 * kFrames) << "the score starts again";
}

// Outvalues come back as reports; MIDI bytes reach the engine's MIDI input.
TEST_F(RemoteEngineTest, ReportsOutvaluesAndTakesMidi) {
    ASSERT_EQ(compile("massign 0, 2\ninstr 1\n  outvalue \"level\", 0.25\n  outvalue \"name\", \"tone\"\n"
                      "  turnoff\nendin\n"
                      "instr 2\n  inote notnum\n  outvalue \"note\", inote\n  a1 oscili 0.3, 440\n  outs a1, a1\nendin\n",
                      "i1 0 1\nf 0 3600\n"),
              0)
        << said.text;
    // A note-on for the first MIDI channel, key 60, velocity 100; massign sends it to instrument
    // 2, which reports the key as "note".
    for (const uint8_t byte : {0x90, 60, 100}) ASSERT_TRUE(RemoteEngine_midiByte(engine, byte, INT64_MIN));
    EXPECT_NEAR(play(10), 0.3f, 0.01f);
    const RemoteEngineSink sink{keepText, keepNumber, keepOutText};
    RemoteEngine_drainReports(engine, &sink, &said);
    const std::vector<std::pair<std::string, double>> numbers{{"level", 0.25}, {"note", 60}};
    // The whole list is compared, in order, so a repeated report would fail too.
    EXPECT_EQ(said.numbers, numbers);
    ASSERT_FALSE(said.texts.empty());
    EXPECT_EQ(said.texts.front(), std::make_pair(std::string("name"), std::string("tone")));
}

TEST_F(RemoteEngineTest, AFailedCompileSaysWhy) {
    EXPECT_NE(compile("instr 1\n  a1 nosuchopcode 1\nendin\n", "i1 0 1\n"), 0);
    EXPECT_NE(said.errors.find("nosuchopcode"), std::string::npos) << said.text;
    // A failed compile leaves the process alive, unlike the crash below, which ends it with a
    // signal.
    EXPECT_EQ(RemoteEngine_exit(engine).ending, EngineEnding::RUNNING);
}

// An option that would give the engine a thread of its own is refused in
// its process too, once Csound has parsed it (from a .csd's block as well).
TEST_F(RemoteEngineTest, AnEngineOnAThreadOfItsOwnIsRefused) {
    EXPECT_NE(compile("instr 1\nendin\n", "i1 0 1\n", 20, "--realtime"), 0);
    EXPECT_NE(said.errors.find("Option --realtime refused"), std::string::npos) << said.text;
}

TEST_F(RemoteEngineTest, ACompileThatCrashesOrNeverEndsIsToldApart) {
    if (kSanitized) GTEST_SKIP() << "where a stray write lands depends on the build";
    // The opcode calls itself with no end condition, and the global statement `gi deep 1` runs it
    // during the compile, so the recursion exhausts the stack.
    EXPECT_EQ(compile("opcode deep, i, i\n  ix xin\n  iy deep ix\n  xout iy\nendop\ngi deep 1\n", ""),
              REMOTE_ENGINE_ENDED);
    const EngineExit exit = RemoteEngine_exit(engine);
    EXPECT_EQ(exit.ending, EngineEnding::SIGNALLED);

    // The first engine's process is gone, so the endless compile needs a new one; the teardown
    // destroys that one.
    RemoteEngine_destroy(engine, 2 * kSecond);
    const RemoteEngineSettings settings{kFrames, int64_t{1} << 30, 0};
    engine = RemoteEngine_start(&settings);
    ASSERT_NE(engine, nullptr);
    // The jump back never stops, so the limit is always used up: 1 second here instead of the
    // default 20.
    EXPECT_EQ(compile("gi = 0\nloop:\ngi += 1\nigoto loop\n", "", 1.0), REMOTE_ENGINE_TIMED_OUT);
}

}  // namespace
