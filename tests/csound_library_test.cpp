// The Csound library as the server prepares it: engines come and go without
// using up the process's thread-specific keys, Csound's real-time driver
// modules are never mapped, every opcode library of the plugin directory
// still loads, and an operator's own list of libraries to skip is kept.
#include <csound.h>
#include <gtest/gtest.h>
#include <link.h>
#include <pthread.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "csound/CsoundInstance.h"
#include "support/TestInstance.h"

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool THREAD_SANITIZER = true;
#elif defined(__has_feature)
constexpr bool THREAD_SANITIZER = __has_feature(thread_sanitizer);
#else
constexpr bool THREAD_SANITIZER = false;
#endif

constexpr int PERIOD = 256;
// More engines than the keys that leaked with each one allowed (three keys
// per engine, 1024 per process). ThreadSanitizer makes every library load
// and unload slow; there, a few dozen engines still show any key that an
// engine leaves behind.
constexpr int ENGINE_CYCLES = THREAD_SANITIZER ? 40 : 400;

constexpr const char* HEADER = "sr = 44100\nksmps = 32\nnchnls = 2\n0dbfs = 1\n";

std::string orchestra(const std::string& body) {
    return HEADER + body;
}

const std::string SINE_ORCHESTRA = orchestra("instr 1\n  asine oscili 0.5, 441\n  outs asine, asine\nendin\n");

// Csound's real-time audio and MIDI drivers (the JACK library they would
// bring in is the server's own now, for its JACK device), and the DSSI and
// LADSPA host, whose dssiinit loads any library an orchestra names.
const std::vector<std::string> DRIVER_LIBRARIES = {
    "librtalsa.so", "librtjack.so", "librtpa.so", "librtpulse.so", "libpmidi.so", "libipmidi.so", "libdssi4cs.so",
};

// How many thread-specific keys the process could still create (each one
// taken is given back).
int freeThreadKeys() {
    std::vector<pthread_key_t> keys;
    keys.reserve(PTHREAD_KEYS_MAX);
    pthread_key_t key;
    while (keys.size() < PTHREAD_KEYS_MAX && pthread_key_create(&key, nullptr) == 0) keys.push_back(key);
    for (pthread_key_t taken : keys) pthread_key_delete(taken);
    return static_cast<int>(keys.size());
}

// File names (without directory) of every object mapped into the process.
std::set<std::string> mappedLibraries() {
    std::set<std::string> names;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            const char* slash = strrchr(info->dlpi_name, '/');
            static_cast<std::set<std::string>*>(data)->insert(slash != nullptr ? slash + 1 : info->dlpi_name);
            return 0;
        },
        &names);
    return names;
}

std::vector<std::string> mappedDrivers() {
    const std::set<std::string> mapped = mappedLibraries();
    std::vector<std::string> drivers;
    for (const std::string& driver : DRIVER_LIBRARIES) {
        if (mapped.count(driver) != 0) drivers.push_back(driver);
    }
    return drivers;
}

float peakOfPeriods(CsoundInstance* instance, int periods) {
    const std::vector<float> input = silentPeriod(PERIOD);
    float peak = 0.0f;
    for (int period = 0; period < periods; ++period) {
        if (CsoundInstance_performPeriod(instance, input.data(), PERIOD) != 0) return -1.0f;
        const float* output = CsoundInstance_output(instance);
        const int32_t samples = CsoundInstance_outputFrames(instance) * CsoundInstance_outputChannels(instance);
        for (int32_t i = 0; i < samples; ++i) peak = std::max(peak, std::fabs(output[i]));
    }
    return peak;
}

// One orchestra for each opcode library of the plugin directory, each using
// an opcode (or, for padsynth, a table generator) found only there.
struct PluginCase {
    const char* library;
    const char* body;
};

const PluginCase PLUGIN_CASES[] = {
    {"ampmidid", "instr 1\n  iamp ampmidid 64, 40\nendin\n"},
    {"arrayops", "instr 1\n  iin[] fillarray 3, 1, 2\n  isorted[] sorta iin\nendin\n"},
    {"bformdec2", "instr 1\n  ain[] init 4\n  aout[] bformdec2 1, ain\nendin\n"},
    {"control", "instr 1\n  kvalue control 1\nendin\n"},
    {"deprecated", "instr 1\n  push 1\nendin\n"},
    {"doppler", "instr 1\n  asource oscili 0.5, 440\n  ashifted doppler asource, 1, 2\nendin\n"},
    {"fractalnoise", "instr 1\n  anoise fractalnoise 0.5, 1\nendin\n"},
    {"ftsamplebank", "instr 1\n  Sfiles[] directory \".\"\nendin\n"},
    {"joystick", "instr 1\n  kvalue joystick 0, 1\nendin\n"},
    {"lfsr", "instr 1\n  kbits lfsr 8, 1\nendin\n"},
    {"mixer", "instr 1\n  asource oscili 0.5, 440\n  MixerSend asource, 1, 2, 0\nendin\n"},
    {"osc", "instr 1\n  ihandle OSCinit 7770\nendin\n"},
    {"padsynth", "gipad ftgen 0, 0, 4096, \"padsynth\", 261.6, 25, 1, 1, 1, 1, 1, 0.5\ninstr 1\nendin\n"},
    {"pvsops", "instr 1\n  kenvelope gtadsr 1, 0.1, 0.1, 0.5, 0.1, 1\nendin\n"},
    {"signalflowgraph", "instr 1\n  asource oscili 0.5, 440\n  outleta \"out\", asource\nendin\n"},
    {"trigenvsegs", "instr 1\n  kenvelope trigLinseg 1, 0, 1, 1\nendin\n"},
    {"urandom", "instr 1\n  krandom urandom\nendin\n"},
};

// A sine sent through the mixer library's buss is what the host hears.
const std::string MIXER_ORCHESTRA = orchestra(R"(
instr 1
  asine oscili 0.5, 441
  MixerSetLevel 1, 2, 1
  MixerSend asine, 1, 2, 0
endin
instr 2
  abuss MixerReceive 2, 0
  outs abuss, abuss
  MixerClear
endin
)");

const std::string FRACTAL_NOISE_ORCHESTRA =
    orchestra("instr 1\n  anoise fractalnoise 0.5, 1\n  outs anoise, anoise\nendin\n");

class CsoundLibraryTest : public ::testing::Test {
protected:
    TemporaryDirectory directory;
};

// The engines of a long-running server: each one created, compiled and
// destroyed leaves the process's keys as it found them, and an engine
// compiled afterwards still sounds.
TEST_F(CsoundLibraryTest, EnginesComeAndGoWithoutUsingUpThreadKeys) {
    // The first engine may take keys the library keeps for the process.
    ASSERT_NE(makeCompiledInstance(directory, "first", PERIOD, SINE_ORCHESTRA, "i1 0 1\n"), nullptr);
    const int freeBefore = freeThreadKeys();
    for (int cycle = 0; cycle < ENGINE_CYCLES; ++cycle) {
        ASSERT_NE(makeCompiledInstance(directory, "cycle", PERIOD, SINE_ORCHESTRA, "i1 0 1\n"), nullptr)
            << "cycle " << cycle;
    }
    EXPECT_EQ(freeThreadKeys(), freeBefore);

    InstancePointer last = makeCompiledInstance(directory, "last", PERIOD, SINE_ORCHESTRA, "i1 0 1\n");
    ASSERT_NE(last, nullptr);
    EXPECT_NEAR(peakOfPeriods(last.get(), 4), 0.5f, 1e-3);
}

// Csound maps its plugin libraries again whenever an engine is reset, as a
// recompile does.
TEST_F(CsoundLibraryTest, DriverModulesAreNeverMappedWhileOpcodeLibrariesAre) {
    InstancePointer instance = makeCompiledInstance(directory, "piano", PERIOD, SINE_ORCHESTRA, "i1 0 1\n");
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(mappedDrivers(), std::vector<std::string>{});
    ASSERT_EQ(CsoundInstance_initialize(instance.get()), 0);
    EXPECT_EQ(mappedDrivers(), std::vector<std::string>{});
    EXPECT_EQ(mappedLibraries().count("libfractalnoise.so"), 1U);
}

TEST_F(CsoundLibraryTest, EveryOpcodeLibraryStillLoads) {
    for (const PluginCase& plugin : PLUGIN_CASES) {
        SCOPED_TRACE(plugin.library);
        EXPECT_NE(makeCompiledInstance(directory, plugin.library, PERIOD, orchestra(plugin.body), ""), nullptr);
    }
    // The utilities' library has no opcodes: it brings the utilities.
    InstancePointer instance = makeCompiledInstance(directory, "utilities", PERIOD, SINE_ORCHESTRA, "");
    ASSERT_NE(instance, nullptr);
    EXPECT_NE(csoundGetUtilityDescription(CsoundInstance_csound(instance.get()), "sndinfo"), nullptr);
}

TEST_F(CsoundLibraryTest, PluginOpcodesSound) {
    InstancePointer mixer = makeCompiledInstance(directory, "mixer", PERIOD, MIXER_ORCHESTRA, "i1 0 10\ni2 0 10\n");
    ASSERT_NE(mixer, nullptr);
    EXPECT_NEAR(peakOfPeriods(mixer.get(), 4), 0.5f, 1e-3);

    InstancePointer noise = makeCompiledInstance(directory, "noise", PERIOD, FRACTAL_NOISE_ORCHESTRA, "i1 0 10\n");
    ASSERT_NE(noise, nullptr);
    EXPECT_GT(peakOfPeriods(noise.get(), 4), 0.01f);
}

// Run in a process of its own (the library is prepared once per process):
// a library the operator named in CS_OMIT_LIBS stays out next to the
// drivers, and the others still load.
bool operatorOmissionsAreKept() {
    setenv("CS_OMIT_LIBS", "libfractalnoise", 1);
    TemporaryDirectory directory;
    InstancePointer noise = makeCompiledInstance(directory, "noise", PERIOD, FRACTAL_NOISE_ORCHESTRA, "");
    InstancePointer mixer = makeCompiledInstance(directory, "mixer", PERIOD, MIXER_ORCHESTRA, "");
    return noise == nullptr && mixer != nullptr && mappedDrivers().empty();
}

TEST(CsoundLibraryDeathTest, OperatorsOwnOmissionsAreKept) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(operatorOmissionsAreKept() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
