// The command line, run against the built binary: what it prints and how it
// exits. The server stops after its banner unless it is listening, so each
// case sends -help or relies on the banner lines alone.
#include <gtest/gtest.h>

#include "shell/Tamberlo.h"
#include "support/Process.h"

namespace {

struct Settings {
    int port, period, debug, rate, messages;
};

Settings parse(std::vector<const char*> arguments, std::string* printed = nullptr) {
    arguments.insert(arguments.begin(), "tamberlo");
    Tamberlo server{};
    server.port = 7000;
    server.periodSize = 2000;
    server.debugMode = 1;
    server.sampleRate = 44100;
    server.messagesEnabled = 1;
    testing::internal::CaptureStdout();
    Tamberlo_parseCommandLine(&server, static_cast<int>(arguments.size()), const_cast<char**>(arguments.data()));
    std::string out = testing::internal::GetCapturedStdout();
    if (printed != nullptr) *printed = out;
    return {server.port, server.periodSize, server.debugMode, server.sampleRate, server.messagesEnabled};
}

struct ParseCase {
    std::vector<const char*> arguments;
    Settings expected;
    std::string printed;
};

TEST(CommandLine, FlagsValuesAndUnknownFlags) {
    const std::vector<ParseCase> cases = {
        {{}, {7000, 2000, 1, 44100, 1}, ""},
        {{"-port", "9000", "-period", "256", "-debug", "0", "-sr", "48000", "-msgs", "0"}, {9000, 256, 0, 48000, 0}, ""},
        {{"-port"}, {7000, 2000, 1, 44100, 1}, ""},
        {{"-x", "5"}, {7000, 2000, 1, 44100, 1}, "Unknown flag: -x\n"},
        {{"-x", "-port", "80"}, {80, 2000, 1, 44100, 1}, "Unknown flag: -x\n"},
        {{"-x"}, {7000, 2000, 1, 44100, 1}, ""},
        {{"-port", "abc"}, {0, 2000, 1, 44100, 1}, ""},
        {{"-port", "-help"}, {0, 2000, 1, 44100, 1}, ""},
        {{"-helpme", "1"}, {7000, 2000, 1, 44100, 1}, "Unknown flag: -helpme\n"},
        {{"-helpme"}, {7000, 2000, 1, 44100, 1}, ""},
        {{"-port", "1", "-port", "2"}, {2, 2000, 1, 44100, 1}, ""},
        {{"plain", "-sr", "22050"}, {7000, 2000, 1, 22050, 1}, ""},
    };
    for (const auto& c : cases) {
        std::string printed;
        Settings s = parse(c.arguments, &printed);
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        EXPECT_EQ(s.port, c.expected.port);
        EXPECT_EQ(s.period, c.expected.period);
        EXPECT_EQ(s.debug, c.expected.debug);
        EXPECT_EQ(s.rate, c.expected.rate);
        EXPECT_EQ(s.messages, c.expected.messages);
        EXPECT_EQ(printed, c.printed);
    }
}

TEST(CommandLine, DeviceAndRecordTakeTheirValues) {
    const char* arguments[] = {"tamberlo", "-device", "clock", "-record", "out.wav", "-device"};
    Tamberlo server{};
    std::snprintf(server.deviceName, sizeof server.deviceName, "hw:0,0");
    Tamberlo_parseCommandLine(&server, 6, const_cast<char**>(arguments));
    EXPECT_STREQ(server.deviceName, "clock");
    EXPECT_STREQ(server.recordPath, "out.wav");
}

const char* const kUsage =
    "usage: tamberlo [-port num] [-sr sample_rate] [-period period_size] [-debug mode] [-msgs active]\n"
    "       tamberlo [-device alsa_pcm_name|clock] [-record file.wav]\n";

TEST(CommandLine, HelpPrintsUsageAndExitsWithOneWithoutBanner) {
    for (std::vector<std::string> arguments : {std::vector<std::string>{"-help"},
                                               std::vector<std::string>{"-port", "80", "-help"}}) {
        ProcessResult result = runProcess(TAMBERLO_BINARY, arguments);
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.output, kUsage);
    }
}

TEST(CommandLine, BannerShowsVersionAndSettings) {
    struct BannerCase {
        std::vector<std::string> arguments;
        std::string start;
    };
    const std::vector<BannerCase> cases = {
        {{"-port", "-1"},
         "Tamberlo v1.6 started\nuse: tamberlo -help for options\nDebug Mode: 1\n"
         "Sending Csound Messages To Clients: 1\n"},
        {{"-port", "-1", "-debug", "0", "-msgs", "0", "-x"},
         "Tamberlo v1.6 started\nuse: tamberlo -help for options\nDebug Mode: 0\n"
         "Sending Csound Messages To Clients: 0\n"},
        {{"-port", "-1", "-x", "5"},
         "Unknown flag: -x\nTamberlo v1.6 started\nuse: tamberlo -help for options\nDebug Mode: 1\n"
         "Sending Csound Messages To Clients: 1\n"},
    };
    for (const auto& c : cases) {
        ProcessResult result = runProcess(TAMBERLO_BINARY, c.arguments);
        EXPECT_EQ(result.output.substr(0, c.start.size()), c.start) << result.output;
    }
}

}  // namespace
