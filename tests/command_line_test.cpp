// The command line: parsing as a table, and the built binary's output and
// exit status.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

TEST(CommandLine, DeviceRecordBindAndThreadsTakeTheirValues) {
    const char* arguments[] = {"tamberlo", "-device",    "clock",    "-record", "out.wav",
                               "-bind",    "127.0.0.1", "-threads", "3",       "-device"};
    Tamberlo server{};
    std::snprintf(server.deviceName, sizeof server.deviceName, "hw:0,0");
    Tamberlo_parseCommandLine(&server, 10, const_cast<char**>(arguments));
    EXPECT_EQ(server.renderThreads, 3);
    EXPECT_STREQ(server.deviceName, "clock");
    EXPECT_STREQ(server.recordPath, "out.wav");
    EXPECT_STREQ(server.bindAddress, "127.0.0.1");
}

const char* const kUsage =
    "usage: tamberlo [-port num] [-sr sample_rate] [-period period_size] [-debug mode] [-msgs active]\n"
    "       tamberlo [-device alsa_pcm_name|clock] [-record file.wav] [-bind address] [-threads count]\n";

TEST(CommandLine, HelpPrintsUsageAndExitsWithOneWithoutBanner) {
    for (std::vector<std::string> arguments : {std::vector<std::string>{"-help"},
                                               std::vector<std::string>{"-port", "80", "-help"}}) {
        ProcessResult result = runProcess(TAMBERLO_BINARY, arguments);
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.output, kUsage);
    }
}

// Holds a loopback port so that the server stops right after its banner.
class BusyPort {
public:
    BusyPort() : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(socket_, 1);
        getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = std::to_string(ntohs(address.sin_port));
    }
    ~BusyPort() { close(socket_); }
    const std::string& port() const { return port_; }

private:
    int socket_;
    std::string port_;
};

TEST(CommandLine, BannerShowsVersionAndSettings) {
    BusyPort busy;
    const std::string port = busy.port();
    struct BannerCase {
        std::vector<std::string> arguments;
        std::string start;
    };
    const std::vector<BannerCase> cases = {
        {{"-port", port},
         "Tamberlo v1.6 started\nuse: tamberlo -help for options\nDebug Mode: 1\n"
         "Sending Csound Messages To Clients: 1\n"},
        {{"-port", port, "-debug", "0", "-msgs", "0", "-x"},
         "Tamberlo v1.6 started\nuse: tamberlo -help for options\nDebug Mode: 0\n"
         "Sending Csound Messages To Clients: 0\n"},
        {{"-port", port, "-x", "5"},
         "Unknown flag: -x\nTamberlo v1.6 started\nuse: tamberlo -help for options\nDebug Mode: 1\n"
         "Sending Csound Messages To Clients: 1\n"},
    };
    for (const auto& c : cases) {
        ProcessResult result = runProcess(TAMBERLO_BINARY, c.arguments);
        EXPECT_EQ(result.output.substr(0, c.start.size()), c.start) << result.output;
        EXPECT_EQ(result.exitStatus, 1);
    }
}

}  // namespace
