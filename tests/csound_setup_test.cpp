// The instance settings and the argument vector they generate for
// csoundCompile, including re-initializing, the 32-slot limit and a real
// compile of the vector, twice over.
#include <csound.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "csound/CommandLineArgs.h"
#include "csound/Csound_Setup.h"
#include "csound/Performance.h"
#include "support/output.h"

namespace {

using Arguments = std::vector<std::string>;

// Copies the arguments into strings, so a snapshot taken before a refused call can be compared
// with the vector after it. Each call also checks that the recorded length of every argument
// matches its text, so the tests that compare vectors cover the lengths too.
Arguments vectorOf(CommandLineArgs* arguments) {
    Arguments result;
    const char** argv = CommandLineArgs_argv(arguments);
    for (int32_t index = 0; index < CommandLineArgs_argc(arguments); ++index) {
        result.emplace_back(argv[index]);
        EXPECT_EQ(arguments->lengths[index], static_cast<int32_t>(result.back().size()));
    }
    return result;
}

// Counts newline characters, not pieces of text: a message without its closing newline counts as
// 0, so expecting 1 also proves that the line was ended.
int countLines(const std::string& text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// Gives each test its own settings, argument vector and performance record. The tests that walk a
// table of vectors also call TearDown and SetUp by hand to start every case from new records.
class SetupFixture : public ::testing::Test {
protected:
    void SetUp() override {
        setup = Csound_Setup_init();
        arguments = CommandLineArgs_init();
        performance = Performance_init();
        ASSERT_NE(setup, nullptr);
        ASSERT_NE(arguments, nullptr);
        ASSERT_NE(performance, nullptr);
    }
    // The pointers keep their old values after this, so a call by hand must be followed by SetUp
    // before anything uses them. The framework's own call at the end of the test then destroys the
    // last set.
    void TearDown() override {
        Csound_Setup_destroy(setup);
        CommandLineArgs_destroy(arguments);
        Performance_destroy(performance);
    }
    // Builds the vector from the settings and copies the file names into the performance record.
    // The result is 0 on success and nonzero when the generated arguments do not fit.
    int initialize() { return Csound_Setup_initializeCommandLine(setup, arguments, performance); }

    Csound_Setup* setup = nullptr;
    CommandLineArgs* arguments = nullptr;
    Performance* performance = nullptr;
};

// One row of a table test: `configure` changes the records, and `expected` is the whole vector
// after the next initialize, including the program name in slot 0.
struct VectorCase {
    const char* name;
    std::function<void(Csound_Setup*, CommandLineArgs*)> configure;
    Arguments expected;
};

// The order checked here is the program name, added arguments, -d when displays are off, -n, -m,
// -B, -b, the MIDI file, the orchestra and last the score. A setting that is absent leaves no gap.
TEST_F(SetupFixture, FirstInitializeGeneratesArgumentsInOrder) {
    const std::vector<VectorCase> cases = {
        {"fresh", [](Csound_Setup*, CommandLineArgs*) {}, {"csound", "-n", "-m0", "-B 512", "-b 256"}},
        {"displays off", [](Csound_Setup* s, CommandLineArgs*) { Csound_Setup_setDisplaysEnabled(s, 0); },
         {"csound", "-d", "-n", "-m0", "-B 512", "-b 256"}},
        {"levels and sizes",
         [](Csound_Setup* s, CommandLineArgs*) {
             // The level is joined to its flag (7 gives "-m7"), while the two sizes follow a space
             // inside the same argument (1024 gives "-B 1024", one slot and not two).
             Csound_Setup_setMessageLevel(s, 7);
             Csound_Setup_setBufferSize(s, 1024);
             Csound_Setup_setPeriodSize(s, 128);
         },
         {"csound", "-n", "-m7", "-B 1024", "-b 128"}},
        {"unchecked negative values",
         [](Csound_Setup* s, CommandLineArgs*) {
             Csound_Setup_setMessageLevel(s, -3);
             // The smallest 32-bit integer, written as a subtraction because 2147483648 by itself
             // does not fit an int. Its eleven characters are the longest number a 32-bit setting
             // can put into an argument.
             Csound_Setup_setBufferSize(s, -2147483647 - 1);
         },
         {"csound", "-n", "-m-3", "-B -2147483648", "-b 256"}},
        {"added argument first", [](Csound_Setup*, CommandLineArgs* a) { CommandLineArgs_add(a, "-+rtaudio=null"); },
         {"csound", "-+rtaudio=null", "-n", "-m0", "-B 512", "-b 256"}},
        {"midi file", [](Csound_Setup* s, CommandLineArgs*) { Csound_Setup_setMIDIFilename(s, "tune", "song.mid"); },
         {"csound", "-n", "-m0", "-B 512", "-b 256", "-Fsong.mid"}},
        {"orchestra and score",
         [](Csound_Setup* s, CommandLineArgs*) {
             // The first name of the pair, "main", never reaches the vector; only the file name
             // does.
             Csound_Setup_setOrchestraFilename(s, "main", "_piano_main.orc");
             Csound_Setup_setScoreFilename(s, "main", "_piano_main.sco");
         },
         {"csound", "-n", "-m0", "-B 512", "-b 256", "_piano_main.orc", "_piano_main.sco"}},
        {"everything",
         [](Csound_Setup* s, CommandLineArgs* a) {
             CommandLineArgs_add(a, "-r");
             CommandLineArgs_add(a, "--sample-accurate");
             Csound_Setup_setDisplaysEnabled(s, 0);
             Csound_Setup_setMIDIFilename(s, "tune", "song.mid");
             Csound_Setup_setOrchestraFilename(s, "main", "a.orc");
             Csound_Setup_setScoreFilename(s, "main", "a.sco");
         },
         {"csound", "-r", "--sample-accurate", "-d", "-n", "-m0", "-B 512", "-b 256", "-Fsong.mid", "a.orc", "a.sco"}},
    };
    for (const VectorCase& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // The framework has already run SetUp once, so those records are destroyed before new ones
        // are made. Without this, a case would inherit the settings and added arguments of the one
        // before.
        TearDown();
        SetUp();
        testCase.configure(setup, arguments);
        ASSERT_EQ(initialize(), 0);
        EXPECT_EQ(vectorOf(arguments), testCase.expected);
    }
}

// Initializing twice must not pile up generated arguments. With nothing changed the vector still
// has six entries: the program name, the added "-a" and one set of four generated ones.
TEST_F(SetupFixture, ReinitializeReplacesGeneratedArgumentsAndKeepsAddedOnes) {
    const std::vector<VectorCase> betweenInitializes = {
        {"nothing changed", [](Csound_Setup*, CommandLineArgs*) {}, {"csound", "-a", "-n", "-m0", "-B 512", "-b 256"}},
        {"argument added in between", [](Csound_Setup*, CommandLineArgs* a) { CommandLineArgs_add(a, "-b2"); },
         {"csound", "-a", "-b2", "-n", "-m0", "-B 512", "-b 256"}},
        {"settings changed in between",
         [](Csound_Setup* s, CommandLineArgs*) {
             Csound_Setup_setDisplaysEnabled(s, 0);
             Csound_Setup_setOrchestraFilename(s, "other", "b.orc");
         },
         {"csound", "-a", "-d", "-n", "-m0", "-B 512", "-b 256", "b.orc"}},
    };
    for (const VectorCase& testCase : betweenInitializes) {
        SCOPED_TRACE(testCase.name);
        TearDown();
        SetUp();
        // Added before the first initialize, while "-b2" in the second case comes after it. Both
        // must end up ahead of the generated arguments, in the order they were added.
        CommandLineArgs_add(arguments, "-a");
        ASSERT_EQ(initialize(), 0);
        testCase.configure(setup, arguments);
        ASSERT_EQ(initialize(), 0);
        EXPECT_EQ(vectorOf(arguments), testCase.expected);
    }
}

TEST_F(SetupFixture, AddsBeyondThirtyTwoSlotsAreRefusedWithOneLine) {
    // Starts at 1 because a new vector already holds "csound" in slot 0: the 31 additions "-x1" to
    // "-x31" bring it to 32.
    for (int added = 1; added < COMMAND_LINE_ARGS_CAPACITY; ++added) {
        ASSERT_EQ(CommandLineArgs_add(arguments, ("-x" + std::to_string(added)).c_str()), 0);
    }
    Arguments full = vectorOf(arguments);
    ASSERT_EQ(full.size(), 32u);

    testing::internal::CaptureStdout();
    EXPECT_EQ(CommandLineArgs_add(arguments, "-late"), -1);
    EXPECT_EQ(countLines(testing::internal::GetCapturedStdout()), 1);
    EXPECT_EQ(vectorOf(arguments), full);

    // No room for the generated arguments: the compile must not go ahead.
    Csound_Setup_setOrchestraFilename(setup, "main", "x.orc");
    // The vector is full of added arguments, which an initialize may not drop, so it has to fail,
    // print one line and leave the vector as it was.
    testing::internal::CaptureStdout();
    EXPECT_NE(initialize(), 0);
    EXPECT_EQ(countLines(testing::internal::GetCapturedStdout()), 1);
    EXPECT_EQ(vectorOf(arguments), full);
    // The names are recorded even though the initialize failed, so a filled performance record
    // does not mean that the vector was built.
    EXPECT_STREQ(Performance_orchestraFileName(performance), "x.orc");
}

TEST_F(SetupFixture, ReinitializeFailsCleanlyWhenTheNewGeneratedPartNoLongerFits) {
    ASSERT_EQ(initialize(), 0);  // csound + 4 generated
    // Fills the vector exactly: 1 program name + 4 generated + 27 added = 32.
    for (int added = 0; added < 27; ++added) ASSERT_EQ(CommandLineArgs_add(arguments, "-y"), 0);
    ASSERT_EQ(CommandLineArgs_argc(arguments), 32);
    testing::internal::CaptureStdout();
    EXPECT_EQ(CommandLineArgs_add(arguments, "-z"), -1);
    // The text is not examined here, but the capture has to be ended before the next one can
    // begin.
    testing::internal::GetCapturedStdout();
    // The old generated arguments must give up their slots before room is counted. Counting the
    // new four on top of the 32 in use would refuse a vector that fits.
    EXPECT_EQ(initialize(), 0) << "the same four generated arguments fit again";
    Arguments before = vectorOf(arguments);

    // Turning displays off adds "-d", so five arguments are generated: 1 + 27 + 5 = 33, one more
    // than the slots.
    Csound_Setup_setDisplaysEnabled(setup, 0);
    testing::internal::CaptureStdout();
    EXPECT_NE(initialize(), 0);
    testing::internal::GetCapturedStdout();
    // A refused initialize changes nothing. The previous generated part is still in place, with
    // "-b 256" at the end and no "-d" anywhere.
    EXPECT_EQ(vectorOf(arguments), before);
    EXPECT_EQ(before.back(), "-b 256");
    EXPECT_EQ(before[1], "-y");
}

TEST_F(SetupFixture, InitializeRecordsNamesInThePerformanceRecord) {
    Csound_Setup_setOrchestraFilename(setup, "main", "_p_main.orc");
    Csound_Setup_setScoreFilename(setup, "sc", "_p_sc.sco");
    Csound_Setup_setMIDIFilename(setup, "tune", "song.mid");
    ASSERT_EQ(initialize(), 0);
    EXPECT_STREQ(Performance_orchestraFileName(performance), "_p_main.orc");
    EXPECT_STREQ(Performance_orchestraRefName(performance), "main");
    EXPECT_STREQ(Performance_scoreFileName(performance), "_p_sc.sco");
    EXPECT_STREQ(Performance_scoreRefName(performance), "sc");
    EXPECT_STREQ(Performance_MIDIFileName(performance), "song.mid");
    EXPECT_STREQ(Performance_MIDIRefName(performance), "tune");

    // Later settings do not show until the next initialize.
    Csound_Setup_setOrchestraFilename(setup, "", "");
    EXPECT_STREQ(Performance_orchestraFileName(performance), "_p_main.orc");
    // Empty names are copied like any others, so clearing a setting also clears what an earlier
    // initialize recorded.
    ASSERT_EQ(initialize(), 0);
    EXPECT_STREQ(Performance_orchestraFileName(performance), "");
    EXPECT_STREQ(Performance_orchestraRefName(performance), "");
}

TEST_F(SetupFixture, NamesOverTheLimitAreDroppedAndTheOtherOfThePairStored) {
    using Setter = std::function<void(const char* ref, const char* file)>;
    using Getter = std::function<std::string()>;
    // Lets one sequence of checks run over six pairs of names. The getters return strings, so
    // comparisons are by content and not by pointer.
    struct NameCase {
        const char* name;
        Setter set;
        Getter file;
        Getter ref;
    };
    const std::vector<NameCase> cases = {
        {"setup orchestra", [&](auto r, auto f) { Csound_Setup_setOrchestraFilename(setup, r, f); },
         [&] { return std::string(Csound_Setup_orchestraFilename(setup)); },
         [&] { return std::string(Csound_Setup_orchestraRefName(setup)); }},
        {"setup score", [&](auto r, auto f) { Csound_Setup_setScoreFilename(setup, r, f); },
         [&] { return std::string(Csound_Setup_scoreFilename(setup)); },
         [&] { return std::string(Csound_Setup_scoreRefName(setup)); }},
        {"setup midi", [&](auto r, auto f) { Csound_Setup_setMIDIFilename(setup, r, f); },
         [&] { return std::string(Csound_Setup_MIDIFilename(setup)); },
         [&] { return std::string(Csound_Setup_MIDIRefName(setup)); }},
        {"performance orchestra", [&](auto r, auto f) { Performance_setOrchestraFilename(performance, r, f); },
         [&] { return std::string(Performance_orchestraFileName(performance)); },
         [&] { return std::string(Performance_orchestraRefName(performance)); }},
        {"performance score", [&](auto r, auto f) { Performance_setScoreFilename(performance, r, f); },
         [&] { return std::string(Performance_scoreFileName(performance)); },
         [&] { return std::string(Performance_scoreRefName(performance)); }},
        {"performance midi", [&](auto r, auto f) { Performance_setMIDIFilename(performance, r, f); },
         [&] { return std::string(Performance_MIDIFileName(performance)); },
         [&] { return std::string(Performance_MIDIRefName(performance)); }},
    };
    // 1023 characters is the longest name accepted, which makes 1024 bytes with the terminating
    // null; one character more is refused.
    const std::string longest(1023, 'a');
    const std::string tooLong(1024, 'b');
    for (const NameCase& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // The cases share one setup and one performance record without a reset, so this also shows
        // that setting one pair did not touch another.
        EXPECT_EQ(testCase.file(), "");
        testCase.set("first", "old.file");
        testing::internal::CaptureStdout();
        // Each half of the pair is judged by itself: the long file name is dropped and "old.file"
        // stays, yet the reference name becomes "second". The pair then mixes two calls.
        testCase.set("second", tooLong.c_str());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "dropped without a message";
        EXPECT_EQ(testCase.file(), "old.file");
        EXPECT_EQ(testCase.ref(), "second");
        // The same the other way round: the reference name is too long and stays "second", while
        // the file name of exactly 1023 characters is stored in full.
        testCase.set(tooLong.c_str(), longest.c_str());
        EXPECT_EQ(testCase.file(), longest);
        EXPECT_EQ(testCase.ref(), "second");
    }
}

TEST_F(SetupFixture, DefaultsAndWrittenFlags) {
    EXPECT_EQ(Csound_Setup_messageLevel(setup), 0);
    EXPECT_EQ(Csound_Setup_bufferSize(setup), 512);
    EXPECT_EQ(Csound_Setup_periodSize(setup), 256);
    EXPECT_EQ(Csound_Setup_displaysEnabled(setup), 1);
    EXPECT_EQ(Csound_Setup_orchestraWritten(setup), 0);
    EXPECT_EQ(Csound_Setup_scoreWritten(setup), 0);
    // The two flags are independent: marking the orchestra as written leaves the score's flag at
    // 0.
    Csound_Setup_setOrchestraWritten(setup, 1);
    EXPECT_EQ(Csound_Setup_orchestraWritten(setup), 1);
    EXPECT_EQ(Csound_Setup_scoreWritten(setup), 0);
}

TEST_F(SetupFixture, DebugPrintsEveryArgumentThroughOutput) {
    CommandLineArgs_add(arguments, "-B 64");
    testing::internal::CaptureStdout();
    CommandLineArgs_debug(arguments);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Command Line Arguments Debug\nargument: csound\nargument: -B 64\n");
    testing::internal::CaptureStdout();
    // The level, 1, neither holds the text back nor appears in it. The rest is formatted as printf
    // does, so "%d%%" with 5 becomes "5%".
    output(1, "%s %d%%\n", "level ignored", 5);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "level ignored 5%\n");
}

// Discards Csound's messages, to keep the test's own output readable.
void silentMessages(CSOUND*, int, const char*, va_list) {}

// Writes a file into a fresh directory that is removed afterwards.
class TemporaryFiles {
public:
    TemporaryFiles() {
        // A writable array and not a string constant, because mkdtemp replaces the X characters in
        // place; the array then holds the directory's real name.
        char pattern[] = "/tmp/tamberlo_setup_XXXXXX";
        directory_ = mkdtemp(pattern) != nullptr ? pattern : "";
    }
    ~TemporaryFiles() {
        // The files go first, since rmdir removes only an empty directory. A file made there by
        // other means than `write` would keep the directory in place.
        for (const std::string& path : paths_) unlink(path.c_str());
        if (!directory_.empty()) rmdir(directory_.c_str());
    }
    // Returns the full path, or an empty string when the file cannot be opened; callers check for
    // that before using the path.
    std::string write(const std::string& name, const std::string& text) {
        std::string path = directory_ + "/" + name;
        FILE* file = std::fopen(path.c_str(), "w");
        if (file == nullptr) return "";
        std::fputs(text.c_str(), file);
        std::fclose(file);
        paths_.push_back(path);
        return path;
    }

private:
    std::string directory_;
    std::vector<std::string> paths_;
};

TEST_F(SetupFixture, CsoundCompilesTheVectorAgainAfterAReinitialize) {
    TemporaryFiles files;
    std::string orchestra = files.write("t.orc", "sr = 44100\nksmps = 64\nnchnls = 1\n0dbfs = 1\ninstr 1\nendin\n");
    std::string score = files.write("t.sco", "i 1 0 1\n");
    ASSERT_FALSE(orchestra.empty());
    ASSERT_FALSE(score.empty());
    Csound_Setup_setOrchestraFilename(setup, "main", orchestra.c_str());
    Csound_Setup_setScoreFilename(setup, "main", score.c_str());

    // The flags keep Csound from installing signal handlers and an exit handler in the test
    // process.
    csoundInitialize(CSOUNDINIT_NO_SIGNAL_HANDLER | CSOUNDINIT_NO_ATEXIT);
    // Set before the engine exists, so that messages printed while it is being created are
    // silenced as well.
    csoundSetDefaultMessageCallback(silentMessages);
    CSOUND* engine = csoundCreate(nullptr);
    ASSERT_NE(engine, nullptr);
    csoundSetMessageCallback(engine, silentMessages);

    ASSERT_EQ(initialize(), 0);
    EXPECT_EQ(csoundCompile(engine, CommandLineArgs_argc(arguments), CommandLineArgs_argv(arguments)), 0);
    // An engine that has compiled must be reset before it can compile again.
    csoundReset(engine);
    csoundSetMessageCallback(engine, silentMessages);

    CommandLineArgs_add(arguments, "-d");
    ASSERT_EQ(initialize(), 0);
    // The eight are csound, -d, -n, -m0, -B 512, -b 256, the orchestra and the score. Here "-d" is
    // an added argument; the displays setting is still on and generates none.
    EXPECT_EQ(CommandLineArgs_argc(arguments), 8);
    // The count and the vector are fetched again because the initialize rebuilt them.
    EXPECT_EQ(csoundCompile(engine, CommandLineArgs_argc(arguments), CommandLineArgs_argv(arguments)), 0);
    csoundDestroy(engine);
}

}  // namespace
