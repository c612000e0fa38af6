// Engines in processes of their own, started from the server's binary as
// the server starts them: an orchestra plays there, and whatever one does to
// its process (a fault, an endless loop, an exit, all its memory) ends that
// process alone, is seen by the server for what it was, and leaves nothing
// behind once it is ended.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <csound.h>

#include "csound/EngineHost.h"
#include "engine/EngineChannel.h"
#include "engine/EngineProcess.h"
#include "engine/SharedRing.h"
#include "support/FaultingOrchestras.h"
#include "support/ServerProcess.h"

namespace {

// Under a sanitizer Csound's memory lies elsewhere, so an orchestra's stray
// write may land in memory that is mapped and fault nowhere (the sanitizer
// sees only our code's accesses); nor can a sanitized process run under an
// address-space limit. scripts/test runs these tests in an unsanitized
// build as well.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr int32_t kFrames = 256;
constexpr int64_t kSecond = 1'000'000'000;

const char* const kHeader = "sr = 44100\nksmps = 32\nnchnls = 2\n0dbfs = 1\n";

// One engine process and its channel, ended however the test leaves it.
class Engine {
public:
    explicit Engine(int64_t memoryBytes = int64_t{1} << 30) {
        EngineProcess_setExecutable(TAMBERLO_BINARY);
        channel_ = EngineChannel_create(kFrames);
        if (channel_ == nullptr) return;
        const EngineProcessSettings settings{memoryBytes, kFrames, 0};
        process_ = EngineProcess_start(channel_, &settings);
    }
    ~Engine() {
        if (process_ != nullptr) EngineProcess_destroy(process_, 2 * kSecond);
        EngineChannel_destroy(channel_);
    }
    bool started() const { return process_ != nullptr; }
    bool post(const EngineRequest& request) { return EngineChannel_post(channel_, &request, nullptr); }
    EngineProcess* process() { return process_; }

    // Compiles `orchestra` with `score` (files in `folder`); Csound's result,
    // or INT32_MIN when no answer came within `seconds`.
    int32_t compile(const TemporaryDirectory& folder, const std::string& orchestra, const std::string& score,
                    double seconds = 20.0) {
        std::ofstream(folder.file("engine.orc")) << kHeader << orchestra;
        std::ofstream(folder.file("engine.sco")) << score;
        const std::vector<std::string> arguments{"csound", "-d", "-n", "-m0", folder.file("engine.orc"),
                                                 folder.file("engine.sco")};
        std::vector<const char*> argv;
        for (const std::string& argument : arguments) argv.push_back(argument.c_str());
        std::vector<uint8_t> payload(ENGINE_CHANNEL_PAYLOAD_BYTES);
        const int32_t size = EngineProtocol_packArguments(static_cast<int32_t>(argv.size()), argv.data(), payload.data(),
                                                      ENGINE_CHANNEL_PAYLOAD_BYTES);
        EngineRequest request{ENGINE_REQUEST_COMPILE, 0, size, 0, {}};
        return ask(request, payload.data(), seconds);
    }

    // Performs one period of silent input; INT32_MIN when late.
    int32_t perform(std::vector<float>* output = nullptr, double seconds = 2.0) {
        std::fill_n(EngineChannel_input(channel_), kFrames * ENGINE_CHANNEL_CHANNELS, 0.0f);
        EngineRequest request{ENGINE_REQUEST_PERFORM, kFrames, 0, 0, {}};
        const int32_t result = ask(request, nullptr, seconds);
        if (output != nullptr && result != INT32_MIN) {
            output->resize(kFrames * ENGINE_CHANNEL_CHANNELS);
            EngineChannel_copyOutput(channel_, output->data(), kFrames);
        }
        return result;
    }

    // Performs until the process ends or `seconds` of sound have been asked
    // for; how it ended.
    EngineExit performUntilItEnds(double seconds) {
        const int32_t periods = static_cast<int32_t>(seconds * 44100 / kFrames);
        for (int32_t k = 0; k < periods; ++k) {
            if (perform(nullptr, 0.5) == INT32_MIN) break;
        }
        EngineProcess_waitForEnd(process_, kSecond);
        return EngineProcess_exit(process_);
    }

    // Performs until a period's result is not 0 (or none comes), for at
    // most `seconds` of sound; that result.
    int32_t performUntilItStops(double seconds) {
        const int32_t periods = static_cast<int32_t>(seconds * 44100 / kFrames);
        int32_t result = 0;
        for (int32_t k = 0; k < periods && result == 0; ++k) result = perform(nullptr, 0.5);
        return result;
    }

    std::string reportedText() {
        std::string text;
        std::vector<char> record(SHARED_RING_MAX_RECORD);
        uint32_t kind = 0;
        int32_t size = 0;
        while ((size = EngineChannel_takeReport(channel_, &kind, record.data(), SHARED_RING_MAX_RECORD)) >= 0) {
            text.append(record.data(), static_cast<size_t>(size));
        }
        return text;
    }

private:
    int32_t ask(const EngineRequest& request, const void* payload, double seconds) {
        if (!EngineChannel_post(channel_, &request, payload)) return INT32_MIN;
        EngineReply reply{};
        const int64_t deadline = EngineChannel_monotonicNs() + static_cast<int64_t>(seconds * 1e9);
        if (EngineChannel_awaitReply(channel_, deadline, &reply, nullptr, 0) != EngineWait::ANSWERED) {
            EngineChannel_giveUp(channel_);
            return INT32_MIN;
        }
        return reply.result;
    }

    EngineChannel* channel_ = nullptr;
    EngineProcess* process_ = nullptr;
};

float peak(const std::vector<float>& samples) {
    float most = 0.0f;
    for (float sample : samples) most = std::max(most, std::fabs(sample));
    return most;
}

TEST(EngineProcess, AnOrchestraPlaysInItsOwnProcessAndEndsWhenAskedTo) {
    TemporaryDirectory folder;
    Engine engine;
    ASSERT_TRUE(engine.started());
    ASSERT_EQ(engine.compile(folder, "instr 1\n  a1 oscili 0.5, 440\n  outs a1, a1\nendin\n", "i1 0 10\n"), 0)
        << engine.reportedText();
    float loudest = 0.0f;
    std::vector<float> output;
    for (int period = 0; period < 20; ++period) {
        ASSERT_EQ(engine.perform(&output), 0);
        loudest = std::max(loudest, peak(output));
    }
    EXPECT_NEAR(loudest, 0.5f, 0.01f);
    // What its engine said on the way reached the report ring.
    const std::string text = engine.reportedText();
    EXPECT_NE(text.find("ksmps = 32"), std::string::npos) << text;
    const EngineRequest quit{ENGINE_REQUEST_QUIT, 0, 0, 0, {}};
    ASSERT_TRUE(engine.post(quit));
    ASSERT_TRUE(EngineProcess_waitForEnd(engine.process(), 2 * kSecond));
    const EngineExit exit = EngineProcess_exit(engine.process());
    EXPECT_EQ(exit.ending, EngineEnding::EXITED);
    EXPECT_EQ(exit.exitStatus, ENGINE_EXIT_QUIT);
}

TEST(EngineProcess, AFaultingOrchestraEndsItsOwnProcessWithTheSignal) {
    if (kSanitized) GTEST_SKIP() << "where a stray write lands depends on the build";
    for (const FaultingOrchestra& fault : kFaultingOrchestras) {
        SCOPED_TRACE(fault.name);
        TemporaryDirectory folder;
        Engine engine;
        ASSERT_TRUE(engine.started());
        ASSERT_EQ(engine.compile(folder, fault.orchestra, fault.score), 0) << engine.reportedText();
        const EngineExit exit = engine.performUntilItEnds(2.0);
        EXPECT_EQ(exit.ending, EngineEnding::SIGNALLED);
        EXPECT_TRUE(exit.signalNumber == SIGSEGV || exit.signalNumber == SIGBUS) << "signal " << exit.signalNumber;
    }
}

// An engine that never comes back from its period is ended on demand; one
// whose orchestra exits ends its performance and still answers.
TEST(EngineProcess, AStuckEngineIsKilledAndAnExitingOneStaysInHand) {
    TemporaryDirectory folder;
    {
        Engine stuck;
        ASSERT_TRUE(stuck.started());
        ASSERT_EQ(stuck.compile(folder, "instr 1\n  kc = 0\nloop:\n  kc += 1\n  kgoto loop\nendin\n", "i1 0.2 1\n"), 0);
        EXPECT_EQ(stuck.performUntilItEnds(1.0).ending, EngineEnding::RUNNING);
        EngineProcess_kill(stuck.process());
        ASSERT_TRUE(EngineProcess_waitForEnd(stuck.process(), 2 * kSecond));
        EXPECT_EQ(EngineProcess_exit(stuck.process()).signalNumber, SIGKILL);
    }
    {
        Engine leaving;
        ASSERT_TRUE(leaving.started());
        ASSERT_EQ(leaving.compile(folder, "instr 1\n  exitnow\nendin\n", "i1 0.2 1\n"), 0);
        EXPECT_NE(leaving.performUntilItStops(1.0), 0);
        EXPECT_EQ(EngineProcess_exit(leaving.process()).ending, EngineEnding::RUNNING);
        EXPECT_NE(leaving.perform(), INT32_MIN) << "it still answers";
    }
}

// An orchestra that asks for more memory than its engine may have fails in
// its own process, and says so.
TEST(EngineProcess, AnEngineOverItsMemoryLimitFailsAlone) {
    if (kSanitized) GTEST_SKIP() << "a sanitized engine runs without an address-space limit";
    TemporaryDirectory folder;
    Engine engine(int64_t{256} << 20);
    ASSERT_TRUE(engine.started());
    ASSERT_EQ(engine.compile(folder, "instr 1\n  i1 ftgen 0, 0, 2^28, 7, 0, 2^28, 1\nendin\n", "i1 0.1 1\n"), 0);
    const int32_t result = engine.performUntilItStops(1.0);
    const EngineExit exit = EngineProcess_exit(engine.process());
    EXPECT_TRUE(result != 0 || exit.ending != EngineEnding::RUNNING);
    EXPECT_NE(engine.reportedText().find("memory"), std::string::npos);
}

}  // namespace
