// Reading an orchestra's own sample rate from its header, as the server
// does to tell clients that the device's rate replaced it.
#include "csound/OrchestraHeader.h"

#include <gtest/gtest.h>

#include <string>

#include "support/ServerProcess.h"

namespace {

TEST(OrchestraHeader, SampleRateOfTheHeaderOnly) {
    struct Case {
        const char* text;
        double rate;
    };
    const Case cases[] = {
        {"sr = 48000\nksmps = 32\n", 48000},
        {"  sr=22050 ; a comment\n", 22050},
        {"\tsr = 44100.5 // another\r\n", 44100.5},
        {"<CsoundSynthesizer>\n<CsInstruments>\nsr = 96000\n", 96000},
        {"ksmps = 32\ninstr 1\nsr = 48000\nendin\n", 0},  // not the header
        {"srate = 48000\n", 0},
        {"sr = 48000 * 2\n", 0},
        {"sr = $RATE\n", 0},
        {"sr = -1\n", 0},
        {"sr = 0\n", 0},
        {"sr = 1e999\n", 0},
        {"sr\n", 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_DOUBLE_EQ(OrchestraHeader_sampleRate(c.text), c.rate);
    }
}

TEST(OrchestraHeader, FilesAreReadFromTheirStartOnly) {
    TemporaryDirectory directory;
    const std::string path = directory.file("late.orc");
    FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    for (size_t written = 0; written < ORCHESTRA_HEADER_SCAN_BYTES; written += 11) std::fputs("; padding.\n", file);
    std::fputs("sr = 48000\n", file);
    std::fclose(file);
    EXPECT_EQ(OrchestraHeader_fileSampleRate(path.c_str()), 0.0);
    EXPECT_EQ(OrchestraHeader_fileSampleRate(directory.file("missing.orc").c_str()), 0.0);
}

// The opcodes that start a shell, as whole words only: a confined server
// tells the clients of such an orchestra that they cannot run.
TEST(OrchestraHeader, ShellOpcodesAreFoundAsWholeWords) {
    const struct {
        const char* text;
        bool runs;
    } cases[] = {
        {"ires system_i 1, \"ls\"", true},
        {"kres system gk, \"ls\"", true},
        {"ires system_i\t1,\"ls\"", true},
        {"gires=system_i(1,\"ls\")", true},
        {"ires mysystem_i 1", false},
        {"ires system_info 1", false},
        {"isystem = 1", false},
        {"asig poscil 0.1, 440", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(OrchestraHeader_runsPrograms(c.text), c.runs) << c.text;
}

}  // namespace
