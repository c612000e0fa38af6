// Compile trials with real child processes of the server binary: hostile
// setups that crash Csound, read forever, grow without end or never finish
// compiling are refused with their kind of reason while this process goes on;
// valid setups pass; Csound's error lines come back; a cancelled trial ends
// with nothing of it left running. Also the regular-file check for the files
// clients name.
#include "csound/CompileTrial.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/PlantedLibrary.h"
#include "support/RegularFile.h"
#include "support/ServerProcess.h"
#include "support/TestInstance.h"

namespace {

// Small limits keep the file cheap: a setup that never ends costs 2 s, one
// that grows reaches 96 MiB within seconds. Trials expected to end on their
// own get far more time, so that a loaded machine cannot turn them into
// time-outs.
constexpr double ENDLESS_SECONDS = 2.0;
constexpr double AMPLE_SECONDS = 60.0;
constexpr int64_t MEMORY_BYTES = int64_t{96} * 1024 * 1024;
// Room for setups that are not about memory; sanitizer shadow memory counts
// in a sanitized child's resident size.
constexpr int64_t ROOMY_MEMORY_BYTES = 4 * MEMORY_BYTES;

// ThreadSanitizer's interceptors slow Csound's reading a thousandfold: under
// it the setups that grow by reading never reach the memory limit and end by
// the clock instead, after a short one.
#if defined(__SANITIZE_THREAD__)
#define TRIAL_TEST_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TRIAL_TEST_THREAD_SANITIZER 1
#endif
#endif
#ifdef TRIAL_TEST_THREAD_SANITIZER
constexpr bool GROWTH_ENDS_BY_CLOCK = true;
#else
constexpr bool GROWTH_ENDS_BY_CLOCK = false;
#endif
constexpr double GROWTH_SECONDS = GROWTH_ENDS_BY_CLOCK ? ENDLESS_SECONDS : AMPLE_SECONDS;
constexpr CompileTrialOutcome GROWTH_OUTCOME =
    GROWTH_ENDS_BY_CLOCK ? CompileTrialOutcome::TIMED_OUT : CompileTrialOutcome::MEMORY_LIMIT;

constexpr const char* HEADER = "sr = 44100\nksmps = 32\nnchnls = 2\n0dbfs = 1\n";
constexpr const char* SINE_INSTRUMENT = "instr 1\n  asig oscili 0.1, 440\n  outs asig, asig\nendin\n";

std::string orchestraWith(const std::string& header, const std::string& globalCode = "") {
    return header + globalCode + SINE_INSTRUMENT;
}

std::string csdWith(const std::string& orchestra, const std::string& score, const std::string& options = "") {
    return "<CsoundSynthesizer>\n<CsOptions>\n" + options + "</CsOptions>\n<CsInstruments>\n" + orchestra +
           "</CsInstruments>\n<CsScore>\n" + score + "</CsScore>\n</CsoundSynthesizer>\n";
}

// Sets an environment variable for as long as it lives.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::string& value) : name_(name) {
        const char* previous = getenv(name);
        hadValue_ = previous != nullptr;
        if (hadValue_) previous_ = previous;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable() {
        if (hadValue_) {
            setenv(name_, previous_.c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
    bool hadValue_ = false;
    std::string previous_;
};

// Whether a process exists that is neither gone nor a zombie waiting for a
// reaper.
bool isRunning(pid_t process) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(process));
    FILE* stream = std::fopen(path, "r");
    if (stream == nullptr) return false;
    char state = '?';
    const int matched = std::fscanf(stream, "%*d (%*[^)]) %c", &state);
    std::fclose(stream);
    return matched == 1 && state != 'Z' && state != 'X';
}

// Live processes in the process group `group`.
std::vector<pid_t> runningInGroup(pid_t group) {
    std::vector<pid_t> members;
    DIR* processes = opendir("/proc");
    if (processes == nullptr) return members;
    while (dirent* entry = readdir(processes)) {
        const pid_t process = static_cast<pid_t>(std::atoi(entry->d_name));
        if (process > 0 && getpgid(process) == group && isRunning(process)) members.push_back(process);
    }
    closedir(processes);
    return members;
}

bool allChildrenReaped() {
    return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

class CompileTrialTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(CompileTrial_setExecutable(TAMBERLO_BINARY), 0); }

    std::string file(const std::string& name, const std::string& text) {
        return writeTextFile(directory_, name, text);
    }

    // The vector the server generates for an instance with displays off.
    static std::vector<std::string> serverArguments(const std::string& orchestra, const std::string& score) {
        std::vector<std::string> arguments{"csound", "-d", "-n", "-m0", "-B 512", "-b 256", orchestra};
        if (!score.empty()) arguments.push_back(score);
        return arguments;
    }

    static std::unique_ptr<CompileTrialResult> run(const std::vector<std::string>& arguments, double seconds,
                                                   const std::atomic<int32_t>* cancel = nullptr,
                                                   int64_t memoryBytes = MEMORY_BYTES) {
        auto request = std::make_unique<CompileTrialRequest>();
        CompileTrialRequest_init(request.get());
        std::vector<const char*> argv;
        for (const auto& argument : arguments) argv.push_back(argument.c_str());
        EXPECT_EQ(CompileTrialRequest_setArguments(request.get(), static_cast<int32_t>(argv.size()), argv.data()), 0);
        request->limits.seconds = seconds;
        request->limits.memoryBytes = memoryBytes;
        auto result = std::make_unique<CompileTrialResult>();
        const int returned = CompileTrial_run(request.get(), cancel, result.get());
        EXPECT_EQ(returned, result->passed != 0 ? 0 : -1);
        return result;
    }

    TemporaryDirectory directory_;
};

struct HostileSetup {
    const char* name;
    std::string orchestra;  // a path
    std::string score;      // a path, or empty
    double seconds;
    CompileTrialOutcome outcome;
    const char* reason;  // the start of the expected reason (for a crash: the stage)
    int64_t memoryBytes = MEMORY_BYTES;
};

TEST_F(CompileTrialTest, HostileSetupsAreRefusedWithTheirKindOfReason) {
    const std::string orchestra = file("plain.orc", orchestraWith(HEADER));
    const std::string score = file("plain.sco", "i1 0 1\n");
    const std::string fifo = directory_.file("waiting.sco");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string macroCrash = "#define X #b#\n$X\ni1 0 1\n";
    const std::string manyChannels = "sr = 44100\nksmps = 32\nnchnls = 1100\n0dbfs = 1\n";
    const std::string tooManyChannels = "sr = 44100\nksmps = 32\nnchnls = 8000\n0dbfs = 1\n";
    const std::string endlessGlobalCode = "ii = 0\nwhile ii >= 0 do\n  ii += 1\nod\n";
    const std::string hugeTable = "gitable ftgen 0, 0, 2^28, 7, 0, 2^28, 1\n";
    const std::string crashed = "crashed (signal";  // or, from a sanitizer's report, "ended the process"
    const std::string memory = "exceeded its memory limit of 96 MiB";
    const char* growth = GROWTH_ENDS_BY_CLOCK ? "did not finish within 2 s" : memory.c_str();

    const std::vector<HostileSetup> setups = {
        {"macro standing for a bare b statement", orchestra, file("macro.sco", macroCrash), AMPLE_SECONDS,
         CompileTrialOutcome::CRASHED, "while compiling"},
        {"the same score inside a .csd", file("macro.csd", csdWith(orchestraWith(HEADER), macroCrash)), "",
         AMPLE_SECONDS, CompileTrialOutcome::CRASHED, "while compiling"},
        {"score file /dev/zero", orchestra, "/dev/zero", ENDLESS_SECONDS, CompileTrialOutcome::TIMED_OUT,
         "did not finish within 2 s"},
        {"score file that is a FIFO", orchestra, fifo, ENDLESS_SECONDS, CompileTrialOutcome::TIMED_OUT,
         "did not finish within 2 s"},
        {"nchnls = 1100", file("many.orc", orchestraWith(manyChannels)), score, AMPLE_SECONDS,
         CompileTrialOutcome::CRASHED, "while destroying the engine", ROOMY_MEMORY_BYTES},
        {"nchnls = 8000", file("more.orc", orchestraWith(tooManyChannels)), score, AMPLE_SECONDS,
         CompileTrialOutcome::CRASHED, "while performing", ROOMY_MEMORY_BYTES},
        // The engine's file opener reads the orchestra whole to check it:
        // an endless device grows the trial to its limit at once.
        {"orchestra file /dev/urandom", "/dev/urandom", score, AMPLE_SECONDS, CompileTrialOutcome::MEMORY_LIMIT,
         memory.c_str()},
        {"score loop of a billion turns", orchestra, file("loop.sco", "{ 1000000000 x\ni1 0 1\n}\n"),
         GROWTH_SECONDS, GROWTH_OUTCOME, growth},
        {"table larger than the limit", file("table.orc", orchestraWith(HEADER, hugeTable)), score, AMPLE_SECONDS,
         CompileTrialOutcome::MEMORY_LIMIT, memory.c_str()},
        {"endless global code", file("endless.orc", orchestraWith(HEADER, endlessGlobalCode)), score,
         ENDLESS_SECONDS, CompileTrialOutcome::TIMED_OUT, "did not finish within 2 s"},
    };
    for (const HostileSetup& setup : setups) {
        SCOPED_TRACE(setup.name);
        const auto result = run(serverArguments(setup.orchestra, setup.score), setup.seconds, nullptr, setup.memoryBytes);
        EXPECT_EQ(result->outcome, setup.outcome) << result->reason;
        EXPECT_EQ(result->passed, 0);
        const std::string reason = result->reason;
        if (setup.outcome == CompileTrialOutcome::CRASHED) {
            EXPECT_TRUE(reason.starts_with(crashed) || reason.starts_with("ended the process")) << reason;
            EXPECT_NE(reason.find(setup.reason), std::string::npos) << reason;
        } else {
            EXPECT_TRUE(reason.starts_with(setup.reason)) << reason;
        }
        EXPECT_FALSE(isRunning(result->processId));
        EXPECT_TRUE(allChildrenReaped());
    }
}

TEST_F(CompileTrialTest, ValidSetupsPassAfterPerforming) {
    const std::string orchestra = file("plain.orc", orchestraWith(HEADER));
    const std::vector<std::vector<std::string>> setups = {
        serverArguments(orchestra, file("plain.sco", "i1 0 1\n")),
        serverArguments(orchestra, file("comment.sco", "/* Bass line */\ni1 0 1\n")),
        serverArguments(orchestra, file("macro.sco", "#define BASS #1#\ni$BASS 0 1\n")),
        serverArguments(file("piece.csd", csdWith(orchestraWith(HEADER), "i1 0 1\n")), ""),
        // Worker threads and a k-rate that does not divide the period.
        {"csound", "-j", "2", "-d", "-n", "-m0", "-B 512", "-b 256", 
         file("odd.orc", orchestraWith("sr = 44100\nksmps = 100\nnchnls = 2\n0dbfs = 1\n")),
         file("odd.sco", "i1 0 1\n")},
    };
    for (const auto& arguments : setups) {
        SCOPED_TRACE(arguments[arguments.size() - 1]);
        const auto result = run(arguments, AMPLE_SECONDS);
        EXPECT_EQ(result->outcome, CompileTrialOutcome::PASSED) << result->reason << "\n" << result->output;
        EXPECT_STREQ(result->reason, "passed");
        EXPECT_GE(result->cyclesPerformed, COMPILE_TRIAL_DEFAULT_CONTROL_CYCLES);
        EXPECT_NE(std::strstr(result->output, "SECTION 1"), nullptr) << result->output;
    }
}

TEST_F(CompileTrialTest, ACompileErrorComesBackWithCsoundsErrorLines) {
    const std::string orchestra = file("bad.orc", std::string(HEADER) + "instr 1\n  asig nosuchopcode 1\n  outs asig, asig\nendin\n");
    const auto result = run(serverArguments(orchestra, file("plain.sco", "i1 0 1\n")), AMPLE_SECONDS);
    EXPECT_EQ(result->outcome, CompileTrialOutcome::COMPILE_FAILED);
    EXPECT_STREQ(result->reason, "failed to compile");
    const std::string errors = result->errors;
    const std::string output = result->output;
    EXPECT_NE(errors.find("nosuchopcode"), std::string::npos) << errors;
    EXPECT_NE(output.find("nosuchopcode"), std::string::npos) << output;
    // Csound prints the orchestra's name without the error attribute.
    EXPECT_EQ(errors.find("orchname"), std::string::npos) << errors;
    EXPECT_NE(output.find("orchname"), std::string::npos) << output;
    EXPECT_EQ(result->errorsTruncated, 0);
}

// The child keeps writing after the caps are reached: the parent must keep
// reading, or the child would stall on a full pipe until the time limit.
TEST_F(CompileTrialTest, AFloodOfOutputIsCappedAtLineEnds) {
    const std::string flood = "ii = 0\nwhile ii < 2000 do\n  prints \"" + std::string(100, 'x') +
                              "\\n\"\n  ii += 1\nod\n";
    const auto result = run(serverArguments(file("flood.orc", orchestraWith(HEADER, flood)), file("plain.sco", "i1 0 1\n")),
                            AMPLE_SECONDS);
    EXPECT_EQ(result->outcome, CompileTrialOutcome::PASSED) << result->reason;
    EXPECT_EQ(result->outputTruncated, 1);
    const size_t length = std::strlen(result->output);
    ASSERT_GT(length, 0u);
    EXPECT_LT(length, sizeof result->output);
    EXPECT_EQ(result->output[length - 1], '\n');
}

TEST_F(CompileTrialTest, CancellingEndsTheTrialAndItsChild) {
    const std::string orchestra = file("endless.orc", orchestraWith(HEADER, "ii = 0\nwhile ii >= 0 do\n  ii += 1\nod\n"));
    std::atomic<int32_t> cancel{0};
    std::thread canceller([&cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel.store(1);
    });
    const auto result = run(serverArguments(orchestra, file("plain.sco", "i1 0 1\n")), AMPLE_SECONDS, &cancel);
    canceller.join();
    EXPECT_EQ(result->outcome, CompileTrialOutcome::CANCELLED);
    EXPECT_STREQ(result->reason, "was cancelled");
    EXPECT_LT(result->seconds, 10.0);
    ASSERT_GT(result->processId, 0);
    EXPECT_EQ(kill(result->processId, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

// An orchestra can start processes of its own; they are in the trial's
// process group and end with it.
TEST_F(CompileTrialTest, ProcessesTheOrchestraStartedEndWithTheTrial) {
    const std::string orchestra = file("shell.orc", orchestraWith(HEADER, "ires system_i 1, \"sleep 60\"\n"));
    const auto result = run(serverArguments(orchestra, file("plain.sco", "i1 0 1\n")), ENDLESS_SECONDS);
    EXPECT_EQ(result->outcome, CompileTrialOutcome::TIMED_OUT) << result->reason;
    ASSERT_GT(result->processId, 0);
    std::vector<pid_t> left = runningInGroup(result->processId);
    for (int wait = 0; wait < 100 && !left.empty(); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        left = runningInGroup(result->processId);
    }
    EXPECT_TRUE(left.empty());
}

// The trial's engine checks a .csd's option block as it reads the file,
// with no look at it beforehand: a hidden option is refused there, named
// in the trial's error lines, and nothing is loaded.
TEST_F(CompileTrialTest, OptionBlocksAreCheckedAsTheTrialsEngineReadsThem) {
    const PlantedLibrary planted(directory_.file("plugins"));
    const std::string folder = planted.folder();
    const std::string options = file("options.txt", "--opcode-dir=" + folder + "\n");
    struct Case {
        std::string block;
        std::string named;
    };
    const std::vector<Case> cases = {
        {"--opcode-dir=" + folder, "--opcode-dir"},
        {"-d \"--opcode-dir=" + folder + "\"", "\"--opcode-dir=" + folder + "\""},
        {"-dm0@" + options, "-@"},
        {"-+rtmidi=alsa", "-+rtmidi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.block);
        const std::string piece = file("piece.csd", csdWith(orchestraWith(HEADER), "i1 0 1\n", c.block + "\n"));
        const auto result = run(serverArguments(piece, ""), AMPLE_SECONDS, nullptr, ROOMY_MEMORY_BYTES);
        EXPECT_EQ(result->outcome, CompileTrialOutcome::COMPILE_FAILED) << result->reason;
        EXPECT_NE(std::string(result->errors).find("Option " + c.named + " refused: "), std::string::npos)
            << result->errors;
    }
    EXPECT_FALSE(planted.wasLoaded());
}

// Nor does the trial's engine read an options file: not the working
// directory's, not $HOME's, not $CSOUND6RC. One that loads code, and one
// that would fail the compile if it were read.
TEST_F(CompileTrialTest, OptionFilesAreNeverReadByTheTrial) {
    const PlantedLibrary planted(directory_.file("plugins"));
    const std::string orchestra = file("piece.orc", orchestraWith(HEADER));
    const std::string score = file("piece.sco", "i1 0 1\n");
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(directory_.path());
    {
        const ScopedVariable home("HOME", directory_.path());
        const ScopedVariable named("CSOUND6RC", directory_.file(".csound6rc"));
        for (const std::string& options : {"--opcode-dir=" + planted.folder(), std::string("--no-such-option")}) {
            SCOPED_TRACE(options);
            file(".csound6rc", options + "\n");
            const auto result = run(serverArguments(orchestra, score), AMPLE_SECONDS, nullptr, ROOMY_MEMORY_BYTES);
            EXPECT_EQ(result->outcome, CompileTrialOutcome::PASSED) << result->reason << "\n" << result->output;
        }
    }
    std::filesystem::current_path(previous);
    EXPECT_FALSE(planted.wasLoaded());
}

TEST_F(CompileTrialTest, UnusableRequestsAndExecutablesAreReported) {
    auto request = std::make_unique<CompileTrialRequest>();
    CompileTrialRequest_init(request.get());
    std::vector<const char*> tooMany(COMPILE_TRIAL_MAX_ARGUMENTS + 1, "-d");
    EXPECT_EQ(CompileTrialRequest_setArguments(request.get(), static_cast<int32_t>(tooMany.size()), tooMany.data()),
              -1);
    const std::string tooLong(COMPILE_TRIAL_ARGUMENT_TEXT_SIZE, 'x');
    const char* longArgument[] = {"csound", tooLong.c_str()};
    EXPECT_EQ(CompileTrialRequest_setArguments(request.get(), 2, longArgument), -1);
    EXPECT_EQ(request->argc, 0);

    auto result = std::make_unique<CompileTrialResult>();
    EXPECT_EQ(CompileTrial_run(request.get(), nullptr, result.get()), -1);
    EXPECT_EQ(result->outcome, CompileTrialOutcome::NOT_STARTED);

    const char* plain[] = {"csound", "-n"};
    ASSERT_EQ(CompileTrialRequest_setArguments(request.get(), 2, plain), 0);
    EXPECT_STREQ(CompileTrialRequest_argument(request.get(), 1), "-n");
    ASSERT_EQ(CompileTrial_setExecutable(directory_.file("no-such-binary").c_str()), 0);
    EXPECT_EQ(CompileTrial_run(request.get(), nullptr, result.get()), -1);
    ASSERT_EQ(CompileTrial_setExecutable(TAMBERLO_BINARY), 0);
    EXPECT_EQ(result->outcome, CompileTrialOutcome::NOT_STARTED);
    EXPECT_NE(std::strstr(result->reason, "No such file"), nullptr) << result->reason;
}

TEST_F(CompileTrialTest, OnlyRegularFilesAreAccepted) {
    const std::string fifo = directory_.file("waiting.sco");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        const char* expected;
    };
    const std::vector<Case> refused = {
        {fifo, "is a FIFO, not a regular file"},
        {"/dev/zero", "is a character device, not a regular file"},
        {directory_.path(), "is a directory, not a regular file"},
        {directory_.file("missing.orc"), "cannot open"},
        {"", "no file name given"},
    };
    char reason[256];
    for (const Case& entry : refused) {
        SCOPED_TRACE(entry.path);
        EXPECT_EQ(RegularFile_check(entry.path.c_str(), reason, sizeof reason), -1);
        EXPECT_NE(std::strstr(reason, entry.expected), nullptr) << reason;
    }
    const std::string score = file("plain.sco", "i1 0 1\n");
    EXPECT_EQ(RegularFile_check(score.c_str(), reason, sizeof reason), 0);
    EXPECT_STREQ(reason, "");
    EXPECT_EQ(RegularFile_check("/dev/null", nullptr, 0), -1);
}

}  // namespace
